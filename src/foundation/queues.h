#pragma once
// The singly linked queue behind every dynamic list of the program. The queue
// owns its nodes; the records the values point to belong to the caller.
#include <cstdint>

struct q_node {
    void* value;
    q_node* next;
};

struct q_queue {
    q_node* first;
    q_node* last;
};

void q_init(q_queue* queue);
q_node* q_save_link(q_queue* queue, void* value);
q_node* q_append_node(q_queue* queue, q_node* node);
int16_t q_unlink_first(q_queue* queue, q_node** out_node);
int16_t q_take_first(q_queue* queue, void** out_value);
q_node* q_insert_after(q_queue* queue, q_node* predecessor, void* value);
int16_t q_remove_after(q_queue* queue, q_node* node, q_node* predecessor, void** out_value);

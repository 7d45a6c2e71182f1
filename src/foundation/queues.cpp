/*
 * Keeps singly linked lists of untyped values, with nodes taken from the heap when a value is
 * added and freed when it is removed. The ends are either both null or both set, which appending
 * and removing rely on to recognise an empty queue.
 */
#include "foundation/queues.h"

#include "foundation/errors.h"
#include "platform/dos/heap.h"

namespace {

q_node* new_node(void* value) {
    auto* node = static_cast<q_node*>(heap_alloc(sizeof(q_node)));
    if (node == nullptr) e_error(128);
    node->value = value;
    node->next = nullptr;
    return node;
}

}  // namespace

void q_init(q_queue* queue) {
    queue->first = nullptr;
    queue->last = nullptr;
}

// The node's next must already be null, as the node becomes the end of the list.
q_node* q_append_node(q_queue* queue, q_node* node) {
    if (queue->last != nullptr) {
        queue->last->next = node;
        queue->last = node;
    } else {
        queue->first = queue->last = node;
    }
    return node;
}

q_node* q_save_link(q_queue* queue, void* value) { return q_append_node(queue, new_node(value)); }

// Hands the node over without freeing it, unlike q_take_first, so it can be appended to another
// queue once its next is reset.
int16_t q_unlink_first(q_queue* queue, q_node** out_node) {
    if (queue->first == nullptr) return 0;
    *out_node = queue->first;
    queue->first = queue->first->next;
    if (queue->first == nullptr) queue->last = nullptr;
    return 1;
}

int16_t q_take_first(q_queue* queue, void** out_value) {
    q_node* node = nullptr;
    if (!q_unlink_first(queue, &node)) return 0;
    *out_value = node->value;
    heap_free(node);
    return 1;
}

q_node* q_insert_after(q_queue* queue, q_node* predecessor, void* value) {
    q_node* node = new_node(value);
    if (predecessor == nullptr) {
        node->next = queue->first;
        queue->first = node;
        if (queue->last == nullptr) queue->last = node;  // keep the invariant on an empty queue
    } else {
        node->next = predecessor->next;
        predecessor->next = node;
    }
    return node;
}

// predecessor must stand directly before node; a null one removes the first node, whatever node
// says.
int16_t q_remove_after(q_queue* queue, q_node* node, q_node* predecessor, void** out_value) {
    if (predecessor == nullptr) return q_take_first(queue, out_value);
    predecessor->next = node->next;
    if (queue->last == node) queue->last = predecessor;
    *out_value = node->value;
    heap_free(node);
    return 1;
}

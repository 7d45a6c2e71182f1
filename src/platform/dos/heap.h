#pragma once
// The run time's heaps. Every block the program allocates comes from here, so
// that the error routine can dump the block lists and tests can make the Nth
// allocation fail.
//
// Two heaps, as the memory model of the original machine had them: blocks of
// 1 KiB and more come from the far heap (sample buffers, large records), smaller
// ones from the near heap. Blocks are zero-filled.
#include <cstddef>
#include <cstdint>

constexpr int heap_far = 1;
constexpr int heap_near = 2;
constexpr size_t heap_far_threshold = 1024;

void* heap_alloc(size_t bytes);  // null when the heap is exhausted (or told to fail)
void heap_free(void* block);     // null is ignored

enum class heap_walk_status { end_of_heap, empty_heap, bad_begin, bad_node, bad_pointer };

struct heap_block_info {
    const void* address;
    size_t size;
    bool used;
};

// Calls visit for every valid block of the heap, oldest first, and tells why
// the walk stopped.
heap_walk_status heap_walk(int which, void (*visit)(const heap_block_info&, void* context), void* context);

// Allocations made since the program started (successful or not).
uint64_t heap_allocation_count();
// Blocks currently in use, both heaps.
size_t heap_blocks_in_use();

// Fault injection: the Nth allocation from now on (1 = the next) fails; 0 turns it off.
void heap_fail_allocation(uint64_t nth);

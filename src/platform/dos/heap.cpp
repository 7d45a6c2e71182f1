/*
 * Hands out zero-filled blocks, each behind a header that links it into one of two doubly linked
 * lists chosen by size. Allocation appends at the tail, so a walk from the head meets the oldest
 * block first. The header also records which list holds the block, so freeing needs nothing but
 * the address the caller was given.
 */
#include "platform/dos/heap.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t block_magic = 0x48454150;  // "HEAP"

// The alignment makes the header's size a multiple of 16, so h + 1 is as well aligned for the
// caller as the header itself, up to 16 bytes.
struct alignas(16) block_header {
    uint32_t magic;
    int32_t heap;
    size_t size;
    block_header* prev;
    block_header* next;
};

struct heap_list {
    block_header* first = nullptr;
    block_header* last = nullptr;
};

heap_list heaps[2];
uint64_t allocations = 0;
uint64_t fail_at = 0;
size_t in_use = 0;

heap_list& list_of(int which) { return heaps[which == heap_far ? 0 : 1]; }

}  // namespace

void* heap_alloc(size_t bytes) {
    // Counted before either failure return, so a failed request uses up a number too.
    ++allocations;
    if (fail_at != 0 && allocations == fail_at) return nullptr;
    auto* h = static_cast<block_header*>(std::malloc(sizeof(block_header) + bytes));
    if (h == nullptr) return nullptr;
    std::memset(h + 1, 0, bytes);
    h->magic = block_magic;
    // 1023 bytes go to the near list, 1024 to the far one.
    h->heap = bytes >= heap_far_threshold ? heap_far : heap_near;
    h->size = bytes;
    heap_list& l = list_of(h->heap);
    h->prev = l.last;
    h->next = nullptr;
    if (l.last != nullptr) l.last->next = h; else l.first = h;
    l.last = h;
    ++in_use;
    return h + 1;
}

void heap_free(void* block) {
    if (block == nullptr) return;
    auto* h = static_cast<block_header*>(block) - 1;
    if (h->magic != block_magic) std::abort();  // a pointer that never came from here
    heap_list& l = list_of(h->heap);
    if (h->prev != nullptr) h->prev->next = h->next; else l.first = h->next;
    if (h->next != nullptr) h->next->prev = h->prev; else l.last = h->prev;
    h->magic = 0;
    --in_use;
    std::free(h);
}

heap_walk_status heap_walk(int which, void (*visit)(const heap_block_info&, void*), void* context) {
    if (which != heap_far && which != heap_near) return heap_walk_status::bad_pointer;
    heap_list& l = list_of(which);
    if (l.first == nullptr) return heap_walk_status::empty_heap;
    if (l.first->prev != nullptr || l.first->magic != block_magic) return heap_walk_status::bad_begin;
    for (block_header* h = l.first; h != nullptr; h = h->next) {
        if (h->magic != block_magic || h->heap != which) return heap_walk_status::bad_node;
        // The link to the next block is read after this call, so visit must not free the block it
        // is shown.
        visit(heap_block_info{h + 1, h->size, true}, context);
    }
    return heap_walk_status::end_of_heap;
}

uint64_t heap_allocation_count() { return allocations; }
size_t heap_blocks_in_use() { return in_use; }

// After 10 allocations, nth = 1 stores 11, which the next call reaches. The test is for equality,
// so one call fails and later ones go through.
void heap_fail_allocation(uint64_t nth) { fail_at = nth == 0 ? 0 : allocations + nth; }

#pragma once
// The memory store: numbered heaps of bytes kept outside the program's own
// buffers. Every operation returns a 16-bit status, 0 for success:
// 1 invalid initialisation (already open, or size 0), 2 bad parameters,
// 3 store not active, 4 not enough memory, 5 disk error, 6 expanded memory
// error, 7 extended memory error, 8 offset and count beyond the heap, 9 no more
// memory, 10 no such heap, 11 no more heaps.
#include <cstdint>

struct stor_area {
    int16_t kind;        // 1 expanded, 2 extended, 3 disk file; 0 ends the list
    int16_t low_limit;   // 16-KB blocks from address 0
    int16_t high_limit;  // negative: counted back from the top
    char rest[62];
};
static_assert(sizeof(stor_area) == 68);

int16_t stor_initialize(uint16_t chunks, const stor_area* areas);
int16_t stor_new_heap(uint32_t* handle);
int16_t stor_set_size(uint32_t handle, uint32_t bytes);
int16_t stor_write(uint32_t handle, const void* source, uint32_t offset, uint16_t count);
int16_t stor_read(uint32_t handle, uint32_t offset, void* destination, uint16_t count);
int16_t stor_terminate();

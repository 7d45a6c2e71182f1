// The memory store, kept in process memory. The machine it stands for has
// 4 MB of expanded memory, 16 MB of memory in all (extended memory from block
// 64 to block 1024, in 16-KB blocks) and room for a 64-MB disk file.
//
// - stor_initialize takes its size in 16-KB chunks from the areas of the list
//   (up to the entry of kind 0). Limits count 16-KB blocks; a negative high
//   limit counts back from the top, 0 means the top, a high limit beyond the
//   memory settles at the top. Status 2 for a list whose first entry is not of
//   kind 1 to 3, a later entry of an unknown kind, a low limit below the area
//   (extended memory starts at 64) or a low limit at or above a positive high
//   one; 4 when the areas hold fewer chunks than asked for.
// - Every heap takes whole chunks: a heap of n bytes counts n / 16384 chunks,
//   rounded up, against the store's size. stor_set_size gives 4 when the store
//   has too few chunks left for the new size; stor_new_heap gives 9 when no
//   chunk is left at all, and 11 beyond 255 heaps.
// - Faults (platform settings faults.store_status, faults.store_operation,
//   faults.store_after): the operation returns that status, and does nothing,
//   once it has succeeded that many times. Counts start when the kit is loaded
//   and again after stor_terminate, which releases everything in any case and
//   answers 3 when the store was not open.
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/powerstor/powerstor.h"
#include "platform/settings/settings.h"

namespace {

constexpr uint32_t chunk_bytes = 16384;
constexpr size_t max_heaps = 255;
constexpr int max_areas = 16;

enum operation { op_initialize, op_new_heap, op_set_size, op_write, op_read, op_count };
constexpr const char* operation_names[op_count] = {"initialize", "new_heap", "set_size", "write", "read"};

struct area_span {
    int16_t bottom;
    int16_t top;
};
constexpr area_span spans[4] = {{0, 0}, {0, 256}, {64, 1024}, {0, 4096}};

struct store_state {
    bool active = false;
    uint32_t chunks = 0;
    uint32_t chunks_used = 0;
    uint32_t next_handle = 1;
    std::map<uint32_t, std::vector<unsigned char>> heaps;
    uint32_t successes[op_count] = {};
};

store_state store;

uint32_t chunks_for(uint64_t bytes) { return static_cast<uint32_t>((bytes + chunk_bytes - 1) / chunk_bytes); }

bool injected(operation op, int16_t& status) {
    const auto& f = platform::settings().faults;
    if (f.store_status == 0 || f.store_operation != operation_names[op] || store.successes[op] < f.store_after)
        return false;
    status = static_cast<int16_t>(f.store_status);
    return true;
}

int16_t succeeded(operation op) {
    ++store.successes[op];
    return 0;
}

// Chunks an area offers, or -1 when its limits make no sense.
int32_t area_chunks(const stor_area& a) {
    const area_span span = spans[a.kind];
    if (a.low_limit < span.bottom) return -1;
    if (a.high_limit > 0 && a.low_limit >= a.high_limit) return -1;
    int32_t high = a.high_limit > 0 ? std::min<int32_t>(a.high_limit, span.top) : span.top + a.high_limit;
    return std::max<int32_t>(0, high - a.low_limit);
}

// The heap of that handle, or null; status 3 or 10 says why not.
std::vector<unsigned char>* heap_of(uint32_t handle, int16_t& status) {
    if (!store.active) {
        status = 3;
        return nullptr;
    }
    auto it = store.heaps.find(handle);
    if (it == store.heaps.end()) {
        status = 10;
        return nullptr;
    }
    return &it->second;
}

}  // namespace

int16_t stor_initialize(uint16_t chunks, const stor_area* areas) {
    int16_t status;
    if (injected(op_initialize, status)) return status;
    if (store.active || chunks == 0) return 1;
    if (areas == nullptr || areas[0].kind < 1 || areas[0].kind > 3) return 2;
    int64_t available = 0;
    for (int i = 0; areas[i].kind != 0; ++i) {
        if (i == max_areas || areas[i].kind < 1 || areas[i].kind > 3) return 2;
        int32_t n = area_chunks(areas[i]);
        if (n < 0) return 2;
        available += n;
    }
    if (chunks > available) return 4;
    store.active = true;
    store.chunks = chunks;
    store.chunks_used = 0;
    return succeeded(op_initialize);
}

int16_t stor_new_heap(uint32_t* handle) {
    int16_t status;
    if (injected(op_new_heap, status)) return status;
    if (!store.active) return 3;
    if (handle == nullptr) return 8;
    if (store.heaps.size() >= max_heaps) return 11;
    if (store.chunks_used >= store.chunks) return 9;
    *handle = store.next_handle++;
    store.heaps[*handle];
    return succeeded(op_new_heap);
}

int16_t stor_set_size(uint32_t handle, uint32_t bytes) {
    int16_t status;
    if (injected(op_set_size, status)) return status;
    std::vector<unsigned char>* heap = heap_of(handle, status);
    if (heap == nullptr) return status;
    const uint32_t others = store.chunks_used - chunks_for(heap->size());
    const uint64_t wanted = uint64_t{others} + chunks_for(bytes);
    if (wanted > store.chunks) return 4;
    heap->resize(bytes);
    store.chunks_used = static_cast<uint32_t>(wanted);
    return succeeded(op_set_size);
}

int16_t stor_write(uint32_t handle, const void* source, uint32_t offset, uint16_t count) {
    int16_t status;
    if (injected(op_write, status)) return status;
    std::vector<unsigned char>* heap = heap_of(handle, status);
    if (heap == nullptr) return status;
    if (source == nullptr || uint64_t{offset} + count > heap->size()) return 8;
    if (count != 0) std::memcpy(heap->data() + offset, source, count);
    return succeeded(op_write);
}

int16_t stor_read(uint32_t handle, uint32_t offset, void* destination, uint16_t count) {
    int16_t status;
    if (injected(op_read, status)) return status;
    std::vector<unsigned char>* heap = heap_of(handle, status);
    if (heap == nullptr) return status;
    if (destination == nullptr || uint64_t{offset} + count > heap->size()) return 8;
    if (count != 0) std::memcpy(destination, heap->data() + offset, count);
    return succeeded(op_read);
}

int16_t stor_terminate() {
    const bool was_active = store.active;
    store = store_state{};
    return was_active ? 0 : 3;
}

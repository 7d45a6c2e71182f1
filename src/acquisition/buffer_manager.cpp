#include "acquisition/buffer_manager.h"


#include <cmath>
#include <cstdio>
#include <immintrin.h>

#include "acquisition/board.h"
#include "foundation/avx512.h"
#include "foundation/errors.h"
#include "foundation/transpose8.h"
#include "foundation/queues.h"
#include "foundation/time_utils.h"
#include "outputs/publish.h"
#include "platform/dos/heap.h"
#include "platform/powerstor/powerstor.h"
#include "session/session.h"

namespace {

constexpr uint32_t chunk_bytes = 16384;

q_queue queue;
q_node* walk_cursor;
q_node* first_new;
epoch_time current_time;
epoch_time origin;
double pre_event_time = 11.0;

// Truncation to 32 bits; values beyond the range stick at its ends instead of
// being undefined.
int32_t truncate_to_int32(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 2147483647.0) return INT32_MAX;
    if (value <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(value);
}

void check_store(int16_t status) {
    if (status != 0) e_error(static_cast<int16_t>(141 + status));
}

int16_t* allocate_samples(uint16_t count) {
    auto* samples = static_cast<int16_t*>(heap_alloc(count * sizeof(int16_t)));
    if (samples == nullptr) e_error(100);
    return samples;
}

// The memory of the oldest resident buffer of an earlier cycle; new buffers
// keep theirs.
int16_t* dm_take_memory() {
    for (q_node* node = queue.first; node != nullptr; node = node->next) {
        auto* k = static_cast<data_buffer*>(node->value);
        if (k->state == buffer_new) return nullptr;
        if (k->state == buffer_resident) {
            k->state = buffer_stored;
            return k->data;
        }
    }
    return nullptr;
}

// Whether the buffers of earlier cycles still span the pre-event window when
// the oldest goes. An event may be declared in the first buffer of a cycle, so
// with several buffers a cycle the window before the newest is not enough.
bool dm_window_kept_without_oldest(double duration) {
    int earlier = 0;
    for (q_node* node = queue.first;
         node != nullptr && static_cast<data_buffer*>(node->value)->state != buffer_new; node = node->next)
        ++earlier;
    return (earlier - 1) * duration >= pre_event_time;
}

// Drops the oldest buffer once the run is longer than the pre-event window
// plus one buffer, unless the window before this cycle still needs it. Its
// node, record and store heap come back for the new buffer; its samples
// memory is not freed, as it is stored and that memory belongs to another
// buffer already.
q_node* dm_release_expired(double duration) {
    q_node* node = nullptr;
    if (current_time - origin > duration + pre_event_time && dm_window_kept_without_oldest(duration) &&
        q_unlink_first(&queue, &node)) {
        node->next = nullptr;
        return node;
    }
    return nullptr;
}

uint32_t* new_store_heap(uint16_t samples) {
    auto* handle = static_cast<uint32_t*>(heap_alloc(sizeof(uint32_t)));
    if (handle == nullptr) e_error(100);
    check_store(stor_new_heap(handle));
    check_store(stor_set_size(*handle, static_cast<uint32_t>(samples) * 2));
    return handle;
}

}  // namespace

// Scan order to channel-major: the source position steps by the channel
// count and, past the end, wraps onto the next channel by masking. Both counts
// are powers of two, so the mask is exact.
void dm_demultiplex_reference(const int16_t* source, int16_t* destination, uint16_t samples, uint16_t channels) {
    const uint32_t mask = static_cast<uint32_t>(samples) - 1;
    uint32_t position = 0;
    for (uint32_t i = 0; i < samples; ++i) {
        destination[i] = source[position];
        position += channels;
        if (position >= samples) position = (position + 1) & mask;
    }
}

// The same copy by 8x8 tiles: eight scans of eight channels are transposed
// into eight channels of eight samples each.
void dm_demultiplex_tiles(const int16_t* source, int16_t* destination, uint16_t samples, uint16_t channels) {
    const uint32_t per_channel = channels != 0 ? static_cast<uint32_t>(samples) / channels : 0;
    if (channels < 8 || per_channel < 8) {
        dm_demultiplex_reference(source, destination, samples, channels);
        return;
    }
    for (uint32_t c = 0; c < channels; c += 8) {
        for (uint32_t s = 0; s < per_channel; s += 8) {
            const int16_t* scans = source + s * channels;
            __m128i r[8];
            for (uint32_t k = 0; k < 8; ++k)
                r[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(scans + k * channels + c));
            transpose8(r);
            int16_t* out = destination + c * per_channel + s;
            for (uint32_t k = 0; k < 8; ++k)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k * per_channel), r[k]);
        }
    }
}

// Two such tiles in step in the halves of 256-bit registers: scans s..s+7 in
// the low half, s+8..s+15 in the high half, so that each channel's sixteen
// samples leave in one store.
__attribute__((target("avx2"))) void dm_demultiplex_tiles_avx2(const int16_t* source, int16_t* destination,
                                                               uint16_t samples, uint16_t channels) {
    const uint32_t per_channel = channels != 0 ? static_cast<uint32_t>(samples) / channels : 0;
    if (channels < 8 || per_channel < 16) {
        dm_demultiplex_tiles(source, destination, samples, channels);
        return;
    }
    for (uint32_t c = 0; c < channels; c += 8) {
        for (uint32_t s = 0; s < per_channel; s += 16) {
            const int16_t* scans = source + s * channels + c;
            __m256i r[8];
            for (uint32_t k = 0; k < 8; ++k)
                r[k] = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(scans + (k + 8) * channels),
                                           reinterpret_cast<const __m128i*>(scans + k * channels));
            __m256i a[8];
            for (uint32_t k = 0; k < 8; k += 2) {
                a[k] = _mm256_unpacklo_epi16(r[k], r[k + 1]);
                a[k + 1] = _mm256_unpackhi_epi16(r[k], r[k + 1]);
            }
            __m256i b[8];
            for (uint32_t k = 0; k < 8; k += 4) {
                b[k] = _mm256_unpacklo_epi32(a[k], a[k + 2]);
                b[k + 1] = _mm256_unpackhi_epi32(a[k], a[k + 2]);
                b[k + 2] = _mm256_unpacklo_epi32(a[k + 1], a[k + 3]);
                b[k + 3] = _mm256_unpackhi_epi32(a[k + 1], a[k + 3]);
            }
            int16_t* out = destination + c * per_channel + s;
            for (uint32_t k = 0; k < 4; ++k) {
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * k * per_channel),
                                    _mm256_unpacklo_epi64(b[k], b[k + 4]));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + (2 * k + 1) * per_channel),
                                    _mm256_unpackhi_epi64(b[k], b[k + 4]));
            }
        }
    }
}

AVX512_CODE_BEGIN

namespace {

// The 8 x 8 transpose of each 128-bit lane of eight registers.
__attribute__((target("avx512f,avx512bw"))) inline void transpose8_lanes(__m512i r[8]) {
    __m512i a[8];
    for (uint32_t k = 0; k < 8; k += 2) {
        a[k] = _mm512_unpacklo_epi16(r[k], r[k + 1]);
        a[k + 1] = _mm512_unpackhi_epi16(r[k], r[k + 1]);
    }
    __m512i b[8];
    for (uint32_t k = 0; k < 8; k += 4) {
        b[k] = _mm512_unpacklo_epi32(a[k], a[k + 2]);
        b[k + 1] = _mm512_unpackhi_epi32(a[k], a[k + 2]);
        b[k + 2] = _mm512_unpacklo_epi32(a[k + 1], a[k + 3]);
        b[k + 3] = _mm512_unpackhi_epi32(a[k + 1], a[k + 3]);
    }
    for (uint32_t k = 0; k < 4; ++k) {
        r[2 * k] = _mm512_unpacklo_epi64(b[k], b[k + 4]);
        r[2 * k + 1] = _mm512_unpackhi_epi64(b[k], b[k + 4]);
    }
}

// The low half from one scan, the high half from the other: the loads make
// the exchange of 256-bit halves that would otherwise take a shuffle.
__attribute__((target("avx512f,avx512bw"))) inline __m512i sixteen_channels_of_two_scans(const int16_t* low,
                                                                                        const int16_t* high) {
    return _mm512_mask_broadcast_i64x4(_mm512_zextsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(low))),
                                       0xF0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(high)));
}

// A tile of 32 scans of 16 channels, so that every store is a whole 64-byte
// line of one channel. The loads do one stage of the transpose themselves.
__attribute__((target("avx512f,avx512bw"))) inline void tile_32_scans_of_16_channels(const int16_t* scans,
                                                                                    int16_t* out, uint32_t channels,
                                                                                    uint32_t per_channel) {
    // early[k] holds scans k and k + 16, late[k] scans k + 8 and k + 24, the
    // first eight channels in the even 128-bit lanes, the next eight in the
    // odd ones; transposed, lane by lane, they hold channels instead of scans,
    // and each channel's four lanes come together in one permute.
    const __m512i first_eight = _mm512_setr_epi64(0, 1, 8, 9, 4, 5, 12, 13);
    const __m512i next_eight = _mm512_setr_epi64(2, 3, 10, 11, 6, 7, 14, 15);
    __m512i early[8];
    __m512i late[8];
    for (uint32_t k = 0; k < 8; ++k) {
        early[k] = sixteen_channels_of_two_scans(scans + k * channels, scans + (k + 16) * channels);
        late[k] = sixteen_channels_of_two_scans(scans + (k + 8) * channels, scans + (k + 24) * channels);
    }
    transpose8_lanes(early);
    transpose8_lanes(late);
    for (uint32_t k = 0; k < 8; ++k) {
        _mm512_storeu_si512(out + k * per_channel, _mm512_permutex2var_epi64(early[k], first_eight, late[k]));
        _mm512_storeu_si512(out + (k + 8) * per_channel, _mm512_permutex2var_epi64(early[k], next_eight, late[k]));
    }
}

// A tile of 32 scans of 32 channels: every load is a whole line of one scan
// and every store a whole line of one channel, with no masked loads. Each
// group of eight scans is transposed lane by lane, so that lane j of its
// register k holds channel 8j + k of those scans; a 4 x 4 transpose of lanes
// across the four groups then brings each channel's 32 samples together.
__attribute__((target("avx512f,avx512bw"))) inline void tile_32_scans_of_32_channels(const int16_t* scans,
                                                                                    int16_t* out, uint32_t channels,
                                                                                    uint32_t per_channel) {
    __m512i groups[4][8];
    for (uint32_t g = 0; g < 4; ++g) {
        for (uint32_t k = 0; k < 8; ++k) groups[g][k] = _mm512_loadu_si512(scans + (8 * g + k) * channels);
        transpose8_lanes(groups[g]);
    }
    constexpr int even_lanes = 0x88;
    constexpr int odd_lanes = 0xDD;
    for (uint32_t k = 0; k < 8; ++k) {
        const __m512i even01 = _mm512_shuffle_i64x2(groups[0][k], groups[1][k], even_lanes);
        const __m512i odd01 = _mm512_shuffle_i64x2(groups[0][k], groups[1][k], odd_lanes);
        const __m512i even23 = _mm512_shuffle_i64x2(groups[2][k], groups[3][k], even_lanes);
        const __m512i odd23 = _mm512_shuffle_i64x2(groups[2][k], groups[3][k], odd_lanes);
        _mm512_storeu_si512(out + k * per_channel, _mm512_shuffle_i64x2(even01, even23, even_lanes));
        _mm512_storeu_si512(out + (k + 8) * per_channel, _mm512_shuffle_i64x2(odd01, odd23, even_lanes));
        _mm512_storeu_si512(out + (k + 16) * per_channel, _mm512_shuffle_i64x2(even01, even23, odd_lanes));
        _mm512_storeu_si512(out + (k + 24) * per_channel, _mm512_shuffle_i64x2(odd01, odd23, odd_lanes));
    }
}

}  // namespace

// Tiles of 32 scans, 32 channels wide where there are that many, else 16.
__attribute__((target("avx512f,avx512bw"))) void dm_demultiplex_tiles_avx512(const int16_t* source,
                                                                            int16_t* destination, uint16_t samples,
                                                                            uint16_t channels) {
    const uint32_t per_channel = channels != 0 ? static_cast<uint32_t>(samples) / channels : 0;
    if (channels < 16 || per_channel < 32) {
        dm_demultiplex_tiles_avx2(source, destination, samples, channels);
        return;
    }
    const bool wide = channels >= 32;
    const uint32_t width = wide ? 32 : 16;
    for (uint32_t s = 0; s < per_channel; s += 32) {
        for (uint32_t c = 0; c < channels; c += width) {
            const int16_t* scans = source + s * channels + c;
            int16_t* out = destination + c * per_channel + s;
            if (wide)
                tile_32_scans_of_32_channels(scans, out, channels, per_channel);
            else
                tile_32_scans_of_16_channels(scans, out, channels, per_channel);
        }
    }
}

AVX512_CODE_END

void dm_demultiplex(const int16_t* source, int16_t* destination, uint16_t samples, uint16_t channels) {
    static const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx512)
        dm_demultiplex_tiles_avx512(source, destination, samples, channels);
    else if (avx2)
        dm_demultiplex_tiles_avx2(source, destination, samples, channels);
    else
        dm_demultiplex_tiles(source, destination, samples, channels);
}

namespace {

void dm_make_resident(data_buffer* k) {
    if (k == nullptr || k->state != buffer_stored) return;
    int16_t* samples = dm_take_memory();
    k->data = samples != nullptr ? samples : allocate_samples(k->sample_count);
    k->state = buffer_resident;
    check_store(stor_read(*k->store_handle, 0, k->data, static_cast<uint16_t>(k->sample_count * 2)));
}

data_buffer* buffer_at_cursor() {
    if (walk_cursor == nullptr) return nullptr;
    auto* k = static_cast<data_buffer*>(walk_cursor->value);
    dm_make_resident(k);
    return k;
}

}  // namespace

void dm_set_defaults() {
    pre_event_time = 11.0;
    q_init(&queue);
    walk_cursor = nullptr;
    first_new = nullptr;
    current_time = 0.0;
    origin = 0.0;
}

void dm_set_pre_event_time(double seconds) { pre_event_time = seconds; }
double dm_pre_event_time() { return pre_event_time; }

void dm_initialize() {
    uint32_t block_bytes = dt_channel_blocksize() * dt_channel_count() * 2;
    auto chunks_in_block = static_cast<uint16_t>(block_bytes / chunk_bytes + (block_bytes % chunk_bytes ? 1 : 0));

    auto pre_event_samples = static_cast<uint32_t>(truncate_to_int32(dt_channel_rate() * pre_event_time));
    uint32_t blocksize = dt_channel_blocksize();
    auto blocks_in_queue =
        static_cast<uint16_t>(pre_event_samples / blocksize + 1 + (pre_event_samples % blocksize ? 1 : 0));

    auto needed_size = static_cast<uint16_t>(chunks_in_block * blocks_in_queue + 2);
    if (needed_size < 4) needed_size = 4;
    const int16_t low_limit = 64;
    auto high_limit = static_cast<int16_t>(-(8 * dt_external_buffer_count() + 1));

    if (verbose) {
        std::printf("PowerSTOR stats: \n");
        std::printf(" low_limit, high_limit = %d, %d\n", low_limit, high_limit);
        std::printf(" chunks_in_block, blocks_in_queue, needed_size = %u, %u, %u\n",
                    static_cast<unsigned>(chunks_in_block), static_cast<unsigned>(blocks_in_queue),
                    static_cast<unsigned>(needed_size));
    }

    stor_area areas[2] = {};
    areas[0].kind = 2;
    areas[0].low_limit = low_limit;
    areas[0].high_limit = high_limit;
    check_store(stor_initialize(needed_size, areas));

    q_init(&queue);
    walk_cursor = nullptr;
    first_new = nullptr;
}

void dm_set_start_time() {
    current_time = u_now();
    origin = current_time;
}

void dm_get_new_buffer() {
    dt_take_buffer();
    first_new = nullptr;
    for (q_node* node = queue.first; node != nullptr; node = node->next) {
        auto* k = static_cast<data_buffer*>(node->value);
        if (k->state == buffer_new) k->state = buffer_resident;
    }

    for (data_buffer* b = dt_next_block(); b != nullptr; b = dt_next_block()) {
        int16_t* samples = dm_take_memory();
        if (samples == nullptr) samples = allocate_samples(b->sample_count);

        // A dropped buffer lends its node, record and store heap to the new one,
        // so that the settled queue allocates nothing.
        q_node* node = dm_release_expired(b->duration);
        data_buffer* k;
        uint32_t* handle;
        if (node != nullptr) {
            k = static_cast<data_buffer*>(node->value);
            handle = k->store_handle;
        } else {
            k = static_cast<data_buffer*>(heap_alloc(sizeof(data_buffer)));
            if (k == nullptr) e_error(100);
            handle = new_store_heap(b->sample_count);
        }

        // b's header was made from the record dictionary's defaults.
        k->tag = b->tag;
        k->header = b->header;
        k->resolution = b->resolution;
        k->board_buffer = 0;
        k->sample_count = b->sample_count;
        k->duration = b->duration;
        k->state = buffer_new;
        k->header.start_time = current_time;
        k->header.start_field12 = 0;
        k->data = samples;
        k->store_handle = handle;

        dm_demultiplex(b->data, k->data, k->sample_count, dt_channel_count());
        check_store(stor_write(*k->store_handle, k->data, 0, static_cast<uint16_t>(k->sample_count * 2)));
        outputs::publish_buffer(*k);

        node = node != nullptr ? q_append_node(&queue, node) : q_save_link(&queue, k);
        current_time += b->duration;
        if (first_new == nullptr) first_new = node;
    }
}

data_buffer* dm_first_buffer() {
    walk_cursor = queue.first;
    return buffer_at_cursor();
}

data_buffer* dm_first_new_buffer() {
    walk_cursor = first_new;
    return buffer_at_cursor();
}

data_buffer* dm_next_buffer() {
    if (walk_cursor != nullptr) walk_cursor = walk_cursor->next;
    return buffer_at_cursor();
}

epoch_time dm_current_time() { return current_time; }
double dm_elapsed_time() { return current_time - origin; }

void dm_release_all() {
    void* value = nullptr;
    while (q_take_first(&queue, &value)) {
        auto* k = static_cast<data_buffer*>(value);
        if (k->state != buffer_stored) heap_free(k->data);
        heap_free(k->store_handle);
        heap_free(k);
    }
    walk_cursor = nullptr;
    first_new = nullptr;
    stor_terminate();
}

int dm_buffer_count() {
    int count = 0;
    for (q_node* node = queue.first; node != nullptr; node = node->next) ++count;
    return count;
}

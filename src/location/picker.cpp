/*
 * Turns the triggered channels of an event into a list of arrivals in time order, and later
 * measures a coda duration for them from the sample buffers. pk_initialize sets up two lists;
 * pk_pick_event fills the first, pk_measure_durations reads it and fills the second, and
 * pk_clear_picks frees the entries of both. The lists, counts and cursors are shared by the whole
 * module. Each list has one cursor, so a second walk inside a first one moves the first one's
 * place too.
 */
#include "location/picker.h"

#include <cmath>
#include <cstddef>

#include "acquisition/buffer_manager.h"
#include "detection/trigger.h"
#include "foundation/errors.h"
#include "foundation/queues.h"
#include "foundation/stations.h"
#include "foundation/time_utils.h"
#include "platform/dos/heap.h"

static_assert(offsetof(arrival_entry, pick) - offsetof(arrival_entry, tag) == sizeof(record_tag));
static_assert(offsetof(duration_entry, pick) - offsetof(duration_entry, tag) == sizeof(record_tag));
static_assert(sizeof(record_tag) + sizeof(pick_rec) == 60);

namespace {

constexpr int16_t pick_kind_arrival = 50;
constexpr int16_t pick_kind_duration = 2;

q_queue arrival_list;
uint16_t arrival_count = 0;
q_node* arrival_cursor = nullptr;

q_queue duration_list;
uint16_t duration_count = 0;
q_node* duration_cursor = nullptr;

// Truncation toward zero to 32 bits; values beyond the range stick at its ends
// instead of being undefined.
int32_t truncate_to_int32(double value) {
    // NaN fails both range comparisons below and would reach the cast, which is undefined for it.
    if (std::isnan(value)) return 0;
    if (value >= 2147483647.0) return INT32_MAX;
    if (value <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(value);
}

bool has_duration(int16_t channel) {
    for (q_node* node = duration_list.first; node != nullptr; node = node->next)
        if (static_cast<duration_entry*>(node->value)->channel == channel) return true;
    return false;
}

void fill_pick(record_tag* tag, pick_rec* pick) {
    fill_record_tag(pick_rec_id, tag);
    fill_record_defaults(pick_rec_id, pick);
    pick->source_r = 'r';
    pick->source_4 = '4';
}

// The duration takes over the arrival's id and authority, which ties the two records together.
// Entries are appended in the order of measuring, not of time.
void make_duration(const arrival_entry* arrival, double duration) {
    auto* entry = static_cast<duration_entry*>(heap_alloc(sizeof(duration_entry)));
    if (entry == nullptr) e_error(127);
    fill_pick(&entry->tag, &entry->pick);
    entry->channel = arrival->channel;
    entry->pick.kind = pick_kind_duration;
    entry->pick.id = arrival->pick.id;
    entry->pick.time = duration;
    entry->pick.authority = arrival->pick.authority;
    entry->pick.created = u_now_field();
    q_save_link(&duration_list, entry);
    ++duration_count;
}

}  // namespace

void pk_initialize() {
    q_init(&arrival_list);
    q_init(&duration_list);
    arrival_count = 0;
    duration_count = 0;
    arrival_cursor = nullptr;
    duration_cursor = nullptr;
}

void pk_insert_pick(arrival_entry* entry) {
    q_node* predecessor = nullptr;
    for (q_node* node = arrival_list.first; node != nullptr; node = node->next) {
        if (static_cast<arrival_entry*>(node->value)->pick.time > entry->pick.time) {
            q_insert_after(&arrival_list, predecessor, entry);
            return;
        }
        predecessor = node;
    }
    q_save_link(&arrival_list, entry);
}

void pk_pick_event() {
    for (channel_trigger_entry* t = t_first_channel(); t != nullptr; t = t_next_channel()) {
        station_entry* station = st_find_by_channel(t->channel);
        if (station == nullptr || station->in_station_file == 0 || t->record.state == 0) continue;
        auto* entry = static_cast<arrival_entry*>(heap_alloc(sizeof(arrival_entry)));
        if (entry == nullptr) e_error(127);
        fill_pick(&entry->tag, &entry->pick);
        entry->channel = t->channel;
        entry->coda_peak = 0;
        entry->quiet_level = t->quiet_level;
        entry->pick.kind = pick_kind_arrival;
        entry->pick.id = t->record.id;
        entry->pick.time = t->record.trigger_time;
        entry->pick.authority = st_authority_code();
        entry->pick.created = u_now_field();
        pk_insert_pick(entry);
        ++arrival_count;
    }
    // The earliest time is known only when all channels are in, hence the second pass: picks at
    // 10.0 and 12.5 get relative times 0 and 2.5.
    if (arrival_list.first == nullptr) return;
    epoch_time t0 = static_cast<arrival_entry*>(arrival_list.first->value)->pick.time;
    for (q_node* node = arrival_list.first; node != nullptr; node = node->next) {
        auto* entry = static_cast<arrival_entry*>(node->value);
        entry->relative_time = entry->pick.time - t0;
    }
}

// A buffer in which no scanned sample rises above the zero code has no largest
// sample; it gives no duration rather than one measured to a sample of another
// channel's block.
double pk_coda_duration(arrival_entry* arrival, const data_buffer* buffer) {
    const mux_data_rec& header = buffer->header;
    double dt = arrival->pick.time - header.start_time;
    int32_t offset = 0;
    // An arrival before this buffer is scanned from the block's first sample; one 2.5 s into it,
    // at rate 100, from offset 250.
    if (dt > 0.0) offset = truncate_to_int32(static_cast<double>(header.rate) * dt);
    // Samples lie channel after channel: with 1000 samples each, channel 3 occupies 3000 to 3999.
    // The 64-bit sums keep a large offset from overflowing.
    int64_t base = static_cast<int64_t>(arrival->channel) * header.samples_per_channel;
    int64_t start = base + offset;
    int64_t end = base + header.samples_per_channel;
    arrival->coda_peak = 0;
    int64_t peak_position = 0;
    // An arrival beyond the block's end skips the scan. The position then stays 0, the result
    // comes out negative, and pk_measure_durations tries the next buffer.
    if (end > start) {
        for (int64_t i = start; i < end; ++i) {
            int16_t amplitude = t_deviation(buffer->data[i], header.zero_offset);
            if (arrival->coda_peak < amplitude) {
                arrival->coda_peak = amplitude;
                peak_position = i;
            }
            // Integer division: with a quiet level of 10 a peak of 29 gives 2 and passes, while 30
            // gives 3 and ends the scan. The coda is then still too strong, and 0 sends the caller
            // on to a later buffer.
            if (arrival->coda_peak / arrival->quiet_level > 2) return 0.0;
        }
        if (arrival->coda_peak == 0) return 0.0;
    }
    // The sample count is converted and divided in float, as the rate is one.
    float past_start = static_cast<float>(static_cast<int32_t>(peak_position - base)) / header.rate;
    // Arrival to buffer start plus buffer start to peak: an arrival at 100.0, a buffer from 102.0
    // and a peak 1.5 s into it give 3.5 s.
    return (header.start_time - arrival->pick.time) + past_start;
}

// Buffers form the outer loop, so the first one to give a positive duration settles it;
// has_duration then passes over that channel in later buffers and later calls.
void pk_measure_durations() {
    if (arrival_list.first == nullptr) return;
    for (data_buffer* buffer = dm_first_new_buffer(); buffer != nullptr; buffer = dm_next_buffer()) {
        for (q_node* node = arrival_list.first; node != nullptr; node = node->next) {
            auto* arrival = static_cast<arrival_entry*>(node->value);
            if (has_duration(arrival->channel)) continue;
            double duration = pk_coda_duration(arrival, buffer);
            if (!(duration > 0.0)) continue;
            make_duration(arrival, duration);
        }
    }
}

void pk_clear_picks() {
    void* value = nullptr;
    while (q_take_first(&arrival_list, &value)) heap_free(value);
    while (q_take_first(&duration_list, &value)) heap_free(value);
    arrival_count = 0;
    duration_count = 0;
    arrival_cursor = nullptr;
    duration_cursor = nullptr;
}

arrival_entry* pk_first_pick() {
    arrival_cursor = arrival_list.first;
    return arrival_cursor != nullptr ? static_cast<arrival_entry*>(arrival_cursor->value) : nullptr;
}

// At the end the cursor becomes null and stays so; further calls return null until pk_first_pick
// starts over.
arrival_entry* pk_next_pick() {
    if (arrival_cursor != nullptr) arrival_cursor = arrival_cursor->next;
    return arrival_cursor != nullptr ? static_cast<arrival_entry*>(arrival_cursor->value) : nullptr;
}

arrival_entry* pk_last_pick() {
    return arrival_list.last != nullptr ? static_cast<arrival_entry*>(arrival_list.last->value) : nullptr;
}

uint16_t pk_pick_count() { return arrival_count; }

duration_entry* pk_first_duration() {
    duration_cursor = duration_list.first;
    return duration_cursor != nullptr ? static_cast<duration_entry*>(duration_cursor->value) : nullptr;
}

duration_entry* pk_next_duration() {
    if (duration_cursor != nullptr) duration_cursor = duration_cursor->next;
    return duration_cursor != nullptr ? static_cast<duration_entry*>(duration_cursor->value) : nullptr;
}

uint16_t pk_duration_count() { return duration_count; }

#pragma once
// The phase picker: one arrival per triggered channel with a known station,
// kept in time order, and one coda duration per arrival, measured buffer by
// buffer while the event is recorded.
#include <cstdint>

#include "acquisition/buffers.h"
#include "recording/records.h"

struct arrival_entry {
    int16_t channel;
    double relative_time;  // arrival time minus the event's earliest arrival time
    int16_t coda_peak;     // scratch of the coda measurement
    int16_t quiet_level;   // the channel's quiet level when the pick was made
    record_tag tag;
    pick_rec pick;  // follows the tag directly: written as one 60-byte block
};

struct duration_entry {
    int16_t channel;
    record_tag tag;
    pick_rec pick;  // follows the tag directly: written as one 60-byte block
};

void pk_initialize();
void pk_pick_event();
void pk_measure_durations();
void pk_clear_picks();
arrival_entry* pk_first_pick();
arrival_entry* pk_next_pick();
arrival_entry* pk_last_pick();
uint16_t pk_pick_count();
duration_entry* pk_first_duration();
duration_entry* pk_next_duration();
uint16_t pk_duration_count();

void pk_insert_pick(arrival_entry* entry);
double pk_coda_duration(arrival_entry* arrival, const data_buffer* buffer);

#pragma once
// Buffer acquisition: continuous conversion into the driver's ring of
// extended-memory buffers, and the data_buffer in which samples travel
// through the whole program.
#include <cstdint>

#include "recording/records.h"

struct data_buffer {
    int16_t* data;
    int16_t state;          // residency, for the data-buffer manager
    int16_t resolution;     // bits
    int16_t board_buffer;   // driver buffer number of an acquisition block
    uint16_t sample_count;  // samples per channel x channel count
    double duration;        // seconds
    record_tag tag;
    mux_data_rec header;    // follows the tag directly: written as one block
    uint32_t* store_handle;
};

void dt_initialize_buffer();
void dt_allocate_external_buffers();
void dt_start_acquisition();
int16_t dt_buffer_ready();
void dt_take_buffer();
data_buffer* dt_next_block();
int16_t dt_external_buffer_count();
void dt_stop_acquisition();
// Shows and logs what the driver has to report (ALMSG): the gaps of a replayed
// recording, or why its signal source cannot start.
void dt_report_driver_messages();

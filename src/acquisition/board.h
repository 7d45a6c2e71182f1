#pragma once
// The A/D board and its channels: identification, the multiplexer, the
// channel and gain lists, the sample clock, buffer sizing, the device
// description, and the digitizer record every event file carries.
#include <cstdint>
#include <cstdio>

#include "recording/records.h"

#pragma pack(push, 1)
struct dt_board_info {
    int16_t base_address;
    int16_t model;
    int16_t flags;
    int16_t unused6;
    int16_t channel_count;
    int16_t unused[11];
};
#pragma pack(pop)
static_assert(sizeof(dt_board_info) == 32);
static_assert(offsetof(dt_board_info, channel_count) == 8);

struct dt_descriptor {
    uint16_t* channel_list;
    uint16_t* gain_list;
    record_tag tag;
    digitizer_rec record;  // follows the tag directly: written as one block
};

// Forgets a multiplexer declared on an earlier command line.
void dt_reset_command_line();
// Resets the multiplexer's bank sequencer.
void dt_mux_reset();
void dt_declare_multiplexer(int16_t type);
void dt_initialize_board();
int16_t dt_add_channel(int16_t channel, int16_t gain);
void dt_set_gain(int16_t gain);
void dt_set_rate(double rate);
void dt_set_channel_blocksize(int32_t blocksize);
void dt_set_clock_source(int16_t external);
void dt_set_trigger_source(int16_t external);
void dt_configure_channels();
void dt_size_buffers();
void dt_describe_device(FILE* stream);
int16_t dt_gain_valid(int16_t gain);
int16_t dt_channel_gain(int16_t position);
int16_t dt_zero_offset();
int32_t dt_code_count();
int16_t dt_input_span();
char dt_sample_kind();      // 's', stored in the station record
char dt_digitizer_kind();   // 'd'
double dt_channel_rate();
uint32_t dt_channel_blocksize();
uint32_t dt_aggregate_size();
uint16_t dt_channel_count();
char dt_clock_source();
dt_descriptor* dt_descriptor_record();
int16_t dt_resolution();        // bits, 0 when the model has no capability row
int16_t dt_multiplexer_type();
int16_t dt_multiplexer_present();
uint16_t dt_ad_channel_count();  // the board's own analog inputs
// Bank switches seen (counted by the buffer acquisition).
int16_t dt_bank_switch_count();
void dt_count_bank_switch();

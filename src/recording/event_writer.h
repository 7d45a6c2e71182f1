#pragma once
// The event-file writer: event, calibration and free-run files in the
// PathName directory, the daily sequence in INDEX.@@@, the recorder record,
// free-run control and the alert bell.
#include <cstdint>

#include "recording/records.h"

constexpr int16_t record_open = 1;
constexpr int16_t record_append = 2;
constexpr int16_t record_close = 3;

#pragma pack(push, 1)
struct index_rec {
    int16_t day;
    int16_t month;
    int16_t year;        // minus 1900
    int16_t seq_high;    // 0 .. 35
    int16_t seq_low;     // 0 .. 35; -1 when the day has no file yet
    char reserved[10];
};
#pragma pack(pop)
static_assert(sizeof(index_rec) == 20);

void f_initialize_params();
void f_bell_init();
void f_set_node_id(const char* text);
const char* f_node_id();
void f_set_path(const char* text);
const char* f_path();
void f_check_path();
void f_open_index();
void f_record(int16_t action, char kind);
int32_t f_current_event_id();
const char* f_current_file_name();
// Form the current file name of a file that starts at t: event and free-run
// files with the current sequence digits, calibration files with the channel
// and the number of earlier calibrations of that channel on the day (0 to 35).
void f_event_name(epoch_time t);
void f_calibration_name(epoch_time t, int16_t channel, int16_t number);
int16_t f_freerun();
void f_freerun_init();
void f_set_freerun_block_time(double seconds);
double f_freerun_block_time();
int16_t f_freerun_state();
void f_toggle_freerun();
int16_t f_bell_enabled();
void f_set_bell(int16_t flag);
void f_toggle_bell();
void f_ring_bell();

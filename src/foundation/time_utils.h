#pragma once
// Absolute time (epoch_time), the clock, the three time-line texts, calendar
// numbers for file names, span splitting, elapsed-time stamps and a few small
// shared routines.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/dos/dos.h"
#include "recording/records.h"

struct span_parts {
    int16_t days;
    int16_t hours;
    int16_t minutes;
    int16_t seconds;
    int16_t milliseconds;
};

void u_set_gmt();
epoch_time u_now();
epoch_time u_time_from_clock(clock_reading reading);
// The clock's whole seconds as a record's 32-bit time field holds them
// (foundation/time_field.h).
int32_t u_now_field();

// Newly allocated text (free with heap_free): form 0 "Fri Mar 15 12:34:56.789 1991\n",
// form 1 "Fri Mar 15 12:34:56.789 GMT", form 2 "Mar 15 1991 12:34:56.789".
char* u_build_timeline(epoch_time t, int form);

int32_t u_date_number(epoch_time t);
int u_date_stem(epoch_time t, const char* prefix, char* out);
void u_split_span(double span, span_parts* out);

void u_stamp_start(int slot);
void u_stamp_stop(int slot);
double u_stamp_elapsed(int slot);
void u_reset_stamps();

double u_log2(uint32_t n);
int16_t u_is_power_of_two(uint32_t n);

int32_t u_disk_free_percent(const char* path, int16_t* out_drive);

// Appends the bytes to an open file without buffering, whole or not at all
// (what a failed write left is cut off again), and closes it. Returns the
// system's reason for a failure, or 0; *start gets the file's length before.
int u_append_whole(FILE* file, const void* bytes, size_t length, long* start);

void u_copy_string(char* destination, const char* source);
char* u_copy_field(char* destination, const char* source, int count);
int u_field_length(const char* field, int count);
int u_compare_field(const char* field, const char* text, int width);

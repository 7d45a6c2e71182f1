#pragma once
// The STA/LTA trigger: per-channel averages in 16-bit integer arithmetic, the
// time-ordered list of channel triggers, the network decision that declares
// an event, and the continuation decision that ends it.
#include <cstdint>
#include <cstdio>

#include "recording/records.h"

struct channel_trigger_entry {
    int16_t channel;
    int16_t spare;
    int16_t quiet_level;
    record_tag tag;
    channel_trigger_rec record;  // follows the tag directly: one 44-byte block
};

struct trigger_event {
    epoch_time time;
    channel_trigger_entry* channel_entry;
    int16_t counted;
    int16_t declared;  // counted for an event already declared: it counts toward no other
};

struct trigger_params_block {
    int16_t sta_shift;
    int16_t lta_shift;
    record_tag tag;
    trigger_params_rec record;
};

struct event_params_block {
    record_tag tag;
    event_params_rec record;
};

void t_init_event_params();
void t_init_trigger_params();
void t_set_trigger(int16_t channel, int16_t flag);
int16_t t_detect();
int16_t t_continue_event();
int16_t t_event_active();
epoch_time t_event_start();
void t_reset_after_event();
void t_report_event(FILE* stream);
int16_t t_channel_mark(int16_t channel);
channel_trigger_entry* t_first_channel();
channel_trigger_entry* t_next_channel();
channel_trigger_entry* t_find_channel(int16_t channel);
event_params_block* t_event_params();
trigger_params_block* t_trigger_params();
int16_t t_autotrigger();
void t_set_autotrigger(int16_t flag);
void t_toggle_autotrigger();
void t_set_critical_alpha(int16_t value);
void t_set_critical_beta(int16_t value);
void t_set_trigger_confirmation_count(int16_t value);
void t_set_critical_nu(int16_t value);
void t_set_trigger_time_limit(double seconds);
void t_set_critical_gamma(int16_t value);
void t_set_critical_mu(int16_t value);
void t_set_event_continuation_count(int16_t value);
void t_set_min_event_time(double seconds);
void t_set_max_event_time(double seconds);
void t_set_sta_window(int16_t samples);
void t_set_lta_window(int16_t samples);
void t_set_network(const char* network_code);

// |sample - zero| in 16-bit arithmetic, zero being the buffer's code of zero
// volts: the rectified signal the detector averages and the coda is measured on.
int16_t t_deviation(int16_t sample, int16_t zero);

// The steps of the detector, exposed for the tests. A channel block holds n
// samples whose zero volts is the code `zero`; the scans update the entry's
// averages and return 1 when the channel is triggered (t_scan_channel) or
// still shows the event (t_scan_continuation) at the end of the block.
int16_t t_scan_channel(channel_trigger_entry* entry, const int16_t* samples, int32_t n, int16_t zero);
int16_t t_scan_continuation(channel_trigger_entry* entry, const int16_t* samples, int32_t n, int16_t zero);
// t_scan_channel for eight entries at once, each with its own block of n
// samples: triggered[k] and trig_indices[k] are what t_scan_channel and
// t_trig_index give for entries[k].
void t_scan_channels8(channel_trigger_entry* const entries[8], const int16_t* const blocks[8], int32_t n, int16_t zero,
                      int16_t triggered[8], int16_t trig_indices[8]);
// t_scan_continuation for eight entries at once, each with its own block of n
// samples: continues[k] is what t_scan_continuation gives for entries[k].
void t_scan_continuations8(channel_trigger_entry* const entries[8], const int16_t* const blocks[8], int32_t n,
                           int16_t zero, int16_t continues[8]);
// Lanes of t_scan_channels8 that left the scan in step for the scalar scan
// before the end of their block (their sta turned negative), since the
// trigger parameters were set up.
int32_t t_lane_exits();
// Drops every trigger farther than the trigger time limit from t.
void t_expire_triggers(epoch_time t);
// Sample index of the last trigger t_scan_channel found (0 when none).
int16_t t_trig_index();
// Trigger events waiting in the trigger list.
int16_t t_trigger_count();

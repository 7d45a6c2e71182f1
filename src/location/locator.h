#pragma once
// The location driver and the half-space locator: a direct solution for the
// hypocentre from the event's arrivals, its duration magnitude, and the
// history of the last ten locations.
#include <cstdint>

#include "recording/records.h"

struct location_entry {
    record_tag tag;
    location_rec record;  // follows the tag directly: one 112-byte block
};

void l_initialize();
int16_t l_locate_event();
void l_save_location(location_entry* entry);
location_entry* l_latest_location();
int16_t l_location_valid();
int16_t l_location_enabled();
void l_set_location_enabled(int16_t flag);
void l_toggle_location();
void l_clear_location_flag();
int16_t l_history_count();

void hs_set_defaults();
void hs_set_velocity(double velocity);
double hs_velocity();
double hs_velocity_squared();
double hs_reciprocal_velocity();
void hs_set_min_picks(int16_t count);
uint16_t hs_min_picks();
int16_t hs_locate_event(location_rec* record);
double hs_determinant3(const double n[4][4], int a, int b, int c);

#pragma once
// The station table: one entry per channel statement, completed from the
// sorted station file STATION.@@@, with the network and authority codes.
#include <cstdint>

#include "location/geo.h"
#include "recording/records.h"

struct station_entry {
    double plane_x;
    double plane_y;
    double plane_x2;
    double plane_y2;
    network_origin reference;
    record_tag tag;
    station_rec record;  // follows the tag directly: written as one 88-byte block
    int16_t in_station_file;
};

uint32_t st_key(const char* network, const char* station, char component);
// Opens STATION.@@@ and reads it through once: a file that cannot be searched
// stops the run with error 133 after a line naming its first bad entry.
void st_init();
station_entry* st_add_station(const char* name, char component, int16_t channel);
station_entry* st_find_by_channel(int16_t channel);
station_entry* st_first();
station_entry* st_next();
int st_list_line(int16_t channel, char* out);
const char* st_network_code();  // 4 characters, not terminated when full
void st_set_network_name(const char* name);
int16_t st_authority_code();
void st_set_authority_code(int16_t code);
// Warns of every channel whose station is not in the file, then works out the
// reference point and the plane coordinates; closes the file.
void st_prepare_geometry();

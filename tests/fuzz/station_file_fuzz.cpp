// STATION.@@@: the station table opens it at initialisation and looks every
// channel's station up in it by binary search, then works out the network's
// plane coordinates from what it found. A file that is not a sound station
// file ends the run with error 133 at worst.
#include <cstring>
#include <string>

#include "foundation/stations.h"
#include "fuzz_support.h"
#include "session/session.h"

namespace {

constexpr size_t entry_size = 88;  // record_tag + station_rec
constexpr size_t id_offset = 12;   // of the station identifier in an entry

const char* const demo_names[] = {"ALDR", "BRCK", "CEDR", "DUNE", "ELMS", "FERN", "GLEN", "HAWK", "NONE"};

struct lookup {
    char network[5];
    char station[6];
    char component;
};

// The identifier of entry i of the file as it stands, terminated.
lookup lookup_of_entry(const uint8_t* data, size_t i) {
    lookup l{};
    const uint8_t* id = data + i * entry_size + id_offset;
    std::memcpy(l.network, id, 4);
    std::memcpy(l.station, id + 4, 5);
    l.component = static_cast<char>(id[9]);
    return l;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::scratch();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::write_file("STATION.@@@", data, size);
    // The names of some of the file's own entries, so that the searches also
    // find what they look for: the first, the last and some between.
    lookup own[6];
    size_t own_count = 0;
    const size_t entries = size / entry_size;
    for (size_t k = 0; k < 6 && k < entries; ++k) own[own_count++] = lookup_of_entry(data, k * (entries - 1) / 5);

    fuzz::program_input(
        [&] {
            initialize_modules();
            int16_t channel = 0;
            for (size_t k = 0; k < own_count; ++k) {
                st_set_network_name(own[k].network);
                st_add_station(own[k].station, own[k].component, channel++);
            }
            st_set_network_name("OBSV");
            for (const char* name : demo_names) st_add_station(name, 'Z', channel++);
            st_prepare_geometry();
            char line[64];
            for (int16_t c = 0; c < channel; ++c) st_list_line(c, line);
        },
        {133}, "station file");
    fuzz::clear_scratch();
    return 0;
}

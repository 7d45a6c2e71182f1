// The station list (and FDSN station text) that the station-file builder
// turns into STATION.@@@ and the synthetic source takes its positions from.
// A fault is refused with a message naming the line; a list that is taken
// must give a station file in order, in which the station table then finds
// every station where the list put it.
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/stations.h"
#include "foundation/time_utils.h"
#include "fuzz_support.h"
#include "session/session.h"
#include "station_file_builder.h"

namespace {

// Brings both list formats to one input type. The file name given to each parser matters: the
// caller looks for it in the message when a list is refused.
std::vector<stationfile::station_input> inputs_of(const std::string& text) {
    if (stationfile::detect_format(text) == stationfile::input_format::fdsn)
        return stationfile::parse_fdsn_text(text, "stations.txt");
    std::vector<stationfile::station_input> inputs;
    for (const auto& e : platform::parse_station_list(text, "stations.csv")) {
        stationfile::station_input in;
        in.network = e.network;
        in.station = e.station;
        in.component = e.component;
        in.latitude = e.latitude;
        in.longitude = e.longitude;
        in.gain_factor = e.gain_factor;
        in.fields = e.fields;
        // Keeps the list's line with the station, so that a failed lookup can be traced back to
        // it.
        in.source = "stations.csv, line " + std::to_string(e.line);
        inputs.push_back(in);
    }
    return inputs;
}

// The lookup finds the station's own entry and no other.
bool found_own_entry(const station_entry* found, const stationfile::station_input& in) {
    if (found->in_station_file != 1) return false;
    const station_rec& r = found->record;
    return u_field_length(r.id.network, 4) == static_cast<int>(in.network.size()) &&
           std::memcmp(r.id.network, in.network.data(), in.network.size()) == 0 &&
           u_field_length(r.id.station, 5) == static_cast<int>(in.station.size()) &&
           std::memcmp(r.id.station, in.station.data(), in.station.size()) == 0 && r.id.component == in.component &&
           r.latitude == in.latitude && r.longitude == in.longitude;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::scratch();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<stationfile::station_input> inputs;
    std::vector<stationfile::station_file_entry> entries;
    try {
        inputs = inputs_of(text);
        entries = stationfile::build_entries(inputs);
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        // A message that two entries share a key passes without a list name; any other has to
        // contain the name of one of the two lists.
        fuzz::require(what.find("stations.csv") != std::string::npos || what.find("stations.txt") != std::string::npos ||
                          what.find("share the key") != std::string::npos,
                      "a station list message that does not name the list: " + what);
        return 0;
    }
    for (const std::string& problem : stationfile::check_entries(entries))
        fuzz::require(false, "the built station file is not in order: " + problem);
    // The text is dropped; the call is there to run the formatter over every entry that was built.
    for (const auto& entry : entries) stationfile::format_entry(entry, true);
    if (entries.empty()) return 0;

    // The entries' bytes are written as they lie in memory, so the struct's layout is the layout
    // of the file.
    fuzz::write_file("STATION.@@@", reinterpret_cast<const uint8_t*>(entries.data()), entries.size() * sizeof entries[0]);
    std::string missing;
    fuzz::program_input(
        [&] {
            initialize_modules();
            int16_t channel = 0;
            for (const auto& in : inputs) {
                // Looks up at most 256 stations, on channels 0 to 255; the inputs after them are
                // built into the file but not searched for.
                if (channel == 256) break;
                // The network is set before each lookup because st_add_station is given only the
                // station and component.
                st_set_network_name(in.network.c_str());
                const station_entry* found = st_add_station(in.station.c_str(), in.component, channel++);
                if (!found_own_entry(found, in)) {
                    // The first miss ends the lookups. Its name is carried out by reference and
                    // reported after program_input has returned.
                    missing = in.network + " " + in.station + " " + in.component + " (" + in.source + ")";
                    return;
                }
            }
        },
        {}, "station list");
    fuzz::require(missing.empty(), "the station table does not find " + missing + " in the station file built for it");
    fuzz::clear_scratch();
    return 0;
}

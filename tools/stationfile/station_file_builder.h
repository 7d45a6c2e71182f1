#pragma once
// Builds and reads STATION.@@@, the sorted station file QUAKREC reads its
// station positions from. Every entry is a record_tag for a station record and
// the 76-byte station_rec, 88 bytes in all, sorted by the station key (st_key)
// held in bytes 60..63 of the record; entries with equal keys form a run in
// which byte 44 gives each entry's position (0, 1, 2, ...).
//
// What goes into an entry: the dictionary defaults of a station record, then
// network code, station name, component, latitude, longitude, the gain factor
// (byte 48, which the program multiplies by the channel's gain) and any of the
// fields the program only carries through into its records (the key=value
// fields of the station list). Everything else keeps its no-data default.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/stations/station_list.h"
#include "recording/records.h"

namespace stationfile {

#pragma pack(push, 1)
struct station_file_entry {
    record_tag tag;
    station_rec record;
};
#pragma pack(pop)
static_assert(sizeof(station_file_entry) == 88);

// Any fault of the input or the output; the message names the file and, for
// input, the line.
class build_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One station component to be written.
struct station_input {
    std::string network;  // 1..4 characters
    std::string station;  // 1..5 characters
    char component = '_';
    double latitude = 0.0;   // degrees, north positive
    double longitude = 0.0;  // degrees, east positive
    double gain_factor = 1.0;
    double elevation_m = 0.0;  // metres above sea level: the float at offset 32, unless f32= gives it
    platform::station_file_fields fields;
    std::string source;  // where it was read from, for messages: "FILE, line N"
};

enum class input_format { automatic, csv, fdsn };

// Which channels of an FDSN station text to take. A station file holds one
// entry per network, station and component, so a text that lists several
// channels, locations or epochs of one component needs one of these.
struct fdsn_selection {
    std::string channel;                  // glob on the channel code ("HH?"); empty: every channel
    std::optional<std::string> location;  // exact location code, "--" or "" for the empty one
    std::string at;                       // time (as in the text, e.g. 2020-10-01T00:00:00): epochs open then
};

// FDSN station text at channel level: a '#' header line
// "#Network|Station|Location|Channel|Latitude|Longitude|Elevation|Depth|Azimuth|Dip|
// SensorDescription|Scale|ScaleFreq|ScaleUnits|SampleRate|StartTime|EndTime" and one
// line per channel. The component is the last character of the channel code; the
// gain factor is 1.0 (the text's Scale is a sensitivity in counts per ground
// unit, not a gain the program could multiply by the channel's gain).
// `name` stands for the file in messages.
std::vector<station_input> parse_fdsn_text(const std::string& text, const std::string& name,
                                           const fdsn_selection& selection = {});

// The format of a file's text: FDSN when its first line that is not blank holds a
// '|', else CSV.
input_format detect_format(const std::string& text);

// Sorts the stations into station-file order (ascending unsigned key, input
// order within equal keys) and numbers the runs. Rejects a network, station and
// component given twice, naming both places.
std::vector<station_file_entry> build_entries(const std::vector<station_input>& stations);

// Writes the entries to path through a temporary file in the same directory,
// so that a failure leaves nothing behind. An existing file is replaced only
// with replace = true.
void write_station_file(const std::string& path, const std::vector<station_file_entry>& entries, bool replace);

struct build_options {
    std::string input;
    std::string output = "STATION.@@@";
    input_format format = input_format::automatic;
    fdsn_selection selection;
    bool replace = false;
};

// The whole build: reads the input (a station list as in
// platform/stations/station_list.h, or FDSN station text), checks it and
// writes the file; returns the number of entries and, through shared, the
// lines of shared_keys. Nothing is written when it throws.
size_t build_station_file(const build_options& options, std::vector<std::string>* shared = nullptr);

// One line for each key that several entries share, naming them ("OBSV YUP Z
// and OBSV YUH2 Z share the key 0x..."): only their names tell them apart.
std::vector<std::string> shared_keys(const std::vector<station_file_entry>& entries);

// Reads a station file back. Throws when it cannot be read, its length is not a
// whole number of entries, or an entry's tag is not that of a station record.
std::vector<station_file_entry> read_station_file(const std::string& path);

// Faults of order and runs: keys out of order, run positions that do not count
// 0, 1, 2 ..., and keys that differ from the key of the entry's own names.
std::vector<std::string> check_entries(const std::vector<station_file_entry>& entries);

// One line of text for an entry: key, run position, network, station,
// component, latitude, longitude, gain factor, then the carried fields as
// key=value (only those that differ from their no-data default unless all).
std::string format_entry(const station_file_entry& entry, bool all_fields = false);

// The key of an entry as the file holds it.
uint32_t entry_key(const station_file_entry& entry);

}  // namespace stationfile

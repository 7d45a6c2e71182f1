#pragma once
// The station list: the one text file that says where every station is. The
// station-file builder turns it into STATION.@@@ and the synthetic source takes
// its positions from it, so a scenario and its station file always agree.
//
// Format (one station component per line):
//
//   # comment line
//   network,station,component,latitude,longitude,elevation_m,gain_factor[,key=value...]
//
// - A line whose first non-blank character is '#' is a comment; blank lines are
//   ignored. Fields are separated by commas; blanks around a field are trimmed.
//   There is no quoting: no field may contain a comma.
// - network: 1 to 4 characters; station: 1 to 5 characters; component: exactly
//   one character. None of them may contain blanks. Case is kept.
// - latitude, longitude: degrees, north and east positive (-90..90, -180..180).
// - elevation_m: metres above sea level (the half-space locator ignores it;
//   the station file carries it for the refined origin).
// - gain_factor: the station's gain in the station file, which the program
//   multiplies by the channel's gain.
// - After the seven columns, optional key=value fields give the station-file
//   fields that the program only carries through into its records, each at
//   most once per line:
//     spare       16-bit integer, the identifier's spare word (offset 10)
//     f12 f14 f40 16-bit integers (offsets 12, 14, 40)
//     f37 f47     8-bit integers (-128..127)
//     f32 f68 f72 floating-point numbers
//     f36 f38 f39 f42 f43 f46   single characters
//   A field that is not given keeps its no-data default in the station file.
// - The same network, station and component may appear only once.
//
// Example:
//   OBSV,ABC,Z,34.0500,-118.2500,250,1.0
//   OBSV,ABD,Z,34.1200,-118.1000,410,2.5,f12=3,f36=v
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The carried-through station-file fields, named by their byte offset in the
// station record.
struct station_file_fields {
    std::optional<int16_t> spare;
    std::optional<int16_t> f12;
    std::optional<int16_t> f14;
    std::optional<float> f32;
    std::optional<char> f36;
    std::optional<int8_t> f37;
    std::optional<char> f38;
    std::optional<char> f39;
    std::optional<int16_t> f40;
    std::optional<char> f42;
    std::optional<char> f43;
    std::optional<char> f46;
    std::optional<int8_t> f47;
    std::optional<float> f68;
    std::optional<float> f72;
};

struct station_list_entry {
    std::string network;
    std::string station;
    char component = '_';
    double latitude = 0.0;   // degrees, north positive
    double longitude = 0.0;  // degrees, east positive
    double elevation_m = 0.0;
    double gain_factor = 1.0;
    station_file_fields fields;
    int line = 0;  // line of the list it was read from
};

// Reads the whole list, in file order. Throws std::runtime_error naming the
// file and the line ("station list F, line N: ...") on any bad line, and when
// the file cannot be read.
std::vector<station_list_entry> read_station_list(const std::string& path);

// The same for text already in memory; `name` stands for the file in messages.
std::vector<station_list_entry> parse_station_list(const std::string& text, const std::string& name);

}  // namespace platform

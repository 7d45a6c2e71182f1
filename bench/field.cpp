/*
 * Makes the benchmarks' input in two steps: it writes a station list, channel statements and a
 * scenario as text, then has the synthetic source turn a scenario into sample codes. Both
 * stretch_of and source_cpu_seconds get their source from source_of, so they share its board
 * format, rate and seed. Station names come from one function, which keeps the station list and
 * the channel statements in agreement.
 */
#include "field.h"

#include <time.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <tuple>

#include "platform/settings/settings.h"
#include "platform/stations/station_list.h"

namespace bench {

namespace {

constexpr uint32_t buffer_scans = 256;       // ChannelBlocksize

// What a 12-bit offset-binary board makes of the source's counts.
platform::code_format board_format() {
    platform::code_format f;
    f.resolution = 12;
    f.coding = 0;
    return f;
}

std::unique_ptr<platform::synthetic_source> source_of(const std::string& scenario, int channels) {
    platform::scenario_defaults defaults;
    defaults.start = field_start;
    defaults.stations = platform::parse_station_list(station_list_text(channels), "stations.csv");
    auto source = std::make_unique<platform::synthetic_source>(
        platform::parse_scenario(scenario, "scenario.txt", defaults), platform::source_settings{}.seed);
    // The rate of 100 scans a second is repeated in stretch_of and source_cpu_seconds, which
    // convert between seconds and scans; the three must change together.
    source->configure(static_cast<uint16_t>(channels), 100.0, board_format());
    return source;
}

double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

int16_t critical_alpha(const field_input& input) {
    constexpr double board_reach = 2047.0;
    // Noise 150 gives 2400, beyond 2047, so 6; noise 30 gives 480, so 15. The switch lies just
    // below 128.
    return input.noise * 16.0 < board_reach ? 15 : 6;
}

std::string describe(const field_input& input) {
    char text[80];
    if (input.quake_every >= 120.0)
        std::snprintf(text, sizeof text, "noise %.0f, a quake every %.0f min", input.noise, input.quake_every / 60.0);
    else
        std::snprintf(text, sizeof text, "noise %.0f, a quake every %.0f s", input.noise, input.quake_every);
    return text;
}

namespace {

// Names NAA, NAB, ... keep every station's key in the station file its own.
std::string station_name(int channel) {
    // Channel 0 is NAA, 27 is NBB and 127 is NEX; past channel 675 the second character would
    // leave the alphabet.
    return {'N', static_cast<char>('A' + channel / 26), static_cast<char>('A' + channel % 26)};
}

}  // namespace

std::string station_list_text(int channels) {
    std::ostringstream out;
    out << "# network,station,component,latitude,longitude,elevation_m,gain_factor\n";
    char line[96];
    for (int c = 0; c < channels; ++c) {
        // Latitude steps fastest, twelve stations to a column; channel 66 lands exactly on 34.0,
        // -118.0.
        std::snprintf(line, sizeof line, "OBSV,%s,Z,%.4f,%.4f,0,1.0\n", station_name(c).c_str(),
                      34.0 + 0.09 * (c % 12 - 6), -118.0 + 0.11 * (c / 12 - 5));
        out << line;
    }
    return out.str();
}

std::string channel_statements(int channels) {
    std::ostringstream out;
    for (int c = 0; c < channels; ++c)
        out << "Ch = " << c << ", StName = " << station_name(c) << ", Component = 'Z', Display = ON;\n";
    return out.str();
}

std::string scenario_text(const field_input& input, double seconds, bool tone) {
    std::ostringstream out;
    out << "start 1991-03-15T12:00:00\nend +" << seconds << "\nnoise " << input.noise << "\n";
    int k = 0;
    // The interval must be above zero or this loop would not end. With 600 s, quakes fall at 300,
    // 900, 1500 and so on.
    for (double t = input.quake_every / 2.0; t < seconds; t += input.quake_every, ++k)
        out << "quake +" << t << (k % 2 == 0 ? " 34.00 -118.00 8.0 2.0\n" : " 34.15 -117.90 5.0 2.4\n");
    if (tone) {
        // In an hour with a quake every 600 s, 3150 puts the tone between the quakes at 2700 and
        // 3300.
        const double at = seconds > 3300.0 ? 3150.0 : seconds / 2.0;
        for (int channel : {3, 6, 7}) out << "tone " << channel << " +" << at << " 40 1000\n";
    }
    return out.str();
}

const field_stretch& stretch_of(const field_input& input, int channels) {
    static std::map<std::tuple<double, double, int>, field_stretch> made;
    field_stretch& s = made[{input.noise, input.quake_every, channels}];
    // Empty codes mark an entry the lookup has just inserted. References into a std::map survive
    // later insertions, so stretches already handed out stay valid.
    if (!s.codes.empty()) return s;
    s.channels = static_cast<uint16_t>(channels);
    s.scans = stretch_buffers * buffer_scans;
    const auto source = source_of(scenario_text(input, s.scans / 100.0, false), channels);
    s.codes.resize(size_t{s.scans} * s.channels);
    source->fill(0, s.scans, s.codes.data());
    s.arrivals = source->arrivals();
    return s;
}

double source_cpu_seconds(const std::string& scenario, int channels, double seconds) {
    const auto source = source_of(scenario, channels);
    std::vector<int16_t> buffer(size_t{buffer_scans} * static_cast<size_t>(channels));
    const auto scans = static_cast<uint64_t>(std::llround(seconds * 100.0));
    const double start = process_cpu_seconds();
    // Whole buffers only: 3600 s is 360000 scans, so 1407 fills, the last running past the end.
    // Parsing and set-up fall before the clock starts.
    for (uint64_t first = 0; first < scans; first += buffer_scans) source->fill(first, buffer_scans, buffer.data());
    return process_cpu_seconds() - start;
}

}  // namespace bench

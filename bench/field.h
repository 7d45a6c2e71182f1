#pragma once
// What the benchmarks are fed: a network as the field has one, a station on
// every channel (on a grid of 10-km steps about 34 N, 118 W), background noise
// of a given level and earthquakes at a given rate, made by the program's own
// synthetic source. The kernels, the rig and the whole runs all take their
// input from here.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/atlab/synthetic.h"

namespace bench {

struct field_input {
    double noise = 150.0;        // mean absolute counts of the background
    double quake_every = 600.0;  // seconds from one earthquake to the next
};

// The trigger threshold a network of this noise sets on its 12-bit board: the
// default of 15 where the noise leaves room for it, 6 where fifteen times the
// noise would lie beyond the board's reach and no earthquake could trigger.
int16_t critical_alpha(const field_input& input);

// "noise 150, a quake every 10 min"
std::string describe(const field_input& input);

constexpr double field_start = 669038400.0;  // 1991-03-15 12:00:00, sample 0

// The station list of the first `channels` stations, one for each channel, and
// the control file's channel statements that go with it.
std::string station_list_text(int channels);
std::string channel_statements(int channels);

// A scenario of `seconds` of data from 1991-03-15 12:00:00: the background,
// earthquakes of magnitude 2.0 and 2.4 in turn at two places inside the
// network, half an interval after the start and then every interval, and with
// `tone` a 40-s calibration tone on channels 3, 6 and 7 (seen by the spectral
// monitor whether 128-sample or 256-sample blocks reach it).
std::string scenario_text(const field_input& input, double seconds, bool tone);

// Ten minutes of the input on `channels` channels (234 buffers of 256 scans),
// as the board delivers it: scan after scan. Made once for each input.
struct field_stretch {
    uint16_t channels = 0;
    uint32_t scans = 0;
    std::vector<int16_t> codes;                          // codes[s * channels + c]
    std::vector<platform::synthetic_arrival> arrivals;  // of the stretch's earthquakes
};
constexpr uint32_t stretch_buffers = 234;
const field_stretch& stretch_of(const field_input& input, int channels);

// CPU seconds the synthetic source takes to make `seconds` of this scenario
// for `channels` channels, a buffer of 256 scans at a time, as the board asks
// for them: its own share of a whole run's CPU time.
double source_cpu_seconds(const std::string& scenario, int channels, double seconds);

}  // namespace bench

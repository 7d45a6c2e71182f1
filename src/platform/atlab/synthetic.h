#pragma once
// The synthetic signal source behind the virtual board: seeded background noise
// on every channel, and the earthquakes and calibration signals of a scenario,
// with the truth they imply (the arrival time at every channel).
//
// Platform settings used (group source): scenario (the file below; empty: noise
// only), stations (the station list, see platform/stations/station_list.h),
// seed, noise, velocity, end_after, truth; and clock.start.
//
// Scenario file
// -------------
// Line-based text. '#' starts a comment (to the end of the line); blank lines
// are ignored; words are separated by blanks. Statements, in any order:
//
//   start TIME                 time of sample 0. Without it: the clock.start
//                              setting, else the current time (a live run).
//   end TIME                   the data ends here: from then on the board
//                              delivers zero-volt buffers and sends CTRL Q.
//                              Without it (and without source.end_after) the
//                              data never ends.
//   noise LEVEL [CHANNELS]     mean absolute noise level in counts (0..2047)
//                              for the listed channels, or for all when none
//                              are listed; later lines override earlier ones.
//                              Default: the source.noise setting (20).
//   velocity KM_PER_S          P velocity of the half-space. Default: the
//                              source.velocity setting (6.5); give the
//                              locator the same HalfspaceVelocity.
//   vpvs RATIO                 P to S velocity ratio, default 1.73.
//   channel N STATION COMPONENT [NETWORK]
//                              board channel N (0..127) carries this entry of
//                              the station list (the network is needed only
//                              when the name and component are in several
//                              networks). Without any channel statement,
//                              channel i carries the i-th entry of the list.
//                              A channel that carries no station has noise
//                              only; it sees no earthquake.
//   quake TIME LAT LON DEPTH_KM MAGNITUDE
//                              an earthquake: origin time, epicentre in
//                              degrees (north, east positive), depth in km,
//                              magnitude (-3..10).
//   tone CHANNEL TIME SECONDS AMPLITUDE
//                              a 21.25 Hz calibration tone of AMPLITUDE counts
//                              (peak) on one channel from TIME for SECONDS.
//   burst CHANNELS TIME SECONDS AMPLITUDE
//                              a broadband burst (uniform random samples of at
//                              most AMPLITUDE counts) on every listed channel.
//
//   TIME is UTC, YYYY-MM-DDTHH:MM[:SS[.fff]], or +SECONDS counted from start.
//   CHANNELS is a comma-separated list of channel numbers and ranges: 0,2,5-7.
//   start, end, velocity and vpvs may each be given once.
//
// Any fault (an unknown statement, a missing or bad value, a station that is
// not in the list, a second mapping of a channel, an end before the start)
// throws std::runtime_error "scenario FILE, line N: what is wrong".
//
// Example:
//   start    1991-03-15T12:00:00
//   end      +600
//   noise    20
//   channel  0 ABC Z
//   channel  1 ABD Z
//   quake    1991-03-15T12:03:10.5 34.05 -118.25 8.0 2.0
//   tone     3 +300 60 400
//   burst    0-2 +450 0.5 1500
//
// The signals (counts from the zero code; the sum is clipped to the board's
// codes by code_format::clip):
// - Noise: a narrow-band background like a short-period sensor's, a carrier
//   of 2 to 5 Hz with a weaker one of 4 to 8 Hz, each slowly wandering in
//   frequency (+-10 % over 20 to 60 s) and amplitude (+-15 % over 40 to 120 s),
//   with phases and rates drawn from the seed plus the channel number. Its
//   largest sample in any 256 stays near twice its mean absolute level (white
//   noise would reach three times), so a coda measured against three times
//   the quiet level ends where the coda does, and at the default level the
//   STA/LTA trigger's long-term average stays at its floor.
// - Earthquake, at a channel whose station lies at hypocentral distance r km
//   (r = sqrt(epicentral^2 + depth^2), at least 1; stations at zero elevation;
//   epicentral distances in the locator's plane, hs_latlon_to_xy about the mean
//   position of the mapped channels' stations, as the station table computes
//   it): P arrives at origin + r / V, S at origin + r * vpvs / V. With t counted
//   from the P arrival and Ap = 1000 * 10^M / r counts:
//       P and its coda, 7 Hz, from P on:    Ap * exp(-t / Tp) * (0.5 + 0.5 * exp(-t / 0.3 s))
//       S and its coda, 3.5 Hz, from S on:  3 * Ap * exp(-t / Ts)
//   Both start at full amplitude (the P with a first motion up or down), so
//   the onsets are sharp. Tp and Ts make each coda fall to 0.9 times the
//   channel's noise level at tau = 10^((M + 0.87) / 2) s after P, where noise
//   and codas together drop below three times the noise level: a duration
//   magnitude 2 log10(tau) - 0.87 gives M back at stations whose S arrives in
//   the first half of the coda. With the trigger's defaults an M2 triggers
//   stations out to about 50 km (M1.5: 14 km, M2.5: 150 km; an M1 none), each
//   0.04 to 0.09 s after its P arrival.
// - Tone: A * sin(2 pi 21.25 Hz (t - start)), switched on and off abruptly.
// - Burst: independent uniform samples in [-A, A] on each channel.
// Channels past 127 carry the zero code. Everything is a function of the
// sample index, the scenario and the seed only: the same settings give the
// same samples whatever the sizes of the requests.
//
// Truth (synthetic_source::truth, and the file of the source.truth setting):
//   start EPOCH
//   end EPOCH                                   (only when the data ends)
//   quake Q origin EPOCH lat LAT lon LON depth KM mag M coda TAU
//   arrival Q channel N station NET.STA.C distance KM p EPOCH s EPOCH coda_end EPOCH amplitude COUNTS
//   tone channel N start EPOCH seconds S amplitude A
//   burst channels N,N,... start EPOCH seconds S amplitude A
// EPOCH in seconds since 1970 with 3 decimals; Q counts the quakes from 1 in
// file order; one arrival line per mapped channel per quake.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/atlab/source.h"
#include "platform/stations/station_list.h"

namespace platform {

constexpr int synthetic_max_channels = 128;
constexpr double synthetic_tone_frequency = 21.25;

struct scenario_channel {
    uint16_t channel;
    station_list_entry station;
};

struct scenario_quake {
    double origin;  // seconds since 1970
    double latitude;
    double longitude;
    double depth_km;
    double magnitude;
    int line;
};

struct scenario_tone {
    uint16_t channel;
    double start;
    double seconds;
    double amplitude;
    int line;
};

struct scenario_burst {
    std::vector<uint16_t> channels;
    double start;
    double seconds;
    double amplitude;
    int line;
};

struct synthetic_scenario {
    double start = 0.0;
    double end = 0.0;  // meaningful only when has_end
    bool has_end = false;
    double velocity = 6.5;
    double vpvs = 1.73;
    std::array<double, synthetic_max_channels> noise{};
    std::vector<scenario_channel> channels;  // in channel order
    std::vector<scenario_quake> quakes;
    std::vector<scenario_tone> tones;
    std::vector<scenario_burst> bursts;
};

// What a scenario file does not say.
struct scenario_defaults {
    double start = 0.0;
    double noise = 20.0;
    double velocity = 6.5;
    std::vector<station_list_entry> stations;
};

synthetic_scenario read_scenario(const std::string& path, const scenario_defaults& defaults);
// The same for text in memory; `name` stands for the file in messages.
synthetic_scenario parse_scenario(const std::string& text, const std::string& name, const scenario_defaults& defaults);

// The scripted duration of a quake's coda, seconds after P.
double synthetic_coda_seconds(double magnitude);

struct synthetic_arrival {
    size_t quake;  // index into the scenario's quakes
    uint16_t channel;
    station_list_entry station;
    double epicentral_km;
    double distance_km;  // hypocentral
    double p_time;
    double s_time;
    double coda_end;     // p_time + the coda duration
    double p_amplitude;  // Ap above, before clipping
};

class synthetic_source : public signal_source {
public:
    synthetic_source(synthetic_scenario scenario, uint32_t seed);
    ~synthetic_source() override;
    synthetic_source(const synthetic_source&) = delete;
    synthetic_source& operator=(const synthetic_source&) = delete;

    void configure(uint16_t channels, double rate, const code_format& format) override;
    double start_time() const override { return scenario_.start; }
    void fill(uint64_t first, uint32_t count, int16_t* out) override;
    bool ended(uint64_t sample) const override;

    const synthetic_scenario& scenario() const { return scenario_; }
    // Per quake, per mapped channel, in that order.
    const std::vector<synthetic_arrival>& arrivals() const { return arrivals_; }
    std::string truth() const;

private:
    struct generator;

    synthetic_scenario scenario_;
    uint32_t seed_;
    std::vector<synthetic_arrival> arrivals_;
    std::unique_ptr<generator> generator_;  // made by configure
};

// The source as the platform settings describe it. Reads the scenario and the
// station list, writes the truth file when source.truth names one; throws
// std::runtime_error on any fault in them.
std::unique_ptr<synthetic_source> make_synthetic_source();

}  // namespace platform

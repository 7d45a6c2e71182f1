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
//   spikes PER_HOUR AMPLITUDE [CHANNELS]
//                              single-sample spikes of AMPLITUDE counts (either
//                              sign) at random, PER_HOUR (0..36000) on average
//                              on each listed channel, or on all; later lines
//                              override earlier ones. Default: none.
//   locals PER_HOUR MAGNITUDE [CHANNELS]
//                              small local events (magnitude -3..3) seen by one
//                              station each: PER_HOUR (0..3600) on average on
//                              each listed channel, or on all; later lines
//                              override earlier ones. Default: none. They are
//                              part of the background and not in the truth.
//   velocity KM_PER_S          P velocity of the half-space. Default: the
//                              source.velocity setting (6.5); give the
//                              locator the same HalfspaceVelocity.
//   vpvs RATIO                 P to S velocity ratio, default 1.73.
//   model FILE                 a layered velocity model instead of the
//                              half-space: a regular file (its name taken from
//                              the current directory) as
//                              location/velocity_model.h describes it (its
//                              vpvs is the ratio; a vpvs
//                              statement as well is a fault). A fault in it
//                              is reported with the scenario's line.
//   layer TOP_KM VP_KM_PER_S   one layer of a model given in the scenario
//                              instead (tops below the datum, increasing;
//                              the ratio from vpvs); not with model.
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
//   start, end, velocity, vpvs and model may each be given once.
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
// - Noise: random noise with the spectrum of a short-period station's
//   background: white noise through a microseism band-pass (centre 0.15 to
//   0.25 Hz, Q 2, a twentieth of the variance; left out where the rate puts it
//   above a fifth of the rate) and a short-period band-pass (centre 2.5 to
//   5 Hz, Q 1.2), the centres drawn from the seed and the channel number. Its
//   mean absolute level is the noise level; its samples spread as a normal
//   distribution's do, so that a 256-sample stretch peaks at three to four
//   times that level. The noise is made in segments of sixteen warm-ups
//   (a warm-up is six time constants of the slowest filter, in whole
//   256-sample blocks: 2560 samples at 100 Hz), each started from rest over
//   the random input of the last warm-up of the segment before: samples are
//   a function of their index, however they are asked for.
// - Earthquake, at a channel whose station lies at hypocentral distance r km
//   (r = sqrt(epicentral^2 + depth^2), at least 1; epicentral distances in
//   the locator's plane, hs_latlon_to_xy about the mean position of the mapped
//   channels' stations, as the station table computes it): in the half-space
//   (stations at zero elevation) P arrives at origin + r / V, S at origin +
//   r * vpvs / V; with a layered model at the first arrivals vm_travel_time
//   gives for the station's elevation from the station list (and r reaches
//   up to the station). Each of P and
//   S is a direct pulse and scattered noise through the same two filters: the
//   source spectrum, a Brune velocity pulse (1 - wc t) e^(-wc t) whose corner
//   frequency falls with the magnitude (S: 0.4906 * 3500 m/s *
//   (3 MPa / M0)^(1/3), M0 = 10^(1.5 M + 9.1) N m; P: 1.5 times that; at most
//   0.3 times the rate), and the attenuation of the path, a double pole that
//   halves the amplitude where e^(-pi f t*) does (t* the travel time over
//   Q = 400 for P, 300 for S), so higher frequencies fade with distance. With
//   Ap = 1000 * 10^M / r counts and a double-couple-like factor R of the
//   station's azimuth from the epicentre, against a strike drawn from the seed
//   for each quake (R = (0.35 + 0.65 |sin 2a|) / 0.764 for P, with cos for S,
//   so the S/P ratio varies from about 1 to 8 around the source; first
//   motions follow the sign):
//       P: pulse Ap * R_P, scattered P of rms 0.8 * Ap * R_P rising over
//          0.01 + 0.002 r s (emergent far off) and falling by e in 0.8 + 0.02 r s;
//       S: pulse 3 * Ap * R_S, scattered S of rms 0.8 * 3 * Ap * R_S rising
//          over 0.02 + 0.004 r s and falling by e in 1 + 0.03 r s, and the
//          coda, scattered noise of rms 30 * 10^M counts at P falling
//          exponentially to 20 counts at tau = 10^((M + 0.87) / 2) s after P,
//          from the S on.
//   The coda's length thus follows the magnitude: measured as the recorder
//   measures it (from the trigger, against three times the trigger's quiet
//   level) at stations that trigger on their P, a duration magnitude
//   2 log10(tau) - 0.87 gives M back within a few tenths, and a noisier or a
//   later-triggering channel measures a shorter coda, as a real one does.
//   With the trigger's defaults an M2 triggers the stations within about
//   20 km, 0.05 to 0.25 s after their P arrival (the scattered P must rise
//   faster than the long-term average follows it).
// - Instrument: the counts are ground velocity times
//   synthetic_counts_per_metre_per_second, flat over the band (a short-period
//   velocity seismometer behind its board), as synthetic_station_xml describes
//   it. That constant ties Ap to a local magnitude: the Wood-Anderson
//   amplitudes of the S waves, with the distance correction of Hutton and
//   Boore (1987) that the refined origin's ML uses, give M back within about
//   0.1 on average for M 1.8 to 2.6 at 15 to 50 km, about 1 magnitude unit
//   per unit of M (station magnitudes rise by some 0.3 from 15 to 50 km, the
//   attenuation's share). A trace cut off at the board's full scale says
//   nothing of its amplitude: a 12-bit board clips an M1.5 within 50 km, a
//   16-bit one an M2.6.
// - Tone: A * sin(2 pi 21.25 Hz (t - start)), switched on and off abruptly.
// - Burst: independent uniform samples in [-A, A] on each channel.
// - Local events: in each 256-sample block as many as the rate gives on
//   average there (the fraction by chance), each an earthquake as above
//   (P and S in the half-space of velocity and vpvs) at one channel only, of
//   a magnitude drawn within 1 below the channel's, 2 to 5 km from its
//   station, its time, distance and azimuth drawn from the seed, the channel
//   and the block.
// - Spikes: in each 256-sample block as many as the rate gives on average
//   there (the fraction by chance), on samples and with signs drawn from the
//   seed, the channel and the block.
// Channels past 127 carry the zero code. Everything is a function of the
// sample index, the scenario and the seed only: the same settings give the
// same samples whatever the sizes of the requests.
//
// Truth (synthetic_source::truth, and the file of the source.truth setting,
// written when the board configures the source, as the readings need its rate):
//   start EPOCH
//   end EPOCH                                   (only when the data ends)
//   quake Q origin EPOCH lat LAT lon LON depth KM mag M coda TAU
//   arrival Q channel N station NET.STA.C distance KM p EPOCH s EPOCH coda_end EPOCH amplitude COUNTS
//           p_onset EPOCH s_onset EPOCH p_peak COUNTS s_peak COUNTS     (on the same line)
//   tone channel N start EPOCH seconds S amplitude A
//   burst channels N,N,... start EPOCH seconds S amplitude A
// EPOCH in seconds since 1970 with 3 decimals; Q counts the quakes from 1 in
// file order; one arrival line per mapped channel per quake. p and s are the
// arrival times, amplitude is Ap. The rest is what a careful reading of the
// noise-free waves gives: p_onset the first sample at which the P waves reach
// the channel's noise level (at least 1 count), s_onset the first at which
// the S waves reach that or the largest P-coda sample of the second before
// the S, whichever is higher ("-" where a wave never does); p_peak the largest
// absolute value up to the S arrival, at most 3 s after P, s_peak the largest
// in the 3 s from the S arrival, both in counts before clipping. A channel the
// board does not have reads "-" throughout.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "location/geo.h"
#include "location/velocity_model.h"
#include "platform/atlab/source.h"
#include "platform/stations/station_list.h"

namespace platform {

constexpr int synthetic_max_channels = 128;
constexpr double synthetic_tone_frequency = 21.25;
constexpr double synthetic_counts_per_metre_per_second = 2.6e9;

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
    bool layered = false;  // travel times from the model, else the half-space of velocity
    velocity_model model;
    std::array<double, synthetic_max_channels> noise{};
    std::array<double, synthetic_max_channels> spike_rate{};  // per hour
    std::array<double, synthetic_max_channels> spike_amplitude{};
    std::array<double, synthetic_max_channels> local_rate{};  // per hour
    std::array<double, synthetic_max_channels> local_magnitude{};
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

// FDSN StationXML of the synthetic instrument at these stations: a network per
// first two characters of the list's network (as the event file's station
// records give it), a channel "EH" + component per entry, its sensitivity
// synthetic_counts_per_metre_per_second at 5 Hz in M/S, with no poles and
// zeros as the response is flat.
std::string synthetic_station_xml(const std::vector<station_list_entry>& stations);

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
    double azimuth;      // radians from north, east positive, epicentre to station
    // A careful reading of the noise-free waves, once the source is configured
    // (readings true): the onsets (NaN where a wave never reaches the noise
    // level) and the largest amplitudes in counts before clipping.
    bool readings = false;
    double p_onset = 0.0, s_onset = 0.0;
    double p_peak = 0.0, s_peak = 0.0;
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
    // Per quake, per mapped channel, in that order. Worked out when first
    // asked for and kept until the next configure: a run that asks for none
    // holds none, however many quakes its scenario has.
    const std::vector<synthetic_arrival>& arrivals() const;
    std::string truth() const;
    // The file configure writes the truth to (empty: none); configure throws
    // std::runtime_error when it cannot be written.
    void write_truth_to(std::string path) { truth_path_ = std::move(path); }

private:
    struct generator;

    // Quake q at the i-th mapped channel, without its station and readings.
    synthetic_arrival arrival(size_t q, size_t i) const;

    synthetic_scenario scenario_;
    uint32_t seed_;
    std::vector<geo_pair> station_xy_;    // per mapped channel, in the locator's plane
    std::vector<geo_pair> epicentre_xy_;  // per quake
    mutable std::vector<synthetic_arrival> arrivals_;
    mutable bool arrivals_made_ = false;
    std::string truth_path_;
    std::unique_ptr<generator> generator_;  // made by configure
};

// The source as the platform settings describe it. Reads the scenario and the
// station list, writes the truth file when source.truth names one; throws
// std::runtime_error on any fault in them.
std::unique_ptr<synthetic_source> make_synthetic_source();

}  // namespace platform

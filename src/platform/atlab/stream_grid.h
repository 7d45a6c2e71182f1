#pragma once
// What the miniSEED replay and the SeedLink client share in putting recorded
// streams on the board's sample grid: unpacking a record, the filter in front
// of the board, the interpolation onto the grid, the measure the
// automatic scale factor is taken from, and the texts of their reports.
#include <libmseed.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "platform/settings/settings.h"

namespace platform {

// Which recorded stream each board channel carries and how its counts become
// codes: the settings the replay and the SeedLink client share.
struct stream_mapping {
    std::vector<std::string> channels;  // stream of each board channel; empty = none
    double scale = 1.0;                 // A/D counts per recorded count, unless auto_scale
    bool auto_scale = false;
    double noise_level = 20.0;          // mean absolute counts that auto_scale aims at
    double calibration_seconds = 60.0;
    double highpass = 0.0;              // corner in Hz, 0 = no filter
    filter_setting filter;              // for every channel, when given (then not with highpass)
    std::vector<filter_setting> channel_filters;  // per board channel, when given

    // The filter in front of a board channel: its own, else the one for
    // every channel, else the 2-pole high-pass of `highpass`.
    filter_setting filter_of(size_t channel) const;
};

// The mapping the platform settings give (channel0 .. channel127, scale,
// noise_level, calibration_seconds, highpass, filter, filter0 .. filter127).
void take_stream_mapping(const source_settings& source, stream_mapping& mapping);

constexpr double not_a_sample = std::numeric_limits<double>::quiet_NaN();
constexpr double continuity_tolerance = 0.5;  // samples: a record this close to the expected time continues the stream
constexpr double rate_tolerance = 0.005;      // relative difference of a stream's rate and the board's
constexpr double coincidence = 1e-6;          // grid positions this close to a sample take it as it is
constexpr double microseconds = 1e6;

// "2020-10-01 00:02:22.824 UTC"
std::string utc_text(hptime_t t);
std::string upper(std::string s);
// NET.STA.LOC.CHA in upper case.
std::string stream_of(const MSRecord& msr);

// Whether the samples a record's header announces fit in the record after its
// data offset, and the record (as its blockette 1000 gives its length) and its
// data offset lie within the `length` bytes at all. The library trusts a
// header's sample count and would read past the record's end.
bool samples_fit(const MSRecord& msr, int length);
// Unpacks the samples of a record of `length` bytes whose header was unpacked
// into msr and found to fit: how many it gave, 0 when they cannot be decoded
// (then the library's messages, if any, went to its log functions).
int64_t unpack_samples(char* bytes, int length, MSRecord** msr);
// Unpacks a miniSEED 2 record of `length` bytes with its samples: how many it
// gave, 0 when it cannot be decoded or its samples do not fit it.
int64_t unpack_record(char* bytes, int length, MSRecord** msr);
// Sample j of a record unpacked with its samples.
double record_sample(const MSRecord& msr, int64_t j);

// The filter in front of the board: a cascade of causal Butterworth biquads
// (bilinear transform with the corners prewarped, transposed direct form II),
// the high-pass corner's sections before the low-pass corner's. It starts at
// rest on the first sample after a start or a missing one (each section primed
// with its steady output for that input), so that an offset gives no step
// response. Without a filter the samples pass unchanged.
class signal_filter {
public:
    signal_filter(const filter_setting& filter, double rate);
    void restart() { primed_ = false; }
    double step(double x);

private:
    struct section {
        double b0, b1, b2, a1, a2;
        double dc_gain;  // 0 for a high-pass section, 1 for a low-pass one
        double s1 = 0.0, s2 = 0.0;
    };
    std::vector<section> sections_;
    bool primed_ = false;
};

// "high-pass" or "low-pass" for a corner of the filter at or above half the
// rate, with that corner; nullptr when both lie below it.
const char* corner_above_half_rate(const filter_setting& filter, double rate, double* corner);

// The value at position p (in samples) of a contiguous stretch of samples
// 0 .. last: linear between its two neighbours, a sample as it is where p
// coincides with it, the edge sample held within half a sample beyond either
// end, NaN farther out.
template <typename Sample>
double value_on_grid(double p, int64_t last, Sample&& sample) {
    if (p < -0.5 || p > static_cast<double>(last) + 0.5) return not_a_sample;
    if (p <= coincidence) return sample(0);
    if (p >= static_cast<double>(last) - coincidence) return sample(last);
    const auto i = static_cast<int64_t>(std::floor(p));
    const double f = p - static_cast<double>(i);
    if (f < coincidence) return sample(i);
    if (f > 1.0 - coincidence) return sample(i + 1);
    const double a = sample(i);
    return a + f * (sample(i + 1) - a);
}

// The noise of a stream's filtered counts over a window of `samples` samples,
// for the automatic factor: the mean absolute deviation over the tenths of the
// window (each about its own mean) that are at most twice as loud as the
// quietest, so that an earthquake and its coda count for nothing however much
// of the window they fill. A tenth with less than half its samples does not
// count; 0 without any. `walk` hands its callback each sample k = 0 .. samples
// - 1 with its value (NaN where there is none); it is called twice, so that a
// long window takes no memory.
double window_noise(uint64_t samples, const std::function<void(const std::function<void(uint64_t, double)>&)>& walk);

// The streams the first `channels` board channels take (an index per channel
// into the streams, -1 for none), each once, in the order of the channels.
std::vector<int> streams_in_use(const std::vector<int>& channel_stream, uint16_t channels);

// "WARNING: Gap in NET.STA.LOC.CHA at TIME for S.SSS s, filled with zero volts.\n"
std::string gap_warning(const std::string& stream, hptime_t start, double seconds);

}  // namespace platform

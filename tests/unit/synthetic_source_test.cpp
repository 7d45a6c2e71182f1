/*
 * Unit tests that turn scenario texts into integer scans and check them, from noise statistics and
 * arrival times to coda lengths and error messages. Most go through make_source, which parses the
 * text against a shared start and station list, builds the source and configures its channels and
 * rate before the first fill. channel_samples then picks one channel out of the interleaved scans
 * as signed counts, and the level, spectrum and trigger helpers measure those. Expected times come
 * from arrivals(), in the same epoch seconds as the start. The parser faults and the platform
 * settings have tests of their own that bypass make_source.
 */
#include "platform/atlab/synthetic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/settings/settings.h"
#include "test_support.h"

namespace {

using platform::code_format;
using platform::parse_scenario;
using platform::parse_station_list;
using platform::scenario_defaults;
using platform::synthetic_source;

// Samples per second, so a scenario time of +20 is sample 2000. The sample indices written out in
// the tests rest on this value.
constexpr double rate = 100.0;
constexpr double start = 669038400.0;  // 1991-03-15T12:00:00

// A small network around 34.0 N 118.2 W, one far station and a second
// network that shares a name.
const char* const stations_csv =
    "OBSV,ST1,Z,34.000,-118.200,100,1\n"
    "OBSV,ST2,Z,34.100,-118.150,200,1\n"
    "OBSV,ST3,Z,33.930,-118.300,300,1\n"
    "OBSV,ST4,Z,34.050,-118.400,150,1\n"
    "OBSV,ST5,Z,33.850,-118.050,50,1\n"
    "OBSV,ST6,Z,34.300,-118.000,500,1\n"
    "OBSV,FAR,Z,35.000,-117.000,900,1\n"
    "XX,ST1,Z,10.000,10.000,0,1\n";

// Gives each scenario an absolute start, so that +SECONDS times can be resolved without a start
// statement, and the stations that channel and quake statements refer to.
scenario_defaults defaults() {
    scenario_defaults d;
    d.start = start;
    d.stations = parse_station_list(stations_csv, "stations.csv");
    return d;
}

// Channel 0 has to name its network, because ST1 Z is in both OBSV and XX and the parser refuses
// an ambiguous station. Channel 7 is left out, so a quake gives seven arrivals on an eight-channel
// board.
const char* const network_channels =
    "channel 0 ST1 Z OBSV\n"
    "channel 1 ST2 Z\n"
    "channel 2 ST3 Z\n"
    "channel 3 ST4 Z\n"
    "channel 4 ST5 Z\n"
    "channel 5 ST6 Z\n"
    "channel 6 FAR Z\n";

// The channel count must be the one later used to size the scan buffers and to index them, since
// fill writes interleaved scans of that width.
std::unique_ptr<synthetic_source> make_source(const std::string& scenario, uint32_t seed = 1, uint16_t channels = 8) {
    auto source = std::make_unique<synthetic_source>(parse_scenario(scenario, "test.scn", defaults()), seed);
    source->configure(channels, rate, code_format{});
    return source;
}

// Counts from the zero code of one channel over a stretch of samples.
std::vector<int> channel_samples(synthetic_source& source, uint16_t channels, uint16_t channel, uint64_t first,
                                 uint32_t count) {
    // One value per channel and scan, with sample s of channel c at s * channels + c. The whole
    // board is filled even though one channel is kept.
    std::vector<int16_t> scans(static_cast<size_t>(count) * channels);
    source.fill(first, count, scans.data());
    std::vector<int> out(count);
    // 2048 is the zero code, so a code of 2048 becomes 0 and one of 1648 becomes -400.
    for (uint32_t s = 0; s < count; ++s) out[s] = scans[static_cast<size_t>(s) * channels + channel] - 2048;
    return out;
}

// The trigger's integer averages, as it runs them on every sample, and the
// quiet level it keeps until the channel triggers (the coda is measured
// against three times it).
struct sta_lta {
    // State of one channel. It carries over from sample to sample, so samples have to be fed in
    // order, with a separate object for each channel.
    int16_t sta = 0;
    int16_t lta = 30;
    int16_t quiet = 1;
    bool triggered = false;
    // True when this sample makes sta / lta exceed 15.
    bool step(int counts_from_zero) {
        // Counts from zero lie within a few thousand either way, so the absolute value fits 16
        // bits.
        int16_t x = static_cast<int16_t>(std::abs(counts_from_zero));
        // A running mean with weight 1/16. From 0, a sample of 800 lifts it by 50; a rise of less
        // than 16 counts is shifted away to nothing, while a negative difference rounds down and
        // lowers it by at least 1.
        sta = static_cast<int16_t>(sta + ((x - sta) >> 4));
        lta = static_cast<int16_t>(lta + ((sta - lta) >> 8));
        // The floor keeps the divisor above zero and sets the smallest signal that can trigger:
        // with lta at 30 the integer ratio passes 15 only when sta reaches 480.
        if (lta < 30) lta = 30;
        // Updated before the flag is set, so the triggering sample still counts and later ones do
        // not. The lower limit of 1 lets callers divide by it.
        if (!triggered) quiet = static_cast<int16_t>(std::max(1, quiet + ((x - quiet) >> 8)));
        triggered = triggered || sta / lta > 15;
        return sta / lta > 15;
    }
};

// Mean over the half-open range from..to. The range must not be empty, as an empty one would
// divide zero by zero.
double mean_abs(const std::vector<int>& v, size_t from, size_t to) {
    double sum = 0.0;
    for (size_t i = from; i < to; ++i) sum += std::abs(v[i]);
    return sum / static_cast<double>(to - from);
}

// Largest absolute value over the half-open range; an empty range gives 0.
int peak_abs(const std::vector<int>& v, size_t from, size_t to) {
    int peak = 0;
    for (size_t i = from; i < to; ++i) peak = std::max(peak, std::abs(v[i]));
    return peak;
}

// Amplitude of the component at `frequency` over a stretch (a single DFT bin).
double amplitude_at(const std::vector<int>& v, size_t from, size_t n, double frequency) {
    // The magnitude of the complex sum does not depend on the phase of the signal, so the stretch
    // may begin anywhere in a cycle.
    std::complex<double> sum = 0.0;
    for (size_t i = 0; i < n; ++i)
        sum +=
            static_cast<double>(v[from + i]) * std::polar(1.0, -2.0 * M_PI * frequency * static_cast<double>(i) / rate);
    // A sine of amplitude A adds up to about A * n / 2 in its own bin, so this gives A back. That
    // is exact only when the stretch holds a whole number of cycles, that is, when the frequency
    // is a multiple of rate / n.
    return 2.0 * std::abs(sum) / static_cast<double>(n);
}

// Turns the parser's exception into its text. The fallback text lacks the "scenario test.scn"
// prefix, so a faulty scenario that is accepted fails the caller's checks instead of passing
// unnoticed.
std::string scenario_error(const std::string& text) {
    try {
        parse_scenario(text, "test.scn", defaults());
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(SyntheticSource, SameSamplesWhateverTheRequestSizes) {
    const std::string scenario = std::string(network_channels) +
                                 "quake +20 34.02 -118.22 8 2.0\n"
                                 "tone 7 +25 10 400\n"
                                 "burst 2,3 +30 1 900\n";
    const uint16_t channels = 8;
    const uint32_t total = 6000;  // 60 s: noise, the quake, the tone and the burst
    auto whole = make_source(scenario);
    std::vector<int16_t> once(total * channels);
    whole->fill(0, total, once.data());

    auto pieces = make_source(scenario);
    std::vector<int16_t> parts(total * channels);
    // Sizes just below, at and above 256 and some small odd ones, so that requests begin and end
    // at many different offsets. One round covers 2322 scans.
    const uint32_t sizes[] = {1, 7, 255, 256, 257, 1000, 3, 512, 31};
    uint64_t at = 0;
    for (size_t k = 0; at < total; ++k) {
        // The last request is cut to what is left: after two rounds and five more sizes 5420 scans
        // are done, so the next one asks for 580 instead of 1000.
        uint32_t n = std::min<uint32_t>(sizes[k % std::size(sizes)], total - static_cast<uint32_t>(at));
        // The offset counts values, not scans, hence the factor of channels.
        pieces->fill(at, n, parts.data() + at * channels);
        at += n;
    }
    EXPECT_EQ(once, parts);

    // Going back to an earlier stretch gives it again.
    std::vector<int16_t> again(300 * channels);
    // The source has already run to scan 6000 here, so this asks it to step back. Scan 2100 is one
    // second after the quake's origin, so the stretch holds more than noise.
    pieces->fill(2100, 300, again.data());
    EXPECT_TRUE(std::equal(again.begin(), again.end(), once.begin() + 2100 * channels));

    // Another seed gives other noise; the same seed the same.
    std::vector<int16_t> other(total * channels);
    make_source(scenario, 2)->fill(0, total, other.data());
    // Guards the comparisons around it: a source that ignored its seed would pass the equality
    // checks but fail here.
    EXPECT_NE(once, other);
    make_source(scenario, 1)->fill(0, total, other.data());
    EXPECT_EQ(once, other);
}

// The samples of a fixed scenario, pinned by a hash of their codes: any change
// to how the source computes them (made faster, say) must leave every code as
// it was, or runs on the synthetic source stop being comparable.
TEST(SyntheticSource, SamplesOfAFixedScenarioAreUnchanged) {
    // All the signals fall within the 2000 samples that are hashed: the quake from 5 s, the tone
    // from 8 to 12 s and the burst from 12 to 13 s. Channel 1 is silent and channel 4 is loud, so
    // unequal noise levels are covered too.
    const std::string scenario = std::string(network_channels) +
                                 "noise 0 1\n"
                                 "noise 300 4\n"
                                 "quake +5 34.02 -118.22 8 3.0\n"
                                 "tone 2 +8 4 400\n"
                                 "burst 3,5 +12 1 900\n";
    // Each hash belongs to this scenario text, seed 7, 2000 scans and its own channel count.
    // Changing one of these changes the hash without any fault in the source.
    struct row {
        uint16_t channels;
        uint64_t hash;
    };
    for (const row r : {row{8, 10376458555969317057ULL}, row{5, 9719174834691251963ULL}}) {
        auto source = make_source(scenario, 7, r.channels);
        std::vector<int16_t> scans(size_t{2000} * r.channels);
        source->fill(0, 2000, scans.data());
        // The inner loop takes the low byte of a code first and then the high one, so the result
        // does not depend on the machine's byte order. The cast to unsigned keeps the sign out of
        // the shift.
        uint64_t hash = 14695981039346656037ULL;  // FNV-1a over the codes' bytes
        for (int16_t code : scans)
            for (int shift : {0, 8}) hash = (hash ^ ((static_cast<uint16_t>(code) >> shift) & 0xFF)) * 1099511628211ULL;
        EXPECT_EQ(hash, r.hash) << r.channels << " channels";
    }
}

// A channel's samples are its own: the same whether the board has one, three,
// five or eight channels (the noise of neighbouring channels is made in step),
// including a channel without noise among noisy ones.
TEST(SyntheticSource, ChannelSamplesDoNotDependOnTheChannelCount) {
    // Noise level 0 on channel 1 makes it the silent one among noisy neighbours, while the quake
    // still reaches it later.
    const std::string scenario = std::string(network_channels) +
                                 "noise 0 1\n"
                                 "quake +5 34.02 -118.22 8 2.0\n"
                                 "tone 2 +8 4 400\n";
    const uint32_t total = 1500;
    const uint16_t widest = 8;
    auto reference = make_source(scenario, 3, widest);
    // One, three and five channels do not divide evenly into pairs or fours, so noise made for
    // several channels in step has a remainder to deal with.
    for (uint16_t channels : {1, 3, 5}) {
        auto narrower = make_source(scenario, 3, channels);
        for (uint16_t c = 0; c < channels; ++c) {
            SCOPED_TRACE(testing::Message() << "channel " << c << " of " << channels);
            EXPECT_EQ(channel_samples(*narrower, channels, c, 0, total),
                      channel_samples(*reference, widest, c, 0, total));
        }
    }
    // Two seconds, well before the quake at 5 s, in which a channel with noise level 0 must stay
    // exactly at the zero code.
    const std::vector<int> silent = channel_samples(*reference, widest, 1, 0, 200);
    EXPECT_TRUE(std::all_of(silent.begin(), silent.end(), [](int v) { return v == 0; }));
}

// Power at a frequency, averaged over windows of 4096 samples (Hann).
double power_at(const std::vector<int>& v, double frequency) {
    // 40.96 s at 100 samples per second, so the bins are about 0.024 Hz apart and 0.2 Hz lies some
    // eight bins above zero.
    constexpr size_t n = 4096;
    double sum = 0.0;
    int windows = 0;
    // Whole windows only: of 120000 samples 29 windows are used and the last 1216 samples are left
    // out.
    for (size_t from = 0; from + n <= v.size(); from += n, ++windows) {
        std::complex<double> acc = 0.0;
        for (size_t i = 0; i < n; ++i) {
            // The taper keeps the strong microseism and short-period bands from leaking into the
            // quiet stretch between them, which would hide the dip the test looks for.
            const double hann = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / n);
            acc += hann * v[from + i] * std::polar(1.0, -2.0 * M_PI * frequency * static_cast<double>(i) / rate);
        }
        sum += std::norm(acc);
    }
    // Not scaled to counts, so results are meaningful only as ratios to each other. The input must
    // hold at least one full window, or this divides by zero.
    return sum / windows;
}

// Background noise as a short-period station records it: random, so that its
// samples spread as a normal distribution's do (beyond three times the mean
// level about 1.7 % of the time), with a microseism peak near 0.2 Hz above
// the quiet stretch about 1 Hz and a short-period band of 2.5 to 5 Hz that
// falls off towards the high frequencies.
TEST(SyntheticSource, NoiseHasTheLevelSpreadAndSpectrumOfSeismicNoise) {
    const uint16_t channels = 8;
    // The second noise line overrides the first for channels 6 and 7 only, so one source shows
    // both levels.
    auto source = make_source("noise 20\nnoise 45 6,7\n", 11, channels);
    const uint32_t n = 100 * 1200;
    for (uint16_t c = 0; c < channels; ++c) {
        SCOPED_TRACE(c);
        std::vector<int> v = channel_samples(*source, channels, c, 0, n);
        const double level = c >= 6 ? 45.0 : 20.0;
        const double mean = mean_abs(v, 0, n);
        EXPECT_NEAR(mean, level, 0.08 * level);
        // The threshold follows the measured mean, not the nominal level, so the check is about
        // the shape of the distribution alone. Of 120000 samples about 2000 should lie beyond it;
        // 960 to 3000 are accepted.
        const auto beyond = std::count_if(v.begin(), v.end(), [&](int x) { return std::abs(x) > 3.0 * mean; });
        EXPECT_GT(beyond, 0.008 * n);
        EXPECT_LT(beyond, 0.025 * n);
        // Spectra are taken on channels 0, 3 and 6 only, which still covers both noise levels.
        if (c % 3 != 0) continue;
        const double microseism = power_at(v, 0.2), quiet = power_at(v, 1.0), band = power_at(v, 4.0);
        EXPECT_GT(microseism, 5.0 * quiet);
        EXPECT_GT(band, 5.0 * quiet);
        EXPECT_GT(band, 5.0 * power_at(v, 25.0));
    }
}

TEST(SyntheticSource, NoiseAloneNeverTriggers) {
    const uint16_t channels = 4;
    // The empty scenario leaves the noise at the level it has without a noise statement.
    auto source = make_source("", 5, channels);
    std::vector<sta_lta> trigger(channels);
    std::vector<int16_t> scans(256 * channels);
    int highest_sta = 0;
    // 1440000 samples per channel, which is exactly 5625 blocks of 256. The trigger states live
    // outside the loop, so the averages run on across the blocks.
    for (uint64_t first = 0; first < 100 * 3600 * 4; first += 256) {  // four hours
        source->fill(first, 256, scans.data());
        for (int s = 0; s < 256; ++s)
            for (uint16_t c = 0; c < channels; ++c) {
                ASSERT_FALSE(trigger[c].step(scans[s * channels + c] - 2048))
                    << "channel " << c << " sample " << first + s;
                highest_sta = std::max<int>(highest_sta, trigger[c].sta);
            }
    }
    // lta can leave its floor of 30 only when sta is at least 256 above it, at 286 or more. The
    // limit of 150 on the next line keeps well away from that and from the 480 needed to trigger.
    for (const auto& t : trigger) EXPECT_EQ(t.lta, 30);
    EXPECT_LT(highest_sta, 150);
}

TEST(SyntheticSource, QuakeTriggersNearStationsAtTheirPArrival) {
    const uint16_t channels = 8;
    // The 120 s before the quake give the averages a long stretch of plain noise, in which a false
    // trigger would show up as one before the P.
    auto source = make_source(std::string(network_channels) + "quake +120 34.02 -118.22 8.0 2.0\n", 3, channels);
    const uint32_t n = 100 * 200;
    int checked = 0;
    for (const auto& a : source->arrivals()) {
        // Only near stations have to trigger on the P itself. The count at the end makes sure that
        // this does not skip nearly all of them.
        if (a.distance_km > 30.0) continue;
        SCOPED_TRACE(a.station.station);
        std::vector<int> v = channel_samples(*source, channels, a.channel, 0, n);
        sta_lta t;
        // Zero doubles as "not triggered yet". That works because a real trigger comes after the
        // quake at sample 12000.
        uint64_t at = 0;
        for (uint64_t i = 0; i < n && at == 0; ++i)
            if (t.step(v[i])) at = i;
        ASSERT_NE(at, 0u) << "no trigger";
        // Arrival times are epoch seconds, so the sample index is converted the same way before
        // comparing.
        double trigger_time = start + static_cast<double>(at) / rate;
        EXPECT_GE(trigger_time, a.p_time);
        // 25 samples of grace, since sta takes in only a sixteenth of each new sample and needs
        // some time to climb to the threshold.
        EXPECT_LE(trigger_time, a.p_time + 0.25);
        // The trigger holds through its confirmation: sta / lta_at_trigger stays at 5 or more.
        int16_t lta_at_trigger = t.lta;
        // Stepping goes on with the same state, so sta keeps following the signal while the
        // divisor stays frozen at its value from the trigger.
        for (uint64_t i = at + 1; i <= at + 30; ++i) {
            t.step(v[i]);
            EXPECT_GE(t.sta / lta_at_trigger, 5) << "sample " << i - at << " after the trigger";
        }
        ++checked;
    }
    EXPECT_GE(checked, 5);
}

// The coda as the recorder measures it: from the trigger, buffer by buffer
// (256 scans, the one holding the trigger from there on), up to the largest
// sample of the first buffer that stays below three times the quiet level the
// trigger kept, in integer ratios. Stations that trigger on their P and whose
// S arrives in the first half of the coda give the magnitude back.
TEST(SyntheticSource, CodaDurationsGiveTheMagnitudeBack) {
    const uint16_t channels = 8;
    for (double magnitude : {1.5, 2.0, 2.5, 3.0}) {
        SCOPED_TRACE(magnitude);
        char quake[80];
        std::snprintf(quake, sizeof quake, "quake +100 34.02 -118.22 8.0 %.1f\n", magnitude);
        auto source = make_source(std::string(network_channels) + quake, 9, channels);
        // The inverse of the magnitude formula used below: for magnitude 2.0 it is 10^((2.0 +
        // 0.87) / 2), about 27.2 s.
        const double tau = platform::synthetic_coda_seconds(magnitude);
        // 100 s before the quake, 30 s for the waves to travel and twice the expected coda, so the
        // search for a quiet buffer has room to end. Magnitude 2.0 gives about 184 s.
        const uint32_t n = static_cast<uint32_t>((130.0 + 2.0 * tau) * rate);
        std::vector<double> magnitudes;
        for (const auto& a : source->arrivals()) {
            // A late S would start its own decay deep in the coda and stretch the duration beyond
            // what the magnitude accounts for.
            if (a.s_time - a.p_time > tau / 2) continue;
            SCOPED_TRACE(a.station.station);
            std::vector<int> v = channel_samples(*source, channels, a.channel, 0, n);
            sta_lta t;
            uint64_t at = 0;
            for (uint64_t i = 0; i < n && at == 0; ++i)
                if (t.step(v[i])) at = i;
            // Stations that missed the P or triggered late are skipped, as their duration would be
            // counted from the wrong moment. The check for four magnitudes below limits how many
            // may drop out.
            if (at == 0 || start + static_cast<double>(at) / rate > a.p_time + 0.5) continue;
            double duration = -1.0;
            // Rounds the trigger down to its buffer: for a trigger at sample 10200 the first
            // buffer starts at 9984, and only 10200 to 10239 are searched in it.
            for (uint64_t b = at / 256 * 256; b + 256 <= n && duration < 0.0; b += 256) {
                const uint64_t from = std::max(b, at);
                const auto peak = std::max_element(v.begin() + static_cast<std::ptrdiff_t>(from),
                                                   v.begin() + static_cast<std::ptrdiff_t>(b + 256),
                                                   [](int x, int y) { return std::abs(x) < std::abs(y); });
                // In integers a ratio of at most 2 means that the peak is below three times the
                // quiet level. The duration runs to that peak, not to the end of the buffer.
                if (std::abs(*peak) / t.quiet <= 2)
                    duration = static_cast<double>(peak - v.begin() - static_cast<std::ptrdiff_t>(at)) / rate;
            }
            ASSERT_GT(duration, 0.0) << "the coda never became quiet";
            magnitudes.push_back(2.0 * std::log10(duration) - 0.87);
            // A single station may be off by 0.5, a factor of about 1.8 in duration. The mean over
            // the stations is held to 0.2, a factor of about 1.26.
            EXPECT_NEAR(magnitudes.back(), magnitude, 0.5);
            // Well before tau the coda is still far above the quiet level.
            uint64_t early = at + static_cast<uint64_t>(0.6 * tau * rate);
            // Shows that the duration found is no accident: a coda that dropped to the quiet level
            // too early would already be below the limit at 60 % of tau.
            EXPECT_GT(peak_abs(v, early, early + 256), 3 * t.quiet);
        }
        ASSERT_GE(magnitudes.size(), 4u);
        double sum = 0.0;
        for (double m : magnitudes) sum += m;
        EXPECT_NEAR(sum / static_cast<double>(magnitudes.size()), magnitude, 0.2);
    }
}

TEST(SyntheticSource, ArrivalsFollowStraightRaysAtTheHalfSpaceVelocity) {
    auto source =
        make_source(std::string(network_channels) + "velocity 6.0\nvpvs 1.75\nquake +60 34.00 -118.20 10 2\n");
    // One arrival for each channel that carries a station; channel 7 has none.
    ASSERT_EQ(source->arrivals().size(), 7u);
    const double origin = start + 60.0;
    for (const auto& a : source->arrivals()) {
        SCOPED_TRACE(a.station.station);
        // An independent spherical distance, radius 6371 km.
        const double rad = M_PI / 180.0;
        double la1 = 34.0 * rad, lo1 = -118.2 * rad, la2 = a.station.latitude * rad, lo2 = a.station.longitude * rad;
        double h = std::pow(std::sin((la2 - la1) / 2), 2) +
                   std::cos(la1) * std::cos(la2) * std::pow(std::sin((lo2 - lo1) / 2), 2);
        double epicentral = 2.0 * 6371.0 * std::asin(std::sqrt(h));
        // The margin of half a percent plus 50 m leaves room for a source that works out distances
        // by another formula than the haversine used here.
        EXPECT_NEAR(a.epicentral_km, epicentral, 0.005 * epicentral + 0.05);
        // distance_km is the slant path from the focus, with the depth of 10 km as its vertical
        // leg. The station's elevation has no part in it, unlike in the layered case.
        EXPECT_NEAR(a.distance_km, std::hypot(a.epicentral_km, 10.0), 1e-9);
        EXPECT_NEAR(a.p_time, origin + a.distance_km / 6.0, 1e-6);
        EXPECT_NEAR(a.s_time, origin + a.distance_km * 1.75 / 6.0, 1e-6);
        // The coda is counted from the P arrival, not from the origin.
        EXPECT_NEAR(a.coda_end - a.p_time, platform::synthetic_coda_seconds(2.0), 1e-6);
    }
    // Right above the source the P takes depth / velocity.
    EXPECT_EQ(source->arrivals()[0].station.station, "ST1");
    // ST1 lies at the epicentre, so the ray is vertical: 10 km at 6 km/s takes 1.667 s.
    EXPECT_NEAR(source->arrivals()[0].p_time - origin, 10.0 / 6.0, 0.01);
}

// With a layered model the arrivals are its first arrivals for the station's
// elevation, whether the layers are in the scenario or in a model file.
TEST(SyntheticSource, ArrivalsFollowTheLayeredModelFromTheStationsElevation) {
    testing_support::scratch_directory dir;
    // The same vpvs and layers as the layer statements of the second scenario, each row being the
    // depth of a layer's top and its velocity.
    testing_support::write_file("crust.txt", "vpvs 1.75\n0 5.0\n4 6.0\n25 7.8\n");
    const std::string quake = "quake +60 34.00 -118.20 10 2\n";
    auto in_file = make_source(std::string(network_channels) + "model crust.txt\n" + quake);
    auto in_scenario =
        make_source(std::string(network_channels) + "vpvs 1.75\nlayer 0 5.0\nlayer 4 6.0\nlayer 25 7.8\n" + quake);
    // The reference model is built by hand, so the expected times depend on neither of the two
    // ways of reading one.
    velocity_model model;
    model.layers = {{0.0, 5.0}, {4.0, 6.0}, {25.0, 7.8}};
    model.vpvs = 1.75;
    const double origin = start + 60.0;
    ASSERT_EQ(in_file->arrivals().size(), 7u);
    for (size_t i = 0; i < in_file->arrivals().size(); ++i) {
        const auto& a = in_file->arrivals()[i];
        SCOPED_TRACE(a.station.station);
        // The station list has metres, while the travel times want kilometres.
        const double elevation = a.station.elevation_m / 1000.0;
        EXPECT_NEAR(a.p_time - origin, vm_travel_time(model, seismic_phase::p, a.epicentral_km, 10, elevation).time,
                    1e-6);
        EXPECT_NEAR(a.s_time - origin, vm_travel_time(model, seismic_phase::s, a.epicentral_km, 10, elevation).time,
                    1e-6);
        // Compared for exact equality, not within a tolerance: both ways must lead to the same
        // model, and then the same calculation gives the same bits.
        EXPECT_EQ(a.p_time, in_scenario->arrivals()[i].p_time);
        EXPECT_EQ(a.s_time, in_scenario->arrivals()[i].s_time);
    }
    // ST1, 100 m up, right above the source: the P climbs 4 km at 5 km/s and 6.1 km at 6 km/s.
    EXPECT_NEAR(in_file->arrivals()[0].p_time - origin, 4.1 / 5.0 + 6.0 / 6.0, 1e-6);
}

TEST(SyntheticSource, TruthListsEveryEventWithItsArrivals) {
    // The start is stated here although the defaults have the same one, so the truth is checked
    // for a start read from the text. The quake's 12:03:10.5 is 190.5 s later, which gives the
    // origin 669038590.500.
    auto source = make_source(std::string("start 1991-03-15T12:00:00\nend +600\n") + network_channels +
                              "quake 1991-03-15T12:03:10.5 34.05 -118.25 8.0 2.0\n"
                              "tone 3 +300 60 400\n"
                              "burst 0-2,5 +450 0.5 1500\n");
    std::string truth = source->truth();
    EXPECT_NE(truth.find("start 669038400.000\nend 669039000.000\n"), std::string::npos) << truth;
    EXPECT_NE(truth.find("quake 1 origin 669038590.500 lat 34.05000 lon -118.25000 depth 8.000 mag 2.00 coda 27.227\n"),
              std::string::npos)
        << truth;
    // Arrivals are in channel order, so index 3 is channel 3 with station ST4.
    const auto& a = source->arrivals()[3];
    char line[200];
    std::snprintf(line, sizeof line, "arrival 1 channel 3 station OBSV.ST4.Z distance %.3f p %.3f s %.3f",
                  a.distance_km, a.p_time, a.s_time);
    // The expected text has no line end, since the arrival line may go on after the S time.
    EXPECT_NE(truth.find(line), std::string::npos) << truth;
    EXPECT_NE(truth.find("tone channel 3 start 669038700.000 seconds 60.000 amplitude 400.0\n"), std::string::npos);
    // The range 0-2,5 is written out channel by channel.
    EXPECT_NE(truth.find("burst channels 0,1,2,5 start 669038850.000 seconds 0.500 amplitude 1500.0\n"),
              std::string::npos);
    size_t arrivals = 0;
    // The leading line break makes the search count only lines that begin with the word, not other
    // places where it may occur.
    for (size_t at = truth.find("\narrival "); at != std::string::npos; at = truth.find("\narrival ", at + 1))
        ++arrivals;
    EXPECT_EQ(arrivals, 7u);
}

TEST(SyntheticSource, ToneOnOneChannelAt21Hz) {
    const uint16_t channels = 8;
    auto source = make_source("tone 3 +30 20 400\n", 4, channels);
    // 30 s and 50 s in samples. The tone covers on up to but not including off, and the stretches
    // before and after it are checked right up to these edges.
    const uint64_t on = 3000, off = 5000;
    std::vector<int> v = channel_samples(*source, channels, 3, 0, 6000);
    // 400 samples put 21.25 Hz on a bin of its own.
    EXPECT_NEAR(amplitude_at(v, on + 500, 400, 21.25), 400.0, 8.0);
    // 15 Hz also falls on a bin, 25 away from the tone, so a clean tone adds nothing to it and
    // only noise is left.
    EXPECT_LT(amplitude_at(v, on + 500, 400, 15.0), 4.0);
    EXPECT_LT(amplitude_at(v, on - 400, 400, 21.25), 4.0);
    EXPECT_LT(amplitude_at(v, off, 400, 21.25), 4.0);
    // A sine that starts at phase zero is still 0 at sample on, but about 389 one sample later; a
    // tone that faded in slowly would stay below the limit.
    EXPECT_GT(std::abs(v[on + 1]), 40);  // switched on at once
    std::vector<int> neighbour = channel_samples(*source, channels, 2, 0, 6000);
    // The neighbour gets the same limit as the stretches without a tone, so it would show
    // crosstalk or an error in the channel index.
    EXPECT_LT(amplitude_at(neighbour, on + 500, 400, 21.25), 4.0);
}

TEST(SyntheticSource, BurstsOnTheListedChannelsOnly) {
    const uint16_t channels = 8;
    auto source = make_source("noise 10\nburst 1,4-5 +10 1 1500\n", 4, channels);
    for (uint16_t c = 0; c < channels; ++c) {
        SCOPED_TRACE(c);
        std::vector<int> v = channel_samples(*source, channels, c, 0, 2000);
        bool listed = c == 1 || c == 4 || c == 5;
        // Six times the noise level of 10, on both sides of the burst. The burst fills samples
        // 1000 to 1099 and must not spill over.
        EXPECT_LT(peak_abs(v, 0, 1000), 60);
        EXPECT_LT(peak_abs(v, 1100, 2000), 60);
        if (!listed) {
            EXPECT_LT(peak_abs(v, 1000, 1100), 60);
            continue;
        }
        // Uniform in +-1500 around the noise: mean near 750, peak near 1500, and broadband.
        EXPECT_GT(peak_abs(v, 1000, 1100), 1300);
        EXPECT_NEAR(mean_abs(v, 1000, 1100), 750.0, 150.0);
        double low = 0.0, high = 0.0, all = 0.0;
        // With 100 samples the bins are 1 Hz apart. Zero frequency and 50 Hz are left out, as the
        // factor of 2 in amplitude_at does not hold there.
        for (int k = 1; k < 50; ++k) {
            double e = std::pow(amplitude_at(v, 1000, 100, k), 2);
            all += e;
            if (k <= 16) low += e;
            if (k >= 26) high += e;
        }
        // A flat spectrum would put 16 of the 49 bins, about 0.33, in the low part and 24, about
        // 0.49, in the high part. The limits are about half of that, because a single burst
        // scatters widely.
        EXPECT_GT(low / all, 0.15);
        EXPECT_GT(high / all, 0.25);
    }
}

// Spikes come at their rate on the listed channels, one sample each; a later
// line overrides an earlier one for its channels.
TEST(SyntheticSource, SpikesAtTheirRateOnTheListedChannels) {
    const uint16_t channels = 4;
    // The last line sets the rate to 0 for channel 3 alone; the other three keep 360 an hour.
    auto source = make_source("noise 5\nspikes 360 1500\nspikes 0 0 3\n", 8, channels);
    const uint32_t n = 100 * 3600;
    for (uint16_t c = 0; c < channels; ++c) {
        SCOPED_TRACE(c);
        std::vector<int> v = channel_samples(*source, channels, c, 0, n);
        // 1000 lies far above noise of level 5 and clearly below the spike amplitude of 1500, so
        // it separates the two.
        const auto spikes = std::count_if(v.begin(), v.end(), [](int x) { return std::abs(x) > 1000; });
        if (c == 3) {
            EXPECT_EQ(spikes, 0);
        } else {
            // The spikes come at random, so an hour's count varies by about the square root of
            // 360, or 19; the margin is some three times that.
            EXPECT_NEAR(static_cast<double>(spikes), 360.0, 60.0);
            // Starts at 1 and stops one short of the end, so that both neighbours exist.
            for (size_t i = 1; i + 1 < v.size(); ++i) {
                if (std::abs(v[i]) <= 1000) continue;
                // Fails for a spike that is two samples wide as well as for one that rings on.
                ASSERT_LT(std::abs(v[i - 1]) + std::abs(v[i + 1]), 200) << i;
            }
        }
    }
}

// Local events ring on their own channel only, at their rate, and the same
// whatever stretch is asked for first.
TEST(SyntheticSource, LocalEventsAtTheirRateOnTheListedChannelOnly) {
    const uint16_t channels = 3;
    const std::string scenario = "noise 10\nlocals 30 1.0 1\n";
    auto source = make_source(scenario, 6, channels);
    const uint32_t n = 100 * 3600;
    // Channel 0 has the same noise but no local events, so it shows that the events stay on
    // channel 1.
    const std::vector<int> quiet = channel_samples(*source, channels, 0, 0, n);
    const std::vector<int> v = channel_samples(*source, channels, 1, 0, n);
    EXPECT_LT(peak_abs(quiet, 0, n), 100);
    // Events: runs of buffers with a sample above ten times the noise.
    int events = 0;
    bool ringing = false;
    for (uint32_t b = 0; b + 256 <= n; b += 256) {
        const bool loud = peak_abs(v, b, b + 256) > 100;
        // Counts only the change from quiet to loud, so an event that lasts several buffers counts
        // once, and so do two that overlap.
        events += loud && !ringing;
        ringing = loud;
    }
    // 30 are expected in the hour; the range of 12 either way allows for random timing and for
    // events that merge.
    EXPECT_GE(events, 18);
    EXPECT_LE(events, 42);
    // A fresh source whose first request is far into the data. An event that began before sample
    // 200000 must still be ringing there, although the samples before it were never asked for.
    auto jumped = make_source(scenario, 6, channels);
    EXPECT_EQ(channel_samples(*jumped, channels, 1, 200000, 30000),
              std::vector<int>(v.begin() + 200000, v.begin() + 230000));
}

TEST(SyntheticSource, DataEndsAtTheScenarioEnd) {
    auto source = make_source("end +600\n");
    EXPECT_FALSE(source->ended(0));
    EXPECT_FALSE(source->ended(59999));
    // 600 s is sample 60000, the first one that no longer belongs to the data. A scenario without
    // an end never reaches this, which the last check tries with a huge index.
    EXPECT_TRUE(source->ended(60000));
    EXPECT_FALSE(make_source("")->ended(UINT64_MAX / 4));
}

TEST(SyntheticSource, ChannelsFollowTheStationListWithoutChannelStatements) {
    auto source = make_source("quake +30 34 -118.2 5 1\n");
    // Without channel statements the stations take the channels in list order, XX included, so the
    // doubled name ST1 is no problem here.
    ASSERT_EQ(source->scenario().channels.size(), 8u);
    EXPECT_EQ(source->scenario().channels[6].station.station, "FAR");
    EXPECT_EQ(source->scenario().channels[7].station.network, "XX");
    // The statements come in the order 5, 2, but the arrivals are sorted by channel. Channels that
    // are not mapped get no station once any channel statement is present.
    auto mapped = make_source("channel 5 ST2 Z\nchannel 2 FAR Z\nquake +30 34 -118.2 5 1\n");
    ASSERT_EQ(mapped->arrivals().size(), 2u);
    EXPECT_EQ(mapped->arrivals()[0].channel, 2);
    EXPECT_EQ(mapped->arrivals()[0].station.station, "FAR");
    EXPECT_EQ(mapped->arrivals()[1].channel, 5);
}

TEST(SyntheticSource, ScenarioFaultsNameTheLine) {
    // message is a part of the expected error, not all of it, so a case can leave out the tail of
    // a long text.
    struct bad_case {
        const char* text;
        const char* message;
    };
    const bad_case cases[] = {
        {"# ok\nshake 1 2\n", "line 2: unknown statement \"shake\""},
        {"quake +1 34 -118\n", "line 1: expected quake TIME LATITUDE LONGITUDE DEPTH_KM MAGNITUDE"},
        {"\n\nquake +1 34 -118 x 2\n", "line 3: the depth \"x\" is not a number"},
        {"quake +1 95 -118 5 2\n", "line 1: the latitude 95 is outside -90.00..90.00"},
        {"quake +1 34 -118 5 11\n", "line 1: the magnitude 11 is outside -3.00..10.00"},
        {"quake 1991-02-30T00:00 34 -118 5 2\n",
         "line 1: the time \"1991-02-30T00:00\" is not YYYY-MM-DDTHH:MM[:SS[.fff]] (UTC) or +SECONDS"},
        {"quake 1991-03-15T12:00:61 34 -118 5 2\n", "the time \"1991-03-15T12:00:61\" is not"},
        {"quake 1991-03-15 34 -118 5 2\n", "the time \"1991-03-15\" is not"},
        {"start +10\n", "line 1: the start must be an absolute time"},
        {"start 1991-03-15T12:00\nstart 1991-03-15T13:00\n", "line 2: start is already given on line 1"},
        {"end 1991-03-15T12:00\n", "line 1: the end is not after the start"},
        {"velocity 0\n", "line 1: the velocity 0 must be greater than 0"},
        {"vpvs 1\n", "line 1: the velocity ratio 1 must be greater than 1"},
        {"noise -1\n", "line 1: the noise level -1 is outside 0.00..2047.00"},
        {"noise 20 1,x\n", "line 1: the channel \"x\" is not a channel number from 0 to 127"},
        {"tone 128 +1 10 400\n", "line 1: the channel \"128\" is not a channel number from 0 to 127"},
        {"tone 1 +1 0 400\n", "line 1: the duration 0 must be greater than 0"},
        {"burst 3-1 +1 1 400\n", "line 1: the channel range \"3-1\" runs backwards"},
        {"burst 1,2,1 +1 1 400\n", "line 1: channel 1 is listed twice"},
        {"channel 0 NONE Z\n", "line 1: NONE Z is not in the station list"},
        {"channel 0 ST1 Z YY\n", "line 1: ST1 Z YY is not in the station list"},
        {"channel 0 ST1 Z\n", "line 1: ST1 Z is in several networks of the station list (OBSV, XX): name one"},
        {"channel 0 ST2 ZZ\n", "line 1: the component \"ZZ\" is not a single character"},
        {"channel 0 ST2 Z\n# two\nchannel 0 ST3 Z\n", "line 3: channel 0 is already mapped on line 1"},
        {"layer 0 5\nlayer 0 6\n", "line 2: the layer top 0 is not below the one before"},
        {"layer 0 0\n", "line 1: the layer velocity 0 must be greater than 0"},
        {"layer 0 5\nmodel m.txt\n", "line 2: the layers are given from line 1: not a model file as well"},
        {"model none.txt\n", "line 1: velocity model none.txt"},
        {"spikes 10\n", "line 1: expected spikes PER_HOUR AMPLITUDE [CHANNELS]"},
        {"locals 10 4\n", "line 1: the local magnitude 4 is outside -3.00..3.00"},
        {"spikes 40000 100\n", "line 1: the spike rate 40000 is outside 0.00..36000.00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string message = scenario_error(c.text);
        // rfind with position 0 can match only at the very start, so this tests for a prefix.
        EXPECT_EQ(message.rfind("scenario test.scn, line ", 0), 0u) << message;
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }

    // No stations at all. The quake is then refused on its own line, although it is well formed,
    // because no channel could record it.
    scenario_defaults none;
    try {
        parse_scenario("noise 5\nquake +1 34 -118 5 2\n", "q.scn", none);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "scenario q.scn, line 2: a quake needs stations, and no channel carries one (source.stations)");
    }
}

TEST(SyntheticSource, BuiltFromThePlatformSettings) {
    testing_support::scratch_directory dir;
    testing_support::write_file("stations.csv", stations_csv);
    testing_support::write_file("demo.scn", std::string("start 1991-03-15T12:00:00\nend +600\n") + network_channels +
                                                "quake +200 34.02 -118.22 8 2\n");
    // A reference to the platform's own settings, so each assignment below is what the next
    // make_synthetic_source sees, and values stay set until they are changed again.
    auto& s = platform::settings();
    s.source.scenario = "demo.scn";
    s.source.stations = "stations.csv";
    s.source.truth = "truth.txt";
    s.source.seed = 7;
    s.source.end_after = 300.0;
    auto source = platform::make_synthetic_source();
    EXPECT_EQ(source->start_time(), start);
    // The scenario ends at +600 and the settings at 300 s, and the smaller wins.
    EXPECT_EQ(source->scenario().end, start + 300.0);  // the earlier of the two ends
    EXPECT_EQ(source->arrivals().size(), 7u);
    // The truth, with its readings, is written once the board has set the rate.
    EXPECT_FALSE(testing_support::file_exists("truth.txt"));
    // This call sets the rate and writes the truth file, which the checks on either side of it
    // depend on.
    source->configure(8, rate, code_format{});
    EXPECT_EQ(testing_support::read_file("truth.txt"), source->truth());
    // No onset reading in the truth may begin with a minus sign once the source is configured.
    EXPECT_EQ(source->truth().find(" p_onset -"), std::string::npos);

    // Without a scenario: noise only, from the clock's start, with the settings' level.
    s.source.scenario.clear();
    // Without a truth path the second source does not replace the file written by the first.
    s.source.truth.clear();
    s.source.end_after = 0.0;
    s.source.noise = 35.0;
    s.clock.start = start + 3600.0;
    s.clock.start_given = true;
    auto quiet = platform::make_synthetic_source();
    EXPECT_EQ(quiet->start_time(), start + 3600.0);
    EXPECT_FALSE(quiet->scenario().has_end);
    EXPECT_TRUE(quiet->arrivals().empty());
    quiet->configure(2, rate, code_format{});
    // Ten minutes of channel 1 on a two-channel board; the width passed here must match the one
    // just configured.
    std::vector<int> v = channel_samples(*quiet, 2, 1, 0, 60000);
    EXPECT_NEAR(mean_abs(v, 0, v.size()), 35.0, 3.0);

    // Faults in the files name them.
    s.source.scenario = "missing.scn";
    EXPECT_THROW(
        {
            try {
                platform::make_synthetic_source();
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "scenario missing.scn: cannot be read");
                // Thrown again after its text has been checked, since EXPECT_THROW has to see the
                // exception itself.
                throw;
            }
        },
        std::runtime_error);
    // One field fewer than a full station row, so reading the list fails on its first line. The
    // scenario is set back to one that exists, so that the station list is the only fault left.
    testing_support::write_file("stations.csv", "OBSV,ST1,Z,34,-118,0\n");
    s.source.scenario = "demo.scn";
    try {
        platform::make_synthetic_source();
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("station list stations.csv, line 1: "), std::string::npos) << e.what();
    }
}

}  // namespace

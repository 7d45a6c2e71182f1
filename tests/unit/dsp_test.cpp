/*
 * Checks the numbers that dsp_fft returns, then runs the arithmetic of the tone and burst
 * detectors over synthetic traces. Samples pass through transform into monitor_view, which cuts
 * the magnitudes down to 16-bit bins and derives band levels, the tone sum and the burst sum from
 * them. The transform keeps its set-up between calls, so each test begins with dsp_reset. Random
 * traces come from fixed seeds and repeat from run to run with the same standard library.
 */
#include "platform/dsp/dsp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <vector>

namespace {

// With 512 points at 100 samples per second a bin is 100 / 512, about 0.195 Hz wide, and a window
// lasts 5.12 seconds.
constexpr int points = 512;
constexpr double rate = 100.0;  // samples per second per channel
constexpr double pi = 3.14159265358979323846;

std::array<float, points> unit_weights() {
    std::array<float, points> w;
    w.fill(1.0f);
    return w;
}

std::array<float, points> transform(const std::array<float, points>& input,
                                    const std::array<float, points>& weights = unit_weights()) {
    std::array<float, points> out;
    dsp_fft(input.data(), weights.data(), points, out.data());
    return out;
}

// What the spectral monitor makes of the board's output, and its two
// calibration tests, with the numbers the detectors were designed with.
struct monitor_view {
    // Bins 0 to 255 are enough because the upper half of the transform mirrors the lower one.
    int16_t spectrum[256];

    // The result is divided by 512 and truncated toward zero. A sine of amplitude 1000 centred on
    // a bin has magnitude 1000 * 512 / 2 = 256000 and is stored as 500, half its amplitude.
    explicit monitor_view(const std::array<float, points>& samples) {
        auto out = transform(samples);
        for (int k = 0; k < 256; ++k) spectrum[k] = static_cast<int16_t>(static_cast<int32_t>(out[k] / 512.0));
    }

    // The first bin above the frequency: 20 Hz gives 102.4, cut to 102, plus 1 = 103, and 22 Hz
    // gives 113. As the upper bin is left out below, that band covers bins 103 to 112, which
    // include the tone bins.
    static int16_t bin_of(double hz) { return static_cast<int16_t>(hz * 512.0 / rate) + 1; }

    int16_t band_level(double low, double high) const {
        int16_t lo = bin_of(low), hi = bin_of(high);
        // The sum is cut back to 16 bits after each addition, so the order and width of this
        // arithmetic are part of the result.
        int16_t sum = 0;
        for (int k = lo; k < hi; ++k) sum = static_cast<int16_t>(sum + spectrum[k]);
        // A band too narrow to span a bin counts as 0, which also avoids a division by zero.
        return hi != lo ? static_cast<int16_t>(sum / (hi - lo)) : 0;
    }

    int16_t tone_sum() const {
        // 5.12 * 21.25 = 108.8 is cut to 108, so the sum takes bins 107, 108 and 109.
        const int tone_bin = static_cast<int>(512.0 / rate * 21.25);
        return static_cast<int16_t>(spectrum[tone_bin - 1] + spectrum[tone_bin] + spectrum[tone_bin + 1]);
    }

    // The tone test once the warm-up is over; bands empty = no BandLimits given.
    bool tone_found(const std::vector<std::pair<double, double>>& bands) const {
        // Starting from 1 and holding the average at 1 or more keeps the division below defined.
        // Without bands the average is 1 and the level test alone decides, v > 450. The divisor
        // stays 16 however many bands are given.
        int16_t sum = 1;
        for (const auto& [low, high] : bands) sum = static_cast<int16_t>(sum + band_level(low, high));
        int16_t average = std::max<int16_t>(static_cast<int16_t>(sum / 16), 1);
        int16_t v = tone_sum();
        // The integer division drops the remainder, so a ratio above 45 means that v is at least
        // 46 times the average.
        return v / average > 45 && v > 450;
    }

    int32_t burst_sum() const {
        int32_t s = 0;
        // Bins 10 to 49 run from about 1.95 to 9.57 Hz.
        for (int k = 10; k <= 49; ++k) s += spectrum[k];
        return s;
    }
};

// Sixteen bands over the seismic range, the calibration tone inside one of them.
const std::vector<std::pair<double, double>> monitor_bands = {
    {0.5, 1.0},   {1.0, 2.0},   {2.0, 3.0},   {3.0, 4.0},   {4.0, 5.0},   {5.0, 6.0},
    {6.0, 8.0},   {8.0, 10.0},  {10.0, 12.0}, {12.0, 14.0}, {14.0, 16.0}, {16.0, 18.0},
    {18.0, 20.0}, {20.0, 22.0}, {22.0, 25.0}, {25.0, 30.0}};
const std::vector<std::pair<double, double>> no_bands;

// A/D counts of a 12-bit board with the zero removed.
float counts(double v) { return static_cast<float>(std::clamp(std::round(v), -2048.0, 2047.0)); }

// Seismic background: red (low-passed) noise of about sigma counts.
std::vector<float> background(size_t n, double sigma, uint32_t seed) {
    std::mt19937 gen(seed);
    // The recursion below raises the variance by 1 / (1 - 0.49), so the white noise is scaled down
    // by the square root of 0.51 to leave sigma in the trace. For sigma 40 the white part is about
    // 28.6.
    std::normal_distribution<double> white(0.0, sigma * std::sqrt(1.0 - 0.7 * 0.7));
    std::vector<float> out(n);
    double y = 0.0;
    for (auto& s : out) {
        // y carries on unrounded and only the stored sample is rounded and clipped, so rounding
        // errors do not build up in the recursion.
        y = 0.7 * y + white(gen);
        s = counts(y);
    }
    return out;
}

// The caller must leave at least 512 samples from first onwards, as the copy does not check the
// trace's length.
std::array<float, points> window_of(const std::vector<float>& trace, size_t first) {
    std::array<float, points> w;
    std::copy_n(trace.begin() + static_cast<std::ptrdiff_t>(first), points, w.begin());
    return w;
}

// The outputs are magnitudes without any scaling by the length. A constant 2.5 gives 2.5 * 512 =
// 1280 in output 0, a cosine of 100 gives 100 * 256 = 25600 in outputs 8 and 504, and shifting a
// delta changes its phase but not its magnitude.
TEST(DspTransform, KnownInputsGiveTheirAnalyticMagnitudes) {
    platform::dsp_reset();
    std::array<float, points> delta{};
    delta[0] = 1.0f;
    std::array<float, points> late_delta{};
    late_delta[37] = 3.0f;
    std::array<float, points> constant;
    constant.fill(2.5f);
    std::array<float, points> cosine;
    for (int n = 0; n < points; ++n) cosine[n] = static_cast<float>(100.0 * std::cos(2.0 * pi * 8.0 * n / points));
    struct {
        const char* name;
        const std::array<float, points>& input;
        double (*expected)(int k);
    } cases[] = {
        {"delta", delta, [](int) { return 1.0; }},
        {"shifted delta", late_delta, [](int) { return 3.0; }},
        {"constant", constant, [](int k) { return k == 0 ? 2.5 * points : 0.0; }},
        {"cosine on bin 8", cosine, [](int k) { return k == 8 || k == points - 8 ? 100.0 * points / 2 : 0.0; }},
    };
    for (const auto& c : cases) {
        auto out = transform(c.input);
        for (int k = 0; k < points; ++k) ASSERT_NEAR(out[k], c.expected(k), 2e-2) << c.name << ", output " << k;
    }
}

TEST(DspTransform, InputIsWeightedAndTheUpperHalfMirrorsTheLower) {
    platform::dsp_reset();
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> any(-2048.0f, 2047.0f);
    std::array<float, points> input, weights, weighted;
    for (int n = 0; n < points; ++n) {
        input[n] = any(gen);
        weights[n] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * pi * n / points));
        weighted[n] = input[n] * weights[n];
    }
    auto out = transform(input, weights);
    auto reference = transform(weighted);
    // Weighting inside the transform has to match weighting beforehand to the last bit, hence
    // EXPECT_EQ and no tolerance.
    for (int k = 0; k < points; ++k) EXPECT_EQ(out[k], reference[k]) << k;
    // Output 0 and output 256 have no partner, so the loop runs from 1 to 255.
    for (int k = 1; k < points / 2; ++k) EXPECT_EQ(out[points - k], out[k]) << k;
    auto unweighted = transform(input);
    EXPECT_GT(std::abs(unweighted[100] - out[100]), 1.0f);
}

TEST(DspTransform, TheBoardIsSetUpOnceAndReused) {
    platform::dsp_reset();
    EXPECT_EQ(platform::dsp_plans_made(), 0u);
    std::array<float, points> in{}, out{};
    auto w = unit_weights();
    in[1] = 1.0f;
    for (int i = 0; i < 1000; ++i) dsp_fft(in.data(), w.data(), points, out.data());
    EXPECT_EQ(platform::dsp_plans_made(), 1u);
    EXPECT_NEAR(out[5], 1.0f, 1e-5f);

    std::array<float, 64> small_in{}, small_w, small_out{};
    small_w.fill(1.0f);
    small_in[0] = 1.0f;
    // A second length needs a set-up of its own, made by the first of these two calls and reused
    // by the second, so the count goes from 1 to 2.
    dsp_fft(small_in.data(), small_w.data(), 64, small_out.data());
    dsp_fft(small_in.data(), small_w.data(), 64, small_out.data());
    EXPECT_EQ(platform::dsp_plans_made(), 2u);
    EXPECT_NEAR(small_out[63], 1.0f, 1e-6f);

    platform::dsp_reset();
    dsp_fft(in.data(), w.data(), points, out.data());
    EXPECT_EQ(platform::dsp_plans_made(), 1u);
}

TEST(DspTransform, SameInputSameOutputBits) {
    platform::dsp_reset();
    auto noise = background(points, 40.0, 11);
    auto first = transform(window_of(noise, 0));
    // The second pass starts after a reset, so the comparison covers a newly made set-up as well
    // as the transform.
    platform::dsp_reset();
    auto again = transform(window_of(noise, 0));
    EXPECT_EQ(first, again);
}

// The calibration tone at 100 samples per second sits between bins 108 and
// 109; with the leakage the three tone bins read about 0.64 of its amplitude,
// so the tone test passes from about 710 counts on.
TEST(DspCalibrationTone, FoundFromAbout710CountsWithOrWithoutBands) {
    platform::dsp_reset();
    auto noise = background(8 * points, 30.0, 5);
    struct {
        double amplitude;
        bool found;
    } cases[] = {{300.0, false}, {650.0, false}, {760.0, true}, {1000.0, true}, {1900.0, true}};
    // The amplitudes stand clear of the threshold on both sides: 0.636 * 650 is about 413 and
    // 0.636 * 760 about 483, and the tolerance of 12 cannot carry either across 450.
    for (const auto& c : cases) {
        for (int window = 0; window < 8; ++window) {
            std::array<float, points> samples;
            for (int n = 0; n < points; ++n) {
                // Time runs on from window to window, so the eight windows meet the tone at
                // different phases.
                double t = (window * points + n) / rate;
                samples[n] = counts(c.amplitude * std::sin(2.0 * pi * 21.25 * t) + noise[window * points + n]);
            }
            monitor_view view(samples);
            EXPECT_NEAR(view.tone_sum(), 0.636 * c.amplitude, 12.0) << c.amplitude;
            EXPECT_EQ(view.tone_found(no_bands), c.found) << c.amplitude << " counts, window " << window;
            EXPECT_EQ(view.tone_found(monitor_bands), c.found) << c.amplitude << " counts, window " << window;
        }
    }
}

TEST(DspCalibrationTone, BackgroundNoiseIsNoTone) {
    platform::dsp_reset();
    for (double sigma : {10.0, 40.0, 80.0}) {
        auto noise = background(200 * points, sigma, 17);
        int16_t loudest = 0;
        // Windows advance by half their length, 256 samples, so a stretch that falls at the edge
        // of one lies in the middle of the next.
        for (size_t first = 0; first + points <= noise.size(); first += points / 2) {
            monitor_view view(window_of(noise, first));
            loudest = std::max(loudest, view.tone_sum());
            ASSERT_FALSE(view.tone_found(no_bands)) << sigma;
            ASSERT_FALSE(view.tone_found(monitor_bands)) << sigma;
        }
        EXPECT_LT(loudest, 45) << sigma << " counts of noise";
    }
}

// A local earthquake: sudden onset, 2 .. 10 Hz energy decaying over seconds,
// driven into clipping. Neither calibration test may take it for one: the tone
// bins stay far below 450, and the burst ratio of the fast and slow averages of
// the 2 .. 10 Hz sum stays far below 999.4.
TEST(DspCalibrationTone, EarthquakeIsNoCalibration) {
    platform::dsp_reset();
    // Created outside the loop, so each peak value gets frequencies and phases of its own, while
    // the background keeps the same seed.
    std::mt19937 gen(23);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (double peak : {1500.0, 4000.0, 12000.0}) {
        auto trace = background(80 * points, 30.0, 29);
        std::vector<double> quake(trace.size(), 0.0);
        const size_t onset = 50 * points + 100;  // after the burst test's 80-cycle warm-up
        for (int j = 0; j < 40; ++j) {
            double f = 2.0 + 8.0 * unit(gen), phase = 2.0 * pi * unit(gen);
            for (size_t n = onset; n < quake.size(); ++n) {
                double t = static_cast<double>(n - onset) / rate;
                // Forty sines of random phase add up in power, so dividing by 6.3, about the
                // square root of 40, gives their sum at the onset roughly the power of one sine of
                // amplitude peak.
                quake[n] += peak / 6.3 * std::exp(-t / 4.0) * std::sin(2.0 * pi * f * t + phase);
            }
        }
        for (size_t n = 0; n < trace.size(); ++n) trace[n] = counts(trace[n] + quake[n]);

        int32_t fast = 0, slow = 0;
        double highest_ratio = 0.0;
        int16_t loudest = 0;
        for (size_t first = 0; first + points <= trace.size(); first += points / 2) {
            monitor_view view(window_of(trace, first));
            loudest = std::max(loudest, view.tone_sum());
            EXPECT_FALSE(view.tone_found(no_bands)) << peak << " counts, sample " << first;
            EXPECT_FALSE(view.tone_found(monitor_bands)) << peak << " counts, sample " << first;
            int32_t s = view.burst_sum();
            // The fast average closes half of the distance to the new sum and the slow one a
            // tenth, in integers: a difference of less than 10 leaves slow where it is.
            fast += (s - fast) / 2;
            slow += (s - slow) / 10;
            if (slow < 1) slow = 1;
            // Cycles are 256 samples apart, so this skips the first 80, up to sample 20480. The
            // quake begins later, at 25700, and falls wholly inside the part that is judged.
            if (first >= 80 * points / 2) highest_ratio = std::max(highest_ratio, double(fast) / double(slow));
        }
        EXPECT_LT(loudest, 200) << peak;
        EXPECT_LT(highest_ratio, 20.0) << peak;
    }
}

}  // namespace

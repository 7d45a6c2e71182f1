/*
 * Finds the first sample of a signal in a window and says how certain that is. rp_pick_onset
 * splits the window with aic_minimum_of, repeats that closer around the result, compares signal
 * with noise through rms, and walks back to the first motion with mean_absolute. It gives no onset
 * when the window is too short or the ratio too low. Nothing is kept between calls.
 */
#include "location/repicker.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr double noise_seconds = 2.0;
constexpr double signal_seconds = 1.0;
constexpr double snr_spread = 0.25;  // s of uncertainty at a signal-to-noise ratio of 1
constexpr double smoothing_seconds = 0.05;
constexpr double back_seconds = 0.5;  // at most this far before the AIC minimum
constexpr double emergence = 2.0;     // times the noise's mean absolute amplitude

struct aic_minimum {
    long index;      // into the samples
    double spread;   // in samples
};

// The AIC over samples [first, last), with at least `edge` samples on either side of a split.
std::optional<aic_minimum> aic_minimum_of(const std::vector<double>& x, long first, long last, long edge) {
    const long n = last - first;
    // Both sides of a split need edge samples. With an edge of 20 the stretch must hold at least
    // 41, which leaves splits 20 and 21 to compare.
    if (n < 2 * edge + 1) return std::nullopt;
    // Running totals with a leading zero: the sum over [a, b) is sum[b] - sum[a], so each variance
    // takes constant time however long the stretch.
    std::vector<double> sum(static_cast<size_t>(n) + 1, 0.0), squares(static_cast<size_t>(n) + 1, 0.0);
    for (long k = 0; k < n; ++k) {
        const double v = x[static_cast<size_t>(first + k)];
        sum[static_cast<size_t>(k) + 1] = sum[static_cast<size_t>(k)] + v;
        squares[static_cast<size_t>(k) + 1] = squares[static_cast<size_t>(k)] + v * v;
    }
    auto variance = [&](long a, long b) {
        const double count = static_cast<double>(b - a);
        const double mean = (sum[static_cast<size_t>(b)] - sum[static_cast<size_t>(a)]) / count;
        const double v = (squares[static_cast<size_t>(b)] - squares[static_cast<size_t>(a)]) / count - mean * mean;
        // The floor keeps the logarithm finite for a constant stretch, or where rounding takes the
        // difference below zero.
        return std::max(v, 1e-12);
    };
    std::vector<double> aic(static_cast<size_t>(n), std::numeric_limits<double>::infinity());
    long best = -1;
    for (long k = edge; k <= n - edge; ++k) {
        const double value = static_cast<double>(k) * std::log(variance(0, k)) +
                             static_cast<double>(n - k) * std::log(variance(k, n));
        aic[static_cast<size_t>(k)] = value;
        if (best < 0 || value < aic[static_cast<size_t>(best)]) best = k;
    }
    double total = 0.0, mean = 0.0, second = 0.0;
    for (long k = edge; k <= n - edge; ++k) {
        // Measured from the minimum, the exponents are not positive and the best split weighs 1,
        // so the total cannot vanish; a split 2 above it weighs about 0.37.
        const double w = std::exp(-(aic[static_cast<size_t>(k)] - aic[static_cast<size_t>(best)]) / 2.0);
        total += w;
        mean += w * static_cast<double>(k);
        second += w * static_cast<double>(k) * static_cast<double>(k);
    }
    mean /= total;
    const double spread = std::sqrt(std::max(0.0, second / total - mean * mean));
    return aic_minimum{first + best, spread};
}

// Taken about a given level, not the stretch's own mean, so that noise and signal are compared
// from the same zero. An empty stretch gives 0.
double rms(const std::vector<double>& x, long first, long last, double about) {
    first = std::max(first, 0L);
    last = std::min(last, static_cast<long>(x.size()));
    if (last <= first) return 0.0;
    double s = 0.0;
    for (long k = first; k < last; ++k) s += (x[static_cast<size_t>(k)] - about) * (x[static_cast<size_t>(k)] - about);
    return std::sqrt(s / static_cast<double>(last - first));
}

double mean_absolute(const std::vector<double>& x, long first, long last, double about) {
    first = std::max(first, 0L);
    last = std::min(last, static_cast<long>(x.size()));
    if (last <= first) return 0.0;
    double s = 0.0;
    for (long k = first; k < last; ++k) s += std::fabs(x[static_cast<size_t>(k)] - about);
    return s / static_cast<double>(last - first);
}

}  // namespace

std::optional<refined_onset> rp_pick_onset(const std::vector<double>& samples, double start, double rate, double from,
                                           double to, double min_snr) {
    if (!(rate > 0.0) || samples.empty()) return std::nullopt;
    const long count = static_cast<long>(samples.size());
    // The first sample at or after t. The small tolerance keeps rounding from pushing an exact
    // sample one further: 0.07 * 100 comes out just above 7 and would otherwise give 8.
    auto index_of = [&](double t) { return static_cast<long>(std::ceil((t - start) * rate - 1e-9)); };
    const long edge = std::max(10L, std::lround(0.2 * rate));
    const long first = std::clamp(index_of(from), 0L, count);
    const long last = std::clamp(index_of(to), 0L, count);
    const std::optional<aic_minimum> broad = aic_minimum_of(samples, first, last, edge);
    if (!broad) return std::nullopt;
    const long near_first = std::clamp(broad->index - std::lround(noise_seconds * rate), first, last);
    const long near_last = std::clamp(broad->index + std::lround(signal_seconds * rate), first, last);
    const aic_minimum found = aic_minimum_of(samples, near_first, near_last, edge).value_or(*broad);

    const long noise_from = found.index - std::lround(noise_seconds * rate);
    const long signal_to = found.index + std::lround(signal_seconds * rate);
    double level = 0.0;
    long counted = 0;
    for (long k = std::max(noise_from, 0L); k < found.index; ++k, ++counted) level += samples[static_cast<size_t>(k)];
    if (counted > 0) level /= static_cast<double>(counted);
    const double noise = rms(samples, noise_from, found.index, level);
    const double signal = rms(samples, found.index, signal_to, level);
    // Perfectly flat noise cannot be divided by: any signal then counts as 1e6, and no signal as
    // 0.
    const double snr = noise > 0.0 ? signal / noise : (signal > 0.0 ? 1e6 : 0.0);
    if (snr < min_snr) return std::nullopt;

    // The AIC splits where the variance changes most, after the first motion of
    // an emergent onset: go back while the mean absolute amplitude over a short
    // stretch before each sample stays clearly above the noise's.
    const long smoothing = std::max(3L, std::lround(smoothing_seconds * rate));
    // The last stretch before the split is left out, as an emergent onset may already have raised
    // it.
    const double noise_level = mean_absolute(samples, noise_from, found.index - smoothing, level);
    long onset = found.index;
    // Held at smoothing or above, so that the stretch before the onset starts within the samples.
    // At rate 100 the walk covers at most 50 samples.
    const long earliest = std::max(found.index - std::lround(back_seconds * rate), smoothing);
    while (onset > earliest && mean_absolute(samples, onset - smoothing, onset, level) > emergence * noise_level) --onset;
    const double spread = found.spread / rate;
    // A spread of 0.02 s and a ratio of 5 give the root of 0.0004 + 0.0025, about 0.054 s.
    const double uncertainty = std::max(std::sqrt(spread * spread + (snr_spread / snr) * (snr_spread / snr)), 1.0 / rate);
    return refined_onset{start + static_cast<double>(onset) / rate, uncertainty, snr};
}

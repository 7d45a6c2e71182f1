/*
 * Turns raw counts into station magnitudes and their network median. measure_local_magnitude walks
 * the channels, finds a response with response_of, cuts the window around the P onset out of the
 * run that holds it, and drops the channel if that window is clipped. wood_anderson_peak then
 * filters the window through the FFT to an amplitude in mm, which hutton_boore_magnitude combines
 * with the hypocentral distance. A channel that falls out at one of these steps adds no entry, and
 * no state is kept between calls.
 */
#include "local_magnitude.h"

#include <algorithm>
#include <cmath>
#include <complex>

namespace qkexport {

namespace {

constexpr double wa_period = 0.8;  // s
constexpr double wa_damping = 0.7;
constexpr double wa_magnification = 2080.0;
constexpr double before_onset = 1.0;   // s of the window before P
constexpr double after_onset = 30.0;
constexpr double taper_low = 0.3;      // Hz: below nothing passes,
constexpr double taper_high = 0.6;     // above everything: the deconvolution's guard against drift
constexpr double earth_radius = 6371.0;
constexpr double smallest_full_scale = 2047.0;  // counts from zero of a 12-bit board, the narrowest

using spectrum = std::vector<std::complex<double>>;

// In-place radix-2 FFT; inverse without the 1/n.
void fft(spectrum& a, bool inverse) {
    // The length must be a power of two, which wood_anderson_peak provides. The first loop puts
    // the elements in bit-reversed order, j counting along with i but from the top bit down: for n
    // = 8, i = 1 gives j = 4 and i = 3 gives j = 6. Swapping only where i < j keeps a pair from
    // being swapped back.
    const size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (size_t length = 2; length <= n; length <<= 1) {
        const double angle = 2.0 * M_PI / static_cast<double>(length) * (inverse ? 1.0 : -1.0);
        const std::complex<double> step(std::cos(angle), std::sin(angle));
        for (size_t i = 0; i < n; i += length) {
            std::complex<double> w(1.0, 0.0);
            for (size_t k = 0; k < length / 2; ++k, w *= step) {
                const std::complex<double> u = a[i + k];
                const std::complex<double> v = a[i + k + length / 2] * w;
                a[i + k] = u + v;
                a[i + k + length / 2] = u - v;
            }
        }
    }
}

// Haversine distance on a sphere, in km from degrees: one degree of latitude gives about 111.19.
// The min keeps a rounding error above 1 out of asin, which would return NaN.
double epicentral_km(double lat1, double lon1, double lat2, double lon2) {
    const double rad = M_PI / 180.0;
    const double a = std::sin((lat2 - lat1) * rad / 2.0);
    const double b = std::sin((lon2 - lon1) * rad / 2.0);
    const double h = a * a + std::cos(lat1 * rad) * std::cos(lat2 * rad) * b * b;
    return 2.0 * earth_radius * std::asin(std::sqrt(std::min(1.0, h)));
}

// Whether the samples were cut off at the board's full scale: an extreme of
// at least a 12-bit board's full scale held flat over consecutive samples.
// Such a trace understates the ground motion.
bool clipped(const std::vector<double>& counts) {
    if (counts.empty()) return false;
    const auto [low, high] = std::minmax_element(counts.begin(), counts.end());
    for (const double extreme : {*low, *high}) {
        // A flat stretch at a small extreme is just a quiet trace, so it doesn't count as
        // clipping.
        if (std::fabs(extreme) < smallest_full_scale) continue;
        for (size_t i = 1; i < counts.size(); ++i)
            if (counts[i] == extreme && counts[i - 1] == extreme) return true;
    }
    return false;
}

// The largest Wood-Anderson amplitude in mm of samples (counts) at a rate
// through a response; 0 when nothing can be measured.
double wood_anderson_peak(const std::vector<double>& counts, double rate, const channel_response& response) {
    const size_t n = counts.size();
    if (n < 16) return 0.0;
    // At least twice the window, so the zeros after it take up the filter's ringing instead of
    // letting it wrap round to the start: 3100 samples give a size of 8192.
    size_t size = 1;
    while (size < 2 * n) size <<= 1;
    double mean = 0.0;
    for (double v : counts) mean += v / static_cast<double>(n);
    spectrum a(size);
    // A twentieth of the window is faded in and out at each end, so that its cut edges don't act
    // as steps in the filter.
    const size_t edge = std::max<size_t>(1, n / 20);
    for (size_t i = 0; i < n; ++i) {
        double taper = 1.0;
        if (i < edge) taper = 0.5 * (1.0 - std::cos(M_PI * static_cast<double>(i) / static_cast<double>(edge)));
        if (n - 1 - i < edge) taper = 0.5 * (1.0 - std::cos(M_PI * static_cast<double>(n - 1 - i) / static_cast<double>(edge)));
        a[i] = (counts[i] - mean) * taper;
    }
    fft(a, false);
    const double w0 = 2.0 * M_PI / wa_period;
    for (size_t k = 0; k <= size / 2; ++k) {
        const double f = static_cast<double>(k) * rate / static_cast<double>(size);
        // The gain stays 0 up to taper_low, so the response is never divided by at 0 Hz. The
        // cosine then rises from 0 at 0.3 Hz through 0.5 at 0.45 Hz to 1 at 0.6 Hz.
        std::complex<double> gain = 0.0;
        if (f > taper_low) {
            const std::complex<double> s(0.0, 2.0 * M_PI * f);
            // Counts to velocity, velocity to displacement (1 / s), displacement to the seismometer's trace.
            gain = wa_magnification * s / ((s * s + 2.0 * wa_damping * w0 * s + w0 * w0) * response.velocity_response(f));
            if (f < taper_high) gain *= 0.5 * (1.0 - std::cos(M_PI * (f - taper_low) / (taper_high - taper_low)));
        }
        a[k] *= gain;
        // The upper half must mirror the lower as conjugates for the inverse to come out real.
        // Bins 0 and size / 2 are their own mirrors.
        if (k != 0 && k != size / 2) a[size - k] = std::conj(a[k]);
    }
    fft(a, true);
    double peak = 0.0;
    // The faded ends are left out of the search: with 3100 samples, edge is 155 and samples 155 to
    // 2944 count. Dividing by size supplies the 1/n that fft leaves out.
    for (size_t i = edge; i + edge < n; ++i) peak = std::max(peak, std::fabs(a[i].real() / static_cast<double>(size)));
    return peak * 1000.0;  // m to mm
}

}  // namespace

// The amplitude must be above 0 for the logarithm; the caller checks this. An amplitude of 1 mm
// gives 3.0 at 100 km and about 1.72 at 10 km.
double hutton_boore_magnitude(double amplitude_mm, double hypocentral_km) {
    const double r = std::max(hypocentral_km, 1.0);
    return std::log10(amplitude_mm) + 1.110 * std::log10(r / 100.0) + 0.00189 * (r - 100.0) + 3.0;
}

// The first match wins. The result points into responses, so it holds only while that vector is
// unchanged; nullptr means no match.
const channel_response* response_of(const channel_data& channel, const std::vector<channel_response>& responses) {
    const std::string station = field_text(channel.station.id.station, sizeof channel.station.id.station);
    const std::string network = field_text(channel.station.id.network, sizeof channel.station.id.network).substr(0, 2);
    for (const channel_response& r : responses)
        if (r.station == station && r.network == network && !r.channel.empty() &&
            r.channel.back() == channel.station.id.component)
            return &r;
    return nullptr;
}

local_magnitude measure_local_magnitude(const event_data& event, const std::vector<channel_response>& responses,
                                        const magnitude_source& source) {
    local_magnitude result;
    for (size_t i = 0; i < event.channels.size(); ++i) {
        const channel_data& c = event.channels[i];
        const channel_response* response = response_of(c, responses);
        if (response == nullptr || !has_coordinates(c.station)) continue;
        const double epicentral =
            epicentral_km(source.latitude, source.longitude, c.station.latitude, c.station.longitude);
        const double r = std::hypot(epicentral, source.depth);
        // Without a picked onset, P is predicted from the origin: 60 km at 6 km/s puts it 10 s
        // later. The onsets may be fewer than the channels.
        const double onset = i < source.onsets.size() && source.onsets[i] ? *source.onsets[i]
                                                                          : source.origin_time + r / source.p_velocity;
        for (const trace_run& run : c.runs) {
            const double from = std::max(onset - before_onset, run.start);
            const double to = std::min(onset + after_onset, run.end());
            // The run must contain the onset itself; one that merely overlaps the window is passed
            // over.
            if (from >= to || onset < run.start || onset >= run.end()) continue;
            // With a run starting at 100 s, an onset at 105 s and 100 samples per second, first is
            // 400 and last 3500.
            const auto first = static_cast<size_t>(std::lround((from - run.start) * run.rate));
            const auto last = std::min(run.samples.size(), static_cast<size_t>(std::lround((to - run.start) * run.rate)));
            std::vector<double> counts(run.samples.begin() + static_cast<std::ptrdiff_t>(first),
                                       run.samples.begin() + static_cast<std::ptrdiff_t>(last));
            if (clipped(counts)) break;
            const double amplitude = wood_anderson_peak(counts, run.rate, *response);
            if (amplitude > 0.0)
                result.stations.push_back({static_cast<int>(i), amplitude, r, hutton_boore_magnitude(amplitude, r)});
            break;
        }
    }
    if (result.stations.empty()) return result;
    std::vector<double> values;
    for (const station_magnitude& s : result.stations) values.push_back(s.magnitude);
    std::sort(values.begin(), values.end());
    const size_t m = values.size() / 2;
    result.magnitude = values.size() % 2 == 1 ? values[m] : 0.5 * (values[m - 1] + values[m]);
    double mean = 0.0;
    for (double v : values) mean += v / static_cast<double>(values.size());
    double variance = 0.0;
    for (double v : values) variance += (v - mean) * (v - mean);
    // The divisor is one less than the count, so a single station has to be given a spread of 0.
    // Magnitudes 3.1 and 3.3 give a median of 3.2 and a spread of about 0.14.
    result.spread = values.size() > 1 ? std::sqrt(variance / static_cast<double>(values.size() - 1)) : 0.0;
    result.known = true;
    return result;
}

}  // namespace qkexport

#pragma once
// Refined onsets from recorded samples: the Akaike information criterion
// picker. In a window of a channel's samples the AIC of splitting them at k
// into two stationary stretches,
//   AIC(k) = k log var(x[0..k)) + (N - k) log var(x[k..N)),
// is least at the onset. It is taken twice: over the whole window, then over
// 2 s before to 1 s after the first minimum, so that an earlier or a later
// change in the window does not pull it. The onset counts only when the
// signal in the second after it stands clear of the 2 s of noise before it
// (an RMS ratio of at least 3, or what the caller asks). As the AIC splits where the variance changes
// most, after the first motion of an emergent onset, the onset is then moved
// back (by at most 0.5 s) while the mean absolute amplitude over the 0.05 s
// before it stays above twice the noise's.
//
// Its uncertainty in seconds is the spread of the AIC minimum (the standard
// deviation of k under the weights exp(-(AIC(k) - AIC min) / 2)) together with
// 0.25 s over the signal-to-noise ratio, at least one sample interval.
#include <optional>
#include <vector>

struct refined_onset {
    double time;         // of the first sample of the signal, same clock as the samples' start
    double uncertainty;  // s
    double snr;          // RMS in the second after the onset over the RMS in the 2 s before
};

constexpr double rp_min_snr = 3.0;
// An S onset stands against the P coda before it, not against quiet noise.
constexpr double rp_min_s_snr = 2.0;

// The onset within [from, to) of samples (zero level removed, conditioned)
// of which the first lies at `start`, at `rate` per second; nullopt when the
// window holds too few samples or no clear onset.
std::optional<refined_onset> rp_pick_onset(const std::vector<double>& samples, double start, double rate, double from,
                                           double to, double min_snr = rp_min_snr);

#pragma once
// The DSP board's transform: one call with the input samples, the weights, the
// count and the output array. The board is brought up on the first call; the
// input, multiplied by the weights, goes to the board, its FFT routine runs and
// the result comes back into the output array. Here the board is FFTW in single
// precision: one plan per count, made on the first call with that count and
// reused for every later one.
//
// What comes back: output[k] = |X_k| for k = 0 .. count - 1, the magnitude of
// the unnormalised DFT X_k = sum over n of w[n] x[n] e^(-2 pi i k n / count).
// For real input the upper half mirrors the lower (output[count - k] =
// output[k]); all count values are returned, as the board returned them.
//
// Why the magnitude, unscaled: the program divides output k by 512 and keeps it
// as 16 bits, so with 512 samples a sinusoid of amplitude A counts centred on a
// bin reads A / 2 in its bin, and a full-scale 12-bit signal (2048 counts) at
// most 2048: the spectrum stays in 16 bits and reads in A/D counts, the scale
// the detectors' thresholds fit. At 100 samples per second the 21.25 Hz
// calibration tone lies at bin 108.8, so the three tone bins 107 .. 109 read
// 0.64 A together (leakage included): the tone test's v > 450 is met from about
// 710 counts of tone amplitude, while seismic noise of some tens of counts puts
// a few counts into those bins, and a local earthquake driven into clipping
// with its energy at 2 .. 10 Hz about a hundred. A power spectrum would leave
// 16 bits for ordinary signals, and a logarithm would keep every value below 1
// after the division. The burst test compares two averages of the same sums,
// so no scale changes it.
//
// The plans are made with FFTW_ESTIMATE, so that the same input always takes the
// same arithmetic path and gives the same output bits (fast runs and replays
// are reproducible).
#include <cstdint>

// Nothing happens for a count below 1.
void dsp_fft(const float* input, const float* weights, int16_t count, float* output);

namespace platform {

// Takes the board down: the next call brings it up again with fresh plans.
void dsp_reset();
// Plans made since the last reset.
uint32_t dsp_plans_made();

}  // namespace platform

/*
 * Computes magnitude spectra of weighted real input with FFTW, keeping one set of buffers and plan
 * per length. A call finds or builds the set for its count, fills the sample buffer, runs the plan
 * and copies the magnitudes out. Sets accumulate until a reset drops them all.
 */
#include "platform/dsp/dsp.h"

#include <fftw3.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

// The board's memory for one transform length, and the routine set up for it.
struct board_transform {
    int count = 0;
    float* samples = nullptr;
    fftwf_complex* spectrum = nullptr;
    fftwf_plan plan = nullptr;

    explicit board_transform(int n) : count(n) {
        samples = fftwf_alloc_real(static_cast<size_t>(n));
        // Real input of n samples has n / 2 + 1 distinct bins, 257 for 512; the others are their
        // conjugates.
        spectrum = fftwf_alloc_complex(static_cast<size_t>(n / 2 + 1));
        plan = fftwf_plan_dft_r2c_1d(n, samples, spectrum, FFTW_ESTIMATE);
    }
    ~board_transform() {
        fftwf_destroy_plan(plan);
        fftwf_free(spectrum);
        fftwf_free(samples);
    }
    board_transform(const board_transform&) = delete;
    board_transform& operator=(const board_transform&) = delete;
};

// Held by pointer, so a set stays at its address when the vector grows.
std::vector<std::unique_ptr<board_transform>> transforms;
uint32_t plans_made = 0;

board_transform& transform_for(int count) {
    for (auto& t : transforms)
        if (t->count == count) return *t;
    transforms.push_back(std::make_unique<board_transform>(count));
    ++plans_made;
    return *transforms.back();
}

}  // namespace

void dsp_fft(const float* input, const float* weights, int16_t count, float* output) {
    if (count < 1) return;
    board_transform& t = transform_for(count);
    // All input is read before any output is written, so both may be the same array.
    for (int n = 0; n < count; ++n) t.samples[n] = input[n] * weights[n];
    fftwf_execute(t.plan);
    for (int k = 0; k <= count / 2; ++k) {
        float re = t.spectrum[k][0];
        float im = t.spectrum[k][1];
        output[k] = std::sqrt(re * re + im * im);
    }
    // With count 5, bins 0 to 2 are computed, then output[3] = output[2] and output[4] =
    // output[1].
    for (int k = count / 2 + 1; k < count; ++k) output[k] = output[count - k];
}

namespace platform {

void dsp_reset() {
    transforms.clear();
    plans_made = 0;
}

uint32_t dsp_plans_made() { return plans_made; }

}  // namespace platform

#pragma once
// What stands behind the virtual board's inputs: a source of samples for every
// board channel, on the board's sample clock. The synthetic scenario source and
// the miniSEED replay implement it; the board asks for whole buffers of scans.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

// How the board codes a voltage: resolution in bits, offset binary (0),
// straight binary (1) or two's complement (2), unipolar or bipolar.
struct code_format {
    int resolution = 12;
    int coding = 0;
    bool unipolar = false;
    int16_t zero_code() const;              // the code of zero volts
    int16_t clip(double counts_from_zero) const;  // counts above zero volts -> a valid code
    // out[i * stride] = clip(counts_from_zero[i]) for i < n.
    void clip_run(const double* counts_from_zero, size_t n, int16_t* out, size_t stride) const;
    // Four channels' runs of n values, one after the other, into scans:
    // out[i * stride + k] = clip(counts_from_zero[k * n + i]) for k < 4, i < n.
    void clip_four_channels(const double* counts_from_zero, size_t n, int16_t* out, size_t stride) const;
};

class signal_source {
public:
    virtual ~signal_source() = default;
    // Called once the board knows its channel count and achieved per-channel rate.
    virtual void configure(uint16_t channels, double rate, const code_format& format) = 0;
    // Time of sample 0, seconds since 1970 (the data clock starts there).
    virtual double start_time() const = 0;
    // Writes scans first .. first + count - 1 in scan order:
    // out[s * channels + c] is channel c's code at sample first + s.
    virtual void fill(uint64_t first, uint32_t count, int16_t* out) = 0;
    // True once the data ends at or before sample index `sample`; from there on
    // the board delivers zero-volt buffers and the keyboard receives CTRL Q.
    virtual bool ended(uint64_t sample) const = 0;
    // Lines for the log that the source wants reported; empty when there is
    // nothing new. Warnings (gaps of a replay) begin with "WARNING: " and go
    // to the screen too; other lines (a replay's scale factors) only with /D.
    virtual std::string take_report() { return {}; }
    // A live feed (SeedLink) has its samples only once they have arrived, and
    // paces the board itself: the board takes scans as scans_ready allows.
    virtual bool live() const { return false; }
    // Scans from sample 0 on that can be filled now, after waiting up to `wait`
    // seconds for data while fewer than `wanted` can (live feeds only).
    virtual uint64_t scans_ready(uint64_t, double) { return UINT64_MAX; }
};

// The source the platform settings choose (group source). Errors in its input
// are reported by throwing std::runtime_error with a clear message.
std::unique_ptr<signal_source> make_configured_source();

}  // namespace platform

#pragma once
// A signal source for the virtual board in tests: every channel's value is
// whatever the test's function says it is at that sample, given as the code
// itself or as counts from zero volts (clipped to the board's codes as the
// board clips its inputs); the data never end.
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "platform/atlab/source.h"

namespace testing_support {

using code_function = std::function<int16_t(uint16_t channel, uint64_t sample)>;
using counts_function = std::function<double(uint16_t channel, uint64_t sample)>;

class scripted_source : public platform::signal_source {
public:
    scripted_source(code_function code, double start) : code_(std::move(code)), start_(start) {}
    // The source of counts from zero volts (a separate name: a function giving
    // codes would also convert to one giving counts).
    static std::unique_ptr<scripted_source> of_counts(counts_function counts, double start) {
        auto source = std::make_unique<scripted_source>(code_function{}, start);
        source->counts_ = std::move(counts);
        return source;
    }
    void configure(uint16_t channels, double, const platform::code_format& format) override {
        channels_ = channels;
        format_ = format;
    }
    double start_time() const override { return start_; }
    void fill(uint64_t first, uint32_t count, int16_t* out) override {
        for (uint32_t s = 0; s < count; ++s)
            for (uint16_t c = 0; c < channels_; ++c)
                out[s * channels_ + c] = code_ ? code_(c, first + s) : format_.clip(counts_(c, first + s));
    }
    bool ended(uint64_t) const override { return false; }

private:
    code_function code_;
    counts_function counts_;
    double start_;
    uint16_t channels_ = 1;
    platform::code_format format_;
};

// A quiet input: zero volts on every channel.
inline counts_function zero_volts() {
    return [](uint16_t, uint64_t) { return 0.0; };
}

}  // namespace testing_support

#pragma once
// A signal source for the virtual board in tests: every channel's code is
// whatever the test's function says it is at that sample; the data never end.
#include <cstdint>
#include <functional>
#include <utility>

#include "platform/atlab/source.h"

namespace testing_support {

using code_function = std::function<int16_t(uint16_t channel, uint64_t sample)>;

class scripted_source : public platform::signal_source {
public:
    scripted_source(code_function code, double start) : code_(std::move(code)), start_(start) {}
    void configure(uint16_t channels, double, const platform::code_format&) override { channels_ = channels; }
    double start_time() const override { return start_; }
    void fill(uint64_t first, uint32_t count, int16_t* out) override {
        for (uint32_t s = 0; s < count; ++s)
            for (uint16_t c = 0; c < channels_; ++c) out[s * channels_ + c] = code_(c, first + s);
    }
    bool ended(uint64_t) const override { return false; }

private:
    code_function code_;
    double start_;
    uint16_t channels_ = 1;
};

}  // namespace testing_support

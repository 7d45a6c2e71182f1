#include "location/repicker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

constexpr double rate = 100.0;

// 20 s of noise from t = 100 s, with an emergent 6 Hz wavelet from `onset` on
// whose envelope grows over `rise` seconds to `amplitude` times the noise.
std::vector<double> record(double onset, double amplitude, double rise, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0.0, 10.0);
    std::vector<double> x(2000);
    for (size_t k = 0; k < x.size(); ++k) {
        const double t = 100.0 + static_cast<double>(k) / rate;
        x[k] = 300.0 + noise(random);  // an offset the picker must not mind
        if (t >= onset) {
            const double envelope = std::min(1.0, (t - onset) / rise) * std::exp(-(t - onset) / 4.0);
            x[k] += amplitude * 10.0 * envelope * std::sin(2.0 * M_PI * 6.0 * (t - onset));
        }
    }
    return x;
}

TEST(Repicker, FindsEmergentOnsetsWithinTheirUncertainty) {
    struct onset_case {
        double amplitude, rise, tolerance;
    };
    for (onset_case c : {onset_case{50.0, 0.05, 0.02}, onset_case{10.0, 0.2, 0.12}, onset_case{8.0, 0.3, 0.2}}) {
        for (unsigned seed = 1; seed <= 5; ++seed) {
            SCOPED_TRACE(std::to_string(c.amplitude) + " seed " + std::to_string(seed));
            const double truth = 108.437;
            // The window as a late trigger sets it: 3 s before to 1 s after.
            const auto onset = rp_pick_onset(record(truth, c.amplitude, c.rise, seed), 100.0, rate, truth + 1.2 - 3.0,
                                             truth + 1.2 + 1.0);
            ASSERT_TRUE(onset.has_value());
            EXPECT_NEAR(onset->time, truth, c.tolerance);
            EXPECT_GE(onset->snr, rp_min_snr);
            EXPECT_LE(std::fabs(onset->time - truth), 4.0 * onset->uncertainty + 0.01);
        }
    }
    // A clearer onset is surer.
    const auto clear = rp_pick_onset(record(108.0, 50.0, 0.05, 1), 100.0, rate, 106.0, 109.0);
    const auto faint = rp_pick_onset(record(108.0, 8.0, 0.3, 1), 100.0, rate, 106.0, 109.0);
    ASSERT_TRUE(clear && faint);
    EXPECT_LT(clear->uncertainty, faint->uncertainty);
}

TEST(Repicker, NoiseAloneOrAWindowOutsideTheSamplesGivesNoOnset) {
    for (unsigned seed = 1; seed <= 10; ++seed)
        EXPECT_FALSE(rp_pick_onset(record(1e9, 0.0, 1.0, seed), 100.0, rate, 104.0, 110.0).has_value()) << seed;
    EXPECT_FALSE(rp_pick_onset(record(108.0, 50.0, 0.05, 1), 100.0, rate, 130.0, 134.0).has_value());
    EXPECT_FALSE(rp_pick_onset(record(108.0, 50.0, 0.05, 1), 100.0, rate, 107.9, 108.1).has_value());
}

}  // namespace

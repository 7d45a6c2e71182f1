/*
 * Checks that the spectral settings, which the sp_ functions share between calls, return to zero
 * on sp_set_defaults, and that the band table refuses a pair beyond its sixteenth.
 */
#include "spectral/monitor.h"

#include <gtest/gtest.h>

namespace {

TEST(SpectralSettings, DefaultsAndSetters) {
    sp_set_calibration_recording(1);
    sp_set_band_recording(1);
    sp_set_buffers_to_average(6);
    sp_set_max_calibration_time(30.0);
    sp_set_dsp_enabled(1);
    sp_add_band(1.0F, 2.0F);
    sp_set_defaults();
    EXPECT_EQ(sp_calibration_recording(), 0);
    EXPECT_EQ(sp_band_recording(), 0);
    EXPECT_EQ(sp_buffers_to_average(), 0);
    EXPECT_EQ(sp_max_calibration_time(), 0.0);
    EXPECT_EQ(sp_dsp_enabled(), 0);
    EXPECT_EQ(sp_band_count(), 0);
    EXPECT_EQ(sp_calibration_found(), 0);
    EXPECT_EQ(sp_calibration_channel(), 0);
    for (int i = 0; i < 2 * spectral_bands; ++i) EXPECT_EQ(sp_band_limits()[i], 0.0F);
}

TEST(SpectralSettings, BandTableHoldsSixteenPairs) {
    sp_set_defaults();
    for (int b = 0; b < spectral_bands; ++b) EXPECT_EQ(sp_add_band(static_cast<float>(b), b + 0.5F), 1);
    // After b = 15 the table is full: the call returns 0 and the count stays at 16. Pair b sits at
    // 2b and 2b + 1.
    EXPECT_EQ(sp_add_band(99.0F, 100.0F), 0);
    EXPECT_EQ(sp_band_count(), 16);
    EXPECT_EQ(sp_band_limits()[0], 0.0F);
    EXPECT_EQ(sp_band_limits()[1], 0.5F);
    EXPECT_EQ(sp_band_limits()[31], 15.5F);
}

}  // namespace

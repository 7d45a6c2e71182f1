#include "location/locator.h"

#include <gtest/gtest.h>

#include "foundation/time_utils.h"
#include "location/log_file.h"
#include "platform/dos/dos.h"
#include "platform/settings/settings.h"
#include "test_support.h"

namespace {

class LocatorSettings : public ::testing::Test {
protected:
    void SetUp() override {
        platform::settings().clock.calendar = platform::clock_kind::data;
        dos_set_data_clock(669040496.0);
        u_set_gmt();
        l_clear_log_path();
        l_initialize();
    }
    testing_support::scratch_directory scratch;
};

TEST_F(LocatorSettings, InitialiserSetsTheDefaults) {
    l_set_location_enabled(0);
    hs_set_velocity(5.0);
    hs_set_min_picks(7);
    l_initialize();
    EXPECT_EQ(l_location_enabled(), 1);
    EXPECT_EQ(l_location_valid(), 0);
    EXPECT_EQ(l_history_count(), 0);
    EXPECT_EQ(hs_velocity(), 6.5);
    EXPECT_EQ(hs_velocity_squared(), 42.25);
    EXPECT_EQ(hs_reciprocal_velocity(), 0.15384615384615385);
    EXPECT_EQ(hs_min_picks(), 4);
}

TEST_F(LocatorSettings, VelocityDerivesItsSquareAndReciprocal) {
    hs_set_velocity(8.0);
    EXPECT_EQ(hs_velocity(), 8.0);
    EXPECT_EQ(hs_velocity_squared(), 64.0);
    EXPECT_EQ(hs_reciprocal_velocity(), 0.125);
}

TEST_F(LocatorSettings, VelocityOfZeroOrBelowIsRefusedWithAWarning) {
    hs_set_velocity(5.0);
    testing::internal::CaptureStdout();
    hs_set_velocity(0.0);
    hs_set_velocity(-2.5);
    std::string screen = testing::internal::GetCapturedStdout();
    EXPECT_EQ(screen,
              "WARNING: Invalid half-space velocity 0 ignored.\n"
              "WARNING: Invalid half-space velocity -2.5 ignored.\n");
    std::string log = testing_support::read_file(scratch.file("910315.LOG"));
    EXPECT_NE(log.find("WARNING: Invalid half-space velocity -2.5 ignored.\n"), std::string::npos);
    EXPECT_EQ(hs_velocity(), 5.0);
    EXPECT_EQ(hs_velocity_squared(), 25.0);
    EXPECT_EQ(hs_reciprocal_velocity(), 0.2);
}

TEST_F(LocatorSettings, MinimumPicksIsUnsigned) {
    hs_set_min_picks(-1);
    EXPECT_EQ(hs_min_picks(), 65535);
}

TEST_F(LocatorSettings, LocationFlags) {
    l_toggle_location();
    EXPECT_EQ(l_location_enabled(), 0);
    l_toggle_location();
    EXPECT_EQ(l_location_enabled(), 1);
    l_set_location_enabled(3);
    l_toggle_location();
    EXPECT_EQ(l_location_enabled(), 0);
    l_clear_location_flag();
    EXPECT_EQ(l_location_valid(), 0);
}

TEST_F(LocatorSettings, DeterminantOfThreeChosenRows) {
    const double n[4][4] = {
        {2.0, 0.0, 1.0, 9.0},
        {1.0, 3.0, 2.0, 9.0},
        {0.0, 1.0, 1.0, 9.0},
        {4.0, 6.0, 4.0, 9.0},
    };
    struct det_case {
        int a, b, c;
        double expected;
    };
    // Expected values by cofactor expansion along the first row; column 3 is never used.
    const det_case cases[] = {
        {0, 1, 2, 3.0},
        {1, 0, 2, -3.0},  // two rows swapped: the sign turns
        {0, 1, 3, -6.0},
        {1, 2, 3, 2.0},
        {0, 0, 1, 0.0},
    };
    for (const auto& c : cases) EXPECT_EQ(hs_determinant3(n, c.a, c.b, c.c), c.expected) << c.a << c.b << c.c;
}

// The terms are added in one fixed order, which decides the last bit.
TEST_F(LocatorSettings, DeterminantEvaluationOrder) {
    const double n[4][4] = {
        {1e16, 1.0, 0.0, 0.0},
        {0.0, 1.0, 1.0, 0.0},
        {1.0, 0.0, 1.0, 0.0},
        {0.0, 0.0, 0.0, 0.0},
    };
    // (1*1 - 1*0)*1e16 + (1*1 - 1*0)*1 - (1*1 - 0*0)*0 = 1e16 + 1, rounded to 1e16.
    EXPECT_EQ(hs_determinant3(n, 0, 1, 2), 1e16);
    const double m[4][4] = {
        {3.0, 1.0, 0.0, 0.0},
        {1e16, 1.0, 1.0, 0.0},
        {1.0, 0.0, 1.0, 0.0},
        {0.0, 0.0, 0.0, 0.0},
    };
    // (1 - 0)*3 + (1 - 0)*1 = 4, then - (1 - 0)*1e16: 4 - 1e16 = -9999999999999996.
    EXPECT_EQ(hs_determinant3(m, 0, 1, 2), 4.0 - 1e16);
}

}  // namespace

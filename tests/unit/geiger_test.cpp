/*
 * Checks the hypocentre search gl_locate against arrival times computed with vm_travel_time, so
 * the right answer is known beforehand. onsets() turns an assumed source into observations at the
 * fixed network, a test may disturb or shorten that list, and gl_locate then starts from some
 * other point. Since both steps share one velocity model, the tests judge the inversion and its
 * error ellipse, not how well the model fits real ground.
 */
#include "location/geiger.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

struct station_at {
    double x, y, elevation;
};

// Eight stations around a 40 km network, two on hills.
const std::vector<station_at> network = {{-18.0, -15.0, 0.0}, {20.0, -12.0, 0.4}, {16.0, 19.0, 0.0}, {-14.0, 17.0, 1.2},
                                         {2.0, -22.0, 0.0},   {-23.0, 2.0, 0.0},  {24.0, 3.0, 0.0},  {1.0, 5.0, 0.2}};

velocity_model crust() {
    velocity_model model;
    model.layers = {{0.0, 5.5}, {4.0, 6.1}, {20.0, 6.7}, {35.0, 8.0}};
    return model;
}

// Entries run station by station in network order, P before S when with_s is set. Tests index into
// this: without S, entry 2 is station 2; with S, the first four entries are P and S at stations 0
// and 1.
std::vector<geiger_observation> onsets(const velocity_model& model, double x, double y, double depth, double origin,
                                       bool with_s) {
    std::vector<geiger_observation> obs;
    for (size_t i = 0; i < network.size(); ++i) {
        const station_at& s = network[i];
        for (seismic_phase phase : {seismic_phase::p, seismic_phase::s}) {
            if (phase == seismic_phase::s && !with_s) continue;
            const double t = vm_travel_time(model, phase, std::hypot(s.x - x, s.y - y), depth, s.elevation).time;
            obs.push_back({static_cast<int>(i), s.x, s.y, s.elevation, phase, origin + t, 0.05});
        }
    }
    return obs;
}

TEST(GeigerLocator, ExactOnsetsGiveTheHypocentreFromAFarStart) {
    const velocity_model model = crust();
    struct source {
        double x, y, depth;
    };
    // The depths 8, 2.5 and 25 lie in three different layers of crust(), so the search has to
    // cross layer boundaries from its start at depth 5.
    for (source src : {source{3.0, -4.0, 8.0}, source{-10.0, 12.0, 2.5}, source{15.0, 5.0, 25.0}}) {
        for (bool with_s : {false, true}) {
            SCOPED_TRACE(std::to_string(src.x) + " " + std::to_string(src.y) + " " + std::to_string(src.depth));
            const geiger_solution s = gl_locate(model, onsets(model, src.x, src.y, src.depth, 30.0, with_s),
                                                geiger_start{-5.0, 6.0, 5.0, 28.0});
            ASSERT_TRUE(s.located);
            EXPECT_TRUE(s.converged);
            EXPECT_NEAR(s.x, src.x, 1e-3);
            EXPECT_NEAR(s.y, src.y, 1e-3);
            EXPECT_NEAR(s.depth, src.depth, 1e-2);
            EXPECT_NEAR(s.origin, 30.0, 1e-3);
            EXPECT_LT(s.rms, 1e-4);
            EXPECT_EQ(s.stations_used, 8);
            EXPECT_EQ(s.phases_used, with_s ? 16 : 8);
        }
    }
}

TEST(GeigerLocator, LeavesOutAWildOnsetAndStaysLocated) {
    const velocity_model model = crust();
    std::vector<geiger_observation> obs = onsets(model, 3.0, -4.0, 8.0, 30.0, false);
    obs[2].time += 1.5;  // a trigger on something else
    const geiger_solution s = gl_locate(model, obs, geiger_start{0.0, 0.0, 5.0, 29.0});
    ASSERT_TRUE(s.located);
    // used and residuals run parallel to obs. An onset that was left out still gets a residual,
    // here close to the 1.5 added above.
    EXPECT_FALSE(s.used[2]);
    EXPECT_NEAR(s.residuals[2], 1.5, 0.01);
    EXPECT_NEAR(s.x, 3.0, 1e-2);
    EXPECT_NEAR(s.y, -4.0, 1e-2);
}

TEST(GeigerLocator, NinetyPercentEllipseHoldsTheTruthNineTimesInTen) {
    const velocity_model model = crust();
    std::mt19937 random(7);
    // The scatter equals the 0.05 that onsets() puts in the last field, so stated and real errors
    // agree.
    std::normal_distribution<double> error(0.0, 0.05);
    int inside = 0;
    const int trials = 400;
    for (int k = 0; k < trials; ++k) {
        std::vector<geiger_observation> obs = onsets(model, 3.0, -4.0, 8.0, 30.0, true);
        for (geiger_observation& o : obs) o.time += error(random);
        const geiger_solution s = gl_locate(model, obs, geiger_start{0.0, 0.0, 5.0, 29.0});
        ASSERT_TRUE(s.located);
        // The truth in the ellipse's own axes.
        const double a = s.ellipse_azimuth / 57.29577951308232;
        const double east = 3.0 - s.x, north = -4.0 - s.y;
        // The azimuth is clockwise from north, so the major axis points along (sin a, cos a) in
        // east and north. At 90 degrees, along is simply the east offset.
        const double along = east * std::sin(a) + north * std::cos(a);
        const double across = east * std::cos(a) - north * std::sin(a);
        if (std::pow(along / s.ellipse_major, 2) + std::pow(across / s.ellipse_minor, 2) <= 1.0) ++inside;
    }
    // The tolerance accepts 340 to 380 hits out of 400, while chance alone scatters the share by
    // about 0.015.
    EXPECT_NEAR(static_cast<double>(inside) / trials, 0.90, 0.05);
}

TEST(GeigerLocator, TooFewOnsetsOrStationsAreNotLocated) {
    const velocity_model model = crust();
    std::vector<geiger_observation> obs = onsets(model, 3.0, -4.0, 8.0, 30.0, true);
    // Leaves P and S at station 0 and P at station 1: three onsets for four unknowns.
    obs.resize(3);
    EXPECT_FALSE(gl_locate(model, obs, geiger_start{}).located);
    // Four onsets match the unknowns in number, but two stations cannot tell a source from its
    // mirror image across the line joining them.
    std::vector<geiger_observation> two_stations = onsets(model, 3.0, -4.0, 8.0, 30.0, true);
    two_stations.resize(4);  // P and S at two stations
    EXPECT_FALSE(gl_locate(model, two_stations, geiger_start{}).located);
}

}  // namespace

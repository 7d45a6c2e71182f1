/*
 * Checks P and S travel times through layered velocity models against hand-worked values, and the
 * reading of such models from text files. A model is built in memory or read with vm_read_model,
 * then passed to vm_travel_time, whose time and two derivatives are compared with closed formulas
 * or finite differences. Only the halfspace test leans on shared state, the locator's velocity, so
 * it sets the defaults first.
 */
#include "location/velocity_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "location/locator.h"
#include "test_support.h"

namespace {

// A 10 km layer of 5 km/s over 8 km/s: for a surface source and station the
// head wave, d / 8 + 20 * sqrt(1/25 - 1/64), starts at the critical distance
// 20 * tan(asin(5/8)) = 16.01 km and overtakes the direct wave d / 5 at
// 3.1225 / (1/5 - 1/8) = 41.63 km.
velocity_model two_layers() {
    velocity_model model;
    model.layers = {{0.0, 5.0}, {10.0, 8.0}};
    model.vpvs = 1.75;
    return model;
}

const double head_delay = 20.0 * std::sqrt(1.0 / 25.0 - 1.0 / 64.0);

// The derivatives against central differences of the time itself.
void expect_derivatives(const velocity_model& model, seismic_phase phase, double d, double z, double e) {
    // The step has to be small against the curvature of the time but large against rounding: times
    // of some tens of seconds carry errors near 1e-14, which divided by 2e-5 stay far below the
    // 1e-6 tolerance. Callers must keep d and z more than one step away from zero, a layer top or
    // a crossover, since the slope jumps there and the difference would mix two branches.
    const double step = 1e-5;
    travel_time t = vm_travel_time(model, phase, d, z, e);
    double by_distance =
        (vm_travel_time(model, phase, d + step, z, e).time - vm_travel_time(model, phase, d - step, z, e).time) /
        (2 * step);
    double by_depth =
        (vm_travel_time(model, phase, d, z + step, e).time - vm_travel_time(model, phase, d, z - step, e).time) /
        (2 * step);
    EXPECT_NEAR(t.dt_ddistance, by_distance, 1e-6) << "d " << d << " z " << z << " e " << e;
    EXPECT_NEAR(t.dt_ddepth, by_depth, 1e-6) << "d " << d << " z " << z << " e " << e;
}

TEST(VelocityModel, HalfspaceGivesTheLocatorsStraightRayTime) {
    // The model and the expected times both take their velocity from the locator, so its state
    // must be fixed before the model is built.
    hs_set_defaults();
    velocity_model model = vm_halfspace(hs_velocity());
    struct ray {
        double distance, depth, elevation;
    };
    for (ray r : {ray{0.0, 8.0, 0.0}, ray{12.2, 8.0, 0.0}, ray{40.0, 0.0, 0.0}, ray{12.0, 5.0, 1.0}, ray{3.0, 0.2, 1.5}}) {
        // Depth counts downward and elevation upward from the same datum, so they add: the ray at
        // 3.0 km with depth 0.2 and elevation 1.5 spans 1.7 km vertically.
        double path = std::hypot(r.distance, r.depth + r.elevation);
        travel_time t = vm_travel_time(model, seismic_phase::p, r.distance, r.depth, r.elevation);
        EXPECT_NEAR(t.time, path * hs_reciprocal_velocity(), 1e-9) << r.distance << " " << r.depth;
        EXPECT_NEAR(vm_travel_time(model, seismic_phase::s, r.distance, r.depth, r.elevation).time,
                    path * 1.73 / hs_velocity(), 1e-9);
        if (path > 0.0) {
            EXPECT_NEAR(t.dt_ddistance, r.distance / path / hs_velocity(), 1e-9);
            EXPECT_NEAR(t.dt_ddepth, (r.depth + r.elevation) / path / hs_velocity(), 1e-9);
        }
    }
}

TEST(VelocityModel, HeadWaveOvertakesTheDirectWaveAtTheCrossover) {
    velocity_model model = two_layers();
    struct arrival {
        double distance, time;
    };
    // The rows at 41 and 42 km bracket the crossover. At 41 km the direct wave needs 8.2 s and the
    // head wave 8.2475 s; at 42 km it is 8.4 s against 8.3725 s. At 30 km the head wave exists but
    // comes later, 6.87 s against 6 s.
    for (arrival a : {arrival{10.0, 2.0}, arrival{30.0, 6.0}, arrival{41.0, 8.2}, arrival{42.0, 42.0 / 8 + head_delay},
                      arrival{60.0, 7.5 + head_delay}, arrival{150.0, 150.0 / 8 + head_delay}}) {
        travel_time t = vm_travel_time(model, seismic_phase::p, a.distance, 0.0, 0.0);
        EXPECT_NEAR(t.time, a.time, 1e-9) << a.distance;
        EXPECT_NEAR(vm_travel_time(model, seismic_phase::s, a.distance, 0.0, 0.0).time, a.time * 1.75, 1e-9);
    }
    // Past the crossover the slope is that of the lower layer, 1/8, instead of the direct wave's
    // 1/5.
    EXPECT_NEAR(vm_travel_time(model, seismic_phase::p, 60.0, 0.0, 0.0).dt_ddistance, 1.0 / 8.0, 1e-12);
}

TEST(VelocityModel, DerivativesFollowTheTimeOnEveryBranch) {
    velocity_model model;
    model.layers = {{0.0, 5.5}, {4.0, 6.1}, {20.0, 6.7}, {35.0, 8.0}};
    // All three depths lie inside a layer, never on a top, as the central differences need.
    // Elevation 0.8 puts the station above the first layer's top.
    for (double d : {0.5, 7.0, 25.0, 80.0, 200.0})
        for (double z : {2.0, 9.0, 27.0})
            for (double e : {0.0, 0.8}) expect_derivatives(model, seismic_phase::p, d, z, e);
    // At 60 km the head wave arrives first here too, so this covers its derivatives for S.
    expect_derivatives(two_layers(), seismic_phase::s, 60.0, 3.0, 0.3);
}

TEST(VelocityModel, SourceBelowTheFastLayerSeesNoHeadWaveFromAbove) {
    // A source in the lower layer: the ray goes straight up through both.
    velocity_model model = two_layers();
    travel_time t = vm_travel_time(model, seismic_phase::p, 0.0, 15.0, 0.0);
    EXPECT_NEAR(t.time, 10.0 / 5.0 + 5.0 / 8.0, 1e-12);
    // Deepening the source lengthens only the part of the ray in the 8 km/s layer.
    EXPECT_NEAR(t.dt_ddepth, 1.0 / 8.0, 1e-12);
}

TEST(VelocityModel, ReadsAModelFile) {
    testing_support::scratch_directory scratch;
    testing_support::write_file(scratch.file("crust.vel"),
                                "# a crust over a mantle\n\nvpvs 1.78   # Poisson solid is 1.73\n"
                                "-1.0 5.2\n 4 6.1\n35.0\t8.0\n");
    velocity_model model = vm_read_model(scratch.file("crust.vel"));
    ASSERT_EQ(model.layers.size(), 3U);
    EXPECT_EQ(model.layers[0].top, -1.0);
    EXPECT_EQ(model.layers[0].vp, 5.2);
    EXPECT_EQ(model.layers[1].top, 4.0);
    EXPECT_EQ(model.layers[2].vp, 8.0);
    EXPECT_EQ(model.vpvs, 1.78);
    testing_support::write_file(scratch.file("one.vel"), "0 6\n");
    // Without a vpvs line the ratio falls back to 1.73.
    EXPECT_EQ(vm_read_model(scratch.file("one.vel")).vpvs, 1.73);
}

TEST(VelocityModel, RefusesABadModelNamingTheLine) {
    testing_support::scratch_directory scratch;
    struct bad_file {
        const char* text;
        const char* message;
    };
    for (bad_file b : {
             bad_file{"0 5\n10 x\n", "line 2: the P velocity \"x\" is not a number greater than 0"},
             bad_file{"0 5\n10 -6\n", "line 2: the P velocity \"-6\" is not a number greater than 0"},
             bad_file{"0 5\n# deeper\n0 6\n", "line 3: the layer top 0 is not below the one before"},
             bad_file{"top 5\n", "line 1: the layer top \"top\" is not a number"},
             bad_file{"0 5 7\n", "line 1: expected TOP_KM VP_KM_PER_S or vpvs RATIO"},
             bad_file{"vpvs 1.7\n0 5\nvpvs 1.8\n", "line 3: vpvs is already given on line 1"},
             bad_file{"vpvs 0.9\n0 5\n", "line 1: the velocity ratio \"0.9\" is not a number greater than 1"},
             bad_file{"# nothing\nvpvs 1.7\n", "line 2: no layer is given"},
         }) {
        testing_support::write_file(scratch.file("bad.vel"), b.text);
        try {
            vm_read_model(scratch.file("bad.vel"));
            // Reached only if nothing was thrown; without it an accepted bad file would pass
            // unnoticed.
            ADD_FAILURE() << "accepted: " << b.text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "velocity model " + scratch.file("bad.vel") + ", " + b.message);
        }
    }
    EXPECT_THROW(vm_read_model(scratch.file("missing.vel")), std::runtime_error);
}

}  // namespace

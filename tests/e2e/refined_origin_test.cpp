// The refined origin of recorded earthquakes: onsets re-picked on the event
// file's samples and the iterative location from them, against the synthetic
// source's truth, and quakrec-locate making it again from the file.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "event_data.h"
#include "location/listing.h"
#include "refined_origin.h"
#include "session_run.h"

namespace {

double epicentral_km(double lat1, double lon1, double lat2, double lon2) {
    const double rad = M_PI / 180.0;
    const double a = std::sin((lat2 - lat1) * rad / 2);
    const double b = std::sin((lon2 - lon1) * rad / 2);
    const double h = a * a + std::cos(lat1 * rad) * std::cos(lat2 * rad) * b * b;
    return 2 * 6371.0 * std::asin(std::sqrt(h));
}

TEST(RefinedOrigin, EarthquakeIsLocatedCloserThanByItsTriggersAndTheToolSaysTheSame) {
    e2e::session_setup setup;
    setup.scenario =
        "start 1991-03-15T12:00:00\nend +150\nnoise 20\nquake 1991-03-15T12:01:00.0 34.00 -118.00 8.0 2.0\n";
    setup.platform_extra = "[source]\ntruth = truth.txt\n";
    e2e::session_run run(setup);
    ASSERT_EQ(run.result().status, 0) << run.result().out << run.result().err;
    const auto truth = e2e::read_truth(run.file("truth.txt"));
    ASSERT_EQ(truth.size(), 1U);
    const qkexport::event_data event = qkexport::load_event(run.file("91031500.WVM"));
    ASSERT_TRUE(event.location);

    const qkexport::refined_origin refined = qkexport::refine_event(event, {});
    ASSERT_TRUE(refined.located);
    EXPECT_TRUE(refined.converged);
    const double refined_miss = epicentral_km(refined.latitude, refined.longitude, truth[0].latitude, truth[0].longitude);
    const double trigger_miss =
        epicentral_km(event.location->latitude, event.location->longitude, truth[0].latitude, truth[0].longitude);
    EXPECT_LT(refined_miss, 1.0);
    EXPECT_LT(refined_miss, trigger_miss);
    EXPECT_NEAR(refined.depth, truth[0].depth, 2.0);
    EXPECT_NEAR(refined.origin_time, truth[0].origin, 0.1);
    EXPECT_GE(refined.solution.phases_used, static_cast<int>(event.arrivals.size()));
    int from_trigger = 0;
    for (const qkexport::refined_pick& p : refined.picks) {
        from_trigger += p.triggered ? 1 : 0;
        EXPECT_LT(std::fabs(p.residual), 0.1);
    }
    EXPECT_EQ(from_trigger, static_cast<int>(event.arrivals.size()));

#ifdef QUAKREC_LOCATE_TOOL
    const auto located = testing_support::run_program(QUAKREC_LOCATE_TOOL, {"91031500.WVM"}, run.path());
    ASSERT_EQ(located.status, 0) << located.err;
    EXPECT_NE(located.out.find(l_refined_listing(refined.origin_time, refined.latitude, refined.longitude,
                                                 refined.solution, std::nullopt)),
              std::string::npos)
        << located.out;
    testing_support::write_file(run.file("slow.vel"), "0 5.0\n");
    const auto slower = testing_support::run_program(QUAKREC_LOCATE_TOOL, {"--model", "slow.vel", "91031500.WVM"},
                                                     run.path());
    ASSERT_EQ(slower.status, 0) << slower.err;
    EXPECT_EQ(slower.out.find(l_refined_listing(refined.origin_time, refined.latitude, refined.longitude,
                                                refined.solution, std::nullopt)),
              std::string::npos);
    testing_support::write_file(run.file("bad.vel"), "0 5.0\n0 6.0\n");
    const auto refused = testing_support::run_program(QUAKREC_LOCATE_TOOL, {"--model", "bad.vel", "91031500.WVM"},
                                                      run.path());
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("velocity model bad.vel, line 2: the layer top 0 is not below the one before"),
              std::string::npos)
        << refused.err;
#endif
}

}  // namespace

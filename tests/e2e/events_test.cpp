// Whole sessions that record earthquakes: the event file, its index, its
// picks and location against the scenario's truth, and the log.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include "eventfile_reader.h"
#include "session_run.h"

namespace {

using e2e::read_truth;
using e2e::session_run;
using e2e::session_setup;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Haversine great-circle distance on a sphere of radius 6371 km, with arguments in degrees. One
// hundredth of a degree of latitude comes out as about 1.11 km, so the 3 km allowed for the
// location below is roughly 0.027 degrees.
double epicentral_km(double lat1, double lon1, double lat2, double lon2) {
    const double rad = M_PI / 180.0;
    double a = std::sin((lat2 - lat1) * rad / 2);
    double b = std::sin((lon2 - lon1) * rad / 2);
    double h = a * a + std::cos(lat1 * rad) * std::cos(lat2 * rad) * b * b;
    return 2 * 6371.0 * std::asin(std::sqrt(h));
}

// The earthquake comes 60 s into a 150 s run, which leaves 90 s for the event to end by itself.
// The truth file lands in the run's directory, where read_truth picks it up.
session_setup one_quake() {
    session_setup setup;
    setup.scenario =
        "start 1991-03-15T12:00:00\nend +150\nnoise 20\nquake 1991-03-15T12:01:00.0 34.00 -118.00 8.0 2.0\n";
    setup.platform_extra = "[source]\ntruth = truth.txt\n";
    return setup;
}

TEST(Events, OneEarthquakeIsRecordedWithItsPreEventDataPicksAndLocation) {
    session_run run(one_quake());
    ASSERT_EQ(run.result().status, 0) << run.result().out << run.result().err;
    auto file = qkfile::read_file(run.file("91031500.WVM"));
    ASSERT_TRUE(file.ok()) << (file.error ? file.error->message : "");
    const auto& records = file.records;
    // The header walk below indexes without checking bounds and takes 4 + 16 + 16 = 36 records, so
    // a shorter file has to stop the test here.
    ASSERT_GT(records.size(), 40u);

    // Header: recorder, digitizer, parameters, stations, channel triggers.
    std::vector<int> ids;
    for (const auto& r : records) ids.push_back(r.id());
    // One cursor runs through the whole file: each section starts where the previous one stopped,
    // so a record out of order makes a later check fail.
    size_t i = 0;
    EXPECT_EQ(ids[i++], recorder_rec_id);
    EXPECT_EQ(ids[i++], digitizer_rec_id);
    EXPECT_EQ(ids[i++], trigger_params_rec_id);
    EXPECT_EQ(ids[i++], event_params_rec_id);
    for (int s = 0; s < 16; ++s) EXPECT_EQ(ids[i++], station_rec_id);
    epoch_time event_start = 0;
    int declaring = 0;
    for (int c = 0; c < 16; ++c) {
        // This must be an ASSERT, because value() on the next line needs a record of this type.
        ASSERT_EQ(ids[i], channel_trigger_rec_id);
        auto ct = records[i++].channel_trigger().value();
        // State 2 marks the channel whose trigger declared the event. Its time is the zero point
        // for the data limits further down.
        if (ct.state == 2) {
            ++declaring;
            event_start = ct.trigger_time;
        }
    }
    EXPECT_EQ(declaring, 1);
    auto recorder = records[0].recorder().value();
    EXPECT_EQ(recorder.kind, 'e');
    EXPECT_EQ(recorder.event_id, 910315000);

    // Data: contiguous buffers from at least PreEventTime before the trigger
    // until the continuation decision, between MinEventTime and MaxEventTime.
    size_t first_data = i;
    double previous_end = 0;
    while (i < records.size() && ids[i] == mux_data_rec_id) {
        auto m = records[i].mux_data().value();
        // The first buffer has no predecessor to join on to.
        if (i > first_data) {
            EXPECT_NEAR(m.start_time, previous_end, 1e-6);
        }
        // The cast keeps the division in floating point: 256 samples at a rate of 100 last 2.56 s,
        // not 2 s.
        previous_end = m.start_time + m.samples_per_channel / static_cast<double>(m.rate);
        ++i;
    }
    double first_start = records[first_data].mux_data()->start_time;
    EXPECT_LE(first_start, event_start - 11.0);
    EXPECT_GE(previous_end - event_start, 30.0);
    // Data comes in whole buffers, so the end may pass the 60 s maximum; two buffers of slack put
    // the limit at 65.12 s.
    EXPECT_LE(previous_end - event_start, 60.0 + 2 * 2.56);

    // Trailer: arrivals in time order, coda durations, the location.
    double last_arrival = 0;
    int arrivals = 0, durations = 0;
    // Both groups share one record type, so the kind alone separates them: 50 for arrivals, then 2
    // for durations. Equal arrival times are accepted.
    while (i < records.size() && ids[i] == pick_rec_id && records[i].pick()->kind == 50) {
        double t = records[i].pick()->time;
        EXPECT_GE(t, last_arrival);
        last_arrival = t;
        ++arrivals;
        ++i;
    }
    while (i < records.size() && ids[i] == pick_rec_id && records[i].pick()->kind == 2) {
        ++durations;
        ++i;
    }
    // The location must be the one record left. Anything unexpected in the trailer stops the
    // cursor early and fails here, before ids[i] is read.
    ASSERT_EQ(i + 1, records.size());
    ASSERT_EQ(ids[i], location_rec_id);
    // A location has four unknowns: latitude, longitude, depth and origin time.
    EXPECT_GE(arrivals, 4);
    EXPECT_GE(durations, 1);

    auto truth = read_truth(run.file("truth.txt"));
    ASSERT_EQ(truth.size(), 1u);
    auto loc = records[i].location().value();
    EXPECT_EQ(loc.event_id, 910315000);
    EXPECT_LT(epicentral_km(loc.latitude, loc.longitude, truth[0].latitude, truth[0].longitude), 3.0);
    EXPECT_NEAR(loc.depth, truth[0].depth, 5.0);
    EXPECT_NEAR(loc.origin_time, truth[0].origin, 0.5);
    EXPECT_EQ(loc.magnitude_flag, 99);
    EXPECT_NEAR(loc.magnitude, truth[0].magnitude, 0.5);
    // The location's own count has to agree with the arrival records found in the file.
    EXPECT_EQ(loc.arrivals68, arrivals);

    std::string log = run.log();
    // The seconds stay open because the trigger follows the origin by the travel time to the
    // stations.
    EXPECT_TRUE(std::regex_search(log, std::regex("\n\n\nEVENT DETECTED      Fri Mar 15 12:01:[0-9.]+ GMT\n\n"
                                                  "CH    AVG                      \n")))
        << log;
    EXPECT_TRUE(std::regex_search(log, std::regex("\n +[0-9]+ E +[0-9]+ +[0-9]+  Fri Mar 15 ")));
    EXPECT_TRUE(has(log, "DATE        ORIGIN        LAT       LONG       DEPTH   MAG  NO RMS  ERH  ERZ QM\n"
                         "Mar 15 1991 12:01:"));
    EXPECT_TRUE(has(log, "\nEvent saved in: C:91031500.WVM \n\n"));
}

// Looks in standard output for texts that the previous test finds in the log, plus the message
// that acquisition goes on.
TEST(Events, VerboseRunShowsTheReportListingAndSavedFileOnScreen) {
    session_setup setup = one_quake();
    setup.args = {"QUAKREC.INP", "/D"};
    session_run run(setup);
    const std::string& out = run.result().out;
    EXPECT_TRUE(has(out, "EVENT DETECTED      Fri Mar 15 12:01:"));
    EXPECT_TRUE(has(out, "DATE        ORIGIN        LAT       LONG"));
    EXPECT_TRUE(has(out, "\nEvent saved in: C:91031500.WVM \n\n"));
    EXPECT_TRUE(has(out, "Data Acquisition continued...\n"));
}

TEST(Events, EveryEventAt128ChannelsHoldsThePreEventTimeBeforeItsTrigger) {
    // With 128 channels a board buffer comes in two kept buffers; earthquakes
    // at steps of 0.4 s put the declaring trigger at different places in them.
    constexpr double pre_event_time = 11.0;
    session_setup setup;
    setup.channels = 128;
    setup.args = {"/M1", "QUAKREC.INP"};
    setup.platform_extra = "[board]\nmultiplexer = 1\n";
    setup.control_extra = "PreEventTime = 11.0;\nMinEventTime = 30.0;\nMaxEventTime = 60.0;";
    setup.scenario = "start 1991-03-15T12:00:00\nend +660\nnoise 20\n";
    constexpr int quakes = 7;
    for (int q = 0; q < quakes; ++q) {
        char line[96];
        // The spacing of 85.4 s is longer than MaxEventTime, so each earthquake gets a file of its
        // own. It is also 33 buffers of 2.56 s plus 0.92 s, so the origins fall 1.12, 2.04, 0.40 s
        // and so on into a buffer. The last comes at 572.4 s, 87.6 s before the end.
        std::snprintf(line, sizeof line, "quake +%.1f 34.00 -118.00 8.0 2.0\n", 60.0 + q * 85.4);
        setup.scenario += line;
    }
    session_run run(setup);
    ASSERT_EQ(run.result().status, 0) << run.result().out << run.result().err;
    for (int q = 0; q < quakes; ++q) {
        char name[16];
        std::snprintf(name, sizeof name, "910315%02d.WVM", q);
        SCOPED_TRACE(name);
        auto file = qkfile::read_file(run.file(name));
        ASSERT_TRUE(file.ok()) << (file.error ? file.error->message : "");
        double declared = 0, first_start = 0;
        for (const auto& r : file.records) {
            if (auto trigger = r.channel_trigger(); trigger && trigger->state == 2) declared = trigger->trigger_time;
            // Zero means no data record seen yet; real start times are seconds since 1970, far
            // from zero, so only the first buffer sets it.
            if (auto data = r.mux_data(); data && first_start == 0) first_start = data->start_time;
        }
        // Without a declaring trigger the time is still 0 and the differences below would mean
        // nothing.
        ASSERT_GT(declared, 0);
        // The lead must be at least 11 s and less than 11 + 3.84 = 14.84 s, since a kept buffer is
        // half a board buffer, 1.28 s.
        EXPECT_GE(declared - first_start, pre_event_time);
        EXPECT_LT(declared - first_start, pre_event_time + 1.5 * 2.56);  // at most a board buffer and a kept one beyond
    }
}

}  // namespace

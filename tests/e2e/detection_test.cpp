// Whole runs of what the trigger and the picker make of synthetic earthquakes:
// the duration magnitudes of quakes in and near the network against the truth
// the synthetic source writes, and boards of every coding and resolution on
// noise and on an earthquake.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "eventfile_reader.h"
#include "session_run.h"

namespace {

using e2e::quake_truth;
using e2e::read_truth;
using e2e::session_run;
using e2e::session_setup;

// What an event file holds of its event.
struct recorded_event {
    epoch_time first_arrival = 0;
    std::vector<double> durations;
    bool located = false;
    int magnitude_flag = 0;
    double magnitude = 0;
};

recorded_event read_event(const session_run& run, const std::string& name) {
    recorded_event e;
    auto file = qkfile::read_file(run.file(name));
    EXPECT_TRUE(file.ok()) << name << ": " << (file.error ? file.error->message : "");
    for (const auto& r : file.records) {
        if (auto pick = r.pick(); pick && pick->kind == 50) {
            if (e.first_arrival == 0 || pick->time < e.first_arrival) e.first_arrival = pick->time;
        } else if (pick && pick->kind == 2) {
            e.durations.push_back(pick->time);
        } else if (auto location = r.location()) {
            e.located = true;
            e.magnitude_flag = location->magnitude_flag;
            e.magnitude = location->magnitude;
        }
    }
    return e;
}

std::vector<std::string> event_files(const session_run& run) {
    std::vector<std::string> names;
    for (const auto& name : testing_support::list_directory(run.path()))
        if (name.size() > 4 && name.substr(name.size() - 4) == ".WVM") names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
}

std::string scenario_of(double seconds, int noise, const std::string& quakes) {
    return "start 1991-03-15T12:00:00\nend +" + std::to_string(static_cast<int>(seconds)) + "\nnoise " +
           std::to_string(noise) + "\n" + quakes;
}

// Six quakes four minutes apart per scenario, M1.5 to 3.5, inside the network
// and up to 25 km outside it, at three noise levels. An event is recorded for
// as long as the longest coda lasts (MinEventTime 170 s; an M3.5's coda lasts
// 153 s): the continuation test ends an event while its coda is still several
// times the noise, and a duration is measured only while the event is
// recorded. Four channels declare an event, so that nearly every event has the
// arrivals a location needs.
TEST(Magnitudes, EveryLocatedEventHasADurationMagnitudeNearTheTruth) {
    struct scenario {
        int seed;
        int noise;
        const char* quakes;
    };
    const scenario scenarios[] = {
        {7, 20,  // inside
         "quake +60   33.95 -118.05 8.0 1.5\nquake +300  34.10 -117.80 6.0 2.9\n"
         "quake +540  33.80 -118.25 10.0 2.1\nquake +780  34.20 -118.15 5.0 3.5\n"
         "quake +1020 33.90 -117.70 7.0 1.8\nquake +1260 34.05 -118.30 12.0 2.6\n"},
        {14, 20,  // outside: south, north, west, east, north-west, south-east
         "quake +60   33.55 -118.00 8.0 2.0\nquake +300  34.42 -117.85 6.0 3.2\n"
         "quake +540  34.00 -118.55 9.0 2.4\nquake +780  33.90 -117.45 5.0 3.4\n"
         "quake +1020 34.40 -118.45 7.0 1.9\nquake +1260 33.58 -117.55 10.0 2.8\n"},
        {21, 12,
         "quake +60   34.15 -118.10 6.0 1.6\nquake +300  33.75 -117.95 9.0 2.2\n"
         "quake +540  34.30 -117.70 5.0 3.0\nquake +780  33.85 -118.40 11.0 2.5\n"
         "quake +1020 34.00 -117.90 8.0 3.3\nquake +1260 33.65 -118.20 7.0 1.7\n"},
        {28, 30,
         "quake +60   34.25 -118.00 7.0 2.3\nquake +300  33.70 -117.60 6.0 1.5\n"
         "quake +540  33.98 -118.18 9.0 3.1\nquake +780  34.45 -118.10 8.0 2.7\n"
         "quake +1020 33.80 -117.82 5.0 2.0\nquake +1260 34.10 -117.50 10.0 3.5\n"},
    };
    int located = 0;
    int durations = 0, off_by_half = 0;
    std::vector<double> errors;
    std::string table;
    for (const scenario& s : scenarios) {
        session_setup setup;
        setup.scenario = scenario_of(1500, s.noise, s.quakes);
        setup.control_extra = "CriticalNu = 4;\nMinEventTime = 170.0;\nMaxEventTime = 200.0;\n";
        setup.platform_extra = "[source]\ntruth = truth.txt\nseed = " + std::to_string(s.seed) + "\n";
        session_run run(setup);
        ASSERT_EQ(run.result().status, 0) << run.result().out << run.result().err;
        const std::vector<quake_truth> truth = read_truth(run.file("truth.txt"));
        ASSERT_EQ(truth.size(), 6U);
        std::vector<bool> recorded(truth.size(), false);
        for (const std::string& name : event_files(run)) {
            const recorded_event e = read_event(run, name);
            const std::string where = "seed " + std::to_string(s.seed) + " " + name;
            // The event's quake: the last to start before its first arrival.
            size_t q = truth.size();
            for (size_t i = 0; i < truth.size(); ++i)
                if (truth[i].origin < e.first_arrival) q = i;
            ASSERT_LT(q, truth.size()) << where;
            EXPECT_FALSE(recorded[q]) << where << ": a second event of one quake";
            recorded[q] = true;
            if (!e.located) continue;
            ++located;
            const double m = truth[q].magnitude;
            char line[80];
            std::snprintf(line, sizeof line, "%s M%.2f Md %.2f from %zu durations\n", where.c_str(), m, e.magnitude,
                          e.durations.size());
            table += line;
            ASSERT_EQ(e.magnitude_flag, 99) << where << ": no duration magnitude";
            EXPECT_NEAR(e.magnitude, m, 0.5) << where;
            errors.push_back(std::fabs(e.magnitude - m));
            // Each channel's duration on its own gives the magnitude too, but
            // for the odd channel that triggered on its S (its duration counts
            // from there, against a quiet level raised by the P waves).
            for (double tau : e.durations) {
                const double error = std::fabs(2.0 * std::log10(tau) - 0.87 - m);
                EXPECT_LT(error, 1.0) << where << " tau " << tau;
                ++durations;
                off_by_half += error > 0.5;
            }
        }
    }
    EXPECT_GE(located, 16) << table;
    EXPECT_LE(off_by_half, durations / 20) << table;
    ASSERT_FALSE(errors.empty());
    std::sort(errors.begin(), errors.end());
    const size_t n = errors.size();
    const double median = n % 2 == 1 ? errors[n / 2] : (errors[n / 2 - 1] + errors[n / 2]) / 2.0;
    EXPECT_LE(median, 0.25) << table;
}

// A board of every coding and resolution: fifteen minutes of noise declare
// nothing, and an M2 inside the network is one event, located and sized.
TEST(BoardCodings, NoiseDeclaresNothingAndAnEarthquakeOneEvent) {
    struct board_case {
        const char* name;
        const char* settings;
    };
    const board_case boards[] = {
        {"12-bit offset binary", "model = DT2821\n"},
        {"12-bit straight binary", "model = DT2821\ncoding = straight_binary\n"},
        {"12-bit two's complement", "model = DT2821\ncoding = twos_complement\n"},
        {"16-bit offset binary", "model = DT2827\nmultiplexer = 8\n"},
        {"16-bit straight binary", "model = DT2827\nmultiplexer = 8\ncoding = straight_binary\n"},
        {"16-bit two's complement", "model = DT2823\nmultiplexer = 8\n"},
    };
    for (const board_case& b : boards) {
        SCOPED_TRACE(b.name);
        session_setup setup;
        setup.platform_extra = std::string("[board]\n") + b.settings;
        setup.scenario = scenario_of(900, 20, "");
        session_run noise(setup);
        ASSERT_EQ(noise.result().status, 0) << noise.result().out << noise.result().err;
        EXPECT_EQ(event_files(noise), std::vector<std::string>{});

        setup.scenario = scenario_of(150, 20, "quake 1991-03-15T12:01:00.0 34.00 -118.00 8.0 2.0\n");
        session_run quake(setup);
        ASSERT_EQ(quake.result().status, 0) << quake.result().out << quake.result().err;
        ASSERT_EQ(event_files(quake), std::vector<std::string>{"91031500.WVM"});
        const recorded_event e = read_event(quake, "91031500.WVM");
        EXPECT_TRUE(e.located);
        EXPECT_EQ(e.magnitude_flag, 99);
        EXPECT_NEAR(e.magnitude, 2.0, 0.5);
    }
}

}  // namespace

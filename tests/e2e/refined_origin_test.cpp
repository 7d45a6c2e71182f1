// The refined origin of recorded earthquakes: onsets re-picked on the event
// file's samples and the iterative location from them, against the synthetic
// source's truth, and quakrec-locate making it again from the file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "event_data.h"
#include "location/listing.h"
#include "quakeml_export.h"
#include "refined_origin.h"
#include "stationxml.h"
#include "session_run.h"

namespace {

// Haversine great-circle distance in kilometres between two points in degrees, on a sphere of
// radius 6371 km. One degree along a meridian gives 111.19 km, the same scale as km_per_degree in
// the ellipse check below, so both measures of a miss agree.
double epicentral_km(double lat1, double lon1, double lat2, double lon2) {
    const double rad = M_PI / 180.0;
    const double a = std::sin((lat2 - lat1) * rad / 2);
    const double b = std::sin((lon2 - lon1) * rad / 2);
    const double h = a * a + std::cos(lat1 * rad) * std::cos(lat2 * rad) * b * b;
    return 2 * 6371.0 * std::asin(std::sqrt(h));
}

// Runs the recorder on one synthetic quake, refines the event file in the test process and checks
// the result first against the source's truth, then against the listing the command line tool
// prints for the same file.
TEST(RefinedOrigin, EarthquakeIsLocatedFromItsOnsetsAndTheToolSaysTheSame) {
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

    // Empty options carry no station responses, so the onsets can still be located but no ML can
    // be worked out; the listings compared below therefore pass std::nullopt as the magnitude.
    const qkexport::refined_origin refined = qkexport::refine_event(event, {});
    EXPECT_FALSE(refined.magnitude.known);  // no responses
    ASSERT_TRUE(refined.located);
    EXPECT_TRUE(refined.converged);
    const double refined_miss = epicentral_km(refined.latitude, refined.longitude, truth[0].latitude, truth[0].longitude);
    EXPECT_LT(refined_miss, 1.0);
    EXPECT_NEAR(refined.depth, truth[0].depth, 2.0);
    EXPECT_NEAR(refined.origin_time, truth[0].origin, 0.1);
    // Refining may add onsets from channels that never triggered, so the phases used may outnumber
    // the recorded arrivals but must not fall below them.
    EXPECT_GE(refined.solution.phases_used, static_cast<int>(event.arrivals.size()));
    // Counting the picks marked as triggered shows that each arrival of the event file has its
    // counterpart among the refined picks, and that the added ones are not marked as coming from
    // the trigger.
    int from_trigger = 0;
    for (const qkexport::refined_pick& p : refined.picks) {
        from_trigger += p.triggered ? 1 : 0;
        EXPECT_LT(std::fabs(p.residual), 0.1);
    }
    EXPECT_EQ(from_trigger, static_cast<int>(event.arrivals.size()));

#ifdef QUAKREC_LOCATE_TOOL
    // Run without --model, the tool must use the same default velocities as the empty options
    // above, since its output has to hold the identical listing line, digit for digit.
    const auto located = testing_support::run_program(QUAKREC_LOCATE_TOOL, {"91031500.WVM"}, run.path());
    ASSERT_EQ(located.status, 0) << located.err;
    EXPECT_NE(located.out.find(l_refined_listing(refined.origin_time, refined.latitude, refined.longitude,
                                                 refined.solution, std::nullopt)),
              std::string::npos)
        << located.out;
    // The same event in a uniform 5.0 km/s model has to give a different listing. If the line of
    // the default model turned up here, --model would have had no effect.
    testing_support::write_file(run.file("slow.vel"), "0 5.0\n");
    const auto slower = testing_support::run_program(QUAKREC_LOCATE_TOOL, {"--model", "slow.vel", "91031500.WVM"},
                                                     run.path());
    ASSERT_EQ(slower.status, 0) << slower.err;
    EXPECT_EQ(slower.out.find(l_refined_listing(refined.origin_time, refined.latitude, refined.longitude,
                                                refined.solution, std::nullopt)),
              std::string::npos);
    // Both layers start at depth 0, which breaks the rule that layer tops go strictly downwards.
    // The tool must end with status 1 and name the file and the second line, where the order
    // fails.
    testing_support::write_file(run.file("bad.vel"), "0 5.0\n0 6.0\n");
    const auto refused = testing_support::run_program(QUAKREC_LOCATE_TOOL, {"--model", "bad.vel", "91031500.WVM"},
                                                      run.path());
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("velocity model bad.vel, line 2: the layer top 0 is not below the one before"),
              std::string::npos)
        << refused.err;
#endif
}

// The QUAKREC_ variables of each alert run, one map per run.
std::vector<std::map<std::string, std::string>> alert_facts(const std::string& text) {
    // Each "--" line that alert.sh writes opens a new map, and the NAME=value lines after it go
    // into that map; anything before the first "--" is dropped. The split is at the first '=', so
    // a value may itself contain '=' and may be empty: "QUAKREC_ML=" is stored as an empty string,
    // not left out.
    std::vector<std::map<std::string, std::string>> runs;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line == "--") runs.emplace_back();
        else if (!runs.empty() && line.find('=') != std::string::npos)
            runs.back()[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
    }
    return runs;
}

// A file of the directory against a published schema, where xmllint is installed.
void expect_valid(const std::string& directory, const std::string& schema, const std::string& file) {
    // Without xmllint the check returns silently and the test goes on, so a pass on such a machine
    // says nothing about the schema. The file name is relative to the directory, the schema name
    // to QUAKREC_STANDARDS.
    const std::string xmllint = testing_support::find_program("xmllint");
    if (xmllint.empty()) return;
    const auto valid = testing_support::run_program(
        xmllint, {"--noout", "--schema", std::string(QUAKREC_STANDARDS) + "/" + schema, file}, directory);
    EXPECT_EQ(valid.status, 0) << valid.out << valid.err;
}

// One run with refining, export and alerts all switched on. The test repeats the refinement from
// the event file with the same model and responses, and that result is the yardstick for the log,
// the XML files and the alert's variables.
TEST(RefinedOrigin, GoesIntoTheLogTheExportsAndTheAlertOffTheCycle) {
    e2e::session_setup setup;
    setup.scenario = "start 1991-03-15T12:00:00\nend +150\nquake 1991-03-15T12:01:00.0 34.00 -118.00 8.0 2.0\n";
    // The script appends one block per call to alerts.txt: a "--" line, then its QUAKREC_
    // variables, which alert_facts takes apart again. QUAKREC_PLATFORM is filtered out, so it
    // never appears among the facts.
    setup.files = {{"crust.vel", "vpvs 1.73\n0 6.5\n"}, {"stations.xml", e2e::demo_station_xml()},
                   {"alert.sh", "#!/bin/sh\n{ echo --; env | grep '^QUAKREC_' | grep -v '^QUAKREC_PLATFORM='; } >> alerts.txt\n"}};
    // The alert command is started as ./alert.sh, which needs execute permission, so the mode is
    // set before the recorder runs.
    setup.before_run = [](const std::string& directory) { chmod((directory + "/alert.sh").c_str(), 0755); };
    setup.platform_extra =
        "[refine]\nenabled = yes\nmodel = crust.vel\n[export]\ndirectory = exports\n[alert]\ncommand = ./alert.sh\n"
        "[source]\nstationxml = stations.xml\n" +
        std::string(e2e::sixteen_bit_board);
    e2e::session_run run(setup);
    ASSERT_EQ(run.result().status, 0) << run.result().out;
    const qkexport::event_data event = qkexport::load_event(run.file("91031500.WVM"));
    // Model and responses come from the very files named in the platform settings. With other
    // inputs the exact text comparisons below would fail even if the recorder worked correctly.
    const qkexport::refined_origin refined = qkexport::refine_event(
        event, {vm_read_model(run.file("crust.vel")), qkexport::read_stationxml(run.file("stations.xml"))});
    ASSERT_TRUE(refined.converged);
    ASSERT_TRUE(refined.magnitude.known);
    EXPECT_GE(refined.magnitude.stations.size(), 4U);
    EXPECT_NEAR(refined.magnitude.magnitude, 2.0, 0.3);

    // The log: the listing as it always was, then the refined line.
    const std::string log = run.log();
    // Passing the magnitude makes the listing end with an ML entry; the check on " ML" makes sure
    // the expected line really has one before it is looked for in the log.
    const std::string line = l_refined_listing(refined.origin_time, refined.latitude, refined.longitude,
                                               refined.solution, refined.magnitude.magnitude);
    EXPECT_NE(line.find(" ML"), std::string::npos) << line;
    const size_t listing = log.find("DATE        ORIGIN        LAT       LONG       DEPTH   MAG  NO RMS  ERH  ERZ QM\n");
    ASSERT_NE(listing, std::string::npos) << log;
    EXPECT_GT(log.find("refine: " + line), listing) << log;
    EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;

    // The exports: the refined origin preferred, as the tool makes it afterwards.
    const std::string xml = testing_support::read_file(run.file("exports/91031500.WVM.xml"));
    EXPECT_NE(xml.find("<preferredOriginID>smi:local/quakrec/"), std::string::npos);
    EXPECT_NE(xml.find("/origin/refined</preferredOriginID>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<preferredDescription>uncertainty ellipse</preferredDescription>"), std::string::npos);
    EXPECT_NE(xml.find("<type>ML</type>"), std::string::npos);
    // Given the same event file, model and station responses, the tool must write the same
    // document as the recorder did during its run, byte for byte. Anything that varies between
    // runs, such as a creation time of now, would break this.
    const auto made = testing_support::run_program(
        QUAKREC_EXPORT_TOOL,
        {"quakeml", "91031500.WVM", "--refine", "--model", "crust.vel", "--stationxml", "stations.xml", "-o", "tool.xml"},
        run.path());
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(testing_support::read_file(run.file("tool.xml")), xml);
    // With --all the tool gathers the directory's events into one document, which must equal the
    // file the recorder named after the day.
    const auto day = testing_support::run_program(
        QUAKREC_EXPORT_TOOL,
        {"quakeml", "--all", ".", "--refine", "--model", "crust.vel", "--stationxml", "stations.xml", "-o", "day.xml"},
        run.path());
    ASSERT_EQ(day.status, 0) << day.err;
    EXPECT_EQ(testing_support::read_file(run.file("day.xml")),
              testing_support::read_file(run.file("exports/1991-03-15.xml")));
    expect_valid(run.path(), "QuakeML-1.2.xsd", "exports/91031500.WVM.xml");

    // The alert: the refined facts when the file has closed, empty before.
    const auto runs = alert_facts(testing_support::read_file(run.file("alerts.txt")));
    // Three calls are expected for the one event, in the order the script appended them. The map's
    // at() throws on a missing key, so the refined variables must be set in the second call too,
    // though empty.
    ASSERT_EQ(runs.size(), 3U);
    EXPECT_EQ(runs[1].at("QUAKREC_REFINED_LATITUDE"), "");
    EXPECT_EQ(runs[2].at("QUAKREC_STAGE"), "closed");
    // The tolerances are half a unit of the last decimal: 0.5e-5 fits a coordinate written with
    // five decimals, 0.5e-3 a distance with three and 0.5e-2 a magnitude with two. The origin time
    // is compared as text and has to match exactly.
    EXPECT_NEAR(std::stod(runs[2].at("QUAKREC_REFINED_LATITUDE")), refined.latitude, 0.5e-5);
    EXPECT_NEAR(std::stod(runs[2].at("QUAKREC_REFINED_LONGITUDE")), refined.longitude, 0.5e-5);
    EXPECT_NEAR(std::stod(runs[2].at("QUAKREC_REFINED_HORIZONTAL_ERROR_KM")), refined.solution.horizontal_error, 0.5e-3);
    EXPECT_EQ(runs[2].at("QUAKREC_REFINED_ORIGIN_TIME"), qkexport::iso_time(refined.origin_time));
    EXPECT_NEAR(std::stod(runs[2].at("QUAKREC_ML")), refined.magnitude.magnitude, 0.5e-2);
}

// The onsets a careful reading gives (the truth's p_onset or s_onset), by quake and station.
std::map<std::pair<int, std::string>, double> true_onsets(const std::string& path, const std::string& phase) {
    // Reads lines of the form "arrival <quake> key value key value ..." and skips the others. The
    // quake number is kept as written, counting from 1, so callers with a zero-based index look up
    // q + 1. The station must come before the phase on its line, because the entry is stored as
    // soon as the phase is read. A "-" stands for no onset and gives no entry.
    std::map<std::pair<int, std::string>, double> onsets;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string kind, key, value, station;
        int quake = 0;
        if (!(words >> kind >> quake) || kind != "arrival") continue;
        while (words >> key >> value) {
            if (key == "station") station = value;
            if (key == phase && value != "-") onsets[{quake, station}] = std::stod(value);
        }
    }
    return onsets;
}

// Takes the values by copy, so sorting leaves the caller's order alone. The index is fraction
// times count, cut to a whole number and capped at the last: of 70 values, 0.5 picks index 35,
// 0.95 index 66 (from 66.5), and 1.0 would be index 70 but is capped at 69, the largest. The list
// must not be empty.
double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())))];
}

// Seventy quakes of M2.6 to 3.2 inside and around the demo network (33.7 to
// 34.3 N, 117.6 to 118.4 W), 3 to 18 km deep, two minutes apart, in a layered
// crust that the synthetic source and the refined origin share.
TEST(RefinedOrigin, SeventyQuakesAreLocatedWithinTheirErrors) {
    const std::string crust = "vpvs 1.73\n0.0 5.5\n4.0 6.1\n20.0 6.7\n35.0 8.0\n";
    // The fixed seed makes the generator give the same sequence on each run, so the error limits
    // at the end are tested on a repeatable set of quakes rather than a new one each time.
    std::mt19937 random(20);
    std::uniform_real_distribution<double> latitude(33.6, 34.4), longitude(-118.5, -117.5), depth(3.0, 18.0),
        magnitude(2.6, 3.2);
    const int quakes = 70;
    // The end is 70 * 120 + 60 = 8460 s after the start. The last quake is at 30 + 120 * 69 = 8310
    // s, which leaves 150 s for its waves and for the event to close.
    std::string scenario = "start 1991-03-15T12:00:00\nend +" + std::to_string(quakes * 120 + 60) + "\nnoise 20\n";
    for (const char* layer : {"layer 0.0 5.5\n", "layer 4.0 6.1\n", "layer 20.0 6.7\n", "layer 35.0 8.0\n"}) scenario += layer;
    for (int q = 0; q < quakes; ++q) {
        char line[128];
        std::snprintf(line, sizeof line, "quake +%d %.4f %.4f %.1f %.1f\n", 30 + 120 * q, latitude(random),
                      longitude(random), depth(random), magnitude(random));
        scenario += line;
    }
    e2e::session_setup setup;
    setup.scenario = scenario;
    setup.platform_extra = "[source]\ntruth = truth.txt\n";
    e2e::session_run run(setup);
    ASSERT_EQ(run.result().status, 0) << run.result().out << run.result().err;
    const auto truth = e2e::read_truth(run.file("truth.txt"));
    ASSERT_EQ(truth.size(), static_cast<size_t>(quakes));
    const auto onsets = true_onsets(run.file("truth.txt"), "p_onset");
    qkexport::refine_options options;
    // These layers repeat the scenario's layer lines. If the two drifted apart, the errors would
    // measure the difference between the models instead of the quality of the onsets and the
    // location.
    options.model.layers = {{0.0, 5.5}, {4.0, 6.1}, {20.0, 6.7}, {35.0, 8.0}};

    std::vector<double> epicentre_errors, depth_errors, onset_errors;
    int inside = 0;
    for (const std::string& file : qkexport::event_files(run.path())) {
        const qkexport::event_data event = qkexport::load_event(file);
        const qkexport::refined_origin refined = qkexport::refine_event(event, options);
        // Events without a location are left out of the statistics; they count only through the
        // minimum number of located events required at the end.
        if (!refined.located) continue;
        // The quake whose origin lies closest.
        int q = 0;
        // Event files carry no quake number, so the match is by origin time. With quakes 120 s
        // apart, it is unambiguous as long as a refined origin is less than 60 s off.
        for (int k = 1; k < quakes; ++k)
            if (std::fabs(truth[k].origin - refined.origin_time) < std::fabs(truth[q].origin - refined.origin_time)) q = k;
        const e2e::quake_truth& t = truth[static_cast<size_t>(q)];
        epicentre_errors.push_back(epicentral_km(refined.latitude, refined.longitude, t.latitude, t.longitude));
        depth_errors.push_back(std::fabs(refined.depth - t.depth));
        // The truth in the 90 % ellipse's own axes.
        const double km_per_degree = 111.19492664455873;
        // The offset of the true epicentre from the refined one, in km east and north. Meridians
        // converge, so longitude is scaled by the cosine of the latitude: at 34 N, 0.01 degree is
        // about 0.92 km east but 1.11 km north.
        const double east = (t.longitude - refined.longitude) * km_per_degree * std::cos(t.latitude * M_PI / 180.0);
        const double north = (t.latitude - refined.latitude) * km_per_degree;
        // The azimuth runs clockwise from north, so the major axis points along (sin a, cos a) in
        // east and north. Each projection is divided by its half axis, which turns the ellipse
        // into a unit circle. At azimuth 90, along is east / major and across is -north / minor.
        const double a = refined.solution.ellipse_azimuth * M_PI / 180.0;
        const double along = (east * std::sin(a) + north * std::cos(a)) / refined.solution.ellipse_major;
        const double across = (east * std::cos(a) - north * std::sin(a)) / refined.solution.ellipse_minor;
        // Inside or on the ellipse when the scaled offset is at most 1 long; a truth 0.6 of the
        // way out along one axis and 0.8 along the other lies exactly on the edge.
        if (along * along + across * across <= 1.0) ++inside;
        for (const qkexport::refined_pick& p : refined.picks) {
            const qkexport::channel_data& c = event.channels[static_cast<size_t>(p.channel_index)];
            // Rebuilds the network.station.component key under which true_onsets filed the truth.
            // Picks with no onset in the truth are not counted as errors.
            const std::string station = qkexport::field_text(c.station.id.network, 4) + "." +
                                        qkexport::field_text(c.station.id.station, 5) + "." + c.station.id.component;
            auto onset = onsets.find({q + 1, station});
            if (onset != onsets.end()) onset_errors.push_back(std::fabs(p.time - onset->second));
        }
    }
    const size_t located = epicentre_errors.size();
    // Stops the test here when nothing was located, because percentile needs at least one value
    // and the coverage divides by this count.
    ASSERT_GE(located, 1U);
    const double epicentre_median = percentile(epicentre_errors, 0.5);
    const double epicentre_95 = percentile(epicentre_errors, 0.95);
    const double depth_median = percentile(depth_errors, 0.5);
    const double coverage = static_cast<double>(inside) / static_cast<double>(located);
    const double onset_median = percentile(onset_errors, 0.5);
    std::printf("%zu located: epicentre median %.3f km, 95th percentile %.3f km, depth median %.3f km, "
                "%.1f %% inside the 90 %% ellipse, onset median %.4f s over %zu onsets\n",
                located, epicentre_median, epicentre_95, depth_median, 100.0 * coverage, onset_median,
                onset_errors.size());
    EXPECT_GE(located, 50U);
    EXPECT_LT(epicentre_median, 0.5);
    EXPECT_LT(epicentre_95, 2.0);
    EXPECT_LT(depth_median, 1.0);
    // The ellipse should hold 90 % of the truths, but a share counted over some 70 events scatters
    // by about sqrt(0.9 * 0.1 / 70) = 0.036, so 0.85 leaves room for chance while still catching
    // ellipses that are clearly too small.
    EXPECT_GE(coverage, 0.85);
    EXPECT_LT(onset_median, 0.05);
}

// Eight stations with a vertical and an east channel each: S onsets on the
// horizontals, where they stand out of the P coda, join the location.
TEST(RefinedOrigin, HorizontalChannelsAddSOnsets) {
    std::vector<std::string> stations;
    std::string z_lines, e_lines;
    // Takes the first eight entries of the demo list, skipping blank lines and comments, and keeps
    // each both as it stands and as a copy for the east channel.
    std::istringstream lines(testing_support::read_file(std::string(QUAKREC_SOURCE_DIR) + "/examples/demo/stations.csv"));
    for (std::string line; std::getline(lines, line) && stations.size() < 8;) {
        if (line.empty() || line[0] == '#') continue;
        // The station name is the field between the first and second comma. For the east copy the
        // third field is replaced by E and the rest kept: "NN,AAA,Z,34.0" becomes "NN,AAA,E,34.0".
        const size_t first = line.find(','), second = line.find(',', first + 1);
        stations.push_back(line.substr(first + 1, second - first - 1));
        z_lines += line + "\n";
        e_lines += line.substr(0, second + 1) + "E" + line.substr(line.find(',', second + 1)) + "\n";
    }
    std::string control = "ChannelBlocksize = 256;\nEventAlertBell = OFF;\nCriticalNu = 4;\n";
    // Channels 0 to 7 are the verticals and 8 to 15 the east components of the same stations in
    // the same order: c % 8 gives channels 3 and 11 the same name.
    for (int c = 0; c < 16; ++c)
        control += "Ch = " + std::to_string(c) + ", StName = " + stations[static_cast<size_t>(c % 8)] +
                   ", Component = '" + (c < 8 ? "Z" : "E") + "', Display = ON;\n";
    e2e::session_setup setup;
    setup.control = control;
    // The standard station file is switched off because this test has the station tool build its
    // own STATION.@@@, with the E entries, before the recorder starts.
    setup.station_file = false;
    setup.scenario = "start 1991-03-15T12:00:00\nend +400\nlayer 0.0 5.5\nlayer 4.0 6.1\nlayer 20.0 6.7\n"
                     "quake +30 33.80 -118.05 6.0 2.8\nquake +150 33.85 -117.85 11.0 2.9\nquake +270 33.75 -118.20 4.0 2.8\n";
    setup.platform_extra = "[source]\ntruth = truth.txt\n";
    const std::string list = z_lines + e_lines;
    setup.before_run = [list](const std::string& directory) {
        testing_support::write_file(directory + "/stations.csv", list);
        const auto built = testing_support::run_program(QUAKREC_STATIONS_TOOL, {"build", "-o", "STATION.@@@", "stations.csv"},
                                                        directory);
        EXPECT_EQ(built.status, 0) << built.err;
    };
    e2e::session_run run(setup);
    ASSERT_EQ(run.result().status, 0) << run.result().out << run.result().err;
    const auto truth = e2e::read_truth(run.file("truth.txt"));
    const auto s_onsets = true_onsets(run.file("truth.txt"), "s_onset");
    qkexport::refine_options options;
    options.model.layers = {{0.0, 5.5}, {4.0, 6.1}, {20.0, 6.7}};
    std::vector<double> s_errors;
    int events = 0;
    for (const std::string& file : qkexport::event_files(run.path())) {
        const qkexport::event_data event = qkexport::load_event(file);
        const qkexport::refined_origin refined = qkexport::refine_event(event, options);
        ASSERT_TRUE(refined.located) << file;
        ++events;
        int q = 0;
        for (size_t k = 1; k < truth.size(); ++k)
            if (std::fabs(truth[k].origin - refined.origin_time) < std::fabs(truth[q].origin - refined.origin_time))
                q = static_cast<int>(k);
        EXPECT_LT(epicentral_km(refined.latitude, refined.longitude, truth[q].latitude, truth[q].longitude), 1.0);
        for (const qkexport::refined_pick& p : refined.picks) {
            const qkexport::channel_data& c = event.channels[static_cast<size_t>(p.channel_index)];
            if (p.phase != seismic_phase::s) continue;
            // An S onset may come only from a horizontal channel; one on a vertical fails here. It
            // must also have entered the solution, not merely been picked.
            EXPECT_EQ(c.station.id.component, 'E');
            EXPECT_TRUE(p.used);
            const std::string station = qkexport::field_text(c.station.id.network, 4) + "." +
                                        qkexport::field_text(c.station.id.station, 5) + ".E";
            auto onset = s_onsets.find({q + 1, station});
            if (onset != s_onsets.end()) s_errors.push_back(std::fabs(p.time - onset->second));
        }
    }
    EXPECT_EQ(events, 3);
    // Where the S stands out of the P coda: not at every station, whose S to P
    // ratio goes with its azimuth from the source.
    ASSERT_GE(s_errors.size(), 3U);
    EXPECT_LT(percentile(s_errors, 0.5), 0.05);
    // Fraction 1.0 gives the largest error, so this bounds each S onset compared, while the line
    // before bounds the typical one.
    EXPECT_LT(percentile(s_errors, 1.0), 0.2);
}

}  // namespace

namespace {

// The text of the first <value> after `from` in a QuakeML document; NaN when none.
double value_after(const std::string& xml, const std::string& from) {
    // Searches for the marker, then for the next <value> tag, whose 7 characters are skipped;
    // std::stod stops at the closing tag. The NaN for a missing marker or tag makes EXPECT_NEAR
    // fail, since no comparison with NaN holds.
    const size_t at = xml.find(from);
    if (at == std::string::npos) return NAN;
    const size_t value = xml.find("<value>", at);
    return value == std::string::npos ? NAN : std::stod(xml.substr(value + 7));
}

// Five quakes of M1.8 to 2.6 inside the network through the synthetic
// instrument: the recorder's own refined origins give each its ML, and it is
// the scenario's magnitude, in the QuakeML export with its station magnitudes
// and in the log's refined line.
TEST(RefinedOrigin, LocalMagnitudeOfAWholeRunIsTheQuakesMagnitude) {
    const double magnitudes[] = {2.2, 1.8, 2.6, 2.0, 2.4};
    const char* const epicentres[] = {"34.00 -118.00 8.0", "33.85 -117.90 5.0", "34.10 -118.15 12.0",
                                      "33.90 -118.20 6.0", "34.05 -117.80 10.0"};
    std::string scenario = "start 1991-03-15T12:00:00\nend +800\nnoise 20\n";
    for (int q = 0; q < 5; ++q)
        scenario += "quake +" + std::to_string(30 + 150 * q) + " " + epicentres[q] + " " +
                    std::to_string(magnitudes[q]) + "\n";
    e2e::session_setup setup;
    setup.scenario = scenario;
    setup.files = {{"stations.xml", e2e::demo_station_xml()}};
    // The [refine] section names no model, so the recorder falls back on its default. The
    // refinement below uses vm_halfspace(6.5), which must equal that default for the log lines to
    // match.
    setup.platform_extra = "[refine]\nenabled = yes\n[export]\ndirectory = exports\n[source]\nstationxml = stations.xml\n"
                           "truth = truth.txt\n" + std::string(e2e::sixteen_bit_board);
    e2e::session_run run(setup);
    ASSERT_EQ(run.result().status, 0) << run.result().out << run.result().err;
    const auto truth = e2e::read_truth(run.file("truth.txt"));
    const std::vector<std::string> files = qkexport::event_files(run.path());
    // The loop pairs files and truths by position, which needs one event file per quake and both
    // lists in order of time; a missed or split event would shift the pairs, so the test stops
    // here.
    ASSERT_EQ(files.size(), truth.size());
    const auto responses = qkexport::read_stationxml(run.file("stations.xml"));
    expect_valid(run.path(), "fdsn-station-1.2.xsd", "stations.xml");
    const std::string log = run.log();

    double sum_m = 0, sum_ml = 0, sum_mm = 0, sum_mml = 0, sum_error = 0;
    for (size_t q = 0; q < files.size(); ++q) {
        SCOPED_TRACE(files[q]);
        const qkexport::event_data event = qkexport::load_event(files[q]);
        const qkexport::refined_origin refined = qkexport::refine_event(event, {vm_halfspace(6.5), responses});
        ASSERT_TRUE(refined.magnitude.known);
        const double ml = refined.magnitude.magnitude, m = truth[q].magnitude;
        EXPECT_NEAR(ml, m, 0.2);
        EXPECT_LT(refined.magnitude.spread, 0.3);
        sum_m += m;
        sum_ml += ml;
        sum_mm += m * m;
        sum_mml += m * ml;
        sum_error += std::fabs(ml - m);

        const std::string name = files[q].substr(files[q].rfind('/') + 1);
        const std::string xml = testing_support::read_file(run.file("exports/" + name + ".xml"));
        EXPECT_NEAR(value_after(xml, "/magnitude/ML\">"), ml, 0.005);
        size_t station_magnitudes = 0;
        // The space after the tag name keeps longer element names, such as
        // stationMagnitudeContribution, out of the count.
        for (size_t at = xml.find("<stationMagnitude "); at != std::string::npos; at = xml.find("<stationMagnitude ", at + 1))
            ++station_magnitudes;
        EXPECT_EQ(station_magnitudes, refined.magnitude.stations.size());
        EXPECT_GE(station_magnitudes, 2U);
        EXPECT_NE(log.find("refine: " + l_refined_listing(refined.origin_time, refined.latitude, refined.longitude,
                                                          refined.solution, ml)),
                  std::string::npos);
    }
    const double n = static_cast<double>(files.size());
    // Least-squares slope of ML against the true magnitude. The true values differ, so the divisor
    // is not zero: their squares add up to 24.6 and 11 * 11 / 5 is 24.2, leaving 0.4. The slope
    // and the mean error catch different things: a constant offset leaves the slope at 1 but shows
    // in the mean error, while an ML that hardly followed the quake's size would pull the slope
    // towards 0.
    const double slope = (sum_mml - sum_m * sum_ml / n) / (sum_mm - sum_m * sum_m / n);
    std::printf("ML against M: mean error %.3f, slope %.3f\n", sum_error / n, slope);
    EXPECT_LT(sum_error / n, 0.15);
    EXPECT_NEAR(slope, 1.0, 0.3);
}

}  // namespace

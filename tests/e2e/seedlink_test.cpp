// Whole runs of the program recording the Westmorland swarm from a SeedLink
// server (the tests' own, on the loopback, serving the recording's records)
// with the settings of examples/westmorland: the earthquake is declared,
// picked and located exactly as the file replay of the same recording does,
// over protocol 3 and 4; with the connection cut twice it reconnects, resumes
// without duplicates and reports what it could not recover; and a restart
// with a state file goes on where the last run ended.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "seedlink_server.h"
#include "session_run.h"
#include "test_support.h"

namespace {

using testing_support::read_file;
using testing_support::run_program;
using testing_support::seedlink_test_server;
using testing_support::write_file;

const std::string recordings = std::string(QUAKREC_SHARED_DATA) + "/westmorland-2020";
const std::string example = std::string(QUAKREC_SOURCE_DIR) + "/examples/westmorland";
constexpr hptime_t october_first_2020 = 1601510400000000;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The example's platform settings, the recordings named by their absolute
// path; with a server given, the same streams, scaling and filter from it.
std::string platform_settings(const std::string& server = "", const std::string& source_extra = "") {
    std::istringstream in(read_file(example + "/PLATFORM.INI"));
    std::string settings, line;
    while (std::getline(in, line)) {
        if (line.rfind("directory =", 0) == 0) {
            line = server.empty() ? "directory = " + recordings + "/mseed" : "server = " + server + "\n" + source_extra;
        } else if (!server.empty() && line.rfind("pattern =", 0) == 0) {
            continue;
        } else if (!server.empty() && line == "kind = mseed") {
            line = "kind = seedlink";
        }
        settings += line + "\n";
    }
    return settings;
}

struct run_directory {
    testing_support::scratch_directory directory;
    testing_support::run_result run;

    // With run_now false the directory is only made ready; again() runs it.
    explicit run_directory(const std::string& settings, bool run_now = true) {
        write_file(directory.file("QUAKREC.INP"), read_file(example + "/QUAKREC.INP"));
        write_file(directory.file("rsam.fft"), read_file(example + "/rsam.fft"));
        auto stations = run_program(QUAKREC_STATIONS_TOOL,
                                    {"build", "--channel", "HHZ", "-o", "STATION.@@@", recordings + "/stations.txt"},
                                    directory.path());
        EXPECT_EQ(stations.status, 0) << stations.err;
        if (run_now) again(settings);
    }
    void again(const std::string& settings) {
        write_file(directory.file("PLATFORM.INI"), settings);
        run = run_program(QUAKREC_BINARY, {"QUAKREC.INP"}, directory.path(), {"QUAKREC_PLATFORM=PLATFORM.INI"});
    }
    std::string log() const { return read_file(directory.file("1201001.LOG")); }
    std::vector<std::string> event_files() const {
        std::vector<std::string> names;
        for (const auto& name : testing_support::list_directory(directory.path()))
            if (std::regex_match(name, std::regex("12010010[0-9A-Z]\\.WVW"))) names.push_back(name);
        std::sort(names.begin(), names.end());
        return names;
    }
};

// What the log says of the earthquake: from the trigger report to the saved file.
std::string event_part(const std::string& log) {
    const size_t from = log.find("EVENT DETECTED");
    const size_t to = log.find("Event saved in:", from);
    if (from == std::string::npos || to == std::string::npos) return "";
    return log.substr(from, to - from);
}

class SeedLinkRecording : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        replay = std::make_unique<run_directory>(platform_settings());
        ASSERT_EQ(replay->event_files().size(), 1u) << replay->log();
    }
    static void TearDownTestSuite() { replay.reset(); }

    static std::unique_ptr<seedlink_test_server> serving(seedlink_test_server::options o) {
        auto server = std::make_unique<seedlink_test_server>(o);
        for (const std::string& r : testing_support::westmorland_records("")) server->add_record(r);
        return server;
    }

    // The earthquake as the replay recorded it: the same event file to the
    // byte and the same trigger report, picks and location in the log.
    static void expect_as_replayed(const run_directory& run) { expect_as_replayed(run, run.log()); }
    static void expect_as_replayed(const run_directory& run, const std::string& log) {
        ASSERT_EQ(run.run.status, replay->run.status) << run.run.out << run.run.err;
        ASSERT_EQ(run.event_files(), replay->event_files()) << log;
        const std::string name = replay->event_files()[0];
        EXPECT_TRUE(read_file(run.directory.file(name)) == read_file(replay->directory.file(name)));
        EXPECT_FALSE(event_part(replay->log()).empty());
        EXPECT_EQ(event_part(log), event_part(replay->log()));
    }

    static std::unique_ptr<run_directory> replay;
};

std::unique_ptr<run_directory> SeedLinkRecording::replay;

TEST_F(SeedLinkRecording, DeclaresTheEarthquakeAsTheReplayDoesOverProtocolsThreeAndFour) {
    for (const int version : {3, 4}) {
        SCOPED_TRACE(version);
        seedlink_test_server::options o;
        o.version = version;
        auto server = serving(o);
        run_directory run(platform_settings(server->address(), "end_after = 180\n"));
        expect_as_replayed(run);
        const std::string log = run.log();
        EXPECT_TRUE(has(log, "SeedLink " + server->address() + ": connected, protocol " + (version == 4 ? "4.0" : "3.1") +
                                 ", 16 of 16 stations.\n"))
            << log;
        EXPECT_TRUE(has(log, "SeedLink " + server->address() + ": data from 2020-10-01 00:00:00.008 UTC on.\n")) << log;
        EXPECT_FALSE(has(log, "WARNING")) << log;
        EXPECT_TRUE(has(run.run.out, "SeedLink " + server->address() + ": connected")) << run.run.out;
    }
}

// The recorder's own server, fed by the replay at 20 times real time, read by
// a second recorder's client. The served samples are the replay's codes less
// the code of zero volts, on the streams the server names by the rate (EHZ);
// taken at the factor 1 and without a filter they are the codes again, so the
// earthquake comes out as the replay recorded it. The client starts at
// sequence number 0 of every station (its state file), which the server
// takes for the oldest packet of its ring: the data from their first sample.
TEST_F(SeedLinkRecording, DeclaresTheEarthquakeAsTheReplayDoesFromTheRecordersOwnServer) {
    std::string served = std::regex_replace(platform_settings(), std::regex("pacing = fast"), "pacing = 20");
    served += "\n[seedlink]\nlisten = 127.0.0.1:0\n";
    run_directory server(served, false);
    std::thread serving([&] { server.again(served); });
    const int port = e2e::seedlink_server_port(server.directory.path(), 30.0);

    std::string state;
    for (const char* station : {"BOM", "COA", "CRR", "DRE", "ERR", "FRK", "IMP", "RXH", "SAL", "SGL", "SLV",
                                       "SNR", "SWS", "WES", "WMD", "YUH2"})
        state += std::string("CI_") + station + " 0\n";
    const std::string state_file = server.directory.file("client.state");
    write_file(state_file, state);
    std::string reading = platform_settings("127.0.0.1:" + std::to_string(port), "end_after = 180\nstate = " + state_file + "\n");
    reading = std::regex_replace(reading, std::regex("\\.\\.HHZ"), "..EHZ");
    reading = std::regex_replace(reading, std::regex("scale = auto"), "scale = 1");
    reading = std::regex_replace(reading, std::regex("highpass = 2"), "highpass = 0");
    std::unique_ptr<run_directory> client;
    if (port != 0) client = std::make_unique<run_directory>(reading);
    serving.join();
    ASSERT_NE(port, 0) << server.log() << server.run.out << server.run.err;

    EXPECT_EQ(server.run.status, replay->run.status) << server.run.out << server.run.err;
    EXPECT_TRUE(has(server.log(), " receives 16 stations, protocol 4.0\n")) << server.log();
    // The server goes when its run ends, after the client has taken the last
    // of the data and before the client's run has ended.
    std::string log = client->log();
    EXPECT_TRUE(has(log, ": connected, protocol 4.0, 16 of 16 stations.\n")) << log;
    const std::regex server_gone("\\*\\*\\*   [0-9:.]+ \\*\\*\\*\nWARNING: SeedLink [^\n]*: connection lost \\(closed by the "
                                 "server\\), connecting again in 1 s\\.\n\n");
    log = std::regex_replace(log, server_gone, "");
    expect_as_replayed(*client, log);
    EXPECT_FALSE(has(log, "WARNING")) << log;
}

// Cut at 00:00:30 for a moment, which costs the 1 s before the client tries
// again (30 s of data at 30 times real time) and the ring of 50 s recovers,
// and at 00:01:05 for 2.5 s, which makes it wait 3 s: longer than the ring.
TEST_F(SeedLinkRecording, ReconnectsAfterCutsResumesWithoutDuplicatesAndReportsTheLoss) {
    seedlink_test_server::options o;
    o.speed = 30.0;
    o.ring_seconds = 50.0;
    auto server = serving(o);
    server->cut(0.1, october_first_2020 + 30000000);
    server->cut(2.5, october_first_2020 + 65000000);
    run_directory run(platform_settings(server->address(), "end_after = 180\nstatus_interval = 1\n"));
    ASSERT_EQ(run.run.status, replay->run.status) << run.run.out << run.run.err;
    const std::string log = run.log();

    std::set<std::pair<std::string, uint64_t>> seen;
    for (const auto& p : server->sent()) EXPECT_TRUE(seen.insert({p.station, p.sequence}).second) << p.station << p.sequence;
    EXPECT_EQ(server->connections(), 3);
    EXPECT_EQ(count_of(log, "connection lost (closed by the server)"), 2) << log;
    EXPECT_TRUE(has(log, "cannot connect (Connection refused)")) << log;
    EXPECT_EQ(count_of(log, ": connected, protocol 4.0, 16 of 16 stations.\n"), 3) << log;
    // The first cut cost nothing, the second every stream's data of the time it lasted.
    EXPECT_EQ(count_of(log, "WARNING: Gap in CI."), 16) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex("WARNING: Gap in CI\\.BOM\\.\\.HHZ at 2020-10-01 00:01:0[0-5]\\.[0-9]{3} "
                                                  "UTC for [0-9]+\\.[0-9]{3} s, filled with zero volts\\.\n")))
        << log;
    EXPECT_TRUE(has(log, "SeedLink " + server->address() + ": station CI_BOM: latency ")) << log;
    // The earthquake, after the loss, is still declared and located.
    EXPECT_EQ(run.event_files().size(), 1u) << log;
    EXPECT_EQ(count_of(log, "EVENT DETECTED"), 1) << log;
    EXPECT_TRUE(has(log, "DATE        ORIGIN        LAT       LONG")) << log;
}

// A run that ends after 70 s, then one from the same state file: the second
// goes on at 00:01:10 and records the earthquake.
TEST_F(SeedLinkRecording, RestartWithTheStateFileGoesOnWhereTheLastRunEnded) {
    auto server = serving({});
    run_directory run(platform_settings(server->address(), "end_after = 70\nstate = seedlink.state\n"));
    ASSERT_EQ(run.run.status, replay->run.status) << run.run.out << run.run.err;
    EXPECT_TRUE(run.event_files().empty()) << run.log();
    EXPECT_TRUE(has(read_file(run.directory.file("seedlink.state")), "\nend 2020-10-01T00:01:10.008300\n"));

    run.again(platform_settings(server->address(), "end_after = 110\nstate = seedlink.state\n"));
    ASSERT_EQ(run.run.status, replay->run.status) << run.run.out << run.run.err;
    const std::string log = run.log();
    EXPECT_TRUE(has(log, "data from 2020-10-01 00:01:10.008 UTC on, where the last run's ended.\n")) << log;
    EXPECT_FALSE(has(log, "WARNING")) << log;
    int resumed = 0;
    for (const std::string& line : server->commands()) resumed += line.rfind("2: DATA ", 0) == 0;
    EXPECT_EQ(resumed, 16);
    EXPECT_EQ(run.event_files().size(), 1u) << log;
}

}  // namespace

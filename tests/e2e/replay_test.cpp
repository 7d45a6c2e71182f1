// The real recordings of the 2020 Westmorland swarm replayed through the
// virtual board with the settings of examples/westmorland: the local
// earthquake whose first P waves arrive a little after 00:02:20 is declared,
// picked on at least six stations and located inside the network, and the
// log, the event file and its QuakeML export agree on it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "event_data.h"
#include "eventfile_reader.h"
#include "plot_export.h"
#include "refined_origin.h"
#include "session_run.h"
#include "test_support.h"

namespace {

using testing_support::read_file;
using testing_support::run_program;
using testing_support::write_file;

const std::string recordings = std::string(QUAKREC_SHARED_DATA) + "/westmorland-2020";
const std::string example = std::string(QUAKREC_SOURCE_DIR) + "/examples/westmorland";

constexpr double october_first_2020 = 1601510400.0;  // 2020-10-01T00:00:00 UTC
constexpr double quake_window_start = october_first_2020 + 140.0;  // 00:02:20
constexpr double quake_window_end = october_first_2020 + 155.0;    // 00:02:35
constexpr double pre_event_time = 11.0;                             // PreEventTime of the example

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

std::string station_of(const station_id_rec& id) { return std::string(id.station, strnlen(id.station, sizeof id.station)); }

struct station_position {
    double latitude;
    double longitude;
};

// The HHZ channels of the FDSN station list the station file is built from.
std::map<std::string, station_position> hhz_stations() {
    std::ifstream in(recordings + "/stations.txt");
    std::map<std::string, station_position> stations;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> fields;
        std::istringstream split(line);
        for (std::string field; std::getline(split, field, '|');) fields.push_back(field);
        if (fields.size() > 5 && fields[3] == "HHZ") stations[fields[1]] = {std::stod(fields[4]), std::stod(fields[5])};
    }
    return stations;
}

// The example's platform settings with the recordings named by their absolute
// path, so that the run does not depend on where its directory lies.
std::string platform_settings() {
    std::istringstream in(read_file(example + "/PLATFORM.INI"));
    std::string settings, line;
    while (std::getline(in, line)) {
        if (line.rfind("directory =", 0) == 0) line = "directory = " + recordings + "/mseed";
        settings += line + "\n";
    }
    return settings;
}

// "2020-10-01T00:02:22.824109Z" as seconds since 1970.
double iso_seconds(const std::string& text) {
    std::tm fields{};
    double seconds = 0;
    if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%lfZ", &fields.tm_year, &fields.tm_mon, &fields.tm_mday,
                    &fields.tm_hour, &fields.tm_min, &seconds) != 6) {
        ADD_FAILURE() << "not a QuakeML time: " << text;
        return 0;
    }
    fields.tm_year -= 1900;
    fields.tm_mon -= 1;
    return static_cast<double>(timegm(&fields)) + seconds;
}

// The text of the first <name><value>...</value> after `from` in a document.
std::string value_of(const std::string& document, const std::string& name, size_t from) {
    std::smatch match;
    std::string rest = document.substr(from);
    if (!std::regex_search(rest, match, std::regex("<" + name + ">\\s*<value>([^<]*)</value>"))) return "";
    return match[1];
}

// One replay of the example, run once for all the tests of the suite: the
// example's files in a scratch directory, the station file built by the
// station tool from the FDSN list, then the program until the data end.
struct westmorland_replay {
    testing_support::scratch_directory directory;
    testing_support::run_result stations;
    testing_support::run_result run;

    explicit westmorland_replay(const std::vector<std::string>& args = {"QUAKREC.INP"}) {
        write_file(directory.file("PLATFORM.INI"), platform_settings());
        write_file(directory.file("QUAKREC.INP"), read_file(example + "/QUAKREC.INP"));
        write_file(directory.file("rsam.fft"), read_file(example + "/rsam.fft"));
        stations = run_program(QUAKREC_STATIONS_TOOL,
                               {"build", "--channel", "HHZ", "-o", "STATION.@@@", recordings + "/stations.txt"},
                               directory.path());
        run = run_program(QUAKREC_BINARY, args, directory.path(), {"QUAKREC_PLATFORM=PLATFORM.INI"});
    }

    std::vector<std::string> files_matching(const std::string& pattern) const {
        std::vector<std::string> names;
        for (const auto& name : testing_support::list_directory(directory.path()))
            if (std::regex_match(name, std::regex(pattern))) names.push_back(name);
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string log() const { return read_file(directory.file("1201001.LOG")); }
};

// What the event file says about the earthquake.
struct recorded_event {
    std::string name;
    recorder_rec recorder{};
    epoch_time start = 0;        // trigger time of the channel that declared the event
    std::string declaring;       // its station
    epoch_time first_data = 0;   // start of the first data buffer
    std::vector<pick_rec> arrivals;
    int durations = 0;
    std::vector<location_rec> locations;
};

class WestmorlandReplay : public ::testing::Test {
protected:
    static void SetUpTestSuite() { replay = std::make_unique<westmorland_replay>(); }
    static void TearDownTestSuite() { replay.reset(); }

    static recorded_event read_event() {
        recorded_event event;
        auto names = replay->files_matching("12010010[0-9A-Z]\\.WVW");
        if (names.size() != 1) {
            ADD_FAILURE() << names.size() << " event files";
            return event;
        }
        event.name = names[0];
        auto file = qkfile::read_file(replay->directory.file(event.name));
        if (!file.ok()) {
            ADD_FAILURE() << event.name << ": " << file.error->message;
            return event;
        }
        for (const auto& r : file.records) {
            if (auto recorder = r.recorder()) event.recorder = *recorder;
            if (auto trigger = r.channel_trigger(); trigger && trigger->state == 2) {
                event.start = trigger->trigger_time;
                event.declaring = station_of(trigger->id);
            }
            if (auto data = r.mux_data(); data && event.first_data == 0) event.first_data = data->start_time;
            if (auto pick = r.pick()) {
                if (pick->kind == 50) event.arrivals.push_back(*pick);
                if (pick->kind == 2) ++event.durations;
            }
            if (auto location = r.location()) event.locations.push_back(*location);
        }
        return event;
    }

    static std::unique_ptr<westmorland_replay> replay;
};

std::unique_ptr<westmorland_replay> WestmorlandReplay::replay;

TEST_F(WestmorlandReplay, EndsWithTheDataAfterOneEventLoggedUnderTheRecordingsDate) {
    ASSERT_EQ(replay->stations.status, 0) << replay->stations.out << replay->stations.err;
    EXPECT_TRUE(has(replay->stations.out, "16 entries written to STATION.@@@")) << replay->stations.out;
    ASSERT_EQ(replay->run.status, 0) << replay->run.out << replay->run.err;

    // The data clock dates the log: 2020-10-01, 120 years after 1900.
    EXPECT_EQ(replay->files_matching(".*\\.LOG"), std::vector<std::string>{"1201001.LOG"});
    std::string log = replay->log();
    EXPECT_EQ(count_of(log, "EVENT DETECTED"), 1) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex("\n\n\nEVENT DETECTED      Thu Oct  1 00:02:[23][0-9]\\.[0-9]{3} GMT\n")))
        << log;
    auto events = replay->files_matching("12010010[0-9A-Z]\\.WVW");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(has(log, "\nEvent saved in: C:" + events[0] + " \n")) << log;
    EXPECT_TRUE(has(log, "..... End of session .....")) << log;
}

// The automatic scale of every channel, with the window it was measured on and
// its noise, is a diagnostic: always in the log, on the screen only with /D.
TEST_F(WestmorlandReplay, ScaleOfEveryChannelIsLoggedAndShownWithD) {
    const std::regex line("Replay scale of channel ([0-9]+), CI\\.([A-Z0-9]+)\\.\\.HHZ: ([0-9.e+-]+) A/D counts per count, "
                          "noise ([0-9.e+-]+) counts in 2020-10-01 00:00:00\\.008 UTC \\+ 60\\.000 s\\.\n");
    std::smatch setting;
    const std::string settings = platform_settings();
    ASSERT_TRUE(std::regex_search(settings, setting, std::regex("\nnoise_level = ([0-9.]+)\n")));
    const double noise_level = std::stod(setting[1]);
    auto scales = [&](const std::string& text) {
        std::vector<std::string> found;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) {
            const std::smatch& m = *it;
            EXPECT_NEAR(std::stod(m[3]) * std::stod(m[4]), noise_level, 0.01 * noise_level) << m[0];
            found.push_back(m[1].str() + " " + m[2].str());
        }
        return found;
    };
    std::vector<std::string> expected;
    for (const auto& [station, position] : hhz_stations()) expected.push_back(std::to_string(expected.size()) + " " + station);
    EXPECT_EQ(scales(replay->log()), expected);
    EXPECT_TRUE(scales(replay->run.out).empty()) << replay->run.out;

    westmorland_replay diagnostic({"QUAKREC.INP", "/D"});
    ASSERT_EQ(diagnostic.run.status, 0) << diagnostic.run.out << diagnostic.run.err;
    EXPECT_EQ(scales(diagnostic.run.out), expected);
}

TEST_F(WestmorlandReplay, EarthquakeIsDeclaredOnItsFirstArrivalsAndPickedOnSixStationsOrMore) {
    recorded_event event = read_event();
    ASSERT_FALSE(event.name.empty());
    EXPECT_EQ(event.recorder.kind, 'e');
    EXPECT_GT(event.start, quake_window_start) << qkfile::utc_text(event.start);
    EXPECT_LT(event.start, quake_window_end) << qkfile::utc_text(event.start);
    EXPECT_LE(event.first_data, event.start - pre_event_time);

    // Arrivals in time order at distinct stations of the network, all of this
    // earthquake: no trigger left over from the small events before it.
    auto stations = hhz_stations();
    ASSERT_EQ(stations.size(), 16u);
    ASSERT_GE(event.arrivals.size(), 6u);
    std::vector<std::string> picked;
    bool declaring_picked = false;
    for (size_t i = 0; i < event.arrivals.size(); ++i) {
        const pick_rec& arrival = event.arrivals[i];
        std::string station = station_of(arrival.id);
        SCOPED_TRACE(station);
        EXPECT_EQ(stations.count(station), 1u);
        EXPECT_EQ(std::string(arrival.id.network, 2), "CI");
        EXPECT_EQ(arrival.id.component, 'Z');
        EXPECT_GT(arrival.time, quake_window_start) << qkfile::utc_text(arrival.time);
        EXPECT_LT(arrival.time, quake_window_end) << qkfile::utc_text(arrival.time);
        if (i > 0) {
            EXPECT_GE(arrival.time, event.arrivals[i - 1].time);
        }
        if (station == event.declaring) {
            declaring_picked = true;
            EXPECT_EQ(arrival.time, event.start);
        }
        picked.push_back(station);
    }
    EXPECT_TRUE(declaring_picked) << event.declaring;
    std::sort(picked.begin(), picked.end());
    EXPECT_EQ(std::adjacent_find(picked.begin(), picked.end()), picked.end());
    // No coda is quiet again before the event ends: the recording stops 40 s
    // after the first P, and its background alone often peaks above three
    // times the quiet level the channels triggered with.
    EXPECT_EQ(event.durations, 0);
}

TEST_F(WestmorlandReplay, LocationLiesInsideTheNetworkBeforeItsArrivalsAndIsListedInTheLog) {
    recorded_event event = read_event();
    ASSERT_EQ(event.locations.size(), 1u);
    ASSERT_FALSE(event.arrivals.empty());
    const location_rec& location = event.locations[0];
    EXPECT_EQ(location.event_id, event.recorder.event_id);
    EXPECT_EQ(location.arrivals68, static_cast<int16_t>(event.arrivals.size()));

    double south = 90, north = -90, west = 180, east = -180;
    for (const auto& [name, position] : hhz_stations()) {
        south = std::min(south, position.latitude);
        north = std::max(north, position.latitude);
        west = std::min(west, position.longitude);
        east = std::max(east, position.longitude);
    }
    EXPECT_GT(location.latitude, south);
    EXPECT_LT(location.latitude, north);
    EXPECT_GT(location.longitude, west);
    EXPECT_LT(location.longitude, east);
    // The waves cross the network in well under ten seconds.
    EXPECT_LT(location.origin_time, event.arrivals.front().time) << qkfile::utc_text(location.origin_time);
    EXPECT_GT(location.origin_time, event.arrivals.front().time - 10.0) << qkfile::utc_text(location.origin_time);
    // Without coda durations, no magnitude.
    EXPECT_EQ(location.magnitude_flag, -32767);
    EXPECT_EQ(location.durations80, -32767);
    EXPECT_EQ(location.magnitude, -32767.0F);

    // The listing line of the same solution, after the time of its origin,
    // with a blank MAG column.
    char tail[96];
    std::snprintf(tail, sizeof tail, "  %6.3f N  %7.3f W  %7.2f     %2d %4.1f\n", location.latitude,
                  -location.longitude, static_cast<double>(location.depth), location.arrivals68,
                  static_cast<double>(location.rms));
    std::string log = replay->log();
    EXPECT_TRUE(has(log, "DATE        ORIGIN        LAT       LONG       DEPTH   MAG  NO RMS  ERH  ERZ QM\n"
                         "Oct  1 2020 00:02:"))
        << log;
    EXPECT_TRUE(has(log, tail)) << tail << log;
}

#ifdef QUAKREC_EXPORT_TOOL
TEST_F(WestmorlandReplay, QuakeMLExportHoldsTheSameOriginAndPicks) {
    recorded_event event = read_event();
    ASSERT_EQ(event.locations.size(), 1u);
    const location_rec& location = event.locations[0];
    auto exported = run_program(QUAKREC_EXPORT_TOOL, {"quakeml", event.name, "-o", "westmorland.xml", "--force"},
                                replay->directory.path());
    ASSERT_EQ(exported.status, 0) << exported.out << exported.err;
    std::string document = read_file(replay->directory.file("westmorland.xml"));

    size_t origin = document.find("<origin ");
    ASSERT_NE(origin, std::string::npos) << document;
    EXPECT_NEAR(iso_seconds(value_of(document, "time", origin)), location.origin_time, 1e-5);
    EXPECT_NEAR(std::stod(value_of(document, "latitude", origin)), location.latitude, 1e-9);
    EXPECT_NEAR(std::stod(value_of(document, "longitude", origin)), location.longitude, 1e-9);
    EXPECT_EQ(count_of(document, "<arrival publicID="), static_cast<int>(event.arrivals.size()));

    // Every pick of the file, by station and time.
    std::map<std::string, double> picks;
    for (size_t at = document.find("<pick publicID="); at != std::string::npos;
         at = document.find("<pick publicID=", at + 1)) {
        std::string pick = document.substr(at, document.find("</pick>", at) - at);
        std::smatch station;
        ASSERT_TRUE(std::regex_search(pick, station, std::regex("stationCode=\"([A-Z0-9]+)\""))) << pick;
        picks[station[1]] = iso_seconds(value_of(pick, "time", 0));
    }
    EXPECT_EQ(count_of(document, "<pick publicID="), static_cast<int>(event.arrivals.size()));
    ASSERT_EQ(picks.size(), event.arrivals.size());
    for (const auto& arrival : event.arrivals) {
        std::string station = station_of(arrival.id);
        ASSERT_EQ(picks.count(station), 1u) << station;
        EXPECT_NEAR(picks[station], arrival.time, 1e-5) << station;
    }
}

// The event's traces with the trigger's picks and the refined onsets, kept in
// the build's test artefacts for a person to compare with the example's table:
// every refined onset in the window is a line of its colour over its channel.
TEST_F(WestmorlandReplay, PlotMarksTheRefinedOnsetsBesideTheTriggersPicks) {
    const recorded_event recorded = read_event();
    const std::string directory = QUAKREC_TEST_ARTEFACTS;
    std::filesystem::create_directories(directory);
    const std::string png = directory + "/westmorland-refined.png";
    const auto plotted = run_program(QUAKREC_EXPORT_TOOL,
                                     {"plot", recorded.name, "--refine", "--velocity", "6.0", "--from", "5", "--to",
                                      "25", "-o", png, "--force"},
                                     replay->directory.path());
    ASSERT_EQ(plotted.status, 0) << plotted.out << plotted.err;
    const testing_support::rgb_image image = testing_support::read_png(png);
    ASSERT_GT(image.width, 0);

    const qkexport::event_data event = qkexport::load_event(replay->directory.file(recorded.name));
    qkexport::plot_options window;
    window.from = 5.0;
    window.to = 25.0;
    const qkexport::plot_layout layout = qkexport::layout_plot(event, window);
    const qkexport::refined_origin refined = qkexport::refine_event(event, {vm_halfspace(6.0), {}});
    ASSERT_TRUE(refined.located);
    int marked = 0;
    for (const qkexport::refined_pick& p : refined.picks) {
        if (p.time < layout.from || p.time > layout.to) continue;
        const int x = layout.x_of(p.time);
        const int top = layout.band_top(p.channel_index);
        int coloured = 0;
        for (int y = top + 1; y < top + layout.channel_height - 1; ++y)
            coloured += image.is(x, y, 200, 0, 200) || image.is(x, y, 230, 120, 0) ? 1 : 0;
        EXPECT_GT(coloured, layout.channel_height / 3) << "channel " << p.channel_index << " at " << p.time;
        ++marked;
    }
    EXPECT_GE(marked, 8);
}
#endif

// The log's name for a day: years since 1900, month and day.
std::string log_name(std::time_t t) {
    std::tm day{};
    gmtime_r(&t, &day);
    char name[48];
    std::snprintf(name, sizeof name, "%d%02d%02d.LOG", day.tm_year, day.tm_mon + 1, day.tm_mday);
    return name;
}

// A replay that cannot start ends with the error it leads to, its cause shown
// and logged first, in the log of the day the data clock starts: the
// recording's when it could be read, otherwise that of the start of the run.
TEST(ReplayThatCannotStart, ShowsAndLogsWhyInTheLogOfTheDataClocksDay) {
    const std::string bom = recordings + "/mseed/CI.BOM.2020-10-01T00:00.mseed";
    struct {
        const char* name;
        std::string source;
        std::string control_extra;
        std::string cause;
        std::string error;
        bool recording_read;
    } cases[] = {
        {"MissingFile", "files = missing.mseed\nchannel0 = CI.BOM..HHZ\n", "",
         "A/D board: miniSEED file missing.mseed: cannot be opened (No such file or directory)\n",
         "ERROR 112: ATLAB device driver not found.\n", false},
        {"UnknownChannel", "files = " + bom + "\nchannel0 = CI.XYZ..HHZ\n", "",
         "A/D board: miniSEED stream CI.XYZ..HHZ (board channel 0) is missing: it is in none of the files\n",
         "ERROR 112: ATLAB device driver not found.\n", false},
        {"WrongRate", "files = " + bom + "\nchannel0 = CI.BOM..HHZ\n", "DigitizationRate = 50.0;",
         "A/D board: miniSEED stream CI.BOM..HHZ (board channel 0) is sampled at 100 per second, the board at 50 "
         "per channel (DigitizationRate)\n",
         "ERROR 111: A/D error -- i/o not in progress.\n", true},
    };
    for (const auto& c : cases) {
        e2e::session_setup setup;
        setup.control_extra = c.control_extra;
        setup.platform_extra = "[source]\nkind = mseed\n" + c.source;
        const std::time_t before = std::time(nullptr);
        e2e::session_run run(setup);
        const std::time_t after = std::time(nullptr);
        const auto& r = run.result();
        EXPECT_EQ(r.status, 1) << c.name;
        const size_t shown = r.out.find(c.cause);
        EXPECT_NE(shown, std::string::npos) << c.name << "\n" << r.out << r.err;
        EXPECT_LT(shown, r.out.find(c.error)) << c.name << "\n" << r.out;
        std::string log;
        if (c.recording_read) {
            log = read_file(run.file("1201001.LOG"));
        } else {
            for (std::time_t t : {before, after}) {
                log = read_file(run.file(log_name(t)));
                if (!log.empty()) break;
            }
        }
        const size_t logged = log.find(c.cause);
        EXPECT_NE(logged, std::string::npos) << c.name << "\n" << log;
        EXPECT_LT(logged, log.find(c.error)) << c.name << "\n" << log;
    }
}

}  // namespace

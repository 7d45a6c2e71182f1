// Alerts in whole runs: a program that records its arguments and environment
// sees the three stages of a located event with the facts of its file, even
// where the file's path holds shell syntax that a shell would run; programs
// that hang, fail or are missing are reported and the recording goes on.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "event_data.h"
#include "quakeml_export.h"
#include "session_run.h"

namespace {

using e2e::session_run;
using e2e::session_setup;
using testing_support::file_exists;
using testing_support::read_file;
using testing_support::write_file;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Counts overlapping matches too, since the search goes on one character after each hit: "aa" is
// found twice in "aaa".
size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A directory name that would run commands if it ever reached a shell.
const std::string shell_syntax = "ev $(touch INJECTED)`touch INJECTED`&x'q\"|y";

// A run with one quake, 60 s into 150 s of data. The control file stores events on D:, and the
// platform settings map D to the directory with the shell syntax, so the event file's real path
// contains it. alert_settings must be lines of the [alert] section, because they are appended
// straight after its command line.
session_setup located_quake(const std::string& alert_program, const std::string& alert_settings) {
    session_setup setup;
    setup.scenario = "start 1991-03-15T12:00:00\nend +150\nquake 1991-03-15T12:01:00.0 34.00 -118.00 8.0 2.0\n";
    setup.control_extra = "PathName = \"D:\";";
    setup.directories = {shell_syntax};
    setup.platform_extra = "[drives]\nD = " + shell_syntax + "\n[alert]\ncommand = ./alert.sh\n" + alert_settings;
    // The program text is captured by value: the hook runs after this function has returned, when
    // a reference to the parameter would be dangling.
    setup.before_run = [alert_program](const std::string& directory) {
        write_file(directory + "/alert.sh", alert_program);
        // Without the execute bit every case would fail on permissions, and IsNoProgram could not
        // reach its "Exec format error".
        chmod((directory + "/alert.sh").c_str(), 0755);
    };
    return setup;
}

// One run of the program: its argument count and its QUAKREC_ variables.
struct alert_run {
    int arguments = -1;
    std::map<std::string, std::string> facts;
};

// A line such as "-- 0" opens a run and gives its argument count; the NAME=value lines up to the
// next such line are its facts. Lines before the first header are dropped.
std::vector<alert_run> read_runs(const std::string& text) {
    std::vector<alert_run> runs;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("-- ", 0) == 0) {
            runs.emplace_back();
            runs.back().arguments = std::stoi(line.substr(3));
        } else if (!runs.empty() && line.find('=') != std::string::npos) {
            // Cut at the first '=', so a value that holds another one stays whole.
            runs.back().facts[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
        }
    }
    return runs;
}

TEST(Alert, ThreeStagesOfALocatedEventWithItsFactsAndNoShell) {
    // The three runs share alerts.txt, so each appends to it. QUAKREC_PLATFORM is filtered out and
    // does not count among the 16 facts expected below. The last echo goes to standard output,
    // which the recorder must copy into its log.
    const std::string records_itself =
        "#!/bin/sh\n"
        "{ echo \"-- $#\"; env | grep '^QUAKREC_' | grep -v '^QUAKREC_PLATFORM='; } >> alerts.txt\n"
        "echo \"seen $QUAKREC_STAGE\"\n";
    session_run run(located_quake(records_itself, ""));
    ASSERT_EQ(run.result().status, 0) << run.result().out;
    const std::string event_file = run.path() + "/" + shell_syntax + "/91031500.WVM";
    const qkexport::event_data event = qkexport::load_event(event_file);
    // The later stages dereference event.location, so the test has to stop here if there is none.
    ASSERT_TRUE(event.located());

    const std::vector<alert_run> runs = read_runs(read_file(run.file("alerts.txt")));
    ASSERT_EQ(runs.size(), 3u) << read_file(run.file("alerts.txt"));
    const char* const stages[] = {"declared", "located", "closed"};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(stages[i]);
        const alert_run& r = runs[i];
        EXPECT_EQ(r.arguments, 0);
        EXPECT_EQ(r.facts.size(), 16u);
        EXPECT_EQ(r.facts.at("QUAKREC_STAGE"), stages[i]);
        EXPECT_EQ(r.facts.at("QUAKREC_EVENT_FILE"), event_file);
        // Arrivals may still be added after the first alert, so "declared" is only held to a
        // range; the later stages must give the file's full count.
        const int arrivals = std::stoi(r.facts.at("QUAKREC_ARRIVALS"));
        EXPECT_GE(arrivals, 1);
        EXPECT_LE(arrivals, static_cast<int>(event.arrivals.size()));
        if (i == 0) {
            // The variables must be there but empty: at() throws for a missing one, which fails
            // the test as well.
            for (const char* unknown : {"QUAKREC_ORIGIN_TIME", "QUAKREC_LATITUDE", "QUAKREC_LONGITUDE",
                                        "QUAKREC_DEPTH_KM", "QUAKREC_MAGNITUDE"})
                EXPECT_EQ(r.facts.at(unknown), "") << unknown;
            continue;
        }
        const location_rec& l = *event.location;
        EXPECT_EQ(r.facts.at("QUAKREC_ORIGIN_TIME"), qkexport::iso_time(l.origin_time));
        // Half a unit of the last decimal expected: 34.123456 given as 34.12346 is off by 0.000004
        // and passes. Depth is held to three decimals and magnitude to two in the same way.
        EXPECT_NEAR(std::stod(r.facts.at("QUAKREC_LATITUDE")), l.latitude, 0.5e-5);
        EXPECT_NEAR(std::stod(r.facts.at("QUAKREC_LONGITUDE")), l.longitude, 0.5e-5);
        EXPECT_NEAR(std::stod(r.facts.at("QUAKREC_DEPTH_KM")), l.depth, 0.5e-3);
        ASSERT_TRUE(event.has_magnitude());
        EXPECT_NEAR(std::stod(r.facts.at("QUAKREC_MAGNITUDE")), l.magnitude, 0.5e-2);
        EXPECT_EQ(arrivals, static_cast<int>(event.arrivals.size()));
    }
    // The touch would leave its file in the working directory of whatever shell ran it, so both
    // likely places are checked.
    EXPECT_FALSE(file_exists(run.file("INJECTED")));
    EXPECT_FALSE(file_exists(run.file(shell_syntax + "/INJECTED")));

    const std::string log = run.log();
    EXPECT_FALSE(has(log, "WARNING")) << log;
    for (const char* stage : stages) {
        const std::string what = std::string("./alert.sh (") + stage + " D:91031500.WVM)";
        EXPECT_TRUE(has(log, "alert: " + what + " ended with status 0\n")) << log;
        EXPECT_TRUE(has(log, "alert: output of " + what + ":\nseen " + stage + "\n")) << log;
    }
}

// Processes of a process group that have not ended (a zombie has).
int live_processes_of_group(int group) {
    int live = 0;
    for (const std::string& entry : testing_support::list_directory("/proc")) {
        if (entry.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_file("/proc/" + entry + "/stat");
        // The command name stands in parentheses and may itself hold blanks or a ')', so the
        // fields are counted from the last one: state, parent, process group.
        const size_t after_name = stat.rfind(')');
        if (after_name == std::string::npos) continue;
        std::istringstream fields(stat.substr(after_name + 1));
        char state = 0;
        int parent = 0, process_group = 0;
        fields >> state >> parent >> process_group;
        if (process_group == group && state != 'Z' && state != 'X') ++live;
    }
    return live;
}

struct failing_alert {
    const char* name;
    const char* program;   // alert.sh
    const char* settings;  // [alert] lines
    const char* warning;   // after "WARNING: alert: ./alert.sh (STAGE D:91031500.WVM)"
};

class AlertFault : public ::testing::TestWithParam<failing_alert> {};

// Every stage of the event is reported, and the event is recorded and closed.
TEST_P(AlertFault, IsReportedForEachStageAndTheRecordingGoesOn) {
    const failing_alert& fault = GetParam();
    session_run run(located_quake(fault.program, fault.settings));
    ASSERT_EQ(run.result().status, 0) << run.result().out;
    const std::string log = run.log();
    EXPECT_TRUE(has(log, "Event saved in: D:91031500.WVM")) << log;
    // Exactly one warning a stage; the loop below then checks the text of each, in the log and on
    // the screen.
    EXPECT_EQ(occurrences(log, "WARNING: alert: "), 3u) << log;
    for (const char* stage : {"declared", "located", "closed"}) {
        const std::string line =
            std::string("WARNING: alert: ./alert.sh (") + stage + " D:91031500.WVM)" + fault.warning + "\n";
        EXPECT_TRUE(has(log, line)) << line << log;
        EXPECT_TRUE(has(run.result().out, line));
    }
    // A stopped program is gone with everything it started, before it could
    // go on.
    std::istringstream leaders(read_file(run.file("pids.txt")));
    // Each number is the script's own pid ($$), taken here as the id of its process group, so the
    // sleep that a hanging script started is counted too.
    for (int leader; leaders >> leader;) EXPECT_EQ(live_processes_of_group(leader), 0) << leader;
    EXPECT_FALSE(file_exists(run.file("went_on.txt")));
}

// Hangs is stopped at 0.3 s, long before its sleep of 60 s could end and let it write went_on.txt.
// IsNoProgram has no "#!" line, so the system refuses to execute it; a shell would have tried to
// read it as a script.
INSTANTIATE_TEST_SUITE_P(
    Programs, AlertFault,
    ::testing::Values(
        failing_alert{"Hangs", "#!/bin/sh\necho $$ >> pids.txt\nsleep 60\necho >> went_on.txt\n",
                      "timeout_seconds = 0.3\n", " was stopped after 0.3 s"},
        failing_alert{"Fails", "#!/bin/sh\necho $$ >> pids.txt\nexit 3\n", "", " ended with status 3"},
        failing_alert{"IsNoProgram", "not a program\n", "", " cannot be started: Exec format error"}),
    [](const ::testing::TestParamInfo<failing_alert>& info) { return std::string(info.param.name); });

}  // namespace

// Exports at event close in a whole run: each event's miniSEED, QuakeML and
// plot and the day's catalogue appear beside each other, byte for byte what
// quakrec-export makes of the same event files afterwards, and the QuakeML
// validates against the official schema.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "session_run.h"

namespace {

using e2e::session_run;
using e2e::session_setup;
using testing_support::find_program;
using testing_support::list_directory;
using testing_support::read_file;
using testing_support::run_program;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(EventExport, EveryClosedEventAndItsDayAreExportedAsTheToolExportsThem) {
    session_setup setup;
    setup.scenario =
        "start 1991-03-15T12:00:00\nend +300\nquake 1991-03-15T12:01:00.0 34.00 -118.00 8.0 2.0\n"
        "quake 1991-03-15T12:03:30.0 34.10 -117.95 6.0 2.2\n";
    setup.keys = "270 CTRL_F\n280 CTRL_F\n";  // a free run, which is no event
    setup.platform_extra = "[export]\ndirectory = exports\n";
    session_run run(setup);
    ASSERT_EQ(run.result().status, 0) << run.result().out;
    EXPECT_FALSE(has(run.log(), "WARNING")) << run.log();
    EXPECT_TRUE(has(run.log(), "export: 91031501.WVM as .mseed, .xml and .png; 1991-03-15.xml with 2 events\n"))
        << run.log();

    std::vector<std::string> exported = list_directory(run.file("exports"));
    std::sort(exported.begin(), exported.end());
    const std::vector<std::string> expected = {"1991-03-15.xml",   "91031500.WVM.mseed", "91031500.WVM.png",
                                               "91031500.WVM.xml", "91031501.WVM.mseed", "91031501.WVM.png",
                                               "91031501.WVM.xml"};
    EXPECT_EQ(exported, expected);

    for (const std::string event : {"91031500.WVM", "91031501.WVM"}) {
        for (const std::string command : {"mseed", "quakeml", "plot"}) {
            SCOPED_TRACE(event + " " + command);
            const std::string extension = command == "mseed" ? ".mseed" : command == "plot" ? ".png" : ".xml";
            const auto made = run_program(QUAKREC_EXPORT_TOOL, {command, event, "-o", "tool" + extension}, run.path());
            ASSERT_EQ(made.status, 0) << made.err;
            EXPECT_EQ(read_file(run.file("exports/" + event + extension)), read_file(run.file("tool" + extension)));
            std::remove(run.file("tool" + extension).c_str());
        }
    }
    // The run's directory holds the day's two events and the free run.
    const auto all = run_program(QUAKREC_EXPORT_TOOL, {"quakeml", "--all", ".", "--skip-damaged", "-o", "day.xml"},
                                 run.path());
    ASSERT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(read_file(run.file("exports/1991-03-15.xml")), read_file(run.file("day.xml")));

    const std::string xmllint = find_program("xmllint");
    if (xmllint.empty()) GTEST_SKIP() << "xmllint is not installed (scripts/install-deps.sh installs it)";
    for (const std::string document : {"exports/91031500.WVM.xml", "exports/1991-03-15.xml"}) {
        const auto valid = run_program(
            xmllint, {"--noout", "--schema", std::string(QUAKREC_STANDARDS) + "/QuakeML-1.2.xsd", document},
            run.path());
        EXPECT_EQ(valid.status, 0) << document << "\n" << valid.out << valid.err;
    }
}

}  // namespace

// Whole sessions and the station file: a channel whose station is not in
// STATION.@@@ is named at start-up.
#include <gtest/gtest.h>

#include <string>

#include "session_run.h"

namespace {

int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(StationFile, MisspeltStationIsNamedOnScreenAndInTheLog) {
    e2e::session_setup setup;
    setup.control = e2e::control_file(16, "");
    auto change = [&](const std::string& from, const std::string& to) {
        size_t at = setup.control.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        setup.control.replace(at, from.size(), to);
    };
    change("StName = CEDR,", "StName = CEDER,");
    change("StName = PINE, Component = 'Z'", "StName = PINE, Component = 'N'");
    e2e::session_run run(setup);
    ASSERT_EQ(run.result().status, 1) << run.result().out << run.result().err;

    const std::string misspelt = "WARNING: Station OBSV CEDER Z of channel 2 not found in STATION.@@@.\n";
    const std::string component = "WARNING: Station OBSV PINE N of channel 15 not found in STATION.@@@.\n";
    const std::string& screen = run.result().out;
    const std::string log = run.log();
    for (const std::string* text : {&screen, &log}) {
        EXPECT_EQ(count_of(*text, misspelt), 1) << *text;
        EXPECT_EQ(count_of(*text, component), 1) << *text;
        EXPECT_EQ(count_of(*text, "not found in STATION.@@@"), 2) << *text;
    }
    // Before the parameter table, while the screen is still text.
    EXPECT_LT(screen.find(misspelt), screen.find("Bell      DSP"));
}

}  // namespace

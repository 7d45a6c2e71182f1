#include "reboot/reboot.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "acquisition/board.h"
#include "acquisition/buffer_manager.h"
#include "display/status.h"
#include "foundation/stations.h"
#include "foundation/time_utils.h"
#include "location/log_file.h"
#include "platform/atlab/virtual_board.h"
#include "platform/bios/restart.h"
#include "platform/settings/settings.h"
#include "session/session.h"
#include "acquisition_stack.h"
#include "test_support.h"
#include "scripted_source.h"

namespace {

std::string time_text() {
    char text[16];
    reboot_time_text(text);
    return text;
}

TEST(RebootSchedule, InitialiserAndSetters) {
    set_reboot_time(1, 2, 3);
    set_autoreboot(1);
    autoreboot_init();
    EXPECT_EQ(autoreboot_flag(), 0);
    EXPECT_EQ(reboot_seconds(), 0.0);
    EXPECT_EQ(time_text(), "00:00:00");

    set_reboot_time(2, 30, 0);
    EXPECT_EQ(time_text(), "02:30:00");
    EXPECT_EQ(reboot_seconds(), 9000.0);
    set_reboot_time(23, 59, 59);
    EXPECT_EQ(reboot_seconds(), 86399.0);
    // No range check.
    set_reboot_time(25, 61, 70);
    EXPECT_EQ(time_text(), "25:61:70");
    EXPECT_EQ(reboot_seconds(), 25 * 3600.0 + 61 * 60.0 + 70.0);
}

TEST(RebootSchedule, TextOfAnyTimeFitsTwelveBytes) {
    set_reboot_time(-32768, 32767, -1);
    char text[16];
    std::fill(text, text + 16, '#');
    reboot_time_text(text);
    EXPECT_STREQ(text, "-32768:3276");
    EXPECT_EQ(text[12], '#');
    EXPECT_EQ(reboot_seconds(), -32768 * 3600.0 + 32767 * 60.0 - 1.0);
}

TEST(RebootSchedule, ToggleTurnsAnyOtherValueToZero) {
    autoreboot_init();
    toggle_autoreboot();
    EXPECT_EQ(autoreboot_flag(), 1);
    toggle_autoreboot();
    EXPECT_EQ(autoreboot_flag(), 0);
    set_autoreboot(7);
    toggle_autoreboot();
    EXPECT_EQ(autoreboot_flag(), 0);
}

// ---- the daily check, on the real acquisition stack

constexpr double midnight = 668995200.0;  // 15 March 1991 00:00:00 GMT
constexpr double day = 86400.0;
constexpr double buffer_seconds = 2.0;    // 256 samples per channel at 128 per second

double at(int hour, int minute, double second) { return hour * 3600.0 + minute * 60.0 + second; }

// Zero volts on every channel from a chosen start time on.
// One check of the schedule: the cycles that come before it and whether
// autoreboot is on when it runs.
struct check_step {
    int cycles;
    int16_t enabled = 1;
};

struct check_case {
    const char* what;
    double start;  // time of day of the first sample, seconds after midnight
    int16_t hour, minute, second;
    std::vector<check_step> steps;
    int restart_at;  // the check (from 1) that restarts, 0 for none
};

class RebootCheck : public ::testing::Test {
protected:
    // The child of a death test must see this test's directory, board and
    // schedule: it is forked, not started afresh.
    void SetUp() override {
        style_ = ::testing::FLAGS_gtest_death_test_style;
        ::testing::FLAGS_gtest_death_test_style = "fast";
        u_set_gmt();
        platform::restart_reset();
        platform::settings().restart.action = platform::restart_kind::exit;
        platform::settings().clock.calendar = platform::clock_kind::data;
        platform::settings().board.pacing = platform::pacing_kind::fast;
        verbose = 0;
        l_clear_log_path();
        s_status_init();
        st_set_network_name("NET");
        autoreboot_init();
    }
    void TearDown() override {
        dt_stop_acquisition();
        dm_release_all();
        platform::board_reset();
        ::testing::FLAGS_gtest_death_test_style = style_;
    }

    // Two channels at 128 per second: every buffer ends exactly two seconds
    // after the one before.
    static void start_acquisition(double first_sample) {
        platform::board_reset();
        platform::board_use_source(testing_support::scripted_source::of_counts(testing_support::zero_volts(), first_sample));
        dt_reset_command_line();
        dm_set_defaults();
        dt_initialize_board();
        for (int16_t c = 0; c < 2; ++c) dt_add_channel(c, 0);
        dt_set_rate(128.0);
        dt_set_channel_blocksize(256);
        dm_set_pre_event_time(0.0);
        testing_support::start_acquisition_stack();
    }

    static void cycle() {
        testing_support::take_next_buffer();
    }

    // Runs the steps and prints every check as it happens: "check N: " and
    // its result, which a restart cuts short with the restart layer's line.
    [[noreturn]] static void run_checks(const std::vector<check_step>& steps) {
        int number = 0;
        for (const check_step& step : steps) {
            for (int n = 0; n < step.cycles; ++n) cycle();
            set_autoreboot(step.enabled);
            std::printf("check %d: ", ++number);
            std::fflush(stdout);
            std::printf("%d\n", check_autoreboot());
        }
        std::fflush(stdout);
        std::exit(0);
    }

    static std::string expected_output(const check_case& c) {
        std::string out;
        const int last = c.restart_at != 0 ? c.restart_at : static_cast<int>(c.steps.size());
        for (int n = 1; n <= last; ++n) {
            out += "check " + std::to_string(n) + ": ";
            out += n == c.restart_at ? "Restart requested\n" : "0\n";
        }
        return "^" + out + "$";
    }

    void expect_checks(const check_case& c) {
        SCOPED_TRACE(c.what);
        autoreboot_init();
        set_reboot_time(c.hour, c.minute, c.second);
        start_acquisition(midnight + c.start);
        EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR(run_checks(c.steps)),
                    ::testing::ExitedWithCode(c.restart_at != 0 ? platform::restart_exit_status : 0),
                    expected_output(c));
        dt_stop_acquisition();
        dm_release_all();
    }

    testing_support::scratch_directory dir;

private:
    std::string style_;
};

TEST_F(RebootCheck, TheDataPassingTheRebootTimeRestarts) {
    // Readings are the ends of the newest data: start + 2 s per cycle.
    const check_case cases[] = {
        {"default time, readings 23:59:57, 23:59:59, 00:00:01", at(23, 59, 55), 0, 0, 0, {{1}, {1}, {1}}, 3},
        {"default time, a reading at midnight itself", at(23, 59, 54), 0, 0, 0, {{1}, {1}, {1}}, 3},
        {"23:59:59, checks at 23:59:58 and 00:00:02", at(23, 59, 56), 23, 59, 59, {{1}, {2}}, 2},
        {"02:30:00 passed during the day", at(2, 29, 55), 2, 30, 0, {{1}, {1}, {1}, {1}}, 3},
        {"a reboot time the data do not reach", at(2, 29, 55), 2, 30, 0, {{1}, {1}}, 0},
        // Nothing checks the time as set: beyond a day it is passed at every midnight.
        {"25:00:00 during the day", at(12, 0, 0), 25, 0, 0, {{1}, {4}, {4}}, 0},
        {"25:00:00 across midnight", at(23, 59, 50), 25, 0, 0, {{1}, {4}, {4}}, 2},
    };
    for (const check_case& c : cases) expect_checks(c);
}

TEST_F(RebootCheck, BothEndsOfTheSpanBetweenTwoReadingsCount) {
    const check_case cases[] = {
        {"reboot time equals the newer reading", at(11, 59, 56), 12, 0, 0, {{1}, {1}}, 2},
        {"reboot time equals the older reading", at(11, 59, 58), 12, 0, 0, {{1}, {1}}, 2},
        {"reboot time just before the older reading", at(11, 59, 58), 11, 59, 59, {{1}, {1}}, 0},
        {"reboot time just after the newer reading", at(11, 59, 56), 12, 0, 1, {{1}, {1}}, 0},
        {"midnight: equals the older reading", at(23, 59, 56), 23, 59, 58, {{1}, {2}}, 2},
        {"midnight: equals the newer reading", at(23, 59, 56), 0, 0, 2, {{1}, {2}}, 2},
        {"midnight: before the older reading", at(23, 59, 56), 23, 59, 57, {{1}, {2}}, 0},
        {"midnight: after the newer reading", at(23, 59, 56), 0, 0, 3, {{1}, {2}}, 0},
    };
    for (const check_case& c : cases) expect_checks(c);
}

TEST_F(RebootCheck, FractionOfASecondOfTheReadingsIsKept) {
    const check_case cases[] = {
        {"12:00:00 before readings 12:00:00.5 and 12:00:02.5", at(11, 59, 58.5), 12, 0, 0, {{1}, {1}}, 0},
        {"12:00:00 between readings 11:59:59.5 and 12:00:01.5", at(11, 59, 57.5), 12, 0, 0, {{1}, {1}}, 2},
        {"12:00:02 after readings 11:59:59.5 and 12:00:01.5", at(11, 59, 57.5), 12, 0, 2, {{1}, {1}}, 0},
    };
    for (const check_case& c : cases) expect_checks(c);
}

TEST_F(RebootCheck, FirstCheckOnlyTakesAReading) {
    // Before the first reading the older one is 0.0, so comparing at the
    // first check would take 00:00:00 .. 12:00:04 as passed.
    const check_case cases[] = {
        {"first reading exactly at the reboot time", at(11, 59, 58), 12, 0, 0, {{1}}, 0},
        {"first reading long after the start of the day", at(11, 59, 58), 12, 0, 0, {{3}, {1}}, 0},
        {"first reading just after midnight", at(0, 0, 0), 0, 0, 1, {{1}, {1}}, 0},
        // Checks while autoreboot is off are no readings: the first comes later.
        {"off until after the reboot time", at(11, 59, 54), 12, 0, 0, {{1, 0}, {1, 0}, {1, 0}, {1}, {1}}, 0},
    };
    for (const check_case& c : cases) expect_checks(c);
}

TEST_F(RebootCheck, ChecksWhileOffKeepTheOldReading) {
    // 12:00:00 goes by while autoreboot is off; the first check after it is
    // switched on again compares with the reading from before.
    const check_case cases[] = {
        {"off across the reboot time, then on", at(11, 59, 50), 12, 0, 0,
         {{1}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {1}}, 8},
        {"off across midnight, then on", at(23, 59, 50), 0, 0, 0,
         {{1}, {2, 0}, {2, 0}, {2, 0}, {1}}, 5},
        {"never on", at(11, 59, 54), 12, 0, 0, {{1, 0}, {1, 0}, {1, 0}, {1, 0}}, 0},
    };
    for (const check_case& c : cases) expect_checks(c);
}

TEST_F(RebootCheck, ReadingsPastTheLastThirtyTwoBitSecondKeepTheirTimeOfDay) {
    // Readings 03:14:07 and 03:14:09 on 19 January 2038: the second lies past
    // what a signed 32-bit count of seconds holds.
    const double to_19_january_2038 = 2147472000.0 - midnight;
    const check_case cases[] = {
        {"03:14:09 reached", to_19_january_2038 + at(3, 14, 5), 3, 14, 9, {{1}, {1}}, 2},
        {"12:00:00 still ahead", to_19_january_2038 + at(3, 14, 5), 12, 0, 0, {{1}, {1}}, 0},
    };
    for (const check_case& c : cases) expect_checks(c);
}

TEST_F(RebootCheck, TheRestartIsLoggedFirst) {
    // The restart comes at 00:00:02 on 16 March: the new day's log holds
    // nothing but its line.
    const check_case restarting = {"23:59:59", at(23, 59, 56), 23, 59, 59, {{1}, {2}}, 2};
    expect_checks(restarting);
    EXPECT_TRUE(std::regex_match(testing_support::read_file(dir.file("910316.LOG")),
                                 std::regex("\n\\*\\*\\*   00:00:0[0-9]\\.[0-9]{3} \\*\\*\\*\n"
                                            "Restarting the computer \\(autoreboot\\)\\.\n")));
}

}  // namespace

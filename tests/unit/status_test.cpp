/*
 * Drives the status-line and help-screen functions and reads the result back as text from the lit
 * pixels of the graphics card's frame buffer. The two StatusState tests look only at the mode bits
 * and counters; the StatusScreen tests enter graphics first and compare fields of the drawn lines.
 * Mode bits, counters, event path and platform settings outlive a single test, which is why the
 * fixture calls s_status_init and sets the disk figure and path anew. Where a test runs a table of
 * steps, each step starts from the state the previous one left, so their order matters.
 */
#include "display/status.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "acquisition/board.h"
#include "acquisition/buffer_manager.h"
#include "acquisition/buffers.h"
#include "display/screen.h"
#include "display/waveform.h"
#include "foundation/time_utils.h"
#include "platform/atlab/virtual_board.h"
#include "platform/hercules/card.h"
#include "platform/hercules/font.h"
#include "platform/settings/settings.h"
#include "session/session.h"
#include "acquisition_stack.h"
#include "help_screen.h"
#include "screen_reader.h"
#include "test_support.h"
#include "scripted_source.h"

namespace {

// The bits and both counters are changed first, so the checks after s_status_init show that it
// resets them, not that they happened to start that way.
TEST(StatusState, InitialiserAndActivityBits) {
    s_toggle_status_bit(status_recording_event);
    s_count_event();
    s_count_bank_switch();
    s_status_init();
    EXPECT_EQ(s_mode_bits(), status_asleep);
    EXPECT_EQ(s_event_count(), 0);
    EXPECT_EQ(s_bank_switch_count(), 0);

    // Repeated calls show that the bit is assigned. If it were toggled, the second call would undo
    // the first.
    s_set_autotrigger_bit(1);
    s_set_autotrigger_bit(1);
    EXPECT_EQ(s_mode_bits(), status_asleep | status_autotriggering);
    s_toggle_status_bit(status_recording_event);
    EXPECT_EQ(s_mode_bits(), status_asleep | status_autotriggering | status_recording_event);
    s_toggle_status_bit(status_recording_event);
    s_set_autotrigger_bit(0);
    s_set_autotrigger_bit(0);
    EXPECT_EQ(s_mode_bits(), status_asleep);
    // A non-zero argument other than 1 also sets just this one bit; the other bits of -1 do not
    // reach the mode word.
    s_set_autotrigger_bit(-1);
    EXPECT_EQ(s_mode_bits(), status_asleep | status_autotriggering);
}

TEST(StatusState, Counters) {
    s_status_init();
    s_set_event_count(5);
    s_count_event();
    EXPECT_EQ(s_event_count(), 6);
    s_set_event_count(0);
    EXPECT_EQ(s_event_count(), 0);
    s_count_bank_switch();
    s_count_bank_switch();
    EXPECT_EQ(s_bank_switch_count(), 2);
}

using testing_support::lit;
using testing_support::screen_text;

// Both bounds are inclusive. A range whose top lies past its bottom counts as blank, since the
// loop body is not entered.
bool rows_blank(int top, int bottom) {
    for (int y = top; y <= bottom; ++y)
        for (int x = 0; x < platform::screen_width; ++x)
            if (lit(y, x)) return false;
    return true;
}

// Places in the first status line, in characters.
constexpr int free_field = 24;
constexpr int events_field = 38;
constexpr int bank_field = 48;
// The activity is right-aligned in 23 characters, so its end is the end of the line: 56 + 23 = 79.
constexpr int activity_field = 56;
constexpr int first_line_length = 79;

// Characters are 8 pixels wide and the line starts at pixel column 4, so events_field is read from
// column 4 + 8 * 38 = 308.
std::string first_line_field(int position, int length) { return screen_text(5, 4 + 8 * position, length); }
std::string second_line() { return screen_text(18, 4, 22); }

class StatusScreen : public ::testing::Test {
protected:
    // The disk figure and the path are in place before graphics come on, so whatever is drawn from
    // then on can rely on them.
    void SetUp() override {
        platform::card_reset();
        s_status_init();
        platform::settings().faults.free_disk_percent = 95;
        s_set_event_path("C:");
        s_graphics_on();
    }
    void TearDown() override { v_set_display_mode(display_text); }

    // GoogleTest builds a new fixture for each test, and with it a new directory; the free-space
    // test uses it as drive D.
    testing_support::scratch_directory dir;
};

TEST_F(StatusScreen, BothLinesAtStart) {
    // This call changes the bit without drawing. The s_set_event_count call after it redraws the
    // line and brings the new activity onto the screen.
    s_set_autotrigger_bit(1);
    s_set_event_count(0);
    EXPECT_EQ(screen_text(5, 4, 81),
              "QUAKREC201 F1=help "
              "     "
              "  C: 95% free "
              " No events"
              "        "
              "         Autotriggering"
              "  ");
    EXPECT_EQ(second_line(), "Up   0 days, 00:00:00 ");
    EXPECT_TRUE(rows_blank(0, 4));
    // The second line starts at row 18 and is 8 rows high, so row 26 is the first one below it.
    EXPECT_TRUE(rows_blank(26, platform::screen_height - 1));
}

TEST_F(StatusScreen, TheLowestActivityBitIsShown) {
    struct step {
        const char* what;
        void (*act)();
        const char* shown;
    };
    // The asleep bit stays set throughout and shows only when no lower bit is set. After "no
    // redraw" the old text remains although its bit is gone; toggling free run then redraws.
    // Calibration hides free run because its bit is lower, and free run reappears when calibration
    // ends.
    const step steps[] = {
        {"start", [] { s_set_autotrigger_bit(1); s_draw_status(); }, "Autotriggering"},
        {"CTRL T", [] { s_toggle_status_bit(status_autotriggering); }, "Asleep"},
        {"CTRL T again", [] { s_toggle_status_bit(status_autotriggering); }, "Autotriggering"},
        {"event", [] { s_toggle_status_bit(status_recording_event); }, "Recording Event"},
        {"event ends", [] { s_toggle_status_bit(status_recording_event); }, "Autotriggering"},
        {"no redraw", [] { s_set_autotrigger_bit(0); }, "Autotriggering"},
        {"free run", [] { s_toggle_status_bit(status_free_run); }, "Free Run Enabled"},
        {"calibration", [] { s_toggle_status_bit(status_recording_calibration); }, "Recording Calibration"},
        {"calibration ends", [] { s_toggle_status_bit(status_recording_calibration); }, "Free Run Enabled"},
        {"free run ends", [] { s_toggle_status_bit(status_free_run); }, "Asleep"},
    };
    for (const step& s : steps) {
        SCOPED_TRACE(s.what);
        s.act();
        // The padding is compared too: "Asleep" needs 17 blanks before it, so leftovers of a
        // longer text such as "Recording Calibration" would fail.
        EXPECT_EQ(first_line_field(activity_field, 23), std::string(23 - std::strlen(s.shown), ' ') + s.shown);
    }
}

TEST_F(StatusScreen, EventAndBankSwitchCounts) {
    struct step {
        const char* what;
        void (*act)();
        const char* events;
        const char* banks;
    };
    // The bank field stays blank until the first switch. The last step adds 122 switches to the
    // one already counted, giving 123 and filling the three-digit field.
    const step steps[] = {
        {"index start", [] { s_set_event_count(0); }, " No events", "        "},
        {"first file", [] { s_count_event(); }, "  1 event ", "        "},
        {"bank switch", [] { s_count_bank_switch(); }, "  1 event ", "/   1 bs"},
        {"eleven", [] { s_set_event_count(11); }, " 11 events", "/   1 bs"},
        {"twelve", [] { s_count_event(); }, " 12 events", "/   1 bs"},
        {"more switches", [] { for (int n = 0; n < 122; ++n) s_count_bank_switch(); }, " 12 events", "/ 123 bs"},
    };
    for (const step& s : steps) {
        SCOPED_TRACE(s.what);
        s.act();
        EXPECT_EQ(first_line_field(events_field, 10), s.events);
        EXPECT_EQ(first_line_field(bank_field, 8), s.banks);
        EXPECT_EQ(first_line_field(first_line_length - 6, 8), "Asleep  ");  // the line keeps its length
    }
}

TEST_F(StatusScreen, FreeSpaceOfTheEventDrive) {
    struct free_case {
        const char* path;
        int percent;  // reported by the disk, -1 the real one
        const char* shown;
    };
    const free_case cases[] = {
        {"C:\\DATA\\", 95, "  C: 95% free "},
        {"d:", 100, "  D:100% free "},
        {"", 42, "  C: 42% free "},    // no drive letter: the current drive
        {"H:\\", 42, "  C: 42% free "},  // beyond the table: the current drive
        {"E:", 50, "  E: -1% free "},  // a drive that cannot be queried
        {"C:", 0, "  C:  0% free "},   // full: shown, and the run goes on
    };
    // Only D is given a directory here, so it can be queried while E reports -1 despite the 50
    // percent set for it.
    platform::settings().drives.directory['D' - 'A'] = dir.path();
    for (const free_case& c : cases) {
        SCOPED_TRACE(c.path);
        // Set ahead of the path, so the figure is ready whichever of the next two calls asks the
        // disk.
        platform::settings().faults.free_disk_percent = c.percent;
        s_set_event_path(c.path);
        s_draw_status();
        EXPECT_EQ(first_line_field(free_field, 14), c.shown);
    }
}

TEST_F(StatusScreen, UptimeFollowsTheDataAcquired) {
    u_set_gmt();
    platform::settings().clock.calendar = platform::clock_kind::data;
    platform::settings().board.pacing = platform::pacing_kind::fast;
    platform::board_reset();
    platform::board_use_source(testing_support::scripted_source::of_counts(testing_support::zero_volts(), 669040496.0));
    verbose = 0;
    dt_reset_command_line();
    dm_set_defaults();
    dm_set_pre_event_time(0.0);
    dt_initialize_board();
    for (int16_t c = 0; c < 16; ++c) dt_add_channel(c, 0);
    // Clock divider 63250: buffers of 2048 samples per channel last 518.144 s.
    dt_set_rate(4000000.0 / 16 / 63250.5);
    // One buffer lasts 16 channels * 2048 samples * 63250 ticks / 4000000 ticks per second =
    // 518.144 s. The half in the divisor above puts the requested rate between those of dividers
    // 63250 and 63251 instead of exactly on one.
    dt_set_channel_blocksize(2048);
    testing_support::start_acquisition_stack();

    s_update_uptime();
    s_draw_status_if_stale();
    EXPECT_EQ(second_line(), "Up   0 days, 00:00:00 ");
    // 181 buffers of 518.144 s make 93784.064 s, which is 86400 + 7200 + 180 + 4.064, or 1 day
    // 02:03:04. The first buffer alone gives 8 min 38 s; fractions of a second are dropped.
    for (int n = 1; n <= 181; ++n) {
        testing_support::take_next_buffer();
        s_update_uptime();
        s_draw_status_if_stale();
        if (n == 1) {
            EXPECT_EQ(second_line(), "Up   0 days, 00:08:38 ");
        }
    }
    EXPECT_NEAR(dm_elapsed_time(), 93784.064, 1e-3);
    EXPECT_EQ(second_line(), "Up   1 days, 02:03:04 ");
    dt_stop_acquisition();
    dm_release_all();
}

TEST_F(StatusScreen, HelpScreen) {
    const auto& lines = testing_support::help_screen_lines;
    // Every pixel is lit beforehand, so the blank rows checked below prove that s_show_help clears
    // the screen.
    v_clear(0xFF);
    s_show_help();
    EXPECT_EQ(v_display_mode(), display_help);
    EXPECT_TRUE(rows_blank(0, 49));
    for (int i = 0; i < static_cast<int>(std::size(lines)); ++i) {
        SCOPED_TRACE(i);
        // Lines are 10 rows apart: 8 rows of characters and 2 blank ones. Rows 50 to 219 thus hold
        // 17 lines.
        const int row = 50 + 10 * i;
        EXPECT_EQ(screen_text(row, 14, 60), lines[i] + std::string(60 - std::strlen(lines[i]), ' '));
        EXPECT_TRUE(rows_blank(row + 8, row + 9));
        for (int y = row; y < row + 8; ++y)
            for (int x = 0; x < 14; ++x) EXPECT_FALSE(lit(y, x));
    }
    EXPECT_TRUE(rows_blank(220, platform::screen_height - 1));

    // The status lines are drawn over the help screen, above its text.
    s_count_event();
    EXPECT_EQ(first_line_field(events_field, 10), "  1 event ");
    // These rows were blank after s_show_help, so counting one event redraws the second line as
    // well as the first.
    EXPECT_EQ(second_line(), "Up   0 days, 00:00:00 ");
    EXPECT_EQ(screen_text(50, 14, 38), lines[0]);
}

TEST_F(StatusScreen, NothingIsDrawnOnTheTextScreen) {
    s_text_on();
    // All of the video memory is copied, not just the visible rows, so a stray write outside the
    // picture is caught as well.
    const std::vector<uint8_t> before(platform::frame_buffer(), platform::frame_buffer() + platform::video_memory_size);
    s_toggle_status_bit(status_free_run);
    s_count_event();
    s_set_event_count(3);
    s_count_bank_switch();
    s_draw_status();
    const std::vector<uint8_t> after(platform::frame_buffer(), platform::frame_buffer() + platform::video_memory_size);
    EXPECT_EQ(after, before);
    // The counters keep working while drawing is off: the set to 3 replaces the event counted
    // before it.
    EXPECT_EQ(s_event_count(), 3);
    EXPECT_EQ(s_bank_switch_count(), 1);
}

}  // namespace

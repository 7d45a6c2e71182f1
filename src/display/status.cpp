/*
 * Keeps one status record for the whole program, renders it as two text lines on the graphics
 * screens, and shows the key help page. Toggling a bit, setting or counting events and counting a
 * bank switch redraw at once; a new path, notice or autotrigger flag waits for the next draw. A
 * new uptime only marks the lines stale, and s_draw_status_if_stale turns that mark into a redraw.
 * s_status_init has to run first, because it wipes whatever was set before it.
 */
#include "display/status.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "acquisition/buffer_manager.h"
#include "display/screen.h"
#include "foundation/time_utils.h"

namespace {

struct status_record {
    // Ten characters of tag and the terminating zero fill this array exactly.
    char program_tag[11];
    int16_t mode_bits;
    char free_text[10];
    int16_t events;
    int16_t bank_switches;
    span_parts uptime;
    char event_path[50];
    char notice[48];
    int notice_drawn;  // characters of the notice on the screen
    bool stale;        // the uptime moved since the line was last drawn
};

status_record status;

constexpr int status_column = 4;
constexpr int status_max = 90;

const char* const drive_names[] = {"A:", "B:", "C:", "D:", "E:", "F:", "G:"};

struct activity {
    int16_t bit;
    const char* text;
};

// The order is the priority: activity_text returns the first match, so with the event and free run
// bits both set the line reads "Recording Event".
constexpr activity activities[] = {
    {status_recording_event, "Recording Event"},
    {status_recording_calibration, "Recording Calibration"},
    {status_free_run, "Free Run Enabled"},
    {status_autotriggering, "Autotriggering"},
    {status_asleep, "Asleep"},
};

const char* help_lines[] = {
    "CTRL B         toggle event alert bell",
    "CTRL F         toggle free run",
    "CTRL L         toggle real-time pick and location",
    "CTRL R         toggle autoreboot",
    "CTRL T         toggle autotrigger",
    "",
    "UP ARROW       amplify waveforms",
    "DOWN ARROW     attenuate waveforms",
    "",
    "CTRL HOME      view selected channels",
    "CTRL PGDOWN    view next 16 channels",
    "CTRL PGUP      view previous 16 channels",
    "",
    "CTRL Q         QUIT",
    "",
    "",
    "Hit any key to continue.",
};

// Drives beyond G: (the default drive of a path without a letter may be one)
// are named by their letter and a colon.
void drive_name(int16_t drive, char* out, size_t size) {
    // Drive 2 gives "C:" and drive 7 gives "H:"; a number outside 0 to 25, such as -1, gives an
    // empty name.
    if (drive >= 0 && drive < 7) std::snprintf(out, size, "%s", drive_names[drive]);
    else if (drive >= 7 && drive < 26) std::snprintf(out, size, "%c:", 'A' + drive);
    else std::snprintf(out, size, "%s", "");
}

const char* activity_text(int16_t bits) {
    for (const activity& a : activities)
        if ((bits & a.bit) != 0) return a.text;
    return "";
}

}  // namespace

void s_status_init() {
    std::memset(&status, 0, sizeof status);
    std::strcpy(status.program_tag, "QUAKREC201");
    // The Asleep bit is never cleared, so the lowest set bit always names an activity.
    status.mode_bits = status_asleep;
}

// Keeps at most 49 characters of the path. The next draw in a graphics mode takes the free space
// from it.
void s_set_event_path(const char* path) {
    std::snprintf(status.event_path, sizeof status.event_path, "%s", path);
}

// Exclusive-or flips the bit, so a second call with the same bit undoes the first.
void s_toggle_status_bit(int16_t bit) {
    status.mode_bits = static_cast<int16_t>(status.mode_bits ^ bit);
    s_draw_status();
}

// Sets or clears the bit outright, so repeating a call changes nothing, unlike
// s_toggle_status_bit.
void s_set_autotrigger_bit(int16_t flag) {
    if (flag != 0) status.mode_bits = static_cast<int16_t>(status.mode_bits | status_autotriggering);
    else status.mode_bits = static_cast<int16_t>(status.mode_bits & ~status_autotriggering);
}

int16_t s_mode_bits() { return status.mode_bits; }

void s_set_event_count(int16_t n) {
    status.events = n;
    s_draw_status();
}

void s_count_event() {
    status.events = static_cast<int16_t>(status.events + 1);
    s_draw_status();
}

int16_t s_event_count() { return status.events; }

// Points into the record itself: the text is empty until the first draw in a graphics mode, and
// later draws overwrite it.
const char* s_free_space_text() { return status.free_text; }

void s_count_bank_switch() {
    status.bank_switches = static_cast<int16_t>(status.bank_switches + 1);
    s_draw_status();
}

int16_t s_bank_switch_count() { return status.bank_switches; }

void s_set_notice(const char* text) { std::snprintf(status.notice, sizeof status.notice, "%s", text); }

void s_update_uptime() {
    u_split_span(dm_elapsed_time(), &status.uptime);
    status.stale = true;
}

void s_draw_status_if_stale() {
    if (status.stale) s_draw_status();
}

// In text mode the video memory holds the text screen's cells, which drawing
// pixels would overwrite; the lines are drawn on both graphics screens only.
void s_draw_status() {
    // Cleared before the mode check, so a draw skipped in text mode is not kept pending; the next
    // s_update_uptime marks the lines again.
    status.stale = false;
    if (v_display_mode() == display_text) return;
    int16_t drive = -1;
    const int32_t percent = u_disk_free_percent(status.event_path, &drive);
    char name[4];
    drive_name(drive, name, sizeof name);
    char free_text[32];
    std::snprintf(free_text, sizeof free_text, "  %2s%3ld%%", name, static_cast<long>(percent));
    std::snprintf(status.free_text, sizeof status.free_text, "%.9s", free_text);

    char right[96];
    int length = std::snprintf(right, sizeof right, "%-7s free ", status.free_text);
    // Each of the three forms is ten characters wide for counts 0 to 999, so the fields to the
    // right keep their columns.
    if (status.events == 0) length += std::snprintf(right + length, sizeof right - length, " No events");
    else if (status.events == 1) length += std::snprintf(right + length, sizeof right - length, "  1 event ");
    else length += std::snprintf(right + length, sizeof right - length, "%3d events", status.events);
    // Eight blanks stand in for "/   2 bs", again to hold the columns.
    if (status.bank_switches == 0) length += std::snprintf(right + length, sizeof right - length, "        ");
    else length += std::snprintf(right + length, sizeof right - length, "/ %3d bs", status.bank_switches);
    std::snprintf(right + length, sizeof right - length, "%23s", activity_text(status.mode_bits));

    char line[160];
    std::snprintf(line, sizeof line, "%-10.10s F1=help %60s", status.program_tag, right);
    v_text(5, status_column, line, status_max);
    int n = std::snprintf(line, sizeof line, "Up %3d days, %02d:%02d:%02d", status.uptime.days, status.uptime.hours,
                          status.uptime.minutes, status.uptime.seconds);
    // Blanks go over the part of an earlier notice that the new one leaves.
    const int notice = static_cast<int>(std::strlen(status.notice));
    // A 3-character notice after a 10-character one is padded to 10, so 7 blanks erase the old
    // tail. The next draw then pads only to 3.
    const int width = std::max(notice, status.notice_drawn);
    if (width > 0) std::snprintf(line + n, sizeof line - n, "   %-*s", width, status.notice);
    status.notice_drawn = notice;
    v_text(18, status_column, line, status_max);
}

void s_show_help() {
    v_clear(0);
    v_set_display_mode(display_help);
    // The 17 lines, 10 rows apart, run from row 50 to row 210, starting below the status lines at
    // rows 5 and 18.
    int row = 50;
    for (const char* text : help_lines) {
        v_text(row, 14, text, static_cast<int>(std::strlen(text)));
        row += 10;
    }
}

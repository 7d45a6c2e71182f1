/*
 * Brings the card's picture to a window, a terminal view, PNG snapshots and a copy for other
 * threads. screen_start checks the settings and opens a presenter; from then on screen_frame_done
 * does the work of a cycle: a snapshot that is due, the terminal, the shared copy, and the window
 * last. State is kept in namespace variables without a lock, except for the shared copy.
 * Snapshots, sharing and the window use one picture buffer, so each fills it afresh just before
 * reading it. Data time decides when interval snapshots fall due, wall time how often window and
 * copy are renewed.
 */
#include "platform/hercules/presenter.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/atlab/virtual_board.h"
#include "platform/dos/dos.h"
#include "platform/hercules/card.h"
#include "platform/hercules/png.h"
#include "platform/hercules/terminal.h"
#include "platform/hercules/window.h"
#include "platform/keyboard/keyboard.h"
#include "platform/settings/settings.h"

namespace platform {
namespace {

enum class placeholder_kind { none, number, seconds };

constexpr auto present_period = std::chrono::milliseconds(50);

// Empty when there is no pattern. It must have passed parse_pattern, because file_name hands it to
// snprintf as the format.
std::string pattern;
placeholder_kind placeholder = placeholder_kind::none;
double interval = 0.0;
int64_t next_interval = 1;  // the multiple of the interval that falls due next
int pattern_snapshots = 0;
std::function<double()> data_time;
std::chrono::steady_clock::time_point last_presented;
bool presented = false;
std::vector<uint8_t> picture(static_cast<size_t>(screen_height) * screen_bytes_per_row);

constexpr auto share_period = std::chrono::seconds(1);
bool sharing = false;
std::chrono::steady_clock::time_point last_shared;
std::mutex shared_mutex;
shared_screen shared;

// Rendering the picture and reading the lines come before the lock is taken, so a reader waits for
// no more than the move. shared.number can be read outside the lock because nothing else writes
// shared. The first copy is taken at once, whatever last_shared holds.
void share_now() {
    const auto wall = std::chrono::steady_clock::now();
    if (shared.number > 0 && wall - last_shared < share_period) return;
    last_shared = wall;
    card_picture(picture.data());
    shared_screen copy{shared.number + 1, picture, status_lines_shown()};
    std::lock_guard<std::mutex> lock(shared_mutex);
    shared = std::move(copy);
}

// strchr also finds the zero that ends the set, so a zero character in the text has to be ruled
// out first.
bool one_of(const char* set, char c) { return c != '\0' && std::strchr(set, c) != nullptr; }

// Finds the placeholder of a file pattern; false when the pattern holds more
// than one, or a conversion other than an integer or a floating one.
bool parse_pattern(const std::string& text, placeholder_kind& kind) {
    kind = placeholder_kind::none;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        if (++i < text.size() && text[i] == '%') continue;
        while (i < text.size() && one_of("-+ #0", text[i])) ++i;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
        if (i < text.size() && text[i] == '.') {
            ++i;
            while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
        }
        if (i >= text.size() || kind != placeholder_kind::none) return false;
        // A length modifier or a star is in neither set, so %ld and %*d are refused: file_name
        // passes one int or one double, and the format must fit it. In %04d the flag loop takes
        // the 0, the digit loop the 4, and d makes it a number.
        if (one_of("diu", text[i])) kind = placeholder_kind::number;
        else if (one_of("fFeEgG", text[i])) kind = placeholder_kind::seconds;
        else return false;
    }
    return true;
}

// Without a placeholder snprintf ignores the number, but the call is still needed to turn %% into
// %.
std::string file_name(int number, double seconds) {
    char name[4096];
    if (placeholder == placeholder_kind::seconds) std::snprintf(name, sizeof name, pattern.c_str(), seconds);
    else std::snprintf(name, sizeof name, pattern.c_str(), number);
    return name;
}

double now() { return data_time ? data_time() : board_data_seconds(); }

// A failure is reported and the run goes on. errno has to be read before another call can change
// it.
void take(const std::string& file) {
    if (snapshot(file)) return;
    const char* refusal = dos_refusal(errno);
    std::fprintf(stderr, "snapshot %s: %s\n", file.c_str(), refusal != nullptr ? refusal : "cannot be written");
}

void requested_snapshot(const std::string& argument) {
    if (!argument.empty()) take(argument);
    else if (!pattern.empty()) take(file_name(++pattern_snapshots, now()));
    else take("snapshot.png");
}

// data_time is not cleared here: screen_start calls this too, and a clock put in before the start
// has to outlive it.
void forget_schedule() {
    pattern.clear();
    placeholder = placeholder_kind::none;
    interval = 0.0;
    next_interval = 1;
    pattern_snapshots = 0;
    presented = false;
}

std::string settings_problem(const char* key, const std::string& why) {
    const std::string& file = settings().file;
    return "platform settings" + (file.empty() ? std::string() : " " + file) + ", key screen." + key + ": " + why;
}

}  // namespace

std::string screen_start() {
    window_close();
    terminal_view_close();
    forget_schedule();
    const screen_settings& s = settings().screen;
    if (!parse_pattern(s.snapshot, placeholder))
        return settings_problem("snapshot", "bad value \"" + s.snapshot +
                                                "\" (one placeholder at most, an integer or a floating conversion)");
    if (!s.snapshot.empty() && s.snapshot[0] != '/' && !dos_path_stays_inside(s.snapshot.c_str()))
        return settings_problem("snapshot", "\"" + s.snapshot +
                                                "\" leaves the current directory (an absolute pattern may name any)");
    if (s.snapshot_interval > 0.0 && s.snapshot.empty())
        return settings_problem("snapshot_interval", "needs a file pattern in screen.snapshot");
    pattern = s.snapshot;
    interval = s.snapshot_interval;
    set_script_directive("snapshot", requested_snapshot);
    switch (s.presenter) {
        case presenter_kind::headless: break;
        case presenter_kind::window: {
            std::string problem = window_open(s.window_height);
            if (!problem.empty())
                return settings_problem("presenter", problem + "; presenter = headless or auto runs without a window");
            break;
        }
        case presenter_kind::terminal:
            if (!terminal_view_possible())
                return settings_problem("presenter",
                                        "terminal needs a terminal on standard output, and TERM set and not dumb");
            terminal_view_open();
            break;
        // A window that fails to open is no error here: its message is dropped and the terminal is
        // tried next.
        case presenter_kind::automatic:
            if (window_display_available() && window_open(s.window_height).empty()) break;
            if (terminal_view_possible()) terminal_view_open();
            break;
    }
    return {};
}

void screen_stop() {
    window_close();
    terminal_view_close();
    forget_schedule();
    data_time = nullptr;
}

void screen_frame_done() {
    if (interval > 0.0) {
        const double seconds = now();
        // With an interval of 10 s and next_interval 1, a cycle ending at 31 s gives due = 3: one
        // snapshot, timed at 30 s, and next_interval becomes 4.
        if (seconds >= static_cast<double>(next_interval) * interval) {
            // One snapshot however many intervals a cycle spans: the latest one.
            int64_t due = static_cast<int64_t>(std::floor(seconds / interval));
            // The division can round to just below a multiple that the product above has reached;
            // without this line that multiple would fall due a second time.
            if (due < next_interval) due = next_interval;
            take(file_name(++pattern_snapshots, static_cast<double>(due) * interval));
            next_interval = due + 1;
        }
    }
    terminal_view_refresh();
    if (sharing) share_now();
    if (!window_is_open()) return;
    // Events are read before the time limit is tested, so keys do not wait for a redraw and an
    // exposed window is redrawn in this same cycle.
    window_pump();
    const auto wall = std::chrono::steady_clock::now();
    if (presented && !window_needs_redraw() && wall - last_presented < present_period) return;
    card_picture(picture.data());
    window_present(picture.data());
    last_presented = wall;
    presented = true;
}

bool snapshot(const std::string& file) {
    card_picture(picture.data());
    return write_png(file, picture.data());
}

void share_screen() { sharing = true; }

shared_screen screen_shared() {
    std::lock_guard<std::mutex> lock(shared_mutex);
    return shared;
}

void screen_key_taken(uint16_t code) { terminal_view_key(code); }

void set_screen_data_time_source(std::function<double()> source) { data_time = std::move(source); }

}  // namespace platform

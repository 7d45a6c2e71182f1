#include "platform/hercules/terminal.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/bios/restart.h"
#include "platform/dos/dos.h"
#include "platform/hercules/card.h"
#include "platform/keyboard/keyboard.h"

// The view reads its lines back from the frame buffer, where the program
// draws them with the card's character set: what the terminal shows is then
// what the monitor would show, and the program needs no second way out for
// its screen. It writes with the VT100 sequences every terminal emulator
// knows: DECSTBM (ESC [ top ; bottom r) for the scroll region, DECSC and DECRC
// (ESC 7, ESC 8) around every move out of it, CUP (ESC [ row ; 1 H) and EL
// (ESC [ 2 K) for the bottom lines, ED (ESC [ J) to clear them at the end,
// and DECTCEM (ESC [ ? 25 l / h) to hide the cursor meanwhile.
//
// While the view is up the program's standard output passes through it, so
// that a text the program prints and then logs shows once, under its log
// stamp.

namespace platform {
namespace {

using wall_clock = std::chrono::steady_clock;

constexpr int bottom_lines = 3;

// Where the program draws the two status lines and the header line.
struct place {
    int y;
    int x;
};
constexpr place bottom_line_places[bottom_lines] = {{5, 4}, {18, 4}, {32, 4}};

// The help screen: its lines, ten pixel rows apart.
constexpr place help_place = {50, 14};
constexpr int help_step = 10;
constexpr int help_lines = 17;

// The traces' labels, channel number first, and the page bar beside them
// with its marker of the window shown.
constexpr int plot_top = 50;
constexpr int plot_bottom = 337;
constexpr int label_column = 15;
constexpr int label_height = 8;
constexpr int page_marker_column = 8;
constexpr int page_marker_first_row = plot_top + 1;    // lit on the first page
constexpr int page_marker_last_row = plot_bottom - 1;  // lit on the last page

constexpr uint16_t key_f1 = 0x3B00;
constexpr uint16_t key_ctrl_pgdn = 0x7600;
constexpr uint16_t key_ctrl_pgup = 0x8400;
constexpr uint16_t key_ctrl_home = 0x7700;

// Keys whose switch the screen does not show: the view says what they did.
struct switch_key {
    uint16_t code;
    const char* said;
};
constexpr switch_key switch_keys[] = {
    {0x260C, "CTRL L: automatic location toggled.\n"},
    {0x3002, "CTRL B: event alert bell toggled.\n"},
    {0x1312, "CTRL R: daily autoreboot toggled.\n"},
};

constexpr auto check_period = std::chrono::milliseconds(50);
constexpr auto redraw_period = std::chrono::seconds(1);

using bottom_texts = std::array<std::string, bottom_lines>;

bool following = false;
bool shown = false;
bool exit_hook_set = false;
int rows = 0;  // of the terminal; 0 when it is too small to keep the bottom lines
int columns = 0;
bottom_texts drawn;
wall_clock::time_point last_check;
wall_clock::time_point last_drawn;
bool help_wanted = false;
bool channels_wanted = false;
int newlines_in_a_row = 1;

FILE* terminal = stdout;  // the real standard output, also while the view has it
std::string printed;       // by the program since it last opened the log
std::string printed_before_entry;  // by the program before the log entry not yet shown

std::string log_path;
long log_printed = 0;  // bytes of the log that were printed or there before the view
bool log_grown = false;

void write_out(const std::string& bytes) {
    std::fputs(bytes.c_str(), terminal);
    std::fflush(terminal);
}

// Prints in the scrolling area; the log's runs of empty lines (a trigger
// report starts with three) are squeezed to one.
void print(const std::string& text, bool squeeze) {
    if (text.empty()) return;
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            if (squeeze && newlines_in_a_row >= 2) continue;
            ++newlines_in_a_row;
        } else {
            newlines_in_a_row = 0;
        }
        out += c;
    }
    write_out(out);
}

// A line of the screen as the program drew it, without its trailing blanks.
std::string line_at(place where) {
    std::string text = card_text(where.y, where.x, (screen_width - where.x) / 8);
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

void measure() {
    struct winsize size{};
    rows = 0;
    columns = 0;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > bottom_lines + 1 && size.ws_col > 1) {
        rows = size.ws_row;
        columns = size.ws_col;
    }
}

void set_scroll_region() {
    if (rows == 0) {
        write_out("\0337\033[r\0338");
        return;
    }
    // Three new lines first make room, so that nothing shown is drawn over.
    write_out("\n\n\n\033[3A\0337\033[1;" + std::to_string(rows - bottom_lines) + "r\0338");
}

void draw(const bottom_texts& lines, wall_clock::time_point now) {
    std::string out = "\0337";
    for (int i = 0; i < bottom_lines; ++i)
        out += "\033[" + std::to_string(rows - bottom_lines + 1 + i) + ";1H\033[2K" +
               lines[i].substr(0, static_cast<size_t>(columns - 1));
    write_out(out + "\0338");
    drawn = lines;
    last_drawn = now;
}

ssize_t take_printed(void*, const char* bytes, size_t size) {
    printed.append(bytes, size);
    return static_cast<ssize_t>(size);
}

std::string log_growth() {
    FILE* file = std::fopen(log_path.c_str(), "rb");
    if (file == nullptr) return {};
    std::string text;
    if (std::fseek(file, log_printed, SEEK_SET) == 0) {
        char chunk[4096];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, n);
    }
    std::fclose(file);
    log_printed += static_cast<long>(text.size());
    return text;
}

// The log's new entry, after what the program printed before it; a text
// printed and then logged is left out of the printed part.
void print_log_growth() {
    if (!log_grown) return;
    log_grown = false;
    std::string before = std::exchange(printed_before_entry, {});
    const std::string entry = log_growth();
    const size_t stamp_end = entry.find(" ***\n");
    if (entry.rfind("\n*** ", 0) == 0 && stamp_end != std::string::npos) {
        const std::string text = entry.substr(stamp_end + 5);
        if (!text.empty() && before.size() >= text.size() &&
            before.compare(before.size() - text.size(), text.size(), text) == 0)
            before.resize(before.size() - text.size());
    }
    print(before, false);
    print(entry, true);
}

// Everything written so far, in the order it was written.
void catch_up() {
    print_log_growth();
    print(std::exchange(printed, {}), false);
}

// The log is about to be opened for another text: what the one before added
// is printed, and the new one will be from where the file ends now.
void log_opening(const char* host_path) {
    print_log_growth();
    printed_before_entry = std::exchange(printed, {});
    struct stat st;
    log_path = host_path;
    log_printed = stat(host_path, &st) == 0 ? static_cast<long>(st.st_size) : 0;
    log_grown = true;
}

// The help screen's lines, when it is up: when every one of them reads as
// text and one at least is not empty.
std::string help_shown() {
    std::string text;
    bool any = false;
    for (int i = 0; i < help_lines; ++i) {
        const std::string line = line_at({help_place.y + help_step * i, help_place.x});
        if (line.find('?') != std::string::npos) return {};
        any = any || !line.empty();
        text += line + "\n";
    }
    return any ? text : std::string();
}

void print_help_when_up() {
    const std::string text = help_shown();
    if (text.empty()) return;
    help_wanted = false;
    print("\n" + text, false);
}

// Runs of channel numbers, "0-3 6 9-10".
std::string channel_runs(const std::vector<int>& channels) {
    std::string text;
    for (size_t i = 0; i < channels.size();) {
        size_t last = i;
        while (last + 1 < channels.size() && channels[last + 1] == channels[last] + 1) ++last;
        if (!text.empty()) text += ' ';
        text += std::to_string(channels[i]);
        if (last > i) text += '-' + std::to_string(channels[last]);
        i = last + 1;
    }
    return text;
}

// The channels whose traces the screen shows, read from their labels, and
// which of the program's two lists they are: the page bar is drawn only
// while it pages through all channels.
void print_channels() {
    channels_wanted = false;
    std::vector<int> channels;
    for (int y = plot_top; y + label_height <= plot_bottom; ++y) {
        const std::string number = card_text(y, label_column, 3);
        const size_t digits = number.find_first_not_of(' ');
        if (digits == std::string::npos || number.find_first_not_of("0123456789", digits) != std::string::npos)
            continue;
        channels.push_back(std::stoi(number));
        y += label_height - 1;
    }
    if (channels.empty()) return;
    const bool paging = card_pixel(plot_top, page_marker_column);
    const bool first = card_pixel(page_marker_first_row, page_marker_column);
    const bool last = card_pixel(page_marker_last_row, page_marker_column);
    const char* which = !paging         ? "those selected with Display = ON"
                        : first && last ? "all channels"
                        : first         ? "the first page of all channels"
                        : last          ? "the last page of all channels"
                                        : "a page of all channels";
    print("Channels on the screen: " + channel_runs(channels) + ", " + which + ".\n", false);
}

// The program's standard output, from now on taken in by the view.
void take_standard_output() {
    static const cookie_io_functions_t taking = {nullptr, take_printed, nullptr, nullptr};
    std::fflush(stdout);
    FILE* taken = fopencookie(nullptr, "w", taking);
    if (taken == nullptr) return;
    std::setvbuf(taken, nullptr, _IONBF, 0);
    terminal = stdout;
    stdout = taken;
}

void give_standard_output_back() {
    if (stdout == terminal) return;
    FILE* taken = std::exchange(stdout, terminal);
    std::fclose(taken);
}

void bring_up() {
    take_standard_output();
    measure();
    set_scroll_region();
    write_out("\033[?25l");
    drawn = {};
    last_check = {};
    newlines_in_a_row = 1;
    shown = true;
    dos_watch_text_appends(log_opening);
    set_before_program_restart(terminal_view_close);
    if (!exit_hook_set) {
        exit_hook_set = true;
        std::atexit(terminal_view_close);
    }
}

void take_down() {
    catch_up();
    give_standard_output_back();
    dos_watch_text_appends(nullptr);
    set_before_program_restart(nullptr);
    measure();
    std::string out;
    if (rows != 0) out = "\0337\033[" + std::to_string(rows - bottom_lines + 1) + ";1H\033[J\033[r\0338";
    write_out(out + "\033[?25h");
    shown = false;
}

void follow_card() {
    const bool graphics = card().graphics() && card().video_on();
    if (graphics && !shown) bring_up();
    else if (!graphics && shown) take_down();
}

}  // namespace

bool terminal_view_possible() {
    const char* term = std::getenv("TERM");
    return isatty(STDOUT_FILENO) == 1 && term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

void terminal_view_open() {
    following = true;
    set_mode_control_listener(follow_card);
    follow_card();
}

void terminal_view_close() {
    if (shown) take_down();
    if (following) set_mode_control_listener(nullptr);
    following = false;
    help_wanted = false;
    channels_wanted = false;
}

void terminal_view_refresh() {
    if (!shown) return;
    catch_up();
    if (channels_wanted) print_channels();
    const auto now = wall_clock::now();
    if (now - last_check < check_period) return;
    last_check = now;
    const int old_rows = rows, old_columns = columns;
    measure();
    // A terminal that changed its size may have dropped the scroll region.
    if (rows != old_rows || columns != old_columns) {
        set_scroll_region();
        drawn = {};
    }
    if (help_wanted) print_help_when_up();
    if (rows == 0) return;
    const bottom_texts lines = status_lines_shown();
    if (lines[0] != drawn[0] || (lines != drawn && now - last_drawn >= redraw_period)) draw(lines, now);
}

std::array<std::string, 3> status_lines_shown() {
    bottom_texts lines;
    for (int i = 0; i < bottom_lines; ++i) lines[i] = line_at(bottom_line_places[i]);
    return lines;
}

void terminal_view_key(uint16_t code) {
    help_wanted = code == key_f1;
    if (!shown) return;
    catch_up();
    if (channels_wanted) print_channels();
    if (code == key_ctrl_q) print("\nQuit requested: the run ends as soon as no recording is in progress.\n", true);
    // A key that ends the help screen does nothing else.
    if (!help_shown().empty()) return;
    channels_wanted = code == key_ctrl_pgdn || code == key_ctrl_pgup || code == key_ctrl_home;
    for (const switch_key& key : switch_keys)
        if (code == key.code) print(key.said, false);
}

}  // namespace platform

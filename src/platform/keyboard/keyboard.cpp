/*
 * Turns waiting input into at most one 16-bit key code per call, without blocking. read_key asks
 * next_key, which puts a caught signal first, then the end of the board's data, then a window key,
 * and last the source named in the settings. A key script is parsed and checked whole by
 * keyboard_start, so directive handlers must be registered before it; script_key then walks the
 * entries against the data clock. Terminal bytes queue in pending_bytes until terminal_key decodes
 * them. Signal handlers and raw mode are set up by the first read_key, and keyboard_stop puts the
 * terminal back.
 */
#include "platform/keyboard/keyboard.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "platform/atlab/virtual_board.h"
#include "platform/dos/dos.h"
#include "platform/hercules/presenter.h"
#include "platform/settings/settings.h"

namespace platform {
namespace {

// One line of the script with its time made absolute. A line "2.5 snapshot a.txt" is kept as time
// 2.5, key 0, directive "snapshot", argument "a.txt"; for a key both strings stay empty.
struct script_entry {
    double time;
    uint16_t key;           // 0 for a directive
    std::string directive;  // word and rest, for directives
    std::string argument;
};

// The signal handler does nothing but set this flag, since little else is allowed inside one;
// next_key turns it into a key later.
volatile std::sig_atomic_t quit_signal = 0;
bool data_end_reported = false;
std::function<double()> data_time;
std::vector<script_entry> script;
size_t next_entry = 0;
std::map<std::string, std::function<void(const std::string&)>> directives;
std::deque<uint8_t> pending_bytes;
bool terminal_raw = false;
bool input_finished = false;
struct termios saved_terminal;

void on_signal(int) { quit_signal = 1; }

constexpr uint8_t ctrl_c = 0x03;
constexpr uint8_t ctrl_backslash = 0x1C;

// Scan codes of the letter keys, for CTRL and plain letters.
const uint8_t letter_scan[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32,
                                 0x31, 0x18, 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};

// The scan code goes into the high byte and the byte itself into the low one: 'a' (0x61) gives
// 0x1E61, and CTRL Q (0x11) takes letter_scan[16] = 0x10 and gives 0x1011, the value of
// key_ctrl_q.
uint16_t code_of_byte(uint8_t c) {
    if (c >= 1 && c <= 26) return static_cast<uint16_t>(letter_scan[c - 1] << 8 | c);
    if (c >= 'a' && c <= 'z') return static_cast<uint16_t>(letter_scan[c - 'a'] << 8 | c);
    if (c >= 'A' && c <= 'Z') return static_cast<uint16_t>(letter_scan[c - 'A'] << 8 | c);
    if (c == '\r' || c == '\n') return 0x1C0D;
    if (c == ' ') return 0x3920;
    return c;
}

const std::map<std::string, uint16_t>& named_keys() {
    static const std::map<std::string, uint16_t> names = {
        {"CTRL_B", 0x3002}, {"CTRL_F", 0x2106}, {"CTRL_L", 0x260C}, {"CTRL_Q", 0x1011},
        {"CTRL_R", 0x1312}, {"CTRL_T", 0x1414}, {"F1", 0x3B00}, {"UP", 0x4800},
        {"DOWN", 0x5000}, {"CTRL_PGDN", 0x7600}, {"CTRL_PGUP", 0x8400}, {"CTRL_HOME", 0x7700},
        {"ENTER", 0x1C0D}, {"SPACE", 0x3920}, {"ESC", 0x011B},
    };
    return names;
}

// Escape sequences of the terminal and the BIOS codes they stand for.
const std::vector<std::pair<std::string, uint16_t>>& escape_sequences() {
    // The first match wins, so a sequence that begins a longer one would have to stand after it;
    // none in this list does.
    static const std::vector<std::pair<std::string, uint16_t>> seqs = {
        {"\033OP", 0x3B00},      {"\033[11~", 0x3B00},    {"\033[[A", 0x3B00},     {"\033[A", 0x4800},
        {"\033[B", 0x5000},      {"\033OA", 0x4800},      {"\033OB", 0x5000},      {"\033[6;5~", 0x7600},
        {"\033[5;5~", 0x8400},   {"\033[1;5H", 0x7700},   {"\033[7^", 0x7700},     {"\033[6^", 0x7600},
        {"\033[5^", 0x8400},
    };
    return seqs;
}

void read_terminal_bytes() {
    if (input_finished) return;
    for (;;) {
        struct pollfd p{0, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0 || !(p.revents & (POLLIN | POLLHUP))) return;
        uint8_t buf[64];
        ssize_t n = read(0, buf, sizeof buf);
        // End of input or an error closes the source for good, but bytes already queued are still
        // decoded by later calls.
        if (n <= 0) {
            input_finished = true;
            return;
        }
        pending_bytes.insert(pending_bytes.end(), buf, buf + n);
    }
}

uint16_t terminal_key() {
    read_terminal_bytes();
    if (pending_bytes.empty()) return 0;
    if (pending_bytes.front() == 0x1B) {
        std::string have(pending_bytes.begin(), pending_bytes.end());
        for (const auto& [seq, code] : escape_sequences()) {
            if (have.compare(0, seq.size(), seq) == 0) {
                pending_bytes.erase(pending_bytes.begin(), pending_bytes.begin() + static_cast<long>(seq.size()));
                return code;
            }
        }
        // An unknown sequence: drop it up to its final letter, or the lone escape.
        size_t end = 1;
        // For "\033[3~" the scan stops at '~' and end becomes 4, so the whole sequence goes and no
        // key results. For "\033x" end stays 1: the escape is returned as a key and 'x' waits for
        // the next call.
        if (have.size() > 1 && (have[1] == '[' || have[1] == 'O')) {
            end = 2;
            while (end < have.size() && !std::isalpha(static_cast<unsigned char>(have[end])) && have[end] != '~') ++end;
            if (end < have.size()) ++end;
        }
        pending_bytes.erase(pending_bytes.begin(), pending_bytes.begin() + static_cast<long>(end));
        return end == 1 ? 0x011B : 0;
    }
    uint8_t c = pending_bytes.front();
    pending_bytes.pop_front();
    // The terminal's own signal keys are plain bytes in raw mode: CTRL C and
    // CTRL \ ask for the orderly end, and CTRL Z stays a key like any other,
    // since a stopped recorder would lose its data.
    if (c == ctrl_c || c == ctrl_backslash) return key_ctrl_q;
    return code_of_byte(c);
}

uint16_t script_key() {
    double now = data_time ? data_time() : board_data_seconds();
    // Directives that are due run on the way to the next due key. The loop ends at that key, so a
    // second key due at the same time comes with the next call.
    while (next_entry < script.size() && script[next_entry].time <= now) {
        const script_entry& e = script[next_entry++];
        if (e.key != 0) return e.key;
        auto handler = directives.find(e.directive);
        if (handler != directives.end()) handler->second(e.argument);
    }
    return 0;
}

void load_script(const std::string& file) {
    std::ifstream in(file);
    if (!in) throw std::runtime_error("key script " + file + ": cannot be read");
    script.clear();
    next_entry = 0;
    std::string line;
    double previous = 0.0;
    for (int number = 1; std::getline(in, line); ++number) {
        auto hash = line.find('#');
        // The cut comes before any parsing, so '#' as a key has to be written as a code, 0x23.
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::string when, what;
        if (!(words >> when)) continue;
        auto fail = [&](const std::string& why) {
            throw std::runtime_error("key script " + file + ", line " + std::to_string(number) + ": " + why);
        };
        if (!(words >> what)) fail("a time needs a key");
        bool relative = when[0] == '+';
        char* end = nullptr;
        double t = std::strtod(when.c_str() + (relative ? 1 : 0), &end);
        // Written as !(t >= 0.0) so that "nan", which strtod accepts, is refused along with
        // negative times.
        if (end == when.c_str() + (relative ? 1 : 0) || *end != '\0' || !(t >= 0.0)) fail("bad time \"" + when + "\"");
        // After an entry at 10, "+2.5" means 12.5; on the first entry it counts from 0.
        if (relative) t += previous;
        // script_key stops at the first entry that is not yet due, so an earlier time further down
        // would be held up behind it.
        if (t < previous) fail("times must not go backwards");
        previous = t;
        script_entry e{t, key_code_of(what), {}, {}};
        if (e.key == 0) {
            // A directive passes only if its handler is already registered; "snapshot" passes
            // without one, and script_key then skips it silently.
            if (directives.count(what) == 0 && what != "snapshot") fail("unknown key \"" + what + "\"");
            e.directive = what;
            std::getline(words >> std::ws, e.argument);
            if (what == "snapshot" && !dos_path_stays_inside(e.argument.c_str()))
                fail("snapshot file \"" + e.argument + "\" leaves the current directory");
        } else {
            std::string extra;
            if (words >> extra) fail("unexpected \"" + extra + "\" after the key");
        }
        script.push_back(e);
    }
}

}  // namespace

uint16_t key_code_of(const std::string& name) {
    auto it = named_keys().find(name);
    if (it != named_keys().end()) return it->second;
    if (name.size() == 1 && name[0] > ' ' && name[0] < 127) return code_of_byte(static_cast<uint8_t>(name[0]));
    if (name.size() > 2 && name[0] == '0' && (name[1] == 'x' || name[1] == 'X')) {
        char* end = nullptr;
        unsigned long v = std::strtoul(name.c_str() + 2, &end, 16);
        // Zero is refused because it stands for no key everywhere here.
        if (*end == '\0' && v > 0 && v <= 0xFFFF) return static_cast<uint16_t>(v);
    }
    return 0;
}

void keyboard_start() {
    const key_settings& keys = settings().keys;
    if (keys.source == key_source_kind::script) load_script(keys.script);
}

void keyboard_stop() {
    // Clearing terminal_raw afterwards makes a second call harmless, as when the exit handler runs
    // after an explicit stop.
    if (terminal_raw) tcsetattr(0, TCSANOW, &saved_terminal);
    terminal_raw = false;
}

// The terminal goes into raw mode, and the quit signals are taken over, only
// when the key loop first asks: the control-file prompt still reads a line.
// SIGHUP (the terminal or the session gone) is a quit like SIGTERM.
static void take_over_keyboard() {
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    // A hang-up (the SSH connection lost) ends the run in order too, unless
    // the program was started to ignore it (nohup).
    if (std::signal(SIGHUP, on_signal) == SIG_IGN) std::signal(SIGHUP, SIG_IGN);
    if (settings().keys.source == key_source_kind::terminal && isatty(0) && tcgetattr(0, &saved_terminal) == 0) {
        struct termios raw = saved_terminal;
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG));
        raw.c_iflag &= static_cast<tcflag_t>(~(IXON | ICRNL));
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        terminal_raw = tcsetattr(0, TCSANOW, &raw) == 0;
        if (terminal_raw) std::atexit(keyboard_stop);
    }
}

namespace {

uint16_t next_key() {
    static bool taken_over = false;
    if (!taken_over) {
        taken_over = true;
        take_over_keyboard();
    }
    if (quit_signal) {
        // Signals that arrive before this point merge into one CTRL Q; a later one gives another.
        quit_signal = 0;
        return key_ctrl_q;
    }
    if (board_source_ended() && !data_end_reported) {
        // The end of the data is reported once only, so later calls reach the window and the key
        // source again.
        data_end_reported = true;
        return key_ctrl_q;
    }
    if (uint16_t window_key = take_window_key()) return window_key;
    switch (settings().keys.source) {
        case key_source_kind::script: return script_key();
        case key_source_kind::terminal: return terminal_key();
        case key_source_kind::none: return 0;
    }
    return 0;
}

}  // namespace

uint16_t read_key() {
    const uint16_t key = next_key();
    if (key != 0) screen_key_taken(key);
    return key;
}

// An empty function brings back the board's sample clock, since script_key tests data_time before
// calling it.
void set_data_time_source(std::function<double()> source) { data_time = std::move(source); }

void set_script_directive(const std::string& word, std::function<void(const std::string&)> handler) {
    directives[word] = std::move(handler);
}

bool key_script_pending() { return next_entry < script.size(); }

}  // namespace platform

#pragma once
// The BIOS keyboard service: one non-blocking read that gives the 16-bit key
// code (scan code in the high byte, character in the low byte) or 0.
//
// Keys come from the terminal (raw mode; escape sequences of F1, the arrows,
// CTRL PGDN, CTRL PGUP and CTRL HOME mapped to their codes; CTRL C and
// CTRL \ are quit requests, CTRL Z is an ordinary key and never stops the
// program), from a key script (platform settings, group keys), or from
// nowhere. SIGINT, SIGTERM and SIGHUP (unless ignored from the start) act as
// CTRL Q, and so does the end of the board's data.
//
// Key script: one entry per line, '#' starts a comment.
//     <time> <key>
// <time> is data seconds since acquisition started, or "+<seconds>" after the
// previous entry. <key> is one of CTRL_B CTRL_F CTRL_L CTRL_Q CTRL_R CTRL_T F1
// UP DOWN CTRL_PGDN CTRL_PGUP CTRL_HOME, a single printable character, or a
// code such as 0x3B00. Other directives (for example "snapshot <file>") are
// handed to the handler registered for them. A snapshot's file lies in the
// current directory: an absolute name, or one that climbs out, stops the start.
#include <cstdint>
#include <functional>
#include <string>

namespace platform {

constexpr uint16_t key_ctrl_q = 0x1011;

// Sets the key source up from the settings; throws std::runtime_error naming
// the script's line on a bad entry.
void keyboard_start();
void keyboard_stop();
uint16_t read_key();

// The clock the key script is timed on: by default the board's sample clock
// (seconds of data since conversion started); tests may put another in.
void set_data_time_source(std::function<double()> source);
// A handler for a script directive other than a key: gets the rest of the line.
void set_script_directive(const std::string& word, std::function<void(const std::string&)> handler);
// Whether the script (if any) has entries left.
bool key_script_pending();

// The BIOS code of a key name, 0 if there is none.
uint16_t key_code_of(const std::string& name);

}  // namespace platform

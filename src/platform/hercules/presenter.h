#pragma once
// What the card's monitor is on this machine: a presenter chosen by the
// platform settings (group screen).
//
// presenter = headless: no picture on screen, snapshots only.
// presenter = window: an SDL2 window (a desktop, or the Linux console through
// SDL's KMS/DRM video driver) that shows the picture at the card's 4:3 aspect
// ratio (720 x 348 pixels stretched to window_height x 4/3 by window_height,
// letterboxed when resized), redrawn at most every 50 ms of wall time, and
// turns key presses into BIOS key codes. Closing it is CTRL Q. A window that
// cannot be opened, for want of a display say, stops the start with a message
// that names the setting.
// presenter = terminal: for a terminal without a display (over SSH). While
// the card shows a graphics screen, the bottom three lines of the terminal
// hold the two status lines and the header line (a scroll region keeps them
// there), read back from the frame buffer rows the program draws them on and
// redrawn at once when the first status line changes, else at most once a
// second. Above them scrolls what is appended to the log (trigger reports,
// locations, saved files, calibrations, warnings, errors) as it comes, runs
// of empty lines squeezed to one, and what the program prints itself; after
// F1 the help screen's lines, and after CTRL Q a line saying that the run
// ends once no recording is in progress. The terminal is given back as it
// was (scroll region, cursor) when the card returns to text mode and at exit.
// Needs standard output to be a terminal, and TERM set and not "dumb".
// presenter = auto: the window when a display can be had (DISPLAY or
// WAYLAND_DISPLAY set, or SDL's KMS/DRM driver and a DRM device present) and
// the window opens; else the terminal view when it can be had; headless
// otherwise.
//
// Snapshots, with either presenter: PNG files of exactly what the monitor
// shows, 720 x 348 pixels at one bit per pixel (white lit), with a physical
// pixel size of 180 x 116 per unit so that viewers that honour it show the
// 4:3 screen. Text mode is rendered with the same character set. They are
// taken on request (snapshot(), or the key-script line "<time> snapshot
// [file]") and every snapshot_interval seconds of data. The file pattern
// (snapshot) may hold one placeholder: an integer conversion such as %d or
// %04d takes the number of the snapshot (counting from 1 every snapshot named
// by the pattern), a floating one such as %06.1f or %.0f the data time in
// seconds (for the interval snapshots the multiple of the interval that fell
// due); %% is a percent sign. A script line without a file uses the pattern,
// or "snapshot.png" when there is none.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {

// Sets the presenter up from the settings and registers the script directive
// "snapshot". Returns an empty string, or the message that stops the start.
std::string screen_start();
// Closes the window, gives the terminal back, forgets the snapshot schedule
// and any clock put in.
void screen_stop();

// Called by the program once at the end of every acquisition cycle: takes
// the interval snapshot that is due, reads the window's events and redraws
// the window when 50 ms have passed since it was last drawn, and brings the
// terminal view up to date.
void screen_frame_done();

// Told of every key the program is given, whatever its source.
void screen_key_taken(uint16_t code);

// Writes a snapshot of what the monitor shows now; false when the file could
// not be written.
bool snapshot(const std::string& file);

// The clock the snapshots are timed on: by default the board's sample clock
// (seconds of data since conversion started); tests may put another in.
void set_screen_data_time_source(std::function<double()> source);

bool window_is_open();

// A copy of the screen for readers on other threads (the web pages), taken
// at the end of a cycle, at most once a second of wall time, once sharing is
// switched on: the picture as card_picture gives it (png_bytes makes the
// snapshot's PNG of it) and the status and header lines.
struct shared_screen {
    uint64_t number = 0;  // of this copy, counting from 1; 0 while none is taken
    std::vector<uint8_t> picture;
    std::array<std::string, 3> lines;
};
void share_screen();
shared_screen screen_shared();

// The BIOS code of an SDL key press (SDL_Keycode, SDL_Keymod), 0 for keys the
// BIOS gives no code for.
uint16_t bios_code_of_sdl_key(int32_t sym, uint16_t mod);

// The next key pressed in the window, 0 when none is waiting. Like the BIOS
// buffer it holds 15 keys and drops the ones that do not fit.
uint16_t take_window_key();

}  // namespace platform

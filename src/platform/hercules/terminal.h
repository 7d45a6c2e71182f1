#pragma once
// The terminal view of the presenter (presenter.h), for the presenter's own use.
#include <array>
#include <cstdint>
#include <string>

namespace platform {

// Whether standard output is a terminal that takes the VT100 sequences: one
// with a TERM other than "dumb".
bool terminal_view_possible();
// From now on the view follows the card: it is up while the card shows a
// graphics screen, and down in text mode.
void terminal_view_open();
// Takes the view down, giving the terminal back as it was, and stops
// following the card; nothing when it is not open.
void terminal_view_close();
// Prints what the log has gained and redraws the bottom lines that changed.
void terminal_view_refresh();
// The two status lines and the header line as the frame buffer shows them now.
std::array<std::string, 3> status_lines_shown();
// A key the program was given.
void terminal_view_key(uint16_t code);

}  // namespace platform

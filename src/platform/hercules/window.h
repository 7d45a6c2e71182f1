#pragma once
// The SDL2 window of the presenter (presenter.h), for the presenter's own use.
#include <cstdint>
#include <string>

namespace platform {

// Whether SDL can be expected to find a display: DISPLAY or WAYLAND_DISPLAY
// set, or the KMS/DRM video driver built in and a DRM device to open.
bool window_display_available();
// Opens the window, window_height pixels high and 4/3 as wide. Returns an
// empty string, or why it could not be opened (also when SDL finds no display
// and offers only a video driver that shows nothing).
std::string window_open(int window_height);
void window_close();
// Turns the waiting SDL events into keys.
void window_pump();
// Draws a picture of the card (card_picture layout) and shows it.
void window_present(const uint8_t* picture);
// Whether the window must be redrawn at once (exposed, resized).
bool window_needs_redraw();

}  // namespace platform

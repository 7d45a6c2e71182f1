#pragma once
// The lines of the help screen (F1) as the program must show them, one per
// text row from row 50 on, ten rows apart.
namespace testing_support {

inline constexpr const char* help_screen_lines[] = {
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

}  // namespace testing_support

#include "display/screen.h"
#include "reboot/reboot.h"
#include "session/session.h"

namespace {

constexpr uint16_t key_ctrl_q = 0x1011;
constexpr uint16_t key_ctrl_r = 0x1312;

void echo_toggle(const char* format, int16_t state) {
    if (verbose) std::printf(format, state != 0 ? "ENABLED" : "DISABLED");
}

}  // namespace

void key_loop_turn() {
    switch (v_read_key()) {
        case key_ctrl_q:
            quit_requested = 1;
            break;
        case key_ctrl_r:
            toggle_autoreboot();
            echo_toggle("Reboot %s \n", autoreboot_flag());
            break;
        default:
            break;
    }
    acquisition_cycle();
}

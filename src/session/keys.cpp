#include "detection/trigger.h"
#include "display/screen.h"
#include "display/status.h"
#include "location/locator.h"
#include "reboot/reboot.h"
#include "recording/event_writer.h"
#include "session/session.h"

namespace {

constexpr uint16_t key_ctrl_q = 0x1011;
constexpr uint16_t key_ctrl_r = 0x1312;
constexpr uint16_t key_ctrl_t = 0x1414;
constexpr uint16_t key_ctrl_f = 0x2106;
constexpr uint16_t key_ctrl_l = 0x260C;
constexpr uint16_t key_ctrl_b = 0x3002;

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
        case key_ctrl_t:
            t_toggle_autotrigger();
            s_toggle_status_bit(status_autotriggering);
            echo_toggle("Autotriggering %s \n", t_autotrigger());
            break;
        case key_ctrl_f:
            f_toggle_freerun();
            break;
        case key_ctrl_l:
            l_toggle_location();
            echo_toggle("Location %s \n", l_location_enabled());
            break;
        case key_ctrl_b:
            f_toggle_bell();
            echo_toggle("Bell %s \n", f_bell_enabled());
            break;
        default:
            break;
    }
    acquisition_cycle();
}

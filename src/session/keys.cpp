/*
 * Turns operator keys into changes of the recorder's state and runs the acquisition cycle between
 * them. Each turn reads at most one key, acts on it and then normally runs one cycle, so data keep
 * flowing whether or not a key was pressed. The help screen has a loop of its own that does the
 * same. Which channels are drawn depends on view_mode, which must change together with the
 * selected list: 0 with list 0, 1 with list 1.
 */
#include "detection/trigger.h"
#include "display/screen.h"
#include "display/status.h"
#include "display/waveform.h"
#include "location/locator.h"
#include "reboot/reboot.h"
#include "recording/event_writer.h"
#include "session/session.h"

namespace {

// A key code holds the scan code in the high byte and the character in the low one: CTRL Q is scan
// code 0x10 with control character 0x11. Keys without a character, such as F1, have a low byte of
// 0.
constexpr uint16_t key_ctrl_q = 0x1011;
constexpr uint16_t key_ctrl_r = 0x1312;
constexpr uint16_t key_ctrl_t = 0x1414;
constexpr uint16_t key_ctrl_f = 0x2106;
constexpr uint16_t key_ctrl_l = 0x260C;
constexpr uint16_t key_ctrl_b = 0x3002;
constexpr uint16_t key_f1 = 0x3B00;
constexpr uint16_t key_up = 0x4800;
constexpr uint16_t key_down = 0x5000;
constexpr uint16_t key_ctrl_pgdn = 0x7600;
constexpr uint16_t key_ctrl_pgup = 0x8400;
constexpr uint16_t key_ctrl_home = 0x7700;
constexpr int16_t page_size = 16;

// The format must hold exactly one %s; callers pass the state read after the toggle, so the new
// state is shown.
void echo_toggle(const char* format, int16_t state) {
    if (verbose) std::printf(format, state != 0 ? "ENABLED" : "DISABLED");
}

void redraw_channels() {
    s_draw_labels();
    s_plot_buffer(0);
    s_draw_markers();
}

// Acquisition and recording go on behind the help screen until a key ends it.
// A quit (CTRL Q, a quit signal, the end of the data) also asks for the end of
// the run, which would otherwise go on behind the screen for ever.
void show_help() {
    s_show_help();
    uint16_t key = 0;
    while ((key = v_read_key()) == 0) acquisition_cycle();
    // The key that closes the help is used up here; only CTRL Q has a further effect.
    if (key == key_ctrl_q) quit_requested = 1;
    s_clear_screen();
    s_set_display_mode(display_waveform);
    s_draw_status();
    redraw_channels();
    if (view_mode == 1) s_draw_page_bar();
}

// Returns false when the page move is refused: no cycle runs in that turn.
bool page(int16_t delta) {
    if (view_mode == 1) {
        if (!s_page_channels(delta, page_size)) return false;
    } else {
        // The first page key, in either direction, only switches to the paged list and draws it;
        // the move of 0 channels keeps its position. Later presses move by 16 channels.
        s_select_list(1);
        view_mode = 1;
        s_page_channels(0, page_size);
    }
    redraw_channels();
    return true;
}

void show_selected_channels() {
    // Already on the selected channels: nothing to redraw.
    if (view_mode == 0) return;
    s_select_list(0);
    redraw_channels();
    view_mode = 0;
}

}  // namespace

void key_loop_turn() {
    switch (v_read_key()) {
        case key_ctrl_q:
            // Only a request: the cycle ends the session once no recording is under way.
            quit_requested = 1;
            break;
        case key_ctrl_r:
            toggle_autoreboot();
            echo_toggle("Reboot %s \n", autoreboot_flag());
            break;
        case key_ctrl_t:
            t_toggle_autotrigger();
            // The bit is flipped along with the trigger itself; flipping one without the other
            // would leave the status display reversed.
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
        case key_f1:
            show_help();
            break;
        case key_up:
            s_plot_buffer(1);
            break;
        case key_down:
            s_plot_buffer(-1);
            break;
        case key_ctrl_pgdn:
            if (!page(page_size)) return;
            break;
        case key_ctrl_pgup:
            if (!page(-page_size)) return;
            break;
        case key_ctrl_home:
            show_selected_channels();
            break;
        default:
            break;
    }
    // Also reached when no key was waiting, since code 0 falls to the default case.
    acquisition_cycle();
}

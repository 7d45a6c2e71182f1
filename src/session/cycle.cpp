/*
 * Handles one acquired buffer per pass and decides what is recorded from it. Each pass takes
 * exactly one of three branches: carry on a calibration, carry on an event, or watch for a new
 * one. The detection modules hold the state that picks the branch, so a recording opened in one
 * pass is appended to or closed in later ones. The status bits are toggled, not set, so every
 * opening needs exactly one matching close.
 */
#include "acquisition/board.h"
#include "acquisition/buffer_manager.h"
#include "acquisition/buffers.h"
#include "detection/trigger.h"
#include "display/status.h"
#include "display/waveform.h"
#include "foundation/time_utils.h"
#include "location/listing.h"
#include "location/locator.h"
#include "location/log_file.h"
#include "location/picker.h"
#include "outputs/publish.h"
#include "platform/hercules/presenter.h"
#include "platform/service/service.h"
#include "reboot/reboot.h"
#include "recording/event_writer.h"
#include "session/session.h"
#include "spectral/monitor.h"

namespace {

void continue_calibration() {
    if (sp_calibration_done()) {
        f_record(record_close, 'c');
        s_toggle_status_bit(status_recording_calibration);
    } else {
        f_record(record_append, 'c');
    }
}

void continue_event() {
    if (t_continue_event()) {
        // The location is worked out and printed before the picks and the location flag are
        // cleared below.
        if (l_locate_event()) {
            FILE* log = l_open_log();
            l_print_location(log);
            std::fclose(log);
            if (verbose) l_print_location(stdout);
        }
        f_record(record_close, 'e');
        l_clear_location_flag();
        pk_clear_picks();
        t_reset_after_event();
        s_toggle_status_bit(status_recording_event);
        if (verbose) std::printf("Data Acquisition continued...\n");
    } else {
        f_record(record_append, 'e');
        // Repeated for each buffer appended, carrying on the measurement begun when the event was
        // opened.
        pk_measure_durations();
    }
}

// A quit is acted on only here, so a calibration or event under way is first recorded to its
// close.
void watch_for_recordings() {
    // A quit stops a free run too: it would otherwise last as long as buffers
    // come, zero volts once the data have ended.
    if (quit_requested && f_freerun_state() == 2) f_toggle_freerun();
    // While a free run takes the buffer, the quit, the reboot check and both detectors are
    // skipped.
    if (f_freerun()) return;
    if (quit_requested) end_session();
    check_autoreboot();
    // Calibration is tested first; a buffer that starts one is not tested for a trigger.
    if (sp_monitor()) {
        if (verbose) std::printf("Calibration found and being saved...\n");
        s_toggle_status_bit(status_recording_calibration);
        f_record(record_open, 'c');
    } else if (t_detect()) {
        f_ring_bell();
        s_toggle_status_bit(status_recording_event);
        pk_pick_event();
        pk_measure_durations();
        log_trigger_report();
        f_record(record_open, 'e');
    }
}

}  // namespace

void acquisition_cycle() {
    platform::screen_frame_done();
    // Without a new buffer the turn ends here, so the key loop can call this as often as it likes.
    if (dt_buffer_ready() == 0) return;
    u_stamp_start(0);
    dm_get_new_buffer();
    s_plot_buffer(0);
    s_update_uptime();
    if (sp_calibration_found()) continue_calibration();
    else if (t_event_active()) continue_event();
    else watch_for_recordings();
    s_draw_status_if_stale();
    outputs::deliver_reports();
    u_stamp_stop(0);
    double t = u_stamp_elapsed(0);
    // The minimum starts at 10000 and the maximum at 0, so a first pass of 0.02 seconds sets both
    // to 0.02.
    if (t < cycle_statistics.minimum) cycle_statistics.minimum = t;
    if (t > cycle_statistics.maximum) cycle_statistics.maximum = t;
    int16_t list_buffers = dt_external_buffer_count();
    // Moves the average by one part in list_buffers of the difference: with 10 buffers, an average
    // of 0.20 and a time of 0.30 it becomes 0.21. The test on the count also prevents a division
    // by zero.
    if (t_event_active() && list_buffers > 0)
        cycle_statistics.average += (t - cycle_statistics.average) / list_buffers;
    platform::service_cycle(s_event_count(), s_free_space_text());
}

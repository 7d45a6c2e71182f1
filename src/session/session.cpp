/*
 * Takes a recorder run from its command line to its orderly end. quakrec_main finds the control
 * file's name, sets the modules to their defaults, reads the control file over them, checks the
 * output paths and starts acquisition, then turns the key loop for good. That order matters, since
 * each step builds on the one before. The globals here are shared with the keys and the cycle: a
 * key or signal raises quit_requested, and the cycle answers it by calling end_session.
 */
#include "session/session.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "acquisition/board.h"
#include "acquisition/buffer_manager.h"
#include "acquisition/buffers.h"
#include "config/keywords.h"
#include "config/reader.h"
#include "detection/trigger.h"
#include "display/status.h"
#include "display/waveform.h"
#include "foundation/errors.h"
#include "foundation/stations.h"
#include "foundation/time_utils.h"
#include "location/locator.h"
#include "location/picker.h"
#include "location/log_file.h"
#include "platform/dos/dos.h"
#include "outputs/publish.h"
#include "reboot/reboot.h"
#include "recording/event_writer.h"
#include "spectral/monitor.h"

char control_file_name[50];
int16_t verbose = 0;
int16_t quit_requested = 0;
int16_t view_mode = 0;
// The minimum starts high and the maximum at zero so that the first timed cycle replaces both; an
// average of zero means that no event cycle was counted.
cycle_statistics_t cycle_statistics = {10000.0, 0.0, 0.0};

namespace {

const char* enabled_text(int16_t flag) { return flag != 0 ? "ENABLED" : "DISABLED"; }

// The name buffer holds 49 characters: a longer name is cut there.
void take_name(char* name, const char* text) {
    std::snprintf(name, sizeof control_file_name, "%s", text);
}

// Looks at the second character in either case; for an argument that is only "/" this is the
// terminator, which matches no letter.
bool is_letter(const char* arg, char letter) {
    return std::toupper(static_cast<unsigned char>(arg[1])) == letter;
}

// "/M" and the type: blanks and a sign may lead, digits must follow to the end.
bool multiplexer_switch(const char* arg, int16_t* type) {
    if (!is_letter(arg, 'M')) return false;
    char* end = nullptr;
    // strtol sets errno on overflow but never clears it, so an older error would otherwise make a
    // good number look out of range.
    errno = 0;
    long value = std::strtol(arg + 2, &end, 10);
    // "/M12" gives 12, while "/M" and "/M12x" are no switch and return false. "/M70000" is one,
    // but its type becomes -1.
    if (end == arg + 2 || *end != '\0') return false;
    // A type beyond 16 bits is no type of the table either.
    *type = errno == 0 && value >= INT16_MIN && value <= INT16_MAX ? static_cast<int16_t>(value) : int16_t{-1};
    return true;
}

// On this machine a file's own name may begin with a slash, so only /D and
// /M<type> are switches; anything else there is refused rather than ignored.
[[noreturn]] void refuse_argument(const char* arg) {
    char text[300];
    // The argument is cut at 200 characters so that the rest of the message still fits into the
    // 300 bytes.
    std::snprintf(text, sizeof text, "Unknown switch %.200s: no such file, and the switches are /D and /M<type>.\n",
                  arg);
    std::fputs(text, stdout);
    l_log_message(text);
    e_exit();
}

}  // namespace

// Fills name from the command line or, when no name is given there, from the operator's answer.
// name must have the size of control_file_name, the size take_name cuts to.
void get_control_file_name(char* name, int argc, char** argv) {
    bool named = false;
    // Runs from the last argument to the first, so of several names the first on the line is taken
    // last and wins.
    for (int i = argc - 1; i >= 1; --i) {
        const char* arg = argv[i];
        int16_t type = 0;
        if (arg[0] != '/' || dos_file_exists(arg)) {
            take_name(name, arg);
            named = true;
        } else if (is_letter(arg, 'D') && arg[2] == '\0') {
            verbose = 1;
        } else if (multiplexer_switch(arg, &type)) {
            dt_declare_multiplexer(type);
        } else {
            refuse_argument(arg);
        }
    }
    if (named) return;
    std::printf("Enter control file [<CR> = %s]  >> ", default_control_file);
    std::fflush(stdout);
    char line[256];
    bool got = std::fgets(line, sizeof line, stdin) != nullptr;
    std::printf("\n");
    if (got) {
        line[std::strcspn(line, "\n")] = '\0';
        // Swallow the rest of an over-long line so that it is not read as keys.
        if (std::strlen(line) == sizeof line - 1) {
            // fgets stores at most 255 characters here. A line of 254 and its newline fits and is
            // stripped to 254; a length of 255 means that the newline is still unread.
            int c;
            while ((c = std::getchar()) != '\n' && c != EOF) {
            }
        }
    }
    // The end of the input and an empty line both select the default file.
    if (!got || line[0] == '\0') take_name(name, default_control_file);
    else take_name(name, line);
}

// Must run before open_session, whose control file then replaces the defaults set here.
void initialize_modules() {
    u_set_gmt();
    st_init();
    dm_set_defaults();
    sp_set_defaults();
    dt_initialize_board();
    f_bell_init();
    f_initialize_params();
    f_freerun_init();
    s_status_init();
    l_initialize();
    l_clear_log_path();
    reset_reader();
    pk_initialize();
    autoreboot_init();
    s_display_init();
    t_init_event_params();
    t_init_trigger_params();
}

void open_session(const char* file_name) {
    l_log_message("<<<<<<<<<<<<<<<<<<<<<   N E W   S E S S I O N   >>>>>>>>>>>>>>>>>>>>>\n");
    char text[128];
    // The version is printed in a width of 5, so 2.01 appears with one blank in front.
    std::snprintf(text, sizeof text, "QUAKREC Version %5.2f, Last Revision %s\n", version_number, revision_date);
    l_log_message(text);
    std::snprintf(text, sizeof text, "INPUT FILE:  %s\n\n", file_name);
    l_log_message(text);
    FILE* input = dos_fopen(file_name, "r");
    if (input == nullptr) e_error(140);
    read_parameters(input);
    std::fclose(input);
}

// Called after the control file is read and before acquisition starts.
void check_output_paths() {
    l_check_log_path();
    f_check_path();
}

void start_modules() {
    st_prepare_geometry();
    sp_start();
    dt_configure_channels();
    dt_size_buffers();
    dm_initialize();
    dt_start_acquisition();
    // Printed while the screen is still in text mode; s_graphics_on follows.
    print_parameter_table();
    s_graphics_on();
    dm_set_start_time();
    f_open_index();
    // view_mode and the selected list are set together, as the page keys expect them to agree.
    view_mode = 0;
    s_select_list(0);
    s_draw_labels();
    // The consumers start last, once acquisition, the start time and the index are set up.
    outputs::start();
}

void print_parameter_table() {
    std::printf("\nBell      DSP       Location  Trigger   Reboot    Reboot time   Clk source\n");
    l_log_message("Bell      DSP       Location  Trigger   Reboot    Reboot time   Clk source\n");
    char reboot_time[16];
    reboot_time_text(reboot_time);
    char line[160];
    // The widths follow the headings: five columns of 10, then 8 plus 6 blanks for the 14 of the
    // reboot time.
    std::snprintf(line, sizeof line, "%-10s%-10s%-10s%-10s%-10s%-8s      %-14s\n\n", enabled_text(f_bell_enabled()),
                  enabled_text(sp_dsp_enabled()), enabled_text(l_location_enabled()), enabled_text(t_autotrigger()),
                  enabled_text(autoreboot_flag()), reboot_time, dt_clock_source() == 'i' ? "INTERNAL" : "EXTERNAL");
    std::fputs(line, stdout);
    l_log_message(line);
    std::snprintf(line, sizeof line, "Number of external buffers = %d\n\n", dt_external_buffer_count());
    std::fputs(line, stdout);
    l_log_message(line);
}

void log_trigger_report() {
    if (verbose) t_report_event(stdout);
    // The log is opened and closed around each report, so no handle stays open between events.
    FILE* log = l_open_log();
    t_report_event(log);
    std::fclose(log);
}

// Stops the data before the buffers are released, and returns to text mode before the statistics
// are printed. It leaves through std::exit, so handlers registered with atexit still run.
void end_session() {
    dt_stop_acquisition();
    s_text_on();
    dm_release_all();
    outputs::stop();
    std::printf("\n\nMinimum time               = %lf sec.\n", cycle_statistics.minimum);
    std::printf("Maximum time               = %lf sec.\n", cycle_statistics.maximum);
    // Skipped when no event cycle was counted, which also avoids dividing by zero. A block size of
    // 512 and an average of 0.25 seconds give 2048 sps.
    if (cycle_statistics.average != 0.0) {
        double rate = static_cast<double>(dt_channel_blocksize()) / cycle_statistics.average;
        std::printf("Average event time         = %lf sec.\n", cycle_statistics.average);
        std::printf("Maximum digitization rate  = %lf sps.\n", rate);
    }
    l_log_message("..... End of session .....\n");
    std::fflush(stdout);
    // A supervisor tells an orderly end from a fatal error (status 1) by this.
    std::exit(0);
}

void quakrec_main(int argc, char** argv) {
    s_text_on();
    std::printf("\n\n%s (%s)    Brackwater\n", version_tag, revision_date);
    std::printf("\nMulti-Channel Event Detection and Collection Program\n\n");
    // Cleared before the command line is read, where /D sets it to 1.
    verbose = 0;
    dt_reset_command_line();
    get_control_file_name(control_file_name, argc, argv);
    initialize_modules();
    open_session(control_file_name);
    check_output_paths();
    start_modules();
    if (verbose) dt_describe_device(stdout);
    FILE* log = l_open_log();
    dt_describe_device(log);
    std::fclose(log);
    l_run_started();
    // Start the statistics afresh just before the first cycle of the key loop.
    cycle_statistics = {10000.0, 0.0, 0.0};
    // Has no exit condition: the run ends inside a turn, for instance when the cycle calls
    // end_session.
    for (;;) key_loop_turn();
}

#include "reboot/reboot.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "acquisition/buffer_manager.h"
#include "location/log_file.h"

namespace {

struct reboot_schedule {
    double reboot_seconds;
    double current_time_of_day;
    double previous_time_of_day;
    int16_t hour;
    int16_t minute;
    int16_t second;
};

reboot_schedule schedule;
int16_t autoreboot_enabled = 0;
int16_t first_check = 1;

// Seconds after midnight (GMT) of t, with its fraction.
double time_of_day(epoch_time t) {
    const auto seconds = static_cast<time_t>(t);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    return tm.tm_hour * 3600.0 + tm.tm_min * 60.0 + tm.tm_sec + (t - static_cast<double>(seconds));
}

}  // namespace

void autoreboot_init() {
    schedule = reboot_schedule{0.0, 0.0, 0.0, 0, 0, 0};
    autoreboot_enabled = 0;
    first_check = 1;
}

// No range check: a time beyond the day (25:00:00) is never passed during the
// day, but always when the data pass midnight.
void set_reboot_time(int16_t hour, int16_t minute, int16_t second) {
    schedule.hour = hour;
    schedule.minute = minute;
    schedule.second = second;
    schedule.reboot_seconds = hour * 3600.0 + minute * 60.0 + second;
}

void set_autoreboot(int16_t flag) { autoreboot_enabled = flag; }

void toggle_autoreboot() { autoreboot_enabled = autoreboot_enabled == 0 ? 1 : 0; }

int16_t autoreboot_flag() { return autoreboot_enabled; }

double reboot_seconds() { return schedule.reboot_seconds; }

// Times out of range (possible, since nothing checks them) are cut to the 12 bytes.
void reboot_time_text(char* out) {
    char text[24];
    int n = std::snprintf(text, sizeof text, "%02d:%02d:%02d", schedule.hour, schedule.minute, schedule.second);
    if (n > 11) n = 11;
    std::memcpy(out, text, static_cast<size_t>(n));
    out[n] = '\0';
}

// Compares the time of day of the newest data at this check with that at the
// check before, so that a reboot time passed while recording (when nothing
// checks) is acted on at the first idle cycle after it.
int16_t check_autoreboot() {
    if (autoreboot_enabled == 0) return 0;
    if (first_check == 0) schedule.previous_time_of_day = schedule.current_time_of_day;
    schedule.current_time_of_day = time_of_day(dm_current_time());
    if (first_check == 1) {
        first_check = 0;
        return 0;
    }
    const double previous = schedule.previous_time_of_day;
    const double current = schedule.current_time_of_day;
    const double reboot = schedule.reboot_seconds;
    const bool due = current >= previous ? previous <= reboot && reboot <= current
                                         : reboot >= previous || reboot <= current;
    if (!due) return 0;
    // Where a restart only ends the program for a supervisor to start it
    // again, this line tells the log why the run ended.
    l_log_message("Restarting the computer (autoreboot).\n");
    do_reboot(1);
}

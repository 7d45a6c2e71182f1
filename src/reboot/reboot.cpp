#include "reboot/reboot.h"

#include <cstdio>
#include <cstring>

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

}  // namespace

void autoreboot_init() {
    schedule = reboot_schedule{0.0, 0.0, 0.0, 0, 0, 0};
    autoreboot_enabled = 0;
    first_check = 1;
}

// No range check: 25:00:00 is simply a time of day that never comes.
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

#pragma once
// The warm restart and QUAKREC's daily autoreboot.
#include <cstdint>

[[noreturn]] void do_reboot(int16_t warm);

void autoreboot_init();
void set_reboot_time(int16_t hour, int16_t minute, int16_t second);
void set_autoreboot(int16_t flag);
void toggle_autoreboot();
int16_t autoreboot_flag();
double reboot_seconds();
// "%02d:%02d:%02d" of the reboot time, into out (at least 12 bytes).
void reboot_time_text(char* out);
int16_t check_autoreboot();

#include "display/status.h"

#include <cstdio>
#include <cstring>

#include "foundation/time_utils.h"

namespace {

struct status_record {
    char program_tag[11];
    int16_t mode_bits;
    char free_text[10];
    int16_t events;
    int16_t bank_switches;
    span_parts uptime;
    char event_path[50];
};

status_record status;

}  // namespace

void s_status_init() {
    std::memset(&status, 0, sizeof status);
    std::strcpy(status.program_tag, "QUAKREC201");
    // The Asleep bit is never cleared, so the lowest set bit always names an activity.
    status.mode_bits = status_asleep;
}

void s_set_event_path(const char* path) {
    std::snprintf(status.event_path, sizeof status.event_path, "%s", path);
}

void s_toggle_status_bit(int16_t bit) { status.mode_bits = static_cast<int16_t>(status.mode_bits ^ bit); }

void s_set_autotrigger_bit(int16_t flag) {
    if (flag != 0) status.mode_bits = static_cast<int16_t>(status.mode_bits | status_autotriggering);
    else status.mode_bits = static_cast<int16_t>(status.mode_bits & ~status_autotriggering);
}

int16_t s_mode_bits() { return status.mode_bits; }

void s_set_event_count(int16_t n) { status.events = n; }

void s_count_event() { status.events = static_cast<int16_t>(status.events + 1); }

int16_t s_event_count() { return status.events; }

void s_count_bank_switch() { status.bank_switches = static_cast<int16_t>(status.bank_switches + 1); }

int16_t s_bank_switch_count() { return status.bank_switches; }

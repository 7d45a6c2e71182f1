#include "location/locator.h"

#include <cstdio>

#include "foundation/queues.h"
#include "location/log_file.h"
#include "platform/dos/heap.h"

namespace {

// Location driver.
q_queue location_history;  // location_entry, oldest first, at most 10
int16_t history_count = 0;
int16_t location_enabled = 1;
int16_t location_valid = 0;

// Half-space model.
double velocity = 6.5;
double velocity_squared = 42.25;
double reciprocal_velocity = 1.0 / 6.5;
uint16_t min_picks = 4;

}  // namespace

void l_initialize() {
    location_enabled = 1;
    void* entry = nullptr;
    while (q_take_first(&location_history, &entry)) heap_free(entry);
    q_init(&location_history);
    history_count = 0;
    location_valid = 0;
    hs_set_defaults();
}

int16_t l_location_valid() { return location_valid; }

int16_t l_location_enabled() { return location_enabled; }

void l_set_location_enabled(int16_t flag) { location_enabled = flag; }

void l_toggle_location() { location_enabled = location_enabled == 0 ? 1 : 0; }

void l_clear_location_flag() { location_valid = 0; }

int16_t l_history_count() { return history_count; }

void hs_set_defaults() {
    hs_set_velocity(6.5);
    min_picks = 4;
}

// The model has no meaning for a velocity of 0 or below, and 1/V is formed at
// once: such a value is refused and the previous velocity stays.
void hs_set_velocity(double v) {
    if (!(v > 0.0)) {
        char text[96];
        std::snprintf(text, sizeof text, "WARNING: Invalid half-space velocity %g ignored.\n", v);
        std::fputs(text, stdout);
        l_log_message(text);
        return;
    }
    velocity = v;
    velocity_squared = v * v;
    reciprocal_velocity = 1.0 / v;
}

double hs_velocity() { return velocity; }

double hs_velocity_squared() { return velocity_squared; }

double hs_reciprocal_velocity() { return reciprocal_velocity; }

void hs_set_min_picks(int16_t count) { min_picks = static_cast<uint16_t>(count); }

uint16_t hs_min_picks() { return min_picks; }

// Evaluated in this order so that the solution is reproducible to the last bit.
double hs_determinant3(const double n[4][4], int a, int b, int c) {
    const double* r1 = n[a];
    const double* r2 = n[b];
    const double* r3 = n[c];
    return ((r2[1] * r3[2] - r2[2] * r3[1]) * r1[0] + (r2[2] * r1[1] - r2[1] * r1[2]) * r3[0]) -
           (r1[1] * r3[2] - r3[1] * r1[2]) * r2[0];
}

#pragma once
// The two status lines of the graphics screen and the help screen.
#include <cstdint>

constexpr int16_t status_recording_event = 1;
constexpr int16_t status_recording_calibration = 2;
constexpr int16_t status_free_run = 4;
constexpr int16_t status_autotriggering = 8;
constexpr int16_t status_asleep = 16;

void s_status_init();
void s_set_event_path(const char* path);
void s_toggle_status_bit(int16_t bit);
void s_set_autotrigger_bit(int16_t flag);
int16_t s_mode_bits();
void s_set_event_count(int16_t n);
void s_count_event();
int16_t s_event_count();
// The free space of the event drive as the status line last showed it ("  C: 97%").
const char* s_free_space_text();
void s_count_bank_switch();
int16_t s_bank_switch_count();
// Moves the uptime to the data acquired; the line shows it when it is next
// drawn, by s_draw_status or s_draw_status_if_stale.
void s_update_uptime();
// A short text that follows the uptime on the second line until it is set to
// the empty text; drawn with the next redraw.
void s_set_notice(const char* text);
void s_draw_status();
// Draws the line unless it was drawn since the uptime last moved: a cycle
// whose own steps redraw it then draws it, and asks for the free space, once
// less.
void s_draw_status_if_stale();
void s_show_help();

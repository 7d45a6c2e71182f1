#pragma once
// Screen and keyboard primitives on the 720 x 348 one-bit frame buffer of the
// graphics card: mode switches, lines, rectangles, text, waveform traces, and
// the non-blocking key read.
//
// Pixels outside the 720 x 348 screen are dropped, never clamped: a trace whose
// values lead off the screen is cut at the edge while its pen goes on, and no
// primitive writes outside the 32768-byte frame buffer. Character codes 128 to
// 255 draw a blank cell.
#include <cstdint>

constexpr int16_t display_text = 0;
constexpr int16_t display_waveform = 1;
constexpr int16_t display_help = 2;

int16_t v_display_mode();
void v_set_display_mode(int16_t mode);
void v_graphics_mode();
void v_text_mode();
void v_clear(uint8_t fill);
void v_hline(int y, int x1, int x2, uint8_t pattern);
void v_vline(int y1, int x, int y2, uint8_t pattern);
void v_char(int y, int x, char c);
int v_text(int y, int x, const char* text, int max_count);
void v_rectangle(int y1, int x1, int y2, int x2, uint8_t pattern);
void v_fill_rectangle(int y1, int x1, int y2, int x2, uint8_t pattern);
void v_trace(int base_row, int first_column, const int16_t* values, int n, uint8_t pattern);
void v_retrace(int base_row, int first_column, const int16_t* old_values, const int16_t* new_values, int n);
// v_retrace as a processor without AVX-512 draws it, for the tests.
void v_retrace_sse2(int base_row, int first_column, const int16_t* old_values, const int16_t* new_values, int n);
uint16_t v_read_key();

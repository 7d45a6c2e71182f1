#pragma once
// The waveform screen: the two channel lists, the traces, labels, trigger
// markers, header line and page bar.
#include <cstdint>

void s_display_init();
void s_plot_buffer(int16_t step);
void s_select_list(int16_t list);
int16_t s_page_channels(int16_t delta, int16_t size);
int16_t s_add_selected(int16_t channel);
int16_t s_selected_count();
int16_t s_selected_channel(int16_t index);
void s_draw_labels();
void s_draw_markers();
void s_draw_page_bar();
void s_clear_traces();
void s_clear_screen();
void s_set_display_mode(int16_t mode);
void s_graphics_on();
void s_text_on();

/*
 * Turns newly acquired blocks into scrolling traces, with a band of the plot area for a shown
 * channel. In a plot cycle the samples go from the acquisition buffers into a history, from there,
 * scaled to rows, into a drawing, and then to the screen, where they replace the previous drawing.
 * Two channel lists, a hand-picked one and a paged window, share this storage and the plot state.
 * Band positions depend on the list in use, so the old traces are erased before the list or its
 * band count changes.
 */
#include "display/waveform.h"

#include <emmintrin.h>

#include <cstdio>
#include <cstring>

#include "acquisition/board.h"
#include "acquisition/buffer_manager.h"
#include "detection/trigger.h"
#include "display/screen.h"
#include "foundation/errors.h"
#include "foundation/stations.h"
#include "foundation/time_utils.h"
#include "platform/dos/heap.h"
#include "spectral/monitor.h"

namespace {

constexpr int16_t max_selected = 32;
constexpr int trace_points = 512;
constexpr size_t trace_storage_bytes = max_selected * trace_points * sizeof(int16_t);

// Screen layout, in pixels.
constexpr int plot_top = 50;
constexpr int plot_bottom = 337;
constexpr int plot_rows = 288;
constexpr int header_row = 32;
constexpr int header_column = 4;
constexpr int header_max = 90;
constexpr int label_column = 15;
constexpr int label_max = 15;
constexpr int marker_column = 118;
constexpr int trace_column = 126;
constexpr int bar_left = 3;
constexpr int bar_right = 13;
constexpr int marker_left = 4;
constexpr int marker_right = 12;
// The marker rows run from 51 to 51 + 285 = 336, so the marker stays inside the frame drawn at
// rows 50 and 337.
constexpr int bar_span = 285;

struct channel_list {
    int16_t kind;       // 0 explicit channel numbers, 1 a window of consecutive channels
    uint16_t count;     // channels shown
    uint16_t bands;     // bands of the plot area, equal to count
    int16_t first;      // list 1: first channel of the window
    int16_t channels[max_selected];  // list 0: in the order they were selected
};

struct plot_state {
    float rate;
    uint16_t decimation;
    int16_t amplification;  // 0 .. 3, traces scaled by 2 to this power
    double window_start;
    double window_end;
};

channel_list lists[2];
int16_t current_list = -1;
plot_state plot;

// Trace storage, allocated on first use and released whenever the layout changes.
int16_t* history = nullptr;
int16_t* drawing_current = nullptr;
// Holds what is on the screen now, because draw_traces swaps the two drawings after painting;
// erasing needs it.
int16_t* drawing_previous = nullptr;
// Points are right-aligned in a slot: the newest sits at index 511 and the valid ones are the last
// valid_points entries.
int16_t valid_points = 0;
int16_t drawn_points = 0;
int16_t rebuild = 1;

// Rows of the page-bar marker last drawn.
int16_t bar_marker_drawn = 0;
int bar_marker_top = 0;
int bar_marker_bottom = 0;

void release_trace_storage() {
    heap_free(history);
    heap_free(drawing_current);
    heap_free(drawing_previous);
    history = drawing_current = drawing_previous = nullptr;
}

void allocate_trace_storage() {
    if (history != nullptr) return;
    history = static_cast<int16_t*>(heap_alloc(trace_storage_bytes));
    drawing_current = static_cast<int16_t*>(heap_alloc(trace_storage_bytes));
    drawing_previous = static_cast<int16_t*>(heap_alloc(trace_storage_bytes));
    if (history == nullptr || drawing_current == nullptr || drawing_previous == nullptr) e_error(129);
}

const channel_list* shown_list() { return current_list < 0 ? nullptr : &lists[current_list]; }

int shown_count() {
    const channel_list* list = shown_list();
    return list == nullptr ? 0 : list->count;
}

int16_t shown_channel(int slot) {
    const channel_list& list = lists[current_list];
    if (list.kind == 0) return list.channels[slot];
    return static_cast<int16_t>(list.first + slot);
}

int baseline(int slot) {
    // Four bands are 72 rows high with baselines at 86, 158, 230 and 302. The division drops a
    // remainder, so five bands of 57 rows leave the last 3 rows empty.
    const int height = plot_rows / lists[current_list].bands;
    return plot_top + height / 2 + slot * height;
}

int16_t* slot_of(int16_t* storage, int slot) { return storage + slot * trace_points; }

// History samples to screen rows: the board's full scale comes to 16 rows at
// amplification 0. Negative values round toward zero, as the shift alone would
// not. A board of unknown resolution gives no shift: its values stay as they are.
// A negative v becomes (v + 1) / 2^shift, truncated, which is -(~v >> shift):
// with m all ones for a negative v and 0 otherwise, both cases are
// ((v ^ m) >> shift ^ m) - m, without a division or a branch, and within 16
// bits (v ^ m is never negative), so eight values go at a time. The first
// `entries` of the history, a multiple of eight, go into the drawing.
void scale_history(int entries, int shift) {
    if (shift <= 0) {
        std::memcpy(drawing_current, history, static_cast<size_t>(entries) * sizeof(int16_t));
        return;
    }
    const __m128i count = _mm_cvtsi32_si128(shift);
    for (int e = 0; e < entries; e += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(history + e));
        const __m128i m = _mm_srai_epi16(v, 15);
        // With shift 7, -2048 becomes 2047, then 15, and finally -15, while -1 becomes 0 and ends
        // as 0; a plain shift would give -16 and -1.
        const __m128i magnitude = _mm_sra_epi16(_mm_xor_si128(v, m), count);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(drawing_current + e), _mm_sub_epi16(_mm_xor_si128(magnitude, m), m));
    }
}

void draw_header() {
    char* start = u_build_timeline(plot.window_start, 0);
    char* end = u_build_timeline(plot.window_end, 0);
    char factor[16];
    std::snprintf(factor, sizeof factor, "%3dX", 1 << plot.amplification);
    char decimation[24];
    if (plot.decimation == 1) std::snprintf(decimation, sizeof decimation, "Undecimated");
    else std::snprintf(decimation, sizeof decimation, "Decimated %2d", plot.decimation);
    char line[160];
    // The precisions cut pieces from the start text: characters 0 to 10, then 24 to 27, then the
    // twelve from 11. Of the end text only the twelve from 11 are shown.
    std::snprintf(line, sizeof line, "%.11s%.4s %-14.12s  %7.2f Sps %-4s  %-14s %14.12s", start, start + 24, start + 11,
                  static_cast<double>(plot.rate), factor, decimation, end + 11);
    v_text(header_row, header_column, line, header_max);
    heap_free(start);
    heap_free(end);
}

void draw_traces(int16_t n) {
    draw_header();
    const int count = shown_count();
    for (int i = 0; i < count; ++i) {
        const int base = baseline(i);
        int16_t* current = slot_of(drawing_current, i);
        int16_t* previous = slot_of(drawing_previous, i);
        // Traces of equal length are replaced in one call. While the history is still filling up
        // the lengths differ, so the old trace is erased with 0 before the new one is drawn with
        // 255.
        if (drawn_points != 0 && n == drawn_points) {
            v_retrace(base, trace_column + trace_points - n, previous + trace_points - n, current + trace_points - n, n);
            continue;
        }
        if (drawn_points != 0)
            v_trace(base, trace_column + trace_points - drawn_points, previous + trace_points - drawn_points, drawn_points,
                    0);
        v_trace(base, trace_column + trace_points - n, current + trace_points - n, n, 255);
    }
    // What was just painted becomes the drawing to erase next time, and the older block is free
    // for scale_history to overwrite.
    int16_t* swap = drawing_current;
    drawing_current = drawing_previous;
    drawing_previous = swap;
    drawn_points = n;
}

// Appends this cycle's samples of every shown channel to the end of its history
// slot; each buffer is used only while it is the one the walker last returned.
void fill_history(int points) {
    const int count = shown_count();
    const int first_place = trace_points - points;
    int written = 0;
    for (data_buffer* b = dm_first_new_buffer(); b != nullptr && written < points; b = dm_next_buffer()) {
        const int32_t per_channel = b->header.samples_per_channel;
        // Rounds up because sample 0 of a block counts too: 100 samples at decimation 8 give
        // indexes 0, 8 .. 96, which is 13 points.
        int taken = static_cast<int>((per_channel + plot.decimation - 1) / plot.decimation);
        if (taken > points - written) taken = points - written;
        for (int k = 0; k < count; ++k) {
            const int16_t channel = shown_channel(k);
            if (channel < 0 || channel >= b->header.channel_count) continue;
            // A block stores its channels one after another, per_channel samples for each, so
            // channel 2 of a 100-sample block starts at 200.
            const int16_t* samples = b->data + static_cast<int32_t>(channel) * per_channel;
            int16_t* slot = slot_of(history, k) + first_place + written;
            int t = 0;
            // Undecimated samples lie side by side, so eight at a time lose the zero offset here;
            // the loop below takes the rest, and the whole of a decimated block.
            if (plot.decimation == 1) {
                const __m128i zero = _mm_set1_epi16(static_cast<int16_t>(b->header.zero_offset));
                for (; t + 8 <= taken; t += 8)
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(slot + t),
                                     _mm_sub_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + t)), zero));
            }
            for (; t < taken; ++t)
                slot[t] = sample_value(samples[t * plot.decimation], b->header.zero_offset);
        }
        written += taken;
    }
}

void shift_history(int points) {
    if (valid_points != 0 && points < trace_points) {
        // With 128 new points and 512 valid ones, 384 are kept and move from index 128 to 0. With
        // only 128 valid, those move from 384 to 256 and valid_points grows to 256. The ranges can
        // overlap, hence memmove.
        int keep = trace_points - points;
        if (valid_points < keep) keep = valid_points;
        const int count = shown_count();
        for (int k = 0; k < count; ++k) {
            int16_t* slot = slot_of(history, k);
            std::memmove(slot + trace_points - points - keep, slot + trace_points - keep, keep * sizeof(int16_t));
        }
        valid_points = static_cast<int16_t>(valid_points + points > trace_points ? trace_points : valid_points + points);
    } else {
        valid_points = static_cast<int16_t>(points);
    }
}

}  // namespace

void s_display_init() {
    std::memset(lists, 0, sizeof lists);
    lists[0].kind = 0;
    lists[1].kind = 1;
    current_list = -1;
    plot = plot_state{0.0F, 1, 0, 0.0, 0.0};
    release_trace_storage();
    valid_points = 0;
    drawn_points = 0;
    rebuild = 1;
    bar_marker_drawn = 0;
    bar_marker_top = bar_marker_bottom = 0;
}

// Plots the cycle's data and changes the amplification by step, where 0 keeps it. Without a new
// block nothing changes, the amplification included.
void s_plot_buffer(int16_t step) {
    if (v_display_mode() != display_waveform) return;
    // The cycle's buffer: its first new block starts it, and the ChannelBlocksize
    // samples per channel of all its blocks end it.
    const data_buffer* newest = dm_first_new_buffer();
    if (newest == nullptr) return;
    const epoch_time start = newest->header.start_time;
    const float rate = newest->header.rate;
    const int16_t resolution = newest->resolution;

    const uint32_t per_buffer = dt_channel_blocksize();
    // A block size of 2048 gives decimation 4 and 512 points; 256 gives decimation 1 and 256
    // points, so the trace then takes two cycles to fill.
    plot.decimation = static_cast<uint16_t>(per_buffer > trace_points ? per_buffer / trace_points : 1);
    int points = static_cast<int>(per_buffer / plot.decimation);
    // The block size is a power of two, so this only guards the history.
    if (points > trace_points) points = trace_points;

    const int16_t amplification = static_cast<int16_t>(plot.amplification + step);
    if (amplification >= 0 && amplification <= 3) plot.amplification = amplification;

    plot.rate = rate;
    const double previous_end = plot.window_end;
    plot.window_end = start + per_buffer / static_cast<double>(plot.rate);
    // The window spans the full 512 places even when fewer are filled: at 100 Sps and decimation 4
    // it is 20.48 seconds wide.
    plot.window_start = plot.window_end - plot.decimation * 512.0 / plot.rate;
    // An unchanged window end means the same data is being plotted again, for example for a new
    // amplification; shifting it in once more would double it in the history.
    const bool data_is_new = plot.window_end - previous_end != 0.0;

    allocate_trace_storage();
    if (rebuild != 0 || data_is_new) {
        shift_history(points);
        fill_history(points);
        rebuild = 0;
    }

    // For a 12-bit board at amplification 0 the shift is 7, so 2047 becomes 15 rows; at
    // amplification 3 it is 4 and gives 127.
    const int shift = resolution - 5 - plot.amplification;
    scale_history(shown_count() * trace_points, shift);

    draw_traces(valid_points);
}

void s_select_list(int16_t list) {
    v_set_display_mode(display_waveform);
    // Must come before current_list changes, since the erasing reads the bands of the list that
    // was on the screen.
    s_clear_traces();
    v_fill_rectangle(plot_top, bar_left, plot_bottom, bar_right, 0);
    current_list = list;
}

int16_t s_page_channels(int16_t delta, int16_t size) {
    channel_list& list = lists[1];
    const int total = dt_channel_count();
    const int first = list.first + delta;
    if (first >= total || first < 0) return 0;

    int count = size;
    // The last page may be short: with 40 channels, first 32 and size 16, count is 8.
    if (first + size >= total) count = total - first;
    if (count > max_selected) count = max_selected;

    if (v_display_mode() == display_waveform) {
        // The old bands are erased while the layout they were drawn in still holds.
        if (count != list.count) {
            s_clear_traces();
        } else {
            // The bands stay where they are, so the traces need no erasing: drawn_points is kept
            // and the next plot paints over them. Only the history is dropped, as it belongs to
            // the channels shown before.
            valid_points = 0;
            rebuild = 1;
        }
    }
    list.first = static_cast<int16_t>(first);
    list.count = static_cast<uint16_t>(count);
    list.bands = list.count;
    if (v_display_mode() == display_waveform) s_draw_page_bar();
    return 1;
}

int16_t s_add_selected(int16_t channel) {
    channel_list& list = lists[0];
    if (list.count == max_selected) return 0;
    // One more band moves the other baselines, so the screen is cleared before the count grows.
    if (v_display_mode() != display_text) s_clear_traces();
    list.channels[list.count] = channel;
    ++list.count;
    ++list.bands;
    return 1;
}

int16_t s_selected_count() { return static_cast<int16_t>(lists[0].count); }

int16_t s_selected_channel(int16_t index) {
    if (index < 0 || index >= static_cast<int16_t>(lists[0].count)) return -1;
    return lists[0].channels[index];
}

void s_draw_labels() {
    if (v_display_mode() != display_waveform) return;
    const int count = shown_count();
    for (int i = 0; i < count; ++i) {
        const int16_t channel = shown_channel(i);
        char label[48];
        int length = st_list_line(channel, label);
        length += std::snprintf(label + length, sizeof label - length, "%s",
                                t_find_channel(channel) != nullptr ? " ON " : "    ");
        std::snprintf(label + length, sizeof label - length, "%1d", dt_channel_gain(channel));
        v_text(baseline(i) - 4, label_column, label, label_max);
    }
}

void s_draw_markers() {
    if (v_display_mode() != display_waveform) return;
    const int count = shown_count();
    for (int i = 0; i < count; ++i) {
        const int16_t channel = shown_channel(i);
        const int row = baseline(i) - 4;
        bool drawn = false;
        const int16_t mark = t_channel_mark(channel);
        if (mark == 2 || mark == 3) {
            v_char(row, marker_column, mark == 2 ? 'T' : 'E');
            drawn = true;
        }
        if (sp_calibration_found() != 0 && sp_calibration_channel() == channel) {
            v_char(row, marker_column, 'C');
            drawn = true;
        }
        if (!drawn) v_char(row, marker_column, ' ');
    }
}

void s_draw_page_bar() {
    v_rectangle(plot_top, bar_left, plot_bottom, bar_right, 255);
    if (bar_marker_drawn != 0) v_fill_rectangle(bar_marker_top, marker_left, bar_marker_bottom, marker_right, 0);
    const int total = dt_channel_count();
    if (total == 0) {
        bar_marker_drawn = 0;
        return;
    }
    const channel_list& list = lists[1];
    // With 64 channels, first 16 and count 16, the marker covers rows 122 to 193. It follows list
    // 1 whichever list is shown.
    bar_marker_top = list.first * bar_span / total + plot_top + 1;
    bar_marker_bottom = (list.first + list.count) * bar_span / total + plot_top + 1;
    v_fill_rectangle(bar_marker_top, marker_left, bar_marker_bottom, marker_right, 255);
    bar_marker_drawn = 1;
}

// Takes labels and traces off the screen and drops the storage, so the next plot starts from an
// empty history. The current list, its band count and drawn_points must still describe what is on
// the screen.
void s_clear_traces() {
    const int count = shown_count();
    for (int i = 0; i < count; ++i) {
        const int base = baseline(i);
        v_text(base - 4, label_column, "               ", label_max);
        if (drawn_points != 0 && drawing_previous != nullptr)
            v_trace(base, trace_column + trace_points - drawn_points,
                    slot_of(drawing_previous, i) + trace_points - drawn_points, drawn_points, 0);
    }
    release_trace_storage();
    valid_points = 0;
    drawn_points = 0;
    rebuild = 1;
}

void s_clear_screen() { v_clear(0); }

void s_set_display_mode(int16_t mode) { v_set_display_mode(mode); }

void s_graphics_on() {
    v_graphics_mode();
    v_clear(0);
    v_set_display_mode(display_waveform);
}

void s_text_on() { v_text_mode(); }

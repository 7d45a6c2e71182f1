#include "display/waveform.h"

#include <cstring>

#include "platform/dos/heap.h"

namespace {

constexpr int16_t max_selected = 32;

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
int16_t* drawing_previous = nullptr;
int16_t valid_points = 0;
int16_t drawn_points = 0;
int16_t rebuild = 1;

void release_trace_storage() {
    heap_free(history);
    heap_free(drawing_current);
    heap_free(drawing_previous);
    history = drawing_current = drawing_previous = nullptr;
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
}

int16_t s_add_selected(int16_t channel) {
    channel_list& list = lists[0];
    if (list.count == max_selected) return 0;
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

#pragma once
// A PNG picture of a file: a header with the file, the event and its
// location, then every channel in station-table order, each scaled to its own
// largest amplitude in the window and labelled with its station, component and
// stream code, then a time axis in seconds after the file's first sample.
// Arrivals are red lines, coda ends (arrival + duration) blue lines, the
// origin time a dashed green line across all channels. With a refined origin,
// its P onsets are magenta and its S onsets orange lines marked "P" and "S"
// (dashed where the origin left them out), its origin time a dashed magenta
// line, and the header gives its origin beside the recorder's.
#include <cstdint>
#include <optional>
#include <vector>

#include "event_data.h"
#include "refined_origin.h"

namespace qkexport {

struct plot_options {
    std::optional<double> from;  // seconds after the first sample; default 0
    std::optional<double> to;    // seconds after the first sample; default the end of the data
    int width = 1200;
    int height = 0;  // 0: every channel at its default height, within the largest picture
    std::optional<refined_origin> refined;  // its onsets and origin marked
};

// Where things go in the picture.
struct plot_layout {
    static constexpr int text_scale = 2;                // header, labels and axis: 16 x 16 pixel characters
    static constexpr int header_height = 88;            // rows 0 .. 87
    static constexpr int label_width = 144;             // columns left of the traces
    static constexpr int right_margin = 16;
    static constexpr int axis_height = 36;
    static constexpr int default_channel_height = 100;
    static constexpr int minimum_channel_height = 24;

    int width = 0;
    int height = 0;
    int channel_count = 0;
    int channel_height = 0;
    double first_sample = 0.0;  // epoch time the axis counts from
    double from = 0.0;          // epoch times of the window's edges
    double to = 0.0;

    int plot_left() const { return label_width; }
    int plot_right() const { return width - right_margin; }  // one past the last column
    int band_top(int channel) const { return header_height + channel * channel_height; }
    int axis_top() const { return header_height + channel_count * channel_height; }
    int x_of(double t) const;  // column of an epoch time (may lie outside the window)
};

// The layout; throws export_error for a file without samples, an empty window
// or a picture too small for its channels.
plot_layout layout_plot(const event_data& event, const plot_options& options);

// The PNG bytes.
std::vector<uint8_t> export_plot(const event_data& event, const plot_options& options);

}  // namespace qkexport

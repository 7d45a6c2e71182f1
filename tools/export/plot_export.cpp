/*
 * Draws an event as a picture in memory and encodes it as PNG. layout_plot first settles the time
 * window and the pixel geometry and throws if they can't work; the drawing functions then rely on
 * that layout without checking it again. export_plot paints header, channels, refined picks and
 * axis in that order, later marks covering earlier ones. Times become columns through
 * plot_layout::x_of, and dots reach the picture through picture::pixel, which applies the current
 * clip.
 */
#include "plot_export.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <string>

#include "platform/hercules/font.h"

namespace qkexport {

namespace {

// Up to 8000 x 8000 pixels, 192 MB of picture.
constexpr int largest_side = 8000;

struct color {
    uint8_t r, g, b;
};
constexpr color black{0, 0, 0};
constexpr color grey{200, 200, 200};
constexpr color dark_grey{110, 110, 110};
constexpr color red{220, 0, 0};
constexpr color blue{0, 0, 220};
constexpr color green{0, 150, 0};
constexpr color magenta{200, 0, 200};
constexpr color orange{230, 120, 0};

struct clip {
    int left, top, right, bottom;  // right and bottom one past the last pixel
};

// An RGB raster that starts out white, stored row by row from the top with three bytes to a pixel.
// The shapes are built on pixel(), so they may run past the clip and are simply cut there.
class picture {
public:
    picture(int width, int height) : width_(width), height_(height), rgb_(std::size_t(width) * height * 3, 255) {}

    int width() const { return width_; }
    int height() const { return height_; }
    const std::vector<uint8_t>& rgb() const { return rgb_; }

    // The rectangle must lie inside the picture, because pixel() tests against it alone before
    // writing. It stays in force until it is changed, so callers clear it when they are done.
    void set_clip(clip c) { clip_ = c; }
    void clear_clip() { clip_ = {0, 0, width_, height_}; }

    void pixel(int x, int y, color c) {
        if (x < clip_.left || x >= clip_.right || y < clip_.top || y >= clip_.bottom) {
            return;
        }
        // In a picture 1000 wide, the pixel at x = 10, y = 2 starts at byte 6030.
        uint8_t* p = &rgb_[(std::size_t(y) * width_ + x) * 3];
        p[0] = c.r;
        p[1] = c.g;
        p[2] = c.b;
    }
    // Both ends are drawn. Dashes are counted from the top of the picture and not from y1, so
    // neighbouring strokes line up: with dash 4, rows 0 to 3 are drawn and 4 to 7 left blank.
    void vertical(int x, int y1, int y2, color c, int dash = 0) {
        if (y1 > y2) {
            std::swap(y1, y2);
        }
        for (int y = y1; y <= y2; ++y) {
            if (dash == 0 || (y / dash) % 2 == 0) {
                pixel(x, y, c);
            }
        }
    }
    void horizontal(int x1, int x2, int y, color c) {
        for (int x = std::min(x1, x2); x <= std::max(x1, x2); ++x) {
            pixel(x, y, c);
        }
    }
    // Bresenham's line with integers only, for any direction and with both ends drawn. error holds
    // the balance between the two axes, dy being negative. From (0, 0) to (3, 1) it starts at 2
    // and the line visits (0, 0), (1, 0), (2, 1) and (3, 1).
    void line(int x1, int y1, int x2, int y2, color c) {
        const int dx = std::abs(x2 - x1);
        const int dy = -std::abs(y2 - y1);
        const int sx = x1 < x2 ? 1 : -1;
        const int sy = y1 < y2 ? 1 : -1;
        int error = dx + dy;
        for (;;) {
            pixel(x1, y1, c);
            if (x1 == x2 && y1 == y2) {
                return;
            }
            const int e2 = 2 * error;
            if (e2 >= dy) {
                error += dy;
                x1 += sx;
            }
            if (e2 <= dx) {
                error += dx;
                y1 += sy;
            }
        }
    }
    // Text in the 8 x 8 character set, each dot scale x scale pixels.
    void text(int x, int y, const std::string& s, int scale, color c) {
        for (char ch : s) {
            const uint8_t* shape = platform::glyph(static_cast<uint8_t>(ch));
            for (int row = 0; row < 8; ++row) {
                for (int column = 0; column < 8; ++column) {
                    // The top bit of a row is its leftmost dot. Blank dots are skipped, so the
                    // background shows through the text.
                    if ((shape[row] & (0x80 >> column)) == 0) {
                        continue;
                    }
                    for (int dy = 0; dy < scale; ++dy) {
                        for (int dx = 0; dx < scale; ++dx) {
                            pixel(x + column * scale + dx, y + row * scale + dy, c);
                        }
                    }
                }
            }
            // Characters are 8 * scale wide with no extra gap. The header and axis code work out
            // text widths from the same figure, so the two must change together.
            x += 8 * scale;
        }
    }

private:
    int width_;
    int height_;
    std::vector<uint8_t> rgb_;
    // Uses width_ and height_, so it must stay declared after them.
    clip clip_{0, 0, width_, height_};
};

// The pattern must take exactly one double; text beyond 63 characters is cut off.
std::string format(const char* pattern, double value) {
    char out[64];
    std::snprintf(out, sizeof out, pattern, value);
    return out;
}

// "1991-03-15 12:34:56.789 UTC".
std::string utc_text(double seconds) {
    // Keeps values that can't be converted to whole seconds away from the casts below.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 1e13) {
        return "?";
    }
    // Rounding to milliseconds comes before the split, so that 12.9996 s becomes 13 s and 000 and
    // not 12 s and 1000. floor keeps the fraction positive before 1970 too: -0.25 s becomes -1 s
    // and 750.
    const double milliseconds = std::round(seconds * 1000.0);
    const double whole = std::floor(milliseconds / 1000.0);
    const int fraction = static_cast<int>(milliseconds - whole * 1000.0);
    const std::time_t t = static_cast<std::time_t>(whole);
    std::tm tm{};
    if (gmtime_r(&t, &tm) == nullptr) {
        return "?";
    }
    char out[64];
    std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d.%03d UTC", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
    return out;
}

std::string file_kind_text(const event_data& event) {
    if (!event.recorder) {
        return "";
    }
    switch (event.recorder->kind) {
    case 'e': return "EVENT";
    case 'c': return "CALIBRATION";
    case 'f': return "FREE RUN";
    default: return "FILE";
    }
}

// The refined origin in small type right of the recorder's origin, which
// ends at column `after`: at the right edge where the picture is wide enough.
void draw_refined_header(picture& pic, const refined_origin& refined, const plot_layout& layout, int after) {
    // Leaves room for 72 characters of 8 pixels and a margin of 8: a width of 1600 gives column
    // 1016, unless the recorder's origin reaches further.
    const int x = std::max(layout.width - 8 - 8 * 72, after + 16);
    if (!refined.located) {
        pic.text(x, 28, "REFINED: NOT LOCATED", 1, magenta);
        return;
    }
    pic.text(x, 28, "REFINED ORIGIN " + utc_text(refined.origin_time) + (refined.converged ? "" : "  NOT CONVERGED"), 1,
             magenta);
    std::string where = "LAT " + format("%.4f", refined.latitude) + "  LON " + format("%.4f", refined.longitude) +
                        "  DEPTH " + format("%.2f", refined.depth) + " KM  RMS " + format("%.2f", refined.solution.rms) +
                        " S";
    if (refined.magnitude.known) where += "  ML " + format("%.2f", refined.magnitude.magnitude);
    pic.text(x, 38, where, 1, magenta);
}

// The recorder's lines go at rows 8, 28 and 48 in the larger type, and the legend at row 70 in
// small type. The refined origin shares the rows from 28 on, so it needs to know where the origin
// text ends.
void draw_header(picture& pic, const event_data& event, const plot_layout& layout, const plot_options& options) {
    constexpr int s = plot_layout::text_scale;
    std::string title = event.name;
    if (event.recorder) {
        title += "  " + file_kind_text(event) + " " + std::to_string(event.event_id());
        const std::string node = field_text(event.recorder->node_id, sizeof event.recorder->node_id);
        if (!node.empty()) {
            title += "  NODE " + node;
        }
    }
    pic.text(8, 8, title, s, black);
    const std::string origin = event.located() ? "ORIGIN " + utc_text(event.location->origin_time) : "NOT LOCATED";
    pic.text(8, 28, origin, s, black);
    if (event.located()) {
        const location_rec& l = *event.location;
        std::string where = "LAT " + format("%.4f", l.latitude) + "  LON " + format("%.4f", l.longitude) +
                            "  DEPTH " + format("%.2f", l.depth) + " KM  MD ";
        where += event.has_magnitude() ? format("%.2f", l.magnitude) : "-";
        pic.text(8, 48, where, s, black);
    }
    if (options.refined) {
        draw_refined_header(pic, *options.refined, layout, 8 + 8 * s * static_cast<int>(origin.size()));
    }
    int x = 8;
    const int y = 70;
    const std::string axis = "TIME IN SECONDS AFTER " + utc_text(layout.first_sample) + "   ";
    pic.text(x, y, axis, 1, black);
    x += 8 * static_cast<int>(axis.size());
    const struct {
        color c;
        const char* label;
    } legend[] = {{red, "ARRIVAL"}, {blue, "CODA END"}, {green, "ORIGIN TIME"}, {magenta, "REFINED P"},
                  {orange, "REFINED S"}};
    // The count relies on the order of the legend: the three recorder marks come first and are
    // shown even without a refined origin.
    const std::size_t items = options.refined ? std::size(legend) : 3;  // the refined marks last
    for (std::size_t i = 0; i < items; ++i) {
        const auto& item = legend[i];
        for (int dx = 0; dx < 12; ++dx) {
            pic.vertical(x + dx, y, y + 7, item.c);
        }
        pic.text(x + 16, y, item.label, 1, black);
        // Swatch and gap take 16 pixels, the label 8 per letter, and 16 more separate the items:
        // ARRIVAL moves x on by 88.
        x += 16 + 8 * static_cast<int>(std::string(item.label).size()) + 16;
    }
    pic.horizontal(0, layout.width - 1, plot_layout::header_height - 1, grey);
}

// Draws one channel's runs into its band, each pixel column as a single stroke over the range of
// its samples, so that short peaks survive however many samples share a column. Runs are not
// joined to each other, so a gap in the data stays visible.
void draw_trace(picture& pic, const channel_data& channel, const plot_layout& layout, int top, int height) {
    // Starts at 1 so that a trace of zeros doesn't divide by zero. Only samples inside the window
    // count, so the scale follows what is shown, and it is the channel's own: heights can't be
    // compared between channels.
    int32_t largest = 1;
    for (const trace_run& run : channel.runs) {
        for (std::size_t i = 0; i < run.samples.size(); ++i) {
            const double t = run.start + static_cast<double>(i) / run.rate;
            if (t >= layout.from && t <= layout.to) {
                largest = std::max(largest, std::abs(run.samples[i]));
            }
        }
    }
    const double centre = top + height / 2.0;
    // Leaves 3 pixels above and below the largest swing: in a band 100 high, the centre is 50 rows
    // down and the peak reaches 47 from it.
    const double half = height / 2.0 - 3.0;
    // A sample just outside the window may be larger than the peak used for the scale; the clip
    // keeps its stroke out of the neighbouring bands and the label column.
    pic.set_clip({layout.plot_left(), top + 1, layout.plot_right(), top + height - 1});
    for (const trace_run& run : channel.runs) {
        // Samples just outside the window keep the line running to its edges.
        const double count = static_cast<double>(run.samples.size());
        const double first = std::floor((layout.from - run.start) * run.rate) - 1.0;
        const double last = std::ceil((layout.to - run.start) * run.rate) + 2.0;
        // Clamped while still a double, since a negative or huge value can't be converted to an
        // index. For a run wholly outside the window the two ends meet or leave just a few edge
        // samples, which the clip hides.
        const auto begin = static_cast<std::size_t>(std::clamp(first, 0.0, count));
        const auto end = static_cast<std::size_t>(std::clamp(last, 0.0, count));
        bool started = false;
        int column = 0;
        int low = 0;
        int high = 0;
        int previous_y = 0;
        for (std::size_t i = begin; i < end; ++i) {
            const int x = layout.x_of(run.start + static_cast<double>(i) / run.rate);
            const int y = static_cast<int>(std::lround(centre - run.samples[i] / static_cast<double>(largest) * half));
            // Many samples to a column: one stroke from lowest to highest.
            if (started && x == column) {
                low = std::min(low, y);
                high = std::max(high, y);
            } else {
                // The finished column is stroked, then joined from its last sample to the first of
                // the new one, so that sparse samples give a connected line.
                if (started) {
                    pic.vertical(column, low, high, black);
                    pic.line(column, previous_y, x, y, black);
                }
                started = true;
                column = x;
                low = high = y;
            }
            previous_y = y;
        }
        // The last column has no successor to trigger its stroke.
        if (started) {
            pic.vertical(column, low, high, black);
        }
    }
    pic.clear_clip();
    if (height >= 64) {
        pic.text(8, top + height - 12, "PEAK " + std::to_string(largest), 1, dark_grey);
    }
}

void draw_channels(picture& pic, const event_data& event, const plot_layout& layout) {
    constexpr int s = plot_layout::text_scale;
    for (int c = 0; c < layout.channel_count; ++c) {
        const channel_data& channel = event.channels[static_cast<std::size_t>(c)];
        const int top = layout.band_top(c);
        const int height = layout.channel_height;
        std::string label = field_text(channel.station.id.station, sizeof channel.station.id.station);
        label += std::string(" ") + channel.station.id.component;
        // Cuts a long station name off 4 pixels short of the traces.
        pic.set_clip({0, top, layout.plot_left() - 4, top + height});
        pic.text(8, top + 4, label, s, black);
        if (height >= 40) {
            pic.text(8, top + 24, channel.codes.text(), 1, dark_grey);
        }
        pic.clear_clip();
        draw_trace(pic, channel, layout, top, height);
        pic.horizontal(0, layout.width - 1, top + height - 1, grey);
    }
    // Picks over the traces of their channels.
    auto mark = [&](int channel_index, double t, color c) {
        if (channel_index < 0 || t < layout.from || t > layout.to) {
            return;
        }
        const int top = layout.band_top(channel_index);
        const int x = layout.x_of(t);
        pic.vertical(x, top + 1, top + layout.channel_height - 2, c);
        pic.vertical(x + 1, top + 1, top + layout.channel_height - 2, c);
    };
    for (const arrival_pick& a : event.arrivals) {
        mark(a.channel_index, a.pick.time, red);
    }
    for (const coda_duration& d : event.durations) {
        // The coda pick holds a duration, not a time, so it is added to the arrival it belongs to:
        // an arrival at 12.5 s and a coda of 20 s put the mark at 32.5 s. With no arrival there is
        // nothing to count from.
        if (d.arrival_index >= 0) {
            mark(d.channel_index, event.arrivals[static_cast<std::size_t>(d.arrival_index)].pick.time + d.pick.time,
                 blue);
        }
    }
    // The origin belongs to no single channel, so its dashed line runs from the header down to the
    // axis.
    if (event.located()) {
        const double t = event.location->origin_time;
        if (t >= layout.from && t <= layout.to) {
            pic.vertical(layout.x_of(t), plot_layout::header_height, layout.axis_top() - 1, green, 4);
        }
    }
}

// The refined onsets over their channels, a letter at the top of each line,
// dashed where the origin left them out.
void draw_refined(picture& pic, const refined_origin& refined, const plot_layout& layout) {
    for (const refined_pick& p : refined.picks) {
        if (p.channel_index < 0 || p.channel_index >= layout.channel_count || p.time < layout.from || p.time > layout.to)
            continue;
        const bool s_wave = p.phase == seismic_phase::s;
        const color c = s_wave ? orange : magenta;
        const int top = layout.band_top(p.channel_index);
        const int x = layout.x_of(p.time);
        const int dash = p.used ? 0 : 3;
        // Near the left edge the letter would otherwise run into the channel's label.
        pic.set_clip({layout.plot_left(), top + 1, layout.plot_right(), top + layout.channel_height - 1});
        pic.vertical(x, top + 1, top + layout.channel_height - 2, c, dash);
        // Widens to the left, while the recorder's marks widen to the right: where both fall on
        // the same column, a strip of the recorder's colour stays visible.
        pic.vertical(x - 1, top + 1, top + layout.channel_height - 2, c, dash);
        // The letter is 8 wide and starts 10 columns to the left, which leaves one blank column
        // before the line.
        pic.text(x - 10, top + 2, s_wave ? "S" : "P", 1, c);
        pic.clear_clip();
    }
    if (refined.located && refined.origin_time >= layout.from && refined.origin_time <= layout.to)
        pic.vertical(layout.x_of(refined.origin_time), plot_layout::header_height, layout.axis_top() - 1, magenta, 4);
}

void draw_axis(picture& pic, const plot_layout& layout) {
    constexpr int s = plot_layout::text_scale;
    const int top = layout.axis_top();
    pic.horizontal(layout.plot_left(), layout.plot_right() - 1, top, black);
    const double span = layout.to - layout.from;
    // Aims at about eight intervals and takes the next step up from 1, 2, 5 or 10 times a power of
    // ten. A span of 30 s gives a rough step of 3.75 and a step of 5; 10 is what remains when none
    // of the three factors is enough.
    const double rough = span / 8.0;
    const double power = std::pow(10.0, std::floor(std::log10(rough)));
    double step = power * 10.0;
    for (double factor : {1.0, 2.0, 5.0}) {
        if (power * factor >= rough) {
            step = power * factor;
            break;
        }
    }
    // Just enough decimals to tell the steps apart: 0 for 5, 1 for 0.2 and 2 for 0.05. The small
    // allowance keeps a rounding error at 0.1 from asking for a second one.
    const int decimals = step >= 1.0 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
    const double start = layout.from - layout.first_sample;
    const double end = layout.to - layout.first_sample;
    // Counts in whole steps and multiplies, so that rounding errors don't add up along the axis.
    // The tolerance keeps a tick that falls on either end of the window; from 2.5 s with a step of
    // 5, the first one is at 5.
    for (double k = std::ceil(start / step - 1e-9); k * step <= end + 1e-9 * step; k += 1.0) {
        const double value = k * step;
        const int x = layout.x_of(layout.first_sample + value);
        pic.vertical(x, top, top + 6, black);
        char label[32];
        // The ceil above can give a negative zero, which would be printed as -0.
        std::snprintf(label, sizeof label, "%.*f", decimals, value == 0.0 ? 0.0 : value);
        const int text_width = 8 * s * static_cast<int>(std::string(label).size());
        // Centred under its tick, but pushed inwards where it would leave the picture.
        pic.text(std::clamp(x - text_width / 2, 0, layout.width - text_width), top + 10, label, s, black);
    }
}

// libpng jumps back here on failure; nothing with a destructor lives in it.
bool write_png_rows(std::FILE* f, int width, int height, const uint8_t* rgb) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr) {
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    // The pointers are set before this and not changed afterwards, so they are still valid after a
    // jump back. The stream is left open for the caller to close.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) {
        png_write_row(png, rgb + std::size_t(y) * width * 3);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

// Needs to > from, which layout_plot ensures. Times outside the window are allowed and give
// columns beyond the plot, which draw_trace uses to run lines to the edges. floor keeps those on
// the left from being drawn towards zero, and the clamp keeps far ones within an int. In a window
// of 20 s over 1000 columns, a time 5 s in lies 250 to the right of plot_left().
int plot_layout::x_of(double t) const {
    const double fraction = (t - from) / (to - from);
    const double x = plot_left() + fraction * (plot_right() - plot_left());
    return static_cast<int>(std::floor(std::clamp(x, -1e6, 1e6)));
}

// The window options are in seconds after the first sample, while the layout holds absolute times.
// Throws export_error for a plot that can't be drawn, before a picture is allocated.
plot_layout layout_plot(const event_data& event, const plot_options& options) {
    const std::optional<double> first = event.first_sample_time();
    const std::optional<double> last = event.last_sample_end();
    if (!first || !last) {
        throw export_error(event.path + ": no samples to plot");
    }
    plot_layout layout;
    layout.first_sample = *first;
    layout.from = *first + options.from.value_or(0.0);
    layout.to = options.to ? *first + *options.to : *last;
    // Written as a negation so that equal ends are turned down along with reversed ones.
    if (!std::isfinite(layout.from) || !std::isfinite(layout.to) || !(layout.to > layout.from)) {
        throw export_error("the window from " + format("%g", layout.from - *first) + " s to " +
                           format("%g", layout.to - *first) + " s after the first sample is empty");
    }
    layout.channel_count = static_cast<int>(event.channels.size());
    if (layout.channel_count == 0) {
        throw export_error(event.path + ": no channels to plot");
    }
    layout.width = options.width;
    const int fixed = plot_layout::header_height + plot_layout::axis_height;
    // Many channels share the largest default height.
    layout.height = options.height > 0 ? options.height
                                       : std::min(largest_side, fixed + layout.channel_count *
                                                                            plot_layout::default_channel_height);
    const int minimum_width = plot_layout::label_width + plot_layout::right_margin + 100;
    if (layout.width < minimum_width || layout.width > largest_side || layout.height > largest_side) {
        throw export_error("a plot is " + std::to_string(minimum_width) + " to " + std::to_string(largest_side) +
                           " pixels wide and at most " + std::to_string(largest_side) + " high");
    }
    // Whole pixels only: 605 rows over 10 channels give 60 each, and the 5 left over belong to no
    // channel.
    layout.channel_height = (layout.height - fixed) / layout.channel_count;
    if (layout.channel_height < plot_layout::minimum_channel_height) {
        throw export_error("a plot of " + std::to_string(layout.channel_count) + " channels needs a height of at least " +
                           std::to_string(fixed + layout.channel_count * plot_layout::minimum_channel_height) +
                           " pixels");
    }
    return layout;
}

std::vector<uint8_t> export_plot(const event_data& event, const plot_options& options) {
    const plot_layout layout = layout_plot(event, options);
    picture pic(layout.width, layout.height);
    draw_header(pic, event, layout, options);
    draw_channels(pic, event, layout);
    if (options.refined) draw_refined(pic, *options.refined, layout);
    draw_axis(pic, layout);

    char* buffer = nullptr;
    std::size_t size = 0;
    // The stream writes to a buffer that it allocates and enlarges itself.
    std::FILE* f = open_memstream(&buffer, &size);
    if (f == nullptr) {
        throw export_error("out of memory for the picture");
    }
    const bool written = write_png_rows(f, pic.width(), pic.height(), pic.rgb().data());
    // buffer and size are settled only once the stream is closed or flushed, so they must not be
    // read before this.
    std::fclose(f);
    std::vector<uint8_t> bytes;
    if (written) {
        bytes.assign(buffer, buffer + size);
    }
    // The buffer comes from malloc and is ours to free, on failure as well, hence before the
    // throw.
    std::free(buffer);
    if (!written) {
        throw export_error("cannot encode the picture as PNG");
    }
    return bytes;
}

}  // namespace qkexport

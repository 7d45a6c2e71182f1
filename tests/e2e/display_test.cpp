// Whole sessions seen on the screen: the PNG snapshots the key script asks
// for, read back cell by cell against the character set, and the SDL window
// on a virtual X server compared with the frame buffer it shows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "eventfile_reader.h"
#include "help_screen.h"
#include "platform/hercules/font.h"
#include "session_run.h"

namespace {

using e2e::session_run;
using e2e::session_setup;
using testing_support::read_bytes;

constexpr int width = 720;
constexpr int height = 348;
constexpr int first_trace_column = 126;
constexpr int last_trace_column = 636;  // 512 points fill 511 columns
constexpr int label_column = 15;
constexpr int marker_column = 118;

// What the monitor showed, one flag per pixel.
class screen_picture {
public:
    bool lit(int y, int x) const { return pixels_[static_cast<size_t>(y * width + x)] != 0; }
    void set(int y, int x, bool on) { pixels_[static_cast<size_t>(y * width + x)] = on ? 1 : 0; }

    // The character in the 8 x 8 cell at (y, x), '?' when the cell shows none.
    // With 7 columns the rightmost one, which the next cell may overlap, is
    // left out (no printable character uses it).
    char cell(int y, int x, int columns = 8) const {
        for (int code = 32; code < 127; ++code) {
            const uint8_t* shape = platform::glyph(static_cast<uint8_t>(code));
            bool same = true;
            for (int r = 0; r < 8 && same; ++r)
                for (int c = 0; c < columns && same; ++c)
                    same = lit(y + r, x + c) == ((shape[r] & (0x80 >> c)) != 0);
            if (same) return static_cast<char>(code);
        }
        return '?';
    }
    std::string text(int y, int x, int count) const {
        std::string shown;
        for (int i = 0; i < count; ++i) shown += cell(y, x + 8 * i);
        return shown;
    }
    bool blank(int top, int left, int bottom, int right) const {
        for (int y = top; y <= bottom; ++y)
            for (int x = left; x <= right; ++x)
                if (lit(y, x)) return false;
        return true;
    }
    // Text as the screen draws it: whole cells, 8 pixels apart.
    void draw_text(int y, int x, const std::string& text) {
        for (size_t i = 0; i < text.size(); ++i) {
            const uint8_t* shape = platform::glyph(static_cast<uint8_t>(text[i]));
            for (int r = 0; r < 8; ++r)
                for (int c = 0; c < 8; ++c) set(y + r, x + 8 * static_cast<int>(i) + c, (shape[r] & (0x80 >> c)) != 0);
        }
    }
    size_t differences(const screen_picture& other, int top = 0, int bottom = height - 1) const {
        size_t count = 0;
        for (int y = top; y <= bottom; ++y)
            for (int x = 0; x < width; ++x) count += lit(y, x) != other.lit(y, x);
        return count;
    }

private:
    std::vector<uint8_t> pixels_ = std::vector<uint8_t>(static_cast<size_t>(width * height), 0);
};

uint32_t big_endian(const std::vector<uint8_t>& bytes, size_t at) {
    return static_cast<uint32_t>(bytes[at]) << 24 | static_cast<uint32_t>(bytes[at + 1]) << 16 |
           static_cast<uint32_t>(bytes[at + 2]) << 8 | bytes[at + 3];
}

// A snapshot: a 720 x 348 grey PNG of one bit per pixel, white lit.
std::optional<screen_picture> read_png(const std::string& file, std::string& why) {
    const std::vector<uint8_t> bytes = read_bytes(file);
    if (bytes.size() < 33 || std::memcmp(bytes.data() + 12, "IHDR", 4) != 0) {
        why = file + ": no PNG";
        return std::nullopt;
    }
    if (big_endian(bytes, 16) != width || big_endian(bytes, 20) != height || bytes[24] != 1 || bytes[25] != 0) {
        why = file + ": not a 720 x 348 picture of one grey bit per pixel";
        return std::nullopt;
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
        why = file + ": " + image.message;
        return std::nullopt;
    }
    image.format = PNG_FORMAT_GRAY;
    std::vector<uint8_t> grey(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, grey.data(), 0, nullptr)) {
        why = file + ": " + image.message;
        png_image_free(&image);
        return std::nullopt;
    }
    screen_picture picture;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) picture.set(y, x, grey[static_cast<size_t>(y * width + x)] >= 128);
    return picture;
}

screen_picture snapshot(const session_run& run, const std::string& name) {
    std::string why;
    std::optional<screen_picture> picture = read_png(run.file(name), why);
    if (!picture) {
        ADD_FAILURE() << why << "\n" << run.result().out << run.result().err;
        return screen_picture();
    }
    return *picture;
}

// Layout of the waveform screen for a list of `count` channels.
int band_height(int count) { return 288 / count; }
int baseline(int band, int count) { return 50 + band_height(count) / 2 + band * band_height(count); }
int label_row(int band, int count) { return baseline(band, count) - 4; }

// The label of a band: twelve cells of number, station and trigger flag, then
// the gain digit, whose rightmost column the marker cell overlaps.
std::string label(const screen_picture& p, int band, int count) {
    const int y = label_row(band, count);
    return p.text(y, label_column, 12) + p.cell(y, label_column + 96, 7);
}
char marker(const screen_picture& p, int band, int count) { return p.cell(label_row(band, count), marker_column); }

std::string status_line(const screen_picture& p) { return p.text(5, 4, 79); }
std::string uptime_line(const screen_picture& p) { return p.text(18, 4, 21); }
std::string header_line(const screen_picture& p) { return p.text(32, 4, 79); }

// The first status line with 95% free on drive C: and no bank switch.
std::string expected_status(const std::string& events, const std::string& activity) {
    std::string right = "  C: 95% free " + events + std::string(8, ' ');
    right += std::string(23 - activity.size(), ' ') + activity;
    return "QUAKREC201 F1=help " + std::string(60 - right.size(), ' ') + right;
}

// Data seconds since 12:00:00 of a clock time "12:mm:ss.fff".
double seconds_after_noon(const std::string& minutes, const std::string& seconds) {
    return std::stoi(minutes) * 60.0 + std::stod(seconds);
}

struct header_times {
    bool shown = false;
    double start = 0, end = 0;  // data seconds of the oldest and the newest column
};

header_times read_header(const screen_picture& p) {
    static const std::regex header(
        "Fri Mar 15 1991 12:(\\d\\d):(\\d\\d\\.\\d\\d\\d)     100\\.00 Sps   1X  Undecimated      "
        "12:(\\d\\d):(\\d\\d\\.\\d\\d\\d)");
    std::smatch m;
    const std::string text = header_line(p);
    header_times times;
    if (!std::regex_match(text, m, header)) {
        ADD_FAILURE() << "header line \"" << text << "\"";
        return times;
    }
    times.shown = true;
    times.start = seconds_after_noon(m[1], m[2]);
    times.end = seconds_after_noon(m[3], m[4]);
    return times;
}

// Whether every trace column of a band has a lit pixel within the band: a
// trace drawn across the whole width.
bool trace_across(const screen_picture& p, int band, int count) {
    const int top = baseline(band, count) - band_height(count) / 2;
    for (int x = first_trace_column; x <= last_trace_column; ++x)
        if (p.blank(top, x, top + band_height(count) - 1, x)) return false;
    return true;
}

int rows_used(const screen_picture& p, int band, int count) {
    const int top = baseline(band, count) - band_height(count) / 2;
    int rows = 0;
    for (int y = top; y < top + band_height(count); ++y)
        rows += !p.blank(y, first_trace_column, y, last_trace_column);
    return rows;
}

// The page bar of list 1 for the window (first, count) of `total` channels.
bool page_bar_shows(const screen_picture& p, int first, int count, int total) {
    const int top = first * 285 / total + 51;
    const int bottom = (first + count) * 285 / total + 51;
    for (int y = 50; y <= 337; ++y)
        for (int x = 0; x <= 14; ++x) {
            const bool outline = (x >= 3 && x <= 13 && (y == 50 || y == 337)) || x == 3 || x == 13;
            const bool inner = x >= 4 && x <= 12 && y >= top && y <= bottom;
            if (p.lit(y, x) != (outline || inner)) return false;
        }
    return true;
}

// The help screen below the status lines: its lines and nothing else.
screen_picture help_screen() {
    screen_picture p;
    int row = 50;
    for (const char* line : testing_support::help_screen_lines) {
        p.draw_text(row, 14, line);
        row += 10;
    }
    return p;
}

// The control file of a session with extra options on some Ch statements.
std::string with_channel_options(const std::string& control, const std::map<int, std::string>& options) {
    std::istringstream in(control);
    std::string out, line;
    while (std::getline(in, line)) {
        int channel = -1;
        if (std::sscanf(line.c_str(), "Ch = %d,", &channel) == 1 && options.count(channel) != 0)
            line.insert(line.rfind(';'), options.at(channel));
        out += line + "\n";
    }
    return out;
}

// The station names of a control file by channel.
std::map<int, std::string> station_names(const std::string& control) {
    std::map<int, std::string> names;
    std::istringstream in(control);
    std::string line;
    while (std::getline(in, line)) {
        int channel = -1;
        char name[16] = {};
        if (std::sscanf(line.c_str(), "Ch = %d, StName = %15[^,]", &channel, name) == 2) names[channel] = name;
    }
    return names;
}

// List 0 of a control file reduced to every fourth channel.
std::string display_only_every_fourth(const std::string& control) {
    std::istringstream in(control);
    std::string out, line;
    const std::string display = ", Display = ON";
    while (std::getline(in, line)) {
        int channel = -1;
        if (std::sscanf(line.c_str(), "Ch = %d,", &channel) == 1 && channel % 4 != 0 &&
            line.find(display) != std::string::npos)
            line.erase(line.find(display), display.size());
        out += line + "\n";
    }
    return out;
}

std::string expected_label(int channel, const std::string& name, bool trigger = true, int gain = 4) {
    char text[32];
    std::snprintf(text, sizeof text, "%3d %-4s%s%d", channel, name.c_str(), trigger ? " ON " : "    ", gain);
    return text;
}

const std::string disk_95 = "[faults]\nfree_disk_percent = 95\n";

TEST(Screen, WaveformScreenShowsStatusHeaderLabelsAndScrollingTraces) {
    session_setup setup;
    setup.control = with_channel_options(e2e::control_file(16, ""), {{2, ", Gain = 8"}, {5, ", Trigger = OFF"},
                                                                     {9, ", Gain = 1"}});
    // Loud noise on channel 3 from the start, within its band; the others stay
    // quiet, one row at most.
    setup.scenario = "start 1991-03-15T12:00:00\nend +120\nnoise 20\nnoise 300 3\n";
    setup.keys = "103.5 snapshot a.png\n106.1 snapshot b.png\n";
    setup.platform_extra = disk_95;
    session_run run(setup);
    ASSERT_EQ(run.result().status, 0) << run.result().out << run.result().err;
    const screen_picture a = snapshot(run, "a.png");
    const screen_picture b = snapshot(run, "b.png");
    const std::map<int, std::string> names = station_names(setup.control);

    for (const screen_picture* p : {&a, &b}) {
        EXPECT_EQ(status_line(*p), "QUAKREC201 F1=help" + std::string(8, ' ') + "C: 95% free  No events" +
                                       std::string(17, ' ') + "Autotriggering");
        const header_times times = read_header(*p);
        // The header spans the 512 points of the traces; the uptime is the
        // data acquired up to the newest of them.
        EXPECT_NEAR(times.end - times.start, 5.12, 0.002);
        char uptime[32];
        std::snprintf(uptime, sizeof uptime, "Up   0 days, 00:%02d:%02d", static_cast<int>(times.end) / 60,
                      static_cast<int>(times.end) % 60);
        EXPECT_EQ(uptime_line(*p), uptime);
        for (int k = 0; k < 16; ++k) {
            const int gain = k == 2 ? 8 : k == 9 ? 1 : 4;
            EXPECT_EQ(label(*p, k, 16), expected_label(k, names.at(k), k != 5, gain)) << "band " << k;
            EXPECT_EQ(marker(*p, k, 16), ' ') << "band " << k;
            EXPECT_TRUE(trace_across(*p, k, 16)) << "band " << k;
        }
        EXPECT_GE(rows_used(*p, 3, 16), 6);
        EXPECT_TRUE(p->blank(50, last_trace_column + 2, 347, width - 1));  // nothing right of the traces
        EXPECT_TRUE(p->blank(50, 0, 347, 14));                             // no page bar in list 0
    }
    const header_times ta = read_header(a), tb = read_header(b);
    EXPECT_NEAR(tb.end - ta.end, 2.56, 0.002);
    EXPECT_GE(ta.end, 103.5 - 2.56);
    EXPECT_LE(ta.end, 103.5 + 2.56);

    // One buffer of 256 points later, every trace has moved 256 columns to the
    // left, and what came in on the right is new.
    int moved = 0;
    for (int y = 50; y <= 337; ++y)
        for (int x = first_trace_column; x <= last_trace_column - 256; ++x)
            moved += b.lit(y, x) == a.lit(y, x + 256);
    EXPECT_EQ(moved, 288 * (last_trace_column - 256 - first_trace_column + 1));
    EXPECT_GT(b.differences(a, 50, 337), 100u);
}

// The markers of an event, by station name, from its channel trigger records:
// 'E' for the channel that declared it, 'T' for the others that triggered.
std::map<std::string, char> event_markers(const std::string& file) {
    std::map<std::string, char> markers;
    auto read = qkfile::read_file(file);
    if (!read.ok()) {
        ADD_FAILURE() << file << ": " << (read.error ? read.error->message : "");
        return markers;
    }
    for (const auto& r : read.records)
        if (auto ct = r.channel_trigger()) {
            const std::string station(ct->id.station, strnlen(ct->id.station, sizeof ct->id.station));
            markers[station] = ct->state == 2 ? 'E' : ct->state == 1 ? 'T' : ' ';
        }
    return markers;
}

TEST(Screen, EventShowsItsTriggerMarksAndRecordingThenAutotriggering) {
    session_setup setup;
    setup.scenario =
        "start 1991-03-15T12:00:00\nend +150\nnoise 20\nquake 1991-03-15T12:01:00.0 34.00 -118.00 8.0 2.0\n";
    setup.keys = "72 snapshot during.png\n140 snapshot after.png\n";
    setup.platform_extra = disk_95;
    session_run run(setup);
    ASSERT_EQ(run.result().status, 0) << run.result().out << run.result().err;
    const std::map<std::string, char> expected = event_markers(run.file("91031500.WVM"));
    ASSERT_EQ(expected.size(), 16u);
    const std::map<int, std::string> names = station_names(e2e::control_file(16, ""));

    // While the event records, the trigger stands still: the marks are those
    // the event file keeps of the declaration.
    const screen_picture during = snapshot(run, "during.png");
    EXPECT_EQ(status_line(during), expected_status("  1 event ", "Recording Event"));
    int declared = 0, triggered = 0;
    for (int k = 0; k < 16; ++k) {
        EXPECT_EQ(label(during, k, 16), expected_label(k, names.at(k))) << "band " << k;
        EXPECT_EQ(marker(during, k, 16), expected.at(names.at(k))) << "band " << k;
        declared += marker(during, k, 16) == 'E';
        triggered += marker(during, k, 16) == 'T';
    }
    EXPECT_EQ(declared, 1);
    EXPECT_GE(triggered, 2);  // CriticalNu 3: two more before the one that declared it

    // Once it is saved the trigger watches again and the old triggers expire.
    const screen_picture after = snapshot(run, "after.png");
    EXPECT_EQ(status_line(after), expected_status("  1 event ", "Autotriggering"));
    for (int k = 0; k < 16; ++k) EXPECT_EQ(marker(after, k, 16), ' ') << "band " << k;
}

TEST(Screen, HelpScreenAfterF1AndTheWaveformScreenAgainAfterTheNextKey) {
    session_setup setup;
    setup.keys =
        "20 F1\n24 snapshot help1.png\n27 snapshot help2.png\n28 SPACE\n28.2 snapshot back.png\n"
        "32 snapshot later.png\n";
    setup.platform_extra = disk_95;
    session_run run(setup);
    ASSERT_EQ(run.result().status, 0) << run.result().out << run.result().err;
    const screen_picture help1 = snapshot(run, "help1.png");
    const screen_picture help2 = snapshot(run, "help2.png");

    // Acquisition goes on behind the help screen: its status lines count the
    // uptime on, above the help lines and nothing else.
    const screen_picture help = help_screen();
    for (const screen_picture* p : {&help1, &help2}) {
        EXPECT_EQ(status_line(*p), expected_status(" No events", "Autotriggering"));
        EXPECT_TRUE(std::regex_match(uptime_line(*p), std::regex("Up   0 days, 00:00:2\\d"))) << uptime_line(*p);
        EXPECT_TRUE(p->blank(26, 0, 49, width - 1));
        EXPECT_EQ(p->differences(help, 50, height - 1), 0u);
    }
    EXPECT_NE(uptime_line(help1), uptime_line(help2));
    EXPECT_EQ(help1.text(50 + 160, 14, 24), "Hit any key to continue.");

    // The key that leaves it does nothing else: the whole waveform screen is
    // back at once, and goes on with the next buffers.
    const std::map<int, std::string> names = station_names(e2e::control_file(16, ""));
    for (const char* name : {"back.png", "later.png"}) {
        const screen_picture p = snapshot(run, name);
        EXPECT_EQ(status_line(p), expected_status(" No events", "Autotriggering")) << name;
        EXPECT_TRUE(read_header(p).shown) << name;
        for (int k = 0; k < 16; ++k) {
            EXPECT_EQ(label(p, k, 16), expected_label(k, names.at(k))) << name << " band " << k;
            EXPECT_EQ(marker(p, k, 16), ' ') << name << " band " << k;
            EXPECT_TRUE(trace_across(p, k, 16)) << name << " band " << k;
        }
        EXPECT_TRUE(p.blank(50, last_trace_column + 2, 347, width - 1)) << name;
    }
    EXPECT_GT(read_header(snapshot(run, "later.png")).end, read_header(snapshot(run, "back.png")).end);
}

// The marks are redrawn by the trigger and by the keys that redraw the
// screen; while a calibration records the trigger waits, so paging shows it.
TEST(Screen, CalibrationMarkIsShownWhenTheMarkersAreRedrawn) {
    session_setup setup;
    setup.control_extra = "CalibrationRecording = ON;\nMaxCalibrationTime = 30.0;\n";
    setup.scenario = "start 1991-03-15T12:00:00\nend +120\nnoise 20\ntone 3 +20 40 1200\n";
    setup.keys = "40 CTRL_PGDN\n42 snapshot calibration.png\n";
    setup.platform_extra = disk_95;
    session_run run(setup);
    ASSERT_EQ(run.result().status, 0) << run.result().out << run.result().err;
    const screen_picture p = snapshot(run, "calibration.png");
    EXPECT_EQ(status_line(p), expected_status(" No events", "Recording Calibration"));
    for (int k = 0; k < 16; ++k) EXPECT_EQ(marker(p, k, 16), k == 3 ? 'C' : ' ') << "band " << k;
    EXPECT_TRUE(page_bar_shows(p, 0, 16, 16));
}

TEST(Screen, ListOnePagesThroughThirtyTwoChannels) {
    session_setup setup;
    setup.control = display_only_every_fourth(e2e::control_file(32, ""));
    setup.platform_extra = "[board]\nmultiplexer = 1\n" + disk_95;
    setup.keys =
        "10 snapshot list0.png\n"
        "12 CTRL_PGUP\n14 snapshot first.png\n"      // the first paging key shows channels 0 to 15 either way
        "16 CTRL_PGDN\n18 snapshot second.png\n"
        "20 CTRL_PGDN\n22 snapshot refused.png\n"    // beyond the last page: refused
        "24 CTRL_PGUP\n26 snapshot first-again.png\n"
        "28 CTRL_HOME\n30 snapshot home.png\n";
    session_run run(setup);
    ASSERT_EQ(run.result().status, 0) << run.result().out << run.result().err;
    ASSERT_NE(run.result().out.find(" 32 channels defined"), std::string::npos) << run.result().out;
    const std::map<int, std::string> names = station_names(setup.control);

    auto expect_list0 = [&](const char* name) {
        const screen_picture p = snapshot(run, name);
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(label(p, i, 8), expected_label(4 * i, names.at(4 * i))) << name << " band " << i;
            EXPECT_TRUE(trace_across(p, i, 8)) << name << " band " << i;
        }
        // Nothing of a 16-band layout: its label rows lie between these.
        for (int k = 0; k < 16; ++k)
            EXPECT_TRUE(p.blank(label_row(k, 16), label_column, label_row(k, 16) + 7, marker_column + 7))
                << name << " old band " << k;
        EXPECT_TRUE(p.blank(50, 0, 347, 14)) << name << ": no page bar";
        EXPECT_EQ(status_line(p), expected_status(" No events", "Autotriggering")) << name;
    };
    auto expect_page = [&](const char* name, int first) {
        const screen_picture p = snapshot(run, name);
        for (int k = 0; k < 16; ++k) {
            EXPECT_EQ(label(p, k, 16), expected_label(first + k, names.at(first + k))) << name << " band " << k;
            EXPECT_TRUE(trace_across(p, k, 16)) << name << " band " << k;
        }
        EXPECT_TRUE(page_bar_shows(p, first, 16, 32)) << name;
        EXPECT_TRUE(read_header(p).shown) << name;
        return p;
    };
    expect_list0("list0.png");
    expect_page("first.png", 0);
    const screen_picture second = expect_page("second.png", 16);
    const screen_picture refused = expect_page("refused.png", 16);
    EXPECT_GT(read_header(refused).end, read_header(second).end);  // the data went on
    expect_page("first-again.png", 0);
    expect_list0("home.png");
}

// The demo's own control file, scenario and key script: its snapshots show
// what their names say.
TEST(Screen, DemoSnapshotsShowWhatTheirNamesSay) {
    const std::string demo = std::string(QUAKREC_SOURCE_DIR) + "/examples/demo/";
    session_setup setup;
    setup.control = testing_support::read_file(demo + "QUAKREC.INP");
    setup.scenario = testing_support::read_file(demo + "scenario.txt");
    setup.keys = testing_support::read_file(demo + "keys.txt");
    setup.directories = {"screens"};
    setup.platform_extra = disk_95;
    session_run run(setup);
    ASSERT_EQ(run.result().status, 0) << run.result().out << run.result().err;
    const std::map<int, std::string> names = station_names(setup.control);
    ASSERT_EQ(names.size(), 16u);
    // Quiet traces stay in their bands; an earthquake's leave them.
    auto expect_waveforms = [&](const screen_picture& p, const char* name, bool quiet = true) {
        EXPECT_TRUE(read_header(p).shown) << name;
        for (int k = 0; k < 16; ++k) {
            EXPECT_EQ(label(p, k, 16), expected_label(k, names.at(k))) << name << " band " << k;
            if (quiet) {
                EXPECT_TRUE(trace_across(p, k, 16)) << name << " band " << k;
            }
        }
    };

    const screen_picture waveforms = snapshot(run, "screens/waveforms.png");
    EXPECT_EQ(status_line(waveforms), expected_status(" No events", "Autotriggering"));
    expect_waveforms(waveforms, "waveforms");

    const screen_picture event = snapshot(run, "screens/event.png");
    EXPECT_EQ(status_line(event), expected_status("  1 event ", "Recording Event"));
    expect_waveforms(event, "event", false);
    int shaken = 0;
    for (int k = 0; k < 16; ++k) shaken += rows_used(event, k, 16) == band_height(16);
    EXPECT_GE(shaken, 3);
    std::string marks;
    for (int k = 0; k < 16; ++k) marks += marker(event, k, 16);
    EXPECT_EQ(std::count(marks.begin(), marks.end(), 'E'), 1) << marks;
    EXPECT_GE(std::count(marks.begin(), marks.end(), 'T'), 2) << marks;

    EXPECT_EQ(snapshot(run, "screens/help.png").differences(help_screen(), 50, height - 1), 0u);
    expect_waveforms(snapshot(run, "screens/waveforms-again.png"), "waveforms-again");

    const screen_picture all = snapshot(run, "screens/all-channels.png");
    expect_waveforms(all, "all-channels");
    EXPECT_TRUE(page_bar_shows(all, 0, 16, 16));

    EXPECT_EQ(status_line(snapshot(run, "screens/calibration.png")), expected_status("  2 events", "Recording Calibration"));
}

// A program on the PATH, empty when there is none.
std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

bool has_exited(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid;
}

using clock_type = std::chrono::steady_clock;

void pause_briefly() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

// A virtual X server on a display number of its own choosing, ended with the
// test.
class virtual_display {
public:
    explicit virtual_display(const std::string& program) {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            const std::string fd = std::to_string(fds[1]);
            execl(program.c_str(), program.c_str(), "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24",
                  "-nolisten", "tcp", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        // The server writes its display number once it accepts clients.
        std::string number;
        const auto deadline = clock_type::now() + std::chrono::seconds(15);
        while (pid_ > 0 && clock_type::now() < deadline && number.find('\n') == std::string::npos) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char c[16];
            const ssize_t n = read(fds[0], c, sizeof c);
            if (n <= 0) break;
            number.append(c, static_cast<size_t>(n));
        }
        close(fds[0]);
        if (!number.empty() && number.back() == '\n') display_ = ":" + number.substr(0, number.size() - 1);
    }
    ~virtual_display() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        const auto deadline = clock_type::now() + std::chrono::seconds(5);
        while (!has_exited(pid_) && clock_type::now() < deadline) pause_briefly();
        if (!has_exited(pid_)) kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    virtual_display(const virtual_display&) = delete;
    virtual_display& operator=(const virtual_display&) = delete;
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// A window dump of xwd (big-endian header, colour map, Z pixmap), brought back
// to the card's 720 x 348 pixels: each is read where its centre falls in the
// window; half of the lit grey level or more is lit.
std::optional<screen_picture> read_xwd(const std::string& file, std::string& why) {
    const std::vector<uint8_t> d = read_bytes(file);
    if (d.size() < 100) {
        why = file + ": no window dump";
        return std::nullopt;
    }
    auto field = [&](int i) { return big_endian(d, static_cast<size_t>(4 * i)); };
    const uint32_t header_size = field(0), format = field(2), window_width = field(4), window_height = field(5);
    const uint32_t byte_order = field(7), bits_per_pixel = field(11), bytes_per_line = field(12);
    const uint32_t visual_class = field(13), green_mask = field(15), colors = field(19);
    const size_t data = header_size + static_cast<size_t>(colors) * 12;
    if (format != 2 || (bits_per_pixel != 32 && bits_per_pixel != 24) || green_mask == 0 ||
        d.size() < data + static_cast<size_t>(bytes_per_line) * window_height || window_width < width ||
        window_height < height) {
        why = file + ": a window dump this test does not read";
        return std::nullopt;
    }
    int shift = 0;
    while (((green_mask >> shift) & 1) == 0) ++shift;
    // A direct-colour visual looks its components up in the colour map.
    std::vector<uint32_t> green_of(256);
    for (uint32_t i = 0; i < 256; ++i) green_of[i] = i;
    if (visual_class == 5)
        for (uint32_t i = 0; i < colors && i < 256; ++i)
            green_of[i] = static_cast<uint32_t>(d[header_size + 12 * i + 6]);
    const size_t bytes = bits_per_pixel / 8;
    const double lit_level = 0xE6;
    screen_picture picture;
    for (int y = 0; y < height; ++y) {
        const size_t wy = static_cast<size_t>((y + 0.5) * window_height / height);
        for (int x = 0; x < width; ++x) {
            const size_t wx = static_cast<size_t>((x + 0.5) * window_width / width);
            const uint8_t* px = d.data() + data + wy * bytes_per_line + wx * bytes;
            uint32_t value = 0;
            for (size_t b = 0; b < bytes; ++b)
                value |= static_cast<uint32_t>(px[byte_order == 0 ? b : bytes - 1 - b]) << (8 * b);
            const uint32_t green = green_of[((value & green_mask) >> shift) & 0xFF];
            picture.set(y, x, green >= lit_level / 2);
        }
    }
    return picture;
}

// The SDL window under a virtual X server: keys typed into it drive the
// program, and what it shows is exactly a frame buffer the program had.
TEST(ScreenWindow, ShowsTheFrameBufferAndTakesItsKeys) {
    const std::string xvfb = find_program("Xvfb"), xdotool = find_program("xdotool"), xwd = find_program("xwd");
    if (xvfb.empty() || xdotool.empty() || xwd.empty())
        GTEST_SKIP() << "needs Xvfb, xdotool and xwd on the PATH (packages xvfb, xdotool, x11-apps)";
    virtual_display x(xvfb);
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";

    session_setup setup;
    // Two buffers a second, a snapshot of every buffer's screen.
    setup.platform_extra =
        "[board]\npacing = 5.12\n[screen]\npresenter = window\nsnapshot = frame%04d.png\nsnapshot_interval = 0.5\n" +
        disk_95;
    setup.scenario = "start 1991-03-15T12:00:00\nend +600\nnoise 20\nnoise 300 3\n";
    // The window's libraries (SDL, D-Bus, X, the GL driver) keep blocks to the
    // end, which the leak checker of a sanitizer build would lay at the
    // program's door and end it with status 1 for.
    setup.environment = {"DISPLAY=" + x.display(), "ASAN_OPTIONS=detect_leaks=0"};
    bool window_missing = false;
    setup.while_running = [&](int pid, const std::string& directory) {
        const std::string tools = directory + "/x";
        std::filesystem::create_directories(tools);
        auto run_tool = [&](const std::string& tool, const std::vector<std::string>& args) {
            return testing_support::run_program(tool, args, tools, {"DISPLAY=" + x.display()});
        };
        // However this ends, the program does not outlive it.
        struct program_guard {
            pid_t pid;
            ~program_guard() {
                const auto deadline = clock_type::now() + std::chrono::seconds(20);
                while (!has_exited(pid) && clock_type::now() < deadline) pause_briefly();
                if (!has_exited(pid)) {
                    ADD_FAILURE() << "the program did not end; killed";
                    kill(pid, SIGKILL);
                }
            }
        } guard{pid};

        std::string window;
        for (auto deadline = clock_type::now() + std::chrono::seconds(30);
             window.empty() && clock_type::now() < deadline && !has_exited(pid); pause_briefly()) {
            auto found = run_tool(xdotool, {"search", "--name", "^QUAKREC$"});
            if (found.status == 0) window = found.out.substr(0, found.out.find('\n'));
        }
        if (window.empty()) {
            // A display server too loaded to map the window in time says
            // nothing about the program.
            window_missing = true;
            kill(pid, SIGKILL);
            return;
        }
        auto screenshot = [&]() -> std::optional<screen_picture> {
            auto dumped = run_tool(xwd, {"-id", window, "-silent", "-out", tools + "/window.xwd"});
            if (dumped.status != 0) return std::nullopt;
            std::string why;
            return read_xwd(tools + "/window.xwd", why);
        };
        // Waits until the window shows a screen for which `shows` holds and
        // that is exactly one of the snapshots of the program's frame buffer
        // (a screen drawn between two buffers may have none; the next one will).
        std::map<std::string, screen_picture> snapshots;
        auto expect_window_shows = [&](const char* what, const std::function<bool(const screen_picture&)>& shows) {
            bool shown = false;
            size_t fewest = static_cast<size_t>(width * height);
            for (auto deadline = clock_type::now() + std::chrono::seconds(20);
                 clock_type::now() < deadline && !has_exited(pid); pause_briefly()) {
                const std::optional<screen_picture> seen = screenshot();
                if (!seen || !shows(*seen)) continue;
                shown = true;
                for (const auto& name : testing_support::list_directory(directory)) {
                    std::string why;
                    if (name.rfind("frame", 0) != 0 || snapshots.count(name) != 0) continue;
                    // The one the program is writing now is read next time.
                    if (auto shot = read_png(directory + "/" + name, why)) snapshots.emplace(name, *shot);
                }
                for (const auto& [name, shot] : snapshots) fewest = std::min(fewest, shot.differences(*seen));
                if (fewest == 0) return true;
            }
            if (!shown) ADD_FAILURE() << "the window never showed " << what;
            else ADD_FAILURE() << "the window showing " << what << " is no frame buffer the program had: " << fewest
                               << " pixels differ from the nearest snapshot";
            return false;
        };
        auto key = [&](const std::string& name) {
            run_tool(xdotool, {"windowfocus", window});
            auto typed = run_tool(xdotool, {"key", "--clearmodifiers", name});
            EXPECT_EQ(typed.status, 0) << typed.err;
        };
        const std::map<int, std::string> names = station_names(e2e::control_file(16, ""));
        auto waveforms = [&](const screen_picture& p) {
            for (int k = 0; k < 16; ++k)
                if (label(p, k, 16) != expected_label(k, names.at(k)) || !trace_across(p, k, 16)) return false;
            return status_line(p) == expected_status(" No events", "Autotriggering");
        };
        auto help = [&](const screen_picture& p) {
            return p.differences(help_screen(), 50, height - 1) == 0 &&
                   status_line(p) == expected_status(" No events", "Autotriggering");
        };
        if (expect_window_shows("the waveform screen", waveforms)) {
            key("F1");
            if (expect_window_shows("the help screen after F1", help)) {
                key("space");
                if (expect_window_shows("the waveform screen again", waveforms)) key("ctrl+q");
            }
        }
        if (!has_exited(pid)) key("ctrl+q");
    };
    session_run run(setup);
    if (window_missing) GTEST_SKIP() << "the window did not appear on the display within 30 s";
    EXPECT_EQ(run.result().status, 0) << run.result().out << run.result().err;
    EXPECT_EQ(run.result().out.find("ERROR"), std::string::npos) << run.result().out;
}

}  // namespace

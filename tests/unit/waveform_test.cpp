/*
 * Checks the waveform display by feeding scripted samples through the acquisition stack and
 * reading the pixels back from the frame buffer. The expected picture is computed from the same
 * triangle function that feeds the board, so traces are compared column by column and not against
 * a stored image. The fixture's helpers set up channels, start acquisition and show the selected
 * list; each plot cycle then takes one buffer and draws it. The modules under test keep state
 * across calls, so SetUp resets it before each test and TearDown stops acquisition before
 * releasing the buffers.
 */
#include "display/waveform.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "acquisition/board.h"
#include "acquisition/buffer_manager.h"
#include "detection/trigger.h"
#include "display/screen.h"
#include "display/status.h"
#include "foundation/stations.h"
#include "foundation/time_utils.h"
#include "platform/atlab/virtual_board.h"
#include "platform/dos/heap.h"
#include "platform/hercules/card.h"
#include "platform/hercules/font.h"
#include "platform/settings/settings.h"
#include "session/session.h"
#include "spectral/monitor.h"
#include "acquisition_stack.h"
#include "station_file_builder.h"
#include "screen_reader.h"
#include "test_support.h"
#include "scripted_source.h"

namespace {

// The entry added before s_display_init must vanish, which shows that the call empties the list.
// Channels 40 down to 9 then fill it in the order of adding, so index 31 holds 40 - 31 = 9; a 33rd
// channel is refused with 0.
TEST(WaveformLists, SelectedListHoldsThirtyTwoChannels) {
    s_add_selected(9);
    s_display_init();
    EXPECT_EQ(s_selected_count(), 0);
    for (int16_t c = 0; c < 32; ++c) EXPECT_EQ(s_add_selected(static_cast<int16_t>(40 - c)), 1);
    EXPECT_EQ(s_add_selected(99), 0);
    EXPECT_EQ(s_selected_count(), 32);
    EXPECT_EQ(s_selected_channel(0), 40);
    EXPECT_EQ(s_selected_channel(31), 9);
    EXPECT_EQ(s_selected_channel(32), -1);
}

constexpr double data_start = 669040496.25;  // Fri Mar 15 12:34:56.250 1991
constexpr int first_trace_column = 126;
constexpr int trace_width = 512;

using testing_support::lit;
using testing_support::screen_text;

bool area_blank(int top, int left, int bottom, int right) {
    for (int y = top; y <= bottom; ++y)
        for (int x = left; x <= right; ++x)
            if (lit(y, x)) return false;
    return true;
}

// Copies the whole video memory, so that two moments can be compared to show that a call drew
// nothing.
std::vector<uint8_t> screen_copy() {
    return std::vector<uint8_t>(platform::frame_buffer(), platform::frame_buffer() + platform::video_memory_size);
}

// Channel c's sample s, in codes from zero volts: a triangle of period 34
// (so that neither 256 nor 512 samples repeat it) between -8 and +9 steps,
// shifted by 5 samples from one channel to the next.
int wave(int channel, int64_t sample, int step) {
    // t runs from 0 to 33, so the factor falls from 9 at t = 0 to -8 at t = 17 and climbs back to
    // 8. Dividing 256 by 34 leaves 18 and 512 leaves 2, so a trace that is one buffer off looks
    // different.
    const int t = static_cast<int>((sample + 5 * channel) % 34);
    return step * (std::abs(t - 17) - 8);
}

// Captures step by value, so the returned function stays valid for as long as the board uses it.
testing_support::counts_function waves(int step) {
    return [step](uint16_t channel, uint64_t sample) { return wave(channel, static_cast<int64_t>(sample), step); };
}

// Screen rows above the baseline of a sample value as the traces are scaled:
// shifted down, negative values rounded toward zero after adding one.
int rows_of(int v, int shift) { return v >= 0 ? v >> shift : (v + 1) / (1 << shift); }

// Rows of one channel's strip, top and bottom inclusive; the baseline is the row of zero volts.
struct band {
    int top;
    int baseline;
    int bottom;
};

band band_of(int slot, int bands) {
    // Integer division drops the remainder: four bands get 72 rows each, so slot 1 spans 122 to
    // 193 around baseline 158, while five bands get 57 and leave the last 3 of the 288 rows
    // unused.
    const int h = 288 / bands;
    return {50 + slot * h, 50 + h / 2 + slot * h, 50 + slot * h + h - 1};
}

// Band `slot` of `bands` shows, in its trace columns, the n points of the
// channel that start with sample `first_sample`, every `decimation`-th, each
// column the run from one point's row toward the next one's; nothing else is
// lit in the band right of the labels.
void expect_trace(int slot, int bands, int channel, int64_t first_sample, int n, int decimation, int step, int shift) {
    SCOPED_TRACE("band " + std::to_string(slot) + " channel " + std::to_string(channel));
    const band b = band_of(slot, bands);
    // A trace with fewer than 512 points sits against the right edge: 256 points start at column
    // 126 + 512 - 256 = 382, and the columns left of that must be dark.
    const int first_column = first_trace_column + trace_width - n;
    for (int x = first_trace_column; x < platform::screen_width; ++x) {
        std::set<int> expected;
        const int j = x - first_column;
        // A column needs a next point to run toward, so n points light n - 1 columns.
        if (j >= 0 && j < n - 1) {
            // Rows count downward, so positive values are subtracted from the baseline. With step
            // 128 and shift 7 the peak of 1152 lies 9 rows above it, while the trough of -1024
            // gives -1023 / 128 = -7, or 7 rows below.
            const int from = b.baseline - rows_of(wave(channel, first_sample + j * decimation, step), shift);
            const int to = b.baseline - rows_of(wave(channel, first_sample + (j + 1) * decimation, step), shift);
            // The run leaves out the next point's row, because the next column begins there. Equal
            // rows would make it empty, so a level stretch gets its one pixel here.
            if (from == to) expected.insert(from);
            for (int y = from; y < to; ++y) expected.insert(y);
            for (int y = from; y > to; --y) expected.insert(y);
        }
        std::set<int> shown;
        for (int y = b.top; y <= b.bottom; ++y)
            if (lit(y, x)) shown.insert(y);
        if (shown != expected) {
            ADD_FAILURE() << "column " << x;
            return;
        }
    }
}

class WaveformScreen : public ::testing::Test {
protected:
    void SetUp() override {
        // The expected header times are in GMT, so the zone is fixed before a time is formatted.
        u_set_gmt();
        platform::settings().clock.calendar = platform::clock_kind::data;
        platform::settings().board.pacing = platform::pacing_kind::fast;
        platform::board_reset();
        platform::card_reset();
        v_set_display_mode(display_text);
        verbose = 0;
        dt_reset_command_line();
        s_status_init();
        dm_set_defaults();
        dm_set_pre_event_time(0.0);
        s_display_init();
        sp_set_defaults();
        // The station file holds one station that no test gives to a channel, so it exists without
        // matching the names under test.
        stationfile::station_input other;
        other.network = "OBSV";
        other.station = "FAR";
        other.component = 'Z';
        other.source = "test";
        stationfile::write_station_file("STATION.@@@", stationfile::build_entries({other}), true);
    }
    void TearDown() override {
        dt_stop_acquisition();
        dm_release_all();
        s_display_init();
        v_set_display_mode(display_text);
    }

    // Channels 0 .. channels - 1 (behind a type-1 multiplexer beyond the
    // board's 16 inputs), each with station "S<channel>" and a trigger entry.
    static void set_up_channels(int channels) {
        // Stored before dt_initialize_board, so that the board is initialized with the setting in
        // place.
        platform::settings().board.multiplexer = channels > 16 ? 1 : 255;
        dt_initialize_board();
        st_init();
        t_init_event_params();
        t_init_trigger_params();
        for (int c = 0; c < channels; ++c) {
            const auto channel = static_cast<int16_t>(c);
            dt_add_channel(channel, 0);
            st_add_station(("S" + std::to_string(c)).c_str(), 'Z', channel);
            t_set_trigger(channel, 1);
        }
    }

    // Feeds the triangle, scaled by step, at 16 samples a second: a block of 256 lasts 16 seconds,
    // one of 2048 lasts 128.
    static void start_acquisition(uint32_t blocksize, int step) {
        platform::board_use_source(testing_support::scripted_source::of_counts(waves(step), data_start));
        dt_set_rate(16.0);
        dt_set_channel_blocksize(static_cast<int32_t>(blocksize));
        testing_support::start_acquisition_stack();
    }

    static void next_buffer() {
        testing_support::take_next_buffer();
    }

    // The 0 leaves the amplification alone; a positive or negative argument steps it.
    static void plot_cycle() {
        next_buffer();
        s_plot_buffer(0);
    }

    // Channels are added before graphics go on, because adding one on the graphics screen clears
    // the traces. List 0 is the selected list, list 1 the paged one.
    static void show_selected(const std::vector<int16_t>& channels) {
        for (int16_t c : channels) s_add_selected(c);
        s_graphics_on();
        s_select_list(0);
        s_draw_labels();
    }

    testing_support::scratch_directory dir;
};

TEST_F(WaveformScreen, WithoutSelectedChannelsThePlotAreaStaysBlank) {
    set_up_channels(16);
    start_acquisition(256, 128);
    show_selected({});
    for (int n = 0; n < 3; ++n) plot_cycle();
    EXPECT_TRUE(area_blank(50, 0, 337, platform::screen_width - 1));
    EXPECT_EQ(screen_text(32, 4, 15), "Fri Mar 15 1991");
}

// The header gives the times of both trace edges, 512 / 16 = 32 seconds apart. After one buffer
// the left edge lies 16 seconds before the data start, at 12:34:40.250, because the left half has
// no samples yet; after two it is the data start itself.
TEST_F(WaveformScreen, TwoHundredFiftySixSamplesFillHalfTheTraceThenAllOfIt) {
    set_up_channels(16);
    start_acquisition(256, 128);
    const std::vector<int16_t> shown = {3, 0, 15, 7};
    show_selected(shown);

    plot_cycle();
    EXPECT_EQ(screen_text(32, 4, 79), "Fri Mar 15 1991 12:34:40.250      16.00 Sps   1X  Undecimated      12:35:12.250");
    for (int k = 0; k < 4; ++k) expect_trace(k, 4, shown[k], 0, 256, 1, 128, 7);

    plot_cycle();
    EXPECT_EQ(screen_text(32, 4, 79), "Fri Mar 15 1991 12:34:56.250      16.00 Sps   1X  Undecimated      12:35:28.250");
    for (int k = 0; k < 4; ++k) expect_trace(k, 4, shown[k], 0, 512, 1, 128, 7);

    // From now on every buffer moves the trace on by half its width.
    plot_cycle();
    // Samples 0 to 767 have arrived and the trace keeps the newest 512, from sample 256 on.
    for (int k = 0; k < 4; ++k) expect_trace(k, 4, shown[k], 256, 512, 1, 128, 7);
}

// A 2048-sample buffer fits the 512 columns by taking every fourth sample, so the trace spans 2048
// / 16 = 128 seconds and ends at 12:37:04.250.
TEST_F(WaveformScreen, TwoThousandFortyEightSamplesAreDecimatedByFour) {
    set_up_channels(16);
    start_acquisition(2048, 128);
    const std::vector<int16_t> shown = {1, 2, 12};
    show_selected(shown);
    plot_cycle();
    EXPECT_EQ(screen_text(32, 4, 79), "Fri Mar 15 1991 12:34:56.250      16.00 Sps   1X  Decimated  4     12:37:04.250");
    for (int k = 0; k < 3; ++k) expect_trace(k, 3, shown[k], 0, 512, 4, 128, 7);
    // Each buffer replaces the whole trace, the old one erased as the new one is drawn.
    plot_cycle();
    for (int k = 0; k < 3; ++k) expect_trace(k, 3, shown[k], 2048, 512, 4, 128, 7);
}

// Step 16 leaves room to magnify: the peak of 144 is 1 row high at shift 7 and 9 rows at shift 4.
// Each step changes the shift by one, doubling or halving the height between 1X and 8X.
TEST_F(WaveformScreen, AmplificationRescalesTheSameSamplesBetweenBuffers) {
    set_up_channels(16);
    start_acquisition(256, 16);
    const std::vector<int16_t> shown = {4, 9};
    show_selected(shown);
    plot_cycle();
    plot_cycle();

    struct step_case {
        int16_t step;
        const char* factor;
        int shift;
    };
    const step_case cases[] = {
        {+1, "  2X", 6}, {+1, "  4X", 5}, {+1, "  8X", 4}, {+1, "  8X", 4},  // stays at 3
        {-1, "  4X", 5}, {-1, "  2X", 6}, {-1, "  1X", 7}, {-1, "  1X", 7},  // stays at 0
        {0, "  1X", 7},
    };
    for (const step_case& c : cases) {
        SCOPED_TRACE(c.factor);
        s_plot_buffer(c.step);
        EXPECT_EQ(screen_text(32, 4 + 8 * 44, 4), c.factor);
        for (int k = 0; k < 2; ++k) expect_trace(k, 2, shown[k], 0, 512, 1, 16, c.shift);
    }
}

TEST_F(WaveformScreen, PlottingWaitsForTheWaveformScreenAndForData) {
    set_up_channels(16);
    start_acquisition(256, 128);
    show_selected({5});
    s_plot_buffer(0);  // no buffer yet
    EXPECT_TRUE(area_blank(32, 0, 39, platform::screen_width - 1));
    EXPECT_TRUE(area_blank(50, first_trace_column, 337, platform::screen_width - 1));

    next_buffer();
    s_show_help();
    const std::vector<uint8_t> help = screen_copy();
    // On the help screen the call must neither draw nor remember its +1, or the last check would
    // read 2X.
    s_plot_buffer(1);
    EXPECT_EQ(screen_copy(), help);

    s_clear_screen();
    s_set_display_mode(display_waveform);
    s_plot_buffer(0);
    expect_trace(0, 1, 5, 0, 256, 1, 128, 7);
    EXPECT_EQ(screen_text(32, 4 + 8 * 44, 4), "  1X");  // the step given on the help screen was not taken
}

TEST_F(WaveformScreen, TraceStorageIsKeptUntilTheLayoutChanges) {
    set_up_channels(16);
    start_acquisition(256, 128);
    show_selected({0, 1});
    plot_cycle();
    for (int n = 0; n < 4; ++n) {
        next_buffer();
        // Counted after next_buffer, so that allocations made while taking the buffer are not
        // charged to the plot.
        const size_t before = heap_blocks_in_use();
        const uint64_t allocations = heap_allocation_count();
        s_plot_buffer(0);
        // Only the two time lines of the header line, freed again.
        EXPECT_EQ(heap_allocation_count() - allocations, 2u);
        EXPECT_EQ(heap_blocks_in_use(), before);
    }

    const size_t in_use = heap_blocks_in_use();
    s_clear_traces();
    // The traces of these two channels occupy three blocks; clearing frees them and the next plot
    // takes them again.
    EXPECT_EQ(heap_blocks_in_use(), in_use - 3);
    EXPECT_TRUE(area_blank(50, 0, 337, platform::screen_width - 1));
    next_buffer();
    const size_t cleared = heap_blocks_in_use();
    s_plot_buffer(0);
    EXPECT_EQ(heap_blocks_in_use(), cleared + 3);
    // Six buffers have been taken, so the newest starts at sample 5 * 256 = 1280. Older samples
    // went with the storage, which leaves the trace half full.
    for (int k = 0; k < 2; ++k) expect_trace(k, 2, k, 5 * 256, 256, 1, 128, 7);
}

TEST_F(WaveformScreen, NoMemoryForTheTracesStopsWith129) {
    set_up_channels(16);
    start_acquisition(256, 128);
    show_selected({0});
    next_buffer();
    // EXPECT_EXIT runs its statement in a child process, so neither the planned failure nor
    // allocated storage carries over to the next round. It matches stderr, hence the redirected
    // stdout.
    for (uint64_t nth : {1, 3}) {
        EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR({
                        heap_fail_allocation(nth);
                        s_plot_buffer(0);
                    }),
                    ::testing::ExitedWithCode(1),
                    "(^|\n)ERROR 129: Unable to allocate storage in S_PLOT_BUFFER\\.\n"
                    "Heaps have been dumped in dumpheap\\.@@@\n$");
    }
}

TEST_F(WaveformScreen, AddingAChannelOnTheGraphicsScreenClearsTheTraces) {
    set_up_channels(16);
    start_acquisition(256, 128);
    show_selected({0, 1});
    plot_cycle();
    EXPECT_EQ(s_add_selected(2), 1);
    EXPECT_TRUE(area_blank(50, 0, 337, platform::screen_width - 1));
    s_draw_labels();
    plot_cycle();
    // The history was cleared too, so all three channels show just the second buffer, in the right
    // half.
    for (int k = 0; k < 3; ++k) expect_trace(k, 3, k, 256, 256, 1, 128, 7);
}

TEST_F(WaveformScreen, LabelsShowStationTriggerAndGain) {
    dt_initialize_board();
    st_init();
    t_init_event_params();
    t_init_trigger_params();
    const int16_t gains[] = {1, 2, 4, 8};
    for (int16_t c = 0; c < 16; ++c) dt_add_channel(c, gains[c % 4]);
    st_add_station("ST00", 'Z', 0);
    st_add_station("ABCDE", 'Z', 7);
    st_add_station("XY", 'Z', 12);
    t_set_trigger(0, 1);
    t_set_trigger(12, 1);
    t_set_trigger(5, 1);

    struct label_case {
        int16_t channel;
        const char* label;
    };
    // The fields are channel number, station name, trigger flag and gain. Without a station the
    // first two are dropped and the rest moves left; without a trigger, blanks stand in for ON.
    const label_case cases[] = {
        {7, "  7 ABCD    8  "},  // first four characters of the name; no trigger
        {0, "  0 ST00 ON 1  "},
        {12, " 12 XY   ON 1  "},
        {5, " ON 2          "},  // no station uses the channel
        {3, "    8          "},
    };
    for (const label_case& c : cases) s_add_selected(c.channel);
    s_graphics_on();
    s_select_list(0);
    s_draw_labels();
    for (int k = 0; k < 5; ++k) {
        SCOPED_TRACE(cases[k].channel);
        EXPECT_EQ(screen_text(band_of(k, 5).baseline - 4, 15, 15), cases[k].label);
    }

    // Labels are drawn on the waveform screen only.
    s_clear_screen();
    s_set_display_mode(display_help);
    s_draw_labels();
    s_draw_markers();
    EXPECT_TRUE(area_blank(0, 0, platform::screen_height - 1, platform::screen_width - 1));
}

TEST_F(WaveformScreen, MarkersFollowTheTriggerStates) {
    set_up_channels(4);
    struct marker_case {
        int16_t channel;
        int16_t state;  // -1: no trigger entry
        char marker;
    };
    const marker_case cases[] = {{0, 1, 'T'}, {1, 2, 'E'}, {2, 0, ' '}, {3, -1, ' '}};
    // Discards the trigger entries made by set_up_channels, so that channel 3 has none.
    t_init_trigger_params();
    for (const marker_case& c : cases) {
        if (c.state < 0) continue;
        t_set_trigger(c.channel, 1);
        t_find_channel(c.channel)->record.state = c.state;
    }
    show_selected({0, 1, 2, 3});
    // An X in each marker cell beforehand shows that a blank is drawn over an old mark and not
    // just left out.
    for (int k = 0; k < 4; ++k) v_char(band_of(k, 4).baseline - 4, 118, 'X');
    s_draw_markers();
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(screen_text(band_of(k, 4).baseline - 4, 118, 1), std::string(1, cases[k].marker));
    }
    // The trigger clearing a channel clears its mark at the next redraw.
    t_find_channel(1)->record.state = 0;
    s_draw_markers();
    EXPECT_EQ(screen_text(band_of(1, 4).baseline - 4, 118, 1), " ");
}

TEST_F(WaveformScreen, CalibrationMarkWinsOverTheTriggerMark) {
    testing_support::write_file("rsam.fft", "1.0 5.0\n3 50\n");
    set_up_channels(8);
    // A step of 0 makes every sample zero, so the signal itself contributes no bursts.
    platform::board_use_source(testing_support::scripted_source::of_counts(waves(0), data_start));
    dt_set_channel_blocksize(256);
    sp_set_calibration_recording(1);
    testing::internal::CaptureStdout();
    sp_start();
    dt_configure_channels();
    dt_size_buffers();
    dm_initialize();
    dt_start_acquisition();
    dm_set_start_time();
    testing::internal::GetCapturedStdout();
    // Bursts on three trigger channels make a calibration on the third.
    for (int p = 0; p < 11; ++p) {
        next_buffer();
        ASSERT_EQ(sp_monitor(), 0);
    }
    for (int16_t c : {0, 1, 2}) sp_set_burst_averages(c, 2000, 1);
    next_buffer();
    ASSERT_EQ(sp_monitor(), 1);
    ASSERT_EQ(sp_calibration_channel(), 2);

    t_find_channel(1)->record.state = 2;
    // By its trigger state channel 2 would show T, so a C there proves the precedence.
    t_find_channel(2)->record.state = 1;
    show_selected({0, 1, 2, 3});
    s_draw_markers();
    EXPECT_EQ(screen_text(band_of(0, 4).baseline - 4, 118, 1), " ");
    EXPECT_EQ(screen_text(band_of(1, 4).baseline - 4, 118, 1), "E");
    EXPECT_EQ(screen_text(band_of(2, 4).baseline - 4, 118, 1), "C");
    EXPECT_EQ(screen_text(band_of(3, 4).baseline - 4, 118, 1), " ");
}

// The page bar's pixels: the outline and the marker for the window.
void expect_page_bar(int first, int count, int total) {
    // The window maps onto rows 51 to 336, inside the outline. For channels 16 to 19 of 20 the
    // marker runs from 16 * 285 / 20 + 51 = 279 to 20 * 285 / 20 + 51 = 336.
    const int top = first * 285 / total + 51;
    const int bottom = (first + count) * 285 / total + 51;
    for (int y = 50; y <= 337; ++y)
        for (int x = 0; x <= 14; ++x) {
            const bool outline = (x >= 3 && x <= 13 && (y == 50 || y == 337)) || x == 3 || x == 13;
            const bool marker = x >= 4 && x <= 12 && y >= top && y <= bottom;
            if (lit(y, x) != (outline || marker)) {
                ADD_FAILURE() << "page bar pixel (" << y << ", " << x << ") for first " << first;
                return;
            }
        }
}

TEST_F(WaveformScreen, PagingTwentyChannels) {
    set_up_channels(20);
    ASSERT_EQ(dt_channel_count(), 20);
    s_graphics_on();
    s_select_list(1);
    ASSERT_EQ(s_page_channels(0, 16), 1);
    s_draw_labels();
    for (int k = 0; k < 16; ++k) {
        char label[32];
        std::snprintf(label, sizeof label, "%3d S%-3d ON 4", k, k);
        EXPECT_EQ(screen_text(band_of(k, 16).baseline - 4, 15, 13), label) << k;
    }
    expect_page_bar(0, 16, 20);

    // The first argument moves the window relative to where it stands. Four channels remain from
    // 16 on, so four bands of 72 rows replace sixteen of 18.
    ASSERT_EQ(s_page_channels(16, 16), 1);
    s_draw_labels();
    for (int k = 0; k < 4; ++k) {
        char label[32];
        std::snprintf(label, sizeof label, "%3d S%-3d ON 4", 16 + k, 16 + k);
        EXPECT_EQ(band_of(k, 4).baseline, 50 + 36 + 72 * k);
        EXPECT_EQ(screen_text(band_of(k, 4).baseline - 4, 15, 13), label) << k;
    }
    // The old labels are gone (none of their rows meets a new label).
    for (int k = 0; k < 16; ++k)
        EXPECT_EQ(screen_text(band_of(k, 16).baseline - 4, 15, 15), std::string(15, ' ')) << "old label " << k;
    expect_page_bar(16, 4, 20);

    // Beyond the last channel or before the first: refused, nothing changes.
    const std::vector<uint8_t> before = screen_copy();
    // From 16, another 16 would start at 32, past the last channel 19, and -32 would start at -16.
    EXPECT_EQ(s_page_channels(16, 16), 0);
    EXPECT_EQ(s_page_channels(-32, 16), 0);
    EXPECT_EQ(screen_copy(), before);

    ASSERT_EQ(s_page_channels(-16, 16), 1);
    // No labels are drawn after this move, so the bar must have been redrawn by s_page_channels
    // itself.
    expect_page_bar(0, 16, 20);
    EXPECT_EQ(s_page_channels(-16, 16), 0);
}

TEST_F(WaveformScreen, PagingRedrawsOnlyTheNewWindow) {
    set_up_channels(32);
    start_acquisition(256, 128);
    s_graphics_on();
    s_select_list(1);
    s_page_channels(0, 16);
    plot_cycle();
    plot_cycle();
    for (int k = 0; k < 16; ++k) expect_trace(k, 16, k, 0, 512, 1, 128, 7);

    // The same number of bands: the new channels' traces replace the old ones.
    ASSERT_EQ(s_page_channels(16, 16), 1);
    plot_cycle();
    // Paging drops the trace history, so just the third buffer, samples 512 to 767, appears.
    for (int k = 0; k < 16; ++k) expect_trace(k, 16, 16 + k, 512, 256, 1, 128, 7);
    expect_page_bar(16, 16, 32);

    // Fewer bands: the old layout is erased before the new one is drawn.
    ASSERT_EQ(s_page_channels(8, 16), 1);
    plot_cycle();
    for (int k = 0; k < 8; ++k) expect_trace(k, 8, 24 + k, 768, 256, 1, 128, 7);
    expect_page_bar(24, 8, 32);
}

TEST_F(WaveformScreen, SwitchingListsClearsTracesLabelsAndPageBar) {
    set_up_channels(16);
    start_acquisition(256, 128);
    show_selected({2, 3});
    plot_cycle();
    s_select_list(1);
    s_page_channels(0, 16);
    s_draw_labels();
    plot_cycle();
    for (int k = 0; k < 16; ++k) expect_trace(k, 16, k, 256, 256, 1, 128, 7);

    // Channels 2 and 3 are still selected after the switch, but their traces start afresh with the
    // third buffer.
    s_select_list(0);
    EXPECT_TRUE(area_blank(50, 0, 337, platform::screen_width - 1));
    s_draw_labels();
    plot_cycle();
    EXPECT_EQ(screen_text(band_of(1, 2).baseline - 4, 15, 13), "  3 S3   ON 4");
    for (int k = 0; k < 2; ++k) expect_trace(k, 2, 2 + k, 512, 256, 1, 128, 7);
    // The selected list has no page bar, so the columns left of the labels stay dark.
    EXPECT_TRUE(area_blank(50, 0, 337, 14));
}

TEST_F(WaveformScreen, GraphicsAndTextModes) {
    // Filling with 0xFF lights the screen first, so the dark screen afterwards shows that
    // s_graphics_on clears it.
    v_clear(0xFF);
    s_graphics_on();
    EXPECT_EQ(v_display_mode(), display_waveform);
    EXPECT_TRUE(platform::card().graphics());
    EXPECT_TRUE(area_blank(0, 0, platform::screen_height - 1, platform::screen_width - 1));
    s_text_on();
    EXPECT_EQ(v_display_mode(), display_text);
    EXPECT_FALSE(platform::card().graphics());
}

}  // namespace

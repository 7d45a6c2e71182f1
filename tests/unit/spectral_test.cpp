/*
 * Runs the spectral monitor on a virtual board fed with computed signals, and checks what it
 * calculates, writes, prints and detects. A test chooses its settings, calls set_up_board() and
 * then start(); after that each pass() takes one more buffer and runs sp_monitor() once. The clock
 * follows the data, which makes file names and record times predictable. Results are read back
 * through the sp_ getters and from the .fft and .inf files, the printer file and the log. The
 * monitor's state is global, so the fixture resets it before each test, and loops that set up
 * several boards stop and release one before the next. Runs that must end with an error are made
 * in a child process as death tests.
 */
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <regex>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "acquisition/board.h"
#include "acquisition/buffer_manager.h"
#include "acquisition/buffers.h"
#include "detection/trigger.h"
#include "display/status.h"
#include "acquisition_stack.h"
#include "eventfile_reader.h"
#include "foundation/stations.h"
#include "foundation/time_utils.h"
#include "location/log_file.h"
#include "platform/atlab/virtual_board.h"
#include "platform/dos/dos.h"
#include "platform/dos/heap.h"
#include "platform/settings/settings.h"
#include "recording/event_writer.h"
#include "session/session.h"
#include "spectral/files.h"
#include "spectral/monitor.h"
#include "station_file_builder.h"
#include "test_support.h"
#include "scripted_source.h"

namespace {

using testing_support::file_exists;
using testing_support::read_bytes;
using testing_support::read_file;
using testing_support::write_file;

// Seconds since 1970 in UTC: 7 April 1991 begins at 670982400, and 09:05 adds 32700.
constexpr double april_7_0905 = 671015100.0;    // 7 April 1991 09:05:00, day 97
constexpr double april_7_1230 = 671027400.0;    // 7 April 1991 12:30:00
constexpr double april_7_125950 = 671029190.0;  // 7 April 1991 12:59:50
constexpr double rate = 100.0;
constexpr double pi = 3.14159265358979;

// Counts above zero volts of a channel at a sample number.
using signal_function = testing_support::counts_function;

double silence(uint16_t, uint64_t) { return 0.0; }

// Uniform noise in [-amplitude, amplitude], the same for the same channel and sample.
double noise(uint16_t channel, uint64_t sample, double amplitude) {
    // Adding 1 to both numbers keeps sample 0 and channel 0 from multiplying to zero.
    // Multiplication binds tighter than ^, so the two products are mixed after they are formed.
    uint64_t x = (sample + 1) * 0x9E3779B97F4A7C15ULL ^ (static_cast<uint64_t>(channel) + 1) * 0xC2B2AE3D27D4EB4FULL;
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 29;
    // The shift leaves 53 bits, as many as a double holds exactly; dividing by 2 to the 53rd gives
    // [0, 1), which is then stretched to [-1, 1) and scaled.
    return (static_cast<double>(x >> 11) / 9007199254740992.0 * 2.0 - 1.0) * amplitude;
}

// At 100 samples a second, 21.25 Hz lies at 21.25 x 512 / 100 = 108.8 in a 512-point spectrum,
// which is counted as bin 108.
double tone(uint64_t sample, double amplitude) { return amplitude * std::sin(2.0 * pi * 21.25 * sample / rate); }

// A 6.25 Hz sine: 16 samples a period, so every 512-sample window holds the
// same whole periods and gives the same spectrum, with its peak in bin 32.
double steady(uint64_t sample, double amplitude) { return amplitude * std::sin(2.0 * pi * sample / 16.0); }

// A local earthquake: a 5 Hz wave driven far into clipping, decaying after its onset.
double quake(uint64_t sample, double onset_seconds) {
    double t = sample / rate - onset_seconds;
    // Before the onset the exponential would be larger than its peak, about 5.3 times ten seconds
    // early, so the wave has to be held at zero there.
    if (t < 0.0) return 0.0;
    return 6000.0 * std::exp(-t / 6.0) * std::sin(2.0 * pi * 5.0 * t);
}

// The lengths are mixed on purpose for the file header, which gives each name four characters:
// ABCDE is cut to ABCD and XY is padded with blanks.
const char* const station_names[8] = {"ABCDE", "XY", "KLMN", "OPQ", "RSTU", "VWXYZ", "A1", "B2"};

std::string prefix(const std::string& text, size_t n) { return text.substr(0, n); }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The size is compared first because the subtraction is unsigned: for a text shorter than the
// ending it would wrap to a huge position.
bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A death test's pattern that matches the text as it is.
std::string literal(const std::string& text) {
    std::string pattern;
    for (char c : text) {
        // A dot, for one, would otherwise match any character: 91040712.fft becomes 91040712\.fft,
        // so the message has to appear exactly as written.
        if (std::strchr("\\.^$|()[]{}*+?", c) != nullptr) pattern += '\\';
        pattern += c;
    }
    return pattern;
}

// Holds the common start and end of a monitor test and the helpers that drive it. The helpers are
// static because what they work on is the program's global state, not the fixture's own.
class Spectral : public ::testing::Test {
protected:
    void SetUp() override {
        u_set_gmt();
        // With the data calendar u_now() moves with the samples delivered, and fast pacing
        // delivers them without waiting, so a test covers a minute of signal at once.
        platform::settings().clock.calendar = platform::clock_kind::data;
        platform::settings().board.pacing = platform::pacing_kind::fast;
        platform::board_reset();
        verbose = 0;
        dt_reset_command_line();
        s_status_init();
        l_clear_log_path();
        stationfile::station_input s;
        s.network = "OBSV";
        s.station = "ZZZ";
        s.component = 'Z';
        s.source = "test";
        // The station file has to exist before st_init(), which comes after it here and again in
        // set_up_board().
        stationfile::write_station_file("STATION.@@@", stationfile::build_entries({s}), true);
        st_init();
        f_initialize_params();
        sp_set_defaults();
        dm_set_defaults();
        dm_set_pre_event_time(0.0);
        t_init_trigger_params();
        // The first line gives the rsam band in Hz, the second the ratio and the level that a jump
        // must pass. Tests that need other values overwrite or remove this file before start().
        write_file("rsam.fft", "1.0 5.0\n3 50\n");
    }
    void TearDown() override {
        verbose = 0;
        // Acquisition stops before the buffers are released, the same order as in the tests that
        // set up one board after another.
        dt_stop_acquisition();
        dm_release_all();
        // Nothing kept back or counted is left for the end of the test program.
        l_clear_log_path();
        sp_files_init();
    }

    // A board with channels 0 .. channels - 1 carrying the stations above,
    // and the trigger on for the listed channels.
    static void set_up_board(int channels, double start, signal_function signal,
                             const std::vector<int16_t>& trigger_channels = {}) {
        // The source is installed before the board is initialized. The signal is asked for counts
        // by channel and sample number, with sample 0 at the start time.
        platform::board_use_source(testing_support::scripted_source::of_counts(std::move(signal), start));
        testing::internal::CaptureStdout();
        // SetUp has done this already, but a test may call set_up_board() several times, and
        // stations and triggers of the board before must not carry over.
        st_init();
        t_init_trigger_params();
        dt_initialize_board();
        for (int16_t c = 0; c < channels; ++c) {
            dt_add_channel(c, 0);
            st_add_station(station_names[c], 'Z', c);
        }
        for (int16_t c : trigger_channels) t_set_trigger(c, 1);
        testing::internal::GetCapturedStdout();
        // sp_start() ends the program with any other blocksize, so this must come before start().
        dt_set_channel_blocksize(256);
    }

    // The spectral start-up, then the board as the program starts it; returns
    // what the start-up printed.
    static std::string start() {
        testing::internal::CaptureStdout();
        sp_start();
        std::string printed = testing::internal::GetCapturedStdout();
        // A second capture keeps the output of the board's own start apart from the spectral
        // messages; it is thrown away, while the first is returned for the tests to search.
        testing::internal::CaptureStdout();
        dt_configure_channels();
        dt_size_buffers();
        dm_initialize();
        dt_start_acquisition();
        dm_set_start_time();
        testing::internal::GetCapturedStdout();
        return printed;
    }

    // Takes the next buffer without looking at it. Death tests call this in the parent, so that
    // only sp_monitor() itself runs in the child.
    static void cycle() {
        testing_support::take_next_buffer();
    }

    // Returns 1 when the pass has found a calibration and 0 otherwise. A buffer holds 256 samples
    // a channel, so at 100 samples a second the clock moves on by 2.56 seconds.
    static int16_t pass() {
        cycle();
        return sp_monitor();
    }

    // As a member it exists before SetUp() runs and is destroyed after TearDown(), so files can be
    // written during both.
    testing_support::scratch_directory dir;
};

std::vector<qkfile::record> records_of(const std::string& path) {
    qkfile::read_result r = qkfile::read_file(path);
    // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
    // returns one. After a fault the records read so far are still returned, and callers check
    // their number.
    EXPECT_TRUE(r.ok()) << (r.error ? qkfile::format_fault(*r.error) : "");
    return r.records;
}

// Copies the bytes because a field at any offset need not be aligned for T. The value is taken in
// the host's byte order, and there is no bounds check: callers compare the file's size first.
template <typename T>
T value_at(const std::vector<uint8_t>& bytes, size_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// The report lines a printer received, each with its carriage return.
std::vector<std::string> printed_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t begin = 0;
    // Each line ends with its carriage return included; text after the last one is not returned,
    // so an unfinished line shows up as a missing one.
    for (size_t end; (end = text.find('\r', begin)) != std::string::npos; begin = end + 1)
        lines.push_back(text.substr(begin, end - begin + 1));
    return lines;
}

// ---- Start-up ----

TEST_F(Spectral, ChannelBlocksizeOtherThan256EndsTheRunBeforeTheBoardIsSet) {
    for (int32_t blocksize : {512, 0}) {
        dt_set_channel_blocksize(blocksize);
        std::string expected = "Exiting program\nChange input file ChannelBlockSize from " +
                               std::to_string(blocksize) + " to 256!\n";
        // Death tests match what the child writes to stderr, so the program's stdout has to be
        // sent there for its message to be seen.
        EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR(sp_start()), ::testing::ExitedWithCode(1), literal(expected))
            << blocksize;
    }
    EXPECT_FALSE(file_exists(dir.file("91040712.fft")));
}

TEST_F(Spectral, MissingRsamFileEndsTheRun) {
    std::remove("rsam.fft");
    dt_set_channel_blocksize(256);
    EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR(sp_start()), ::testing::ExitedWithCode(1),
                literal("Could not find rsam input file\n"));
}

TEST_F(Spectral, BinsFollowTheConfiguredRate) {
    struct {
        double rate;
        int16_t tone_bin;
        int16_t band_low, band_high;  // BandLimits (0.5, 2.0)
        int16_t rsam_low, rsam_high;  // rsam band 1.0 .. 5.0 Hz
        bool tone_off;
    } cases[] = {
        {100.0, 108, 3, 11, 6, 26, false},
        {50.0, 217, 6, 21, 11, 52, false},
        {40.0, 272, 7, 26, 13, 65, true},  // the tone lies above the spectrum's 20 Hz
    };
    for (const auto& c : cases) {
        sp_set_defaults();
        sp_add_band(0.5F, 2.0F);
        set_up_board(8, april_7_1230, silence);
        // The rate must be changed after the board is set up and before start(), where the bins
        // are worked out from it.
        dt_set_rate(c.rate);
        std::string printed = start();
        EXPECT_EQ(sp_tone_bin(), c.tone_bin) << c.rate;
        EXPECT_EQ(sp_band_bins()[0], c.band_low) << c.rate;
        EXPECT_EQ(sp_band_bins()[1], c.band_high) << c.rate;
        EXPECT_EQ(sp_band_bins()[2], 1) << "a band not given";
        EXPECT_EQ(sp_band_bins()[3], 1) << "a band not given";
        EXPECT_EQ(sp_rsam_low_bin(), c.rsam_low) << c.rate;
        EXPECT_EQ(sp_rsam_high_bin(), c.rsam_high) << c.rate;
        EXPECT_EQ(printed.find("WARNING: The 21.25 Hz calibration tone") != std::string::npos, c.tone_off) << printed;
        dt_stop_acquisition();
        dm_release_all();
    }
}

TEST_F(Spectral, BandsBeyondTheSpectrumAreCutWithAWarning) {
    sp_add_band(0.5F, 2.0F);
    sp_add_band(30.0F, 60.0F);   // bins 154 and 308
    sp_add_band(70.0F, 80.0F);   // wholly beyond
    sp_add_band(2.0F, 0.5F);     // upside down
    // Replaces the file from SetUp(): 90 Hz lies beyond the 50 Hz that a rate of 100 can show, so
    // the rsam band has to be cut too.
    write_file("rsam.fft", "10.0 90.0\n3 50\n");
    set_up_board(8, april_7_1230, silence);
    std::string printed = start();
    // Two entries a band, low then high: entries 2 and 3 belong to B1. The high bin is exclusive,
    // so a cut at 256 leaves bin 255 as the last one used, and a band cut to 256 and 256 is empty.
    const int16_t* bins = sp_band_bins();
    EXPECT_EQ(bins[2], 154);
    EXPECT_EQ(bins[3], 256);
    EXPECT_EQ(bins[4], 256);
    EXPECT_EQ(bins[5], 256);
    EXPECT_EQ(sp_rsam_high_bin(), 256);
    EXPECT_TRUE(contains(printed, "WARNING: Band B1 reaches beyond the spectrum of 0 to 50.0 Hz and is cut to it.\n"))
        << printed;
    EXPECT_TRUE(contains(printed, "WARNING: Band B2 reaches beyond")) << printed;
    EXPECT_FALSE(contains(printed, "Band B0 ")) << printed;
    EXPECT_FALSE(contains(printed, "Band B3 ")) << "an upside-down band lies inside the spectrum";
    EXPECT_TRUE(contains(printed, "WARNING: The rsam band reaches beyond")) << printed;

    int16_t spectrum[spectrum_bins];
    // With each bin holding its own number, a level shows which bins were averaged. Bins 154 to
    // 255 sum to 20859, and over 102 bins that is 204.5, truncated to 204.
    for (int k = 0; k < spectrum_bins; ++k) spectrum[k] = static_cast<int16_t>(k);
    int16_t levels[spectral_bands];
    sp_band_levels(spectrum, levels);
    EXPECT_EQ(levels[0], 6) << "bins 3 .. 10: 52 / 8, truncated";
    EXPECT_EQ(levels[1], 204) << "bins 154 .. 255";
    EXPECT_EQ(levels[2], 0) << "nothing left of the band";
    EXPECT_EQ(levels[3], 0) << "low bin above the high one";
    EXPECT_EQ(levels[4], 0) << "a band not given";

    // The sums and the division are 16-bit: 8 x 5000 wraps to -25536.
    for (int k = 3; k < 11; ++k) spectrum[k] = 5000;
    // The sum 40000 is 65536 too large for a signed 16-bit value, so it becomes -25536, and the
    // level is -3192. The result is part of what the recorded files contain, so wider arithmetic
    // would change it.
    sp_band_levels(spectrum, levels);
    EXPECT_EQ(levels[0], -25536 / 8);
}

// An average over zero buffers would never be complete, so the count is raised to one. The getter
// and the header written to the file, at offset 64, must both show the corrected value.
TEST_F(Spectral, BuffersToAverageZeroWithBandRecordingBecomesOne) {
    sp_set_band_recording(1);
    set_up_board(8, april_7_1230, silence);
    std::string printed = start();
    EXPECT_TRUE(contains(printed, "WARNING: BuffersToAverage 0 cannot be used")) << printed;
    EXPECT_EQ(sp_buffers_to_average(), 1);
    EXPECT_EQ(value_at<int16_t>(read_bytes(dir.file("91040712.fft")), 64), 1);
}

TEST_F(Spectral, StartWritesHeaderAndInfInThePathNameDirectory) {
    // The directory has to be there beforehand: a start file that cannot be opened ends the
    // program.
    ASSERT_EQ(mkdir(dir.file("OUT").c_str(), 0755), 0);
    f_set_path("C:\\OUT\\");
    sp_set_band_recording(1);
    sp_set_buffers_to_average(6);
    sp_add_band(0.5F, 2.0F);
    sp_add_band(2.0F, 8.25F);
    verbose = 1;
    set_up_board(8, april_7_1230, silence);
    std::string printed = start();
    EXPECT_TRUE(contains(printed, "FFT data located in C:\\OUT\\91040712.fft\n"
                                  "FFT monitoring file enabled and spectral recording disabled.\n"))
        << printed;
    EXPECT_STREQ(sp_start_file_name(), "C:\\OUT\\91040712.fft");

    const std::string fft = dir.file("OUT/91040712.fft");
    std::vector<uint8_t> bytes = read_bytes(fft);
    // 12 bytes of record head and a body of 184, the length stored at offset 4. The body holds two
    // counts, 48 bytes of names, the average count, one more 16-bit field and 16 pairs of float
    // limits: 4 + 48 + 4 + 128 = 184.
    ASSERT_EQ(bytes.size(), 196u);
    EXPECT_EQ(bytes[0], 'S');
    EXPECT_EQ(bytes[1], '6');
    EXPECT_EQ(value_at<int16_t>(bytes, 2), 31);
    EXPECT_EQ(value_at<int32_t>(bytes, 4), 184);
    EXPECT_EQ(value_at<int32_t>(bytes, 8), 0);
    EXPECT_EQ(value_at<int16_t>(bytes, 12), 8);
    EXPECT_EQ(value_at<int16_t>(bytes, 14), 16);
    const std::string names(reinterpret_cast<const char*>(bytes.data() + 16), 48);
    // Eight names of four characters with a blank between them make 39 bytes, and nine zero bytes
    // fill the field to 48.
    EXPECT_EQ(names, std::string("ABCD XY   KLMN OPQ  RSTU VWXY A1   B2  ") + std::string(9, '\0'));
    EXPECT_EQ(value_at<int16_t>(bytes, 64), 6);
    EXPECT_EQ(value_at<int16_t>(bytes, 66), 0);
    EXPECT_EQ(value_at<float>(bytes, 68), 0.5F);
    EXPECT_EQ(value_at<float>(bytes, 72), 2.0F);
    EXPECT_EQ(value_at<float>(bytes, 76), 2.0F);
    EXPECT_EQ(value_at<float>(bytes, 80), 8.25F);
    // Limits of the 14 bands that were not given are stored as zeros, so the header has the same
    // size whatever was configured.
    for (size_t offset = 84; offset < 196; offset += 4) EXPECT_EQ(value_at<float>(bytes, offset), 0.0F) << offset;

    std::vector<qkfile::record> records = records_of(fft);
    ASSERT_EQ(records.size(), 1u);
    std::optional<qkfile::band_header_rec> header = records[0].band_header();
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->channel_count, 8);
    EXPECT_EQ(header->band_count, 16);
    EXPECT_EQ(header->buffers_to_average, 6);
    EXPECT_EQ(header->band_limits[3], 8.25F);

    std::string inf =
        "This .inf file is an information file which explains the format\n"
        "of the corresponding .fft file. The first 130 bytes are:\n"
        "Number of 512-point buffers in the average: 6\n"
        "0 -- B0 from   0.5 to   2.0 Hz\n"
        "1 -- B1 from   2.0 to   8.2 Hz\n";
    // All 16 bands are listed, given or not. The limit 8.25 above is printed as 8.2, since it lies
    // exactly halfway and the tie goes to the even digit.
    for (int b = 2; b < 16; ++b) inf += std::to_string(b) + " -- B" + std::to_string(b) + " from   0.0 to   0.0 Hz\n";
    EXPECT_EQ(read_file(dir.file("OUT/91040712.inf")), inf);
    EXPECT_FALSE(file_exists(dir.file("91040712.fft")));

    // A restart within the hour appends a second header.
    testing::internal::CaptureStdout();
    sp_start();
    testing::internal::GetCapturedStdout();
    std::vector<uint8_t> twice = read_bytes(fft);
    // Twice 196 bytes: the file is appended to, so what was recorded earlier in the hour is kept,
    // and the second header equals the first.
    ASSERT_EQ(twice.size(), 392u);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), twice.begin() + 196));
}

TEST_F(Spectral, VerboseLinesFollowTheTwoSwitches) {
    struct {
        int16_t bands, calibration;
        const char* text;
    } cases[] = {
        {1, 1, "FFT monitoring file enabled and spectral recording enabled\n"},
        {0, 0, "FFT monitoring file disabled andspectral recording disabled.\n"},
    };
    verbose = 1;
    set_up_board(8, april_7_1230, silence);
    // Only sp_start() is called here, twice on the same board, because the lines under test come
    // from it alone.
    dt_set_channel_blocksize(256);
    for (const auto& c : cases) {
        sp_set_band_recording(c.bands);
        sp_set_buffers_to_average(1);
        sp_set_calibration_recording(c.calibration);
        testing::internal::CaptureStdout();
        sp_start();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string("FFT data located in C:91040712.fft\n") + c.text);
    }
}

TEST_F(Spectral, StationNamesKeepEveryChannelInItsPlace) {
    set_up_board(2, april_7_1230, silence);
    char names[48];
    sp_station_names(names);
    // The six channels without a station still take their blank places, so the position in the
    // field gives the channel number and the length stays at 48.
    EXPECT_EQ(std::string(names, 48), std::string("ABCD XY                                ") + std::string(9, '\0'));
}

// A name is made of the years since 1900, month, day and hour. 1991 gives 91, while 2000 gives 100
// and so a name of nine digits instead of eight. Minutes and seconds are left out, which is why a
// restart within the hour finds the same file.
TEST_F(Spectral, FileNamesTakeTheHourAndThePath) {
    struct {
        double time;
        const char* path;
        const char* extension;
        const char* name;
    } cases[] = {
        {april_7_1230, "C:", ".fft", "C:91040712.fft"},
        {april_7_0905, "C:", ".inf", "C:91040709.inf"},
        {663033600.0, "C:", ".fft", "C:91010500.fft"},         // 5 January 1991 00:00
        {947041200.0, "D:\\DATA\\", ".fft", "D:\\DATA\\100010503.fft"},  // 5 January 2000 03:00
        {2147483648.0, "C:", ".fft", "C:138011903.fft"},                  // 19 January 2038 03:14:08
        {4102444800.0, "C:", ".inf", "C:200010100.inf"},                  // 1 January 2100 00:00
    };
    for (const auto& c : cases) {
        f_set_path(c.path);
        // The time goes in as 64 bits; the cases of 2038 and 2100 do not fit in a signed 32-bit
        // number.
        char name[band_file_name_size];
        sp_band_file_name(static_cast<int64_t>(c.time), c.extension, name);
        EXPECT_STREQ(name, c.name);
    }
}

TEST_F(Spectral, StartFileThatCannotBeOpenedEndsTheRun) {
    // A directory in the place of the .inf file makes opening it fail, while the .fft beside it
    // can be opened. In the other case the whole directory is missing, so the .fft fails first.
    ASSERT_EQ(mkdir(dir.file("91040712.inf").c_str(), 0755), 0);
    struct {
        const char* path;
        const char* message;
    } cases[] = {
        {"C:\\NOWHERE\\", "\nCould not open C:\\NOWHERE\\91040712.fft file\n"},
        {"C:", "\nCould not open C:91040712.inf file\n"},
    };
    set_up_board(8, april_7_1230, silence);
    for (const auto& c : cases) {
        f_set_path(c.path);
        EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR(sp_start()), ::testing::ExitedWithCode(1),
                    literal(c.message));
    }
}

// ---- The band report ----

TEST(SpectralReport, LineLayout) {
    u_set_gmt();
    // The values cover widths from one to six characters. Numbers are padded to four places, and
    // longer ones such as -32768 push the rest of the line to the right instead of being cut.
    int16_t averages[16] = {0, 1, -1, 12, 123, 1234, -123, 32767, -32768, 5, 6, 7, 8, 9, 10, 11};
    char line[report_line_size];
    int n = sp_report_line(3, static_cast<int32_t>(april_7_0905), averages, 2, line);
    const std::string expected =
        "@03 91 097 09:05    0>    1>   -1>   12>  123> 1234> -123> 32767> -32768>    5>    6>    7>    8>    9> "
        "  10>   11> 2 @\r";
    EXPECT_EQ(std::string(line), expected);
    // The returned length counts the carriage return but not the terminating zero.
    EXPECT_EQ(n, static_cast<int>(expected.size()));

    struct {
        int16_t channel;
        double time;
        const char* begins;
    } cases[] = {
        {0, 663033600.0, "@00 91 05 00:00 "},   // day 5 gets one leading zero
        {7, 671327940.0, "@07 91 100 23:59 "},  // 10 April 1991: day 100
        {3, 947041200.0, "@03 100 05 03:00 "},  // the year 2000
        {4, 2147483648.0, "@04 138 019 03:14 "},  // a second past the last 32-bit one
        {5, 4102444800.0, "@05 200 01 00:00 "},  // the year 2100
    };
    // Days below 100 get a single zero in front whatever their length: 97 becomes 097 but 5
    // becomes 05. The year is counted from 1900, so 2000 prints as 100.
    for (const auto& c : cases) {
        sp_report_line(c.channel, static_cast<int64_t>(c.time), averages, 0, line);
        EXPECT_EQ(prefix(line, std::strlen(c.begins)), c.begins);
        EXPECT_EQ(std::strchr(line, '\n'), nullptr);
    }
}

TEST_F(Spectral, PrinterGetsTheReportOnlyWhenReady) {
    platform::settings().printer.file = dir.file("sub/prn.txt");  // its directory is missing: not ready
    sp_set_band_recording(1);
    sp_set_buffers_to_average(1);
    set_up_board(8, april_7_0905, silence);
    start();
    // The first pass has only one buffer and makes no report; the second makes one, which is lost
    // because the printer is not ready.
    pass();
    pass();
    EXPECT_FALSE(file_exists(dir.file("sub/prn.txt")));

    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    // The printer is looked at again for each report, so this one arrives, and alone: the report
    // missed before is not repeated.
    pass();
    std::string expected;
    std::string zeros;
    for (int b = 0; b < 16; ++b) zeros += "   0> ";
    for (int c = 0; c < 8; ++c) expected += "@0" + std::to_string(c) + " 91 097 09:05 " + zeros + "0 @\r";
    expected += "* * END OF DATA * *\r";
    EXPECT_EQ(read_file(dir.file("sub/prn.txt")), expected);
}

// ---- Band records ----

TEST_F(Spectral, EveryPassWritesARecordWithBuffersToAverageOne) {
    sp_set_band_recording(1);
    sp_set_buffers_to_average(1);
    sp_add_band(6.0F, 6.5F);  // bins 31 .. 33, round the sine's bin 32
    // Only channel 2 carries a signal, so a level that lands in another channel's place would be
    // seen.
    set_up_board(8, april_7_1230, [](uint16_t c, uint64_t s) { return c == 2 ? steady(s, 800.0) : 0.0; });
    start();
    const std::string fft = dir.file("91040712.fft");

    // The first cycle has one kept buffer: the pass waits for the second.
    EXPECT_EQ(pass(), 0);
    EXPECT_EQ(read_bytes(fft).size(), 196u);
    std::vector<int32_t> times;
    // The clock stands still while a pass runs, so the time read after it, cut to whole seconds,
    // is the one stored in the record.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(pass(), 0);
        times.push_back(static_cast<int32_t>(u_now()));
    }
    std::vector<uint8_t> bytes = read_bytes(fft);
    // A record is 276 bytes: 12 of head and 264 of body, made of two counts, the time and 8 x 16
    // levels of two bytes, or 4 + 4 + 256.
    ASSERT_EQ(bytes.size(), 196u + 3 * 276u);

    // The first record, byte by byte: the first pass adds nothing.
    const size_t first = 196;
    EXPECT_EQ(bytes[first], 'S');
    EXPECT_EQ(bytes[first + 1], '6');
    EXPECT_EQ(value_at<int16_t>(bytes, first + 2), 32);
    EXPECT_EQ(value_at<int32_t>(bytes, first + 4), 264);
    EXPECT_EQ(value_at<int32_t>(bytes, first + 8), 0);
    EXPECT_EQ(value_at<int16_t>(bytes, first + 12), 8);
    EXPECT_EQ(value_at<int16_t>(bytes, first + 14), 16);
    EXPECT_EQ(value_at<int32_t>(bytes, first + 16), times[0]);
    for (size_t i = 0; i < 128; ++i) EXPECT_EQ(value_at<int16_t>(bytes, first + 20 + 2 * i), 0) << i;

    std::vector<qkfile::record> records = records_of(fft);
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].id(), 31);
    for (int r = 1; r < 4; ++r) {
        std::optional<qkfile::band_levels_rec> levels = records[r].band_levels();
        ASSERT_TRUE(levels.has_value());
        EXPECT_EQ(levels->time, times[r - 1]);
        if (r == 1) continue;
        // 800 counts of sine read 400 in bin 32, over the band's three bins 133.
        EXPECT_NEAR(levels->levels[2 * 16 + 0], 133, 1);
        for (int i = 0; i < 128; ++i)
            if (i != 2 * 16) {
                EXPECT_EQ(levels->levels[i], 0) << "record " << r << " level " << i;
            }
    }
    // The first eight bytes, two counts and the time, are skipped because the times differ. The
    // 256 bytes of levels must be identical, as each window holds the same whole periods.
    EXPECT_EQ(0, std::memcmp(records[2].bytes.data() + 8, records[3].bytes.data() + 8, 256));
}

TEST_F(Spectral, RecordsAverageOverThePeriodAndOnlyTheBoardsChannels) {
    sp_set_band_recording(1);
    sp_set_buffers_to_average(2);
    sp_add_band(6.0F, 6.5F);
    sp_add_band(0.5F, 40.0F);
    set_up_board(4, april_7_1230, [](uint16_t c, uint64_t s) { return c == 1 ? steady(s, 800.0) : 0.0; });
    start();
    // The first pass has too few buffers, so passes 2 and 3 make the first record and passes 4 and
    // 5 the second; with the header that is three records.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(pass(), 0);
    std::vector<qkfile::record> records = records_of(dir.file("91040712.fft"));
    ASSERT_EQ(records.size(), 3u);
    qkfile::band_levels_rec half = records[1].as<qkfile::band_levels_rec>();
    qkfile::band_levels_rec full = records[2].as<qkfile::band_levels_rec>();
    // The first period misses the first pass's levels; the second holds two.
    EXPECT_NEAR(full.levels[16 + 0], 133, 1);
    EXPECT_GT(full.levels[16 + 1], 0);
    // The signal gives the same level L in each window. The first record sums L once and divides
    // by two, the second sums it twice, so one is half of the other, truncated.
    for (int i = 0; i < 128; ++i) EXPECT_EQ(half.levels[i], full.levels[i] / 2) << i;
    // The record has room for eight channels whatever the board has; the places of channels 4 to 7
    // stay zero.
    for (int i = 4 * 16; i < 128; ++i) EXPECT_EQ(full.levels[i], 0) << "no channel " << i / 16;
}

TEST_F(Spectral, FirstRecordOfANewHourGoesToANewFileWithItsOwnHeader) {
    sp_set_band_recording(1);
    sp_set_buffers_to_average(1);
    sp_add_band(0.5F, 2.0F);
    set_up_board(8, april_7_125950, silence);
    start();
    // Passes at 12:59:55.12, 12:59:57.68, 13:00:00.24 and 13:00:02.80.
    for (int i = 0; i < 5; ++i) pass();
    std::vector<uint8_t> before = read_bytes(dir.file("91040712.fft"));
    std::vector<uint8_t> after = read_bytes(dir.file("91040713.fft"));
    // The first of the five passes writes nothing, so two records fall in each hour. Both files
    // are complete in themselves, since each has the 196-byte header.
    ASSERT_EQ(before.size(), 196u + 2 * 276u);
    ASSERT_EQ(after.size(), 196u + 2 * 276u);
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + 196, after.begin()));
    std::vector<qkfile::record> records = records_of(dir.file("91040713.fft"));
    ASSERT_EQ(records.size(), 3u);
    // The record belongs to 13:00:00.24 and its time is cut to the whole second, the first of the
    // new hour.
    EXPECT_EQ(records[1].as<qkfile::band_levels_rec>().time, 671029200);  // 13:00:00
    // The .inf file is written at start-up, not by the pass that changes the hour.
    EXPECT_FALSE(file_exists(dir.file("91040713.inf")));
}

TEST_F(Spectral, HourFileThatCannotBeOpenedEndsTheRun) {
    sp_set_band_recording(1);
    sp_set_buffers_to_average(1);
    // Starting at 12:59:58 puts the start-up file in hour 12 and the second buffer's end at
    // 13:00:03.12, so the first record needs the file of hour 13, whose name the directory below
    // has taken.
    set_up_board(8, april_7_125950 + 8.0, silence);
    start();
    ASSERT_EQ(mkdir(dir.file("91040713.fft").c_str(), 0755), 0);
    cycle();
    cycle();
    EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR(sp_monitor()), ::testing::ExitedWithCode(1),
                literal("could not open C:91040713.fft\n"));
}

// Files may grow to a size only while it stands; a write beyond fails with
// EFBIG, as on a full disk.
class file_size_limit {
public:
    explicit file_size_limit(size_t bytes) {
        // The signal's default action would end the process on the first write past the limit;
        // with it ignored, the write returns an error that the program can handle.
        std::signal(SIGXFSZ, SIG_IGN);
        set(bytes);
    }
    ~file_size_limit() { lift(); }
    void lift() { set(RLIM_INFINITY); }

private:
    static void set(rlim_t bytes) {
        rlimit limit{};
        // The hard limit is read and put back unchanged. Only the soft one is lowered, because an
        // ordinary process could not raise the hard one again when the limit is lifted.
        getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
};

// No room for band records: the first loss of a file is told with its
// reason, the ones after it are counted and the count told when the records
// go elsewhere or are written again. Files keep whole records only, and a new
// hour's file that took nothing is not left behind. (The log has no room
// either, and keeps the warnings until it has.)
TEST_F(Spectral, LostBandRecordsAreToldOnceAndCounted) {
    sp_set_band_recording(1);
    sp_set_buffers_to_average(1);
    set_up_board(8, april_7_125950 - 40.0, silence);
    start();
    l_run_started();
    const std::string twelve = dir.file("91040712.fft"), thirteen = dir.file("91040713.fft");
    pass();
    while (u_now() < april_7_125950) pass();
    const size_t written = read_bytes(twelve).size();
    ASSERT_GT(written, 196u + 4 * 276u);
    // The check that the file holds a whole number of records before the loss gives the later
    // comparison of sizes its meaning.
    ASSERT_EQ((written - 196) % 276, 0u);
    const size_t no_room = 300;  // less than a new file's header and record, and than the log
    // These 301 bytes put the log past the limit as well, so warnings given while it stands cannot
    // be written and have to be kept in memory.
    l_log_message((std::string(no_room, '.') + "\n").c_str());

    int lost_in_twelve = 0, lost_in_thirteen = 0;
    {
        file_size_limit limit(no_room);
        // The clock moves by 2.56 seconds a pass from 12:59:50.96: three records are lost at
        // 53.52, 56.08 and 58.64, then five in the new hour up to 13:00:11.44.
        while (u_now() < april_7_125950 + 20.0) {
            pass();  // a record of this moment
            ++(u_now() < april_7_125950 + 10.0 ? lost_in_twelve : lost_in_thirteen);
        }
        EXPECT_EQ(read_bytes(twelve).size(), written);
        // A header of 196 bytes would fit under the limit of 300 but the record after it would
        // not, and a file with a header alone must not stay behind.
        EXPECT_FALSE(file_exists(thirteen));
    }
    // The limit is gone with its block, so this pass writes the header and one record, and lets
    // the kept warnings out.
    pass();
    EXPECT_GT(lost_in_twelve, 1);
    EXPECT_GT(lost_in_thirteen, 1);
    EXPECT_EQ(records_of(thirteen).size(), 2u);
    const std::string expected =
        "WARNING: Cannot write C:91040712.fft: File too large; band records are lost until it can be.\n"
        "WARNING: Cannot write 910407.LOG: File too large; its texts are kept until it can be written.\n"
        "WARNING: " + std::to_string(lost_in_twelve) + " band records were not written to C:91040712.fft.\n"
        "WARNING: Cannot write C:91040713.fft: File too large; band records are lost until it can be.\n"
        "WARNING: " + std::to_string(lost_in_thirteen) + " band records were not written to C:91040713.fft.\n";
    const std::string log = read_file(dir.file("910407.LOG"));
    std::string logged;
    for (size_t at = log.find("WARNING: "); at != std::string::npos; at = log.find("WARNING: ", at + 1))
        logged += log.substr(at, log.find('\n', at) + 1 - at);
    // The order matters: the loss in hour 12 is counted off when the records move to the next
    // file, before the new file's own loss is told, and that one is counted off at the first write
    // that succeeds.
    EXPECT_EQ(logged, expected);
}

// ---- Calibration detection ----

TEST_F(Spectral, ToneIsFoundOnlyAfterTheWarmUp) {
    sp_set_calibration_recording(1);
    sp_set_max_calibration_time(5.9);
    sp_add_band(0.5F, 2.0F);
    sp_add_band(2.0F, 5.0F);
    sp_add_band(5.0F, 10.0F);
    sp_add_band(10.0F, 20.0F);
    sp_add_band(20.0F, 30.0F);
    set_up_board(8, april_7_1230,
                 [](uint16_t c, uint64_t s) { return noise(c, s, 30.0) + (c == 7 ? tone(s, 1000.0) : 0.0); });
    start();
    // Eight calls of the tone test a pass: channel 7's call of the ninth pass
    // is the 72nd, the last of the warm-up; its call of the tenth the 80th.
    EXPECT_EQ(pass(), 0) << "one kept buffer";
    // The first pass had no full window, so these nine make 9 x 8 = 72 calls. The tone is there
    // from the first sample, yet nothing may be reported before the warm-up is over.
    for (int p = 1; p <= 9; ++p) ASSERT_EQ(pass(), 0) << "pass " << p;
    EXPECT_EQ(sp_tone_counter(), 72);
    ASSERT_EQ(pass(), 1);
    EXPECT_EQ(sp_calibration_found(), 1);
    EXPECT_EQ(sp_calibration_channel(), 7);
    EXPECT_EQ(sp_calibration_type(), calibration_tone);
    EXPECT_EQ(sp_tone_counter(), 80);

    // MaxCalibrationTime 5.9 counts as 5 whole seconds.
    const auto found_at = static_cast<int32_t>(u_now());
    // The clock is moved by hand, without further data. At 5.5 seconds the whole seconds elapsed
    // are 5, which is not more than 5; at 6.0 they are, and the check also clears the found flag.
    dos_set_data_clock(found_at + 5.5);
    EXPECT_EQ(sp_calibration_done(), 0);
    EXPECT_EQ(sp_calibration_found(), 1);
    dos_set_data_clock(found_at + 6.0);
    EXPECT_EQ(sp_calibration_done(), 1);
    EXPECT_EQ(sp_calibration_found(), 0);
}

// Three signals must be passed over and one taken. The earthquake begins at 40 seconds and the
// late tone at sample 4000, also 40 seconds, both after the warm-up has ended at about 26, so the
// warm-up cannot be what decides.
TEST_F(Spectral, OnlyACalibrationToneIsTakenForOne) {
    struct {
        const char* name;
        signal_function signal;
        bool found;
    } cases[] = {
        {"noise alone", [](uint16_t c, uint64_t s) { return noise(c, s, 30.0); }, false},
        {"a weak tone",
         [](uint16_t c, uint64_t s) { return noise(c, s, 30.0) + (c == 3 ? tone(s, 400.0) : 0.0); }, false},
        {"an earthquake", [](uint16_t c, uint64_t s) { return noise(c, s, 30.0) + quake(s, 40.0 + c * 0.3); }, false},
        {"a tone after the warm-up",
         [](uint16_t c, uint64_t s) { return noise(c, s, 30.0) + (c == 3 && s >= 4000 ? tone(s, 1000.0) : 0.0); },
         true},
    };
    for (const auto& c : cases) {
        // Resets the bands as well, so they are added anew for each case; otherwise they would
        // pile up from one case to the next.
        sp_set_defaults();
        sp_set_calibration_recording(1);
        sp_add_band(0.5F, 2.0F);
        sp_add_band(2.0F, 5.0F);
        sp_add_band(5.0F, 10.0F);
        sp_add_band(10.0F, 20.0F);
        sp_add_band(20.0F, 30.0F);
        set_up_board(8, april_7_1230, c.signal);
        start();
        int16_t found = 0;
        // 30 passes cover 76.8 seconds of signal. The loop stops at the first find, so the channel
        // and type read below belong to it.
        for (int p = 0; p < 30 && found == 0; ++p) found = pass();
        EXPECT_EQ(found == 1, c.found) << c.name;
        if (c.found) {
            EXPECT_EQ(sp_calibration_channel(), 3) << c.name;
            EXPECT_EQ(sp_calibration_type(), calibration_tone) << c.name;
        }
        dt_stop_acquisition();
        dm_release_all();
        t_init_trigger_params();
    }
}

TEST_F(Spectral, BurstAveragesTakeTheSumOfBins10To49) {
    int16_t spectrum[spectrum_bins] = {};
    for (int k = 10; k < 50; ++k) spectrum[k] = 1;
    // Large values just outside the range would show at once in the averages if bin 9 or bin 50
    // were added.
    spectrum[9] = 1000;
    spectrum[50] = 1000;
    EXPECT_EQ(sp_burst_detect(spectrum, 5), 0);
    EXPECT_EQ(sp_fast_average(5), 20);  // 0 + (40 - 0) / 2
    EXPECT_EQ(sp_slow_average(5), 4);   // 0 + (40 - 0) / 10
    // Sets the fast average to 7 and the slow one to -30, to show the integer division truncating
    // and the lower bound at work.
    sp_set_burst_averages(5, 7, -30);
    EXPECT_EQ(sp_burst_detect(spectrum, 5), 0);
    EXPECT_EQ(sp_fast_average(5), 23);  // 7 + 33 / 2, truncated
    EXPECT_EQ(sp_slow_average(5), 1);   // -30 + 7 = -23, raised to 1
    const int16_t zero[spectrum_bins] = {};
    // The slow average is the divisor of the ratio, so keeping it at 1 or more also keeps the
    // division defined for a silent channel.
    sp_set_burst_averages(6, 0, 0);
    EXPECT_EQ(sp_burst_detect(zero, 6), 0);
    EXPECT_EQ(sp_slow_average(6), 1) << "the slow average never falls below 1";
}

TEST_F(Spectral, BurstNeedsThreeTriggerChannelsWithin15Seconds) {
    for (int16_t c : {0, 1, 2, 4}) t_set_trigger(c, 1);
    const int16_t zero[spectrum_bins] = {};
    const double t0 = april_7_1230;
    dos_set_data_clock(t0);
    // With a zero spectrum a fast average of 2000 over a slow one at its
    // floor becomes 1000 over 1: a ratio past 999.4.
    auto fire = [&](int16_t c) {
        sp_set_burst_averages(c, 2000, 1);
        return sp_burst_detect(zero, c);
    };
    // Calls the detector for a channel without a burst. This is enough to have the old bursts of
    // the other channels checked against the clock.
    auto quiet = [&](int16_t c) {
        sp_set_burst_averages(c, 0, 1);
        return sp_burst_detect(zero, c);
    };

    // During the first 80 calls the averages may be as high as they like and nothing is counted;
    // call 81 is the first that can.
    for (int i = 0; i < 80; ++i) ASSERT_EQ(fire(0), 0) << "warm-up call " << i + 1;
    EXPECT_EQ(sp_burst_counter(), 80);
    EXPECT_EQ(sp_burst_count(), 0);

    // 1998 is halved to 999, and a ratio of 999 does not pass 999.4, so this shows the other side
    // of the threshold.
    sp_set_burst_averages(0, 1998, 1);  // 999 over 1
    EXPECT_EQ(sp_burst_detect(zero, 0), 0);
    EXPECT_EQ(sp_burst_count(), 0);

    EXPECT_EQ(fire(0), 0);
    EXPECT_EQ(fire(0), 0);
    EXPECT_EQ(sp_burst_count(), 1) << "one count per channel";
    EXPECT_EQ(fire(3), 0);
    EXPECT_EQ(sp_burst_flag(3), 0) << "channel 3 has no trigger";
    EXPECT_EQ(sp_burst_count(), 1);

    dos_set_data_clock(t0 + 10.0);
    EXPECT_EQ(fire(1), 0);
    EXPECT_EQ(sp_burst_count(), 2);
    dos_set_data_clock(t0 + 15.0);
    // Channel 0 fired at t0. A burst is dropped when more than 15 seconds have gone by, so it
    // still counts at exactly 15 and is gone at 16.
    EXPECT_EQ(quiet(4), 0);
    EXPECT_EQ(sp_burst_count(), 2) << "15 seconds are not yet past";
    dos_set_data_clock(t0 + 16.0);
    EXPECT_EQ(quiet(4), 0);
    EXPECT_EQ(sp_burst_flag(0), 0);
    EXPECT_EQ(sp_burst_count(), 1) << "channel 0 expired";

    EXPECT_EQ(fire(2), 0);
    EXPECT_EQ(sp_burst_count(), 2);
    dos_set_data_clock(t0 + 20.0);
    // Channels 1, 2 and 4 have now fired at 10, 16 and 20 seconds, all within the limit, and the
    // third makes it a calibration. Flags and count are then cleared, so the same bursts cannot
    // report a second one.
    EXPECT_EQ(fire(4), 1);
    EXPECT_EQ(sp_calibration_type(), calibration_burst);
    EXPECT_EQ(sp_burst_count(), 0);
    for (int16_t c = 0; c < 8; ++c) EXPECT_EQ(sp_burst_flag(c), 0) << c;
}

TEST_F(Spectral, BurstMemoryRunsOnPastTheLastThirtyTwoBitSecond) {
    t_set_trigger(0, 1);
    t_set_trigger(1, 1);
    const int16_t zero[spectrum_bins] = {};
    const double fired_at = 2147483640.0;  // 2038-01-19 03:14:00, 7 s before 32 bits run out
    dos_set_data_clock(fired_at);
    // 81 calls: the last is the first one after the warm-up and sets the flag.
    for (int i = 0; i <= 80; ++i) {  // the warm-up, then the burst
        sp_set_burst_averages(0, 2000, 1);
        sp_burst_detect(zero, 0);
    }
    ASSERT_EQ(sp_burst_flag(0), 1);
    // Both moments lie beyond 2147483647, the largest signed 32-bit second, so the age of the
    // burst must come out right with one time on each side of it. Channel 1 stays quiet and only
    // causes the check.
    for (const double later : {15.0, 16.0}) {
        dos_set_data_clock(fired_at + later);
        sp_set_burst_averages(1, 0, 1);
        EXPECT_EQ(sp_burst_detect(zero, 1), 0);
        EXPECT_EQ(sp_burst_flag(0), later <= 15.0 ? 1 : 0) << later << " s after the burst";
    }
}

TEST_F(Spectral, BurstCalibrationFromThePassEndsAfterTenChecks) {
    sp_set_calibration_recording(1);
    set_up_board(8, april_7_1230, silence, {0, 1, 2});
    start();
    // The first pass calls nothing and the other ten make 10 x 8 = 80 calls, exactly the warm-up.
    for (int p = 0; p < 11; ++p) ASSERT_EQ(pass(), 0);
    EXPECT_EQ(sp_burst_counter(), 80);
    // The signal is silence, so the spectrum is zero and these averages give the ratio of 1000.
    // The pass goes through the channels in order, and the third burst, on channel 2, decides the
    // channel reported.
    for (int16_t c : {0, 1, 2}) sp_set_burst_averages(c, 2000, 1);
    ASSERT_EQ(pass(), 1);
    EXPECT_EQ(sp_calibration_channel(), 2);
    EXPECT_EQ(sp_calibration_type(), calibration_burst);
    // A burst calibration ends by the number of checks, not by the clock, which is not moved here:
    // ten answer no and the eleventh ends it.
    for (int check = 1; check <= 10; ++check) ASSERT_EQ(sp_calibration_done(), 0) << "check " << check;
    EXPECT_EQ(sp_calibration_done(), 1);
    EXPECT_EQ(sp_calibration_found(), 0);
}

TEST_F(Spectral, UnknownCalibrationTypeEndsTheRun) {
    verbose = 1;
    // No pass has run and no calibration was found, so there is neither a tone nor a burst to end;
    // the check then prints its error and exits.
    EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR(sp_calibration_done()), ::testing::ExitedWithCode(1),
                literal("Error in spectral detector\n"));
}

TEST_F(Spectral, AllocationFailureInAPassEndsTheRun) {
    struct {
        uint64_t nth;
        const char* message;
    } cases[] = {
        {1, "could not allocate buffer space for r1 in mdsp\n"},
        {2, "could not allocate buffer space for b1 in mdsp\n"},
    };
    sp_set_band_recording(1);
    sp_set_buffers_to_average(1);
    set_up_board(8, april_7_1230, silence);
    start();
    // Two buffers are taken in the parent, so the monitor has a full window and goes on to the
    // spectrum, where the allocations are made.
    cycle();
    cycle();
    verbose = 1;
    for (const auto& c : cases) {
        // The failure is armed inside the statement and so in the child alone. The parent's heap
        // and buffers stay as they are for the second case.
        EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR({
                        heap_fail_allocation(c.nth);
                        sp_monitor();
                    }),
                    ::testing::ExitedWithCode(1), literal(c.message));
    }
}

TEST_F(Spectral, BothRecordingsOffLeavesThePassAlone) {
    set_up_board(8, april_7_1230, [](uint16_t c, uint64_t s) { return c == 3 ? tone(s, 1000.0) : 0.0; });
    start();
    for (int p = 0; p < 15; ++p) EXPECT_EQ(pass(), 0);
    // Even a strong tone is not looked at with both switches off, and the file keeps nothing but
    // the header from start-up.
    EXPECT_EQ(sp_tone_counter(), 0);
    EXPECT_EQ(read_bytes(dir.file("91040712.fft")).size(), 196u);
}

// ---- rsam counts ----

TEST_F(Spectral, RsamCountsEachJumpOnce) {
    // rsam.fft: 1.0 .. 5.0 Hz (bins 6 .. 25), ratio 3, level 50.
    for (int channels : {8, 4}) {
        // The whole sequence is run with eight channels and then with four, since the level kept
        // from the pass before has to be matched to the right channel in both.
        sp_set_defaults();
        sp_set_band_recording(1);
        sp_set_buffers_to_average(1);
        platform::settings().printer.file = dir.file("prn" + std::to_string(channels) + ".txt");
        set_up_board(channels, april_7_1230, silence);
        start();
        int16_t quiet[spectrum_bins] = {};
        // All 20 bins of the band get the same value, so the band's level is that value itself.
        for (int k = 6; k < 26; ++k) quiet[k] = 20;
        const int16_t table[spectral_channels * spectral_bands] = {};
        // Makes one pass by hand: one call for each channel in order, with channel 2 given the
        // level and the others staying at 20.
        auto rsam_pass = [&](int16_t level_on_2) {
            int16_t loud[spectrum_bins] = {};
            for (int k = 6; k < 26; ++k) loud[k] = level_on_2;
            for (int16_t c = 0; c < channels; ++c) sp_rsam_count(c == 2 ? loud : quiet, c);
        };
        // Level 40 after 5 is a ratio of 8 but stays below the level threshold.
        const int16_t levels[] = {5, 5, 40, 20, 200, 200, 200, 20, 20, 200};
        const int16_t counts[] = {0, 0, 0, 0, 1, 1, 1, 1, 1, 2};
        // Pass 5 goes from 20 to 200, a ratio of 10 and a level above 50, and counts. The passes
        // after it stay at 200, a ratio of 1, and do not. Only after falling back to 20 does pass
        // 10 count again.
        for (size_t p = 0; p < std::size(levels); ++p) {
            rsam_pass(levels[p]);
            EXPECT_EQ(sp_rsam_count_of(2), counts[p]) << channels << " channels, pass " << p + 1;
            if (p == 4 || p == 9) sp_record_bands(table);
        }
        for (int16_t c = 0; c < channels; ++c)
            if (c != 2) {
                EXPECT_EQ(sp_rsam_count_of(c), 0) << c;
            }
        // Each report gives the jumps since the one before.
        std::vector<std::string> lines = printed_lines(read_file(dir.file("prn" + std::to_string(channels) + ".txt")));
        ASSERT_EQ(lines.size(), 18u);
        EXPECT_TRUE(ends_with(lines[2], "> 1 @\r")) << lines[2];
        EXPECT_TRUE(ends_with(lines[11], "> 1 @\r")) << lines[11];
        EXPECT_TRUE(ends_with(lines[10], "> 0 @\r")) << lines[10];
        dt_stop_acquisition();
        dm_release_all();
    }
}

TEST_F(Spectral, RsamBandWithEqualBinsHasLevelZero) {
    // Both limits lie between bins 25 and 26 before one is added: 25.6 and 25.856. The thresholds
    // are zero, so the smallest level above zero could be counted as a jump.
    write_file("rsam.fft", "5.0 5.05\n0 0\n");  // bins 26 and 26
    set_up_board(8, april_7_1230, silence);
    start();
    ASSERT_EQ(sp_rsam_low_bin(), sp_rsam_high_bin());
    int16_t loud[spectrum_bins];
    // A loud spectrum shows that the level is zero because the band has no bins, not because the
    // signal is weak; the average must also not divide by the zero width.
    for (int16_t& v : loud) v = 1000;
    for (int p = 0; p < 4; ++p)
        for (int16_t c = 0; c < 8; ++c) sp_rsam_count(loud, c);
    for (int16_t c = 0; c < 8; ++c) EXPECT_EQ(sp_rsam_count_of(c), 0);
}

}  // namespace

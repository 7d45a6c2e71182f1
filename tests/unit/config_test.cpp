/*
 * Feeds short control files through read_parameters and checks what the acquisition, trigger,
 * spectral, location, display and recording modules hold afterwards, together with the warnings
 * printed and logged. The modules keep their state in globals, so the first fixture sets the clock
 * and station file, then runs the initialisers, and table tests repeat the resets they need
 * between cases. Most checks follow one path: text is written to the scratch directory, parsed,
 * and the result is read back through the modules' accessors. A second fixture leaves the
 * statement parser out and drives next_token and expect_token directly, checking tokens, line
 * numbers and recovery after a fault.
 */
#include "config/keywords.h"

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "acquisition/board.h"
#include "acquisition/buffer_manager.h"
#include "config/reader.h"
#include "detection/trigger.h"
#include "display/status.h"
#include "display/waveform.h"
#include "foundation/stations.h"
#include "foundation/time_utils.h"
#include "location/locator.h"
#include "location/log_file.h"
#include "platform/dos/dos.h"
#include "platform/settings/settings.h"
#include "reboot/reboot.h"
#include "recording/event_writer.h"
#include "spectral/monitor.h"
#include "station_file_builder.h"
#include "test_support.h"

namespace {

using testing_support::read_file;
using testing_support::write_file;

// The log is named after this date as year, month and day, which is where the 910315.LOG in both
// fixtures comes from. A different date here needs those names changed as well.
constexpr double start_clock = 669040496.0;  // 15 March 1991 12:34:56 GMT

// Each entry runs from "WARNING: " up to, but not including, the line break, and any text ahead of
// it on the line is dropped. If the last warning has no line break, end is npos: substr then takes
// the rest of the text, and the next find starts at npos and ends the loop.
std::vector<std::string> warning_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while ((at = text.find("WARNING: ", at)) != std::string::npos) {
        size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end;
    }
    return lines;
}

// There is no line break at the end, because warning_lines cuts it off before the two are
// compared.
std::string syntax_warning(int line) {
    return "WARNING: Syntax error on line " + std::to_string(line) + " of control file.";
}

// The module initialisers in their start-up order, on a fresh scratch drive
// with a one-station file and the data clock, so that the log has a known name.
class ControlFile : public ::testing::Test {
protected:
    // The clock and the station file have to be in place before initialize runs, so that the
    // modules start from the fixed date and the station file is there from the beginning.
    void SetUp() override {
        platform::settings().clock.calendar = platform::clock_kind::data;
        platform::settings().clock.start = start_clock;
        platform::settings().clock.start_given = true;
        dos_set_data_clock(start_clock);
        // ChannelStatementsDefineChannelsStationsTriggersAndDisplay relies on this entry: its
        // channel 1 has the same network, station and component, and must come back with latitude
        // 54.5.
        stationfile::station_input def;
        def.network = "NW";
        def.station = "DEF";
        def.component = 'N';
        def.latitude = 54.5;
        def.longitude = -2.5;
        stationfile::write_station_file(scratch.file("STATION.@@@"), stationfile::build_entries({def}), true);
        initialize();
    }

    // Every module back to its defaults, and no log yet.
    void initialize() {
        ::unlink(scratch.file("910315.LOG").c_str());
        // Table tests call initialize before each case as well. Without it a value set by one case
        // would pass for the kept default of the next, and warnings left in the log would be
        // counted again.
        u_set_gmt();
        st_init();
        dm_set_defaults();
        sp_set_defaults();
        dt_initialize_board();
        f_bell_init();
        f_initialize_params();
        f_freerun_init();
        s_status_init();
        l_initialize();
        l_clear_log_path();
        reset_reader();
        autoreboot_init();
        s_display_init();
        t_init_event_params();
        t_init_trigger_params();
    }

    // Reads a control file; what it printed is kept in screen.
    void read(const std::string& text) {
        write_file(scratch.file("QUAKREC.INP"), text);
        FILE* input = std::fopen(scratch.file("QUAKREC.INP").c_str(), "r");
        ASSERT_NE(input, nullptr);
        // Only the reader starts afresh here. The other modules keep what an earlier read gave
        // them, so a test that reads twice sees the second file applied on top of the first.
        reset_reader();
        testing::internal::CaptureStdout();
        read_parameters(input);
        std::fflush(stdout);
        screen = testing::internal::GetCapturedStdout();
        std::fclose(input);
    }

    // For death tests: no capture, so that the message reaches the test.
    void read_uncaptured(const std::string& text) {
        // Meant to run inside EXPECT_EXIT, where gtest executes the statement in a child process.
        // What it changes in the modules is therefore not seen by the test that follows, and
        // screen is not filled.
        write_file(scratch.file("QUAKREC.INP"), text);
        FILE* input = std::fopen(scratch.file("QUAKREC.INP").c_str(), "r");
        reset_reader();
        read_parameters(input);
    }

    std::string log() const { return read_file(scratch.file("910315.LOG")); }

    // The warnings must be the same, in the same order, on the screen and in the log.
    void expect_warnings(const std::vector<std::string>& expected) const {
        // Only lines with a warning are compared, so other log entries do not matter. An empty
        // list demands that neither output has a warning.
        EXPECT_EQ(warning_lines(screen), expected);
        EXPECT_EQ(warning_lines(log()), expected);
    }

    // The text has the form HH:MM:SS, eight characters and a terminator, so 16 bytes are enough
    // even for out-of-range times such as 25:61:70.
    std::string reboot_text() const {
        char text[16];
        reboot_time_text(text);
        return text;
    }

    // gtest builds a new fixture object for each test, so each one gets its own directory, while
    // the module globals live on and need initialize.
    testing_support::scratch_directory scratch;
    // Set by read alone, and holds the output of the latest call only.
    std::string screen;
};

// An empty file is valid input: no output, and the values set by the initialisers stand. Later
// tests use these numbers as the sign that a bad value was refused, so a changed default has to be
// changed there too.
TEST_F(ControlFile, EmptyFileLeavesEveryDefault) {
    read("");
    EXPECT_EQ(screen, "");
    EXPECT_EQ(st_authority_code(), 101);
    EXPECT_EQ(l_location_enabled(), 1);
    EXPECT_EQ(autoreboot_flag(), 0);
    EXPECT_EQ(reboot_text(), "00:00:00");
    EXPECT_EQ(t_autotrigger(), 1);
    // The autotrigger setting shows up twice, as the trigger module's flag and as a bit in the
    // status mode, and the two must agree.
    EXPECT_EQ(s_mode_bits(), status_asleep | status_autotriggering);
    EXPECT_EQ(sp_band_recording(), 0);
    EXPECT_EQ(sp_band_count(), 0);
    EXPECT_EQ(sp_buffers_to_average(), 0);
    EXPECT_EQ(sp_calibration_recording(), 0);
    EXPECT_EQ(sp_dsp_enabled(), 0);
    EXPECT_EQ(sp_max_calibration_time(), 0.0);
    EXPECT_EQ(dt_channel_count(), 0);
    EXPECT_EQ(dt_channel_blocksize(), 0U);
    EXPECT_EQ(dt_clock_source(), 'i');
    // The unary plus makes a temporary value of the member. EXPECT_EQ takes its arguments by
    // reference, and this keeps it from binding to the record's own field. The same is done for
    // the other record fields below.
    EXPECT_EQ(+dt_descriptor_record()->record.trigger_source, 'i');
    EXPECT_EQ(dt_channel_rate(), 100.0);
    const trigger_params_rec& tp = t_trigger_params()->record;
    EXPECT_EQ(+tp.critical_alpha, 15);
    EXPECT_EQ(+tp.critical_beta, 5);
    EXPECT_EQ(+tp.trigger_confirmation_count, 30);
    EXPECT_EQ(+tp.critical_nu, 3);
    EXPECT_EQ(+tp.sta_window, 16);
    EXPECT_EQ(+tp.lta_window, 256);
    EXPECT_EQ(+tp.trigger_time_limit, 15.0F);
    // The shifts are the base-2 logarithms of the windows: 16 is 2 to the 4th and 256 is 2 to the
    // 8th.
    EXPECT_EQ(+t_trigger_params()->sta_shift, 4);
    EXPECT_EQ(+t_trigger_params()->lta_shift, 8);
    const event_params_rec& ep = t_event_params()->record;
    EXPECT_EQ(+ep.critical_gamma, 2);
    EXPECT_EQ(+ep.critical_mu, 3);
    EXPECT_EQ(+ep.event_continuation_count, 30);
    EXPECT_EQ(+ep.min_event_time, 30.0F);
    EXPECT_EQ(+ep.max_event_time, 60.0F);
    EXPECT_EQ(hs_min_picks(), 4);
    EXPECT_EQ(hs_velocity(), 6.5);
    EXPECT_EQ(f_bell_enabled(), 1);
    EXPECT_EQ(f_freerun_block_time(), 0.0);
    // The code is compared as exactly four characters, without relying on a terminator. The
    // trigger and event records carry their own copies, which must match it.
    EXPECT_EQ(std::string(st_network_code(), 4), "OBSV");
    EXPECT_EQ(std::string(tp.network, 4), "OBSV");
    EXPECT_EQ(std::string(ep.network, 4), "OBSV");
    EXPECT_STREQ(f_node_id(), "M");
    EXPECT_STREQ(f_path(), "C:");
    EXPECT_EQ(dm_pre_event_time(), 11.0);
}

// The values checked here differ from the defaults in the test above, so a statement that was
// parsed but never passed on would show up as an unchanged default.
TEST_F(ControlFile, EveryKeywordReachesItsOwner) {
    read("AuthorityCode = 202;\n"
         "AutoLocation = OFF;\n"
         "Autoreboot = ON, Time = 3:15:07;\n"
         "Autotrigger = OFF;\n"
         "BandRecording = ON, BandLimits = { (0.5, 2.0), (2.0, 4.5) };\n"
         "BuffersToAverage = 12;\n"
         "CalibrationRecording = ON;\n"
         "ChannelBlocksize = 256;\n"
         "ChannelGain = 8;\n"
         "ClockSource = EXTERNAL;\n"
         "CriticalAlpha = 21;\n"
         "CriticalBeta = 6;\n"
         "CriticalGamma = 4;\n"
         "CriticalMu = 5;\n"
         "CriticalNu = 7;\n"
         "CriticalPhi = 6;\n"
         "DigitizationRate = 50.5;\n"
         "EventAlertBell = OFF;\n"
         "EventContinuationCount = 40;\n"
         "FreerunBlockTime = 600;\n"
         "HalfspaceVelocity = 5.0;\n"
         "LTAverageWindow = 512;\n"
         "MaxCalibrationTime = 120.5;\n"
         "MaxEventTime = 90.25;\n"
         "MinEventTime = 20.5;\n"
         "NetworkName = XYZW;\n"
         "NetworkNodeId = \"NODE7\";\n"
         "PathName = \"D:\\DATA\";\n"
         "PreEventTime = 11.5;\n"
         "STAverageWindow = 32;\n"
         "TriggerConfirmationCount = 25;\n"
         "TriggerSource = EXTERNAL;\n"
         "TriggerTimeLimit = 12.5;\n");
    EXPECT_EQ(screen, "");
    EXPECT_EQ(st_authority_code(), 202);
    EXPECT_EQ(l_location_enabled(), 0);
    EXPECT_EQ(autoreboot_flag(), 1);
    EXPECT_EQ(reboot_text(), "03:15:07");
    // 3:15:07 is 10800 + 900 + 7 = 11707 seconds.
    EXPECT_EQ(reboot_seconds(), 3 * 3600 + 15 * 60 + 7);
    EXPECT_EQ(t_autotrigger(), 0);
    // Turning Autotrigger off must clear the status bit too, leaving only status_asleep.
    EXPECT_EQ(s_mode_bits(), status_asleep);
    EXPECT_EQ(sp_band_recording(), 1);
    ASSERT_EQ(sp_band_count(), 2);
    // Two bands fill four floats, lower limit before upper. The fifth is read to show that a zero
    // follows the last pair.
    EXPECT_EQ(std::vector<float>(sp_band_limits(), sp_band_limits() + 5),
              (std::vector<float>{0.5F, 2.0F, 2.0F, 4.5F, 0.0F}));
    EXPECT_EQ(sp_buffers_to_average(), 12);
    EXPECT_EQ(sp_calibration_recording(), 1);
    EXPECT_EQ(sp_dsp_enabled(), 1);
    EXPECT_EQ(dt_channel_blocksize(), 256U);
    EXPECT_EQ(dt_clock_source(), 'e');
    EXPECT_EQ(+dt_descriptor_record()->record.trigger_source, 'e');
    const trigger_params_block& tb = *t_trigger_params();
    EXPECT_EQ(+tb.record.critical_alpha, 21);
    EXPECT_EQ(+tb.record.critical_beta, 6);
    EXPECT_EQ(+tb.record.critical_nu, 7);
    EXPECT_EQ(+tb.record.trigger_confirmation_count, 25);
    EXPECT_EQ(+tb.record.trigger_time_limit, 12.5F);
    EXPECT_EQ(+tb.record.sta_window, 32);
    // The shift has to follow the window whenever that is set: 32 is 2 to the 5th, and 512 below
    // is 2 to the 9th.
    EXPECT_EQ(+tb.sta_shift, 5);
    EXPECT_EQ(+tb.record.lta_window, 512);
    EXPECT_EQ(+tb.lta_shift, 9);
    const event_params_rec& ep = t_event_params()->record;
    EXPECT_EQ(+ep.critical_gamma, 4);
    EXPECT_EQ(+ep.critical_mu, 5);
    EXPECT_EQ(+ep.event_continuation_count, 40);
    EXPECT_EQ(+ep.min_event_time, 20.5F);
    EXPECT_EQ(+ep.max_event_time, 90.25F);
    EXPECT_EQ(hs_min_picks(), 6);
    EXPECT_EQ(dt_channel_rate(), 50.5);
    EXPECT_EQ(f_bell_enabled(), 0);
    EXPECT_EQ(f_freerun_block_time(), 600.0);
    EXPECT_EQ(hs_velocity(), 5.0);
    // The square and the reciprocal are kept beside the velocity and must change with it: 5.0
    // gives 25.0 and 0.2.
    EXPECT_EQ(hs_velocity_squared(), 25.0);
    EXPECT_EQ(hs_reciprocal_velocity(), 0.2);
    EXPECT_EQ(sp_max_calibration_time(), 120.5);
    EXPECT_EQ(std::string(st_network_code(), 4), "XYZW");
    // One NetworkName statement has to update the station code and the copies in both parameter
    // records.
    EXPECT_EQ(std::string(tb.record.network, 4), "XYZW");
    EXPECT_EQ(std::string(ep.network, 4), "XYZW");
    EXPECT_STREQ(f_node_id(), "NODE7");
    EXPECT_STREQ(f_path(), "D:\\DATA\\");
    EXPECT_EQ(dm_pre_event_time(), 11.5);
}

// The faults of one file: each gives its warning on the screen and in the log
// with the line of the offending token, and the statements around it are read normally.
TEST_F(ControlFile, FaultsAreReportedWithTheirLinesAndSkipped) {
    read("# a control file with faults\n"
         "autotrigger = OFF;           # wrong case: not a keyword\n"
         "Autotrigger = on;            # on is not the value word ON\n"
         "PreEventTime = .5;           # a number cannot start with a point\n"
         "Display = ON;                # a sub-keyword outside its statement\n"
         "CriticalAlpha = 20;          # good, after the bad ones\n"
         "AutoLog = ON; TRUE;\n"
         ";;\n"
         "MaxEventTime = 90");
    expect_warnings({syntax_warning(2), syntax_warning(3), syntax_warning(4), syntax_warning(5),
                     syntax_warning(7), syntax_warning(7), syntax_warning(9)});
    // Both Autotrigger statements were faulty, so the flag and its status bit keep their default.
    EXPECT_EQ(t_autotrigger(), 1);
    EXPECT_EQ(s_mode_bits() & status_autotriggering, status_autotriggering);
    EXPECT_EQ(dm_pre_event_time(), 11.0);
    EXPECT_EQ(+t_trigger_params()->record.critical_alpha, 20);
    // The value of the unterminated last statement was taken before the missing ";" was noticed.
    EXPECT_EQ(+t_event_params()->record.max_event_time, 90.0F);
}

TEST_F(ControlFile, ValueOfTheWrongFormNeverReachesTheSetter) {
    // Each value is a readable token of a kind its keyword does not take, apart from two. In -5
    // the minus sign is a token of its own and stands where the number should be. In "9 9" the
    // first 9 is accepted, and the second is the fault because ";" was expected there.
    read("CriticalNu = \"4\";\n"
         "PathName = D;\n"
         "ClockSource = ON;\n"
         "EventAlertBell = INTERNAL;\n"
         "NetworkName = 12;\n"
         "DigitizationRate = -5;\n"
         "CriticalBeta = 9 9;\n");
    // One warning per statement, since the reader skips to the ";" after a fault and does not
    // report the rest of that statement.
    expect_warnings({syntax_warning(1), syntax_warning(2), syntax_warning(3), syntax_warning(4), syntax_warning(5),
                     syntax_warning(6), syntax_warning(7)});
    EXPECT_EQ(+t_trigger_params()->record.critical_nu, 3);
    EXPECT_STREQ(f_path(), "C:");
    EXPECT_EQ(dt_clock_source(), 'i');
    EXPECT_EQ(f_bell_enabled(), 1);
    EXPECT_EQ(std::string(st_network_code(), 4), "OBSV");
    EXPECT_EQ(dt_channel_rate(), 100.0);
    // The value came before the fault.
    EXPECT_EQ(+t_trigger_params()->record.critical_beta, 9);
}

TEST_F(ControlFile, LayoutDoesNotMatter) {
    // Tab, carriage return, vertical tab and form feed count as blanks, and a comment may stand
    // between the tokens of a statement. The closing comment checks that a missing last line break
    // does not turn it into a fault.
    read("CriticalNu = 5; CriticalMu = 4;\n"
         "TriggerTimeLimit   # the limit\n"
         "   =               # in seconds\n"
         "\t12.5\r\n"
         "\v\f;\n"
         "CriticalBeta = 7;\n"
         "# the last line is a comment without a line break");
    EXPECT_EQ(screen, "");
    EXPECT_EQ(+t_trigger_params()->record.critical_nu, 5);
    EXPECT_EQ(+t_event_params()->record.critical_mu, 4);
    EXPECT_EQ(+t_trigger_params()->record.trigger_time_limit, 12.5F);
    EXPECT_EQ(+t_trigger_params()->record.critical_beta, 7);
}

TEST_F(ControlFile, KeywordGivenTwiceTakesTheLastValue) {
    // The second PathName must replace the first and not be appended to it: E: leaves no trace in
    // D:\Q\.
    read("CriticalNu = 4;\nPathName = \"E:\";\nCriticalNu = 6;\nPathName = \"D:\\Q\";\n");
    EXPECT_EQ(+t_trigger_params()->record.critical_nu, 6);
    EXPECT_STREQ(f_path(), "D:\\Q\\");
}

TEST_F(ControlFile, NumberTooLargeForItsKeywordIsRefusedWithAWarning) {
    const std::string huge = "1" + std::string(40, '0');  // 1e40, beyond a float
    struct range_case {
        std::string text;
        // A function and not a value, because it has to be evaluated after the case's file has
        // been read.
        std::function<double()> value;
        // What the module must hold afterwards: the default if the number was refused, otherwise
        // the number as converted to the field's type.
        double kept;
        std::vector<std::string> warnings;
    };
    // The warning quotes the number as it was written, so 000099999.5 keeps its leading zeros and
    // its fraction.
    auto refused = [](const std::string& value, const std::string& keyword, int line = 1) {
        return "WARNING: Value " + value + " of " + keyword + " on line " + std::to_string(line) +
               " of control file is out of range and ignored.";
    };
    // The limits are tested on both sides: 32767 and 2147483647 are taken, one more is refused.
    // 4294967552 is 2 to the 32nd plus 256, which would pass for 256 if cut to 32 bits. A fraction
    // is dropped without a warning, so 3.9 gives 3. In a time, one refused part leaves the whole
    // at 0, yet 700 minutes fit the type and count in full: 7200 + 42000 = 49200 seconds. A band
    // with a refused limit is left out, and the next band, starting at 2.0, takes its place.
    const range_case cases[] = {
        {"AuthorityCode = 70000;", [] { return st_authority_code(); }, 101, {refused("70000", "AuthorityCode")}},
        {"CriticalNu = 32768;", [] { return t_trigger_params()->record.critical_nu; }, 3,
         {refused("32768", "CriticalNu")}},
        {"CriticalNu = 32767;", [] { return t_trigger_params()->record.critical_nu; }, 32767, {}},
        {"CriticalNu = 3.9;", [] { return t_trigger_params()->record.critical_nu; }, 3, {}},
        {"\nCriticalNu = 000099999.5;", [] { return t_trigger_params()->record.critical_nu; }, 3,
         {refused("000099999.5", "CriticalNu", 2)}},
        {"ChannelBlocksize = 4294967552;", [] { return dt_channel_blocksize(); }, 0,
         {refused("4294967552", "ChannelBlocksize")}},
        {"ChannelBlocksize = 2147483648;", [] { return dt_channel_blocksize(); }, 0,
         {refused("2147483648", "ChannelBlocksize")}},
        {"ChannelBlocksize = 2147483647;", [] { return dt_channel_blocksize(); }, 2147483647, {}},
        {"DigitizationRate = " + huge + ";", [] { return dt_channel_rate(); }, 100.0,
         {refused(huge, "DigitizationRate")}},
        {"MaxEventTime = " + huge + ".5;", [] { return t_event_params()->record.max_event_time; }, 60.0,
         {refused(huge + ".5", "MaxEventTime")}},
        {"Autoreboot = ON, Time = 2:70000:0;", [] { return reboot_seconds(); }, 0, {refused("70000", "Time")}},
        {"Autoreboot = ON, Time = 2:700:0;", [] { return reboot_seconds(); }, 2 * 3600 + 700 * 60, {}},
        // 65536 would be channel 0.
        {"Ch = 65536, StName = DEF, Component = N;", [] { return dt_channel_count(); }, 0,
         {refused("65536", "Ch")}},
        // 65538 would be gain 2.
        {"Ch = 0, StName = DEF, Component = N, Gain = 65538;", [] { return dt_descriptor_record()->gain_list[0]; }, 4,
         {refused("65538", "Gain")}},
        {"BandRecording = ON, BandLimits = {(1.0, " + huge + "), (2.0, 3.0)};", [] { return sp_band_limits()[0]; },
         2.0, {refused(huge, "BandLimits")}},
    };
    for (const auto& c : cases) {
        initialize();
        read(c.text);
        EXPECT_EQ(c.value(), c.kept) << c.text;
        expect_warnings(c.warnings);
    }
}

TEST_F(ControlFile, ByteOrderMarkAheadOfTheFirstStatementIsPassedOver) {
    // The literals are split after the mark because a hex escape takes as many hex digits as
    // follow it: without the split, the A of Autotrigger would become part of the last byte's
    // escape.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"\xEF\xBB\xBF" "Autotrigger = OFF;\nCriticalNu = 5;", {}},
        // Not a mark, or not at the start: bytes like any other.
        {"\xEF\xBB" "Autotrigger = OFF;\nCriticalNu = 5;", {syntax_warning(1)}},
        {"CriticalNu = 5;\n\xEF\xBB\xBF" "Autotrigger = OFF;", {syntax_warning(2)}},
    };
    for (const auto& [text, warnings] : cases) {
        initialize();
        read(text);
        // With a warning expected, the stray bytes have cost the Autotrigger statement, so its
        // default 1 stands. CriticalNu is a statement of its own and is read either way.
        EXPECT_EQ(t_autotrigger(), warnings.empty() ? 0 : 1) << text;
        EXPECT_EQ(+t_trigger_params()->record.critical_nu, 5) << text;
        expect_warnings(warnings);
    }
}

TEST_F(ControlFile, NodeIdOtherThanLettersAndDigitsIsRefused) {
    // An id may be given as a bare word or a string. The empty string is refused, as are a slash,
    // point, control character, blank, backslash or non-ASCII letter. A backslash does not escape
    // the quote after it, so "N\" is a complete string of two characters.
    const std::pair<const char*, const char*> cases[] = {
        {"N7", "N7"},         {"\"abc\"", "abc"}, {"\"/\"", "M"},     {"\".WV\"", "M"},
        {"\"\"", "M"},        {"\"\x01X\"", "M"}, {"\" N\"", "M"},    {"\"N\\\"", "M"},
        {"\"N\xC3\xA9\"", "M"},
    };
    for (const auto& [value, kept] : cases) {
        initialize();
        read(std::string("\nNetworkNodeId = ") + value + ";");
        EXPECT_STREQ(f_node_id(), kept) << value;
        // The default M serves as the mark of a refusal, so no accepted case may use M as its id.
        if (std::strcmp(kept, "M") == 0)
            expect_warnings({"WARNING: Value of NetworkNodeId on line 2 of control file is not letters and digits and "
                             "ignored."});
        else
            expect_warnings({});
    }
}

// Twenty-five of each fault: twenty of each kind are shown, the rest counted
// at the end, and the statements after them are still read.
TEST_F(ControlFile, RepeatedWarningsAreCountedNotRepeated) {
    std::string text;
    // Three of the five statements in each pass give a syntax error, so there are 75 in all: 20
    // shown and 55 suppressed. The other kinds occur once per pass, 25 times: 20 shown and 5
    // suppressed.
    for (int i = 0; i < 25; ++i) {
        text += "autotrigger = OFF;\n";                   // a syntax error
        text += "'ZX;\n";                                 // a character constant and a syntax error
        // The limit is 79 characters, so one more is enough for the truncation. The leftover A
        // does not add a syntax error of its own, as it falls within the skipped statement.
        text += std::string(80, 'A') + ";\n";              // a truncated word and a syntax error
        text += "CriticalNu = 99999;\n";                  // a value out of range
        text += "NetworkNodeId = \"A.B\";\n";             // a refused node id
    }
    std::string bands;
    // Band b runs from b to b.5, as in "(0, 0.5), (1, 1.5)". Of the 41 bands 16 are kept, which
    // leaves 25 to be warned about.
    for (int b = 0; b < 41; ++b) bands += (b ? ", (" : "(") + std::to_string(b) + ", " + std::to_string(b) + ".5)";
    text += "BandRecording = ON, BandLimits = {" + bands + "};\n";  // 25 bands ignored
    text += "CriticalMu = 7;\n";
    read(text);

    const std::vector<std::string> summary = {
        "WARNING: 55 further syntax errors in control file suppressed.",
        "WARNING: 5 further invalid character constants in control file suppressed.",
        "WARNING: 5 further truncated commands in control file suppressed.",
        "WARNING: 5 further ignored bands in control file suppressed.",
        "WARNING: 5 further values out of range in control file suppressed.",
        "WARNING: 5 further refused node identifiers in control file suppressed.",
    };
    // One phrase from the full text of each kind. None of them occurs in the summary lines, which
    // word it differently ("syntax errors" in lower case, "values out of range" without "is"), so
    // the count below covers only the warnings shown in full.
    const char* const shown[] = {"Syntax error", "Invalid character constant", "has been truncated", "Only 16 bands",
                                 "is out of range", "not letters and digits"};
    for (const std::string& output : {screen, log()}) {
        std::vector<std::string> lines = warning_lines(output);
        // Six kinds with 20 each and six summary lines make 126. The size is asserted first
        // because the next line steps back six entries from the end.
        ASSERT_EQ(lines.size(), 6 * warnings_shown_per_kind + summary.size());
        EXPECT_EQ(std::vector<std::string>(lines.end() - 6, lines.end()), summary);
        for (const char* part : shown) {
            size_t n = 0;
            for (const std::string& line : lines) n += line.find(part) != std::string::npos;
            EXPECT_EQ(n, warnings_shown_per_kind) << part;
        }
    }
    // Suppressing warnings must not stop the parsing: this statement comes after all the faults.
    EXPECT_EQ(+t_event_params()->record.critical_mu, 7);
    EXPECT_EQ(sp_band_count(), 16);
}

TEST_F(ControlFile, PathNameGetsItsBackslash) {
    // A bare drive stays as it is, and a path that already ends in a backslash does not get a
    // second one. The doubled backslashes are C++ escapes; the control file holds single ones.
    const std::pair<const char*, const char*> cases[] = {
        {"D:\\DATA", "D:\\DATA\\"},
        {"D:", "D:"},
        {"D:\\DATA\\", "D:\\DATA\\"},
    };
    for (const auto& [given, expected] : cases) {
        read(std::string("PathName = \"") + given + "\";");
        EXPECT_STREQ(f_path(), expected) << given;
    }
}

TEST_F(ControlFile, LogPathNameOnlyWarnsOnTheScreen) {
    char before[64];
    l_log_file_name(before);
    read("LogPathName = \"D:\\LOGS\\\";\nCriticalNu = 4;\n");
    // The whole output is compared here, not just the warning lines, and the log must stay without
    // the warning. The statement is still well formed, so the next one is read as usual.
    EXPECT_EQ(screen, "WARNING: Alternate log file pathname is no longer being supported.\n");
    EXPECT_EQ(warning_lines(log()), std::vector<std::string>{});
    char after[64];
    l_log_file_name(after);
    EXPECT_STREQ(after, before);
    EXPECT_EQ(+t_trigger_params()->record.critical_nu, 4);
}

TEST_F(ControlFile, AutorebootAndItsTime) {
    // The warnings are only counted, and only on the screen, since their texts are covered by
    // other tests.
    struct autoreboot_case {
        const char* text;
        int16_t flag;
        const char* time;
        size_t warnings;
    };
    // The parts of a time are not checked for range, so 25:61:70 is stored as it stands. 2:30
    // lacks its seconds: it gives a warning, but 02:30:00 is set. After a misspelt Time the parts
    // count as zero and replace the earlier 04:05:06, whereas a statement without any Time leaves
    // the earlier time alone. The switch is taken as soon as it is read, so a missing ";" does not
    // undo it.
    const autoreboot_case cases[] = {
        {"Autoreboot = ON;", 1, "00:00:00", 0},
        {"Autoreboot = ON, Time = 2:30;", 1, "02:30:00", 1},
        {"Autoreboot = OFF, Time = 23:59:59;", 0, "23:59:59", 0},
        {"Autoreboot = ON, Time = 25:61:70;", 1, "25:61:70", 0},
        // The time is set from whatever stands in its places, even after a fault.
        {"Autoreboot = ON, Time = 4:5:6; Autoreboot = ON, Tim = 1:2:3;", 1, "00:00:00", 1},
        {"Autoreboot = ON, Time = 1:x:3;", 1, "01:00:00", 1},
        {"Autoreboot = ON, Time = 4:5:6; Autoreboot = ON;", 1, "04:05:06", 0},
        {"Autoreboot = on;", 0, "00:00:00", 1},
        {"Autoreboot = ON", 1, "00:00:00", 1},
    };
    for (const auto& c : cases) {
        // Puts back the flag and the time, which the cases would otherwise hand on to each other.
        autoreboot_init();
        read(c.text);
        EXPECT_EQ(autoreboot_flag(), c.flag) << c.text;
        EXPECT_EQ(reboot_text(), c.time) << c.text;
        EXPECT_EQ(warning_lines(screen).size(), c.warnings) << c.text;
    }
    EXPECT_EQ(reboot_seconds(), 0.0);
    read("Autoreboot = OFF, Time = 25:61:70;");
    // No part is wrapped or carried: 90000 + 3660 + 70 = 93730 seconds. The time is stored even
    // though the switch is OFF.
    EXPECT_EQ(reboot_seconds(), 25 * 3600 + 61 * 60 + 70);
}

TEST_F(ControlFile, DspFlagFollowsBothRecordingSwitches) {
    // The flag must be on if either switch is on at the end of the file. Calibration ON with bands
    // OFF gives 1, while a switch turned on and off again gives 0.
    const std::pair<const char*, int16_t> cases[] = {
        {"", 0},
        {"CalibrationRecording = OFF; BandRecording = OFF;", 0},
        {"CalibrationRecording = ON;", 1},
        {"BandRecording = ON;", 1},
        {"CalibrationRecording = ON; BandRecording = OFF;", 1},
        {"CalibrationRecording = ON; CalibrationRecording = OFF;", 0},
        {"BandRecording = ON; BandRecording = OFF;", 0},
        {"CalibrationRecording = on;", 0},
    };
    for (const auto& [text, dsp] : cases) {
        sp_set_defaults();
        // Starting from the opposite value proves that the read itself sets the flag. Even the
        // empty file has to turn the 1 put here into 0.
        sp_set_dsp_enabled(1 - dsp);
        read(text);
        EXPECT_EQ(sp_dsp_enabled(), dsp) << text;
    }
}

TEST_F(ControlFile, BandRecordingWithoutAListHasNoBands) {
    // The list is optional. Recording without bands is accepted silently and still turns the DSP
    // flag on.
    read("BandRecording = ON;");
    EXPECT_EQ(screen, "");
    EXPECT_EQ(sp_band_recording(), 1);
    EXPECT_EQ(sp_band_count(), 0);
    EXPECT_EQ(sp_dsp_enabled(), 1);
}

TEST_F(ControlFile, BandLimitsAfterSixteenAreIgnoredWithAWarningEach) {
    std::string list;
    // Bands are numbered from 1 in the warnings but from 0 here, so bands 17 and 18 are those
    // starting at 16 and 17.
    for (int b = 0; b < 18; ++b) list += (b ? ", (" : "(") + std::to_string(b) + ", " + std::to_string(b) + ".5)";
    read("BandRecording = ON, BandLimits = {" + list + "};\nCriticalNu = 4;\n");
    expect_warnings({"WARNING: Only 16 bands can be defined; band 17 ignored.",
                     "WARNING: Only 16 bands can be defined; band 18 ignored."});
    ASSERT_EQ(sp_band_count(), 16);
    // Limits lie in pairs, so the sixteenth band is at 2 * 15 = 30 and 31. Its 15.0 and 15.5 show
    // that the two surplus bands did not overwrite it.
    EXPECT_EQ(sp_band_limits()[30], 15.0F);
    EXPECT_EQ(sp_band_limits()[31], 15.5F);
    EXPECT_EQ(+t_trigger_params()->record.critical_nu, 4);
}

TEST_F(ControlFile, MalformedBandListKeepsTheBandsBeforeTheFault) {
    // The fault comes after 3.0 has been read, but a band counts only once both limits are there.
    // The good band (5.0, 6.0) is lost too, because the reader skips to the ";".
    read("BandRecording = ON, BandLimits = { (1.0, 2.0), (3.0, x), (5.0, 6.0) };\nCriticalNu = 4;\n");
    expect_warnings({syntax_warning(1)});
    ASSERT_EQ(sp_band_count(), 1);
    EXPECT_EQ(sp_band_limits()[1], 2.0F);
    EXPECT_EQ(sp_band_recording(), 1);
    EXPECT_EQ(+t_trigger_params()->record.critical_nu, 4);
}

TEST_F(ControlFile, WindowThatIsNotAPowerOfTwoStops) {
    // gtest matches the message against the child's stderr, hence the wrapper around the read. 100
    // lies between 64 and 128 and 48 between 32 and 64, so neither window has a whole-number
    // shift.
    EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR(read_uncaptured("LTAverageWindow = 100;")), ::testing::ExitedWithCode(1),
                "ERROR 137: LTA window size must be a power of two.");
    EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR(read_uncaptured("STAverageWindow = 48;")), ::testing::ExitedWithCode(1),
                "ERROR 138: STA window size must be a power of two.");
}

TEST_F(ControlFile, ChannelStatementsDefineChannelsStationsTriggersAndDisplay) {
    // The options are left out in turn to show their defaults: channel 1 has no Gain, Trigger or
    // Display and must get gain 4, a trigger and no display. Names may be words or strings, and a
    // component may be a word, of which the first letter counts: East becomes E.
    read("NetworkName = \"NW\";\n"
         "Ch = 0, StName = ABC, Component = Z, Display = ON, Gain = 2, Trigger = OFF;\n"
         "Ch = 1, StName = \"DEF\", Component = 'N';\n"
         "Ch = 2, StName = GHI, Component = East, Trigger = ON, Display = ON;\n");
    EXPECT_EQ(screen, "");
    ASSERT_EQ(dt_channel_count(), 3);
    EXPECT_EQ(+dt_descriptor_record()->gain_list[0], 2);
    EXPECT_EQ(+dt_descriptor_record()->gain_list[1], 4);

    // NW, DEF and N match the entry written in SetUp, so the channel takes its latitude from the
    // station file and is marked as found there.
    const station_entry* def = st_find_by_channel(1);
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(std::string(def->record.id.station, 3), "DEF");
    EXPECT_EQ(+def->record.id.component, 'N');
    EXPECT_EQ(+def->in_station_file, 1);
    EXPECT_EQ(+def->record.latitude, 54.5);
    ASSERT_NE(st_find_by_channel(2), nullptr);
    EXPECT_EQ(st_find_by_channel(2)->record.id.component, 'E');

    // Trigger = OFF means no entry in the trigger list at all, not an entry that is switched off.
    EXPECT_EQ(t_find_channel(0), nullptr);
    const channel_trigger_entry* trigger = t_find_channel(1);
    ASSERT_NE(trigger, nullptr);
    // The whole id is compared byte by byte, so the trigger and station tables must have filled it
    // identically, padding characters included.
    EXPECT_EQ(std::memcmp(&trigger->record.id, &def->record.id, sizeof(station_id_rec)), 0);
    EXPECT_EQ(std::string(trigger->record.id.network, 2), "NW");
    // t_first_channel starts the walk and t_next_channel goes on from there, ending with a null
    // pointer. Channel 0 is not met, as it has no trigger.
    EXPECT_EQ(t_first_channel(), trigger);
    EXPECT_EQ(t_next_channel(), t_find_channel(2));
    EXPECT_EQ(t_next_channel(), nullptr);

    ASSERT_EQ(s_selected_count(), 2);
    // The selection is indexed by position, not by channel: position 1 holds channel 2.
    EXPECT_EQ(s_selected_channel(0), 0);
    EXPECT_EQ(s_selected_channel(1), 2);
}

TEST_F(ControlFile, FaultyChannelStatements) {
    struct channel_case {
        const char* text;
        uint16_t channels;
        int16_t selected;
        std::vector<std::string> warnings;
    };
    const channel_case cases[] = {
        // A number is no station name: no channel, one warning.
        {"Ch = 0, StName = 5, Component = Z;", 0, 0, {syntax_warning(1)}},
        {"Ch = 0, StName = A, Component = \"Z\", Display = ON;", 0, 0, {syntax_warning(1)}},
        // A fault among the options leaves the statement valid; a missing ";"
        // swallows the next statement.
        {"Ch = 0, StName = A, Component = Z, Display = ON\nCh = 1, StName = B, Component = Z;", 1, 1,
         {syntax_warning(2)}},
        {"Ch = 0, StName = A, Component = Z, Gain = x;", 1, 0, {syntax_warning(1)}},
        {"Ch = 0, StName = A, Component = Z, Colour = 3, Display = ON;", 1, 0, {syntax_warning(1)}},
        {"Ch = 0, StName = A, Component = Z, Display = on;", 1, 0, {syntax_warning(1)}},
        {"Ch = 0, StName = A, Component = Z, Trigger = OFF", 1, 0, {syntax_warning(1)}},
        {"Ch = 200, StName = A, Component = Z, Display = ON;", 0, 0, {"WARNING: Invalid channel 200 ignored."}},
    };
    for (const auto& c : cases) {
        // Resets just the tables that channel statements fill, and the log, so that counts and
        // warnings belong to one case.
        dt_initialize_board();
        st_init();
        t_init_trigger_params();
        s_display_init();
        ::unlink(scratch.file("910315.LOG").c_str());
        read(c.text);
        EXPECT_EQ(dt_channel_count(), c.channels) << c.text;
        // A refused channel must not leave its station behind in the table.
        EXPECT_EQ(st_first() != nullptr, c.channels != 0) << c.text;
        EXPECT_EQ(s_selected_count(), c.selected) << c.text;
        expect_warnings(c.warnings);
    }
}

TEST_F(ControlFile, FirstChannelMustBeChannelZero) {
    // A first channel of 1 ends the program, while the impossible number 200 in the test above is
    // merely ignored with a warning.
    EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR(read_uncaptured("Ch = 1, StName = A, Component = Z;")),
                ::testing::ExitedWithCode(1), "ERROR 106: Invalid channel number.");
}

// The lexical reader on its own.
class Reader : public ::testing::Test {
protected:
    struct token_seen {
        int16_t token;
        // A copy, because the reader has a single text buffer that the next token overwrites.
        std::string text;
        int16_t line;
        // Lets EXPECT_EQ compare whole lists of tokens, with the line as well as the kind and
        // text.
        bool operator==(const token_seen&) const = default;
    };

    // The clock is fixed here too, as the reader writes its warnings to the log and the log's name
    // comes from the date.
    void SetUp() override {
        platform::settings().clock.calendar = platform::clock_kind::data;
        dos_set_data_clock(start_clock);
        u_set_gmt();
        l_clear_log_path();
        reset_reader();
    }

    std::vector<token_seen> tokens(const std::string& text) {
        write_file(scratch.file("in.txt"), text);
        FILE* input = std::fopen(scratch.file("in.txt").c_str(), "r");
        set_reader_input(input);
        std::vector<token_seen> seen;
        testing::internal::CaptureStdout();
        // The end-of-file token is recorded before the loop stops, so the list is never empty and
        // its size is one more than the number of real tokens.
        do {
            next_token();
            seen.push_back({reader.token, reader.token_text, reader.line});
        } while (reader.token != token_end_of_file);
        std::fflush(stdout);
        screen = testing::internal::GetCapturedStdout();
        std::fclose(input);
        return seen;
    }

    std::string log() const { return read_file(scratch.file("910315.LOG")); }

    testing_support::scratch_directory scratch;
    std::string screen;
};

TEST_F(Reader, KeywordTableIsInOrderAndEndsWithMinusOne) {
    int n = 0;
    // Tokens must run on without a gap from 306, since an entry is found by subtracting 306 from
    // its token. The strict comparison, which ignores case, also rules out two words that differ
    // only in case. A new keyword therefore shifts the tokens after it and changes the count of
    // 49.
    for (; keyword_table[n].token != -1; ++n) {
        EXPECT_EQ(keyword_table[n].token, 306 + n) << keyword_table[n].word;
        if (n > 0) {
            EXPECT_LT(strcasecmp(keyword_table[n - 1].word, keyword_table[n].word), 0) << keyword_table[n].word;
        }
    }
    EXPECT_EQ(n, 49);
    EXPECT_STREQ(keyword_table[kw_TriggerTimeLimit - 306].word, "TriggerTimeLimit");
}

TEST_F(Reader, TokensOfAStatement) {
    EXPECT_EQ(tokens("PreEventTime = 11.5;"),
              (std::vector<token_seen>{{kw_PreEventTime, "PreEventTime", 1},
                                       {'=', "=", 1},
                                       {token_number, "11.5", 1},
                                       {';', ";", 1},
                                       {token_end_of_file, "", 1}}));
}

TEST_F(Reader, TokenKinds) {
    // Characters without a kind of their own are returned as their byte value, taken as unsigned:
    // 0xe9 gives 233 and not a negative number. A number begins with a digit and then takes digits
    // and points, so 1.2.3 is one token but .5 is two. Keywords need their exact case, and an
    // underscore ends a word. A string left open at the end of the file is accepted silently.
    const std::pair<const char*, std::vector<std::pair<int16_t, std::string>>> cases[] = {
        {".5", {{'.', "."}, {token_number, "5"}}},
        {"-3", {{'-', "-"}, {token_number, "3"}}},
        {"1.2.3x", {{token_number, "1.2.3"}, {token_identifier, "x"}}},
        {"Ch2 ch", {{token_identifier, "Ch2"}, {token_identifier, "ch"}}},
        {"Ch", {{kw_Ch, "Ch"}}},
        {"on ON OFF", {{token_identifier, "on"}, {kw_ON, "ON"}, {kw_OFF, "OFF"}}},
        {"low_cut", {{token_identifier, "low"}, {'_', "_"}, {token_identifier, "cut"}}},
        {"\"D:\\DATA\"", {{token_string, "D:\\DATA"}}},
        {"\"\"", {{token_string, ""}}},
        {"'Z'", {{token_character, "Z"}}},
        {"{(,)}:", {{'{', "{"}, {'(', "("}, {',', ","}, {')', ")"}, {'}', "}"}, {':', ":"}}},
        {"\xe9t\xe9", {{0xe9, "\xe9"}, {token_identifier, "t"}, {0xe9, "\xe9"}}},
        {"\"unterminated", {{token_string, "unterminated"}}},
        // A byte-order mark at the start is passed over; the start of one is given back.
        {"\xEF\xBB\xBF" "Ch", {{kw_Ch, "Ch"}}},
        {"\xEF\xBB\xBE", {{0xef, "\xEF"}, {0xbb, "\xBB"}, {0xbe, "\xBE"}}},
        {"\xEF\xBB", {{0xef, "\xEF"}, {0xbb, "\xBB"}}},
    };
    for (const auto& [text, expected] : cases) {
        std::vector<std::pair<int16_t, std::string>> got;
        // The end-of-file token is left out here, so the expected lists need not repeat it.
        for (const auto& t : tokens(text))
            if (t.token != token_end_of_file) got.emplace_back(t.token, t.text);
        EXPECT_EQ(got, expected) << text;
        EXPECT_EQ(screen, "") << text;
    }
}

TEST_F(Reader, LinesAreCountedOutsideStrings) {
    std::vector<token_seen> seen = tokens("a # comment\n\nb \"x\ny\" c\n# last");
    EXPECT_EQ(seen, (std::vector<token_seen>{{token_identifier, "a", 1},
                                             {token_identifier, "b", 3},
                                             {token_string, "x\ny", 3},
                                             {token_identifier, "c", 3},
                                             {token_end_of_file, "", 4}}));
}

TEST_F(Reader, InvalidCharacterConstantWarnsAndStaysACharacter) {
    // The X stands where the closing quote should be and is consumed with the constant, so the
    // next token is Y.
    std::vector<token_seen> seen = tokens("\n'ZX Y");
    ASSERT_EQ(seen.size(), 3U);
    EXPECT_EQ(seen[0], (token_seen{token_character, "Z", 2}));
    EXPECT_EQ(seen[1], (token_seen{token_identifier, "Y", 2}));
    EXPECT_EQ(screen, "WARNING: Invalid character constant on line 2\n");
    EXPECT_NE(log().find("WARNING: Invalid character constant on line 2\n"), std::string::npos);
}

TEST_F(Reader, LongWordIsCutAt79WithAWarningAndGoesOn) {
    // 79 characters are the most a token holds. The rest, BCDEF, is not thrown away but read as a
    // second word, and it gives no warning of its own.
    std::string word(79, 'A');
    std::vector<token_seen> seen = tokens(word + "BCDEF;");
    ASSERT_EQ(seen.size(), 4U);
    EXPECT_EQ(seen[0].token, token_identifier);
    EXPECT_EQ(seen[0].text, word);
    EXPECT_EQ(seen[1].token, token_identifier);
    EXPECT_EQ(seen[1].text, "BCDEF");
    EXPECT_EQ(seen[2].token, ';');
    std::string warning = "WARNING: Command " + word + " has been truncated to maximum command length.\n";
    EXPECT_EQ(screen, warning);
    EXPECT_NE(log().find(warning), std::string::npos);

    // A word of 78 characters is whole; one of 79 has reached the limit.
    tokens(std::string(78, 'A'));
    EXPECT_EQ(screen, "");
    tokens(word);
    EXPECT_EQ(screen, warning);
}

TEST_F(Reader, LongNumberAndStringAreCutAt79) {
    // The same limit applies to numbers: the characters after the 79th begin a new number, 12.5.
    std::string digits(79, '7');
    std::vector<token_seen> seen = tokens(digits + "12.5");
    ASSERT_EQ(seen.size(), 3U);
    EXPECT_EQ(seen[0], (token_seen{token_number, digits, 1}));
    EXPECT_EQ(seen[1], (token_seen{token_number, "12.5", 1}));

    std::string text(79, 's');
    // The cut string ends without its closing quote, so what follows is read as ordinary text and
    // tail becomes a word. Unlike a long word, this gives no warning.
    seen = tokens("\"" + text + "tail");
    ASSERT_EQ(seen.size(), 3U);
    EXPECT_EQ(seen[0], (token_seen{token_string, text, 1}));
    EXPECT_EQ(seen[1], (token_seen{token_identifier, "tail", 1}));
    EXPECT_EQ(screen, "");
}

TEST_F(Reader, ExpectTokenRecoversAtTheSemicolon) {
    write_file(scratch.file("in.txt"), "a = 1 2 3;\nb");
    FILE* input = std::fopen(scratch.file("in.txt").c_str(), "r");
    set_reader_input(input);
    testing::internal::CaptureStdout();
    // The first call loads the first token, a. From then on a match moves to the next token, so
    // the call after it accepts a and leaves "=" as the current one.
    expect_token(token_none);
    expect_token(token_identifier);
    expect_token(token_string);  // fails at "=", skips to the ";"
    EXPECT_EQ(reader.token, ';');
    EXPECT_EQ(reader.recovering, 1);
    expect_token('=');  // passed over while recovering
    EXPECT_EQ(reader.token, ';');
    // The awaited ";" ends the recovery and moves on to b. Expectations before it are passed over
    // in silence, which is what keeps a faulty statement to a single warning.
    expect_token(';');
    EXPECT_EQ(reader.recovering, 0);
    EXPECT_EQ(reader.token, token_identifier);
    EXPECT_STREQ(reader.token_text, "b");
    expect_token(';');  // fails at "b" and stops at the end of the file
    EXPECT_EQ(reader.token, token_end_of_file);
    std::fflush(stdout);
    screen = testing::internal::GetCapturedStdout();
    std::fclose(input);
    EXPECT_EQ(warning_lines(screen), (std::vector<std::string>{syntax_warning(1), syntax_warning(2)}));
    EXPECT_EQ(warning_lines(log()), (std::vector<std::string>{syntax_warning(1), syntax_warning(2)}));
}

}  // namespace

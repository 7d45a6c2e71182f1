/*
 * Checks how the digitizer board is set up, using a virtual board whose model, multiplexer and
 * faults are chosen through platform::settings(). A test chooses settings, calls
 * dt_initialize_board, adds channels from 0 upwards, sets the rate, block size or clock source
 * where they matter, and then calls dt_configure_channels and, for sizes, dt_size_buffers. The
 * board module and the virtual board keep state between calls, so tests that loop over cases begin
 * each one with a reset. Results are judged by the values read back, the port writes recorded, the
 * text on screen and in the log, and the error code of the exit.
 */
#include "acquisition/board.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/time_utils.h"
#include "platform/atlab/atlab.h"
#include "platform/atlab/virtual_board.h"
#include "platform/dos/dos.h"
#include "platform/dos/heap.h"
#include "platform/settings/settings.h"
#include "session/session.h"
#include "test_support.h"

namespace {

using testing_support::list_directory;
using testing_support::read_file;

// Expected port writes are given as offsets from this address, and the digitizer record and the
// device description must report the same value.
constexpr uint16_t base = 0x240;

class Board : public ::testing::Test {
protected:
    // Brings the shared state to a known point: pacing and calendar are settings, while verbose
    // and the command line values belong to the program and would otherwise carry over from the
    // test before.
    void SetUp() override {
        u_set_gmt();
        platform::settings().clock.calendar = platform::clock_kind::data;
        platform::settings().board.pacing = platform::pacing_kind::fast;
        platform::board_reset();
        verbose = 0;
        dt_reset_command_line();
    }
    void TearDown() override { verbose = 0; }

    // Changes the settings only, so it has to come before dt_initialize_board, which reads them.
    // The default of 255 stands for no multiplexer answering.
    static void use_model(const char* model, int multiplexer = 255) {
        platform::settings().board.model = model;
        platform::settings().board.multiplexer = multiplexer;
    }

    // Adds 0 to count - 1 in ascending order, because a gap or a repeat stops the program with
    // error 106. Gain 0 asks for the default gain. A failed ASSERT_EQ leaves this helper only, not
    // the test that called it.
    static void add_channels(int count) {
        for (int c = 0; c < count; ++c) ASSERT_EQ(dt_add_channel(static_cast<int16_t>(c), 0), 1) << c;
    }

    // Everything the log holds, whatever day it is named after.
    std::string log_text() const {
        std::string text;
        // The length is tested first because size() - 4 would wrap round for a shorter name and
        // compare would then throw.
        for (const std::string& name : list_directory(dir.path()))
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".LOG") == 0) text += read_file(dir.file(name));
        return text;
    }

    // Holds the log that log_text reads. It exists once per test, so the cases of one loop write
    // to the same log.
    testing_support::scratch_directory dir;
};

// The line e_error shows, as the last line of the output.
std::string error_line(int code, const std::string& message) {
    // The result is used as a regular expression, so characters with a meaning there get a
    // backslash: "Invalid gain number." becomes "Invalid gain number\.". Unescaped, the full stop
    // would match any character.
    std::string escaped;
    for (char ch : message) {
        if (std::string(".()[]*+?^$|\\").find(ch) != std::string::npos) escaped += '\\';
        escaped += ch;
    }
    // The start allows other output before the error, but only as whole lines; the end demands
    // that nothing follows it. A message with a further line after it, as in a heap failure, needs
    // its own pattern.
    return "(^|\n)ERROR " + std::to_string(code) + ": " + escaped + "\n$";
}

TEST_F(Board, StartUpFaultsStopWithTheirErrors) {
    struct fault_case {
        const char* what;
        // A plain function pointer, so the lambdas in the table cannot capture anything. They can
        // still call use_model because it is static.
        void (*arrange)();
        int code;
        const char* message;
    };
    // The two multiplexer cases pair a type with a board of the other input kind: type 8 is a DI
    // multiplexer and type 1 an SE one. Both mismatches end in 109.
    const fault_case cases[] = {
        {"no driver", [] { platform::settings().faults.driver_missing = true; }, 112,
         "ATLAB device driver not found."},
        {"no board", [] { platform::settings().faults.board_missing = true; }, 113,
         "Illegal DT28xx board number.  Check installation."},
        {"DI multiplexer on an SE board", [] { use_model("DT2821", 8); }, 109, "Invalid multiplexer installed."},
        {"SE multiplexer on a DI board", [] { use_model("DT2827", 1); }, 109, "Invalid multiplexer installed."},
        {"model without a capability row", [] { use_model("DT2829"); }, 108, "Invalid gain number."},
        // Without the board facts there is no model, so no capability row either.
        {"board facts unreadable", [] { platform::settings().faults.board_info_failure = true; }, 108,
         "Invalid gain number."},
    };
    for (const fault_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Resetting first keeps a fault chosen by one case from staying on in the next. The
        // scratch directory is then entered again as the directory of drive C, which has index 2.
        platform::reset_settings();
        platform::settings().drives.directory['C' - 'A'] = dir.path();
        c.arrange();
        // EXPECT_EXIT runs the statement in a child process, so the exit does not end the test
        // program. It matches its pattern against stderr only, hence the macro that sends stdout
        // there.
        EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR(dt_initialize_board()), ::testing::ExitedWithCode(1),
                    error_line(c.code, c.message));
    }
}

TEST_F(Board, ListsThatCannotBeAllocatedStopWith115) {
    // The second allocation is made to fail inside the child, so the parent's heap is not
    // affected. The pattern is written out because the line about the heap dump follows the error,
    // which error_line does not allow.
    EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR({
                    heap_fail_allocation(2);
                    dt_initialize_board();
                }),
                ::testing::ExitedWithCode(1),
                "(^|\n)ERROR 115: Unable to allocate buffer in DT_INITIALIZE_BUFFER\\.\n"
                "Heaps have been dumped in dumpheap\\.@@@\n$");
}

TEST_F(Board, DeclaredMultiplexerMustBeKnownButNeedNotSuitTheBoard) {
    // Type 3 is unknown and stops at the declaration itself, before any board has been
    // initialized.
    EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR(dt_declare_multiplexer(3)), ::testing::ExitedWithCode(1),
                error_line(109, "Invalid multiplexer installed."));

    use_model("DT2827");  // a DI board, no multiplexer answering
    // Declaring 255 on this DI board yields type 1 and counts as present. The same type stops with
    // 109 when the multiplexer reports it itself, as in the start-up faults above; a declared one
    // is not held against the board's input kind.
    dt_declare_multiplexer(255);
    dt_initialize_board();
    EXPECT_EQ(dt_multiplexer_type(), 1);
    EXPECT_EQ(dt_multiplexer_present(), 1);
    EXPECT_EQ(dt_ad_channel_count(), 4);
    testing::internal::CaptureStdout();
    // The refused channel takes no place in the list, so the loop below can still begin at 0 and
    // fill all 32 places.
    EXPECT_EQ(dt_add_channel(32, 0), 0);  // bound 4 x 8
    testing::internal::GetCapturedStdout();
    for (int16_t c = 0; c < 32; ++c) EXPECT_EQ(dt_add_channel(c, 0), 1);
}

TEST_F(Board, DeclaredMultiplexerIsNotAskedForItsId) {
    // The port would answer 0 while the command line says 1, so the type read back shows which of
    // the two was used.
    use_model("DT2821", 0);
    dt_declare_multiplexer(1);
    dt_initialize_board();
    // Just three writes are expected. The undeclared start further down makes the same three and
    // then three more to ask for the id.
    const std::vector<platform::port_write> reset = {{base + 6, 1}, {base + 10, 0x00A0}, {base + 10, 0x00E0}};
    EXPECT_EQ(platform::board_port_writes(), reset);
    EXPECT_EQ(dt_multiplexer_type(), 1);

    // Drops the declaration, without which the second start would again skip the question.
    // Clearing the recorded writes leaves only those of the second start for the comparison.
    dt_reset_command_line();
    platform::board_reset();
    platform::board_clear_port_writes();
    dt_initialize_board();
    const std::vector<platform::port_write> reset_and_identify = {
        {base + 6, 1}, {base + 10, 0x00A0}, {base + 10, 0x00E0},
        {base + 6, 1}, {base + 10, 0x0062}, {base + 10, 0x00E2},
    };
    EXPECT_EQ(platform::board_port_writes(), reset_and_identify);
    EXPECT_EQ(dt_multiplexer_type(), 0);
}

TEST_F(Board, ChannelNumberBoundFollowsTheMultiplexer) {
    struct bound_case {
        const char* model;
        int multiplexer;
        int16_t type;
        uint16_t bound;
    };
    // The bound is the board's inputs times the channels switched to each input. With 16 inputs
    // and type 1 it is 16 x 8 = 128; the DT2827 has 4 inputs, and with type 8 it is 4 x 16 = 64.
    // Without a multiplexer it is the number of inputs.
    const bound_case cases[] = {
        {"DT2821", 255, 255, 16},
        {"DT2821", 1, 1, 128},
        {"DT2825", 0, 0, 128},
        {"DT2827", 8, 8, 64},
        {"DT2823", 8, 8, 64},
        {"DT2821-F-8DI", 255, 255, 8},
    };
    for (const bound_case& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " multiplexer " + std::to_string(c.multiplexer));
        platform::board_reset();
        use_model(c.model, c.multiplexer);
        // Starts the channel list afresh, which is why each case can add from channel 0 again.
        dt_initialize_board();
        EXPECT_EQ(dt_multiplexer_type(), c.type);
        EXPECT_EQ(dt_multiplexer_present(), c.type != 255 ? 1 : 0);
        testing::internal::CaptureStdout();
        // The bound itself is tried first and must be refused; then every number below it must be
        // accepted. Together they pin the bound exactly, and the final count shows that the
        // refused channel was not counted.
        EXPECT_EQ(dt_add_channel(static_cast<int16_t>(c.bound), 0), 0);
        testing::internal::GetCapturedStdout();
        for (uint16_t ch = 0; ch < c.bound; ++ch) ASSERT_EQ(dt_add_channel(static_cast<int16_t>(ch), 0), 1) << ch;
        EXPECT_EQ(dt_channel_count(), c.bound);
    }
}

TEST_F(Board, ChannelAtTheBoundIsAWarningAndDropped) {
    dt_initialize_board();
    add_channels(2);
    testing::internal::CaptureStdout();
    // Unlike a gap in the order, a number at or past the bound does not stop the program. As an
    // unsigned 16-bit value -1 is 65535, so the one comparison with 16 catches it too.
    EXPECT_EQ(dt_add_channel(16, 0), 0);
    EXPECT_EQ(dt_add_channel(-1, 0), 0);  // compared unsigned
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "WARNING: Invalid channel  16 ignored.\nWARNING: Invalid channel  -1 ignored.\n");
    EXPECT_NE(log_text().find("WARNING: Invalid channel  16 ignored.\n"), std::string::npos);
    EXPECT_EQ(dt_channel_count(), 2);
    // After two refusals the next number due is still 2.
    EXPECT_EQ(dt_add_channel(2, 0), 1);
}

TEST_F(Board, ChannelsMustComeInOrderWithoutGaps) {
    dt_initialize_board();
    EXPECT_EQ(dt_add_channel(0, 0), 1);
    EXPECT_EQ(dt_add_channel(1, 0), 1);
    // Two channels are in the list, so 2 is due: 3 leaves a gap and 1 repeats. Each attempt runs
    // in its own child, so the parent's list is the same for both.
    EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR(dt_add_channel(3, 0)), ::testing::ExitedWithCode(1),
                error_line(106, "Invalid channel number."));
    EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR(dt_add_channel(1, 0)), ::testing::ExitedWithCode(1),
                error_line(106, "Invalid channel number."));
}

TEST_F(Board, DefaultGainIsFourOrTheBoardsOwn) {
    struct gain_case {
        const char* model;
        int16_t default_gain;
    };
    // Gain 0 in dt_add_channel means the default, which depends on the model: 4 on a DT2821, but
    // 500 or 1 on boards that differ in their gain sets.
    for (const gain_case& c : {gain_case{"DT2821", 4}, gain_case{"DT2825", 500}, gain_case{"DT2824_PGL", 500},
                               gain_case{"DT2823", 1}, gain_case{"DT2828", 1}}) {
        SCOPED_TRACE(c.model);
        platform::board_reset();
        use_model(c.model);
        dt_initialize_board();
        ASSERT_EQ(dt_add_channel(0, 0), 1);
        EXPECT_EQ(dt_channel_gain(0), c.default_gain);
        // Only channel 0 has been added; asking for a channel with no entry of its own must give
        // the default gain.
        EXPECT_EQ(dt_channel_gain(40), c.default_gain);  // beyond the board's inputs
    }
}

TEST_F(Board, GainsAreCheckedAgainstTheBoardsGainSets) {
    struct valid_case {
        const char* model;
        std::vector<int16_t> valid;
        std::vector<int16_t> invalid;
    };
    // Gain 0 is valid on each model because it asks for the default. The invalid lists include
    // gains that are valid on another model, such as 8 on the DT2825, so a check against one
    // common set would fail.
    const valid_case cases[] = {
        {"DT2821", {0, 1, 2, 4, 8}, {3, 10, 100, 500, 16, -4}},
        {"DT2825", {0, 1, 10, 100, 500}, {2, 4, 8, 1000}},
        {"DT2827", {0, 1}, {2, 4, 8, 10, 100, 500}},
    };
    for (const valid_case& c : cases) {
        SCOPED_TRACE(c.model);
        platform::board_reset();
        use_model(c.model);
        dt_initialize_board();
        for (int16_t g : c.valid) EXPECT_EQ(dt_gain_valid(g), 1) << g;
        for (int16_t g : c.invalid) EXPECT_EQ(dt_gain_valid(g), 0) << g;
    }
}

TEST_F(Board, Dt2825RefusesGain8) {
    use_model("DT2825");
    dt_initialize_board();
    ASSERT_EQ(dt_add_channel(0, 0), 1);
    // A wrong gain is refused by both ways of giving one, for a single channel and for the whole
    // board, with the same error.
    EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR(dt_add_channel(1, 8)), ::testing::ExitedWithCode(1),
                error_line(108, "Invalid gain number."));
    EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR(dt_set_gain(8)), ::testing::ExitedWithCode(1),
                error_line(108, "Invalid gain number."));
}

TEST_F(Board, ChannelGainSetsEarlierChannelsAndTheDefaultForLaterOnes) {
    dt_initialize_board();
    ASSERT_EQ(dt_add_channel(0, 2), 1);
    ASSERT_EQ(dt_add_channel(1, 0), 1);
    // Overwrites the gains already in the list, even the 2 given explicitly for channel 0, and
    // becomes the default for channels added later. Channel 2 asks for the default and gets 8;
    // channel 3 names its own gain and keeps 1, giving 8, 8, 8, 1.
    dt_set_gain(8);
    ASSERT_EQ(dt_add_channel(2, 0), 1);
    ASSERT_EQ(dt_add_channel(3, 1), 1);
    const dt_descriptor* d = dt_descriptor_record();
    EXPECT_EQ(std::vector<uint16_t>(d->gain_list, d->gain_list + 4), (std::vector<uint16_t>{8, 8, 8, 1}));
    EXPECT_EQ(std::vector<uint16_t>(d->channel_list, d->channel_list + 4), (std::vector<uint16_t>{0, 1, 2, 3}));
}

TEST_F(Board, BehindAMultiplexerTheListHoldsOnlyTheBoardsInputsAtTheDefaultGain) {
    use_model("DT2821", 1);
    dt_initialize_board();
    // Gain 3 is invalid on a bare DT2821 but passes here, and the list below still shows the
    // default of 4 for input 0.
    ASSERT_EQ(dt_add_channel(0, 3), 1);  // not checked, not used
    for (int16_t c = 1; c < 128; ++c) ASSERT_EQ(dt_add_channel(c, 0), 1);
    const dt_descriptor* d = dt_descriptor_record();
    // The lists describe the 16 inputs of the board, not the 128 channels behind them;
    // dt_channel_count still reports 128.
    for (uint16_t i = 0; i < 16; ++i) {
        EXPECT_EQ(d->channel_list[i], i);
        EXPECT_EQ(d->gain_list[i], 4);
    }
    EXPECT_EQ(dt_channel_count(), 128);
}

TEST_F(Board, ChannelCountMustBeAPowerOfTwo) {
    dt_initialize_board();
    // An empty list has its own error and is not treated as a wrong count. The 12 channels added
    // next lie between 8 and 16 and so fail the power of 2 check.
    EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR(dt_configure_channels()), ::testing::ExitedWithCode(1),
                error_line(114, "No station definitions found in input file."));
    add_channels(12);
    EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR(dt_configure_channels()), ::testing::ExitedWithCode(1),
                error_line(110, "Number of station definitions must be a power of 2."));
}

TEST_F(Board, SampleClockOutOfRangeStops) {
    struct clock_case {
        double rate;
        int code;
        const char* message;
    };
    // 16 inputs of a DT2821: at most 50 kHz in all; the slowest divider is 65,535,000.
    for (const clock_case& c : {clock_case{5000.0, 103, "Requested aggregate frequency is too high."},
                                clock_case{0.001, 104, "Requested aggregate frequency is too low."},
                                clock_case{0.0, 104, "Requested aggregate frequency is too low."}}) {
        SCOPED_TRACE(c.rate);
        platform::board_reset();
        dt_initialize_board();
        add_channels(16);
        dt_set_rate(c.rate);
        dt_set_channel_blocksize(256);
        EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR(dt_configure_channels()), ::testing::ExitedWithCode(1),
                    error_line(c.code, c.message));
    }
}

TEST_F(Board, DividerAndReadBackRate) {
    struct rate_case {
        double rate;
        int32_t divider;
        double achieved;
        const char* printed;
        int16_t timeout;
    };
    // The divider is 4,000,000 / (rate x 16). For 100 it is exactly 2500. For 300 it is 833.33,
    // which becomes 833, so the rate achieved is 4,000,000 / 833 / 16 = 300.12.
    const rate_case cases[] = {
        {100.0, 2500, 100.0, "Channel digitization rate =   100.0000\n", 20},
        {300.0, 833, 4000000.0 / 833 / 16, "Channel digitization rate =   300.1200\n", 0},
        {50.0, 5000, 50.0, "Channel digitization rate =    50.0000\n", 50},
    };
    for (const rate_case& c : cases) {
        SCOPED_TRACE(c.rate);
        platform::board_reset();
        dt_initialize_board();
        add_channels(16);
        dt_set_rate(c.rate);
        dt_set_channel_blocksize(256);
        // Verbose adds the multiplexer id and the digitization rate to the output, so it is on
        // only while the text is being captured.
        verbose = 1;
        testing::internal::CaptureStdout();
        dt_configure_channels();
        std::string out = testing::internal::GetCapturedStdout();
        verbose = 0;
        int32_t divider = 0;
        // Asks for the divider in force through ALRC, so the check does not rest on the module's
        // own record of it.
        ALRC(&divider);
        EXPECT_EQ(divider, c.divider);
        EXPECT_DOUBLE_EQ(dt_channel_rate(), c.achieved);
        EXPECT_EQ(out, std::string("mux id is 255\nNo multiplexer installed.\n 16 channels defined\n") + c.printed);
        EXPECT_EQ(platform::board_timeout_setting(), c.timeout);
    }
}

TEST_F(Board, ExternalClockKeepsTheConfiguredRate) {
    dt_initialize_board();
    add_channels(16);
    dt_set_rate(300.0);
    dt_set_channel_blocksize(256);
    // Must come before dt_configure_channels. With the internal clock 300 would turn into 300.12,
    // as in the test above; with an external one there is no divider to derive a rate from, so the
    // requested value stays exactly.
    dt_set_clock_source(1);
    testing::internal::CaptureStdout();
    dt_configure_channels();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(dt_channel_rate(), 300.0);
    EXPECT_EQ(dt_clock_source(), 'e');
}

TEST_F(Board, MultiplexerReportGoesToTheLogAndTheScreen) {
    struct report_case {
        const char* model;
        int multiplexer;
        int channels;
        std::string screen;
    };
    const report_case cases[] = {
        {"DT2821", 255, 16, "No multiplexer installed.\n 16 channels defined\n"},
        {"DT2821", 1, 128, "SE_128x16_V1 multiplexer installed.\n128 channels defined\n"},
        {"DT2821", 0, 64, "SE_128x16_V2X multiplexer installed.\n 64 channels defined\n"},
        {"DT2827", 8, 4, "DI_64x4_V1 multiplexer installed.\n  4 channels defined\n"},
    };
    for (const report_case& c : cases) {
        SCOPED_TRACE(c.channels);
        platform::board_reset();
        use_model(c.model, c.multiplexer);
        dt_initialize_board();
        add_channels(c.channels);
        dt_set_channel_blocksize(256);
        testing::internal::CaptureStdout();
        dt_configure_channels();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.screen);
        // The two lines are looked up separately, so whatever the log places between them does not
        // matter.
        EXPECT_NE(log_text().find(c.screen.substr(0, c.screen.find('\n') + 1)), std::string::npos);
        EXPECT_NE(log_text().find(c.screen.substr(c.screen.find('\n') + 1)), std::string::npos);
    }
}

TEST_F(Board, TypeOneMultiplexerTakesTheBankCountFromThePort) {
    use_model("DT2821", 1);
    dt_initialize_board();
    add_channels(128);
    dt_set_channel_blocksize(256);
    // Forgets the writes made by dt_initialize_board, so that the comparison sees those of
    // dt_configure_channels alone.
    platform::board_clear_port_writes();
    verbose = 1;
    testing::internal::CaptureStdout();
    dt_configure_channels();
    std::string out = testing::internal::GetCapturedStdout();
    verbose = 0;
    // Only the verbose part before the multiplexer's name is compared here.
    EXPECT_EQ(out.substr(0, out.find("SE_128")), "mux id is 1\nMux bits = 0x0008\nLatched mux bits...\n");
    // Type 1 is given the number of banks, 128 channels / 16 inputs = 8. The same 8 must arrive in
    // the virtual multiplexer and in the digitizer record.
    const std::vector<platform::port_write> writes = {{base + 10, 8}, {base + 6, 1}};
    EXPECT_EQ(platform::board_port_writes(), writes);
    EXPECT_EQ(platform::board_multiplexer().bank_bits, 8);
    EXPECT_EQ(dt_descriptor_record()->record.bank_bits, 8);
}

TEST_F(Board, OtherMultiplexersLatchTheLastBankNumber) {
    use_model("DT2821", 0);
    dt_initialize_board();
    add_channels(64);
    dt_set_channel_blocksize(256);
    platform::board_clear_port_writes();
    verbose = 1;
    testing::internal::CaptureStdout();
    dt_configure_channels();
    std::string out = testing::internal::GetCapturedStdout();
    verbose = 0;
    EXPECT_EQ(out.substr(0, out.find("SE_128")), "mux id is 0\nMux bits = 0x0003\nLatched mux bits...\n");
    // Here 64 channels / 16 inputs make 4 banks, numbered from 0, so the value is 3 and not 4. It
    // goes to base + 6 first; the six writes to base + 10 that follow must count as a single
    // latch.
    const std::vector<platform::port_write> latch = {
        {base + 6, 3},       {base + 10, 0x0341}, {base + 10, 0x03C1}, {base + 10, 0x0361},
        {base + 10, 0x03E1}, {base + 10, 0x0360}, {base + 10, 0x03E0},
    };
    EXPECT_EQ(platform::board_port_writes(), latch);
    EXPECT_EQ(platform::board_multiplexer().bank_bits, 3);
    EXPECT_EQ(platform::board_multiplexer().latches, 1);
    EXPECT_EQ(dt_descriptor_record()->record.bank_bits, 3);
}

TEST_F(Board, SizingOfTheAggregateBuffer) {
    dt_initialize_board();
    add_channels(16);
    testing::internal::CaptureStdout();
    dt_configure_channels();
    testing::internal::GetCapturedStdout();
    dt_size_buffers();  // no ChannelBlocksize given
    // With no block size given, the aggregate is 32768 samples and is shared out among the
    // channels: 32768 / 16 = 2048 each.
    EXPECT_EQ(dt_aggregate_size(), 32768u);
    EXPECT_EQ(dt_channel_blocksize(), 2048u);
}

TEST_F(Board, LargestAggregateBehindAMultiplexerIsAccepted) {
    use_model("DT2821", 1);
    dt_initialize_board();
    add_channels(128);
    dt_set_channel_blocksize(256);
    testing::internal::CaptureStdout();
    dt_configure_channels();
    testing::internal::GetCapturedStdout();
    dt_size_buffers();
    // 128 channels x 256 samples = 32768 samples, or 65536 bytes, which is exactly the 64K limit.
    // The count no longer fits a signed 16-bit integer.
    EXPECT_EQ(dt_aggregate_size(), 32768u);
    EXPECT_EQ(dt_channel_blocksize(), 256u);
}

TEST_F(Board, BadBlockSizesStop) {
    struct size_case {
        int32_t blocksize;
        int code;
        const char* message;
    };
    // 4096 samples on 16 channels make 65536 samples, or 131072 bytes, twice the limit.
    for (const size_case& c : {size_case{300, 107, "ChannelBlocksize must be a power of 2."},
                               size_case{4096, 105, "Aggregate buffer size exceeds 64K bytes."}}) {
        SCOPED_TRACE(c.blocksize);
        platform::board_reset();
        dt_initialize_board();
        add_channels(16);
        dt_set_channel_blocksize(c.blocksize);
        testing::internal::CaptureStdout();
        // A bad block size passes the configuration; it is dt_size_buffers that refuses it.
        dt_configure_channels();
        testing::internal::GetCapturedStdout();
        EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR(dt_size_buffers()), ::testing::ExitedWithCode(1),
                    error_line(c.code, c.message));
    }
}

TEST_F(Board, DeviceDescription) {
    struct description_case {
        const char* model;
        const char* first_line;
    };
    const description_case cases[] = {
        {"DT2821", "Device id is DT2821, single channel DMA, SE, bipolar, offset binary encoding\r\n"},
        {"DT2821-F-8DI", "Device id is DT2821-F-8DI, dual channel DMA, DI, bipolar, offset binary encoding\r\n"},
        {"DT2823", "Device id is DT2823, single channel DMA, DI, bipolar, two's complement encoding\r\n"},
    };
    for (const description_case& c : cases) {
        SCOPED_TRACE(c.model);
        platform::board_reset();
        use_model(c.model);
        dt_initialize_board();
        char text[256] = {};
        // The stream gets one byte less than the zeroed array, so the text stays terminated. It
        // must be closed before the text is read, because output may still sit in the stream's own
        // buffer.
        FILE* stream = fmemopen(text, sizeof text - 1, "w");
        dt_describe_device(stream);
        std::fclose(stream);
        EXPECT_EQ(std::string(text), std::string(c.first_line) + "Base I/O address is  240 hex.\r\n");
    }
}

TEST_F(Board, DigitizerRecordCarriesThePackedBoardFacts) {
    struct record_case {
        const char* model;
        int16_t model_bit;
        uint16_t flags;
    };
    // The flag values add up from the properties noted beside them: 0x4000 for single and 0x8000
    // for dual channel DMA, 0x2000 for DI and 0x0800 for two's complement. A DT2823 thus has
    // 0x4000 + 0x2000 + 0x0800 = 0x6800.
    const record_case cases[] = {
        {"DT2821", 16, 0x4000},         // single channel DMA, SE, bipolar, offset binary
        {"DT2821-F-8DI", 4, 0xA000},    // dual channel DMA, DI
        {"DT2823", 128, 0x6800},        // single channel DMA, DI, two's complement
    };
    for (const record_case& c : cases) {
        SCOPED_TRACE(c.model);
        platform::board_reset();
        use_model(c.model);
        dt_initialize_board();
        const dt_descriptor* d = dt_descriptor_record();
        EXPECT_EQ(d->tag.sync, 'S');
        EXPECT_EQ(d->tag.record_id, digitizer_rec_id);
        EXPECT_EQ(d->record.base_address, base);
        EXPECT_EQ(d->record.model, c.model_bit);
        EXPECT_EQ(static_cast<uint16_t>(d->record.flags), c.flags);
        // Still 0, because the bank value is entered by dt_configure_channels, which is not called
        // here.
        EXPECT_EQ(d->record.bank_bits, 0);
        EXPECT_EQ(d->record.clock_source, 'i');
        EXPECT_EQ(d->record.trigger_source, 'i');
    }
    // The setters change the record at once, without a new initialization.
    dt_set_clock_source(1);
    dt_set_trigger_source(1);
    EXPECT_EQ(dt_descriptor_record()->record.clock_source, 'e');
    EXPECT_EQ(dt_descriptor_record()->record.trigger_source, 'e');
    dt_set_trigger_source(0);
    EXPECT_EQ(dt_descriptor_record()->record.trigger_source, 'i');
}

TEST_F(Board, CodesOfEachModel) {
    struct code_case {
        const char* model;
        int16_t zero;
        int32_t codes;
        int16_t resolution;
    };
    // The code count is 2 to the power of the resolution, so 12 bits give 4096. Zero input lies
    // halfway up in offset binary, at 2048 or 32768, and at 0 in two's complement. The count needs
    // 32 bits because 65536 does not fit in 16.
    const code_case cases[] = {
        {"DT2821", 2048, 4096, 12},
        {"DT2827", static_cast<int16_t>(0x8000), 65536, 16},  // 32768 as a 16-bit value
        {"DT2823", 0, 65536, 16},                             // two's complement
    };
    for (const code_case& c : cases) {
        SCOPED_TRACE(c.model);
        platform::board_reset();
        use_model(c.model);
        dt_initialize_board();
        EXPECT_EQ(dt_zero_offset(), c.zero);
        EXPECT_EQ(dt_code_count(), c.codes);
        EXPECT_EQ(dt_resolution(), c.resolution);
        EXPECT_EQ(dt_input_span(), 20);
    }
    EXPECT_EQ(dt_sample_kind(), 's');
    EXPECT_EQ(dt_digitizer_kind(), 'd');
}

}  // namespace

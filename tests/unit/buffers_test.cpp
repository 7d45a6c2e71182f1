/*
 * Drives the acquisition layer from board setup to finished data blocks, on a simulated board fed
 * with a ramp whose codes name their own channel and sample. Setup runs in a fixed order:
 * initialize, add channels, set the block size, configure, size the buffers, then start. After
 * that a buffer is polled for, taken, and split into blocks until dt_next_block gives null.
 * Settings, board and verbose are global, so the fixture and the looping tests put them back in a
 * known state first. Tests of fatal errors run the failing call in a child process and match its
 * exit code and message.
 */
#include "acquisition/buffers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "acquisition/board.h"
#include "display/status.h"
#include "foundation/stations.h"
#include "foundation/time_utils.h"
#include "platform/atlab/virtual_board.h"
#include "platform/dos/heap.h"
#include "platform/settings/settings.h"
#include "session/session.h"
#include "test_support.h"
#include "scripted_source.h"

namespace {

using testing_support::list_directory;
using testing_support::read_file;

// Channel c's code at sample s: the channel in the high bits, the sample
// number (modulo 512) in the low ones.
int16_t ramp_code(uint16_t channel, uint64_t sample) {
    // Seven bits of channel and nine of sample fill the 16-bit code exactly. Channel 3 at sample 5
    // gives 1536 + 5 = 1541; channel 127 at sample 511 gives 65535, which reads as -1 when signed.
    // Codes repeat after 512 samples of a channel, so a block displaced by a multiple of 512 scans
    // would go unnoticed.
    return static_cast<int16_t>(static_cast<uint16_t>((channel << 9) | (sample & 0x1FF)));
}

class Acquisition : public ::testing::Test {
protected:
    void SetUp() override {
        u_set_gmt();
        platform::settings().clock.calendar = platform::clock_kind::data;
        platform::settings().board.pacing = platform::pacing_kind::fast;
        // The reset comes first and the source after it; tests that reset the board inside a loop
        // and then check samples or faults repeat the pair in this order.
        platform::board_reset();
        platform::board_use_source(std::make_unique<testing_support::scripted_source>(ramp_code, 669040496.0));
        verbose = 0;
        dt_reset_command_line();
        s_status_init();
        st_set_network_name("NETWORK");
    }
    void TearDown() override {
        verbose = 0;
        dt_stop_acquisition();
    }

    // Takes the setup as far as sized buffers but does not start conversion, so a test can still
    // act between the two. The multiplexer must be in the settings before the board is
    // initialized. Channels are numbered from 0, and each gets a block size of 256 samples.
    static void set_up_board(int channels, int multiplexer = 255) {
        platform::settings().board.multiplexer = multiplexer;
        dt_initialize_board();
        for (int c = 0; c < channels; ++c) dt_add_channel(static_cast<int16_t>(c), 0);
        dt_set_channel_blocksize(256);
        // Configuring the channels may print to stdout; the text is captured and dropped to keep
        // the test output readable.
        testing::internal::CaptureStdout();
        dt_configure_channels();
        testing::internal::GetCapturedStdout();
        dt_size_buffers();
    }

    // Joins the text of the files whose names end in .LOG, in the order the directory listing
    // gives them. The text accumulates over a test, so a caller interested in one stretch has to
    // remember the earlier length and cut it off.
    std::string log_text() const {
        std::string text;
        for (const std::string& name : list_directory(dir.path()))
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".LOG") == 0) text += read_file(dir.file(name));
        return text;
    }

    // As a member it is built before SetUp and destroyed after TearDown, so the directory exists
    // for as long as the fixture's code runs.
    testing_support::scratch_directory dir;
};

// Samples lie scan by scan, with one code per channel in each scan. With 16 channels and
// first_scan 256, k = 35 is channel 3 of scan 258, code 1536 + 258 = 1794. A failed ASSERT leaves
// only this helper; the calling test goes on.
void expect_scan_order(const data_buffer& block, uint16_t channels, uint64_t first_scan) {
    for (uint32_t k = 0; k < block.sample_count; ++k)
        ASSERT_EQ(block.data[k], ramp_code(k % channels, first_scan + k / channels)) << k;
}

// 16 channels of 256 samples make 4096 samples, or 8192 bytes at two bytes each, and last 256 /
// 100 = 2.56 s. That fits in one block, so the second dt_next_block gives null.
TEST_F(Acquisition, SmallAggregateTravelsAsOneBlock) {
    set_up_board(16);
    dt_start_acquisition();
    ASSERT_EQ(dt_buffer_ready(), 1);
    dt_take_buffer();
    data_buffer* block = dt_next_block();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->sample_count, 4096);
    EXPECT_DOUBLE_EQ(block->duration, 2.56);
    EXPECT_EQ(block->resolution, 12);
    EXPECT_EQ(block->tag.record_id, mux_data_rec_id);
    EXPECT_EQ(block->tag.data_length, 8192);
    // The name set in SetUp is longer than the header field, so just its first four characters
    // arrive. The explicit length avoids relying on a terminator.
    EXPECT_EQ(std::string(block->header.network, 4), "NETW");
    EXPECT_EQ(block->header.channel_count, 16);
    EXPECT_EQ(block->header.rate, 100.0f);
    EXPECT_EQ(block->header.sample_type, 's');
    EXPECT_EQ(block->header.zero_offset, 2048);
    EXPECT_EQ(block->header.samples_per_channel, 256);
    expect_scan_order(*block, 16, 0);
    EXPECT_EQ(dt_next_block(), nullptr);
    // Asking again after the end must still give null, not start over on the same buffer.
    EXPECT_EQ(dt_next_block(), nullptr);

    ASSERT_EQ(dt_buffer_ready(), 1);
    dt_take_buffer();
    block = dt_next_block();
    ASSERT_NE(block, nullptr);
    // The second buffer continues at scan 256, which shows that no scan is lost or repeated
    // between buffers.
    expect_scan_order(*block, 16, 256);
}

// 128 channels of 256 samples make 32768 samples, which are handed out as two blocks of 16384.
// Each block holds 128 whole scans, so the second starts at scan 128, and the header counts 128
// samples per channel instead of 256.
TEST_F(Acquisition, LargestAggregateTravelsAsTwoBlocks) {
    set_up_board(128, 1);
    dt_start_acquisition();
    ASSERT_EQ(dt_buffer_ready(), 1);
    dt_take_buffer();
    data_buffer* first = dt_next_block();
    data_buffer* second = dt_next_block();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(dt_next_block(), nullptr);
    for (data_buffer* block : {first, second}) {
        EXPECT_EQ(block->sample_count, 16384);
        EXPECT_EQ(block->header.samples_per_channel, 128);
        EXPECT_EQ(block->header.channel_count, 128);
        EXPECT_FLOAT_EQ(block->header.rate, 4000000.0f / 312 / 128);  // the rate read back from the board
        // The divider 312 gives about 100.16 samples per second per channel, so a block lasts
        // about 1.278 s, not 1.28 s.
        EXPECT_DOUBLE_EQ(block->duration, 128 / dt_channel_rate());
    }
    EXPECT_NE(first->board_buffer, second->board_buffer);
    expect_scan_order(*first, 128, 0);
    expect_scan_order(*second, 128, 128);
}

TEST_F(Acquisition, ExtendedBuffersAreCountedIntoTheDigitizerRecord) {
    for (int n : {1, 3, 7}) {
        SCOPED_TRACE(n);
        platform::board_reset();
        // The number must be set after the reset and before set_up_board, which is where the
        // buffers are counted.
        platform::settings().board.extended_buffers = n;
        set_up_board(16);
        EXPECT_EQ(dt_external_buffer_count(), n);
        EXPECT_EQ(dt_descriptor_record()->record.extended_buffers, n);
    }
}

TEST_F(Acquisition, NoExtendedMemoryIsNoErrorUntilTheBoardReportsAFault) {
    platform::settings().board.extended_buffers = 0;
    set_up_board(16);
    EXPECT_EQ(dt_external_buffer_count(), 0);
    dt_start_acquisition();
    // Setup and start succeed without extended buffers; the run ends only when the fault is met.
    // The loop polls until something is reported, and the take then exits with the message.
    EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR({
                    while (dt_buffer_ready() == 0) {
                    }
                    dt_take_buffer();
                }),
                ::testing::ExitedWithCode(1), "(^|\n)ERROR 116: ATLAB buffer overflow\\.\n$");
}

TEST_F(Acquisition, BoardFaultsStopTheRun) {
    struct fault_case {
        const char* what;
        void (*arrange)();
        const char* line;
    };
    const fault_case cases[] = {
        {"overrun", [] { platform::settings().faults.overflow_after = 2; }, "ERROR 116: ATLAB buffer overflow\\."},
        {"time-out", [] { platform::settings().faults.timeout_after = 2; },
         "ERROR 117: ATLAB user timeout exceeded on input\\."},
    };
    for (const fault_case& c : cases) {
        SCOPED_TRACE(c.what);
        platform::board_reset();
        platform::board_use_source(std::make_unique<testing_support::scripted_source>(ramp_code, 669040496.0));
        // Clears the fault of the previous case, so that only the one arranged next can end the
        // run.
        platform::settings().faults = {};
        c.arrange();
        set_up_board(16);
        dt_start_acquisition();
        EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR({
                        for (int i = 0; i < 10; ++i) {
                            // Ten takes are more than enough to reach a fault arranged after 2; if
                            // none came, the statement would finish and the exit test would fail.
                            while (dt_buffer_ready() == 0) {
                            }
                            dt_take_buffer();
                        }
                    }),
                    ::testing::ExitedWithCode(1), std::string("(^|\n)") + c.line + "\n$");
        // The exit happened in the child process, so here the conversion started above is still
        // running and has to be stopped.
        dt_stop_acquisition();
    }
}

// Polling is fatal both before the first start and after a stop; the successful poll in between
// shows that the error depends on the running conversion.
TEST_F(Acquisition, NoConversionInProgressStops) {
    set_up_board(16);
    EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR(dt_buffer_ready()), ::testing::ExitedWithCode(1),
                "(^|\n)ERROR 111: A/D error -- i/o not in progress\\.\n$");
    dt_start_acquisition();
    ASSERT_EQ(dt_buffer_ready(), 1);
    dt_stop_acquisition();
    EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR(dt_buffer_ready()), ::testing::ExitedWithCode(1),
                "(^|\n)ERROR 111: A/D error -- i/o not in progress\\.\n$");
}

TEST_F(Acquisition, BlocksThatCannotBeAllocatedStopWith115) {
    // These are the steps of set_up_board without the last one, because dt_size_buffers has to run
    // inside the exit test, where its allocation fails.
    dt_initialize_board();
    for (int16_t c = 0; c < 16; ++c) dt_add_channel(c, 0);
    dt_set_channel_blocksize(256);
    testing::internal::CaptureStdout();
    dt_configure_channels();
    testing::internal::GetCapturedStdout();
    // Fails the first and then the second allocation. The failure is armed in the child process,
    // so it does not carry over to the next round.
    for (uint64_t nth : {1, 2}) {
        EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR({
                        heap_fail_allocation(nth);
                        dt_size_buffers();
                    }),
                    ::testing::ExitedWithCode(1),
                    "(^|\n)ERROR 115: Unable to allocate buffer in DT_INITIALIZE_BUFFER\\.\n"
                    "Heaps have been dumped in dumpheap\\.@@@\n$");
    }
}

TEST_F(Acquisition, BankSwitchIsAWarningOnlyBehindMultiplexersThatLatch) {
    struct bank_case {
        int multiplexer;
        int channels;
        bool warned;
    };
    const char* warning = "WARNING: Bank switch occured on multiplexer\n";
    for (const bank_case& c : {bank_case{255, 16, false}, bank_case{1, 128, false}, bank_case{0, 128, true},
                               bank_case{8, 64, true}}) {
        SCOPED_TRACE(c.multiplexer);
        platform::board_reset();
        platform::board_use_source(std::make_unique<testing_support::scripted_source>(ramp_code, 669040496.0));
        platform::settings().board.model = c.multiplexer == 8 ? "DT2827" : "DT2821";
        // Raises the bank switch fault on each buffer, so the two buffers taken below give two
        // warnings where they are due.
        platform::settings().faults.bank_switch_every = 1;
        dt_reset_command_line();
        s_status_init();
        // Earlier cases have already written to the logs, so their text is remembered here and cut
        // from the front later.
        std::string log_before = log_text();
        set_up_board(c.channels, c.multiplexer);
        dt_start_acquisition();
        // The first buffer is taken quietly and the second with verbose on. Stdout shows the
        // warning only for the second, while the log and both counters must record the two of
        // them.
        for (int16_t v : {0, 1}) {
            verbose = v;
            ASSERT_EQ(dt_buffer_ready(), 1);
            testing::internal::CaptureStdout();
            dt_take_buffer();
            EXPECT_EQ(testing::internal::GetCapturedStdout(), c.warned && v ? warning : "");
            ASSERT_NE(dt_next_block(), nullptr);
        }
        verbose = 0;
        std::string logged = log_text().substr(log_before.size());
        int warnings = 0;
        for (size_t at = logged.find(warning); at != std::string::npos; at = logged.find(warning, at + 1)) ++warnings;
        EXPECT_EQ(warnings, c.warned ? 2 : 0);
        EXPECT_EQ(dt_bank_switch_count(), c.warned ? 2 : 0);
        EXPECT_EQ(s_bank_switch_count(), c.warned ? 2 : 0);
        dt_stop_acquisition();
    }
}

TEST_F(Acquisition, StartResetsOnlyMultiplexersThatLatch) {
    for (int multiplexer : {0, 1}) {
        SCOPED_TRACE(multiplexer);
        platform::board_reset();
        dt_reset_command_line();
        set_up_board(128, multiplexer);
        // Setup may reset the multiplexer too, so the count is taken just before the start and
        // only the difference is judged.
        int resets = platform::board_multiplexer().resets;
        dt_start_acquisition();
        EXPECT_EQ(platform::board_multiplexer().resets - resets, multiplexer == 0 ? 1 : 0);
        dt_stop_acquisition();
    }
}

}  // namespace

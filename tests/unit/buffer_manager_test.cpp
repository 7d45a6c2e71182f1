/*
 * Checks how samples from the board are turned into kept buffers, queued for the pre-event window
 * and moved to and from the PowerSTOR store. The fixture's start sets up the board and the buffer
 * manager, and each cycle then takes one buffer from a scripted source whose codes tell channel
 * and sample number, so misplaced data shows up. Walks through the queue use one position inside
 * the manager, begun by dm_first_buffer or dm_first_new_buffer and moved on by dm_next_buffer.
 * Further tests make the store or the heap fail and expect the matching error exit. The last test
 * compares the demultiplexing routines with each other.
 */
#include "acquisition/buffer_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "acquisition/board.h"
#include "display/status.h"
#include "foundation/stations.h"
#include "foundation/time_utils.h"
#include "platform/atlab/virtual_board.h"
#include "platform/dos/heap.h"
#include "platform/powerstor/powerstor.h"
#include "platform/settings/settings.h"
#include "session/session.h"
#include "acquisition_stack.h"
#include "test_support.h"
#include "scripted_source.h"

namespace {

constexpr double data_start = 669040496.0;  // 15 March 1991 12:34:56
// 128 channels at 100 per second take divider 312: each channel runs a little faster.
constexpr double rate_of_128 = 4000000.0 / 312 / 128;
// Length in seconds of one kept buffer of 128 channels, which holds 128 samples per channel: 128 x
// 128 x 312 / 4,000,000 = 1.277952.
constexpr double duration_of_128 = 128 / rate_of_128;

// Channel c's code at sample s: the channel in the high bits, the sample
// number (modulo 512) in the low ones.
int16_t ramp_code(uint16_t channel, uint64_t sample) {
    // Channel 3 at sample 5 gives 3 x 512 + 5 = 1541. The highest channel, 127, reaches 65535, so
    // the code just fits in 16 bits; from channel 64 on it is negative as an int16_t. The sample
    // part repeats after 512 samples.
    return static_cast<int16_t>(static_cast<uint16_t>((channel << 9) | (sample & 0x1FF)));
}

class BufferManager : public ::testing::Test {
protected:
    void SetUp() override {
        u_set_gmt();
        platform::settings().clock.calendar = platform::clock_kind::data;
        platform::settings().board.pacing = platform::pacing_kind::fast;
        platform::board_reset();
        // The source is installed after board_reset, and tests that reset the board again before
        // acquiring install it again in the same order.
        platform::board_use_source(std::make_unique<testing_support::scripted_source>(ramp_code, data_start));
        verbose = 0;
        dt_reset_command_line();
        s_status_init();
        st_set_network_name("NET");
        dm_set_defaults();
    }
    // Runs even when a failed assertion has left the test early. Acquisition is stopped before the
    // buffers are released, so no cycle can be using them.
    void TearDown() override {
        verbose = 0;
        dt_stop_acquisition();
        dm_release_all();
    }

    // 16 channels on the board's own inputs, or more behind a type-1 multiplexer.
    static void set_up_board(int channels, int32_t blocksize = 256, double rate = 100.0) {
        // Chosen before dt_initialize_board, which reads it. Up to 16 channels fit the board's own
        // inputs; beyond that a multiplexer is needed or the further channels would be refused.
        platform::settings().board.multiplexer = channels > 16 ? 1 : 255;
        dt_initialize_board();
        for (int c = 0; c < channels; ++c) dt_add_channel(static_cast<int16_t>(c), 0);
        dt_set_channel_blocksize(blocksize);
        dt_set_rate(rate);
        // Keeps the multiplexer report of dt_configure_channels out of the test output.
        testing::internal::CaptureStdout();
        dt_configure_channels();
        testing::internal::GetCapturedStdout();
        dt_size_buffers();
    }

    // The order matters: dm_initialize sizes the store from the channel layout and the pre-event
    // time, so both are set before it, and the start time is taken once acquisition runs.
    static void start(int channels, double pre_event_time, int32_t blocksize = 256, double rate = 100.0) {
        set_up_board(channels, blocksize, rate);
        dm_set_pre_event_time(pre_event_time);
        dm_initialize();
        dt_start_acquisition();
        dm_set_start_time();
    }

    // One cycle yields one kept buffer for up to 16384 samples and two for more, so counts per
    // cycle depend on the channels and the block size.
    static void cycle() {
        testing_support::take_next_buffer();
    }

    testing_support::scratch_directory dir;
};

// The kept buffer's samples are channel-major and come from the scans that
// start at first_scan.
void expect_channel_major(const data_buffer& k, uint16_t channels, uint64_t first_scan) {
    // With 16 channels and 4096 samples each channel has a run of 256, so channel 3's sample 5 is
    // found at 3 x 256 + 5 = 773.
    uint32_t per_channel = k.sample_count / channels;
    for (uint16_t c = 0; c < channels; ++c)
        for (uint32_t s = 0; s < per_channel; ++s)
            ASSERT_EQ(k.data[c * per_channel + s], ramp_code(c, first_scan + s)) << "channel " << c << " sample " << s;
}

// Collects the pointers first, so that a test can check how many there are before looking into
// them. It moves the manager's walking position and so must not be called in the middle of another
// walk.
std::vector<data_buffer*> kept_buffers_of_latest_cycle() {
    std::vector<data_buffer*> kept;
    for (data_buffer* k = dm_first_new_buffer(); k != nullptr; k = dm_next_buffer()) kept.push_back(k);
    return kept;
}

TEST_F(BufferManager, VerboseStoreStatistics) {
    struct stats_case {
        int channels;
        double pre_event_time;
        int extended_buffers;
        const char* printed;
    };
    // The printed values hang together. The upper limit is -(8 x extended buffers + 1), so 2
    // buffers give -17. With the 11 s window the needed size is chunks x blocks + 2: 1 x 6 + 2 = 8
    // and 4 x 6 + 2 = 26. Without a window it is 4.
    const stats_case cases[] = {
        {16, 11.0, 2,
         "PowerSTOR stats: \n low_limit, high_limit = 64, -17\n"
         " chunks_in_block, blocks_in_queue, needed_size = 1, 6, 8\n"},
        {16, 0.0, 4,
         "PowerSTOR stats: \n low_limit, high_limit = 64, -33\n"
         " chunks_in_block, blocks_in_queue, needed_size = 1, 1, 4\n"},
        {128, 11.0, 1,
         "PowerSTOR stats: \n low_limit, high_limit = 64, -9\n"
         " chunks_in_block, blocks_in_queue, needed_size = 4, 6, 26\n"},
    };
    for (const stats_case& c : cases) {
        SCOPED_TRACE(c.channels);
        platform::board_reset();
        dt_reset_command_line();
        platform::settings().board.extended_buffers = c.extended_buffers;
        set_up_board(c.channels);
        dm_set_pre_event_time(c.pre_event_time);
        verbose = 1;
        testing::internal::CaptureStdout();
        dm_initialize();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        // Closes the store, so that the second dm_initialize can open it again. That one runs with
        // verbose off and must print nothing.
        dm_release_all();
        verbose = 0;
        testing::internal::CaptureStdout();
        dm_initialize();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        dm_release_all();
    }
}

TEST_F(BufferManager, PreEventWindowSettlesTheQueue) {
    struct window_case {
        double pre_event_time;
        std::vector<int> counts;  // kept buffers after each cycle
    };
    // A buffer of 16 channels lasts 2.56 s, so the 11 s window settles at floor(11 / 2.56) + 2 = 6
    // buffers and an empty window at 2. Until then the count grows by one each cycle.
    const window_case cases[] = {
        {11.0, {1, 2, 3, 4, 5, 6, 6, 6, 6, 6, 6, 6}},
        {0.0, {1, 2, 2, 2, 2, 2}},
    };
    for (const window_case& c : cases) {
        SCOPED_TRACE(c.pre_event_time);
        platform::board_reset();
        platform::board_use_source(std::make_unique<testing_support::scripted_source>(ramp_code, data_start));
        dm_set_defaults();
        start(16, c.pre_event_time);
        for (size_t n = 0; n < c.counts.size(); ++n) {
            cycle();
            EXPECT_EQ(dm_buffer_count(), c.counts[n]) << "cycle " << n + 1;
        }
        dt_stop_acquisition();
        dm_release_all();
    }
    // The window of the last case outlives dm_release_all; only dm_set_defaults brings back the 11
    // seconds.
    EXPECT_EQ(dm_pre_event_time(), 0.0);
    dm_set_defaults();
    EXPECT_EQ(dm_pre_event_time(), 11.0);
}

TEST_F(BufferManager, BuffersOfEarlierCyclesSpanThePreEventWindow) {
    // An event may be declared in the first buffer of a cycle, so the buffers
    // kept from before it must span PreEventTime. With one buffer a cycle the
    // floor(PreEventTime / d) + 2 of the settled queue do; with two (more than
    // 16384 samples a cycle) the queue keeps one more unless the window is a
    // whole number of buffers.
    struct window_case {
        int channels;
        int32_t blocksize;
        double rate, pre_event_time;
        int settled;
    };
    // At 32 channels and 200 per second a buffer lasts 1.28 s: floor(7 / 1.28) + 2 = 7. With 128
    // channels at 50 per second there are two buffers of 2.56 s a cycle, so one more is kept:
    // floor(11 / 2.56) + 3 = 7.
    const window_case cases[] = {
        {16, 256, 100.0, 11.0, 6},   {32, 256, 200.0, 7.0, 7},   {128, 256, 100.0, 11.0, 11},
        {128, 256, 50.0, 11.0, 7},   {128, 256, 100.0, 5.0, 6},  {64, 512, 100.0, 11.0, 7},
        {32, 1024, 100.0, 20.0, 6},
    };
    for (const window_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels, " + std::to_string(c.blocksize) + " samples, " +
                     std::to_string(c.rate) + " per second, " + std::to_string(c.pre_event_time) + " s");
        platform::board_reset();
        platform::board_use_source(std::make_unique<testing_support::scripted_source>(ramp_code, data_start));
        dt_reset_command_line();
        dm_set_defaults();
        start(c.channels, c.pre_event_time, c.blocksize, c.rate);
        // Begins well above the window so that the first span measured replaces it.
        double shortest = c.pre_event_time + 100.0;  // span before a cycle, once the run is that long
        for (int n = 0; n < 3 * c.settled; ++n) {
            // Read before the cycle, because this is the earliest moment an event in the new data
            // can have. The oldest buffer is looked up after the cycle, when older ones have
            // already been dropped.
            const epoch_time cycle_start = dm_current_time();
            cycle();
            // Earlier in the run there is not yet enough data to fill the window, so those cycles
            // are left out.
            if (cycle_start - data_start >= c.pre_event_time)
                shortest = std::min(shortest, cycle_start - dm_first_buffer()->header.start_time);
        }
        EXPECT_GE(shortest, c.pre_event_time);
        EXPECT_EQ(dm_buffer_count(), c.settled);
        dt_stop_acquisition();
        dm_release_all();
    }
}

TEST_F(BufferManager, WithTwoBlocksPerCycleAndNoWindowOnlyTheLatestCycleIsKept) {
    start(128, 0.0);
    cycle();
    EXPECT_EQ(dm_buffer_count(), 2);
    cycle();
    ASSERT_EQ(dm_buffer_count(), 2);
    data_buffer* oldest = dm_first_buffer();
    ASSERT_NE(oldest, nullptr);
    // The two buffers of the first cycle are gone, so the oldest begins two buffer lengths, about
    // 2.556 s, after the start. It is therefore also the first buffer of the latest cycle.
    EXPECT_NEAR(oldest->header.start_time, data_start + 2 * duration_of_128, 1e-6);
    EXPECT_EQ(oldest, dm_first_new_buffer());
}

TEST_F(BufferManager, KeptBuffersAreChannelMajorAndStampedByTheSampleClock) {
    struct stamp_case {
        int channels;
        uint32_t per_block;  // samples per channel in one kept buffer
        double duration;
        size_t blocks_per_cycle;
    };
    // 16 channels x 256 samples stay in one buffer of 4096 samples, lasting 2.56 s. 128 channels x
    // 256 make 32768 samples, which are split into two buffers of 128 samples per channel.
    for (const stamp_case& c : {stamp_case{16, 256, 2.56, 1}, stamp_case{128, 128, duration_of_128, 2}}) {
        SCOPED_TRACE(c.channels);
        platform::board_reset();
        platform::board_use_source(std::make_unique<testing_support::scripted_source>(ramp_code, data_start));
        dt_reset_command_line();
        dm_set_defaults();
        start(c.channels, 11.0);
        EXPECT_EQ(dm_current_time(), data_start);
        // Moved on by each buffer's own duration, in the same steps as the manager's clock, so
        // start times can be compared exactly. The elapsed time is worked out by multiplication
        // instead and needs a tolerance.
        epoch_time expected_start = data_start;
        uint64_t scan = 0;
        for (int n = 0; n < 8; ++n) {
            cycle();
            std::vector<data_buffer*> kept = kept_buffers_of_latest_cycle();
            ASSERT_EQ(kept.size(), c.blocks_per_cycle);
            for (data_buffer* k : kept) {
                EXPECT_EQ(k->state, buffer_new);
                EXPECT_EQ(k->sample_count, c.per_block * c.channels);
                EXPECT_DOUBLE_EQ(k->duration, c.duration);
                EXPECT_EQ(k->header.start_time, expected_start);
                EXPECT_EQ(k->header.start_field12, 0);
                EXPECT_EQ(k->header.channel_count, c.channels);
                EXPECT_EQ(k->header.samples_per_channel, static_cast<int32_t>(c.per_block));
                // In bytes, two per sample: 8192 for 16 channels and 32768 for 128.
                EXPECT_EQ(k->tag.data_length, static_cast<int32_t>(c.per_block * c.channels * 2));
                // Reads exactly three characters and so does not depend on a terminator in the
                // header field.
                EXPECT_EQ(std::string(k->header.network, 3), "NET");
                expect_channel_major(*k, static_cast<uint16_t>(c.channels), scan);
                expected_start += k->duration;
                scan += c.per_block;
            }
            // After a cycle the manager's time is the end of the last kept buffer, which is where
            // the next one will begin.
            EXPECT_EQ(dm_current_time(), expected_start);
            EXPECT_NEAR(dm_elapsed_time(), (n + 1) * c.blocks_per_cycle * c.duration, 1e-6);
        }
        dt_stop_acquisition();
        dm_release_all();
    }
}

TEST_F(BufferManager, WalkingFromTheOldestReadsEachStoredBufferBack) {
    start(16, 11.0);
    for (int n = 0; n < 10; ++n) cycle();
    ASSERT_EQ(dm_buffer_count(), 6);

    // Only the latest cycle's buffer is in memory.
    std::vector<int16_t> states;
    for (data_buffer* k = dm_first_new_buffer(); k != nullptr; k = dm_next_buffer()) states.push_back(k->state);
    EXPECT_EQ(states, std::vector<int16_t>{buffer_new});

    // Ten cycles have run and six buffers are left, so four were dropped and the oldest begins at
    // scan 4 x 256 = 1024, which is 10.24 s after the start.
    const uint64_t oldest_scan = (10 - 6) * 256;
    int16_t* previous_memory = nullptr;
    int walked = 0;
    for (data_buffer* k = dm_first_buffer(); k != nullptr; k = dm_next_buffer(), ++walked) {
        SCOPED_TRACE(walked);
        // A walk must not hand out a buffer whose samples are still only in the store; it is read
        // back before the pointer is returned.
        EXPECT_NE(k->state, buffer_stored);
        expect_channel_major(*k, 16, oldest_scan + walked * 256);
        EXPECT_NEAR(k->header.start_time, data_start + (oldest_scan + walked * 256) / 100.0, 1e-6);
        // Buffers read back share one piece of memory, so the samples of one are overwritten when
        // the walk goes on to the next. The latest cycle's buffer is in state buffer_new and has
        // memory of its own.
        if (previous_memory != nullptr && k->state == buffer_resident) {
            EXPECT_EQ(k->data, previous_memory);
        }
        previous_memory = k->data;
    }
    EXPECT_EQ(walked, 6);

    // The walk took no memory from the latest cycle's buffer.
    data_buffer* newest = dm_first_new_buffer();
    ASSERT_NE(newest, nullptr);
    EXPECT_EQ(newest->state, buffer_new);
    expect_channel_major(*newest, 16, 9 * 256);
}

TEST_F(BufferManager, NoAllocationPerCycleOnceSettled) {
    // Covers one and two buffers a cycle, each with and without walks, because walking needs
    // memory for reading buffers back.
    for (int channels : {16, 128}) {
        for (bool walking : {false, true}) {
            SCOPED_TRACE(std::to_string(channels) + (walking ? " walking" : ""));
            platform::board_reset();
            platform::board_use_source(std::make_unique<testing_support::scripted_source>(ramp_code, data_start));
            dt_reset_command_line();
            dm_set_defaults();
            start(channels, 11.0);
            auto one_cycle = [walking] {
                cycle();
                if (!walking) return;
                // The loop bodies are empty because the walk itself is what matters: the first
                // stays in the latest cycle, the second goes through the whole queue and reads
                // stored buffers back.
                for (data_buffer* k = dm_first_new_buffer(); k != nullptr; k = dm_next_buffer()) {
                }
                for (data_buffer* k = dm_first_buffer(); k != nullptr; k = dm_next_buffer()) {
                }
            };
            // Twelve cycles are more than either queue needs to settle, at 6 and 11 buffers, so
            // whatever is allocated once has been allocated by now.
            for (int n = 0; n < 12; ++n) one_cycle();
            uint64_t allocations = heap_allocation_count();
            size_t in_use = heap_blocks_in_use();
            for (int n = 0; n < 10; ++n) one_cycle();
            // The allocation count would reveal memory that is freed and allocated again each
            // cycle, which the number of blocks in use alone would not show.
            EXPECT_EQ(heap_allocation_count(), allocations);
            EXPECT_EQ(heap_blocks_in_use(), in_use);
            dt_stop_acquisition();
            dm_release_all();
        }
    }
}

TEST_F(BufferManager, ReleaseAllGivesBackEveryBlockAndClosesTheStore) {
    set_up_board(16);
    // Counted after the board has its own buffers and before dm_initialize, so that the difference
    // is what the buffer manager holds.
    size_t in_use = heap_blocks_in_use();
    dm_initialize();
    dt_start_acquisition();
    dm_set_start_time();
    for (int n = 0; n < 9; ++n) cycle();
    // Reads stored buffers back, so that the memory used for this is also among the blocks that
    // must be released.
    for (data_buffer* k = dm_first_buffer(); k != nullptr; k = dm_next_buffer()) {
    }
    EXPECT_GT(heap_blocks_in_use(), in_use);
    dm_release_all();
    EXPECT_EQ(heap_blocks_in_use(), in_use);
    EXPECT_EQ(dm_buffer_count(), 0);
    EXPECT_EQ(dm_first_buffer(), nullptr);
    EXPECT_EQ(dm_first_new_buffer(), nullptr);
    uint32_t handle = 0;
    EXPECT_EQ(stor_new_heap(&handle), 3);  // not open any more
}

std::string store_error_line(int code) {
    // Store statuses 1 to 11 map to errors 142 to 152, and code - 142 is the index here: status 4
    // gives 145, the fourth message. The texts are already escaped for the pattern, and the last
    // has no full stop. A code outside this range would index past the table.
    static const char* const messages[] = {
        "PowrSTOR initialization is invalid\\.",     "PowrSTOR initialization data is bad\\.",
        "PowrSTOR is not initialized\\.",            "Not enough memory available to PowrSTOR\\.",
        "PowrSTOR file error\\.",                    "PowrSTOR expanded memory error\\.",
        "PowrSTOR extended memory error\\.",         "PowrSTOR address is invalid\\.",
        "No more memory available to PowrSTOR\\.",   "PowrSTOR heap is invalid\\.",
        "No more heaps available to PowrSTOR",
    };
    return "(^|\n)ERROR " + std::to_string(code) + ": " + messages[code - 142] + "\n$";
}

TEST_F(BufferManager, EveryStoreStatusOfTheOpeningStopsWithItsError) {
    set_up_board(16);
    for (int status = 1; status <= 11; ++status) {
        SCOPED_TRACE(status);
        platform::settings().faults.store_status = status;
        platform::settings().faults.store_operation = "initialize";
        // The store is opened in the child only, so the parent can go on to the next status with
        // the store still closed.
        EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR(dm_initialize()), ::testing::ExitedWithCode(1),
                    store_error_line(141 + status));
    }
}

TEST_F(BufferManager, StoreFaultsWhileKeepingBuffersStop) {
    struct fault_case {
        const char* operation;
        int status;
        int after;
    };
    for (const fault_case& c : {fault_case{"new_heap", 11, 0}, fault_case{"new_heap", 9, 3},
                                fault_case{"set_size", 4, 0}, fault_case{"write", 8, 2}}) {
        SCOPED_TRACE(std::string(c.operation) + " " + std::to_string(c.status));
        start(16, 11.0);
        // The fault is set after start, so the opening of the store goes through and the failure
        // falls in the cycles run by the child.
        platform::settings().faults.store_status = c.status;
        platform::settings().faults.store_operation = c.operation;
        platform::settings().faults.store_after = static_cast<uint32_t>(c.after);
        EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR({
                        for (int n = 0; n < 10; ++n) cycle();
                    }),
                    ::testing::ExitedWithCode(1), store_error_line(141 + c.status));
        // Cleared before the release, so that the parent's own clean-up does not meet the fault.
        // The board, its source and the command line values are then renewed for the next start.
        platform::settings().faults = {};
        dt_stop_acquisition();
        dm_release_all();
        platform::board_reset();
        platform::board_use_source(std::make_unique<testing_support::scripted_source>(ramp_code, data_start));
        dt_reset_command_line();
    }
}

TEST_F(BufferManager, StoreFaultWhileReadingBackStops) {
    start(16, 11.0);
    // Four cycles leave three buffers in the store and the newest in memory. Status 10 on reading
    // therefore does not touch dm_first_new_buffer but stops dm_first_buffer with 141 + 10 = 151.
    for (int n = 0; n < 4; ++n) cycle();
    platform::settings().faults.store_status = 10;
    platform::settings().faults.store_operation = "read";
    EXPECT_EQ(dm_first_new_buffer()->state, buffer_new);  // no read needed
    EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR(dm_first_buffer()), ::testing::ExitedWithCode(1), store_error_line(151));
}

TEST_F(BufferManager, HeapExhaustionWhileKeepingBuffersStopsWith100) {
    start(16, 11.0);
    // Keeping the first buffer takes at least three allocations, and whichever of them fails must
    // lead to the same error. Each try runs in a child, so the parent's queue is still empty for
    // the next one.
    for (uint64_t nth : {1, 2, 3}) {
        EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR({
                        heap_fail_allocation(nth);
                        cycle();
                    }),
                    ::testing::ExitedWithCode(1),
                    "(^|\n)ERROR 100: Unable to allocate storage in DM_GET_NEW_BUFFER\\.\n"
                    "Heaps have been dumped in dumpheap\\.@@@\n$");
    }
}

}  // namespace

namespace {

// Every tiled copy against the plain loop, and the plain loop against the
// layout itself (sample s of channel c comes from scan s, position c), for
// every shape a board can deliver; the guard words past the end must stay
// untouched. The AVX2 and AVX-512 forms are tried where the processor has them.
TEST(Demultiplex, TiledCopiesMatchThePlainLoopForEveryShape) {
    using copy = void (*)(const int16_t*, int16_t*, uint16_t, uint16_t);
    // The name goes into the failure message, since the forms share one signature and are called
    // in the same loop.
    struct form {
        const char* name;
        copy run;
    };
    std::vector<form> forms = {{"dm_demultiplex", dm_demultiplex}, {"SSE2 tiles", dm_demultiplex_tiles}};
    // Running these instructions on a processor without them would end the test program, so the
    // form is added only after asking. The AVX-512 form asks for two features, because operations
    // on 16-bit elements belong to BW and not to F.
    if (__builtin_cpu_supports("avx2")) forms.push_back({"AVX2 tiles", dm_demultiplex_tiles_avx2});
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw"))
        forms.push_back({"AVX-512 tiles", dm_demultiplex_tiles_avx512});
    // A fixed seed gives the same samples in each run, so a failure can be repeated.
    std::mt19937 random(20261222);
    std::uniform_int_distribution<int> code(-32768, 32767);
    constexpr int16_t guard = 0x5a5a;
    for (uint32_t channels = 1; channels <= 128; channels *= 2) {
        // The limit of 32768 samples keeps the count within the uint16_t parameter of the copies.
        // At 128 channels it allows up to 256 samples per channel.
        for (uint32_t per_channel = 1; per_channel <= 2048 && channels * per_channel <= 32768; per_channel *= 2) {
            const uint32_t samples = channels * per_channel;
            std::vector<int16_t> source(samples);
            for (int16_t& v : source) v = static_cast<int16_t>(code(random));
            std::vector<int16_t> plain(samples + 8, guard);
            dm_demultiplex_reference(source.data(), plain.data(), static_cast<uint16_t>(samples),
                                     static_cast<uint16_t>(channels));
            SCOPED_TRACE(testing::Message() << channels << " channels of " << per_channel << " samples");
            // With 4 channels of 2 samples, sample 1 of channel 1 is at 1 x 4 + 1 = 5 in the
            // source and must land at 1 x 2 + 1 = 3.
            for (uint32_t c = 0; c < channels; ++c)
                for (uint32_t s = 0; s < per_channel; ++s)
                    ASSERT_EQ(plain[c * per_channel + s], source[s * channels + c]) << "channel " << c << " sample " << s;
            for (const form& f : forms) {
                // Filled with the guard value, so a sample the copy leaves out also differs from
                // the plain result, unless it happens to equal the guard. Comparing whole vectors
                // takes in the 8 words past the end.
                std::vector<int16_t> fast(samples + 8, guard);
                f.run(source.data(), fast.data(), static_cast<uint16_t>(samples), static_cast<uint16_t>(channels));
                ASSERT_EQ(fast, plain) << f.name;
            }
        }
    }
}

}  // namespace

#include "detection/trigger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "acquisition/board.h"
#include "acquisition/buffer_manager.h"
#include "acquisition/buffers.h"
#include "display/status.h"
#include "foundation/stations.h"
#include "foundation/time_utils.h"
#include "platform/dos/dos.h"
#include "platform/dos/heap.h"
#include "platform/atlab/virtual_board.h"
#include "platform/settings/settings.h"
#include "session/session.h"
#include "acquisition_stack.h"
#include "test_support.h"
#include "scripted_source.h"

namespace {

constexpr double start_clock = 669040496.5;

// The trigger's parameter state with the data clock, so that every stamp is known.
// Fields of the packed records are compared as values (+x): a reference to one may be misaligned.
class TriggerParameters : public ::testing::Test {
protected:
    void SetUp() override {
        platform::settings().clock.calendar = platform::clock_kind::data;
        dos_set_data_clock(start_clock);
        testing_support::write_file(scratch.file("STATION.@@@"), "");
        u_set_gmt();
        st_init();
        s_status_init();
        t_init_event_params();
        t_init_trigger_params();
    }
    testing_support::scratch_directory scratch;
};

TEST_F(TriggerParameters, InitialisersFillTagsDefaultsAndStamps) {
    const trigger_params_block& t = *t_trigger_params();
    EXPECT_EQ(+t.tag.sync, 'S');
    EXPECT_EQ(+t.tag.record_id, trigger_params_rec_id);
    EXPECT_EQ(+t.tag.record_length, 36);
    EXPECT_EQ(std::string(t.record.network, 4), "OBSV");
    EXPECT_EQ(+t.record.changed, start_clock);
    EXPECT_EQ(+t.record.unused24, -32767.0F);
    EXPECT_EQ(+t.record.x, 'x');
    EXPECT_EQ(+t.record.unused33, '_');
    EXPECT_EQ(+t.record.unused34, -32767);

    const event_params_block& e = *t_event_params();
    EXPECT_EQ(+e.tag.record_id, event_params_rec_id);
    EXPECT_EQ(+e.tag.record_length, 32);
    EXPECT_EQ(std::string(e.record.network, 4), "OBSV");
    EXPECT_EQ(+e.record.changed, start_clock);
    EXPECT_EQ(+e.record.unused18, -32767);
    EXPECT_EQ(+e.record.x, 'x');
    EXPECT_EQ(+e.record.unused29, '_');
    EXPECT_EQ(+e.record.unused30, -32767);

    EXPECT_EQ(t_autotrigger(), 1);
    EXPECT_EQ(s_mode_bits(), status_asleep | status_autotriggering);
    EXPECT_EQ(t_event_active(), 0);
    EXPECT_EQ(t_event_start(), 0.0);
    EXPECT_EQ(t_first_channel(), nullptr);
}

TEST_F(TriggerParameters, SettersStampTheirRecordExceptTheWindows) {
    struct setter_case {
        const char* name;
        void (*set)();
        bool trigger_record;
        bool stamped;
    };
    const setter_case cases[] = {
        {"alpha", [] { t_set_critical_alpha(20); }, true, true},
        {"beta", [] { t_set_critical_beta(6); }, true, true},
        {"confirmation", [] { t_set_trigger_confirmation_count(40); }, true, true},
        {"nu", [] { t_set_critical_nu(4); }, true, true},
        {"time limit", [] { t_set_trigger_time_limit(10.0); }, true, true},
        {"gamma", [] { t_set_critical_gamma(3); }, false, true},
        {"mu", [] { t_set_critical_mu(2); }, false, true},
        {"continuation", [] { t_set_event_continuation_count(20); }, false, true},
        {"min time", [] { t_set_min_event_time(10.0); }, false, true},
        {"max time", [] { t_set_max_event_time(100.0); }, false, true},
        {"sta window", [] { t_set_sta_window(8); }, true, false},
        {"lta window", [] { t_set_lta_window(1024); }, true, false},
    };
    double now = start_clock;
    for (const auto& c : cases) {
        double trigger_before = t_trigger_params()->record.changed;
        double event_before = t_event_params()->record.changed;
        now += 1.25;
        dos_set_data_clock(now);
        c.set();
        double expected = c.stamped ? now : (c.trigger_record ? trigger_before : event_before);
        EXPECT_EQ(+(c.trigger_record ? t_trigger_params()->record.changed : t_event_params()->record.changed), expected)
            << c.name;
        // The other record is never stamped.
        EXPECT_EQ(+(c.trigger_record ? t_event_params()->record.changed : t_trigger_params()->record.changed),
                  c.trigger_record ? event_before : trigger_before)
            << c.name;
    }
    const trigger_params_block& t = *t_trigger_params();
    EXPECT_EQ(+t.record.critical_alpha, 20);
    EXPECT_EQ(+t.record.critical_beta, 6);
    EXPECT_EQ(+t.record.trigger_confirmation_count, 40);
    EXPECT_EQ(+t.record.critical_nu, 4);
    EXPECT_EQ(+t.record.trigger_time_limit, 10.0F);
    const event_params_rec& e = t_event_params()->record;
    EXPECT_EQ(+e.critical_gamma, 3);
    EXPECT_EQ(+e.critical_mu, 2);
    EXPECT_EQ(+e.event_continuation_count, 20);
    EXPECT_EQ(+e.min_event_time, 10.0F);
    EXPECT_EQ(+e.max_event_time, 100.0F);
}

TEST_F(TriggerParameters, WindowShiftIsTheExactLogarithmOfEveryPowerOfTwo) {
    for (int16_t shift = 0; shift <= 14; ++shift) {
        auto n = static_cast<int16_t>(1 << shift);
        t_set_sta_window(n);
        t_set_lta_window(n);
        EXPECT_EQ(+t_trigger_params()->record.sta_window, n);
        EXPECT_EQ(+t_trigger_params()->sta_shift, shift) << n;
        EXPECT_EQ(+t_trigger_params()->record.lta_window, n);
        EXPECT_EQ(+t_trigger_params()->lta_shift, shift) << n;
    }
}

TEST_F(TriggerParameters, WindowsThatAreNotPowersOfTwoStop) {
    const int16_t bad[] = {0, 3, 100, -16, -32768};
    for (int16_t n : bad) {
        EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR(t_set_lta_window(n)), ::testing::ExitedWithCode(1),
                    "ERROR 137: LTA window size must be a power of two.")
            << n;
        EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR(t_set_sta_window(n)), ::testing::ExitedWithCode(1),
                    "ERROR 138: STA window size must be a power of two.")
            << n;
    }
}

TEST_F(TriggerParameters, NetworkGoesIntoBothRecordsPaddedAndStamped) {
    dos_set_data_clock(start_clock + 3.0);
    t_set_network("ABCDEF");
    EXPECT_EQ(std::string(t_trigger_params()->record.network, 4), "ABCD");
    EXPECT_EQ(std::string(t_event_params()->record.network, 4), "ABCD");
    t_set_network("XY");
    EXPECT_EQ(std::string(t_trigger_params()->record.network, 4), std::string("XY\0\0", 4));
    EXPECT_EQ(std::string(t_event_params()->record.network, 4), std::string("XY\0\0", 4));
    EXPECT_EQ(+t_trigger_params()->record.changed, start_clock + 3.0);
    EXPECT_EQ(+t_event_params()->record.changed, start_clock + 3.0);
}

TEST_F(TriggerParameters, AutotriggerSetterKeepsTheStatusBitButTheToggleLeavesItToTheKey) {
    t_set_autotrigger(0);
    EXPECT_EQ(t_autotrigger(), 0);
    EXPECT_EQ(s_mode_bits(), status_asleep);
    t_set_autotrigger(1);
    EXPECT_EQ(s_mode_bits(), status_asleep | status_autotriggering);
    t_toggle_autotrigger();
    EXPECT_EQ(t_autotrigger(), 0);
    EXPECT_EQ(s_mode_bits(), status_asleep | status_autotriggering);
    t_toggle_autotrigger();
    EXPECT_EQ(t_autotrigger(), 1);
    t_set_autotrigger(5);
    t_toggle_autotrigger();
    EXPECT_EQ(t_autotrigger(), 0);
}

TEST_F(TriggerParameters, ChannelEntriesInStatementOrder) {
    t_set_trigger(0, 1);
    t_set_trigger(1, 0);
    t_set_trigger(2, 1);
    channel_trigger_entry* first = t_first_channel();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(+first->channel, 0);
    EXPECT_EQ(+first->spare, 0);
    EXPECT_EQ(+first->quiet_level, 1);
    EXPECT_EQ(+first->tag.record_id, channel_trigger_rec_id);
    EXPECT_EQ(+first->tag.record_length, 32);
    EXPECT_EQ(+first->record.sta, 0);
    EXPECT_EQ(+first->record.lta, 30);
    EXPECT_EQ(+first->record.state, 0);
    EXPECT_EQ(+first->record.sta_at_trigger, -32767);
    EXPECT_EQ(+first->record.lta_at_trigger, -32767);
    EXPECT_EQ(+first->record.unused22, -32767);
    EXPECT_EQ(+first->record.trigger_time, -2147472000.0);
    EXPECT_EQ(+first->record.id.component, '_');  // no station entry for the channel
    channel_trigger_entry* second = t_next_channel();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(+second->channel, 2);
    EXPECT_EQ(t_next_channel(), nullptr);
    EXPECT_EQ(t_find_channel(2), second);
    EXPECT_EQ(t_find_channel(1), nullptr);

    EXPECT_EQ(t_channel_mark(1), 0);
    EXPECT_EQ(t_channel_mark(0), 1);
    second->record.state = 2;
    EXPECT_EQ(t_channel_mark(2), 3);

    size_t blocks = heap_blocks_in_use();
    t_init_trigger_params();
    EXPECT_EQ(t_first_channel(), nullptr);
    EXPECT_EQ(heap_blocks_in_use(), blocks - 4);  // two entries and their two list nodes
}

TEST_F(TriggerParameters, NoStorageForAnEntryIsError139) {
    EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR({
                    heap_fail_allocation(1);
                    t_set_trigger(0, 1);
                }),
                ::testing::ExitedWithCode(1), "ERROR 139: Unable to allocate storage in T_SET_TRIGGER.");
}

// The detector read literally from its description: wide integers folded
// back to 16 bits after every operation, shifts as floor division, ratios as
// truncating division.
int fold16(long long v) { return static_cast<int>(((v % 65536) + 65536 + 32768) % 65536) - 32768; }

long long floor_shift(long long v, int shift) {
    const long long d = 1LL << shift;
    return v >= 0 ? v / d : -((-v + d - 1) / d);
}

struct reference_channel {
    int sta = 0;
    int lta = 30;
    int quiet = 1;
    int sta_at = -32767;
    int lta_at = -32767;
    int state = 0;  // not 0: a counted trigger holds the quiet level
};

struct reference_params {
    int zero = 2048;  // the code of zero volts
    int sta_shift = 4;
    int lta_shift = 8;
    int alpha = 15;
    int beta = 5;
    int confirmation = 30;
    int gamma = 2;
    int continuation = 30;
};

void reference_averages(reference_channel& c, const reference_params& p, int16_t sample, int* x_out) {
    const int difference = fold16(sample - p.zero);
    const int x = fold16(difference < 0 ? -difference : difference);
    c.sta = fold16(c.sta + floor_shift(fold16(x - c.sta), p.sta_shift));
    c.lta = fold16(c.lta + floor_shift(fold16(c.sta - c.lta), p.lta_shift));
    if (c.lta < 30) c.lta = 30;
    *x_out = x;
}

int reference_scan(reference_channel& c, const reference_params& p, const int16_t* samples, int n, int* trig) {
    int triggered = 0;
    *trig = 0;
    if (n <= 1) return 0;
    for (int i = 1; i < n; ++i) {
        int x = 0;
        reference_averages(c, p, samples[i], &x);
        if (triggered == 0) {
            if (c.state == 0) {
                c.quiet = fold16(c.quiet + floor_shift(fold16(x - c.quiet), 8));
                if (c.quiet < 1) c.quiet = 1;
            }
            if (fold16(c.sta / c.lta) <= p.alpha) continue;
            triggered = 1;
            *trig = i;
            c.sta_at = c.sta;
            c.lta_at = c.lta;
        }
        if (static_cast<unsigned>((i - *trig) & 0xFFFF) <= static_cast<unsigned>(p.confirmation & 0xFFFF) &&
            fold16(c.sta / c.lta_at) < p.beta)
            triggered = 0;
    }
    return triggered;
}

int reference_continuation(reference_channel& c, const reference_params& p, const int16_t* samples, int n) {
    int continues = 0;
    int last_low = 0;
    if (n <= 1) return 0;
    for (int i = 1; i < n; ++i) {
        int x = 0;
        reference_averages(c, p, samples[i], &x);
        if (continues != 0) continue;
        if (static_cast<unsigned>((i - last_low) & 0xFFFF) > static_cast<unsigned>(p.continuation & 0xFFFF))
            continues = 1;
        else if (fold16(c.sta / c.lta_at) < p.gamma)
            last_low = i;
    }
    return continues;
}

reference_channel reference_of(const channel_trigger_entry& e) {
    return {e.record.sta, e.record.lta, e.quiet_level, e.record.sta_at_trigger, e.record.lta_at_trigger,
            e.record.state};
}

void expect_matches(const channel_trigger_entry& e, const reference_channel& c, const std::string& where) {
    EXPECT_EQ(+e.record.sta, c.sta) << where;
    EXPECT_EQ(+e.record.lta, c.lta) << where;
    EXPECT_EQ(+e.quiet_level, c.quiet) << where;
    EXPECT_EQ(+e.record.sta_at_trigger, c.sta_at) << where;
    EXPECT_EQ(+e.record.lta_at_trigger, c.lta_at) << where;
}

// A block of n samples at the zero level, with `amplitude` added from sample
// `from` (up to `to`, exclusive).
std::vector<int16_t> step_block(int n, int from, int amplitude, int to = -1) {
    std::vector<int16_t> block(static_cast<size_t>(n), 2048);
    for (int i = from; i < (to < 0 ? n : to); ++i) block[static_cast<size_t>(i)] = static_cast<int16_t>(2048 + amplitude);
    return block;
}

// One triggering channel, with the default parameters.
class TriggerScan : public TriggerParameters {
protected:
    void SetUp() override {
        TriggerParameters::SetUp();
        t_set_trigger(0, 1);
        entry = t_first_channel();
        ASSERT_NE(entry, nullptr);
    }
    int16_t scan(const std::vector<int16_t>& block) {
        return t_scan_channel(entry, block.data(), static_cast<int32_t>(block.size()), 2048);
    }
    channel_trigger_entry* entry = nullptr;
};

TEST_F(TriggerScan, ZeroLevelKeepsTheAveragesAtRest) {
    std::vector<int16_t> block(256, 2048);
    block[0] = -1;  // sample 0 of a block is not used
    for (int n = 0; n < 40; ++n) EXPECT_EQ(scan(block), 0);
    EXPECT_EQ(+entry->record.sta, 0);
    EXPECT_EQ(+entry->record.lta, 30);
    EXPECT_EQ(+entry->quiet_level, 1);
    EXPECT_EQ(t_trig_index(), 0);
    // The trigger values are left to t_detect while nothing triggers.
    EXPECT_EQ(+entry->record.sta_at_trigger, -32767);
    EXPECT_EQ(+entry->record.lta_at_trigger, -32767);
}

TEST_F(TriggerScan, StepTriggersAtTheFirstSampleAboveAlpha) {
    const std::vector<int16_t> block = step_block(256, 100, 1500);
    reference_channel c;
    int expected_index = 0;
    EXPECT_EQ(reference_scan(c, {}, block.data(), 256, &expected_index), 1);
    ASSERT_EQ(expected_index, 107);  // 7 samples after the step, sta 601 over lta 36

    EXPECT_EQ(scan(block), 1);
    EXPECT_EQ(t_trig_index(), 107);
    EXPECT_EQ(+entry->record.sta_at_trigger, 601);
    EXPECT_EQ(+entry->record.lta_at_trigger, 36);
    expect_matches(*entry, c, "step");

    // One sample short of the trigger the ratio is exactly 15: not yet.
    t_init_trigger_params();
    t_set_trigger(0, 1);
    entry = t_first_channel();
    EXPECT_EQ(scan(step_block(107, 100, 1500)), 0);
    EXPECT_EQ(entry->record.sta / entry->record.lta, 15);
    EXPECT_EQ(t_trig_index(), 0);
}

// A single spike of 8000 triggers on the sample itself (sta 500 over lta 31)
// and falls below critical_beta 18 samples later: inside the default window
// of 30, so it is cancelled; a window that ends before the fall keeps it.
TEST_F(TriggerScan, SpikeIsCancelledWithinTheConfirmationWindow) {
    const std::vector<int16_t> spike = step_block(256, 40, 8000, 41);
    reference_params long_window;
    long_window.confirmation = 1000;
    int cancelled_at = 0;
    for (int n = 42; n <= 256 && cancelled_at == 0; ++n) {
        reference_channel probe;
        int index = 0;
        if (reference_scan(probe, long_window, spike.data(), n, &index) == 0 && index == 40) cancelled_at = n - 1;
    }
    ASSERT_EQ(cancelled_at, 58);

    struct window_case {
        int16_t confirmation;
        int16_t triggered;
    };
    const window_case cases[] = {
        {30, 0}, {18, 0}, {17, 1}, {0, 1},
        {-1, 0},  // the window is compared unsigned: 65535 samples
    };
    for (const window_case& w : cases) {
        t_init_trigger_params();
        t_set_trigger(0, 1);
        entry = t_first_channel();
        t_set_trigger_confirmation_count(w.confirmation);
        EXPECT_EQ(scan(spike), w.triggered) << w.confirmation;
        EXPECT_EQ(t_trig_index(), 40) << w.confirmation;  // a cancelled trigger keeps its index
        EXPECT_EQ(+entry->record.sta_at_trigger, 500) << w.confirmation;
        EXPECT_EQ(+entry->record.lta_at_trigger, 31) << w.confirmation;
    }
}

TEST_F(TriggerScan, CancelledTriggerIsReplacedByALaterOne) {
    std::vector<int16_t> block = step_block(512, 40, 8000, 41);
    for (size_t i = 200; i < block.size(); ++i) block[i] = 2048 + 1500;
    reference_channel c;
    int expected_index = 0;
    EXPECT_EQ(reference_scan(c, {}, block.data(), 512, &expected_index), 1);
    EXPECT_GT(expected_index, 200);

    EXPECT_EQ(t_scan_channel(entry, block.data(), 512, 2048), 1);
    EXPECT_EQ(t_trig_index(), expected_index);
    expect_matches(*entry, c, "re-trigger");
    // Each block starts untriggered: the next one finds nothing of the old trigger.
    EXPECT_EQ(scan(std::vector<int16_t>(64, 2048)), 0);
    EXPECT_EQ(t_trig_index(), 0);
}

TEST_F(TriggerScan, QuietLevelFollowsOnlyWhileUntriggeredAndNeverBelowOne) {
    const std::vector<int16_t> loud(257, 2048 + 1500);
    // Triggered at sample 8: the level stops there for the rest of the block.
    EXPECT_EQ(scan(loud), 1);
    ASSERT_EQ(t_trig_index(), 8);
    reference_channel up_to_trigger;
    int index = 0;
    reference_scan(up_to_trigger, {}, loud.data(), 9, &index);
    EXPECT_EQ(+entry->quiet_level, up_to_trigger.quiet);
    // While its trigger is counted the channel keeps that level in every
    // block, untriggered or not; idle again, it follows once more.
    entry->record.state = 1;
    scan(loud);
    EXPECT_EQ(+entry->quiet_level, up_to_trigger.quiet);
    entry->record.state = 0;
    EXPECT_EQ(scan(loud), 0);
    EXPECT_GT(+entry->quiet_level, 10 * up_to_trigger.quiet);

    t_init_trigger_params();
    t_set_trigger(0, 1);
    entry = t_first_channel();
    t_set_critical_alpha(32767);
    EXPECT_EQ(scan(loud), 0);
    reference_params never;
    never.alpha = 32767;
    reference_channel untriggered;
    reference_scan(untriggered, never, loud.data(), 257, &index);
    EXPECT_EQ(+entry->quiet_level, untriggered.quiet);
    EXPECT_GT(untriggered.quiet, 10 * up_to_trigger.quiet);
    EXPECT_EQ(scan(std::vector<int16_t>(2000, 2048)), 0);
    EXPECT_EQ(+entry->quiet_level, 1);
}

// The deviation is taken from the block's zero code in 16 bits, whatever the
// coding: only a code 32768 below zero wraps negative. Every difference and
// sum wraps as it did on the recorder.
TEST_F(TriggerScan, DeviationFromTheZeroCodeWrapsIn16Bits) {
    struct wrap_case {
        int16_t zero;
        std::vector<int16_t> samples;  // after the unused sample 0
        int16_t sta;
        int16_t quiet_level;
    };
    const wrap_case cases[] = {
        // 12-bit offset binary
        {2048, {-1}, 128, 9},                // 65535: x = 2049
        {2048, {0}, 128, 8},                 // x = 2048
        {2048, {-30720}, -2048, 128},        // 34816: x = -32768; x - 1 wraps to 32767
        {2048, {-30720, -30721}, -3969, 255},  // then 34815: x = 32767, and 32767 + 2048 wraps to -30721
        // 16-bit offset binary: zero at 32768
        {-32768, {0}, -2048, 128},           // full scale below zero: x = -32768
        {-32768, {-30720}, 128, 8},          // 34816: x = 2048
        {-32768, {32767}, 0, 1},             // one code below zero
        // two's complement
        {0, {-2049}, 128, 9},
        {0, {-32768}, -2048, 128},
    };
    for (const wrap_case& w : cases) {
        t_init_trigger_params();
        t_set_trigger(0, 1);
        entry = t_first_channel();
        std::vector<int16_t> block{w.zero};
        block.insert(block.end(), w.samples.begin(), w.samples.end());
        const std::string where = std::to_string(w.zero) + " " + std::to_string(w.samples.back());
        EXPECT_EQ(t_scan_channel(entry, block.data(), static_cast<int32_t>(block.size()), w.zero), 0) << where;
        EXPECT_EQ(+entry->record.sta, w.sta) << where;
        EXPECT_EQ(+entry->record.lta, 30) << where;
        EXPECT_EQ(+entry->quiet_level, w.quiet_level) << where;
    }
    // sta - lta = 32900 wraps to -32636; halved and added, the LTA drops to
    // its floor (unwrapped it would have risen to 15550).
    t_set_lta_window(2);
    entry->record.sta = 32000;
    entry->record.lta = -900;
    EXPECT_EQ(scan({2048, static_cast<int16_t>(2048 + 32000)}), 1);
    EXPECT_EQ(+entry->record.sta, 32000);
    EXPECT_EQ(+entry->record.lta, 30);
}

TEST_F(TriggerScan, BlocksOfOneSampleOrNoneChangeNothing) {
    entry->record.sta = 77;
    entry->record.lta = 99;
    const int16_t one[] = {4000};
    for (int32_t n : {0, 1}) {
        EXPECT_EQ(t_scan_channel(entry, one, n, 2048), 0);
        EXPECT_EQ(t_scan_continuation(entry, one, n, 2048), 0);
    }
    EXPECT_EQ(+entry->record.sta, 77);
    EXPECT_EQ(+entry->record.lta, 99);
    EXPECT_EQ(+entry->quiet_level, 1);
}

// The ratio to the LTA frozen at the trigger must hold at or above
// critical_gamma for event_continuation_count samples and one more.
TEST_F(TriggerScan, ContinuationNeedsTheCountAndOneSampleMore) {
    struct continuation_case {
        int n;
        int quiet_samples;  // at the start of the block, below gamma
        int16_t continues;
    };
    const continuation_case cases[] = {
        {31, 0, 0}, {32, 0, 1}, {41, 10, 0}, {42, 10, 1}, {2, 0, 0},
    };
    for (const continuation_case& k : cases) {
        entry->record.sta = k.quiet_samples > 0 ? 0 : 1000;
        entry->record.lta = 30;
        entry->record.lta_at_trigger = 30;
        entry->quiet_level = 77;
        std::vector<int16_t> block = step_block(k.n, k.quiet_samples + 1, 1000);
        EXPECT_EQ(t_scan_continuation(entry, block.data(), k.n, 2048), k.continues) << k.n;
        EXPECT_EQ(+entry->quiet_level, 77) << k.n;
        EXPECT_EQ(+entry->record.lta_at_trigger, 30) << k.n;
    }
}

// The zero codes of the board codings (12-bit offset binary, 16-bit offset
// binary, two's complement) and codes either side of where a deviation from
// each would wrap.
constexpr int16_t zero_codes[] = {2048, -32768, 0};
int16_t from_zero(int16_t zero, int counts) { return static_cast<int16_t>(static_cast<uint16_t>(zero + counts)); }

// Long random blocks, the 16-bit corner codes among them, around the zero
// code of every coding and under random parameters: both scans agree with
// the literal reading sample for sample.
TEST_F(TriggerScan, RandomBlocksAgreeWithTheReference) {
    std::mt19937 random(20260101);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
    const int16_t corners[] = {0, 1, 2047, 2048, 2049, 4095, 4096, -30721, -30720, -30719, -32768, -1, 32767};
    const int wrapping[] = {-32768, -32767, -2049, -1, 1, 2049, 32767};
    const int16_t counts[] = {-32768, -1, 0, 1, 5, 30, 200, 32767};
    const int block_sizes[] = {0, 1, 2, 31, 256, 1024, 4096};
    std::vector<int16_t> block;
    for (int run = 0; run < 300; ++run) {
        t_init_trigger_params();
        t_init_event_params();
        t_set_trigger(0, 1);
        entry = t_first_channel();
        reference_params p;
        p.zero = zero_codes[pick(0, 2)];
        p.sta_shift = pick(0, 14);
        p.lta_shift = pick(0, 14);
        p.alpha = pick(-3, 40);
        p.beta = pick(-3, 40);
        p.confirmation = counts[pick(0, 7)];
        p.gamma = pick(-3, 20);
        p.continuation = counts[pick(0, 7)];
        t_set_sta_window(static_cast<int16_t>(1 << p.sta_shift));
        t_set_lta_window(static_cast<int16_t>(1 << p.lta_shift));
        t_set_critical_alpha(static_cast<int16_t>(p.alpha));
        t_set_critical_beta(static_cast<int16_t>(p.beta));
        t_set_trigger_confirmation_count(static_cast<int16_t>(p.confirmation));
        t_set_critical_gamma(static_cast<int16_t>(p.gamma));
        t_set_event_continuation_count(static_cast<int16_t>(p.continuation));
        if (pick(0, 1) == 1) {
            entry->record.sta = static_cast<int16_t>(pick(-32768, 32767));
            entry->record.lta = static_cast<int16_t>(pick(-32768, 32767));
            entry->quiet_level = static_cast<int16_t>(pick(-32768, 32767));
        }
        entry->record.state = static_cast<int16_t>(pick(0, 3) == 0 ? pick(1, 2) : 0);
        const auto zero = static_cast<int16_t>(p.zero);
        reference_channel c = reference_of(*entry);
        for (int b = 0; b < 12; ++b) {
            const int kind = pick(0, 4);
            const int n = block_sizes[pick(0, 6)];
            block.assign(static_cast<size_t>(n), zero);
            for (int16_t& s : block) {
                switch (kind) {
                    case 0: s = static_cast<int16_t>(pick(-32768, 32767)); break;
                    case 1: s = corners[pick(0, 12)]; break;
                    case 2: s = from_zero(zero, pick(-3, 3)); break;
                    case 3: s = from_zero(zero, pick(0, 3) == 0 ? wrapping[pick(0, 6)] : pick(-50, 50)); break;
                    default: s = from_zero(zero, pick(0, 40) == 0 ? pick(-2048, 2047) : pick(-50, 50));
                }
            }
            const std::string where = "run " + std::to_string(run) + " block " + std::to_string(b);
            if (pick(0, 3) == 0 && c.lta_at != 0) {
                const int expected = reference_continuation(c, p, block.data(), n);
                ASSERT_EQ(t_scan_continuation(entry, block.data(), n, zero), expected) << where;
            } else {
                int index = 0;
                const int expected = reference_scan(c, p, block.data(), n, &index);
                ASSERT_EQ(t_scan_channel(entry, block.data(), n, zero), expected) << where;
                ASSERT_EQ(t_trig_index(), index) << where;
            }
            expect_matches(*entry, c, where);
            if (HasFailure()) return;
        }
    }
}

// ---- The network decision and the event's end, over kept buffers ----

constexpr double data_start = 669040496.0;  // Fri 15 March 1991 12:34:56 GMT
constexpr int block = 256;                  // samples per channel in a kept buffer
constexpr double rate = 64.0;               // 4 channels at 64 per second: 4-second buffers
constexpr double duration = block / rate;

struct burst {
    uint16_t channel;
    uint64_t first;   // sample of the channel
    uint64_t length;
    int amplitude;    // added to the zero level
};

// Zero level on every channel, with bursts of constant amplitude.
testing_support::code_function bursts_over_zero(std::vector<burst> bursts) {
    return [bursts = std::move(bursts)](uint16_t c, uint64_t sample) {
        int code = 2048;
        for (const burst& b : bursts)
            if (b.channel == c && sample >= b.first && sample - b.first < b.length) code += b.amplitude;
        return static_cast<int16_t>(code);
    };
}

constexpr uint64_t forever = ~uint64_t{0} / 2;

// Sample s of buffer k, as a time.
double at(int k, int s) { return data_start + k * duration + s / rate; }

// Four channels, all triggering, through the real acquisition stack.
class TriggerDetection : public ::testing::Test {
protected:
    void SetUp() override {
        u_set_gmt();
        platform::settings().clock.calendar = platform::clock_kind::data;
        platform::settings().board.pacing = platform::pacing_kind::fast;
        platform::settings().board.multiplexer = 255;
        platform::board_reset();
        verbose = 0;
        dt_reset_command_line();
        testing_support::write_file(scratch.file("STATION.@@@"), "");
        st_init();
        s_status_init();
        dm_set_defaults();
        t_init_event_params();
        t_init_trigger_params();
        for (int16_t c = 0; c < 4; ++c) t_set_trigger(c, 1);
    }
    void TearDown() override {
        if (started) {
            dt_stop_acquisition();
            dm_release_all();
        }
    }

    void start(std::vector<burst> bursts) {
        platform::board_use_source(std::make_unique<testing_support::scripted_source>(bursts_over_zero(std::move(bursts)), data_start));
        dt_initialize_board();
        for (int16_t c = 0; c < 4; ++c) dt_add_channel(c, 0);
        dt_set_rate(rate);
        dt_set_channel_blocksize(block);
        testing_support::start_acquisition_stack();
        started = true;
    }

    // Takes the next buffer in; its start time.
    static double next_buffer() {
        testing_support::take_next_buffer();
        data_buffer* b = dm_first_new_buffer();
        EXPECT_EQ(b->header.samples_per_channel, block);
        EXPECT_EQ(+b->header.rate, rate);
        return b->header.start_time;
    }

    static int16_t detect() {
        next_buffer();
        return t_detect();
    }

    static int16_t state(int16_t channel) { return t_find_channel(channel)->record.state; }

    testing_support::scratch_directory scratch;
    bool started = false;
};

// From rest, a step of 1500 triggers 7 samples in (see the scan tests).
constexpr int delay = 7;

TEST_F(TriggerDetection, ThreeChannelsDeclareAtTheThirdChannelsTrigger) {
    start({{0, block + 50, 100, 1500}, {1, block + 80, 100, 1500}, {2, 2 * block + 30, 100, 1500}});
    EXPECT_EQ(next_buffer(), data_start);
    EXPECT_EQ(t_detect(), 0);
    EXPECT_EQ(detect(), 0);
    EXPECT_EQ(state(0), 1);
    EXPECT_EQ(state(1), 1);
    EXPECT_EQ(state(2), 0);
    EXPECT_EQ(t_trigger_count(), 2);
    // Each counted trigger moves the start on until the count is complete.
    EXPECT_EQ(t_event_start(), at(1, 80 + delay));
    EXPECT_EQ(t_event_active(), 0);

    EXPECT_EQ(detect(), 1);
    EXPECT_EQ(t_event_active(), 1);
    EXPECT_EQ(t_event_start(), at(2, 30 + delay));
    EXPECT_EQ(state(0), 1);
    EXPECT_EQ(state(1), 1);
    EXPECT_EQ(state(2), 2);
    EXPECT_EQ(state(3), 0);
    EXPECT_EQ(+t_find_channel(0)->record.trigger_time, at(1, 50 + delay));
    EXPECT_EQ(+t_find_channel(1)->record.trigger_time, at(1, 80 + delay));
    EXPECT_EQ(+t_find_channel(2)->record.trigger_time, at(2, 30 + delay));
    EXPECT_EQ(t_channel_mark(2), 3);
    EXPECT_EQ(t_channel_mark(0), 2);
    EXPECT_EQ(t_channel_mark(3), 1);
    // The idle channel's trigger values follow its averages.
    const channel_trigger_rec& idle = t_find_channel(3)->record;
    EXPECT_EQ(+idle.sta_at_trigger, 0);
    EXPECT_EQ(+idle.lta_at_trigger, 30);
}

TEST_F(TriggerDetection, OneChannelThreeTimesDeclaresNothing) {
    std::vector<burst> bursts;
    // Five samples of 10000 trigger at once and leave the LTA low enough for the next.
    for (int k = 0; k < 3; ++k) bursts.push_back({0, static_cast<uint64_t>(k * block + 50), 5, 10000});
    start(bursts);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(detect(), 0) << k;
        EXPECT_EQ(t_trigger_count(), k + 1);
    }
    EXPECT_EQ(state(0), 1);
    EXPECT_EQ(+t_find_channel(0)->record.trigger_time, at(0, 50));  // x = 10000 triggers at once
    EXPECT_EQ(t_event_active(), 0);
}

TEST_F(TriggerDetection, NetworkDecisionCases) {
    struct decision_case {
        const char* name;
        int16_t nu;
        std::vector<burst> bursts;  // all in buffer 1
        int16_t declared;
        int16_t declaring_channel;  // -1: none
        int start_sample;           // the event start in buffer 1
    };
    const decision_case cases[] = {
        // Triggers of one buffer are counted in time order, not in channel order.
        {"time order", 2, {{0, block + 150, 50, 1500}, {1, block + 50, 50, 1500}, {2, block + 100, 50, 1500}}, 1, 2,
         100 + delay},
        // Equal times: the later insertion goes after the earlier one.
        {"tie", 2, {{1, block + 60, 50, 1500}, {0, block + 60, 50, 1500}}, 1, 0, 60 + delay},
        // critical_nu is compared unsigned: -1 can never be reached.
        {"nu -1", -1, {{0, block + 10, 50, 1500}, {1, block + 20, 50, 1500}, {2, block + 30, 50, 1500}}, 0, -1,
         30 + delay},
        {"nu 4 of 3", 4, {{0, block + 10, 50, 1500}, {1, block + 20, 50, 1500}, {2, block + 30, 50, 1500}}, 0, -1,
         30 + delay},
    };
    for (const decision_case& d : cases) {
        SCOPED_TRACE(d.name);
        TearDown();
        SetUp();
        t_set_critical_nu(d.nu);
        start(d.bursts);
        EXPECT_EQ(detect(), 0);
        EXPECT_EQ(detect(), d.declared);
        for (int16_t c = 0; c < 4; ++c) {
            bool triggered = false;
            for (const burst& b : d.bursts) triggered = triggered || b.channel == c;
            EXPECT_EQ(state(c), c == d.declaring_channel ? 2 : (triggered ? 1 : 0)) << c;
        }
        EXPECT_EQ(t_event_start(), at(1, d.start_sample));
    }
}

TEST_F(TriggerDetection, TriggerExpiresAfterTheTimeLimit) {
    start({{0, block + 50, 100, 1500}});
    EXPECT_EQ(detect(), 0);
    EXPECT_EQ(detect(), 0);
    const double t = at(1, 50 + delay);
    ASSERT_EQ(t_trigger_count(), 1);
    // |buffer start - trigger time| > 15 s, in either direction.
    const size_t blocks = heap_blocks_in_use();
    for (double start_time : {t + 15.0, t - 15.0, t}) {
        t_expire_triggers(start_time);
        EXPECT_EQ(t_trigger_count(), 1) << start_time - t;
        EXPECT_EQ(state(0), 1);
    }
    t_expire_triggers(t - 15.0625);
    EXPECT_EQ(t_trigger_count(), 0);
    EXPECT_EQ(state(0), 0);
    EXPECT_EQ(heap_blocks_in_use(), blocks - 2);  // the trigger event and its node
}

// Buffer 5 starts 15.11 s after channel 0's trigger and 14.95 s after
// channel 1's: only channel 0 goes idle; buffer 6 ends channel 1's trigger.
TEST_F(TriggerDetection, EachTriggerLastsUntilABufferStartsBeyondTheLimit) {
    start({{0, block + 50, 100, 1500}, {1, block + 60, 100, 1500}});
    for (int k = 0; k < 5; ++k) EXPECT_EQ(detect(), 0);
    EXPECT_EQ(state(0), 1);
    EXPECT_EQ(state(1), 1);
    EXPECT_EQ(t_trigger_count(), 2);
    EXPECT_EQ(detect(), 0);
    EXPECT_EQ(state(0), 0);
    EXPECT_EQ(state(1), 1);
    EXPECT_EQ(t_trigger_count(), 1);
    EXPECT_EQ(detect(), 0);
    EXPECT_EQ(state(1), 0);
    EXPECT_EQ(t_trigger_count(), 0);
}

TEST_F(TriggerDetection, AutotriggerOffFreezesTheAveragesAndOnResumesThem) {
    start({{0, 0, forever, 600}, {1, block + 20, 40, 3000}});
    EXPECT_EQ(detect(), 0);
    const channel_trigger_rec before = t_find_channel(0)->record;
    t_set_autotrigger(0);
    for (int k = 1; k < 3; ++k) EXPECT_EQ(detect(), 0);
    const channel_trigger_rec& now = t_find_channel(0)->record;
    EXPECT_EQ(+now.sta, before.sta);
    EXPECT_EQ(+now.lta, before.lta);
    EXPECT_EQ(t_trigger_count(), 0);  // channel 1's burst went unseen
    EXPECT_EQ(state(1), 0);

    t_set_autotrigger(1);
    next_buffer();
    const data_buffer* b = dm_first_new_buffer();
    std::vector<int16_t> samples(b->data, b->data + block);
    reference_channel c = reference_of(*t_find_channel(0));
    int index = 0;
    EXPECT_EQ(reference_scan(c, {}, samples.data(), block, &index), 0);
    c.sta_at = c.sta;  // an idle channel's trigger values follow
    c.lta_at = c.lta;
    EXPECT_EQ(t_detect(), 0);
    expect_matches(*t_find_channel(0), c, "resumed");
    EXPECT_NE(c.lta, before.lta);
}

// Channels that keep ringing or go quiet after their bursts, and how many of
// them critical_mu asks for. The event starts at buffer 2 + 37 samples, 8.58 s.
TEST_F(TriggerDetection, EventEndsByDurationOrByQuiet) {
    struct ending_case {
        const char* name;
        uint64_t ringing[3];  // burst lengths of channels 0, 1, 2
        int16_t mu;
        int last_buffer;      // the buffer that ends the event
    };
    const ending_case cases[] = {
        // 72 s: the first start 60 s or more after the event start.
        {"ringing", {forever, forever, forever}, 3, 18},
        // 40 s: the first start 30 s or more after it.
        {"quiet", {100, 100, 100}, 3, 10},
        {"quiet but mu 0", {100, 100, 100}, 0, 18},
        {"two of three ring, mu 2", {forever, forever, 100}, 2, 18},
        {"two of three ring, mu 3", {forever, forever, 100}, 3, 10},
    };
    for (const ending_case& e : cases) {
        SCOPED_TRACE(e.name);
        TearDown();
        SetUp();
        t_set_critical_mu(e.mu);
        start({{0, block + 50, e.ringing[0], 1500},
               {1, block + 80, e.ringing[1], 1500},
               {2, 2 * block + 30, e.ringing[2], 1500}});
        EXPECT_EQ(detect(), 0);
        EXPECT_EQ(detect(), 0);
        ASSERT_EQ(detect(), 1);
        for (int k = 3;; ++k) {
            next_buffer();
            const int16_t ended = t_continue_event();
            if (k < e.last_buffer) {
                ASSERT_EQ(ended, 0) << k;
                ASSERT_EQ(t_event_active(), 1);
                continue;
            }
            EXPECT_EQ(ended, 1) << k;
            EXPECT_EQ(t_event_active(), 0);
            break;
        }
    }
}

// An event ended before its triggers expire: they declare nothing again, not
// with a new channel's trigger either, but that channel's trigger counts
// toward the next event once channels trigger afresh.
TEST_F(TriggerDetection, TriggersOfADeclaredEventDeclareNoOther) {
    t_set_min_event_time(4.0);
    start({{0, block + 50, 100, 1500},
           {1, block + 80, 100, 1500},
           {2, block + 100, 100, 1500},
           {3, 4 * block + 50, 100, 1500},
           {0, 7 * block + 50, 100, 1500},
           {1, 7 * block + 80, 100, 1500}});
    EXPECT_EQ(detect(), 0);
    ASSERT_EQ(detect(), 1);
    EXPECT_EQ(t_event_start(), at(1, 100 + delay));
    next_buffer();
    EXPECT_EQ(t_continue_event(), 0);
    next_buffer();
    ASSERT_EQ(t_continue_event(), 1);  // quiet 6.3 s after the start
    t_reset_after_event();

    EXPECT_EQ(detect(), 0);  // buffer 4: channel 3 triggers, 11 s after the event's triggers
    EXPECT_EQ(t_trigger_count(), 4);
    EXPECT_EQ(state(3), 1);
    EXPECT_EQ(t_event_start(), at(4, 50 + delay));  // a counted trigger moves the start on, as ever
    EXPECT_EQ(detect(), 0);
    EXPECT_EQ(detect(), 0);  // buffer 6: the event's triggers have expired
    EXPECT_EQ(t_trigger_count(), 1);
    EXPECT_EQ(detect(), 1);  // buffer 7: channels 0 and 1 with channel 3
    EXPECT_EQ(t_event_start(), at(7, 80 + delay));
    EXPECT_EQ(state(1), 2);
    EXPECT_EQ(state(3), 1);
}

TEST_F(TriggerDetection, ResetAfterEventSetsTheLtaToTheSta) {
    start({{0, block + 50, forever, 1500}});
    for (int k = 0; k < 3; ++k) detect();
    const int16_t sta = t_find_channel(0)->record.sta;
    EXPECT_GT(sta, 900);
    EXPECT_NE(+t_find_channel(0)->record.lta, sta);
    t_reset_after_event();
    for (channel_trigger_entry* e = t_first_channel(); e != nullptr; e = t_next_channel())
        EXPECT_EQ(+e->record.lta, +e->record.sta) << e->channel;
}

TEST_F(TriggerDetection, ReportListsTheTriggeredChannelsAndMarksTheDeclaringOne) {
    start({{0, block + 50, 100, 1500}, {1, block + 80, 100, 1500}, {3, 2 * block + 30, 100, 1500}});
    detect();
    detect();
    ASSERT_EQ(detect(), 1);
    char* text = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&text, &size);
    const size_t blocks = heap_blocks_in_use();
    t_report_event(stream);
    std::fclose(stream);
    EXPECT_EQ(heap_blocks_in_use(), blocks);  // every time line freed
    EXPECT_EQ(std::string(text, size),
              "\n\n\nEVENT DETECTED      Fri Mar 15 12:35:04.578 GMT\n\n"
              "CH    AVG                      \n"
              "      Short   Long   Time      \n"
              "---   -----   -----  --------------------------- \n"
              "  0    601      36  Fri Mar 15 12:35:00.890 GMT\n"
              "  1    601      36  Fri Mar 15 12:35:01.359 GMT\n"
              "  3 E  601      36  Fri Mar 15 12:35:04.578 GMT\n"
              "\n");
    std::free(text);
}

TEST_F(TriggerDetection, NoStorageForATriggerEventIsError139) {
    start({{0, 50, 100, 1500}});
    EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR({
                    next_buffer();
                    heap_fail_allocation(1);
                    t_detect();
                }),
                ::testing::ExitedWithCode(1), "ERROR 139: Unable to allocate storage in T_SET_TRIGGER.");
}

}  // namespace

namespace {

// Eight entries scanned in step and eight twins with the same start states
// scanned one by one: every lane must end exactly as its twin.
class TriggerScanInStep : public TriggerParameters {
protected:
    void SetUp() override {
        TriggerParameters::SetUp();
        make_entries();
    }
    void make_entries() {
        for (int16_t c = 0; c < 16; ++c) t_set_trigger(c, 1);
        for (int16_t k = 0; k < 8; ++k) {
            lanes[k] = t_find_channel(k);
            twins[k] = t_find_channel(static_cast<int16_t>(8 + k));
            ASSERT_NE(lanes[k], nullptr);
            ASSERT_NE(twins[k], nullptr);
        }
    }
    void scan_and_compare(const std::vector<std::vector<int16_t>>& blocks, int32_t n, const std::string& where) {
        const int16_t* pointers[8];
        for (int k = 0; k < 8; ++k) pointers[k] = blocks[static_cast<size_t>(k)].data();
        t_scan_channels8(lanes, pointers, n, zero, triggered, indices);
        const int16_t last_index = t_trig_index();
        for (int k = 0; k < 8; ++k) {
            const std::string lane = where + " lane " + std::to_string(k);
            ASSERT_EQ(triggered[k], t_scan_channel(twins[k], pointers[k], n, zero)) << lane;
            ASSERT_EQ(indices[k], t_trig_index()) << lane;
            if (k == 7) {
                ASSERT_EQ(last_index, t_trig_index()) << lane;
            }
            ASSERT_EQ(+lanes[k]->record.sta, +twins[k]->record.sta) << lane;
            ASSERT_EQ(+lanes[k]->record.lta, +twins[k]->record.lta) << lane;
            ASSERT_EQ(+lanes[k]->quiet_level, +twins[k]->quiet_level) << lane;
            ASSERT_EQ(+lanes[k]->record.sta_at_trigger, +twins[k]->record.sta_at_trigger) << lane;
            ASSERT_EQ(+lanes[k]->record.lta_at_trigger, +twins[k]->record.lta_at_trigger) << lane;
        }
    }
    channel_trigger_entry* lanes[8] = {};
    channel_trigger_entry* twins[8] = {};
    int16_t zero = 2048;        // the zero code of the blocks
    int16_t triggered[8] = {};  // of the last scan in step
    int16_t indices[8] = {};
};

// Full 16-bit codes, the corner codes (0, 65535, and either side of where the
// deviation from each coding's zero code wraps), near-quiet noise around that
// zero and bursts; random alpha (up to and beyond the largest ratio a floored
// lta allows), beta, confirmation counts, shifts 0..15, start states (channels
// holding their quiet level among them) and block sizes, tails of odd length too.
TEST_F(TriggerScanInStep, RandomBlocksAgreeWithTheScanOfEachChannel) {
    std::mt19937 random(20261222);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
    const int16_t corners[] = {0, -1, static_cast<int16_t>(34815 - 65536), static_cast<int16_t>(34816 - 65536),
                               2047, 2048, 2049};
    const int wrapping[] = {-32768, -32767, -2049, -1, 1, 2049, 32767};
    const int16_t counts[] = {-32768, -1, 0, 1, 5, 30, 200, 32767};
    const int32_t block_sizes[] = {0, 1, 2, 7, 8, 9, 31, 256, 1024, 4096, 32768};
    const int alphas[] = {-2, -1, 0, 1, 3, 15, 40, 1091, 1092, 1093, 32767};
    std::vector<std::vector<int16_t>> blocks(8);
    for (int run = 0; run < 400; ++run) {
        t_init_trigger_params();
        make_entries();
        trigger_params_block* p = t_trigger_params();
        p->sta_shift = static_cast<int16_t>(pick(0, 15));
        p->lta_shift = static_cast<int16_t>(pick(0, 15));
        t_set_critical_alpha(static_cast<int16_t>(pick(0, 2) == 0 ? alphas[pick(0, 10)] : pick(-3, 60)));
        t_set_critical_beta(static_cast<int16_t>(pick(-3, 40)));
        t_set_trigger_confirmation_count(counts[pick(0, 7)]);
        zero = zero_codes[pick(0, 2)];
        for (int k = 0; k < 8; ++k) {
            if (pick(0, 1) == 0) continue;
            lanes[k]->record.state = static_cast<int16_t>(pick(0, 2));
            lanes[k]->record.sta = static_cast<int16_t>(pick(-32768, 32767));
            lanes[k]->record.lta = static_cast<int16_t>(pick(-32768, 32767));
            lanes[k]->quiet_level = static_cast<int16_t>(pick(-32768, 32767));
            lanes[k]->record.sta_at_trigger = static_cast<int16_t>(pick(-32768, 32767));
            lanes[k]->record.lta_at_trigger = static_cast<int16_t>(pick(-32768, 32767));
            twins[k]->record = lanes[k]->record;
            twins[k]->quiet_level = lanes[k]->quiet_level;
        }
        for (int b = 0; b < 4; ++b) {
            const int32_t n = block_sizes[pick(0, 10)];
            for (std::vector<int16_t>& block : blocks) {
                block.assign(static_cast<size_t>(n), zero);
                const int kind = pick(0, 5);
                for (int16_t& s : block) {
                    switch (kind) {
                        case 0: s = static_cast<int16_t>(pick(-32768, 32767)); break;
                        case 1: s = pick(0, 3) == 0 ? corners[pick(0, 6)] : from_zero(zero, pick(-30, 30)); break;
                        case 2: s = from_zero(zero, pick(-3, 3)); break;
                        case 3: s = corners[pick(0, 6)]; break;
                        case 4: s = from_zero(zero, pick(0, 3) == 0 ? wrapping[pick(0, 6)] : pick(-30, 30)); break;
                        default: s = from_zero(zero, pick(0, 300) == 0 ? pick(-2048, 2047) : pick(-50, 50));
                    }
                }
            }
            scan_and_compare(blocks, n, "run " + std::to_string(run) + " block " + std::to_string(b));
            if (HasFailure()) return;
        }
    }
}

// A synthetic earthquake at a sensitive alpha, on a board of every coding:
// background noise, then P and S onsets arriving at each lane at its own time
// and a decaying coda, over consecutive blocks; every lane triggers, none
// before its P.
TEST_F(TriggerScanInStep, EarthquakeAgreesWithTheScanOfEachChannel) {
    struct coding {
        const char* name;
        int32_t zero, lowest, highest;
    };
    const coding codings[] = {
        {"12-bit offset binary", 2048, 0, 4095},
        {"16-bit offset binary", 32768, 0, 65535},
        {"12-bit two's complement", 0, -2048, 2047},
        {"16-bit two's complement", 0, -32768, 32767},
    };
    for (const coding& c : codings) {
        SCOPED_TRACE(c.name);
        t_init_trigger_params();
        make_entries();
        zero = static_cast<int16_t>(static_cast<uint16_t>(c.zero));
        std::mt19937 random(1991);
        std::normal_distribution<double> noise(0.0, 1.0);
        constexpr int32_t n = 1024;
        std::vector<std::vector<int16_t>> blocks(8);
        bool triggered_lanes[8] = {};
        t_set_critical_alpha(6);
        auto p_arrival = [](int k) { return 40.0 + 4.0 * k + (k == 3 ? 1.9 : 0.0); };
        for (int b = 0; b < 12; ++b) {
            for (int k = 0; k < 8; ++k) {
                blocks[static_cast<size_t>(k)].resize(n);
                for (int32_t i = 0; i < n; ++i) {
                    const double t = (b * n + i) / 100.0;
                    const double s_arrival = p_arrival(k) + 7.0 + k;
                    double amplitude = 20.0;
                    if (t >= p_arrival(k)) amplitude += 1000.0 * std::exp(-(t - p_arrival(k)) / 3.0);
                    if (t >= s_arrival) amplitude += 1500.0 * std::exp(-(t - s_arrival) / 10.0);
                    const double value = c.zero + amplitude * noise(random) + 8.0 * std::sin(t * (1.0 + k));
                    const auto code = static_cast<int32_t>(std::clamp(value, static_cast<double>(c.lowest), static_cast<double>(c.highest)));
                    blocks[static_cast<size_t>(k)][static_cast<size_t>(i)] =
                        static_cast<int16_t>(static_cast<uint16_t>(code));
                }
            }
            scan_and_compare(blocks, n, "block " + std::to_string(b));
            if (HasFailure()) return;
            for (int k = 0; k < 8; ++k) {
                if (triggered[k] == 0) continue;
                triggered_lanes[k] = true;
                EXPECT_GE((b * n + indices[k]) / 100.0, p_arrival(k)) << "lane " << k << " block " << b;
            }
        }
        for (int k = 0; k < 8; ++k) EXPECT_TRUE(triggered_lanes[k]) << "lane " << k;
    }
}

// Only a negative sta takes a lane out of the scan in step: noise whose
// averages have the top bit of their low byte set (128 counts and more), a
// trigger through its confirmation and a spike that confirmation cancels all
// stay in it. Each lane starts settled at its level, so that the noise alone
// never triggers.
TEST_F(TriggerScanInStep, NoisyLanesStayInStep) {
    const int levels[8] = {128, 150, 200, 255, 300, 450, 700, 1000};
    struct case_ {
        const char* name;
        int lane;           // the lane that is disturbed, -1 none
        int step;           // counts from zero from sample 64 on, 0 none
        int32_t samples;    // of the step, 0: to the end of the block
        int16_t start_sta;  // of that lane, 0: its level
        int16_t triggered;  // that lane at the end of the block
        int32_t exits;
    };
    const case_ cases[] = {
        {"noise alone", -1, 0, 0, 0, 0, 0},
        {"a step of lane 2 to 150 times its noise triggers it", 2, 30000, 0, 0, 1, 0},
        {"a spike of lane 4 triggers and is cancelled", 4, 30000, 3, 0, 0, 0},
        {"lane 5 starting from a negative sta (a wrapped average)", 5, 0, 0, -2048, 0, 1},
    };
    constexpr int32_t n = 1024;
    for (const case_& c : cases) {
        SCOPED_TRACE(c.name);
        t_init_trigger_params();
        make_entries();
        std::mt19937 random(7);
        std::vector<std::vector<int16_t>> blocks(8);
        for (int k = 0; k < 8; ++k) {
            const bool disturbed = k == c.lane;
            for (channel_trigger_entry* e : {lanes[k], twins[k]}) {
                e->record.lta = e->quiet_level = static_cast<int16_t>(levels[k]);
                e->record.sta = disturbed && c.start_sta != 0 ? c.start_sta : e->record.lta;
            }
            std::normal_distribution<double> noise(0.0, 1.25 * levels[k]);
            for (int32_t i = 0; i < n; ++i) {
                const bool stepped = disturbed && c.step != 0 && i >= 64 && (c.samples == 0 || i < 64 + c.samples);
                const double counts = stepped ? c.step : noise(random);
                blocks[static_cast<size_t>(k)].push_back(
                    from_zero(zero, static_cast<int>(std::lround(std::clamp(counts, -2048.0, 30000.0)))));
            }
        }
        const int32_t before = t_lane_exits();
        scan_and_compare(blocks, n, c.name);
        EXPECT_EQ(t_lane_exits() - before, c.exits);
        if (c.lane >= 0) {
            EXPECT_EQ(triggered[c.lane], c.triggered);
            if (c.step != 0) {
                EXPECT_GE(indices[c.lane], 64);  // it triggered at the step
            }
        }
    }
}

// The continuation scan in step against the scan of each channel: random
// codes of every kind, quiet and ringing stretches around the level where the
// ratio crosses gamma, random gamma (none, the default, and beyond what a
// 16-bit sta reaches), continuation counts, shifts, start states (lta at
// trigger of zero and below among them, which needs the division) and block
// sizes with odd tails.
TEST_F(TriggerScanInStep, ContinuationsAgreeWithTheScanOfEachChannel) {
    std::mt19937 random(20261225);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
    const int16_t counts[] = {-32768, -1, 0, 1, 5, 30, 200, 32767};
    const int32_t block_sizes[] = {0, 1, 2, 7, 8, 9, 31, 256, 1024, 4096};
    const int gammas[] = {-3, 0, 1, 2, 3, 40, 1092, 32767};
    std::vector<std::vector<int16_t>> blocks(8);
    int outcomes[2] = {};  // lanes that ended without and with the event
    for (int run = 0; run < 400; ++run) {
        t_init_trigger_params();
        t_init_event_params();
        make_entries();
        trigger_params_block* p = t_trigger_params();
        p->sta_shift = static_cast<int16_t>(pick(0, 15));
        p->lta_shift = static_cast<int16_t>(pick(0, 15));
        t_set_critical_gamma(static_cast<int16_t>(gammas[pick(0, 7)]));
        t_set_event_continuation_count(counts[pick(0, 7)]);
        zero = zero_codes[pick(0, 2)];
        const bool divided = pick(0, 9) == 0;  // a lane whose ratio needs the division
        for (int k = 0; k < 8; ++k) {
            channel_trigger_rec& r = lanes[k]->record;
            r.sta = static_cast<int16_t>(pick(0, 3) == 0 ? pick(-32768, 32767) : pick(0, 2000));
            r.lta = static_cast<int16_t>(pick(0, 3) == 0 ? pick(-32768, 32767) : pick(30, 2000));
            r.lta_at_trigger = static_cast<int16_t>(divided && k == 3 ? pick(-32768, 0) : pick(1, 3000));
            twins[k]->record = r;
        }
        for (int b = 0; b < 4; ++b) {
            const int32_t n = block_sizes[pick(0, 9)];
            for (std::vector<int16_t>& block : blocks) {
                const int kind = pick(0, 3);
                const int level = pick(0, 3000);
                block.resize(static_cast<size_t>(n));
                for (int16_t& s : block) {
                    switch (kind) {
                        case 0: s = static_cast<int16_t>(pick(-32768, 32767)); break;
                        case 1: s = from_zero(zero, pick(-level, level)); break;
                        case 2: s = from_zero(zero, pick(0, 60) == 0 ? pick(-30, 30) : pick(-level, level)); break;
                        default: s = from_zero(zero, pick(-30, 30));
                    }
                }
            }
            const int16_t* pointers[8];
            for (int k = 0; k < 8; ++k) pointers[k] = blocks[static_cast<size_t>(k)].data();
            int16_t continues[8];
            t_scan_continuations8(lanes, pointers, n, zero, continues);
            for (int k = 0; k < 8; ++k) {
                const std::string lane = "run " + std::to_string(run) + " block " + std::to_string(b) + " lane " +
                                         std::to_string(k);
                ASSERT_EQ(continues[k], t_scan_continuation(twins[k], pointers[k], n, zero)) << lane;
                ASSERT_EQ(+lanes[k]->record.sta, +twins[k]->record.sta) << lane;
                ASSERT_EQ(+lanes[k]->record.lta, +twins[k]->record.lta) << lane;
                ++outcomes[continues[k]];
            }
        }
    }
    EXPECT_GT(outcomes[0], 1000);
    EXPECT_GT(outcomes[1], 1000);
}

}  // namespace

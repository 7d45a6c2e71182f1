#include "detection/trigger.h"

#include <gtest/gtest.h>

#include "display/status.h"
#include "foundation/stations.h"
#include "foundation/time_utils.h"
#include "platform/dos/dos.h"
#include "platform/dos/heap.h"
#include "platform/settings/settings.h"
#include "test_support.h"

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

}  // namespace

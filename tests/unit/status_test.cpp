#include "display/status.h"

#include <gtest/gtest.h>

namespace {

TEST(StatusState, InitialiserAndActivityBits) {
    s_toggle_status_bit(status_recording_event);
    s_count_event();
    s_count_bank_switch();
    s_status_init();
    EXPECT_EQ(s_mode_bits(), status_asleep);
    EXPECT_EQ(s_event_count(), 0);
    EXPECT_EQ(s_bank_switch_count(), 0);

    s_set_autotrigger_bit(1);
    s_set_autotrigger_bit(1);
    EXPECT_EQ(s_mode_bits(), status_asleep | status_autotriggering);
    s_toggle_status_bit(status_recording_event);
    EXPECT_EQ(s_mode_bits(), status_asleep | status_autotriggering | status_recording_event);
    s_toggle_status_bit(status_recording_event);
    s_set_autotrigger_bit(0);
    s_set_autotrigger_bit(0);
    EXPECT_EQ(s_mode_bits(), status_asleep);
    s_set_autotrigger_bit(-1);
    EXPECT_EQ(s_mode_bits(), status_asleep | status_autotriggering);
}

TEST(StatusState, Counters) {
    s_status_init();
    s_set_event_count(5);
    s_count_event();
    EXPECT_EQ(s_event_count(), 6);
    s_set_event_count(0);
    EXPECT_EQ(s_event_count(), 0);
    s_count_bank_switch();
    s_count_bank_switch();
    EXPECT_EQ(s_bank_switch_count(), 2);
}

}  // namespace

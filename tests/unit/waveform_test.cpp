#include "display/waveform.h"

#include <gtest/gtest.h>

namespace {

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

}  // namespace

#include "reboot/reboot.h"

#include <string>

#include <gtest/gtest.h>

namespace {

std::string time_text() {
    char text[16];
    reboot_time_text(text);
    return text;
}

TEST(RebootSchedule, InitialiserAndSetters) {
    set_reboot_time(1, 2, 3);
    set_autoreboot(1);
    autoreboot_init();
    EXPECT_EQ(autoreboot_flag(), 0);
    EXPECT_EQ(reboot_seconds(), 0.0);
    EXPECT_EQ(time_text(), "00:00:00");

    set_reboot_time(2, 30, 0);
    EXPECT_EQ(time_text(), "02:30:00");
    EXPECT_EQ(reboot_seconds(), 9000.0);
    set_reboot_time(23, 59, 59);
    EXPECT_EQ(reboot_seconds(), 86399.0);
    // No range check.
    set_reboot_time(25, 61, 70);
    EXPECT_EQ(time_text(), "25:61:70");
    EXPECT_EQ(reboot_seconds(), 25 * 3600.0 + 61 * 60.0 + 70.0);
}

TEST(RebootSchedule, TextOfAnyTimeFitsTwelveBytes) {
    set_reboot_time(-32768, 32767, -1);
    char text[16];
    std::fill(text, text + 16, '#');
    reboot_time_text(text);
    EXPECT_STREQ(text, "-32768:3276");
    EXPECT_EQ(text[12], '#');
    EXPECT_EQ(reboot_seconds(), -32768 * 3600.0 + 32767 * 60.0 - 1.0);
}

TEST(RebootSchedule, ToggleTurnsAnyOtherValueToZero) {
    autoreboot_init();
    toggle_autoreboot();
    EXPECT_EQ(autoreboot_flag(), 1);
    toggle_autoreboot();
    EXPECT_EQ(autoreboot_flag(), 0);
    set_autoreboot(7);
    toggle_autoreboot();
    EXPECT_EQ(autoreboot_flag(), 0);
}

}  // namespace

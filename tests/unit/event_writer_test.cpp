#include "recording/event_writer.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "display/status.h"
#include "platform/settings/settings.h"
#include "test_support.h"

namespace {

class EventWriterSettings : public ::testing::Test {
protected:
    void SetUp() override {
        s_status_init();
        f_bell_init();
        f_initialize_params();
        f_freerun_init();
    }
    testing_support::scratch_directory scratch;
};

TEST_F(EventWriterSettings, PathPrefixRules) {
    const std::string d48 = "D:\\" + std::string(45, 'p');  // 48 characters
    const std::pair<std::string, std::string> cases[] = {
        {"D:\\DATA", "D:\\DATA\\"},
        {"D:", "D:"},
        {"D:\\DATA\\", "D:\\DATA\\"},
        {"DATA", "DATA\\"},
        {"", "\\"},
        {d48, d48 + "\\"},
        // 49 or more characters leave no room for the backslash: the 49th gives way to it.
        {d48 + "q", d48 + "\\"},
        {d48 + "qrstuvwxyz", d48 + "\\"},
        {d48 + ":", d48 + ":"},
        {d48 + "\\tail", d48 + "\\"},
        {d48.substr(0, 47) + "\\qr", d48.substr(0, 47) + "\\"},
    };
    for (const auto& [given, expected] : cases) {
        f_set_path(given.c_str());
        EXPECT_EQ(f_path(), expected) << given;
        EXPECT_LE(std::strlen(f_path()), 49U);
    }
    f_initialize_params();
    EXPECT_STREQ(f_path(), "C:");
}

TEST_F(EventWriterSettings, NodeIdIsTenCharactersAtMost) {
    EXPECT_STREQ(f_node_id(), "M");
    f_set_node_id("ABCDEFGHIJKLMN");
    EXPECT_EQ(std::string(f_node_id(), 10), "ABCDEFGHIJ");
    f_initialize_params();
    EXPECT_STREQ(f_node_id(), "M");
}

TEST_F(EventWriterSettings, FreeRunToggleRequestsAndFlipsTheStatusBit) {
    EXPECT_EQ(f_freerun_state(), 0);
    f_toggle_freerun();
    EXPECT_EQ(f_freerun_state(), 1);
    EXPECT_EQ(s_mode_bits() & status_free_run, status_free_run);
    f_toggle_freerun();  // a start already requested: nothing changes
    EXPECT_EQ(f_freerun_state(), 1);
    EXPECT_EQ(s_mode_bits() & status_free_run, status_free_run);
    f_set_freerun_block_time(600.0);
    EXPECT_EQ(f_freerun_block_time(), 600.0);
    f_freerun_init();
    EXPECT_EQ(f_freerun_state(), 0);
    EXPECT_EQ(f_freerun_block_time(), 0.0);
}

TEST_F(EventWriterSettings, BellRingsOnlyWhenOn) {
    testing::internal::CaptureStdout();
    f_ring_bell();
    f_toggle_bell();
    f_ring_bell();
    f_set_bell(2);
    f_ring_bell();
    f_toggle_bell();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\a\a");
    EXPECT_EQ(f_bell_enabled(), 0);
    f_bell_init();
    EXPECT_EQ(f_bell_enabled(), 1);
}

TEST_F(EventWriterSettings, StartUpCheckOfThePathDrive) {
    f_set_path("E:\\DATA");
    EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR(f_check_path()), ::testing::ExitedWithCode(1),
                "ERROR 120: Invalid drive specification in path name.");
    f_set_path("C:");
    platform::settings().faults.free_disk_percent = 0;
    EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR(f_check_path()), ::testing::ExitedWithCode(1), "ERROR 119: Disk is full.");
    platform::settings().faults.free_disk_percent = 50;
    f_check_path();
}

}  // namespace

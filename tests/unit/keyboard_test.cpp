/*
 * Checks that key names turn into 16-bit key codes and that a key script plays against a clock
 * which the tests move by hand. The fixture points the keyboard settings at a file in a scratch
 * directory and serves the data time from its own variable. A test writes the script, calls
 * keyboard_start, then moves the time and polls read_key. The settings must stand before
 * keyboard_start, since that call loads the script and throws on its faults.
 */
#include "platform/keyboard/keyboard.h"

#include <gtest/gtest.h>

#include "platform/settings/settings.h"
#include "test_support.h"

namespace {

using testing_support::write_file;

TEST(KeyNames, BiosCodes) {
    // The low byte of a letter's code is its ASCII value, so case matters: "a" ends in 0x61, "Q"
    // in 0x51. A hex name is taken as the code itself.
    struct {
        const char* name;
        uint16_t code;
    } cases[] = {
        {"CTRL_Q", 0x1011}, {"CTRL_R", 0x1312}, {"CTRL_T", 0x1414}, {"CTRL_F", 0x2106}, {"CTRL_L", 0x260C},
        {"CTRL_B", 0x3002}, {"F1", 0x3B00},     {"UP", 0x4800},     {"DOWN", 0x5000},   {"CTRL_PGDN", 0x7600},
        {"CTRL_PGUP", 0x8400}, {"CTRL_HOME", 0x7700}, {"a", 0x1E61}, {"Q", 0x1051}, {"0x1234", 0x1234},
        {"CTRL_X", 0}, {"0x", 0}, {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::key_code_of(c.name), c.code) << c.name;
}

class KeyScript : public ::testing::Test {
protected:
    void SetUp() override {
        platform::settings().keys.source = platform::key_source_kind::script;
        platform::settings().keys.script = dir.file("keys.txt");
        platform::set_data_time_source([this] { return now; });
    }
    // The time source holds this, so it must be removed before the fixture dies.
    void TearDown() override { platform::set_data_time_source(nullptr); }
    testing_support::scratch_directory dir;
    double now = 0.0;
};

TEST_F(KeyScript, KeysArriveAtTheirDataTimesOneATurn) {
    // The +2.5 counts from the line before, 5 + 2.5 = 7.5; from the start it would go backwards.
    // CTRL_Q then shares that time, which is allowed.
    write_file(dir.file("keys.txt"), "# demo\n5 CTRL_T\n+2.5 F1   # help\n7.5 CTRL_Q\n");
    platform::keyboard_start();
    EXPECT_EQ(platform::read_key(), 0);
    now = 5.0;
    EXPECT_EQ(platform::read_key(), 0x1414);
    EXPECT_EQ(platform::read_key(), 0);
    now = 100.0;
    EXPECT_EQ(platform::read_key(), 0x3B00);  // late keys still come, one per read
    EXPECT_EQ(platform::read_key(), 0x1011);
    EXPECT_EQ(platform::read_key(), 0);
    EXPECT_FALSE(platform::key_script_pending());
}

TEST_F(KeyScript, DirectivesGoToTheirHandlers) {
    std::string seen;
    platform::set_script_directive("mark", [&](const std::string& rest) { seen = rest; });
    write_file(dir.file("keys.txt"), "1 mark here and there\n2 CTRL_B\n");
    platform::keyboard_start();
    now = 3.0;
    // At 3.0 both lines are due. One read runs the directive and goes on to the key, so it returns
    // 0x3002 rather than 0.
    EXPECT_EQ(platform::read_key(), 0x3002);
    EXPECT_EQ(seen, "here and there");
}

TEST_F(KeyScript, FaultsNameTheLine) {
    struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"1 CTRL_T\nsoon CTRL_Q\n", "line 2: bad time \"soon\""},
        {"5 CTRL_T\n4 CTRL_Q\n", "line 2: times must not go backwards"},
        {"1 BOGUS\n", "line 1: unknown key \"BOGUS\""},
        {"1\n", "line 1: a time needs a key"},
        {"1 CTRL_T extra\n", "line 1: unexpected \"extra\" after the key"},
    };
    for (const auto& c : cases) {
        write_file(dir.file("keys.txt"), c.text);
        try {
            platform::keyboard_start();
            // Reached only when keyboard_start accepts the faulty script.
            ADD_FAILURE() << c.text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "key script " + dir.file("keys.txt") + ", " + c.message);
        }
    }
}

}  // namespace

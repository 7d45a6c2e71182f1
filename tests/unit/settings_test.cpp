#include "platform/settings/settings.h"

#include <gtest/gtest.h>

#include "platform/dos/dos.h"
#include "test_support.h"

namespace {

using testing_support::write_file;

TEST(PlatformSettings, DefaultsRunALiveSessionOnTheVirtualBoard) {
    platform::reset_settings();
    const auto& s = platform::settings();
    EXPECT_EQ(s.board.model, "DT2821");
    EXPECT_EQ(s.board.pacing, platform::pacing_kind::realtime);
    EXPECT_EQ(s.clock.calendar, platform::clock_kind::system);
    EXPECT_EQ(s.drives.directory['C' - 'A'], ".");
    EXPECT_TRUE(s.drives.directory['D' - 'A'].empty());
}

TEST(PlatformSettings, ReadsEveryGroup) {
    testing_support::scratch_directory dir;
    write_file(dir.file("p.ini"),
               "; a comment\n[board]\nmodel = DT2825\nmultiplexer = 1\npacing = 8.5\n"
               "[drives]\nD = /tmp\n[clock]\ncalendar = data\nstart = 1991-03-15T12:34:56.5\n"
               "[faults]\noverflow_after = 12\n");
    ASSERT_EQ(platform::load_settings_from(dir.file("p.ini")), "");
    const auto& s = platform::settings();
    EXPECT_EQ(s.board.model, "DT2825");
    EXPECT_EQ(s.board.multiplexer, 1);
    EXPECT_EQ(s.board.pacing, platform::pacing_kind::speed);
    EXPECT_DOUBLE_EQ(s.board.speed, 8.5);
    EXPECT_EQ(s.drives.directory['D' - 'A'], "/tmp");
    EXPECT_EQ(s.clock.calendar, platform::clock_kind::data);
    EXPECT_DOUBLE_EQ(s.clock.start, 669040496.5);
    EXPECT_EQ(s.faults.overflow_after, 12u);
}

TEST(PlatformSettings, FaultsNameFileLineAndKey) {
    testing_support::scratch_directory dir;
    struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"[board]\nmodel = DT2821\nbogus = 1\n", ", line 3, key board.bogus: unknown key"},
        {"[board]\n\npacing = slow\n", ", line 3, key board.pacing: bad value \"slow\""},
        {"[faults]\nfree_disk_percent = 101\n", ", line 2, key faults.free_disk_percent: bad value \"101\""},
        {"[clock]\nstart = 1991-13-01\n", ", line 2, key clock.start: bad value \"1991-13-01\""},
        {"[nowhere]\nx = 1\n", ", line 2, key nowhere.x: unknown key"},
        {"[log]\ncopy = syslog\n", ", line 2, key log.copy: bad value \"syslog\""},
        {"[board\n", ", line 1: syntax error"},
    };
    for (const auto& c : cases) {
        write_file(dir.file("bad.ini"), c.text);
        EXPECT_EQ(platform::load_settings_from(dir.file("bad.ini")),
                  "platform settings " + dir.file("bad.ini") + c.message)
            << c.text;
    }
    EXPECT_EQ(platform::load_settings_from(dir.file("none.ini")),
              "platform settings " + dir.file("none.ini") + ": cannot be read");
}

TEST(DosPaths, DriveLettersMapToDirectories) {
    testing_support::scratch_directory dir;
    platform::settings().drives.directory['D' - 'A'] = "/data";
    char out[256];
    ASSERT_TRUE(dos_host_path("C:91031500.WVM", out, sizeof out));
    EXPECT_EQ(std::string(out), dir.path() + "/91031500.WVM");
    ASSERT_TRUE(dos_host_path("d:\\DATA\\INDEX.@@@", out, sizeof out));
    EXPECT_STREQ(out, "/data/DATA/INDEX.@@@");
    ASSERT_TRUE(dos_host_path("STATION.@@@", out, sizeof out));
    EXPECT_EQ(std::string(out), dir.path() + "/STATION.@@@");
    EXPECT_FALSE(dos_host_path("E:X", out, sizeof out));
    EXPECT_EQ(dos_fopen("E:X", "r"), nullptr);
}

}  // namespace

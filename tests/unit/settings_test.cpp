/*
 * Checks how a platform settings file is read into the process-wide settings object, and how DOS
 * names with drive letters turn into host paths. The loading tests write a small INI text into a
 * scratch directory, pass it to load_settings_from, and compare either the returned error text,
 * empty on success, or the fields then found through platform::settings(). Tables of cases drive
 * the refusals and the host-and-port forms, with one file rewritten for each case. Because the
 * settings object outlives a single test, the defaults are reset before they are compared, and the
 * path test writes its drive directory straight into that object.
 */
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
    // Drives are indexed by letter minus 'A', so C is entry 2 and D entry 3. An empty entry is a
    // drive without a directory.
    EXPECT_EQ(s.drives.directory['C' - 'A'], ".");
    EXPECT_TRUE(s.drives.directory['D' - 'A'].empty());
    EXPECT_EQ(s.drives.file_mode, 0644);
    EXPECT_TRUE(s.archive.directory.empty());  // every output is off
    EXPECT_TRUE(s.exports.directory.empty());
    EXPECT_TRUE(s.alert.command.empty());
    EXPECT_TRUE(s.alert.webhook.empty());
}

TEST(PlatformSettings, ReadsEveryGroup) {
    testing_support::scratch_directory dir;
    write_file(dir.file("p.ini"),
               "; a comment\n[board]\nmodel = DT2825\nmultiplexer = 1\npacing = 8.5\n"
               "[drives]\nD = /tmp\nfile_mode = 0640\n[clock]\ncalendar = data\nstart = 1991-03-15T12:34:56.5\n"
               "[faults]\noverflow_after = 12\n"
               "[archive]\ndirectory = arch\nrecord_length = 4096\nflush_seconds = 2.5\nkeep_days = 30\n"
               "min_free_percent = 10\n[export]\ndirectory = exports\nrecord_length = 512\n"
               "[alert]\ncommand = ./alert.sh\ntimeout_seconds = 5\nwebhook = http://[::1]:8080/q?x=1\n"
               "webhook_attempts = 3\n[web]\nlisten = 0.0.0.0\naccess = token.txt\n");
    // A failed load ends the test here and shows the loader's message, where going on would only
    // make the field checks below fail one after another.
    ASSERT_EQ(platform::load_settings_from(dir.file("p.ini")), "");
    const auto& s = platform::settings();
    EXPECT_EQ(s.board.model, "DT2825");
    EXPECT_EQ(s.board.multiplexer, 1);
    // A number given as pacing fills two fields: pacing = 8.5 selects the speed kind and stores
    // 8.5 as the factor.
    EXPECT_EQ(s.board.pacing, platform::pacing_kind::speed);
    EXPECT_DOUBLE_EQ(s.board.speed, 8.5);
    EXPECT_EQ(s.drives.directory['D' - 'A'], "/tmp");
    // The mode is read as octal: 0640 is read and write for the owner, read for the group and
    // nothing for others.
    EXPECT_EQ(s.drives.file_mode, 0640);
    EXPECT_EQ(s.clock.calendar, platform::clock_kind::data);
    // The start time is taken as UTC: 15 March 1991 is day 7743 after 1 January 1970, and
    // 12:34:56.5 is 45296.5 seconds, so 7743 x 86400 + 45296.5 = 669040496.5.
    EXPECT_DOUBLE_EQ(s.clock.start, 669040496.5);
    EXPECT_EQ(s.faults.overflow_after, 12u);
    EXPECT_EQ(s.archive.directory, "arch");
    EXPECT_EQ(s.archive.record_length, 4096);
    EXPECT_DOUBLE_EQ(s.archive.flush_seconds, 2.5);
    EXPECT_EQ(s.archive.keep_days, 30);
    EXPECT_EQ(s.archive.min_free_percent, 10);
    EXPECT_EQ(s.exports.directory, "exports");
    EXPECT_EQ(s.exports.record_length, 512);
    EXPECT_EQ(s.alert.command, "./alert.sh");
    EXPECT_DOUBLE_EQ(s.alert.timeout_seconds, 5.0);
    // The value runs to the end of its line, so the second '=' in the query stays part of it, as
    // do the brackets and the port.
    EXPECT_EQ(s.alert.webhook, "http://[::1]:8080/q?x=1");
    EXPECT_EQ(s.alert.webhook_attempts, 3);
    // The file gave listen as a host alone; the port 8080 is filled in beside it.
    EXPECT_EQ(s.web.host, "0.0.0.0");
    EXPECT_EQ(s.web.port, 8080);
    EXPECT_EQ(s.web.access, "token.txt");
}

TEST(PlatformSettings, FaultsNameFileLineAndKey) {
    testing_support::scratch_directory dir;
    struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"[board]\nmodel = DT2821\nbogus = 1\n", ", line 3, key board.bogus: unknown key"},
        {"[board]\n\npacing = slow\n", ", line 3, key board.pacing: bad value \"slow\""},
        // Speed factors the board cannot keep.
        {"[board]\npacing = 1e20\n", ", line 2, key board.pacing: bad value \"1e20\""},
        {"[board]\npacing = 0.09\n", ", line 2, key board.pacing: bad value \"0.09\""},
        {"[board]\npacing = 10001\n", ", line 2, key board.pacing: bad value \"10001\""},
        {"[faults]\nfree_disk_percent = 101\n", ", line 2, key faults.free_disk_percent: bad value \"101\""},
        {"[clock]\nstart = 1991-13-01\n", ", line 2, key clock.start: bad value \"1991-13-01\""},
        {"[nowhere]\nx = 1\n", ", line 2, key nowhere.x: unknown key"},
        // Files the program creates are never writable by others, always by their owner.
        {"[drives]\nfile_mode = 0666\n", ", line 2, key drives.file_mode: bad value \"0666\""},
        {"[drives]\nfile_mode = 0444\n", ", line 2, key drives.file_mode: bad value \"0444\""},
        {"[drives]\nfile_mode = 0648\n", ", line 2, key drives.file_mode: bad value \"0648\""},
        {"[archive]\nrecord_length = 1024\n", ", line 2, key archive.record_length: bad value \"1024\""},
        {"[archive]\nflush_seconds = 0\n", ", line 2, key archive.flush_seconds: bad value \"0\""},
        {"[export]\nplot = yes\n", ", line 2, key export.plot: unknown key"},
        {"[alert]\nwebhook = example.org\n", ", line 2, key alert.webhook: bad value \"example.org\""},
        {"[alert]\nwebhook = http://\n", ", line 2, key alert.webhook: bad value \"http://\""},
        {"[alert]\nwebhook = https://example.org\n", ", line 2, key alert.webhook: bad value \"https://example.org\""},
        {"[alert]\nwebhook = http://example.org/a b\n", ", line 2, key alert.webhook: bad value \"http://example.org/a b\""},
        {"[alert]\nwebhook = http://example.org:99999/\n",
         ", line 2, key alert.webhook: bad value \"http://example.org:99999/\""},
        {"[log]\ncopy = syslog\n", ", line 2, key log.copy: bad value \"syslog\""},
        {"[web]\nlisten = :8080\n", ", line 2, key web.listen: bad value \":8080\""},
        {"[web]\nlisten = 127.0.0.1:65536\n", ", line 2, key web.listen: bad value \"127.0.0.1:65536\""},
        {"[board\n", ", line 1: syntax error"},
    };
    // The same path is rewritten for each case, so only the tail of the expected message varies
    // and comes from the table.
    for (const auto& c : cases) {
        write_file(dir.file("bad.ini"), c.text);
        EXPECT_EQ(platform::load_settings_from(dir.file("bad.ini")),
                  "platform settings " + dir.file("bad.ini") + c.message)
            << c.text;
    }
    // With no file there is no line or key to name, so the message carries the path alone.
    EXPECT_EQ(platform::load_settings_from(dir.file("none.ini")),
              "platform settings " + dir.file("none.ini") + ": cannot be read");
}

// The host is required and the port may be left out, which gives 18000. Brackets separate an IPv6
// address from its port and are dropped from the stored host: [::1]:4000 becomes ::1 and 4000.
// Port 0, a port above 65535, an empty port, trailing letters and an unclosed bracket are refused.
TEST(PlatformSettings, SeedLinkServerIsHostAndPort) {
    testing_support::scratch_directory dir;
    struct {
        const char* value;
        const char* host;  // null: a bad value
        uint16_t port;
    } cases[] = {
        {"localhost:18001", "localhost", 18001}, {"127.0.0.1", "127.0.0.1", 18000}, {"[::1]:4000", "::1", 4000},
        {"host:0", nullptr, 0},                  {"host:65536", nullptr, 0},         {"host:", nullptr, 0},
        {":18000", nullptr, 0},                  {"host:12x", nullptr, 0},           {"[::1", nullptr, 0},
    };
    for (const auto& c : cases) {
        write_file(dir.file("p.ini"), std::string("[source]\nkind = seedlink\nserver = ") + c.value + "\n");
        const std::string error = platform::load_settings_from(dir.file("p.ini"));
        // For a refused value only the key and the words "bad value" are looked for, and no field
        // is compared, since nothing usable was loaded.
        if (c.host == nullptr) {
            EXPECT_NE(error.find("key source.server: bad value"), std::string::npos) << c.value << ": " << error;
            continue;
        }
        ASSERT_EQ(error, "") << c.value;
        EXPECT_EQ(platform::settings().source.server_host, c.host);
        EXPECT_EQ(platform::settings().source.server_port, c.port);
    }
}

// Where the SeedLink server listens: the loopback and port 18000 where they
// are left out, port 0 for one the system chooses.
TEST(PlatformSettings, SeedLinkListenIsHostAndPortWithTheLoopbackForDefault) {
    testing_support::scratch_directory dir;
    struct {
        const char* value;
        const char* host;  // null: a bad value
        uint16_t port;
    } cases[] = {
        {"127.0.0.1:18000", "127.0.0.1", 18000}, {"18001", "127.0.0.1", 18001}, {":18002", "127.0.0.1", 18002},
        {"0.0.0.0", "0.0.0.0", 18000},           {"127.0.0.1:0", "127.0.0.1", 0}, {"0", "127.0.0.1", 0},
        {"[::]:0", "::", 0},                     {"[::1]:10", "::1", 10},         {"[::1]", "::1", 18000},
        {"", nullptr, 0},                        {"host:65536", nullptr, 0},      {"host:", nullptr, 0},
        {"a b:18000", nullptr, 0},               {"70000", nullptr, 0},
    };
    for (const auto& c : cases) {
        write_file(dir.file("p.ini"), std::string("[seedlink]\nlisten = ") + c.value + "\n");
        const std::string error = platform::load_settings_from(dir.file("p.ini"));
        if (c.host == nullptr) {
            EXPECT_NE(error.find("key seedlink.listen: bad value"), std::string::npos) << c.value << ": " << error;
            continue;
        }
        ASSERT_EQ(error, "") << c.value;
        EXPECT_EQ(platform::settings().seedlink.listen_host, c.host) << c.value;
        EXPECT_EQ(platform::settings().seedlink.listen_port, c.port) << c.value;
    }
}

// The drive letter selects a directory in either case, backslashes become slashes, and the rest of
// the name keeps its case: d:\DATA\INDEX.@@@ gives /data/DATA/INDEX.@@@. Names without a drive,
// with or without a leading backslash, go where C: goes.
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
    ASSERT_TRUE(dos_host_path("\\STATION.@@@", out, sizeof out));  // the root of the default drive
    EXPECT_EQ(std::string(out), dir.path() + "/STATION.@@@");
    ASSERT_TRUE(dos_host_path("/etc/quakrec/OBS.INP", out, sizeof out));  // a name of this machine
    EXPECT_STREQ(out, "/etc/quakrec/OBS.INP");
    // E: has no directory, so the conversion reports failure and dos_fopen returns null instead of
    // opening a name somewhere else.
    EXPECT_FALSE(dos_host_path("E:X", out, sizeof out));
    EXPECT_EQ(dos_fopen("E:X", "r"), nullptr);
}

}  // namespace

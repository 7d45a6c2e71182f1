/*
 * Tests the recorder's file writer from its settings up to files recorded by the running
 * acquisition stack. A typical run starts the stack behind a ramp or a synthetic earthquake, opens
 * the day's index, takes buffers cycle by cycle and calls f_record to open, append and close. The
 * result is then read back from the disk and compared with the records still in memory. The
 * modules keep their state outside the fixtures, so it is set again at the start of each run.
 * Failures that end the program happen in forked children, whose files the parent inspects.
 */
#include "recording/event_writer.h"

#include <algorithm>
#include <signal.h>
#include <sys/mount.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "acquisition/board.h"
#include "acquisition/buffer_manager.h"
#include "detection/trigger.h"
#include "display/status.h"
#include "acquisition_stack.h"
#include "eventfile_reader.h"
#include "foundation/stations.h"
#include "foundation/time_utils.h"
#include "location/locator.h"
#include "location/log_file.h"
#include "location/picker.h"
#include "platform/atlab/source.h"
#include "platform/atlab/synthetic.h"
#include "platform/atlab/virtual_board.h"
#include "platform/dos/dos.h"
#include "platform/settings/settings.h"
#include "session/session.h"
#include "spectral/monitor.h"
#include "station_file_builder.h"
#include "scripted_source.h"
#include "test_support.h"

namespace {


class EventWriterSettings : public ::testing::Test {
protected:
    // The status, bell, path and free-run settings live outside the fixture, so they are put back
    // here to keep one test's changes from reaching the next.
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
        // A prefix that ends in a colon or a backslash stays as it is, and others get a backslash.
        // The cut at 49 comes into it too: 48 characters plus a colon still fit, while in the last
        // case the backslash is already the 48th character and what follows it is dropped.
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
    // Ten characters are taken by count, so the check does not rely on a terminating null after a
    // full-length name.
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
    // The initialisation clears the block time as well as the state, so a block time has to be set
    // after it.
    f_freerun_init();
    EXPECT_EQ(f_freerun_state(), 0);
    EXPECT_EQ(f_freerun_block_time(), 0.0);
}

TEST_F(EventWriterSettings, BellRingsOnlyWhenOn) {
    testing::internal::CaptureStdout();
    f_ring_bell();
    f_toggle_bell();
    f_ring_bell();
    // Any value other than the usual 1 is worth a try here: 2 rings as well, and the next toggle
    // turns it to 0, not to another value that rings.
    f_set_bell(2);
    f_ring_bell();
    f_toggle_bell();
    // Of the three calls to ring, the one after the first toggle is silent, which leaves two
    // bells.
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
    // With room on the disk the check simply returns. It is called in the test process itself, so
    // an exit here would end the whole test program.
    platform::settings().faults.free_disk_percent = 50;
    f_check_path();
}

using testing_support::file_exists;
using testing_support::list_directory;
using testing_support::read_file;
using testing_support::recorder_record_only;

constexpr double march_15_1991 = 669040496.0;         // Fri 15 March 1991 12:34:56 GMT
constexpr double midnight_march_16_1991 = 669081600.0;
constexpr double buffer_seconds = 2.56;               // 256 samples per channel at 100 per second
constexpr int16_t channels = 4;
// Four fixed records come first: recorder, board descriptor, trigger parameters and event
// parameters. Then follow one station record per channel and one trigger record per triggering
// channel, 4 + 4 + 3 = 11.
constexpr size_t header_records = 4 + channels + 3;   // three channels trigger

// Channel c's code at sample s: the channel in the high bits, the sample
// number (modulo 512) in the low ones.
int16_t ramp_code(uint16_t channel, uint64_t sample) {
    // Channel 3 at sample 600 gives 1536 + 88 = 1624, as 600 modulo 512 is 88. The pattern repeats
    // after two buffers of 256 samples, so a test must look at the start times as well to tell
    // buffers apart. From channel 64 on the code is negative.
    return static_cast<int16_t>(static_cast<uint16_t>((channel << 9) | (sample & 0x1FF)));
}

std::string index_bytes(int day, int month, int year, int high, int low, const char* reserved = "") {
    // Starts from zeros, so that reserved bytes not given compare as zero. A low digit of -1
    // stands for a day without any file yet.
    index_rec r{};
    r.day = static_cast<int16_t>(day);
    r.month = static_cast<int16_t>(month);
    r.year = static_cast<int16_t>(year);
    r.seq_high = static_cast<int16_t>(high);
    r.seq_low = static_cast<int16_t>(low);
    // Copies no more than the field holds and no terminating null. A text passed here lets a test
    // see whether the reserved bytes survive when the index is rewritten.
    std::memcpy(r.reserved, reserved, std::min(std::strlen(reserved), sizeof r.reserved));
    return std::string(reinterpret_cast<const char*>(&r), sizeof r);
}

template <typename T>
std::string bytes_of(const T& value) {
    // Compares records by their raw bytes, so T must be a plain record without pointers to data of
    // its own, and padding counts too.
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}


// This overload wins over the template for a record read from a file. Its bytes lie in a
// container, and the template would copy the container object instead of its contents.
std::string bytes_of(const qkfile::record& r) { return std::string(r.bytes.begin(), r.bytes.end()); }

// Eight stations on a ring of 15 km around 34.15 N 118.15 W; the ramp runs use
// the first four.
constexpr int16_t ring_stations = 8;
const char* const station_names[ring_stations] = {"ABC", "ABD", "ABE", "ABF", "ABG", "ABH", "ABI", "ABJ"};

std::vector<platform::station_list_entry> ring() {
    std::vector<platform::station_list_entry> list;
    for (int c = 0; c < ring_stations; ++c) {
        platform::station_list_entry s;
        s.network = "OBSV";
        s.station = station_names[c];
        s.component = 'Z';
        double angle = 2.0 * 3.14159265 * c / ring_stations;
        s.latitude = 34.15 + 0.135 * std::sin(angle);
        // A degree of longitude is shorter than one of latitude by cos(34.15 degrees), about 0.83.
        // The longitude radius is therefore larger, 0.135 / 0.83 = 0.1625, which keeps the ring
        // round at about 15 km.
        s.longitude = -118.15 + 0.1625 * std::cos(angle);
        list.push_back(s);
    }
    return list;
}

void write_station_file() {
    std::vector<stationfile::station_input> stations;
    for (const platform::station_list_entry& e : ring()) {
        stationfile::station_input s;
        s.network = e.network;
        s.station = e.station;
        s.component = e.component;
        s.latitude = e.latitude;
        s.longitude = e.longitude;
        s.source = "test";
        stations.push_back(s);
    }
    // A relative name, so the file goes to the current directory of the process.
    stationfile::write_station_file("STATION.@@@", stationfile::build_entries(stations), true);
}

// An M2 a few kilometres off the ring's centre, on all eight channels.
std::unique_ptr<platform::signal_source> quake_source(double start, double origin) {
    platform::scenario_defaults defaults;
    defaults.stations = ring();
    char text[256];
    // The scenario gives the origin as seconds after its start: an origin one minute into the run
    // is written as +60.000.
    std::snprintf(text, sizeof text, "quake +%.3f 34.17 -118.12 5.0 2.0\n", origin - start);
    defaults.start = start;
    return std::make_unique<platform::synthetic_source>(platform::parse_scenario(text, "quake", defaults), 7);
}

// Files may grow to `bytes` only; a write beyond fails with EFBIG.
void limit_file_size(size_t bytes) {
    // Lowers the hard limit too, which an ordinary process cannot raise again, so this belongs in
    // a death test's child.
    rlimit limit{};
    limit.rlim_cur = bytes;
    limit.rlim_max = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
    // Unless the signal is ignored, the process would be killed at the limit and the writer would
    // never see the failed write.
    signal(SIGXFSZ, SIG_IGN);
}

// The real acquisition stack in fast pacing behind a ramp source, the station
// table, the trigger's parameters and channel list, and the writer. Death
// tests run as forks of the test, so that what the child wrote can be read
// back here.
class EventWriter : public ::testing::Test {
protected:
    void SetUp() override {
        // The style is a global flag of the test library, so the old value is kept here and put
        // back in TearDown.
        style_ = ::testing::FLAGS_gtest_death_test_style;
        ::testing::FLAGS_gtest_death_test_style = "fast";
    }
    void TearDown() override {
        verbose = 0;
        // Acquisition stops before its buffers are released, the same order that start_run uses.
        dt_stop_acquisition();
        dm_release_all();
        ::testing::FLAGS_gtest_death_test_style = style_;
    }

    // Four channels behind a ramp source, the trigger on all but channel 2
    // (more than 16 behind a multiplexer, stations past the ring made without
    // the station file); or, with a source of its own, eight channels that all
    // trigger. The data clock starts where the source does.
    void start_run(double data_start, double pre_event_time = 11.0,
                   std::unique_ptr<platform::signal_source> source = nullptr, int16_t ramp_channels = channels) {
        // Some tests call start_run several times in a loop, so whatever the previous run left
        // active is ended first.
        dt_stop_acquisition();
        dm_release_all();
        u_set_gmt();
        platform::settings_t& s = platform::settings();
        s.clock.calendar = platform::clock_kind::data;
        s.board.pacing = platform::pacing_kind::fast;
        // Worked out before source is moved from below. Afterwards the pointer is null and would
        // no longer tell the two kinds of run apart.
        const bool event_run = source != nullptr;
        const int16_t count = event_run ? ring_stations : ramp_channels;
        s.board.multiplexer = count > 16 ? 1 : 255;
        platform::board_reset();
        platform::board_use_source(event_run ? std::move(source) : std::make_unique<testing_support::scripted_source>(ramp_code, data_start));
        verbose = 0;
        dt_reset_command_line();
        s_status_init();
        l_clear_log_path();
        // The modules are brought back to their defaults from here on, before channels, stations
        // and triggers are entered. This also sets the path to C: and the free-run block time to
        // 0, so a test that wants other values must set them after start_run.
        write_station_file();
        st_init();
        dm_set_defaults();
        t_init_event_params();
        t_init_trigger_params();
        l_initialize();
        pk_clear_picks();
        pk_initialize();
        sp_set_defaults();
        f_bell_init();
        f_initialize_params();
        f_freerun_init();
        dt_initialize_board();
        for (int16_t c = 0; c < count; ++c) {
            dt_add_channel(c, 0);
            char name[8];
            std::snprintf(name, sizeof name, "S%03d", c);
            // The first eight channels carry names that are in the station file. Channels beyond
            // them get names such as S008, which are not.
            st_add_station(c < ring_stations ? station_names[c] : name, 'Z', c);
            // In a ramp run channel 2 has a station but no trigger, so the number of trigger
            // records differs from the number of stations and a mix-up of the two would show.
            t_set_trigger(c, event_run || c != 2 ? 1 : 0);
        }
        dt_set_channel_blocksize(256);
        dm_set_pre_event_time(pre_event_time);
        st_prepare_geometry();
        // Comes last, when channels, block size and pre-event time have been set.
        testing_support::start_acquisition_stack();
    }

    static void cycle() {
        testing_support::take_next_buffer();
    }
    static void cycles(int n) {
        for (int i = 0; i < n; ++i) cycle();
    }

    struct recorded_event {
        std::string name;
        int32_t event_id = 0;
        epoch_time start = 0.0;        // of the event
        epoch_time declared_at = 0.0;  // the current time then
        int kept = 0;                  // kept buffers when the file was opened
        // Copied before the close, because the lists they come from are cleared right after it.
        std::vector<std::string> trailer;  // the picker's and locator's records at the close
    };

    // The acquisition cycle's event branches, from the declaration to the end
    // of the event.
    static recorded_event record_one_event() {
        recorded_event e;
        // The limit of 200 cycles, 512 seconds of data at 2.56 seconds each, turns an event that
        // is never declared or never ends into a failure instead of an endless loop.
        for (int n = 0; n < 200; ++n) {
            cycle();
            if (t_event_active() == 0) {
                if (t_detect() == 0) continue;
                pk_pick_event();
                pk_measure_durations();
                // Counted before the file is opened, since the open writes the buffers kept at
                // that moment.
                e.kept = dm_buffer_count();
                e.declared_at = dm_current_time();
                e.start = t_event_start();
                f_record(record_open, 'e');
                e.name = f_current_file_name();
                e.event_id = f_current_event_id();
            } else if (t_continue_event() == 0) {
                f_record(record_append, 'e');
                pk_measure_durations();
            } else {
                // The location has to be worked out before the records are copied and the file
                // closed, so that it is among the last records of the file.
                l_locate_event();
                for (arrival_entry* a = pk_first_pick(); a != nullptr; a = pk_next_pick())
                    e.trailer.push_back(bytes_of(a->pick));
                for (duration_entry* d = pk_first_duration(); d != nullptr; d = pk_next_duration())
                    e.trailer.push_back(bytes_of(d->pick));
                if (location_entry* latest = l_latest_location(); latest != nullptr)
                    e.trailer.push_back(bytes_of(latest->record));
                // The close comes before the clearing calls below: it writes the picks, and an
                // empty list would leave them out of the file.
                f_record(record_close, 'e');
                l_clear_location_flag();
                pk_clear_picks();
                t_reset_after_event();
                return e;
            }
        }
        ADD_FAILURE() << "no event ended";
        return e;
    }

    // From the start of the day: a free-run file of the cycle it opens in and
    // the next, closed.
    static void free_run_of_two_cycles() {
        f_open_index();
        // One cycle before the open gives the file its first buffer and the append adds the
        // second. The close adds no data, so with four channels the file holds the header and two
        // buffers.
        cycle();
        f_record(record_open, 'f');
        cycle();
        f_record(record_append, 'f');
        f_record(record_close, 'f');
    }

    // Opens and closes one file of that kind in the current cycle; its name.
    static std::string write_file_of_kind(char kind) {
        f_record(record_open, kind);
        // Taken between open and close, while this file is certainly the current one.
        std::string name = f_current_file_name();
        f_record(record_close, kind);
        return name;
    }

    static std::string host(const std::string& dos_name) {
        char path[4096];
        EXPECT_TRUE(dos_host_path(dos_name.c_str(), path, sizeof path)) << dos_name;
        return path;
    }

    static std::vector<qkfile::record> records_of(const std::string& dos_name) {
        // A fault in the file is reported as a failure, but the records read up to it are still
        // returned, so callers check the count before they index into them.
        qkfile::read_result r = qkfile::read_file(host(dos_name));
        EXPECT_TRUE(r.ok()) << dos_name << ": " << (r.error ? qkfile::format_fault(*r.error) : "");
        return r.records;
    }

    std::string index_file() const { return read_file(scratch.file("INDEX.@@@")); }

    std::string log_text() const {
        // Joins all logs in the directory, so a message is found whichever day's log it went to.
        std::string text;
        for (const std::string& name : list_directory(scratch.path()))
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".LOG") == 0) text += read_file(scratch.file(name));
        return text;
    }

    testing_support::scratch_directory scratch;
    std::string style_;
};

TEST_F(EventWriter, FirstStartCreatesTheIndexWithTheDataClocksDate) {
    start_run(march_15_1991);
    // A count other than 0 is set first, so that the 0 below must come from opening the index.
    s_set_event_count(5);
    f_open_index();
    EXPECT_EQ(index_file(), index_bytes(15, 3, 91, 0, -1));
    EXPECT_EQ(s_event_count(), 0);
}

TEST_F(EventWriter, DailySequenceCountsInBase36) {
    start_run(march_15_1991);
    f_open_index();
    cycle();
    const std::pair<int, const char*> expected[] = {
        {1, "C:91031500.WVM"},  {2, "C:91031501.WVM"},  {10, "C:91031509.WVM"},
        {11, "C:9103150A.WVM"}, {36, "C:9103150Z.WVM"}, {37, "C:91031510.WVM"},
    };
    int written = 0;
    for (const auto& [count, name] : expected) {
        // The loop writes files until the wanted count is reached, so only the last file of each
        // round is checked by name.
        std::string last;
        while (written < count) {
            last = write_file_of_kind('f');
            ++written;
        }
        EXPECT_EQ(last, name);
        EXPECT_EQ(s_event_count(), count);
        // Numbers start at 0, so the 37th file has the value 36, which is 1 * 36 + 0 and appears
        // as 10.
        int value = count - 1;
        EXPECT_EQ(index_file(), index_bytes(15, 3, 91, value / 36, value % 36)) << name;
        // The identifier is the date stem times 1000 plus the value in decimal: the 37th file,
        // named 91031510, has 910315036.
        EXPECT_EQ(f_current_event_id(), 910315000 + value);
        EXPECT_TRUE(file_exists(host(name))) << name;
    }
}

// The files of the day on the disk give the number, whatever the index
// says; the index is rewritten only where it disagrees with them.
TEST_F(EventWriter, RestartContinuesTheDayFromItsFiles) {
    start_run(march_15_1991);
    // One buffer is needed before a file can be opened in the cases below; it serves them all.
    cycle();
    // The digits 1 and 5 stand for 1 * 36 + 5 = 41. The ten reserved bytes show whether a rewrite
    // keeps what it does not own.
    const std::string same_day = index_bytes(15, 3, 91, 1, 5, "keep this!");
    struct restart_case {
        const char* what;
        std::string stored;                // INDEX.@@@ at start-up; empty: none
        std::vector<std::string> on_disk;  // files of the day already there
        std::string after_start;
        bool warned;                       // the index disagreed with the files
        const char* first_name;
    };
    // The index of a new day keeps the reserved bytes, while one that is missing or too short is
    // made with zeros there.
    const std::string none = index_bytes(15, 3, 91, 0, -1, "keep this!");
    const restart_case cases[] = {
        {"same day", same_day, {"91031500.WVM", "91031515.WVM"}, same_day, false, "C:91031516.WVM"},
        {"day before", index_bytes(14, 3, 91, 3, 3, "keep this!"), {}, none, false, "C:91031500.WVM"},
        {"month before", index_bytes(15, 2, 91, 3, 3), {}, index_bytes(15, 3, 91, 0, -1), false, "C:91031500.WVM"},
        {"year before", index_bytes(15, 3, 90, 3, 3), {"91031502.WVM"}, index_bytes(15, 3, 91, 0, 2), true,
         "C:91031503.WVM"},
        {"low digit at Z", index_bytes(15, 3, 91, 2, 35), {"9103152Z.WVM"}, index_bytes(15, 3, 91, 2, 35), false,
         "C:91031530.WVM"},
        {"ahead of the files", same_day, {"91031503.WVF"}, index_bytes(15, 3, 91, 0, 3, "keep this!"), true,
         "C:91031504.WVM"},
        {"behind the files", same_day, {"9103151A.WVM"}, index_bytes(15, 3, 91, 1, 10, "keep this!"), true,
         "C:9103151B.WVM"},
        {"ZZ in an empty directory", index_bytes(15, 3, 91, 35, 35, "keep this!"), {}, none, true,
         "C:91031500.WVM"},
        {"lost", "", {"91031500.WVM", "91031501.WVM"}, index_bytes(15, 3, 91, 0, 1), true, "C:91031502.WVM"},
        {"short file", same_day.substr(0, 10), {}, index_bytes(15, 3, 91, 0, -1), false, "C:91031500.WVM"},
        {"digit out of range", index_bytes(15, 3, 91, 36, 0, "keep this!"), {"91031500.WVM"},
         index_bytes(15, 3, 91, 0, 0, "keep this!"), true, "C:91031501.WVM"},
        {"digit out of range, no file", index_bytes(15, 3, 91, 36, 0, "keep this!"), {}, none, false,
         "C:91031500.WVM"},
        // Other days' names, calibrations and names that are not the writer's
        // leave the number alone.
        {"not the day's numbers", index_bytes(15, 3, 91, 0, -1),
         {"91031409.WVM", "91031505.CLM", "910315ab.WVM", "91031507.XYZ"}, index_bytes(15, 3, 91, 0, -1), false,
         "C:91031500.WVM"},
    };
    for (const restart_case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one directory, so the files and the index of the case before have to go
        // first; otherwise they would take part in finding the day's last number.
        for (const auto& name : testing_support::list_directory(scratch.path()))
            if (name.find(".WV") != std::string::npos || name.find(".CL") != std::string::npos ||
                name.find(".XYZ") != std::string::npos || name == "INDEX.@@@")
                std::remove(scratch.file(name).c_str());
        // The files need at least one whole record. Opening the index removes files of the day
        // that hold none, and an empty one would not count towards the number.
        for (const auto& name : c.on_disk) testing_support::write_file(scratch.file(name), recorder_record_only());
        f_initialize_params();
        if (!c.stored.empty()) testing_support::write_file(scratch.file("INDEX.@@@"), c.stored);
        testing::internal::CaptureStdout();
        f_open_index();
        // Without a warning the captured text is empty, find returns npos and the comparison is
        // false, which matches warned being false.
        EXPECT_EQ(testing::internal::GetCapturedStdout().find("WARNING: C:INDEX.@@@ disagrees") == 0, c.warned);
        EXPECT_EQ(index_file(), c.after_start);
        EXPECT_EQ(write_file_of_kind('f'), c.first_name);
        EXPECT_EQ(s_event_count(), 1);
        index_rec after{};
        std::memcpy(&after, index_file().data(), sizeof after);
        // The two digits follow the 8 characters of C:910315. For C:91031516 they are 16, in base
        // 36 the value 42, and the index must hold 1 and 6.
        EXPECT_EQ(after.seq_high * 36 + after.seq_low, std::stoi(std::string(c.first_name + 8, 2), nullptr, 36));
    }
}

// 1296 numbers a day, and none of the files there is rewritten into the
// index one by one: the index is written once at start-up and once for the
// new file.
TEST_F(EventWriter, LostIndexIsRebuiltOnceFromTheFilesOfTheDay) {
    start_run(march_15_1991);
    cycle();
    // 875 files take the values 0 to 874. The last is 24 * 36 + 10, written OA, so the index ends
    // with the digits 24 and 10 and the next file is OB.
    for (int n = 0; n < 875; ++n) {
        const char name[] = {'9', '1', '0', '3', '1', '5', "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[n / 36],
                             "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[n % 36], '\0'};
        testing_support::write_file(scratch.file(std::string(name) + ".WVM"), recorder_record_only());
    }
    // Non-blocking, so that the read loop below ends when no events are left instead of waiting
    // for more. The watch starts after the 875 files were made, which keeps them out of the queue.
    const int watch = inotify_init1(IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, scratch.path().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);
    testing::internal::CaptureStdout();
    f_open_index();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "WARNING: C:INDEX.@@@ disagrees with the files of the day: the last of them is number OA.\n");
    EXPECT_EQ(index_file(), index_bytes(15, 3, 91, 24, 10));
    EXPECT_EQ(write_file_of_kind('f'), "C:910315OB.WVM");
    int index_writes = 0;
    // The buffer is read through inotify_event pointers and needs their alignment. Events vary in
    // length because the name follows the fixed part, hence the step of the size plus len.
    alignas(inotify_event) char events[64 * 1024];
    for (ssize_t n; (n = read(watch, events, sizeof events)) > 0;)
        for (char* p = events; p < events + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len)
            if (reinterpret_cast<inotify_event*>(p)->mask & IN_MOVED_TO &&
                std::string(reinterpret_cast<inotify_event*>(p)->name) == "INDEX.@@@")
                ++index_writes;
    close(watch);
    // The index is written under another name and moved into place, so one move onto INDEX.@@@
    // counts as one write.
    EXPECT_EQ(index_writes, 2);
    EXPECT_EQ(s_event_count(), 1);
}

TEST_F(EventWriter, DateChangeDuringTheRunStartsTheSequenceAgain) {
    // Starts a minute before midnight and keeps no pre-event data, so that the oldest buffer soon
    // passes into the new day.
    start_run(midnight_march_16_1991 - 60.0, 0.0);
    f_open_index();
    cycle();
    EXPECT_EQ(write_file_of_kind('f'), "C:91031500.WVM");
    EXPECT_EQ(write_file_of_kind('f'), "C:91031501.WVM");
    while (dm_first_buffer()->header.start_time < midnight_march_16_1991) cycle();
    // The loop waits for the first kept buffer to start on the 16th, not just for the clock to get
    // there, because a file opened now takes its date from that buffer.
    EXPECT_EQ(write_file_of_kind('f'), "C:91031600.WVM");
    EXPECT_EQ(index_file(), index_bytes(16, 3, 91, 0, 0));
    EXPECT_EQ(f_current_event_id(), 910316000);
    // The status count goes on over midnight although the file number starts again at 00. Opening
    // the index is what sets it to 0.
    EXPECT_EQ(s_event_count(), 3);
}

TEST_F(EventWriter, EventFileHoldsThePreEventDataTheEventThenPicksAndLocation) {
    start_run(march_15_1991, 11.0, quake_source(march_15_1991, march_15_1991 + 60.0));
    f_open_index();
    const recorded_event e = record_one_event();
    EXPECT_EQ(e.name, "C:91031500.WVM");
    EXPECT_EQ(e.event_id, 910315000);
    // Six buffers of 2.56 seconds hold 15.36 seconds, which leaves room for the 11 seconds before
    // an event that began somewhat earlier than its declaration.
    EXPECT_EQ(e.kept, 6);

    std::vector<qkfile::record> records = records_of(e.name);
    // All eight channels trigger here, so the header has 4 + 8 + 8 = 20 records.
    const size_t header = 4 + 2 * ring_stations;
    ASSERT_GT(records.size(), header + e.kept + e.trailer.size());
    // The unary plus turns the field into a plain value, so the macro binds no reference to a
    // field inside the record, and a char is shown as a number in a failure.
    EXPECT_EQ(+records[0].recorder()->kind, 'e');
    EXPECT_EQ(+records[0].recorder()->event_id, e.event_id);
    for (size_t r = 4 + ring_stations; r < header; ++r) EXPECT_TRUE(records[r].channel_trigger().has_value()) << r;

    // Every buffer once, oldest first: the kept ones reach back more than
    // PreEventTime before the event, the appended ones follow without a gap.
    const size_t trailer_at = records.size() - e.trailer.size();
    const double first_start = records[header].mux_data()->start_time;
    EXPECT_GE(e.start - first_start, 11.0);
    for (size_t r = header; r < trailer_at; ++r) {
        ASSERT_TRUE(records[r].mux_data().has_value()) << r;
        ASSERT_NEAR(records[r].mux_data()->start_time, first_start + (r - header) * buffer_seconds, 1e-6) << r;
    }

    // Arrivals in time order, coda durations, and the location last.
    ASSERT_GE(e.trailer.size(), 5U);
    ASSERT_TRUE(records.back().location().has_value());
    EXPECT_EQ(+records.back().location()->event_id, e.event_id);
    double previous = 0.0;
    int arrivals = 0;
    int durations = 0;
    for (size_t k = 0; k < e.trailer.size(); ++k) {
        // The bytes on the disk must be those held in memory just before the close, in the same
        // order.
        EXPECT_EQ(bytes_of(records[trailer_at + k]), e.trailer[k]) << k;
        std::optional<pick_rec> pick = records[trailer_at + k].pick();
        // The location at the end is no pick and is passed over here; it was checked above.
        if (!pick) continue;
        // Kind 50 marks an arrival and kind 2 a duration. An arrival met after the first duration
        // breaks the order, which the check on durations catches.
        if (pick->kind == 50) {
            EXPECT_EQ(durations, 0) << "arrivals come first";
            EXPECT_GE(pick->time, previous);
            previous = pick->time;
            ++arrivals;
        } else {
            EXPECT_EQ(+pick->kind, 2);
            ++durations;
        }
    }
    EXPECT_GE(arrivals, 4);
    EXPECT_GE(durations, 1);
    EXPECT_NE(log_text().find("\nEvent saved in: C:91031500.WVM \n\n"), std::string::npos);
}

TEST_F(EventWriter, EventJustBeforeMidnightIsNamedByItsStartWithTheNewDaysNumber) {
    const double start = midnight_march_16_1991 - 120.0;
    // The origin lies 4 seconds before midnight, so the event starts on the 15th but is declared
    // on the 16th. The two assertions below make sure that this really happened, as the test would
    // prove nothing otherwise.
    start_run(start, 11.0, quake_source(start, midnight_march_16_1991 - 4.0));
    f_open_index();
    const recorded_event e = record_one_event();
    ASSERT_LT(e.start, midnight_march_16_1991);
    ASSERT_GE(e.declared_at, midnight_march_16_1991);
    EXPECT_EQ(e.name, "C:91031500.WVM");
    EXPECT_EQ(e.event_id, 910315000);
    // The date in the index belongs to the day whose number was used, the 16th, although the name
    // carries the 15th.
    EXPECT_EQ(index_file(), index_bytes(16, 3, 91, 0, 0));
}

TEST_F(EventWriter, NamesAndIdentifiersFollowTheDateStemAcrossTheCentury) {
    struct date_case {
        double start;
        const char* name;
        int32_t event_id;
    };
    // The stem begins with the year minus 1900, which takes three digits from 2000 on: 100 for
    // 2000 and 111 for 2011. Names then grow by one character, and an identifier such as
    // 1110313000 still fits in 32 bits.
    const date_case cases[] = {
        {march_15_1991, "C:91031500.WVM", 910315000},
        {946681199.0, "C:99123100.WVM", 991231000},     // 31 December 1999 22:59:59
        {946688400.0, "C:100010100.WVM", 1000101000},   // 1 January 2000 01:00
        {1300000000.0, "C:111031300.WVM", 1110313000},  // 13 March 2011
    };
    for (const date_case& c : cases) {
        SCOPED_TRACE(c.name);
        start_run(c.start);
        f_open_index();
        cycle();
        EXPECT_EQ(write_file_of_kind('f'), c.name);
        EXPECT_EQ(f_current_event_id(), c.event_id);
        std::vector<qkfile::record> records = records_of(c.name);
        ASSERT_FALSE(records.empty());
        ASSERT_TRUE(records[0].recorder().has_value());
        EXPECT_EQ(+records[0].recorder()->event_id, c.event_id);
    }
}

TEST_F(EventWriter, PathNameDirectoryHoldsTheIndexAndTheFiles) {
    ASSERT_EQ(mkdir(scratch.file("d").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(scratch.file("d/DATA").c_str(), 0755), 0);
    start_run(march_15_1991);
    // The drive and the path are set after start_run, because it resets the path to C:.
    platform::settings().drives.directory['D' - 'A'] = scratch.file("d");
    f_set_path("D:\\DATA");
    f_check_path();
    f_open_index();
    cycle();
    EXPECT_EQ(write_file_of_kind('f'), "D:\\DATA\\91031500.WVM");
    EXPECT_EQ(read_file(scratch.file("d/DATA/INDEX.@@@")), index_bytes(15, 3, 91, 0, 0));
    EXPECT_TRUE(file_exists(scratch.file("d/DATA/91031500.WVM")));
    EXPECT_FALSE(file_exists(scratch.file("INDEX.@@@")));
    // The log is still found in the scratch directory itself: the path moves the index and the
    // data files, not the log.
    EXPECT_NE(log_text().find("\nEvent saved in: D:\\DATA\\91031500.WVM \n\n"), std::string::npos);
}

TEST_F(EventWriter, CalibrationFilesAreNamedByChannelAndCarryNoNumberOfTheirOwn) {
    start_run(march_15_1991);
    f_open_index();
    cycle();
    const struct {
        int16_t channel, number;
        const char* name;
    } names[] = {{0, 0, "C:91031500.CLM"},  {5, 0, "C:91031505.CLM"},  {10, 0, "C:9103150a.CLM"},
                 {127, 0, "C:9103157f.CLM"}, {3, 1, "C:91031513.CLM"},  {3, 9, "C:91031593.CLM"},
                 {3, 10, "C:910315A3.CLM"},  {7, 35, "C:910315Z7.CLM"}, {0, 2, "C:91031520.CLM"}};
    // The two characters after the date are the channel in lower-case hexadecimal for number 0, so
    // 10 gives 0a and 127 gives 7f. For the later numbers shown here the first becomes an
    // upper-case base 36 digit: number 10 of channel 3 is A3.
    for (const auto& c : names) {
        f_calibration_name(march_15_1991, c.channel, c.number);
        EXPECT_STREQ(f_current_file_name(), c.name);
    }
    f_set_node_id("QX");
    f_calibration_name(march_15_1991, 10, 0);
    // The first letter of the node identifier ends the extension, so QX turns CLM into CLQ.
    EXPECT_STREQ(f_current_file_name(), "C:9103150a.CLQ");
    f_set_node_id("M");

    EXPECT_EQ(write_file_of_kind('f'), "C:91031500.WVM");
    std::string calibration = write_file_of_kind('c');  // the monitor's channel, 0 before any detection
    EXPECT_EQ(calibration, "C:91031500.CLM");
    EXPECT_EQ(index_file(), index_bytes(15, 3, 91, 0, 0));
    EXPECT_EQ(s_event_count(), 1);
    EXPECT_EQ(f_current_event_id(), 910315000);  // the current number, not advanced
    std::vector<qkfile::record> first = records_of(calibration);
    // One cycle has run, so one buffer is kept and the file holds the header and that buffer.
    ASSERT_EQ(first.size(), header_records + 1);
    EXPECT_EQ(+first[0].recorder()->kind, 'c');

    // Later calibrations of the channel on the same day take the next names
    // and leave the earlier files as they were; each holds the buffers kept
    // when it opened.
    cycles(3);
    EXPECT_EQ(write_file_of_kind('c'), "C:91031510.CLM");
    cycle();
    EXPECT_EQ(write_file_of_kind('c'), "C:91031520.CLM");
    EXPECT_EQ(records_of(calibration).size(), first.size());
    std::vector<qkfile::record> second = records_of("C:91031510.CLM");
    ASSERT_EQ(second.size(), header_records + 4);
    EXPECT_EQ(bytes_of(second[header_records]), bytes_of(first[header_records]));
    EXPECT_EQ(records_of("C:91031520.CLM").size(), header_records + 5);
    EXPECT_EQ(index_file(), index_bytes(15, 3, 91, 0, 0));
}

TEST_F(EventWriter, CalibrationLeavesTheFilesOfAnEarlierRunOfTheDayAndStopsWhenTheNamesAreUsed) {
    start_run(march_15_1991);
    f_open_index();
    cycle();
    testing_support::write_file(scratch.file("91031500.CLM"), "earlier run");
    EXPECT_EQ(write_file_of_kind('c'), "C:91031510.CLM");
    EXPECT_EQ(read_file(scratch.file("91031500.CLM")), "earlier run");

    // Together with the numbers 0 and 1 already used, these 34 files take up the 36 names of
    // channel 0.
    for (char number : std::string("23456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"))
        testing_support::write_file(scratch.file(std::string("910315") + number + "0.CLM"), "");
    EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR(f_record(record_open, 'c')), ::testing::ExitedWithCode(1),
                "ERROR 120: All calibration names of channel 0 of the day \\(00 to Z0\\) are used in C:; no file "
                "is overwritten\\.");
    EXPECT_EQ(read_file(scratch.file("910315Z0.CLM")), "");
    // The earlier files must be unchanged even after the refusal, so the first and the last name
    // are read again.
    EXPECT_EQ(read_file(scratch.file("91031500.CLM")), "earlier run");
}

TEST_F(EventWriter, ClosingAnyFileReportsItInTheLogAndInVerboseMode) {
    start_run(march_15_1991);
    f_open_index();
    cycle();
    const std::regex header_time("elapsed time to print header: [0-9]+\\.[0-9]{6}\n");
    for (int16_t mode : {0, 1}) {
        for (char kind : {'f', 'c'}) {
            SCOPED_TRACE(std::string(1, kind) + (mode ? " verbose" : ""));
            verbose = mode;
            testing::internal::CaptureStdout();
            f_record(record_open, kind);
            // Captured apart from the close, because the two messages differ: the open prints the
            // header time and the close the saved line, both in verbose mode only.
            std::string opened = testing::internal::GetCapturedStdout();
            std::string saved = std::string("\nEvent saved in: ") + f_current_file_name() + " \n\n";
            testing::internal::CaptureStdout();
            f_record(record_close, kind);
            std::string closed = testing::internal::GetCapturedStdout();
            EXPECT_EQ(std::regex_match(opened, header_time), mode == 1) << opened;
            EXPECT_EQ(closed, mode == 1 ? saved : "");
            std::string log = log_text();
            // The log accumulates over the four rounds, so just its end is compared with the
            // latest message.
            EXPECT_EQ(log.compare(log.size() - saved.size(), saved.size(), saved), 0) << log;
        }
    }
}

TEST_F(EventWriter, FileHoldsTheHeaderThenTheKeptBuffersOldestFirstThenTheAppendedOnes) {
    start_run(march_15_1991);
    f_open_index();
    cycles(8);
    // Eight cycles bring buffers 0 to 7 and six of them stay, so the file must open with buffer 2.
    ASSERT_EQ(dm_buffer_count(), 6);
    f_record(record_open, 'c');
    const std::string name = f_current_file_name();
    cycle();
    f_record(record_append, 'c');
    cycle();
    f_record(record_append, 'c');
    f_record(record_close, 'c');

    std::vector<qkfile::record> records = records_of(name);
    // Six kept buffers and two appended ones make 8.
    ASSERT_EQ(records.size(), header_records + 8);
    recorder_rec recorder = records[0].as<recorder_rec>();
    EXPECT_EQ(recorder.x, 'x');
    EXPECT_EQ(recorder.kind, 'c');
    EXPECT_EQ(std::string(recorder.node_id), "M");
    EXPECT_EQ(recorder.version, 2.01F);
    EXPECT_EQ(recorder.event_id, 910314999);  // no file of the day yet: the sequence value is -1
    EXPECT_EQ(recorder.unused20, -32767);
    EXPECT_EQ(bytes_of(records[1]), bytes_of(dt_descriptor_record()->record));
    EXPECT_EQ(bytes_of(records[2]), bytes_of(t_trigger_params()->record));
    EXPECT_EQ(bytes_of(records[3]), bytes_of(t_event_params()->record));
    size_t r = 4;
    // The lists are walked in the order in which the header stores them, with r running on from
    // one to the next. The check below that r has reached 11 shows that no record was left over or
    // missing.
    for (station_entry* s = st_first(); s != nullptr; s = st_next(), ++r)
        EXPECT_EQ(bytes_of(records[r]), bytes_of(s->record)) << r;
    for (channel_trigger_entry* c = t_first_channel(); c != nullptr; c = t_next_channel(), ++r)
        EXPECT_EQ(bytes_of(records[r]), bytes_of(c->record)) << r;
    ASSERT_EQ(r, header_records);

    // Buffers 2 .. 7 were kept when the file was opened; 8 and 9 came later.
    for (int k = 0; k < 8; ++k, ++r) {
        SCOPED_TRACE(k);
        mux_data_rec header = records[r].as<mux_data_rec>();
        // The start time identifies the buffer. The ramp alone could not, as it repeats after
        // every second one.
        EXPECT_NEAR(header.start_time, march_15_1991 + (k + 2) * buffer_seconds, 1e-6);
        ASSERT_EQ(records[r].channel_count(), channels);
        ASSERT_EQ(records[r].samples_per_channel(), 256);
        for (int c = 0; c < channels; ++c)
            for (int s = 0; s < 256; ++s)
                ASSERT_EQ(records[r].channel(c)[s], ramp_code(static_cast<uint16_t>(c), (k + 2) * 256 + s));
    }
}

// 128 channels: the header overflows the staging buffer several times, and
// every cycle brings two buffers.
TEST_F(EventWriter, LargeHeaderAndTwoBuffersPerCycle) {
    const int16_t wide = 128;
    start_run(march_15_1991, 11.0, nullptr, wide);
    free_run_of_two_cycles();

    std::vector<qkfile::record> records = records_of("C:91031500.WVM");
    // All channels except number 2 trigger, so the header has 4 + 128 + 127 = 259 records.
    const size_t header = 4 + wide + (wide - 1);
    ASSERT_EQ(records.size(), header + 4);
    // The offset of the first data record is the size of the header, and it must be more than four
    // times 4096 bytes for this test to mean anything.
    EXPECT_GT(records[header].offset, 4096U * 4);
    size_t r = 4;
    for (station_entry* s = st_first(); s != nullptr; s = st_next(), ++r)
        ASSERT_EQ(bytes_of(records[r]), bytes_of(s->record)) << r;
    for (channel_trigger_entry* c = t_first_channel(); c != nullptr; c = t_next_channel(), ++r)
        ASSERT_EQ(bytes_of(records[r]), bytes_of(c->record)) << r;
    const double start = records[header].mux_data()->start_time;
    for (int k = 0; k < 4; ++k) {
        ASSERT_EQ(records[header + k].channel_count(), wide);
        // The expected step is computed from the record itself, samples per channel divided by
        // rate, because the block is shorter than in the four-channel runs.
        EXPECT_NEAR(records[header + k].mux_data()->start_time - start, k * records[header].samples_per_channel() /
                                                                            records[header].mux_data()->rate,
                    1e-6);
    }
}

TEST_F(EventWriter, FreeRunStartsWithTheCurrentCycleAndCutsFilesByBlockTime) {
    struct block_case {
        double block_time;
        int files;
    };
    // A block time of 0 never cuts the file. With 600 seconds a file closes after 235 buffers,
    // 601.6 seconds, as 234 reach only 599.04. Two such files end at 1203.2 seconds and a third
    // runs until the stop after 1500.
    for (const block_case& c : {block_case{0.0, 1}, block_case{600.0, 3}}) {
        SCOPED_TRACE(c.block_time);
        for (const std::string& name : list_directory(scratch.path()))
            if (name.find(".WV") != std::string::npos || name == "INDEX.@@@") unlink(scratch.file(name).c_str());
        start_run(march_15_1991);
        // Must follow start_run, which sets the block time back to 0.
        f_set_freerun_block_time(c.block_time);
        f_open_index();
        // These buffers come before the start request and must not turn up in the file, although
        // they are still kept.
        cycles(5);
        f_toggle_freerun();
        cycle();
        EXPECT_EQ(f_freerun(), 1);
        // The current time is the end of the newest buffer, so one buffer length earlier is where
        // the recording begins.
        const double first_start = dm_current_time() - buffer_seconds;
        while (dm_current_time() - first_start < 1500.0) {
            cycle();
            ASSERT_EQ(f_freerun(), 1);
        }
        const double stopped_at = dm_current_time();
        f_toggle_freerun();
        // The toggle only asks for the stop. The file is closed by the next call to f_freerun,
        // which then returns 0.
        EXPECT_EQ(f_freerun_state(), 3);
        cycle();
        EXPECT_EQ(f_freerun(), 0);
        EXPECT_EQ(f_freerun_state(), 0);

        // Not set again for each file, so a gap or a repeated buffer at the change from one file
        // to the next would show.
        double expected_start = first_start;
        for (int n = 0; n < c.files; ++n) {
            SCOPED_TRACE(n);
            std::string name = "C:9103150" + std::to_string(n) + ".WVM";
            std::vector<qkfile::record> records = records_of(name);
            ASSERT_GT(records.size(), header_records);
            EXPECT_EQ(+records[0].recorder()->kind, 'f');
            // Each file goes on where the one before it ended.
            for (size_t r = header_records; r < records.size(); ++r) {
                ASSERT_TRUE(records[r].mux_data().has_value()) << r;
                ASSERT_NEAR(records[r].mux_data()->start_time, expected_start, 1e-6) << r;
                expected_start += buffer_seconds;
            }
            double span = expected_start - records[header_records].mux_data()->start_time;
            if (n + 1 < c.files) {
                EXPECT_GE(span, c.block_time);
                EXPECT_LT(span, c.block_time + buffer_seconds);
            }
        }
        // The time was noted before the last cycle, so the buffer that arrived with the stop must
        // not be in the file.
        EXPECT_NEAR(expected_start, stopped_at, 1e-6);
        EXPECT_FALSE(file_exists(host("C:9103150" + std::to_string(c.files) + ".WVM")));
    }
}

TEST_F(EventWriter, FullDiskAfterAWriteStopsWithTheFileIntact) {
    start_run(march_15_1991);
    f_open_index();
    cycle();
    f_record(record_open, 'f');
    cycle();
    EXPECT_EXIT(
        {
            platform::settings().faults.free_disk_percent = 0;
            QUAKREC_STDOUT_TO_STDERR(f_record(record_append, 'f'));
        },
        ::testing::ExitedWithCode(1), "ERROR 119: Disk is full.");
    // The buffer of the failing append is in the file, whole.
    std::vector<qkfile::record> records = records_of("C:91031500.WVM");
    ASSERT_EQ(records.size(), header_records + 2);
    EXPECT_NEAR(records.back().mux_data()->start_time, march_15_1991 + buffer_seconds, 1e-6);
    EXPECT_EQ(records.back().samples.size(), 4U * 256U);

    // The disk is checked whatever the action, even for 7, which is none of the three.
    for (int16_t action : {record_open, record_close, int16_t{7}}) {
        EXPECT_EXIT(
            {
                platform::settings().faults.free_disk_percent = 0;
                QUAKREC_STDOUT_TO_STDERR(f_record(action, 'f'));
            },
            ::testing::ExitedWithCode(1), "ERROR 119: Disk is full.")
            << action;
    }
}

TEST_F(EventWriter, FailedWriteLeavesOnlyWholeRecords) {
    start_run(march_15_1991);
    f_open_index();
    cycle();
    f_record(record_open, 'f');
    cycle();
    const std::string file = host("C:91031500.WVM");
    // The size after the open, with the header and the first buffer, is what the file must come
    // back to.
    const size_t before = read_file(file).size();
    // The system lets the file grow by 100 bytes only: the samples of the
    // appended buffer do not fit.
    EXPECT_EXIT(
        {
            limit_file_size(before + 100);
            QUAKREC_STDOUT_TO_STDERR(f_record(record_append, 'f'));
        },
        ::testing::ExitedWithCode(1), "Cannot write C:91031500\\.WVM: File too large\nERROR 119: Disk is full\\.");
    EXPECT_EQ(read_file(file).size(), before);
    // Reading the file back shows that it still parses to its end.
    EXPECT_EQ(records_of("C:91031500.WVM").size(), header_records + 1);
    EXPECT_NE(log_text().find("Cannot write C:91031500.WVM: File too large\n"), std::string::npos);
}

// A file that cannot take its first record is not left behind empty; the
// index, written under a name of its own, keeps its number.
TEST_F(EventWriter, FileThatTakesNoRecordIsRemoved) {
    start_run(march_15_1991);
    f_open_index();
    cycle();
    EXPECT_EXIT(
        {
            limit_file_size(400);  // less than the header
            l_run_started();       // the log, past the limit too, keeps its texts
            QUAKREC_STDOUT_TO_STDERR(f_record(record_open, 'f'));
        },
        ::testing::ExitedWithCode(1), "Cannot write C:91031500\\.WVM: File too large\nERROR 119: Disk is full\\.");
    EXPECT_FALSE(file_exists(scratch.file("91031500.WVM")));
    // The number is entered in the index before the file is written, so a failed file uses up its
    // number.
    EXPECT_EQ(index_file(), index_bytes(15, 3, 91, 0, 0));
    EXPECT_FALSE(file_exists(scratch.file("INDEX.@@@.new")));
}

// What a kill or a power loss leaves of the day's files, and what the next
// start-up makes of it.
TEST_F(EventWriter, StartUpCutsTheDaysTornFilesBackToTheirLastWholeRecord) {
    start_run(march_15_1991);
    free_run_of_two_cycles();
    const std::string whole = read_file(scratch.file("91031500.WVM"));
    const std::vector<qkfile::record> records = records_of("C:91031500.WVM");
    ASSERT_EQ(records.size(), header_records + 2);
    // The offset of the last record divides the whole part of the file from the part that the
    // cases cut or spoil.
    const size_t last = records.back().offset;
    std::string damaged = whole;
    // Spoils the first byte of the last record while its length stays complete. Such a file is
    // reported but not cut, unlike one that merely ends too early.
    damaged[last] = 'X';
    const std::string size = std::to_string(whole.size());

    struct torn_case {
        const char* name;
        std::string bytes;
        std::string after;  // empty: removed
        std::string message;
    };
    // The cases stand in the order of their names, because the warnings are expected in that order
    // and are compared as one text.
    const torn_case cases[] = {
        {"91031500.WVM", whole.substr(0, last + 5), whole.substr(0, last),
         "ended inside a record: cut from " + std::to_string(last + 5) + " to " + std::to_string(last) + " bytes."},
        {"91031501.WVM", whole.substr(0, last + 20), whole.substr(0, last),
         "ended inside a record: cut from " + std::to_string(last + 20) + " to " + std::to_string(last) + " bytes."},
        {"91031502.WVF", whole.substr(0, whole.size() - 1), whole.substr(0, last),
         "ended inside a record: cut from " + std::to_string(whole.size() - 1) + " to " + std::to_string(last) +
             " bytes."},
        {"91031503.WVM", whole + std::string(5000, '\0'), whole,
         "ended inside a record: cut from " + std::to_string(whole.size() + 5000) + " to " + size + " bytes."},
        {"91031504.WVM", damaged, damaged, "is damaged at byte " + std::to_string(last) + " and is left as it is."},
        {"91031505.WVM", "", "", "held no whole record (0 bytes) and is removed."},
        {"91031506.WVM", whole.substr(0, 30), "", "held no whole record (30 bytes) and is removed."},
        {"91031507.WVM", whole, whole, ""},
        {"91031509.CLM", whole.substr(0, last + 100), whole.substr(0, last),
         "ended inside a record: cut from " + std::to_string(last + 100) + " to " + std::to_string(last) + " bytes."},
        {"910315A3.CLM", whole.substr(0, 11), "", "held no whole record (11 bytes) and is removed."},
        // Another day's file is not the day's to mend.
        {"91031408.WVM", whole.substr(0, last + 5), whole.substr(0, last + 5), ""},
    };
    // The first case replaces the file of the run above, and the index of that run still says 00,
    // which is why a disagreement with number 07 is reported at the end.
    for (const torn_case& c : cases) testing_support::write_file(scratch.file(c.name), c.bytes);
    f_initialize_params();
    testing::internal::CaptureStdout();
    f_open_index();
    const std::string shown = testing::internal::GetCapturedStdout();
    std::string expected;
    for (const torn_case& c : cases)
        if (!c.message.empty()) expected += std::string("WARNING: C:") + c.name + " " + c.message + "\n";
    // Calibrations carry no file number: 07 is the day's last.
    expected += "WARNING: C:INDEX.@@@ disagrees with the files of the day: the last of them is number 07.\n";
    EXPECT_EQ(shown, expected);
    // The log is searched line by line, as it may hold other text, such as time lines, between the
    // warnings.
    for (size_t line = 0, end; (end = expected.find('\n', line)) != std::string::npos; line = end + 1)
        EXPECT_NE(log_text().find(expected.substr(line, end + 1 - line)), std::string::npos);
    for (const torn_case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty text stands for a removed file, so the check is for absence and not for an
        // empty file.
        if (c.after.empty()) {
            EXPECT_FALSE(file_exists(scratch.file(c.name)));
        } else {
            EXPECT_EQ(read_file(scratch.file(c.name)), c.after);
        }
    }
    EXPECT_EQ(index_file(), index_bytes(15, 3, 91, 0, 7));
}

// A tmpfs of one page that a ballast fills, mounted for the length of a test.
class full_disk {
public:
    explicit full_disk(std::string path) : path_(std::move(path)) {
        mkdir(path_.c_str(), 0755);
        // Mounting needs privileges that a test run often lacks. A failure is therefore remembered
        // and not treated as an error, and the test can skip itself.
        mounted_ = mount("tmpfs", path_.c_str(), "tmpfs", 0, "nr_blocks=1") == 0;
        // errno is read right after the failed mount, before another call can change it.
        if (!mounted_) why_ = std::string("mounting a tmpfs is not allowed here (") + std::strerror(errno) + ")";
        else testing_support::write_file(path_ + "/ballast", std::string(4096, 'b'));
    }
    ~full_disk() {
        // Detaching works even while a file on the disk is still open, so the mount does not
        // outlive the test.
        if (mounted_) umount2(path_.c_str(), MNT_DETACH);
    }
    // Copying is ruled out because a second destructor would unmount the same path again.
    full_disk(const full_disk&) = delete;
    full_disk& operator=(const full_disk&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }

private:
    std::string path_;
    bool mounted_ = false;
    std::string why_;
};

TEST_F(EventWriter, WriteToAFullDiskNamesTheFileAndTheReason) {
    // A local object, so it is unmounted before the fixture removes the scratch directory that
    // contains the mount point.
    full_disk disk(scratch.file("FULL"));
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    start_run(march_15_1991);
    f_open_index();
    cycle();
    // The index stays on C:; the file can be made on the full disk, but its
    // first write finds no room.
    f_set_path("C:\\FULL");
    EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR(f_record(record_open, 'f')), ::testing::ExitedWithCode(1),
                "Cannot write C:.FULL.91031500\\.WVM: No space left on device\nERROR 119: Disk is full\\.");
}

TEST_F(EventWriter, FilesThatCannotBeCreatedOrOpenedStopTheRun) {
    start_run(march_15_1991);
    f_open_index();
    cycle();
    // Error 120 with the file and the reason as its message.
    f_set_path("C:\\MISSING");
    EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR(f_open_index()), ::testing::ExitedWithCode(1),
                "^ERROR 120: Cannot create C:.MISSING.INDEX\\.@@@: No such file or directory\n$");
    EXPECT_NE(log_text().find("ERROR 120: Cannot create C:\\MISSING\\INDEX.@@@: No such file or directory\n"),
              std::string::npos);
    f_set_path("C:");

    // A directory under the name of the next file makes its creation fail, whoever runs the test;
    // missing permissions would not stop the superuser.
    ASSERT_EQ(mkdir(scratch.file("91031500.WVM").c_str(), 0755), 0);
    EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR(f_record(record_open, 'f')), ::testing::ExitedWithCode(1),
                "^ERROR 120: Cannot create C:91031500\\.WVM: Is a directory\n$");
    ASSERT_EQ(rmdir(scratch.file("91031500.WVM").c_str()), 0);

    // A file that went away between cycles is not made again from nothing.
    EXPECT_EQ(write_file_of_kind('f'), "C:91031500.WVM");
    ASSERT_EQ(unlink(scratch.file("91031500.WVM").c_str()), 0);
    // Both actions open the file again by its name and must insist that it exists. A file created
    // at this point would lack its header.
    for (int16_t action : {record_append, record_close}) {
        EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR(f_record(action, 'f')), ::testing::ExitedWithCode(1),
                    "^ERROR 120: Cannot open C:91031500\\.WVM: No such file or directory\n$")
            << action;
    }
}

TEST_F(EventWriter, AfterTheDaysLastNumberTheNextFileStopsWithoutOverwriting) {
    start_run(march_15_1991);
    // The index and the file agree on ZY, so opening the index gives no warning and one number is
    // left.
    testing_support::write_file(scratch.file("INDEX.@@@"), index_bytes(15, 3, 91, 35, 34));
    testing_support::write_file(scratch.file("910315ZY.WVM"), recorder_record_only());
    f_open_index();
    cycle();
    testing::internal::CaptureStdout();
    // ZZ is 35 * 36 + 35 = 1295, the last of the 1296 numbers that two digits can hold. It is
    // still used, and the warning comes with it.
    EXPECT_EQ(write_file_of_kind('f'), "C:910315ZZ.WVM");
    const std::string warning =
        "WARNING: File number ZZ is the last of the day; the next file of the day ends the run.\n";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), warning);
    EXPECT_NE(log_text().find(warning), std::string::npos);

    EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR(f_record(record_open, 'f')), ::testing::ExitedWithCode(1),
                "^ERROR 120: All file numbers of the day \\(00 to ZZ\\) are used in C:; no file is overwritten\\.\n$");
    EXPECT_EQ(index_file(), index_bytes(15, 3, 91, 35, 35));
    // The number must not wrap round to 00, even though no file of that name exists here.
    EXPECT_FALSE(file_exists(scratch.file("91031500.WVM")));
}
}  // namespace

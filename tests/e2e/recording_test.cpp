// Whole sessions that write recordings other than a single event: the daily
// file numbers across events, restarts and midnight; free run; the operator's
// quit, location and trigger switches during recordings; calibrations; band
// files; and the autoreboot that waits for a recording to end.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "eventfile_reader.h"
#include "recording/event_writer.h"
#include "session_run.h"

namespace {

using e2e::find_entry;
using e2e::log_entries;
using e2e::log_entry;
using e2e::session_run;
using e2e::session_setup;
using testing_support::list_directory;
using testing_support::read_file;
using testing_support::recorder_record_only;

constexpr double buffer_seconds = 2.56;    // 256 samples per channel at 100 samples per second
constexpr double stamp_tolerance = 0.002;  // log stamps are truncated to the millisecond

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

double utc(int year, int month, int day, int hour, int minute, double second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    return static_cast<double>(timegm(&tm)) + second;
}

// What a test needs to know of an event, calibration or free-run file.
struct recording {
    char kind = 0;
    int32_t event_id = 0;
    double declared = 0;  // trigger time of the channel that declared the event, 0 if none did
    int buffers = 0;
    double first_start = 0, end = 0;  // of the data
    bool contiguous = true;
    int arrivals = 0;
    double first_arrival = 0;
    bool located = false;
    int records_after_data = 0;
    std::vector<qkfile::record> records;
};

recording read_recording(const std::string& path) {
    recording r;
    qkfile::read_result file = qkfile::read_file(path);
    if (!file.ok()) {
        ADD_FAILURE() << path << ": " << (file.error ? file.error->message : "");
        return r;
    }
    for (const auto& record : file.records) {
        if (auto recorder = record.recorder()) {
            r.kind = recorder->kind;
            r.event_id = recorder->event_id;
        } else if (auto trigger = record.channel_trigger(); trigger && trigger->state == 2) {
            r.declared = trigger->trigger_time;
        } else if (auto data = record.mux_data()) {
            if (r.buffers == 0)
                r.first_start = data->start_time;
            else if (std::fabs(data->start_time - r.end) > 1e-6)
                r.contiguous = false;
            r.end = data->start_time + data->samples_per_channel / static_cast<double>(data->rate);
            ++r.buffers;
        } else if (r.buffers > 0) {
            ++r.records_after_data;
        }
        if (auto pick = record.pick(); pick && pick->kind == 50 && r.arrivals++ == 0) r.first_arrival = pick->time;
        if (record.location()) r.located = true;
    }
    r.records = std::move(file.records);
    return r;
}

std::vector<std::string> names_matching(const std::string& directory, const std::string& pattern) {
    std::vector<std::string> names;
    for (const auto& name : list_directory(directory))
        if (std::regex_match(name, std::regex(pattern))) names.push_back(name);
    return names;
}

std::vector<std::string> event_files(const session_run& run) { return names_matching(run.path(), ".*\\.WV."); }

index_rec read_index(const session_run& run) {
    index_rec index{};
    std::vector<uint8_t> bytes = testing_support::read_bytes(run.file("INDEX.@@@"));
    EXPECT_EQ(bytes.size(), sizeof index);
    std::memcpy(&index, bytes.data(), std::min(bytes.size(), sizeof index));
    return index;
}

std::string index_bytes(int16_t day, int16_t month, int16_t year, int16_t high, int16_t low, const char* reserved) {
    index_rec index{day, month, year, high, low, {}};
    std::memcpy(index.reserved, reserved, sizeof index.reserved);
    return std::string(reinterpret_cast<const char*>(&index), sizeof index);
}

void expect_index(const session_run& run, int16_t day, int16_t month, int16_t year, int16_t high, int16_t low) {
    index_rec index = read_index(run);
    EXPECT_EQ(index.day, day);
    EXPECT_EQ(index.month, month);
    EXPECT_EQ(index.year, year);
    EXPECT_EQ(index.seq_high, high);
    EXPECT_EQ(index.seq_low, low);
}

// A session of data from start for the given seconds, with earthquakes at the
// origin times, in places of the demo network that the trigger declares and
// the locator finds.
session_setup quakes(const std::string& start, int seconds, const std::vector<std::string>& origins) {
    static const char* const places[] = {"34.00 -118.00 8.0 2.0", "33.90 -118.10 6.0 2.0", "34.05 -117.90 9.0 2.0"};
    session_setup setup;
    setup.scenario = "start " + start + "\nend +" + std::to_string(seconds) + "\nnoise 20\n";
    for (size_t i = 0; i < origins.size(); ++i) setup.scenario += "quake " + origins[i] + " " + places[i % 3] + "\n";
    return setup;
}

// File numbers ------------------------------------------------------------

TEST(Recording, FileNumbersRunThroughTheDayAndContinueAfterARestart) {
    // A first start on an empty disk makes the day's index with no file yet.
    session_run run(quakes("1991-03-15T11:00:00", 30, {}));
    ASSERT_EQ(run.result().status, 0) << run.result().out << run.result().err;
    EXPECT_TRUE(event_files(run).empty());
    expect_index(run, 15, 3, 91, 0, -1);

    // Three events in one run.
    run.run_again(
        quakes("1991-03-15T12:00:00", 330, {"1991-03-15T12:01:00", "1991-03-15T12:02:40", "1991-03-15T12:04:20"}));
    ASSERT_EQ(run.result().status, 0) << run.result().out << run.result().err;
    ASSERT_EQ(event_files(run), (std::vector<std::string>{"91031500.WVM", "91031501.WVM", "91031502.WVM"}));
    for (int i = 0; i < 3; ++i) {
        recording r = read_recording(run.file("9103150" + std::to_string(i) + ".WVM"));
        EXPECT_EQ(r.kind, 'e');
        EXPECT_EQ(r.event_id, 910315000 + i);
        EXPECT_NEAR(r.declared, utc(1991, 3, 15, 12, 1, 0) + 100.0 * i, 10.0);
    }
    expect_index(run, 15, 3, 91, 0, 2);
    std::vector<std::string> before;
    for (const auto& name : event_files(run)) before.push_back(read_file(run.file(name)));

    // A restart later that day goes on from the stored number.
    run.run_again(quakes("1991-03-15T14:00:00", 150, {"1991-03-15T14:01:00"}));
    ASSERT_EQ(run.result().status, 0);
    ASSERT_EQ(event_files(run).size(), 4u);
    EXPECT_EQ(read_recording(run.file("91031503.WVM")).event_id, 910315003);
    expect_index(run, 15, 3, 91, 0, 3);

    // With the index lost the files of the day give the number: they keep
    // theirs and the next one is taken.
    ASSERT_EQ(std::remove(run.file("INDEX.@@@").c_str()), 0);
    run.run_again(quakes("1991-03-15T15:00:00", 150, {"1991-03-15T15:01:00"}));
    ASSERT_EQ(run.result().status, 0);
    ASSERT_EQ(event_files(run).size(), 5u);
    EXPECT_NEAR(read_recording(run.file("91031504.WVM")).declared, utc(1991, 3, 15, 15, 1, 0), 10.0);
    expect_index(run, 15, 3, 91, 0, 4);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(read_file(run.file("9103150" + std::to_string(i) + ".WVM")), before[static_cast<size_t>(i)]) << i;
    EXPECT_NEAR(read_recording(run.file("91031503.WVM")).declared, utc(1991, 3, 15, 14, 1, 0), 10.0);

    // The next day starts at 00 again.
    run.run_again(quakes("1991-03-16T09:00:00", 150, {"1991-03-16T09:01:00"}));
    ASSERT_EQ(run.result().status, 0);
    recording next_day = read_recording(run.file("91031600.WVM"));
    EXPECT_EQ(next_day.event_id, 910316000);
    expect_index(run, 16, 3, 91, 0, 0);
    EXPECT_EQ(event_files(run).size(), 6u);
    EXPECT_EQ(count_of(run.log(), "<<<<<<<<<<<<<<<<<<<<<   N E W   S E S S I O N"), 5);
}

struct stored_index_case {
    const char* name;
    std::string index;      // INDEX.@@@ as found at start-up; empty: none
    std::string last_file;  // the day's last file on the disk; empty: none
    std::string file;       // the name the next event gets
    int32_t event_id;
    int16_t high, low;    // stored afterwards
    bool keeps_reserved;  // the reserved bytes of the stored index survive
};

const char reserved_bytes[10] = {'r', 'e', 's', 'e', 'r', 'v', 'e', 'd', '!', '\x7f'};

class StoredIndex : public ::testing::TestWithParam<stored_index_case> {};

// The files of the day count, whatever the index says.
TEST_P(StoredIndex, NextEventTakesTheNextNumberInBaseThirtySix) {
    const stored_index_case& c = GetParam();
    session_setup setup = quakes("1991-03-15T12:00:00", 120, {"1991-03-15T12:01:00"});
    if (!c.index.empty()) setup.files.push_back({"INDEX.@@@", c.index});
    if (!c.last_file.empty()) setup.files.push_back({c.last_file, recorder_record_only()});
    session_run run(setup);
    ASSERT_EQ(run.result().status, 0) << run.result().out << run.result().err;
    std::vector<std::string> expected = {c.file};
    if (!c.last_file.empty()) expected.insert(expected.begin(), c.last_file);
    ASSERT_EQ(event_files(run), expected);
    EXPECT_EQ(read_recording(run.file(c.file)).event_id, c.event_id);
    expect_index(run, 15, 3, 91, c.high, c.low);
    index_rec index = read_index(run);
    if (c.keeps_reserved) {
        EXPECT_EQ(std::memcmp(index.reserved, reserved_bytes, sizeof index.reserved), 0);
    } else {
        EXPECT_EQ(std::string(index.reserved, sizeof index.reserved), std::string(sizeof index.reserved, '\0'));
    }
}

// Of the 15th of March 1991 unless day or year say otherwise.
std::string stored(int16_t high, int16_t low, int16_t day = 15, int16_t year = 91) {
    return index_bytes(day, 3, year, high, low, reserved_bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Recording, StoredIndex,
    ::testing::Values(
        stored_index_case{"NoFileYet", stored(0, -1), "", "91031500.WVM", 910315000, 0, 0, true},
        stored_index_case{"NineToA", stored(0, 9), "91031509.WVM", "9103150A.WVM", 910315010, 0, 10, true},
        stored_index_case{"ZCarries", stored(0, 35), "9103150Z.WVM", "91031510.WVM", 910315036, 1, 0, true},
        stored_index_case{"HighNine", stored(9, 35), "9103159Z.WVM", "910315A0.WVM", 910315360, 10, 0, true},
        stored_index_case{"HighZ", stored(35, 33), "910315ZX.WVM", "910315ZY.WVM", 910316294, 35, 34, true},
        stored_index_case{"OtherDay", stored(0, 7, 14), "", "91031500.WVM", 910315000, 0, 0, true},
        stored_index_case{"OtherYear", stored(0, 7, 15, 90), "", "91031500.WVM", 910315000, 0, 0, true},
        stored_index_case{"DigitOutOfRange", stored(40, 3), "", "91031500.WVM", 910315000, 0, 0, true},
        stored_index_case{"Short", stored(0, 7).substr(0, 10), "", "91031500.WVM", 910315000, 0, 0, false},
        // The index is behind, ahead of or without the files, or gone.
        stored_index_case{"BehindTheFiles", stored(0, 3), "9103150C.WVM", "9103150D.WVM", 910315013, 0, 13, true},
        stored_index_case{"AheadOfTheFiles", stored(1, 5), "91031503.WVM", "91031504.WVM", 910315004, 0, 4, true},
        stored_index_case{"ZZInAnEmptyDirectory", stored(35, 35), "", "91031500.WVM", 910315000, 0, 0, true},
        stored_index_case{"Lost", "", "91031507.WVM", "91031508.WVM", 910315008, 0, 8, false}),
    [](const ::testing::TestParamInfo<stored_index_case>& info) { return std::string(info.param.name); });

TEST(Recording, DayWithEveryNumberUsedEndsTheRunRatherThanReplaceAFile) {
    session_setup setup = quakes("1991-03-15T12:00:00", 300, {"1991-03-15T12:01:00", "1991-03-15T12:03:00"});
    setup.files = {{"INDEX.@@@", stored(35, 34)}, {"910315ZY.WVM", recorder_record_only()}};
    session_run run(setup);
    EXPECT_EQ(run.result().status, 1);
    ASSERT_EQ(event_files(run), (std::vector<std::string>{"910315ZY.WVM", "910315ZZ.WVM"}));
    EXPECT_EQ(read_recording(run.file("910315ZZ.WVM")).event_id, 910316295);
    const std::string& out = run.result().out;
    EXPECT_TRUE(has(out, "WARNING: File number ZZ is the last of the day; the next file of the day ends the run.\n"));
    EXPECT_TRUE(has(out, "ERROR 120: All file numbers of the day (00 to ZZ) are used in C:; no file is overwritten.\n"))
        << out;
    EXPECT_FALSE(has(out, "Invalid drive specification"));
    std::string log = run.log();
    EXPECT_TRUE(has(log, "no file is overwritten.\n"));
    EXPECT_FALSE(has(log, "End of session"));
    expect_index(run, 15, 3, 91, 35, 35);
}

TEST(Recording, EventJustBeforeMidnightIsNamedByItsStartDateWithTheNewDaysNumber) {
    // The data start so that the buffer that crosses midnight runs from
    // 23:59:57.60 to 00:00:00.16: an event declared in it starts on the 15th
    // while its number is taken on the 16th, where 00 is free but 91031500.WVM
    // already holds the 15th's first event.
    session_setup setup =
        quakes("1991-03-15T23:54:58.08", 542, {"1991-03-15T23:56:00", "1991-03-15T23:59:55.9", "1991-03-16T00:01:40"});
    session_run run(setup);
    ASSERT_EQ(run.result().status, 0) << run.result().out << run.result().err;
    ASSERT_EQ(event_files(run), (std::vector<std::string>{"91031500.WVM", "91031501.WVM", "91031602.WVM"}));
    const double midnight = utc(1991, 3, 16, 0, 0, 0);

    recording first = read_recording(run.file("91031500.WVM"));
    EXPECT_EQ(first.event_id, 910315000);
    EXPECT_NEAR(first.declared, utc(1991, 3, 15, 23, 56, 0), 10.0);

    recording before_midnight = read_recording(run.file("91031501.WVM"));
    EXPECT_EQ(before_midnight.event_id, 910315001);
    EXPECT_GE(before_midnight.declared, midnight - buffer_seconds);
    EXPECT_LT(before_midnight.declared, midnight);
    EXPECT_GE(before_midnight.end - before_midnight.declared, 30.0);
    EXPECT_TRUE(before_midnight.located);

    // The 16th counted on from the number the file before midnight took.
    EXPECT_EQ(read_recording(run.file("91031602.WVM")).event_id, 910316002);
    expect_index(run, 16, 3, 91, 0, 2);

    std::string log = run.log();
    EXPECT_EQ(count_of(log, "Event saved in: C:91031500.WVM \n"), 1);
    EXPECT_TRUE(has(read_file(run.file("910316.LOG")), "\nEvent saved in: C:91031501.WVM \n\n"));
}

// Free run ----------------------------------------------------------------

TEST(Recording, FreeRunWritesOneFilePerBlockTimeAndDeclaresNoEvent) {
    // An earthquake at 100 s falls into the second block; one at 230 s, after
    // the free run, is declared as usual.
    session_setup setup = quakes("1991-03-15T12:00:00", 300, {"1991-03-15T12:01:40", "1991-03-15T12:03:50"});
    setup.control_extra = "FreerunBlockTime = 60.0;";
    setup.keys = "20 CTRL_F\n210 CTRL_F\n";
    session_run run(setup);
    ASSERT_EQ(run.result().status, 0) << run.result().out << run.result().err;
    const double start = utc(1991, 3, 15, 12, 0, 0);
    std::vector<std::string> files = event_files(run);
    ASSERT_EQ(files, (std::vector<std::string>{"91031500.WVM", "91031501.WVM", "91031502.WVM", "91031503.WVM",
                                               "91031504.WVM"}));
    std::string log = run.log();
    double previous_end = 0;
    for (size_t i = 0; i + 1 < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        recording r = read_recording(run.file(files[i]));
        EXPECT_EQ(r.kind, 'f');
        EXPECT_EQ(r.event_id, 910315000 + static_cast<int32_t>(i));
        EXPECT_EQ(r.declared, 0.0);
        EXPECT_TRUE(r.contiguous);
        EXPECT_EQ(r.records_after_data, 0);  // no picks, no location
        if (i == 0) {
            // It starts with the data after the key, not with the kept buffers.
            EXPECT_GE(r.first_start, start + 20.0);
            EXPECT_LT(r.first_start, start + 20.0 + 2 * buffer_seconds);
        } else {
            EXPECT_NEAR(r.first_start, previous_end, 1e-6);
        }
        if (i + 2 < files.size()) {
            EXPECT_GE(r.end - r.first_start, 60.0);
            EXPECT_LT(r.end - r.first_start, 60.0 + buffer_seconds);
        } else {
            EXPECT_GE(r.end, start + 210.0);
            EXPECT_LT(r.end, start + 210.0 + 2 * buffer_seconds);
        }
        previous_end = r.end;
        EXPECT_EQ(count_of(log, "\nEvent saved in: C:" + files[i] + " \n\n"), 1);
    }
    recording after = read_recording(run.file(files.back()));
    EXPECT_EQ(after.kind, 'e');
    EXPECT_NEAR(after.declared, start + 233.0, 3.0);
    EXPECT_EQ(count_of(log, "EVENT DETECTED"), 1);
}

TEST(Recording, QuitDuringFreeRunClosesItAndEndsTheRunInThatCycle) {
    session_setup setup;
    setup.scenario = "start 1991-03-15T12:00:00\nend +300\nnoise 20\n";
    setup.keys = "20 CTRL_F\n50 CTRL_Q\n";
    session_run run(setup);
    ASSERT_EQ(run.result().status, 0) << run.result().out << run.result().err;
    ASSERT_EQ(event_files(run), std::vector<std::string>{"91031500.WVM"});
    recording r = read_recording(run.file("91031500.WVM"));
    const double start = utc(1991, 3, 15, 12, 0, 0);
    EXPECT_EQ(r.kind, 'f');
    EXPECT_GE(r.end, start + 50.0);
    EXPECT_LT(r.end, start + 50.0 + 2 * buffer_seconds);

    std::vector<log_entry> entries = log_entries(run.log());
    int saved = find_entry(entries, "\nEvent saved in: C:91031500.WVM \n\n");
    int ended = find_entry(entries, "..... End of session .....\n");
    ASSERT_GE(saved, 0);
    ASSERT_EQ(ended, saved + 1);
    EXPECT_EQ(entries[static_cast<size_t>(ended)].time_of_day, entries[static_cast<size_t>(saved)].time_of_day);
}

struct quit_case {
    const char* name;
    std::string keys;
    double data_seconds;    // of the scenario
    std::string signalled;  // when this file appears the run gets SIGTERM; empty: no signal
};

class QuitWhile : public ::testing::TestWithParam<quit_case> {};

// Whatever runs or shows, the end of the data, a quit signal and CTRL Q end
// the run in order. Twenty seconds of data a second, and a limit in wall time
// for a run that would go on for ever.
TEST_P(QuitWhile, EndsTheRunInOrder) {
    const quit_case& c = GetParam();
    session_setup setup;
    setup.scenario = "start 1991-03-15T12:00:00\nend +" + std::to_string(c.data_seconds) + "\nnoise 20\n";
    setup.keys = c.keys;
    setup.platform_extra = "[board]\npacing = 20\nextended_buffers = 32\n";
    setup.time_limit = 30.0;
    bool signalled = false;
    if (!c.signalled.empty()) {
        setup.while_running = [&](int pid, const std::string& directory) {
            signalled = e2e::wait_for_file(directory + "/" + c.signalled, 1, 30.0);
            kill(pid, SIGTERM);
        };
    }
    session_run run(setup);
    if (!c.signalled.empty()) {
        EXPECT_TRUE(signalled) << c.signalled << " never appeared";
    }
    EXPECT_EQ(run.result().status, 0) << run.result().out << run.result().err;
    const std::string log = run.log();
    EXPECT_TRUE(has(log, "..... End of session .....\n"));
    const std::vector<std::string> files = event_files(run);
    if (c.keys.find("CTRL_F") == std::string::npos) {
        EXPECT_TRUE(files.empty());
        return;
    }
    ASSERT_EQ(files, std::vector<std::string>{"91031500.WVM"});
    const recording r = read_recording(run.file(files[0]));
    EXPECT_EQ(r.kind, 'f');
    if (c.signalled.empty()) {
        EXPECT_LT(r.end, utc(1991, 3, 15, 12, 0, 0) + c.data_seconds + 2 * buffer_seconds);  // with the data
    }
    EXPECT_LT(log.find("\nEvent saved in: C:91031500.WVM \n\n"), log.find("..... End of session"));
}

INSTANTIATE_TEST_SUITE_P(
    Recording, QuitWhile,
    ::testing::Values(quit_case{"FreeRunAtTheDataEnd", "5 CTRL_F\n", 40.0, ""},
                      quit_case{"FreeRunOnSigterm", "5 CTRL_F\n", 3600.0, "91031500.WVM"},
                      quit_case{"HelpScreenAtTheDataEnd", "5 F1\n", 40.0, ""},
                      quit_case{"HelpScreenOnSigterm", "5 F1\n6 snapshot help.png\n", 3600.0, "help.png"},
                      quit_case{"HelpScreenOnCtrlQ", "5 F1\n10 CTRL_Q\n", 3600.0, ""}),
    [](const ::testing::TestParamInfo<quit_case>& info) { return std::string(info.param.name); });

// The operator's keys during events ------------------------------------------

TEST(Recording, QuitDuringAnEventEndsTheRunAfterTheEventIsSaved) {
    session_setup setup = quakes("1991-03-15T12:00:00", 300, {"1991-03-15T12:01:00"});
    setup.keys = "70 CTRL_Q\n";
    session_run run(setup);
    ASSERT_EQ(run.result().status, 0) << run.result().out << run.result().err;
    recording r = read_recording(run.file("91031500.WVM"));
    EXPECT_GE(r.end - r.declared, 30.0);  // MinEventTime: the key did not cut it short
    EXPECT_TRUE(r.located);

    std::vector<log_entry> entries = log_entries(run.log());
    int saved = find_entry(entries, "\nEvent saved in: C:91031500.WVM \n\n");
    int ended = find_entry(entries, "..... End of session .....\n");
    ASSERT_GE(saved, 0);
    ASSERT_GT(ended, saved);
    // The quit waits for the first cycle without a recording: the next buffer.
    EXPECT_NEAR(entries[static_cast<size_t>(ended)].time_of_day - entries[static_cast<size_t>(saved)].time_of_day,
                buffer_seconds, stamp_tolerance);
}

TEST(Recording, LocationOffWritesNoLocationButStillClosesAndResetsTheEvent) {
    session_setup setup = quakes("1991-03-15T12:00:00", 300, {"1991-03-15T12:01:00", "1991-03-15T12:03:00"});
    setup.keys = "10 CTRL_L\n120 CTRL_L\n";
    session_run run(setup);
    ASSERT_EQ(run.result().status, 0) << run.result().out << run.result().err;
    ASSERT_EQ(event_files(run), (std::vector<std::string>{"91031500.WVM", "91031501.WVM"}));

    recording off = read_recording(run.file("91031500.WVM"));
    EXPECT_FALSE(off.located);
    EXPECT_GE(off.arrivals, 4);  // the picker runs on every event
    ASSERT_FALSE(off.records.empty());
    EXPECT_EQ(off.records.back().id(), pick_rec_id);

    // Location back on: the next event is located, with only its own picks.
    recording on = read_recording(run.file("91031501.WVM"));
    EXPECT_TRUE(on.located);
    EXPECT_EQ(on.records.back().id(), location_rec_id);
    EXPECT_GT(on.first_arrival, off.end);

    std::string log = run.log();
    EXPECT_EQ(count_of(log, "DATE        ORIGIN        LAT"), 1);
    EXPECT_EQ(count_of(log, "\nEvent saved in: C:"), 2);
    std::vector<log_entry> entries = log_entries(log);
    int second_event = find_entry(entries, "EVENT DETECTED", find_entry(entries, "EVENT DETECTED") + 1);
    ASSERT_GT(second_event, 0);
    EXPECT_EQ(find_entry(entries, "DATE        ORIGIN"), find_entry(entries, "DATE        ORIGIN", second_event));
}

TEST(Recording, TriggerOffDeclaresNoEvent) {
    session_setup setup = quakes("1991-03-15T12:00:00", 300, {"1991-03-15T12:01:00", "1991-03-15T12:03:30"});
    setup.keys = "10 CTRL_T\n150 CTRL_T\n";
    session_run run(setup);
    ASSERT_EQ(run.result().status, 0) << run.result().out << run.result().err;
    // Only the earthquake after autotrigger came back on is recorded.
    ASSERT_EQ(event_files(run), std::vector<std::string>{"91031500.WVM"});
    EXPECT_NEAR(read_recording(run.file("91031500.WVM")).declared, utc(1991, 3, 15, 12, 3, 33), 3.0);
    std::string log = run.log();
    EXPECT_EQ(count_of(log, "EVENT DETECTED"), 1);
    EXPECT_TRUE(has(log, "EVENT DETECTED      Fri Mar 15 12:03:")) << log;
}

// Calibrations ------------------------------------------------------------

constexpr int kept_buffers = 6;  // 11 s of pre-event data in buffers of 2.56 s, and the newest

session_setup calibration(const std::string& signals) {
    session_setup setup;
    setup.scenario = "start 1991-03-15T12:00:00\nend +240\nnoise 20\n" + signals;
    setup.control_extra = "CalibrationRecording = ON;\nMaxCalibrationTime = 20.0;";
    return setup;
}

// Time of the first sample of a channel that lies further than `level` from
// zero volts, or 0.
double first_loud_sample(const recording& r, int channel, int level) {
    for (const auto& record : r.records) {
        auto data = record.mux_data();
        if (!data) continue;
        auto samples = record.channel(channel);
        for (size_t k = 0; k < samples.size(); ++k)
            if (std::abs(samples[k] - data->zero_offset) > level)
                return data->start_time + k / static_cast<double>(data->rate);
    }
    return 0;
}

TEST(Recording, CalibrationToneIsRecordedFromTheKeptBuffersForMaxCalibrationTime) {
    session_run run(calibration("tone 3 +120 15 1200\n"));
    ASSERT_EQ(run.result().status, 0) << run.result().out << run.result().err;
    ASSERT_EQ(names_matching(run.path(), ".*\\.(WV|CL).*"), std::vector<std::string>{"91031503.CLM"});
    recording r = read_recording(run.file("91031503.CLM"));
    EXPECT_EQ(r.kind, 'c');
    EXPECT_TRUE(r.contiguous);
    EXPECT_EQ(r.records_after_data, 0);

    // The spectrum is taken from the two oldest kept buffers, so the tone is
    // found once enough of it lies in them; the file starts with every kept
    // buffer, so its first one holds the tone's onset.
    const double onset = first_loud_sample(r, 3, 600);
    EXPECT_NEAR(onset, utc(1991, 3, 15, 12, 2, 0), 0.05);
    EXPECT_GE(onset, r.first_start);
    EXPECT_LT(onset, r.first_start + buffer_seconds);

    // It ends at the first cycle more than 20 whole seconds after the one
    // that found it, which wrote the newest of the kept buffers.
    const double found = r.first_start + kept_buffers * buffer_seconds;
    std::vector<log_entry> entries = log_entries(run.log());
    int saved = find_entry(entries, "\nEvent saved in: C:91031503.CLM \n\n");
    ASSERT_GE(saved, 0);
    EXPECT_EQ(find_entry(entries, "Event saved in:", saved + 1), -1);
    const double closed = utc(1991, 3, 15, 0, 0, entries[static_cast<size_t>(saved)].time_of_day);
    EXPECT_GT(closed - found, 20.0);
    EXPECT_LE(closed - found, 20.0 + 2 * buffer_seconds);
    EXPECT_NEAR(r.end, closed - buffer_seconds, stamp_tolerance);  // the closing cycle adds no data
}

TEST(Recording, CalibrationToneIsFoundWithMoreThanSixtyFourChannels) {
    // With 128 channels a kept buffer holds 128 samples of each channel, so the
    // 512-point window spans four kept buffers.
    session_setup setup = calibration("tone 3 +120 15 1200\n");
    setup.channels = 128;
    setup.args = {"/M1", "QUAKREC.INP"};
    setup.platform_extra = "[board]\nmultiplexer = 1\n";
    session_run run(setup);
    ASSERT_EQ(run.result().status, 0) << run.result().out << run.result().err;
    ASSERT_EQ(names_matching(run.path(), ".*\\.(WV|CL).*"), std::vector<std::string>{"91031503.CLM"});
    recording r = read_recording(run.file("91031503.CLM"));
    EXPECT_EQ(r.kind, 'c');
    EXPECT_NEAR(first_loud_sample(r, 3, 600), utc(1991, 3, 15, 12, 2, 0), 0.05);
}

TEST(Recording, ToneLongerThanTheRecordingIsFoundAgainIntoFilesOfTheirOwn) {
    session_run run(calibration("tone 3 +120 60 1200\n"));
    ASSERT_EQ(run.result().status, 0) << run.result().out << run.result().err;
    const std::vector<std::string> names = {"91031503.CLM", "91031513.CLM", "91031523.CLM"};
    ASSERT_EQ(names_matching(run.path(), ".*\\.(WV|CL).*"), names);

    // Each recording is found again in the cycle after the one before closed,
    // and its file holds it from the buffers kept then to its own close.
    std::vector<log_entry> entries = log_entries(run.log());
    int closed_before = -1;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        int saved = find_entry(entries, "\nEvent saved in: C:" + name + " \n\n");
        ASSERT_GT(saved, closed_before);
        recording r = read_recording(run.file(name));
        EXPECT_EQ(r.kind, 'c');
        EXPECT_TRUE(r.contiguous);
        const double found = r.first_start + kept_buffers * buffer_seconds;
        if (closed_before >= 0) {
            const double opened = utc(1991, 3, 15, 0, 0, entries[static_cast<size_t>(closed_before)].time_of_day);
            EXPECT_NEAR(found, opened + buffer_seconds, stamp_tolerance);
        }
        const double closed = utc(1991, 3, 15, 0, 0, entries[static_cast<size_t>(saved)].time_of_day);
        EXPECT_GT(closed - found, 20.0);
        EXPECT_LE(closed - found, 20.0 + 2 * buffer_seconds);
        EXPECT_NEAR(r.end, closed - buffer_seconds, stamp_tolerance);
        closed_before = saved;

        const auto read = testing_support::run_program(QUAKREC_READ_TOOL, {"-q", name}, run.path());
        EXPECT_EQ(read.status, 0) << read.out << read.err;
#ifdef QUAKREC_EXPORT_TOOL
        const auto exported = testing_support::run_program(QUAKREC_EXPORT_TOOL, {"mseed", name, "-o", name + ".mseed"},
                                                           run.path());
        EXPECT_EQ(exported.status, 0) << exported.out << exported.err;
#endif
    }
}

TEST(Recording, EarthquakeInTheBufferThatFindsACalibrationStartsOnlyTheCalibration) {
    const std::string signals = "tone 3 +120 15 1200\nquake 1991-03-15T12:02:09.0 34.00 -118.00 8.0 2.0\n";
    session_setup without = calibration(signals);
    without.control_extra = "CalibrationRecording = OFF;";
    session_run alone(without);
    ASSERT_EQ(alone.result().status, 0);
    ASSERT_EQ(event_files(alone), std::vector<std::string>{"91031500.WVM"});
    const double declared = read_recording(alone.file("91031500.WVM")).declared;

    session_run run(calibration(signals));
    ASSERT_EQ(run.result().status, 0) << run.result().out << run.result().err;
    ASSERT_EQ(names_matching(run.path(), ".*\\.(WV|CL).*"), std::vector<std::string>{"91031503.CLM"});
    recording r = read_recording(run.file("91031503.CLM"));
    // Without calibration recording the event is declared in the very buffer
    // in which the calibration is found.
    const double found = r.first_start + kept_buffers * buffer_seconds;
    EXPECT_GE(declared, found - buffer_seconds);
    EXPECT_LT(declared, found);
    EXPECT_EQ(r.records_after_data, 0);  // no picks
    EXPECT_FALSE(has(run.log(), "EVENT DETECTED"));
}

// Band files --------------------------------------------------------------

TEST(Recording, BandRecordsEveryFiveBuffersIntoHourlyFilesOfThePathName) {
    session_setup setup;
    setup.scenario = "start 1991-04-07T12:58:00\nend +180\nnoise 20\nnoise 400 2\n";
    setup.control_extra =
        "PathName = \"D:\\DATA\";\nBandRecording = ON, BandLimits = {(0.5, 2.0), (2.0, 8.0)};\nBuffersToAverage = 5;";
    setup.directories = {"d_drive/DATA"};
    setup.platform_extra = "[drives]\nD = d_drive\n";
    session_run run(setup);
    ASSERT_EQ(run.result().status, 0) << run.result().out << run.result().err;
    const std::string directory = run.file("d_drive/DATA");
    EXPECT_EQ(names_matching(directory, "[0-9]+\\.(fft|inf)"),
              (std::vector<std::string>{"91040712.fft", "91040712.inf", "91040713.fft"}));
    EXPECT_TRUE(names_matching(run.path(), "[0-9]+\\.(fft|inf)").empty());

    std::string inf =
        "This .inf file is an information file which explains the format\n"
        "of the corresponding .fft file. The first 130 bytes are:\n"
        "Number of 512-point buffers in the average: 5\n"
        "0 -- B0 from   0.5 to   2.0 Hz\n"
        "1 -- B1 from   2.0 to   8.0 Hz\n";
    for (int b = 2; b < 16; ++b) inf += std::to_string(b) + " -- B" + std::to_string(b) + " from   0.0 to   0.0 Hz\n";
    EXPECT_EQ(read_file(directory + "/91040712.inf"), inf);

    const int32_t hour = static_cast<int32_t>(utc(1991, 4, 7, 13, 0, 0));
    const int32_t start = hour - 120;
    int32_t previous_time = 0;
    int band_records = 0;
    for (const char* name : {"91040712.fft", "91040713.fft"}) {
        SCOPED_TRACE(name);
        qkfile::read_result file = qkfile::read_file(directory + "/" + name);
        ASSERT_TRUE(file.ok()) << file.error->message;
        ASSERT_GE(file.records.size(), 2u);
        auto header = file.records[0].band_header();
        ASSERT_TRUE(header.has_value());  // every hour's file starts with its own header
        EXPECT_EQ(header->buffers_to_average, 5);
        EXPECT_EQ(std::string(header->station_names), "ALDR BRCK CEDR DUNE ELMS FERN GLEN HAWK");
        EXPECT_EQ(header->band_limits[0], 0.5F);
        EXPECT_EQ(header->band_limits[3], 8.0F);
        EXPECT_EQ(header->band_limits[4], 0.0F);
        const bool first_hour = name == std::string("91040712.fft");
        for (size_t i = 1; i < file.records.size(); ++i) {
            auto levels = file.records[i].band_levels();
            ASSERT_TRUE(levels.has_value()) << i;
            ++band_records;
            EXPECT_EQ(levels->time < hour, first_hour) << levels->time;
            if (previous_time == 0) {
                // Five passes, of which the first needs two kept buffers.
                EXPECT_GE(levels->time, start + static_cast<int32_t>(5 * buffer_seconds));
                EXPECT_LE(levels->time, start + static_cast<int32_t>(6 * buffer_seconds));
            } else {
                EXPECT_GE(levels->time - previous_time, 12);  // 12.8 s in whole seconds
                EXPECT_LE(levels->time - previous_time, 13);
            }
            previous_time = levels->time;
            // Row 2 is the loud channel; only the two bands given have levels.
            const int16_t loud = levels->levels[2 * 16 + 1];
            EXPECT_GT(loud, 0);
            for (int c = 0; c < 8; ++c) {
                if (c != 2) {
                    EXPECT_LT(levels->levels[c * 16 + 1], loud) << c;
                }
            }
            for (int b = 2; b < 16; ++b) EXPECT_EQ(levels->levels[2 * 16 + b], 0) << b;
        }
    }
    EXPECT_GE(band_records, 12);  // about 175 s of averaged data
}

// Autoreboot --------------------------------------------------------------

TEST(Recording, AutorebootAtTheCheckAfterMidnightPassedTheRebootTime) {
    session_setup setup;
    setup.scenario = "start 1991-03-15T23:59:00\nend +120\nnoise 20\n";
    setup.control_extra = "Autoreboot = ON, Time = 23:59:59;";
    session_run run(setup);
    EXPECT_EQ(run.result().status, 3) << run.result().out << run.result().err;
    EXPECT_TRUE(has(run.result().out, "Restart requested\n"));
    std::vector<log_entry> entries = log_entries(run.log());
    int restart = find_entry(entries, "Restarting the computer (autoreboot).\n");
    ASSERT_GE(restart, 0);
    // The checks before it saw 23:59:58.88, before the reboot time; this one
    // 00:00:01.44, past midnight.
    EXPECT_NEAR(entries[static_cast<size_t>(restart)].time_of_day, 1.44, stamp_tolerance);
    EXPECT_EQ(restart + 1, static_cast<int>(entries.size()));
    EXPECT_FALSE(has(run.log(), "End of session"));
}

TEST(Recording, AutorebootDuringAnEventWaitsUntilItsFileIsSaved) {
    session_setup setup = quakes("1991-03-15T12:00:00", 150, {"1991-03-15T12:01:00"});
    setup.control_extra = "Autoreboot = ON, Time = 12:01:10;";
    session_run run(setup);
    EXPECT_EQ(run.result().status, 3) << run.result().out << run.result().err;
    recording r = read_recording(run.file("91031500.WVM"));
    EXPECT_LT(r.declared, utc(1991, 3, 15, 12, 1, 10));
    EXPECT_TRUE(r.located);  // complete, with its trailer
    std::vector<log_entry> entries = log_entries(run.log());
    int saved = find_entry(entries, "\nEvent saved in: C:91031500.WVM \n\n");
    int restart = find_entry(entries, "Restarting the computer (autoreboot).\n");
    ASSERT_GE(saved, 0);
    ASSERT_GT(restart, saved);
    EXPECT_NEAR(entries[static_cast<size_t>(restart)].time_of_day - entries[static_cast<size_t>(saved)].time_of_day,
                buffer_seconds, stamp_tolerance);
}

}  // namespace

// The continuous archive of whole runs of the program, read back with
// libmseed and with mseed2sac and compared with a free-run recording of the
// same data: every channel sample for sample across midnight of the data
// clock; restarts after SIGTERM and SIGKILL that append without a duplicate;
// the gap a kill leaves reported at the next start; and a disk that is full,
// nearly full or read-only, or a directory it may not write to, during the
// run, which the recorder does not notice and the archive reports once and
// recovers from.
#include <gtest/gtest.h>
#include <libmseed.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

#include "event_data.h"
#include "session_run.h"

namespace {

using e2e::session_run;
using e2e::session_setup;
using e2e::small_file_system;
using testing_support::find_program;
using testing_support::list_directory;
using testing_support::mseed_trace;
using testing_support::read_file;
using testing_support::read_mseed_traces;

constexpr double noon = 669038400.0;      // 1991-03-15 12:00:00, day 74
constexpr double midnight = 669081600.0;  // 1991-03-16 00:00:00, day 75
constexpr double rate = 100.0;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

int64_t hp(double t) { return std::llround(t * HPTMODULUS); }

// YEAR/NET/STA/CHA.D/NET.STA.LOC.CHA.D.YEAR.DOY
std::string day_file(const std::string& archive, const qkexport::stream_codes& s, int day_of_year) {
    char date[16];
    std::snprintf(date, sizeof date, "1991.%03d", day_of_year);
    return archive + "/1991/" + s.network + "/" + s.station + "/" + s.channel + ".D/" + s.text() + ".D." + date;
}

// Free run from the first buffer to the 110th second of data, in a run of
// the given scenario whose archive goes to archive/.
session_setup free_run(const std::string& start, double seconds, const std::string& platform = "") {
    session_setup setup;
    setup.scenario = "start " + start + "\nend +" + std::to_string(seconds) + "\n";
    setup.keys = "0 CTRL_F\n110 CTRL_F\n";
    setup.platform_extra = "[archive]\ndirectory = archive\n" + platform;
    return setup;
}

// The one free-run file of a run, read with the exporters' reader.
qkexport::event_data free_run_file(const session_run& run) {
    for (const std::string& name : list_directory(run.path())) {
        if (name.size() < 4 || name.substr(name.size() - 4) != ".WVM") continue;
        qkexport::event_data file = qkexport::load_event(run.file(name));
        if (file.kind() == 'f') return file;
    }
    throw std::runtime_error("no free-run file in " + run.path());
}

std::vector<int32_t> joined(const std::vector<mseed_trace>& traces) {
    std::vector<int32_t> all;
    for (const mseed_trace& t : traces) all.insert(all.end(), t.samples.begin(), t.samples.end());
    return all;
}

bool starts_with(const std::vector<int32_t>& whole, const std::vector<int32_t>& part) {
    return whole.size() >= part.size() && std::equal(part.begin(), part.end(), whole.begin());
}

TEST(ArchiveRun, AWholeRunHoldsEveryChannelSampleForSampleAcrossMidnight) {
    session_run run(free_run("1991-03-15T23:59:00", 120));
    ASSERT_EQ(run.result().status, 0) << run.result().out;
    EXPECT_TRUE(has(run.log(), "archive: miniSEED records of 512 bytes in archive\n")) << run.log();
    EXPECT_FALSE(has(run.log(), "WARNING"));
    EXPECT_TRUE(testing_support::file_exists(run.file("archive/1991/OB/ALDR/EHZ.D/OB.ALDR..EHZ.D.1991.074")));

    const qkexport::event_data reference = free_run_file(run);
    ASSERT_EQ(reference.channels.size(), 16u);
    for (const qkexport::channel_data& channel : reference.channels) {
        SCOPED_TRACE(channel.codes.text());
        ASSERT_EQ(channel.runs.size(), 1u);
        const qkexport::trace_run& recorded = channel.runs[0];
        const std::vector<mseed_trace> before = read_mseed_traces(day_file(run.file("archive"), channel.codes, 74));
        const std::vector<mseed_trace> after = read_mseed_traces(day_file(run.file("archive"), channel.codes, 75));
        ASSERT_EQ(before.size(), 1u);
        ASSERT_EQ(after.size(), 1u);
        EXPECT_EQ(before[0].stream, channel.codes.text());
        EXPECT_EQ(before[0].start, hp(recorded.start));
        EXPECT_EQ(before[0].samples.size(), 6000u);  // 23:59:00 to midnight
        EXPECT_EQ(after[0].start, hp(midnight));
        const std::vector<int32_t> archived = joined({before[0], after[0]});
        EXPECT_TRUE(starts_with(archived, recorded.samples));
        EXPECT_GT(archived.size(), recorded.samples.size());  // the run went on after the free run
    }

    // Another reader: mseed2sac makes one SAC file of each day file, as it
    // would of any gap-free trace.
    const std::string mseed2sac = find_program("mseed2sac");
    if (mseed2sac.empty()) GTEST_SKIP() << "mseed2sac is not installed (scripts/install-deps.sh installs it)";
    const qkexport::channel_data& first = reference.channels[0];
    for (int day : {74, 75}) {
        const std::string file = day_file(run.file("archive"), first.codes, day);
        const std::string out = run.file("sac" + std::to_string(day));
        std::filesystem::create_directory(out);
        const auto converted = testing_support::run_program(mseed2sac, {file}, out);
        ASSERT_EQ(converted.status, 0) << converted.err;
        const std::vector<std::string> sac = list_directory(out);
        ASSERT_EQ(sac.size(), 1u);
        const std::vector<int32_t> samples = read_mseed_traces(file)[0].samples;
        const testing_support::sac_file read = testing_support::read_sac(out + "/" + sac[0]);
        EXPECT_EQ(read.samples, std::vector<float>(samples.begin(), samples.end())) << sac[0];
    }
}

// The same ground on bipolar boards of either coding: the free-run file, as
// the exporters read it, and the archive hold the same signed samples for
// each board of a resolution (16-bit offset binary keeps zero volts at 32768).
// Straight binary is unipolar, so it clips the ground's negative half.
TEST(ArchiveRun, EveryBoardCodingGivesTheSameSamples) {
    struct board_case {
        const char* name;
        const char* settings;
    };
    const std::vector<std::vector<board_case>> resolutions = {
        {{"12-bit offset binary", "model = DT2821\n"},
         {"12-bit two's complement", "model = DT2821\ncoding = twos_complement\n"}},
        {{"16-bit two's complement", "model = DT2823\nmultiplexer = 8\n"},
         {"16-bit offset binary", "model = DT2827\nmultiplexer = 8\n"}},
    };
    for (const std::vector<board_case>& boards : resolutions) {
        std::vector<std::vector<int32_t>> first_board;
        for (const board_case& b : boards) {
            SCOPED_TRACE(b.name);
            session_setup setup = free_run("1991-03-15T12:00:00", 120, std::string("[board]\n") + b.settings);
            setup.scenario += "quake 1991-03-15T12:00:40.0 34.00 -118.00 8.0 2.0\n";
            session_run run(setup);
            ASSERT_EQ(run.result().status, 0) << run.result().out << run.result().err;
            const qkexport::event_data recorded = free_run_file(run);
            std::vector<std::vector<int32_t>> board;
            for (const qkexport::channel_data& channel : recorded.channels) {
                SCOPED_TRACE(channel.codes.text());
                ASSERT_EQ(channel.runs.size(), 1u);
                const std::vector<int32_t>& samples = channel.runs[0].samples;
                const std::vector<int32_t> archived =
                    joined(read_mseed_traces(day_file(run.file("archive"), channel.codes, 74)));
                EXPECT_TRUE(starts_with(archived, samples));
                board.push_back(samples);
            }
            if (first_board.empty()) {
                first_board = board;
            } else {
                EXPECT_EQ(board, first_board) << "not the samples of " << boards[0].name;
            }
        }
    }
}

// Twenty seconds of data a second, so that a signal lands in the middle of
// the run; with a long transfer list, so that a busy machine does not overrun.
const std::string paced = "[board]\npacing = 20\nextended_buffers = 32\n";

// The first run ends by the signal once the archive holds a few records.
session_setup signalled_run(int signal) {
    session_setup setup = free_run("1991-03-15T12:00:00", 600, paced);
    setup.keys.clear();
    setup.while_running = [signal](int pid, const std::string& directory) {
        const std::string first = directory + "/archive/1991/OB/ALDR/EHZ.D/OB.ALDR..EHZ.D.1991.074";
        e2e::wait_for_file(first, 3 * 512, 60.0);
        kill(pid, signal);
    };
    return setup;
}

class ArchiveRestart : public ::testing::TestWithParam<int> {};

// After either end the files hold whole records only; a second run over the
// same stretch of data skips what is there and appends the rest: one trace
// a channel, equal to the second run's free run.
TEST_P(ArchiveRestart, AppendsWithoutADuplicate) {
    session_run run(signalled_run(GetParam()));
    EXPECT_EQ(run.result().status, GetParam() == SIGTERM ? 0 : 128 + SIGKILL) << run.result().out;
    for (const std::string& name : list_directory(run.file("archive/1991/OB"))) {
        const std::string file = run.file("archive/1991/OB/" + name + "/EHZ.D/OB." + name + "..EHZ.D.1991.074");
        EXPECT_EQ(read_file(file).size() % 512, 0u) << file;
        const std::vector<mseed_trace> traces = read_mseed_traces(file);
        ASSERT_EQ(traces.size(), 1u) << file;
        EXPECT_EQ(traces[0].start, hp(noon));
    }

    run.run_again(free_run("1991-03-15T12:00:00", 120));
    ASSERT_EQ(run.result().status, 0) << run.result().out;
    EXPECT_FALSE(has(run.log(), "resume")) << run.log();
    const qkexport::event_data reference = free_run_file(run);
    for (const qkexport::channel_data& channel : reference.channels) {
        SCOPED_TRACE(channel.codes.text());
        const std::vector<mseed_trace> traces = read_mseed_traces(day_file(run.file("archive"), channel.codes, 74));
        ASSERT_EQ(traces.size(), 1u);
        EXPECT_EQ(traces[0].start, hp(noon));
        EXPECT_TRUE(starts_with(traces[0].samples, channel.runs[0].samples));
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, ArchiveRestart, ::testing::Values(SIGTERM, SIGKILL));

// What the killed run had not yet written is lost; the next run, which starts
// later, says from where to where.
TEST(ArchiveRun, TheGapAKillLeavesIsReportedAtTheNextStart) {
    session_run run(signalled_run(SIGKILL));
    ASSERT_EQ(run.result().status, 128 + SIGKILL);
    const std::string first = run.file("archive/1991/OB/ALDR/EHZ.D/OB.ALDR..EHZ.D.1991.074");
    const std::vector<mseed_trace> killed = read_mseed_traces(first);
    ASSERT_EQ(killed.size(), 1u);

    session_setup later = free_run("1991-03-15T12:05:00", 20);
    later.keys.clear();
    run.run_again(later);
    ASSERT_EQ(run.result().status, 0);
    const std::vector<mseed_trace> traces = read_mseed_traces(first);
    ASSERT_EQ(traces.size(), 2u);
    EXPECT_EQ(traces[0].samples, killed[0].samples);
    EXPECT_EQ(traces[1].start, hp(noon + 300.0));
    // Every channel ended where its last record ended; the report spans them all.
    EXPECT_TRUE(has(run.log(), "WARNING: archive: 16 channels resume after a gap from 1991-03-15T12:0")) << run.log();
    EXPECT_TRUE(has(run.log(), " to 1991-03-15T12:05:00.000000Z (")) << run.log();
}

// The archive on a disk that cannot be written when the run starts; the test
// makes it writable once the fault is reported. A small file system of its own
// (where mounting is allowed) that is full, nearly full or read-only, or a
// directory that its user may not write to (where its modes hold: not for root).
enum class disk_kind { full, read_only, unwritable };

struct disk_fault {
    const char* name;
    const char* settings;  // [archive] lines
    disk_kind kind;
    const char* reported;  // the warning, once
    const char* recovered; // the note when archiving goes on
};

class ArchiveDiskFault : public ::testing::TestWithParam<disk_fault> {};

TEST_P(ArchiveDiskFault, TheRecordingGoesOnAndTheArchiveResumes) {
    const disk_fault& fault = GetParam();
    std::string why;
    if (fault.kind != disk_kind::unwritable && !small_file_system::can_mount(why)) GTEST_SKIP() << why;
    if (fault.kind == disk_kind::unwritable && geteuid() == 0)
        GTEST_SKIP() << "root may write to any directory, whatever its modes";
    constexpr size_t size = 1 << 20;
    session_setup setup;
    setup.scenario = "start 1991-03-15T12:00:00\nend +100\nquake 1991-03-15T12:00:30.0 34.00 -118.00 8.0 2.0\n";
    setup.platform_extra = std::string("[archive]\ndirectory = disk/archive\nflush_seconds = 0.2\n") + fault.settings +
                           "[board]\npacing = 50\nextended_buffers = 32\n";
    bool prepared = false;
    setup.before_run = [&](const std::string& directory) {
        const std::string disk = directory + "/disk";
        if (fault.kind == disk_kind::unwritable) {
            std::filesystem::create_directory(disk);
            prepared = chmod(disk.c_str(), 0555) == 0;
            return;
        }
        prepared = small_file_system::mount_at(disk, size);
        if (!prepared) return;
        if (fault.kind == disk_kind::read_only)
            prepared = mount("tmpfs", disk.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
        else
            testing_support::write_file(disk + "/ballast", std::string(size - 4096, 'b'));
    };
    bool reported = false;
    setup.while_running = [&](int, const std::string& directory) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!reported && std::chrono::steady_clock::now() < deadline) {
            for (const std::string& name : list_directory(directory))
                if (name.find(".LOG") != std::string::npos && has(read_file(directory + "/" + name), fault.reported))
                    reported = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const std::string disk = directory + "/disk";
        switch (fault.kind) {
            case disk_kind::full: std::filesystem::remove(disk + "/ballast"); break;
            case disk_kind::read_only: mount("tmpfs", disk.c_str(), "tmpfs", MS_REMOUNT, nullptr); break;
            case disk_kind::unwritable: chmod(disk.c_str(), 0755); break;
        }
    };
    session_run run(setup);
    std::optional<small_file_system> unmount_at_the_end;
    if (fault.kind != disk_kind::unwritable) unmount_at_the_end.emplace(run.file("disk"));
    ASSERT_TRUE(prepared);
    ASSERT_TRUE(reported) << run.log();
    EXPECT_EQ(run.result().status, 0) << run.result().out;
    const std::string log = run.log();
    EXPECT_EQ(occurrences(log, "WARNING: archive:"), 1u) << log;
    EXPECT_EQ(occurrences(run.result().out, "WARNING: archive:"), 1u);
    EXPECT_TRUE(has(run.result().out, fault.reported)) << run.result().out;
    EXPECT_TRUE(has(log, fault.recovered)) << log;
    EXPECT_TRUE(has(log, "Event saved in")) << log;
    // The archive lacks a stretch from the time of the fault and holds the end of the run.
    const std::vector<mseed_trace> traces =
        read_mseed_traces(run.file("disk/archive/1991/OB/ALDR/EHZ.D/OB.ALDR..EHZ.D.1991.074"));
    ASSERT_FALSE(traces.empty());
    const mseed_trace& last = traces.back();
    const double end = static_cast<double>(last.start) / HPTMODULUS + last.samples.size() / rate;
    EXPECT_GT(end, noon + 90.0);
    EXPECT_LT(joined(traces).size(), (end - noon) * rate - 5 * rate);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ArchiveDiskFault,
    ::testing::Values(
        disk_fault{"Full", "min_free_percent = 0\n", disk_kind::full, "No space left on device; archiving pauses",
                   "archive: writing again to disk/archive\n"},
        disk_fault{"NearlyFull", "min_free_percent = 5\n", disk_kind::full, "is free, less than min_free_percent = 5",
                   "is free; archiving again\n"},
        disk_fault{"ReadOnly", "", disk_kind::read_only, "Read-only file system; archiving pauses",
                   "archive: writing again to disk/archive\n"},
        disk_fault{"Unwritable", "", disk_kind::unwritable, "Permission denied; archiving pauses",
                   "archive: writing again to disk/archive\n"}),
    [](const ::testing::TestParamInfo<disk_fault>& info) { return std::string(info.param.name); });

}  // namespace

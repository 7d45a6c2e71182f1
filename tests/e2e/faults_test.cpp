// Faults a whole session must survive or end on in order, and what has to be
// true afterwards: the disk filling up (as the free-space report has it, and
// for real on a small file system, or a file size limit), the process killed,
// terminated or hung up on in the middle of an event, a closed standard
// output, the board's overflow, time-out and bank switches during
// an event, every status of the memory store, the Nth allocation failing at
// every site that allocates, and a log that cannot be written.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "eventfile_reader.h"
#include "session_run.h"

namespace {

using e2e::session_run;
using e2e::session_setup;
using e2e::small_file_system;
using e2e::wait_for_file;
using testing_support::file_exists;
using testing_support::list_directory;
using testing_support::read_file;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

constexpr double run_start = 669038400.0;  // 1991-03-15 12:00:00
constexpr double buffer_seconds = 2.56;     // 256 samples per channel at 100 per second
constexpr double pre_event_time = 11.0;
constexpr double min_event_time = 30.0;
constexpr const char* event_file = "91031500.WVM";

// One earthquake a minute into the run, well inside the network.
session_setup one_quake(double end = 150.0) {
    session_setup setup;
    setup.scenario = "start 1991-03-15T12:00:00\nend +" + std::to_string(end) +
                     "\nnoise 20\nquake 1991-03-15T12:01:00.0 34.00 -118.00 8.0 2.0\n";
    return setup;
}

// What one event, calibration or free-run file holds, as read back.
struct recorded_file {
    std::string name;
    std::optional<qkfile::fault> fault;
    size_t buffers = 0;
    bool trailer = false;  // picks or a location after the data
    double first_start = 0, last_end = 0;
    double trigger = 0;
};

// Reads a recorded file and checks that what is there is laid out as written:
// the recorder record, the other header records, whole buffers back to back,
// then only picks and a location.
recorded_file read_recorded(const std::string& path) {
    recorded_file f;
    f.name = path.substr(path.rfind('/') + 1);
    auto file = qkfile::read_file(path);
    f.fault = file.error;
    const auto& records = file.records;
    if (records.empty() || !records[0].recorder()) {
        ADD_FAILURE() << f.name << ": no recorder record first";
        return f;
    }
    size_t i = 1;
    for (; i < records.size() && records[i].id() != mux_data_rec_id; ++i) {
        auto trigger = records[i].channel_trigger();
        if (trigger && trigger->state == 2) f.trigger = trigger->trigger_time;
    }
    for (; i < records.size() && records[i].id() == mux_data_rec_id; ++i) {
        const mux_data_rec m = records[i].mux_data().value();
        if (f.buffers > 0) {
            EXPECT_NEAR(m.start_time, f.last_end, 1e-6) << f.name << ": buffer " << f.buffers << " is not the next";
        } else {
            f.first_start = m.start_time;
        }
        EXPECT_EQ(records[i].samples.size(), static_cast<size_t>(m.channel_count) * m.samples_per_channel);
        f.last_end = m.start_time + m.samples_per_channel / static_cast<double>(m.rate);
        ++f.buffers;
    }
    for (; i < records.size() && (records[i].id() == pick_rec_id || records[i].id() == location_rec_id); ++i)
        f.trailer = true;
    EXPECT_EQ(i, records.size()) << f.name << ": record " << i << " out of place";
    return f;
}

std::vector<std::string> recorded_names(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& name : list_directory(directory))
        if (name.size() > 4 && (name.substr(name.size() - 4, 3) == ".WV" || name.substr(name.size() - 4, 3) == ".CL"))
            names.push_back(name);
    return names;
}

// Every recorded file in the directory reads back without a fault.
std::vector<recorded_file> expect_whole_files(const std::string& directory) {
    std::vector<recorded_file> files;
    for (const auto& name : recorded_names(directory)) {
        files.push_back(read_recorded(directory + "/" + name));
        EXPECT_FALSE(files.back().fault) << name << ": " << qkfile::format_fault(*files.back().fault);
    }
    return files;
}

void expect_whole_index(const std::string& path) {
    auto index = testing_support::read_bytes(path);
    ASSERT_EQ(index.size(), 20u) << path;
    EXPECT_EQ(index[0] | (index[1] << 8), 15);
    EXPECT_EQ(index[2] | (index[3] << 8), 3);
    EXPECT_EQ(index[4] | (index[5] << 8), 91);
}

// ---------------------------------------------------------------- disk full

// How a run with the disk reading full after n free-space queries ended.
struct full_disk_run {
    int status = 0;
    bool error_shown = false, error_logged = false, saved = false;
    std::optional<recorded_file> event;  // the one file it left, if any
    size_t files = 0;
};

full_disk_run run_until_disk_full(uint32_t queries) {
    session_setup setup = one_quake();
    if (queries != 0) setup.platform_extra = "[faults]\ndisk_full_after = " + std::to_string(queries) + "\n";
    session_run run(setup);
    full_disk_run r;
    r.status = run.result().status;
    r.error_shown = has(run.result().out, "ERROR 119: Disk is full.\n");
    r.error_logged = has(run.log(), "ERROR 119: Disk is full.\n");
    r.saved = has(run.log(), "Event saved in");
    auto files = expect_whole_files(run.path());
    r.files = files.size();
    if (!files.empty()) r.event = files[0];
    if (!files.empty()) expect_whole_index(run.file("INDEX.@@@"));
    return r;
}

// The smallest query count in [low, high] for which the run leaves an event
// file of at least `buffers` buffers (runs with more queries go further).
uint32_t first_reaching(size_t buffers, uint32_t low, uint32_t high) {
    while (low < high) {
        uint32_t middle = low + (high - low) / 2;
        full_disk_run r = run_until_disk_full(middle);
        if (r.event && r.event->buffers >= buffers) high = middle;
        else low = middle + 1;
    }
    return low;
}

// The log's drive and the event path are checked at start-up, the first two
// free-space queries.
TEST(DiskFull, AtTheEventPathCheckStopsTheStartUp) {
    full_disk_run r = run_until_disk_full(1);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.error_shown);
    EXPECT_TRUE(r.error_logged);
    EXPECT_EQ(r.files, 0u);
}

// After start-up the status line asks whenever it is drawn, and only the check
// after each open, append and close of a file stops the run. The disk is made
// to read full between two of those checks, found by bisection on the number
// of queries.
TEST(DiskFull, DuringAnEventEndsWithError119AndLeavesTheFileWholeUpToItsLastBuffer) {
    full_disk_run complete = run_until_disk_full(0);
    ASSERT_TRUE(complete.event && complete.event->trailer);
    const recorded_file& whole = *complete.event;
    // The open writes the pre-event data; each append one buffer more.
    const size_t pre_event = static_cast<size_t>(std::floor((whole.trigger - whole.first_start) / buffer_seconds)) + 1;
    EXPECT_GE(whole.trigger - whole.first_start, pre_event_time);
    for (size_t appended : {0, 1, 5}) {
        const uint32_t queries = first_reaching(pre_event + appended, 2, 1u << 20);
        full_disk_run r = run_until_disk_full(queries);
        EXPECT_EQ(r.status, 1) << appended;
        EXPECT_TRUE(r.error_shown) << appended;
        EXPECT_TRUE(r.error_logged) << appended;
        EXPECT_FALSE(r.saved) << appended;
        ASSERT_EQ(r.files, 1u) << appended;
        EXPECT_EQ(r.event->buffers, pre_event + appended) << queries << " queries";
        EXPECT_FALSE(r.event->trailer);
        EXPECT_NEAR(r.event->first_start, whole.first_start, 1e-6);
    }
}

TEST(DiskFull, OfTheLogDriveAtStartUpIsError124OnTheScreenOnly) {
    session_setup setup = one_quake();
    setup.platform_extra = "[faults]\nfree_disk_percent = 0\n";
    session_run run(setup);
    EXPECT_EQ(run.result().status, 1);
    EXPECT_TRUE(has(run.result().out, "ERROR 124: Disk is full.\n")) << run.result().out;
    EXPECT_FALSE(has(run.log(), "ERROR"));
    EXPECT_TRUE(recorded_names(run.path()).empty());
}

// The event path on a 2 MB file system that a ballast file has nearly filled:
// the event being recorded fills it, the free-space check after an append
// finds less than 1 % left, and every file there is whole. (A buffer of 16
// channels is smaller than that 1 %, so no write fails before the check.)
TEST(DiskFull, OfASmallFileSystemFilledDuringAnEventIsError119WithWholeFiles) {
    std::string why;
    if (!small_file_system::can_mount(why)) GTEST_SKIP() << why;
    constexpr size_t size = 2 << 20, left = 160 << 10;
    bool mounted = false;
    session_setup setup = one_quake();
    setup.control_extra = "PathName = \"D:\";";
    setup.platform_extra = "[drives]\nD = disk\n";
    setup.before_run = [&](const std::string& directory) {
        mounted = small_file_system::mount_at(directory + "/disk", size);
        if (mounted) testing_support::write_file(directory + "/disk/ballast", std::string(size - left, 'b'));
    };
    session_run run(setup);
    small_file_system unmount_at_the_end(run.file("disk"));
    ASSERT_TRUE(mounted);
    EXPECT_EQ(run.result().status, 1);
    EXPECT_TRUE(has(run.result().out, "ERROR 119: Disk is full.\n")) << run.result().out;
    EXPECT_TRUE(has(run.log(), "ERROR 119: Disk is full.\n"));  // the log is on C:, which has room
    EXPECT_FALSE(has(run.log(), "Event saved in"));
    auto files = expect_whole_files(run.file("disk"));
    ASSERT_EQ(files.size(), 1u);
    EXPECT_GT(files[0].last_end - files[0].trigger, 0.0);  // it was appended to before the disk filled
    EXPECT_LT(files[0].last_end - files[0].trigger, min_event_time);
    expect_whole_index(run.file("disk/INDEX.@@@"));
}

// The event path on a file system with room for the start-up's files and
// nothing more, with a band record every buffer across an hour: the hour's
// file keeps the records that fit, whole; each file's first loss is a warning,
// the rest are counted; the next hour's file, which takes nothing, is not
// left behind empty.
TEST(DiskFull, OfASmallFileSystemLosesBandRecordsWithAWarningAndLeavesNoEmptyFile) {
    std::string why;
    if (!small_file_system::can_mount(why)) GTEST_SKIP() << why;
    session_setup setup;
    setup.scenario = "start 1991-04-07T12:59:00\nend +150\nnoise 20\n";
    setup.control_extra = "PathName = \"D:\";\nBandRecording = ON, BandLimits = {(0.5, 2.0)};\nBuffersToAverage = 1;";
    setup.platform_extra = "[drives]\nD = disk\n";
    bool ready = false;
    setup.before_run = [&](const std::string& directory) {
        const std::string disk = directory + "/disk";
        if (!small_file_system::mount_at(disk, 256 << 10)) return;
        // Blocks for the band file, its description, the index and the lock
        // file, no more.
        FILE* ballast = std::fopen((disk + "/ballast").c_str(), "w");
        const std::string block(4096, 'b');
        while (ballast != nullptr && std::fwrite(block.data(), 1, block.size(), ballast) == block.size()) {
        }
        if (ballast != nullptr) std::fclose(ballast);
        struct statvfs fs;
        const long size = static_cast<long>(std::filesystem::file_size(disk + "/ballast"));
        ready = statvfs(disk.c_str(), &fs) == 0 &&
                truncate((disk + "/ballast").c_str(), size - 4 * static_cast<long>(fs.f_bsize)) == 0;
    };
    session_run run(setup);
    small_file_system unmount_at_the_end(run.file("disk"));
    ASSERT_TRUE(ready);
    const auto& r = run.result();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string reason = ": No space left on device; band records are lost until it can be.\n";
    EXPECT_EQ(occurrences(r.out, "WARNING: Cannot write D:91040712.fft" + reason), 1u) << r.out;
    EXPECT_EQ(occurrences(r.out, "WARNING: Cannot write D:91040713.fft" + reason), 1u) << r.out;
    const std::regex lost("WARNING: ([0-9]+) band records were not written to D:9104071([23])\\.fft\\.\n");
    std::smatch twelve, thirteen;
    ASSERT_TRUE(std::regex_search(r.out, twelve, lost)) << r.out;
    ASSERT_TRUE(std::regex_search(twelve.suffix().first, r.out.cend(), thirteen, lost)) << r.out;
    EXPECT_EQ(twelve[2], "2");
    EXPECT_EQ(thirteen[2], "3");
    EXPECT_GT(std::stoi(twelve[1]), 0);
    EXPECT_GT(std::stoi(thirteen[1]), 30);  // more than a minute of records
    EXPECT_TRUE(has(run.log(), twelve[0]));
    EXPECT_FALSE(has(r.out, "ERROR")) << r.out;

    auto file = qkfile::read_file(run.file("disk/91040712.fft"));
    EXPECT_TRUE(file.ok()) << qkfile::format_fault(*file.error);
    EXPECT_GT(file.records.size(), 2u);
    EXPECT_FALSE(file_exists(run.file("disk/91040713.fft")));
}

// ------------------------------------------------- killed or terminated

// Twenty seconds of data a second, so that a signal lands inside an event;
// with a long transfer list, so that a busy machine does not overrun it.
session_setup paced_quake() {
    session_setup setup = one_quake(400.0);
    setup.platform_extra = "[board]\npacing = 20\nextended_buffers = 32\n";
    return setup;
}

TEST(Killed, SigkillInTheMiddleOfAnEventLeavesAWholePrefix) {
    session_setup setup = paced_quake();
    bool appeared = false;
    setup.while_running = [&](int pid, const std::string& directory) {
        appeared = wait_for_file(directory + "/" + event_file, 1, 60.0);
        // A few appends later, well before the event's 30 seconds are up.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        kill(pid, SIGKILL);
    };
    session_run run(setup);
    ASSERT_TRUE(appeared);
    EXPECT_EQ(run.result().status, 128 + SIGKILL);
    EXPECT_FALSE(has(run.log(), "Event saved in"));
    recorded_file f = read_recorded(run.file(event_file));
    // Each append is a whole number of records; a kill inside one can only cut
    // the last record short.
    if (f.fault) {
        EXPECT_TRUE(f.fault->kind == qkfile::fault_kind::truncated_tag ||
                    f.fault->kind == qkfile::fault_kind::truncated_record ||
                    f.fault->kind == qkfile::fault_kind::truncated_data)
            << qkfile::format_fault(*f.fault);
    }
    EXPECT_FALSE(f.trailer);
    EXPECT_GE(f.trigger - f.first_start, pre_event_time);
    EXPECT_GT(f.last_end, f.trigger);
    EXPECT_LT(f.last_end - f.trigger, min_event_time);
    expect_whole_index(run.file("INDEX.@@@"));
}

class Terminated : public ::testing::TestWithParam<int> {};

// SIGTERM, and SIGHUP (the terminal or the session that started it gone), are
// a quit: the event in progress is finished and closed first.
TEST_P(Terminated, InTheMiddleOfAnEventFinishesAndClosesItFirst) {
    session_setup setup = paced_quake();
    bool appeared = false;
    setup.while_running = [&](int pid, const std::string& directory) {
        appeared = wait_for_file(directory + "/" + event_file, 1, 60.0);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        kill(pid, GetParam());
    };
    session_run run(setup);
    ASSERT_TRUE(appeared);
    EXPECT_EQ(run.result().status, 0) << run.result().out << run.result().err;
    auto files = expect_whole_files(run.path());
    ASSERT_EQ(files.size(), 1u);
    const recorded_file& f = files[0];
    EXPECT_TRUE(f.trailer);
    EXPECT_GE(f.last_end - f.trigger, min_event_time);
    const std::string log = run.log();
    size_t saved = log.find("\nEvent saved in: C:91031500.WVM \n\n"), end = log.find("..... End of session .....");
    ASSERT_NE(saved, std::string::npos) << log;
    ASSERT_NE(end, std::string::npos) << log;
    EXPECT_LT(saved, end);
    // The end came with the first buffers after the event, not with the data's end.
    std::smatch stamp;
    std::string tail = log.substr(0, end);
    ASSERT_TRUE(std::regex_search(tail, stamp, std::regex("\\*\\*\\*   12:([0-9]{2}):([0-9]{2})\\.[0-9]{3} \\*\\*\\*\n$")));
    const double ended = 12 * 3600.0 + std::stoi(stamp[1]) * 60 + std::stoi(stamp[2]);
    const double closed = std::fmod(f.last_end, 86400.0);
    EXPECT_LE(ended - closed, 3 * buffer_seconds + 1.0);
}

INSTANTIATE_TEST_SUITE_P(Signal, Terminated, ::testing::Values(SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGTERM ? "Sigterm" : "Sighup");
                         });

// Standard output a pipe whose reader has gone: the bell that rings when the
// event is declared is a write that fails, not the end of the run.
TEST(ClosedOutput, TheBellOfAnEventIsNoReasonToStop) {
    session_setup setup = one_quake();
    setup.control_extra = "EventAlertBell = ON;";
    setup.stdout_closed = true;
    session_run run(setup);
    EXPECT_EQ(run.result().status, 0) << run.result().err;
    auto files = expect_whole_files(run.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].trailer);
    EXPECT_GE(files[0].last_end - files[0].trigger, min_event_time);
    EXPECT_TRUE(has(run.log(), "..... End of session .....\n"));
}

// A limit on the size of the program's files (RLIMIT_FSIZE) that the event file
// outgrows: the write that would pass it fails as on a full disk, error 119,
// and the file keeps its whole records.
TEST(FileSizeLimit, ReachedDuringAnEventIsError119WithTheFileWholeUpToItsLastRecord) {
    session_setup setup = one_quake();
    setup.file_size_limit = 100 << 10;
    session_run run(setup);
    EXPECT_EQ(run.result().status, 1) << run.result().out << run.result().err;
    EXPECT_TRUE(has(run.result().out, "ERROR 119: Disk is full.\n")) << run.result().out;
    const std::string log = run.log();
    EXPECT_TRUE(has(log, "File too large")) << log;
    EXPECT_TRUE(has(log, "ERROR 119: Disk is full.\n"));
    EXPECT_FALSE(has(log, "Event saved in"));
    auto files = expect_whole_files(run.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_FALSE(files[0].trailer);
    EXPECT_GT(files[0].last_end, files[0].trigger);
    EXPECT_LT(files[0].last_end - files[0].trigger, min_event_time);
}

// An ext4 file system in an image file, mounted with -o sync so that every
// write reaches it before the call returns, as on a recorder's disk mounted
// that way; that widens the moments in which a kill cuts a file short.
class synchronous_file_system {
public:
    synchronous_file_system(const std::string& image, const std::string& path) : path_(path) {
        const std::string mkfs = tool("mkfs.ext4"), mount_tool = tool("mount");
        if (mkfs.empty() || mount_tool.empty()) {
            why_ = "no mkfs.ext4 or mount";
            return;
        }
        std::filesystem::create_directories(path);
        testing_support::write_file(image, "");
        auto made = testing_support::run_program(mkfs, {"-q", "-F", image, "128M"}, ".");
        auto mounted =
            made.status == 0 ? testing_support::run_program(mount_tool, {"-o", "loop,sync", image, path}, ".") : made;
        mounted_ = mounted.status == 0;
        if (!mounted_) why_ = "cannot mount a loop device here: " + mounted.err;
    }
    ~synchronous_file_system() {
        if (mounted_) umount2(path_.c_str(), MNT_DETACH);
    }
    synchronous_file_system(const synchronous_file_system&) = delete;
    synchronous_file_system& operator=(const synchronous_file_system&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }

private:
    static std::string tool(const std::string& name) {
        std::string found = testing_support::find_program(name);
        for (const char* dir : {"/usr/sbin/", "/sbin/"})
            if (found.empty() && access((dir + name).c_str(), X_OK) == 0) found = dir + name;
        return found;
    }
    std::string path_;
    bool mounted_ = false;
    std::string why_;
};

// The day's number of an event or free-run name, or -1 for another name.
int file_number(const std::string& name) {
    static const std::regex event_name("910315([0-9A-Z])([0-9A-Z])\\.WVM");
    std::smatch m;
    if (!std::regex_match(name, m, event_name)) return -1;
    return std::stoi(m[1].str() + m[2].str(), nullptr, 36);
}

// Thirty SIGKILLs of the real program at random moments of runs with events
// and a calibration, each followed by a restart on the same disk. A kill cuts
// off what it cuts off; after the restart's salvage every file reads up to
// its last whole record, no file is ever written anew under a name it had,
// and the index is never empty and never behind the files.
TEST(Killed, ThirtyTimesAtRandomLeaveEveryFileReadableAndNoNameUsedTwice) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> moment_ms(20, 800);  // a run takes about 0.8 s

    std::optional<synchronous_file_system> disk;
    auto run_from = [&](int minute) {
        session_setup setup;
        char start[64];
        std::snprintf(start, sizeof start, "start 1991-03-15T%02d:%02d:00\nend +150\nnoise 20\n", 12 + minute / 60,
                      minute % 60);
        setup.scenario = std::string(start) + "quake +15 34.00 -118.00 8.0 2.0\nquake +55 33.90 -118.10 6.0 2.0\n" +
                         "tone " + std::to_string(minute / 3 % 8) + " +100 15 1200\n";
        setup.control_extra = "PathName = \"D:\";\nCalibrationRecording = ON;\nMaxCalibrationTime = 20.0;";
        setup.platform_extra = "[board]\npacing = 200\nextended_buffers = 32\n[drives]\nD = disk\n";
        return setup;
    };
    session_setup first = run_from(0);
    first.directories = {"disk"};
    first.before_run = [&](const std::string& directory) {
        disk.emplace(directory + "/disk.img", directory + "/disk");
        if (!disk->mounted()) RecordProperty("file_system", "the plain temporary directory: " + disk->why());
    };
    e2e::session_run run(first);
    struct unmount_before_the_directory_goes {
        std::optional<synchronous_file_system>& disk;
        ~unmount_before_the_directory_goes() { disk.reset(); }
    } unmount{disk};

    const std::string dir = run.file("disk");
    std::map<std::string, std::string> seen;  // every file of the day as last found
    auto check_disk = [&](int after) {
        for (const auto& [name, bytes] : seen) {
            // A file cut off inside its first record held nothing: the salvage
            // removes it, and its name is free again.
            if (bytes.size() < sizeof(record_tag) + sizeof(recorder_rec)) continue;
            ASSERT_TRUE(file_exists(dir + "/" + name)) << "run " << after << ": " << name << " went away";
            const std::string now = read_file(dir + "/" + name);
            EXPECT_EQ(bytes.compare(0, now.size(), now), 0) << "run " << after << ": " << name << " was written anew";
        }
        int last = -1;
        for (const auto& name : recorded_names(dir)) {
            seen[name] = read_file(dir + "/" + name);
            last = std::max(last, file_number(name));
        }
        auto index = testing_support::read_bytes(dir + "/INDEX.@@@");
        ASSERT_EQ(index.size(), 20u) << "run " << after;
        const int high = static_cast<int16_t>(index[6] | index[7] << 8);
        const int low = static_cast<int16_t>(index[8] | index[9] << 8);
        EXPECT_GE(low < 0 ? -1 : high * 36 + low, last) << "run " << after << ": the index is behind the files";
    };
    ASSERT_EQ(run.result().status, 0) << run.result().out << run.result().err;
    check_disk(0);

    int kills = 0, runs = 1;
    for (; kills < 30 && runs < 45; ++runs) {
        session_setup setup = run_from(3 * runs);
        const int moment = moment_ms(random);
        setup.while_running = [moment](int pid, const std::string&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(moment));
            kill(pid, SIGKILL);
        };
        run.run_again(setup);
        if (run.result().status == 128 + SIGKILL) ++kills;
        else EXPECT_EQ(run.result().status, 0) << "run " << runs << ": " << run.result().out << run.result().err;
        check_disk(runs);
    }
    EXPECT_EQ(kills, 30);

    // One more start salvages what the last kill left.
    run.run_again(run_from(3 * runs));
    ASSERT_EQ(run.result().status, 0) << run.result().out << run.result().err;
    check_disk(runs);
    // Every file reads to its end in whole records. A kill just after a
    // file's header leaves the header alone: whole, but without data, which
    // the reader names as such.
    size_t files = 0;
    for (const auto& name : recorded_names(dir)) {
        const recorded_file f = read_recorded(dir + "/" + name);
        ++files;
        if (f.fault && f.buffers == 0 && f.fault->message == "the file ends before its first data record") continue;
        EXPECT_FALSE(f.fault) << name << ": " << qkfile::format_fault(*f.fault);
    }
    EXPECT_GT(files, 30u);
    const std::string log = run.log();
    RecordProperty("files_cut", std::to_string(occurrences(log, "ended inside a record")));
    RecordProperty("files_removed", std::to_string(occurrences(log, "held no whole record")));
}

// ------------------------------------------------------------- the board

struct board_fault_case {
    const char* name;
    const char* setting;
    const char* line;
};

class BoardFaultDuringAnEvent : public ::testing::TestWithParam<board_fault_case> {};

// The event opens with the cycle of buffer 25 or so; buffer 35 is well inside it.
TEST_P(BoardFaultDuringAnEvent, StopsTheRunAndLeavesTheEventWholeUpToItsLastBuffer) {
    const board_fault_case& c = GetParam();
    session_setup setup = one_quake();
    setup.platform_extra = std::string("[faults]\n") + c.setting + " = 35\n";
    session_run run(setup);
    EXPECT_EQ(run.result().status, 1);
    EXPECT_TRUE(has(run.result().out, std::string(c.line) + "\n")) << run.result().out;
    EXPECT_TRUE(has(run.log(), std::string(c.line) + "\n"));
    EXPECT_FALSE(has(run.log(), "Event saved in"));
    auto files = expect_whole_files(run.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_FALSE(files[0].trailer);
    EXPECT_LT(files[0].last_end - files[0].trigger, min_event_time);
}

INSTANTIATE_TEST_SUITE_P(
    Board, BoardFaultDuringAnEvent,
    ::testing::Values(board_fault_case{"Overflow", "overflow_after", "ERROR 116: ATLAB buffer overflow."},
                      board_fault_case{"Timeout", "timeout_after", "ERROR 117: ATLAB user timeout exceeded on input."}),
    [](const ::testing::TestParamInfo<board_fault_case>& info) { return std::string(info.param.name); });

struct bank_switch_case {
    const char* name;
    int channels;
    const char* board;  // [board] lines
    bool warned;        // multiplexers of type 0 and 8 report an erratic bank switch
    bool twelve_bits;   // the trigger reads every board as 12-bit offset binary, so only
                        // these record the earthquake as one event
};

class BankSwitch : public ::testing::TestWithParam<bank_switch_case> {};

// A bank switch every tenth buffer through a whole event: warned about (or
// not) each time, and no data lost.
TEST_P(BankSwitch, IsWarnedAboutByItsMultiplexerAndLosesNoData) {
    const bank_switch_case& c = GetParam();
    session_setup setup = one_quake();
    setup.channels = c.channels;
    setup.platform_extra = std::string("[board]\n") + c.board +
                           "[faults]\nbank_switch_every = 10\n[diagnostics]\nreport = report.txt\nreport_every = 1\n";
    session_run run(setup);
    EXPECT_EQ(run.result().status, 0) << run.result().out;
    const std::string log = run.log();
    EXPECT_TRUE(has(log, "..... End of session ....."));
    const size_t warnings = occurrences(log, "\nWARNING: Bank switch occured on multiplexer\n");
    const size_t delivered = occurrences(read_file(run.file("report.txt")), "buffers=");
    if (delivered == 0) {
        EXPECT_GE(warnings, c.warned ? 5u : 0u);  // no report from the platform: at least the bank switches of 150 s
    } else {
        EXPECT_EQ(warnings, c.warned ? delivered / 10 : 0) << delivered << " buffers";
    }
    auto files = expect_whole_files(run.path());
    ASSERT_FALSE(files.empty());
    if (c.twelve_bits) {
        ASSERT_EQ(files.size(), 1u);
        EXPECT_TRUE(files[0].trailer);
        EXPECT_GE(files[0].last_end - files[0].trigger, min_event_time);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Board, BankSwitch,
    ::testing::Values(bank_switch_case{"NoMultiplexer", 16, "", false, true},
                      bank_switch_case{"Type1", 32, "multiplexer = 1\n", false, true},
                      bank_switch_case{"Type0", 32, "multiplexer = 0\n", true, true},
                      bank_switch_case{"Type8", 32, "model = DT2823\nmultiplexer = 8\n", true, false}),
    [](const ::testing::TestParamInfo<bank_switch_case>& info) { return std::string(info.param.name); });

// ------------------------------------------------------------- the store

const char* const store_messages[] = {
    "PowrSTOR initialization is invalid.",    "PowrSTOR initialization data is bad.",
    "PowrSTOR is not initialized.",           "Not enough memory available to PowrSTOR.",
    "PowrSTOR file error.",                   "PowrSTOR expanded memory error.",
    "PowrSTOR extended memory error.",        "PowrSTOR address is invalid.",
    "No more memory available to PowrSTOR.",  "PowrSTOR heap is invalid.",
    "No more heaps available to PowrSTOR",
};

struct store_case {
    std::string operation;
    int after;  // successful calls before the fault
    int status;
};

class StoreStatus : public ::testing::TestWithParam<store_case> {};

// Status n of any store operation is error 141 + n, wherever it comes: at
// start-up, in the cycle that keeps a buffer, or when the event writer reads
// the oldest pre-event buffer back, which it does before it creates the file.
TEST_P(StoreStatus, IsItsOwnErrorAndLeavesWholeFiles) {
    const store_case& c = GetParam();
    session_setup setup = one_quake();
    setup.platform_extra = "[faults]\nstore_status = " + std::to_string(c.status) +
                           "\nstore_operation = " + c.operation + "\nstore_after = " + std::to_string(c.after) + "\n";
    session_run run(setup);
    char line[96];
    std::snprintf(line, sizeof line, "ERROR %d: %s\n", 141 + c.status, store_messages[c.status - 1]);
    EXPECT_EQ(run.result().status, 1);
    EXPECT_TRUE(has(run.result().out, line)) << run.result().out;
    EXPECT_TRUE(has(run.log(), line));
    EXPECT_FALSE(has(run.log(), "..... End of session"));
    EXPECT_TRUE(expect_whole_files(run.path()).empty());
    if (c.operation == "read") {
        const std::string log = run.log();
        EXPECT_LT(log.find("EVENT DETECTED"), log.find(line));
    }
}

std::vector<store_case> store_cases() {
    // Acquisition already covers set_size 4, write 7 and initialize 2.
    const std::set<std::pair<std::string, int>> covered = {{"set_size", 4}, {"write", 7}, {"initialize", 2}};
    const std::pair<const char*, int> operations[] = {
        {"initialize", 0}, {"new_heap", 2}, {"set_size", 2}, {"write", 10}, {"read", 0}};
    std::vector<store_case> cases;
    for (const auto& [operation, after] : operations)
        for (int status = 1; status <= 11; ++status)
            if (!covered.count({operation, status})) cases.push_back({operation, after, status});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Store, StoreStatus, ::testing::ValuesIn(store_cases()),
                         [](const ::testing::TestParamInfo<store_case>& info) {
                             return info.param.operation + "_" + std::to_string(info.param.status);
                         });

// -------------------------------------------------------- allocations

// The heap dump as laid out for the error routine: both heaps, one line per
// block, the totals and the reason the walk stopped.
void expect_heap_dump(const std::string& dump, int n) {
    static const std::regex section(
        "\\*\\*\\*\\* Dump of (FAR|NEAR) heap \\*\\*\\*\\*\n"
        "((?:  USED block at 0x[0-9a-f]+ of size [0-9]{4,}\n)*)"
        "Used bytes: ([0-9]+), free bytes: 0\n"
        "(OK: End of heap\\.|OK: Empty heap\\.)\n");
    std::smatch far, near;
    const std::string separator = "\n\n";
    const size_t split = dump.find(separator + "**** Dump of NEAR heap ****\n");
    ASSERT_NE(split, std::string::npos) << "allocation " << n << ":\n" << dump;
    const std::string far_text = dump.substr(0, split), near_text = dump.substr(split + separator.size());
    ASSERT_TRUE(std::regex_match(far_text, far, section)) << "allocation " << n << ":\n" << far_text;
    ASSERT_TRUE(std::regex_match(near_text, near, section)) << "allocation " << n << ":\n" << near_text;
    for (const std::smatch* heap : {&far, &near}) {
        long total = 0;
        const std::string blocks = (*heap)[2];
        static const std::regex size(" of size ([0-9]+)\n");
        for (std::sregex_iterator m(blocks.begin(), blocks.end(), size), end; m != end; ++m) {
            long bytes = std::stol((*m)[1]);
            total += bytes;
            EXPECT_EQ(heap == &far, bytes >= 1024) << "allocation " << n << ": a block of " << bytes << " bytes";
        }
        EXPECT_EQ(total, std::stol((*heap)[3])) << "allocation " << n;
        EXPECT_EQ(blocks.empty(), (*heap)[4] == "OK: Empty heap.") << "allocation " << n;
    }
}

// How a run with the Nth allocation failing ended: the error code, or 0 for
// the spectral pass's own end.
struct allocation_failure {
    int code = -1;
    std::string line;
};

allocation_failure run_failing(const session_setup& base, uint64_t n) {
    session_setup setup = base;
    setup.platform_extra += "[faults]\nfail_allocation = " + std::to_string(n) + "\n";
    session_run run(setup);
    const auto& r = run.result();
    allocation_failure failure;
    EXPECT_EQ(r.status, 1) << "allocation " << n << ": " << r.out << r.err;
    std::smatch m;
    static const std::regex error("\nERROR (1[0-9]{2}): (Unable to allocate (?:storage|buffer) in [A-Z_]+\\.)\n"
                                  "Heaps have been dumped in dumpheap\\.@@@\n");
    static const std::regex spectral("\ncould not allocate buffer space for (r1|b1) in mdsp\n");
    if (std::regex_search(r.out, m, error)) {
        failure.code = std::stoi(m[1]);
        failure.line = "ERROR " + m[1].str() + ": " + m[2].str();
        EXPECT_TRUE(has(run.log(), failure.line + "\n")) << "allocation " << n;
        EXPECT_TRUE(file_exists(run.file("dumpheap.@@@"))) << "allocation " << n;
        expect_heap_dump(read_file(run.file("dumpheap.@@@")), static_cast<int>(n));
    } else if (std::regex_search(r.out, m, spectral)) {
        failure.code = 0;
        failure.line = "could not allocate buffer space for " + m[1].str() + " in mdsp";
        EXPECT_FALSE(file_exists(run.file("dumpheap.@@@"))) << "allocation " << n;
    } else {
        ADD_FAILURE() << "allocation " << n << " failed without an allocation error:\n" << r.out << r.err;
    }
    EXPECT_FALSE(has(run.log(), "..... End of session")) << "allocation " << n;
    expect_whole_files(run.path());
    return failure;
}

// Allocations made before each buffer was handed out, from the platform's report.
std::vector<uint64_t> allocations_by_buffer(const std::string& report) {
    std::vector<uint64_t> counts = {0};
    std::istringstream in(report);
    std::string line;
    while (std::getline(in, line)) {
        unsigned long long buffers = 0, allocations = 0;
        if (std::sscanf(line.c_str(), "buffers=%llu allocations=%llu", &buffers, &allocations) == 2)
            counts.push_back(allocations);
    }
    return counts;
}

// Every allocation of the start-up and of the first cycles, then every one of
// the cycles that declare, continue and end an event, made to fail in turn:
// each run must end with the allocation error of its site and a heap dump (or,
// in the spectral pass, with that pass's own message), and every site that
// allocates must turn up. (The recorder block is static and the spectrum
// arrays belong to the spectral pass, so 121 and 132 have no site.)
TEST(AllocationFailure, EverySiteEndsWithItsErrorAndAHeapDump) {
    session_setup base = one_quake(110.0);
    base.args = {"QUAKREC.INP", "/D"};  // the spectral pass tells of its failure only then
    base.control_extra = "CalibrationRecording = ON;\nBandRecording = ON, BandLimits = { (0.5, 2.0) };\n"
                         "BuffersToAverage = 4;\n";

    session_setup reference = base;
    reference.platform_extra = "[diagnostics]\nreport = report.txt\nreport_every = 1\n";
    session_run clean(reference);
    ASSERT_EQ(clean.result().status, 0);
    const std::vector<uint64_t> before = allocations_by_buffer(read_file(clean.file("report.txt")));
    if (before.size() < 40) GTEST_SKIP() << "the platform wrote no diagnostics report";
    auto files = expect_whole_files(clean.path());
    ASSERT_EQ(files.size(), 1u);
    ASSERT_TRUE(files[0].trailer);

    // Buffer k covers [(k - 1) 2.56 s, k 2.56 s); its cycle makes the
    // allocations between the report lines of buffers k and k + 1.
    auto buffer_of = [](double t) { return static_cast<size_t>(std::floor((t - run_start) / buffer_seconds)) + 1; };
    std::set<uint64_t> to_fail;
    for (uint64_t n = 1; n <= before[3]; ++n) to_fail.insert(n);
    const size_t declared = buffer_of(files[0].trigger), ended = buffer_of(files[0].last_end - 1.0) + 1;
    for (size_t k : {declared, declared + 1, ended}) {
        ASSERT_LT(k + 1, before.size());
        for (uint64_t n = before[k] + 1; n <= before[k + 1]; ++n) to_fail.insert(n);
    }

    std::map<std::string, int> sites;  // line -> runs that ended with it
    for (uint64_t n : to_fail) {
        allocation_failure f = run_failing(base, n);
        if (f.code >= 0) ++sites[f.line];
    }
    for (const char* line : {"ERROR 134: Unable to allocate storage in ST_ADD_STATION.",
                             "ERROR 139: Unable to allocate storage in T_SET_TRIGGER.",
                             "ERROR 115: Unable to allocate buffer in DT_INITIALIZE_BUFFER.",
                             "ERROR 100: Unable to allocate storage in DM_GET_NEW_BUFFER.",
                             "ERROR 128: Unable to allocate storage in Q_SAVE_LINK.",
                             "ERROR 129: Unable to allocate storage in S_PLOT_BUFFER.",
                             "ERROR 135: Unable to allocate storage in U_BUILD_TIMELINE.",
                             "ERROR 127: Unable to allocate storage in PK_PICK_EVENT.",
                             "ERROR 123: Unable to allocate storage in L_LOCATE_EVENT.",
                             "ERROR 122: Unable to allocate storage in HS_LOCATE_EVENT.",
                             "could not allocate buffer space for r1 in mdsp",
                             "could not allocate buffer space for b1 in mdsp"})
        EXPECT_TRUE(sites.count(line)) << "no run ended with " << line;
    std::string seen;
    for (const auto& [line, runs] : sites) seen += "  " + line + " (" + std::to_string(runs) + ")\n";
    RecordProperty("sites", seen);
}

// ------------------------------------------------------------- the log

// Takes the log's drive away while events are recorded, and gives it back.
struct log_drive_case {
    const char* name;
    const char* reason;  // the system's, as the warning names it
    bool (*take_away)(const std::string& disk);
    bool (*give_back)(const std::string& disk);
};

bool fill(const std::string& disk) {
    FILE* ballast = std::fopen((disk + "/ballast").c_str(), "w");
    if (ballast == nullptr) return false;
    const std::string block(4096, 'b');
    while (std::fwrite(block.data(), 1, block.size(), ballast) == block.size()) {
    }
    std::fclose(ballast);
    return errno == ENOSPC;
}

bool empty_again(const std::string& disk) { return std::remove((disk + "/ballast").c_str()) == 0; }

bool make_read_only(const std::string& disk) { return small_file_system::remount(disk, true); }

bool make_writable(const std::string& disk) { return small_file_system::remount(disk, false); }

class LogDrive : public ::testing::TestWithParam<log_drive_case> {};

// The log's drive C: is a file system of its own beside the event path D:.
// It is taken away once the first event is being recorded and given back
// when the sixth is (a full disk still takes texts into the last block of
// the log, for an event or two): the recording goes on, and every text
// reaches the log in the end, in order and behind the time-stamp line of its
// own moment.
TEST_P(LogDrive, TakenAwayDuringEventsStopsNothingAndEveryTextComesThrough) {
    const log_drive_case& c = GetParam();
    std::string why;
    if (!small_file_system::can_mount(why)) GTEST_SKIP() << why;
    constexpr int events = 6;
    static const char* const places[] = {"34.00 -118.00 8.0 2.0", "33.90 -118.10 6.0 2.0", "34.05 -117.90 9.0 2.0"};
    session_setup setup;
    setup.scenario = "start 1991-03-15T12:00:00\nend +" + std::to_string(80 * events + 60) + "\nnoise 20\n";
    for (int e = 0; e < events; ++e)
        setup.scenario += "quake +" + std::to_string(40 + 80 * e) + " " + places[e % 3] + "\n";
    setup.control_extra = "PathName = \"D:\";";
    setup.platform_extra = "[board]\npacing = 200\nextended_buffers = 32\n[drives]\nC = logdisk\nD = data\n";
    setup.directories = {"data"};
    bool mounted = false;
    setup.before_run = [&](const std::string& directory) {
        mounted = small_file_system::mount_at(directory + "/logdisk", 1 << 20);
        // What the program reads from C:.
        for (const char* input : {"QUAKREC.INP", "STATION.@@@", "rsam.fft"})
            if (mounted) std::filesystem::copy_file(directory + "/" + input, directory + "/logdisk/" + input);
    };
    bool taken = false, given = false;
    setup.while_running = [&](int, const std::string& directory) {
        if (!wait_for_file(directory + "/data/91031500.WVM", 1, 60.0)) return;
        taken = c.take_away(directory + "/logdisk");
        if (!wait_for_file(directory + "/data/9103150" + std::to_string(events - 1) + ".WVM", 1, 60.0)) return;
        given = c.give_back(directory + "/logdisk");
    };
    session_run run(setup);
    small_file_system unmount_at_the_end(run.file("logdisk"));
    ASSERT_TRUE(mounted);
    ASSERT_TRUE(taken && given) << run.result().out;
    const auto& r = run.result();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string warning = std::string("WARNING: Cannot write 910315.LOG: ") + c.reason +
                                "; its texts are kept until it can be written.\n";
    EXPECT_EQ(occurrences(r.out, warning), 1u) << r.out;
    EXPECT_FALSE(has(r.out, "ERROR")) << r.out;
    EXPECT_FALSE(has(r.out, "could not be written to the log")) << r.out;
    auto files = expect_whole_files(run.file("data"));
    ASSERT_EQ(files.size(), static_cast<size_t>(events));

    const std::string log = read_file(run.file("logdisk/910315.LOG"));
    const std::vector<e2e::log_entry> entries = e2e::log_entries(log);
    for (size_t i = 1; i < entries.size(); ++i)
        EXPECT_LE(entries[i - 1].time_of_day, entries[i].time_of_day) << entries[i].text;
    EXPECT_GE(e2e::find_entry(entries, warning), 0);
    EXPECT_EQ(occurrences(log, "EVENT DETECTED"), static_cast<size_t>(events));
    for (const recorded_file& f : files) {
        const int saved = e2e::find_entry(entries, "\nEvent saved in: D:" + f.name + " \n\n");
        ASSERT_GE(saved, 0) << f.name;
        EXPECT_NEAR(entries[static_cast<size_t>(saved)].time_of_day, std::fmod(f.last_end, 86400.0),
                    3 * buffer_seconds)
            << f.name;
    }
    EXPECT_FALSE(has(log, "were lost"));
    EXPECT_TRUE(has(log, "..... End of session ....."));
}

INSTANTIATE_TEST_SUITE_P(Log, LogDrive,
                         ::testing::Values(log_drive_case{"Full", "No space left on device", fill, empty_again},
                                           log_drive_case{"ReadOnly", "Read-only file system", make_read_only,
                                                          make_writable}),
                         [](const ::testing::TestParamInfo<log_drive_case>& info) {
                             return std::string(info.param.name);
                         });

struct log_case {
    const char* name;
    std::string scenario;
    std::string blocked;  // the day's log name, made a directory
    std::string platform;
    std::vector<std::string> lines;  // shown on the screen, in order
    size_t errors;                   // ERROR lines among them
    size_t recorded;                 // event files written, whole
};

class LogCannotBeWritten : public ::testing::TestWithParam<log_case> {};

// The day's log name taken by a directory. During start-up that is error 126,
// on the screen only. Once the run has started it goes on without its log:
// the texts wait in memory, the end of the run counts them on the screen, and
// no error comes back into the log.
TEST_P(LogCannotBeWritten, StopsOnlyTheStartUp) {
    const log_case& c = GetParam();
    session_setup setup;
    setup.scenario = c.scenario;
    setup.directories = {c.blocked};
    setup.platform_extra = c.platform;
    session_run run(setup);
    const auto& r = run.result();
    EXPECT_EQ(r.status, c.errors > 0 ? 1 : 0) << r.out << r.err;
    size_t at = 0;
    for (const auto& line : c.lines) {
        size_t found = r.out.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << " not shown after offset " << at << ":\n" << r.out;
        at = found + line.size();
    }
    EXPECT_EQ(occurrences(r.out, "ERROR"), c.errors) << r.out;
    EXPECT_EQ(occurrences(r.out, "WARNING: Cannot write"), c.lines.size() - c.errors > 0 ? 1u : 0u) << r.out;
    EXPECT_FALSE(has(run.log(), "ERROR"));
    auto files = expect_whole_files(run.path());
    EXPECT_EQ(files.size(), c.recorded);
    for (const recorded_file& f : files) EXPECT_TRUE(f.trailer) << f.name;
}

const char* const log_kept =
    "WARNING: Cannot write 910316.LOG: Is a directory; its texts are kept until it can be written.\n";
const char* const log_lost = " texts could not be written to the log.\n";

INSTANTIATE_TEST_SUITE_P(
    Log, LogCannotBeWritten,
    ::testing::Values(
        log_case{"AtStartUp", "start 1991-03-15T12:00:00\nend +60\n", "910315.LOG", "",
                 {"ERROR 126: Unable to open log file.\n"}, 1, 0},
        // The first text after midnight is the trigger report of an event; the
        // event is recorded all the same.
        log_case{"AtMidnightWithAnEvent",
                 "start 1991-03-15T23:58:00\nend +300\nquake 1991-03-16T00:01:00 34.00 -118.00 8.0 2.0\n",
                 "910316.LOG", "", {log_kept, log_lost}, 0, 1},
        // The first text after midnight is the error.
        log_case{"ForAnotherErrorAfterMidnight", "start 1991-03-15T23:59:00\nend +300\n", "910316.LOG",
                 "[faults]\noverflow_after = 40\n", {"ERROR 116: ATLAB buffer overflow.\n", log_kept, log_lost}, 1,
                 0}),
    [](const ::testing::TestParamInfo<log_case>& info) { return std::string(info.param.name); });

}  // namespace

// Where whole runs may write: never through a symbolic link, never out of the
// directory a drive or a setting gives, with the files' mode whatever the
// umask, and one recorder to a directory.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "session_run.h"

namespace {

using e2e::session_run;
using e2e::session_setup;
using testing_support::file_exists;
using testing_support::read_file;

// Runs whole sessions through session_run, each described by a session_setup that small builders
// fill with control, platform and scenario text. A before_run hook plants links or rewrites files
// once the session's directory is known, and a while_running hook acts on the live process. The
// tests then compare exit status, console output, log and the files left on disk. The link cases
// share one test body and differ in which path is blocked; the lock test runs two more sessions
// inside the hook of a first one that is still going.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

constexpr const char* sentinel_text = "not the recorder's to change\n";

// The session writes its data to D: (the folder data) and its log to C: (its
// directory); outside/ lies beside both, and the links lead there.
session_setup on_drive_d(session_setup setup) {
    // Appended, so a case's own control text stays in force. The newline comes first because that
    // text may end without one, as band_recording does.
    setup.control_extra += "\nPathName = \"D:\";";
    setup.platform_extra += "[drives]\nD = data\n";
    setup.directories.insert(setup.directories.end(), {"data", "outside"});
    // Links to "sentinel" lead to this existing file. "nowhere" is never created here, so links to
    // it dangle.
    setup.files.emplace_back("outside/sentinel", sentinel_text);
    return setup;
}

session_setup with_quake(session_setup setup) {
    // The quake comes 60 s into 150 s of data, which leaves 90 s for the event to be detected,
    // recorded and saved.
    setup.scenario = "start 1991-03-15T12:00:00\nend +150\nnoise 20\nquake 1991-03-15T12:01:00.0 34.00 -118.00 8.0 2.0\n";
    return setup;
}

const char* const band_recording =
    "BandRecording = ON, BandLimits = {(0.5, 2.0), (2.0, 8.0)};\nBuffersToAverage = 5;";

struct link_case {
    const char* name;
    session_setup setup;
    const char* link;    // from the session's directory
    const char* target;  // in outside/
    int status;
    // Looked for in standard output. The leading newline in the cases pins the text to the start
    // of a line.
    const char* message;
};

session_setup with_control(const char* extra) {
    session_setup setup;
    setup.control_extra = extra;
    return setup;
}

session_setup calibrating() {
    session_setup setup = with_control("CalibrationRecording = ON;\nMaxCalibrationTime = 20.0;");
    // The tone on channel 3 begins 120 s in and starts the recording whose file, 91031503.CLM, the
    // Calibration case blocks.
    setup.scenario = "start 1991-03-15T12:00:00\nend +240\nnoise 20\ntone 3 +120 15 1200\n";
    return setup;
}

// A failed allocation is what makes the run write dumpheap.@@@, the file that the HeapDump case
// blocks.
session_setup failing_allocation(int n) {
    session_setup setup;
    setup.platform_extra = "[faults]\nfail_allocation = " + std::to_string(n) + "\n";
    return setup;
}

class LinkInTheWay : public ::testing::TestWithParam<link_case> {};

TEST_P(LinkInTheWay, IsRefusedAndWhatItLeadsToStaysAsItWas) {
    const link_case& c = GetParam();
    // on_drive_d takes its setup by value, so the shared test parameter stays as it was.
    session_setup setup = on_drive_d(c.setup);
    setup.before_run = [&](const std::string& directory) {
        // The directory has to be an absolute path: a relative link target would be looked up from
        // the link's own directory, such as data/. A failed ASSERT leaves just this lambda, but
        // still marks the test as failed.
        ASSERT_EQ(symlink((directory + "/outside/" + c.target).c_str(), (directory + "/" + c.link).c_str()), 0);
    };
    session_run run(setup);
    EXPECT_EQ(run.result().status, c.status) << run.result().out << run.result().err;
    EXPECT_TRUE(has(run.result().out, c.message)) << run.result().out;
    EXPECT_EQ(read_file(run.file("outside/sentinel")), sentinel_text);
    // Opening a dangling link for creation would make the file it names, so a followed link shows
    // up here even without a sentinel to damage.
    EXPECT_FALSE(file_exists(run.file("outside/nowhere")));
    // The link must also survive: deleting it and creating a plain file in its place would leave
    // outside/ untouched and still be wrong.
    EXPECT_TRUE(std::filesystem::is_symlink(run.file(c.link)));
}

// File names follow from the scenario's time, 15 March 1991 at 12:00. In 91031500.WVM the last two
// digits are the day's first file number, while in 91031512.fft they are the hour. A changed start
// time needs changed names here, or the links block nothing.
INSTANTIATE_TEST_SUITE_P(
    Files, LinkInTheWay,
    ::testing::Values(
        link_case{"Index", {}, "data/INDEX.@@@", "sentinel", 1,
                  "\nERROR 120: Cannot create D:INDEX.@@@: a symbolic link, which is not followed\n"},
        link_case{"NextEventFile", with_quake({}), "data/91031500.WVM", "nowhere", 1,
                  "\nERROR 120: Cannot create D:91031500.WVM: a symbolic link, which is not followed\n"},
        link_case{"Calibration", calibrating(), "data/91031503.CLM", "nowhere", 1,
                  "\nERROR 120: Cannot create D:91031503.CLM: a symbolic link, which is not followed\n"},
        link_case{"Log", {}, "910315.LOG", "sentinel", 1,
                  "\nCannot open 910315.LOG: a symbolic link, which is not followed\nERROR 126: Unable to open log file.\n"},
        link_case{"BandFile", with_control(band_recording), "data/91031512.fft", "nowhere", 1,
                  "\nCould not open D:91031512.fft file\nD:91031512.fft: a symbolic link, which is not followed\n"},
        link_case{"BandInformation", with_control(band_recording), "data/91031512.inf", "sentinel", 1,
                  "\nCould not open D:91031512.inf file\nD:91031512.inf: a symbolic link, which is not followed\n"},
        link_case{"HeapDump", failing_allocation(1), "dumpheap.@@@", "sentinel", 1,
                  "\nHeaps have been dumped in dumpheap.@@@\n"
                  "WARNING: dumpheap.@@@ is a symbolic link, which is not followed.\n"}),
    [](const ::testing::TestParamInfo<link_case>& info) { return std::string(info.param.name); });

// The paths climb out and back into the session's directory: refused all the
// same, and nothing is written wherever they lead.
TEST(Files, PathsThatLeaveTheirDirectoryAreRefused) {
    session_setup escaping_path;
    // With D: as data, the path goes to data/DATA, back to data and then to the session's own
    // directory, one level above the drive's.
    escaping_path.control_extra = "PathName = \"D:\\DATA\\..\\..\\\";";
    escaping_path.platform_extra = "[drives]\nD = data\n";
    // The directory exists, so the refusal cannot come from a missing one.
    escaping_path.directories = {"data/DATA"};
    session_run path_run(escaping_path);
    EXPECT_EQ(path_run.result().status, 1);
    EXPECT_TRUE(has(path_run.result().out,
                    "\nERROR 120: PathName D:\\DATA\\..\\..\\ leaves the directory of its drive.\n"))
        << path_run.result().out;
    EXPECT_TRUE(has(path_run.log(), "ERROR 120: PathName D:\\DATA\\..\\..\\ leaves"));
    // The index would have landed here had the path been followed.
    EXPECT_FALSE(file_exists(path_run.file("INDEX.@@@")));

    // A snapshot of the key script, and the settings' pattern.
    auto back_in = [](const std::string& directory) {
        // For a directory /tmp/x this gives screens/../../x/shot: into screens, back, up to /tmp
        // and down into x again. The file would end up as shot in the session's directory, where
        // the checks look for it.
        return "screens/../../" + std::filesystem::path(directory).filename().string() + "/shot";
    };
    session_setup script;
    // A placeholder that gives the run a key script. before_run replaces its text, because the
    // path under test contains the directory's name.
    script.keys = "1 snapshot shot.png\n";
    script.directories = {"screens"};
    std::string script_shot;
    script.before_run = [&](const std::string& directory) {
        script_shot = back_in(directory) + ".png";
        testing_support::write_file(directory + "/keys.txt", "1 snapshot " + script_shot + "\n");
    };
    session_run script_run(script);
    EXPECT_EQ(script_run.result().status, 2);
    EXPECT_TRUE(has(script_run.result().err, "key script keys.txt, line 1: snapshot file \"" + script_shot +
                                                 "\" leaves the current directory"))
        << script_run.result().err;
    EXPECT_FALSE(file_exists(script_run.file("shot.png")));

    session_setup pattern;
    pattern.directories = {"screens"};
    std::string shots;
    pattern.before_run = [&](const std::string& directory) {
        // With 1 in place of %d the pattern names shot1.png in the session's directory.
        shots = back_in(directory) + "%d.png";
        // Read first and written back with the new section added, so the session's other settings
        // remain.
        std::string ini = read_file(directory + "/PLATFORM.INI");
        testing_support::write_file(directory + "/PLATFORM.INI",
                                    ini + "[screen]\nsnapshot = " + shots + "\nsnapshot_interval = 10\n");
    };
    session_run pattern_run(pattern);
    EXPECT_EQ(pattern_run.result().status, 2);
    EXPECT_TRUE(has(pattern_run.result().err, "key screen.snapshot: \"" + shots + "\" leaves the current directory"))
        << pattern_run.result().err;
    EXPECT_FALSE(file_exists(pattern_run.file("shot1.png")));
}

// Everything a run creates, under a umask that would let anyone write.
TEST(Files, AreCreatedWithTheFileModeWhateverTheUmask) {
    // The recorder inherits this umask. At 0 nothing is masked away, so excess permission bits
    // asked for at creation would show in the files.
    testing_support::scoped_umask anyone_may_write(0);
    for (int file_mode : {0644, 0640}) {
        // Printed in decimal: 420 stands for 0644 and 416 for 0640.
        SCOPED_TRACE(file_mode);
        session_setup setup = with_quake({});
        setup.control_extra = band_recording;
        setup.keys = "100 snapshot shot.png\n";
        // The 0644 pass leaves the setting out and so checks the default.
        if (file_mode != 0644) setup.platform_extra = "[drives]\nfile_mode = 0640\n";
        session_run run(setup);
        ASSERT_EQ(run.result().status, 0) << run.result().out << run.result().err;
        for (const char* name :
             {"INDEX.@@@", "91031500.WVM", "910315.LOG", "91031512.fft", "91031512.inf", "shot.png", "QUAKREC.LCK"}) {
            struct stat st;
            ASSERT_EQ(stat(run.file(name).c_str(), &st), 0) << name;
            // The mask drops the file type and keeps the set-id and sticky bits, so those must be
            // clear too.
            EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(file_mode)) << name;
        }
    }
}

// Waits (in wall-clock time) until the lock file names the process.
bool locked_by(const std::string& lock_file, int pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        // An empty file gives 0 and a half-written one a shorter number; neither equals the pid,
        // so polling goes on until the whole number is there.
        if (std::atoi(read_file(lock_file).c_str()) == pid) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST(Files, OneRecorderToADirectoryAndAStaleLockStopsNone) {
    // The first recorder runs paced until it is told to end.
    session_setup first = on_drive_d({});
    // At a pacing of 20, these 600 s of data last about 30 s of wall time, in which both other
    // sessions have to run.
    first.scenario = "start 1991-03-15T12:00:00\nend +600\nnoise 20\n";
    first.platform_extra += "[board]\npacing = 20\nextended_buffers = 32\n";
    bool held = false;
    int first_pid = 0;
    testing_support::run_result same_log{}, same_data{};
    first.while_running = [&](int pid, const std::string& directory) {
        first_pid = pid;
        // The log's directory and the PathName each get a lock file, and both must name the first
        // process before a second one starts.
        held = locked_by(directory + "/QUAKREC.LCK", pid) && locked_by(directory + "/data/QUAKREC.LCK", pid);
        if (held) {
            // A second one whose log would go to the first one's directory ...
            session_setup log_there;
            log_there.platform_extra = "[drives]\nC = " + directory + "\n";
            same_log = session_run(log_there).result();
            // ... and one with a log of its own and the first one's PathName.
            session_setup data_there;
            data_there.control_extra = "PathName = \"D:\";";
            data_there.platform_extra = "[drives]\nD = " + directory + "/data\n";
            same_data = session_run(data_there).result();
        }
        // Sent even if the locks never appeared, so the first run still ends and the check on held
        // reports the failure.
        kill(pid, SIGTERM);
    };
    session_run run(first);
    ASSERT_TRUE(held);
    const std::string pid = std::to_string(first_pid);
    EXPECT_EQ(same_log.status, 1);
    EXPECT_TRUE(has(same_log.out, "\nThe log's directory is in use by another QUAKREC, process " + pid +
                                      ".\nERROR 126: Unable to open log file.\n"))
        << same_log.out;
    EXPECT_EQ(same_data.status, 1);
    EXPECT_TRUE(has(same_data.out, "\nERROR 120: PathName D: is in use by another QUAKREC, process " + pid + ".\n"))
        << same_data.out;

    // The first one went on as if alone.
    EXPECT_EQ(run.result().status, 0) << run.result().out << run.result().err;
    const std::string log = run.log();
    // The first and last match coincide, which rules out a second session's header in this log.
    EXPECT_EQ(log.find("N E W   S E S S I O N"), log.rfind("N E W   S E S S I O N"));
    EXPECT_FALSE(has(log, "ERROR"));
    EXPECT_TRUE(has(log, "..... End of session .....\n"));
    // One index record is 20 bytes: five 16-bit numbers and ten reserved bytes.
    EXPECT_EQ(read_file(run.file("data/INDEX.@@@")).size(), 20u);

    // Its lock files stay behind with its process id, and stop nobody.
    run.run_again(on_drive_d({}));
    EXPECT_EQ(run.result().status, 0) << run.result().out;
    EXPECT_FALSE(has(run.result().out, "in use"));
    EXPECT_TRUE(has(run.log(), "..... End of session .....\n"));
    // The new run has put its own process id in place of the old one.
    EXPECT_NE(read_file(run.file("QUAKREC.LCK")), pid + "\n");
}

}  // namespace

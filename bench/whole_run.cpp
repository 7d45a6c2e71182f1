/*
 * Runs the recorder as a separate program in a directory of its own and collects what the run cost
 * and which files it left. The synthetic and the replay run differ in how they prepare the inputs;
 * each hands a preparing function to the same routine, which makes the directory, calls it, runs
 * the station-file builder and then quakrec, and cleans up. A failure at any of these stages is
 * written as text into the result instead of being thrown, and the later stages are skipped.
 * Processor time and peak memory come from the kernel's account of the child, so the benchmark's
 * own work stays out of them.
 */
#include "whole_run.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "replay_day.h"

namespace bench {

namespace {

namespace fs = std::filesystem;

// A status of -1 means that the child could not be started or waited for. A child killed by signal
// 9 gives 137.
struct child_result {
    int status = -1;  // exit status, or 128 + signal
    double wall_seconds = 0.0;
    rusage usage{};
};

// Runs a program in a directory with one extra environment entry, its output
// in files there; the child's own resource usage comes back with it.
child_result run_child(const std::string& program, const std::vector<std::string>& args, const std::string& directory,
                       const std::string& environment) {
    // The child changes directory before it executes the program, so a relative program path is
    // looked up in that directory, not in the caller's.
    child_result r;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        // The child leaves with _exit on every failure, so that it neither runs the parent's exit
        // handlers nor writes out the parent's buffered output a second time. 126 stands for a
        // failed set-up, 127 for a program that could not be executed.
        if (chdir(directory.c_str()) != 0) _exit(126);
        // putenv keeps the pointer instead of copying the text; the string stays alive until execv
        // replaces the process.
        if (!environment.empty()) putenv(const_cast<char*>(environment.c_str()));
        const int in = open("/dev/null", O_RDONLY);
        // Truncated at each start, so a second program run in the same directory replaces the
        // output of the first.
        const int out = open(".stdout", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(".stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        // execv finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    if (pid < 0) return r;
    int status = 0;
    // Unlike getrusage for all children, wait4 reports this one child, so earlier runs do not add
    // to its figures.
    if (wait4(pid, &status, 0, &r.usage) < 0) return r;
    r.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

// A file that cannot be opened gives an empty string, which the callers take as the sign that it
// is missing.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Calibration, band recording and automatic location are all switched on, so that a whole run
// carries the cost of each. The channel statements come last and must match the station list made
// for the same number of channels.
std::string control_file(const whole_run_options& o) {
    std::ostringstream out;
    out << "NetworkName = OBSV;\nNetworkNodeId = M;\nPathName = \"C:\";\nDigitizationRate = 100.0;\n"
        << "ChannelBlocksize = 256;\nPreEventTime = 11.0;\nEventAlertBell = OFF;\nAutoLocation = ON;\n"
        << "CriticalAlpha = " << critical_alpha(o.input) << ";\n"
        << "CalibrationRecording = ON;\nMaxCalibrationTime = 30.0;\n"
        << "BandRecording = ON, BandLimits = {(0.5, 2.0), (2.0, 5.0), (5.0, 10.0), (10.0, 20.0)};\n"
        << "BuffersToAverage = 64;\n"
        << channel_statements(o.channels);
    return out.str();
}

// The file names here are the ones run_whole_session writes. The text ends inside the [restart]
// section, and platform_extra is appended right after it.
std::string platform_settings(const whole_run_options& o) {
    std::ostringstream out;
    out << "[board]\npacing = " << (o.realtime ? "realtime" : "fast") << "\n";
    if (o.channels > 16) out << "multiplexer = 1\n";  // the 128-channel multiplexer on the digital port
    out << "[source]\nkind = synthetic\nscenario = scenario.txt\nstations = stations.csv\n"
        << "[clock]\ncalendar = data\n[screen]\npresenter = headless\n[keys]\nsource = none\n[restart]\naction = exit\n";
    return out.str();
}

// The size test comes first because the subtraction would wrap round for a text shorter than the
// tail.
bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Builds the station file from the list, then runs quakrec in the prepared
// directory: what it cost and what it wrote go into the result.
void run_session(const whole_run_tools& tools, const fs::path& dir, const std::vector<std::string>& station_args,
                 whole_run_result& result) {
    // The caller's arguments follow the fixed ones; they name the station list, either a file in
    // the session directory or a path elsewhere.
    std::vector<std::string> build = {"build", "--force", "-o", "STATION.@@@"};
    build.insert(build.end(), station_args.begin(), station_args.end());
    const child_result built = run_child(tools.stations_tool, build, dir.string(), "");
    if (built.status != 0) {
        // The builder's messages have to be read now, since the next child overwrites the same
        // file.
        result.failure = "the station-file builder failed: " + read_text(dir / ".stderr");
        return;
    }
    const child_result run = run_child(tools.quakrec, {"QUAKREC.INP"}, dir.string(), "QUAKREC_PLATFORM=PLATFORM.INI");
    // Stays unset when the builder fails; run_whole_session tells by it whether quakrec ran at
    // all.
    result.exit_status = run.status;
    result.wall_seconds = run.wall_seconds;
    result.user_seconds = seconds_of(run.usage.ru_utime);
    result.system_seconds = seconds_of(run.usage.ru_stime);
    result.peak_rss_mb = static_cast<double>(run.usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
    // The text of every log file is joined, so the closing line counts in whichever of them it
    // stands.
    std::string log;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string file = entry.path().filename().string();
        const std::string extension = entry.path().extension().string();
        // These are tests of how the extension begins, so whatever follows the three characters
        // still counts.
        if (extension.rfind(".WV", 0) == 0) ++result.event_files;
        if (extension.rfind(".CL", 0) == 0) ++result.calibration_files;
        // rsam.fft is an input put there by the preparation, not a band file the run produced.
        if (ends_with(file, ".fft") && file != "rsam.fft") ++result.band_files;
        if (ends_with(file, ".LOG")) log += read_text(entry.path());
    }
    // The orderly end of a run exits with status 0 and closes the log.
    result.ok = run.status == 0 && log.find("..... End of session .....") != std::string::npos;
    // Cut to 400 characters, so that a long error output does not swamp the report.
    if (!result.ok) result.failure = "quakrec ended with status " + std::to_string(run.status) + ": " +
                                     read_text(dir / ".stderr").substr(0, 400);
}

// The replay example's control file with a channel statement per replayed
// stream, and CriticalNu the same share of them as of its sixteen (every
// station comes several times, so that its small events, seen at two
// stations, do not declare an event each).
std::string replay_control_file(const std::string& example, const replay_day& day) {
    // The example is copied line by line. Its channel statements are left out, since new ones for
    // the replayed streams are added at the end.
    std::istringstream in(example);
    std::ostringstream out;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Ch ", 0) == 0) continue;
        int nu = 0;
        // With 128 streams a value of 3 becomes 3 * 128 / 16 = 24; with 16 it stays 3. The
        // division drops any remainder.
        if (std::sscanf(line.c_str(), "CriticalNu = %d;", &nu) == 1)
            line = "CriticalNu = " + std::to_string(nu * static_cast<int>(day.streams.size()) / 16) + ";";
        out << line << "\n";
    }
    // The position in the list is the channel number, here and in the platform settings, so both
    // texts must be made from the same day.
    for (size_t c = 0; c < day.streams.size(); ++c) {
        const std::string& name = day.streams[c];
        // Takes the part between the first and second dot: in "XX.ABC..EHZ" the station starts at
        // 3 and ends before 6, giving "ABC". In a name without a dot, npos + 1 is 0 and the whole
        // name is used.
        const size_t station = name.find('.') + 1;
        out << "Ch = " << c << ", StName = " << name.substr(station, name.find('.', station) - station)
            << ", Component = '" << day.components[c] << "', Display = ON;\n";
    }
    return out.str();
}

// The replay example's platform settings for the written streams: the
// multiplexer past 16 channels, the files in mseed/, a channel setting per
// stream, and an exit where a restart would come.
std::string replay_platform_settings(const std::string& example, const replay_day& day) {
    // The example's own directory, pattern and channel lines are dropped, so that they do not
    // compete with the ones written below.
    std::istringstream in(example);
    std::ostringstream out;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("directory =", 0) == 0 || line.rfind("pattern =", 0) == 0 || line.rfind("channel", 0) == 0)
            continue;
        out << line << "\n";
        // Added straight after the heading so that it falls inside that section. The line has to
        // match exactly, as must the one for the source kind; without the latter no stream would
        // be listed.
        if (line == "[board]" && day.streams.size() > 16) out << "multiplexer = 1\n";
        if (line == "kind = mseed") {
            out << "directory = mseed\npattern = *.mseed\n";
            for (size_t c = 0; c < day.streams.size(); ++c) out << "channel" << c << " = " << day.streams[c] << "\n";
        }
    }
    out << "\n[restart]\naction = exit\n";
    return out.str();
}

// A session in a fresh directory under TMPDIR: `prepare` writes its inputs
// and gives the station list's arguments of the station-file builder (none,
// with the failure in the result, when it cannot), then quakrec runs.
using session_inputs = std::function<std::vector<std::string>(const fs::path& dir, whole_run_result& result)>;

// The result is filled in stages: the run's size here, then what the preparation adds, then the
// figures of the session. It comes back in every case, with the failure text where a stage gave
// up.
whole_run_result run_in_session_directory(const whole_run_tools& tools, int channels, double data_seconds, bool keep,
                                          const session_inputs& prepare) {
    whole_run_result result;
    result.channels = channels;
    result.data_seconds = data_seconds;
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base ? base : "/tmp") + "/quakrec-run-XXXXXX";
    // mkdtemp writes the final name into its argument, so it gets a writable copy closed with a
    // zero.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        result.failure = "cannot make a session directory";
        return result;
    }
    const fs::path dir = name.data();
    // An empty list means that the preparation has already put its reason into the result, and no
    // program is started.
    const std::vector<std::string> station_list = prepare(dir, result);
    if (!station_list.empty()) run_session(tools, dir, station_list, result);
    std::error_code ignored;
    // A kept directory is named in the result even after a failed run, so that its files can be
    // looked at. Otherwise it is removed, and an error in doing so does not spoil the result.
    if (keep)
        result.directory = dir.string();
    else
        fs::remove_all(dir, ignored);
    return result;
}

}  // namespace

whole_run_result run_whole_session(const whole_run_tools& tools, const whole_run_options& options) {
    // Made once, outside the preparation, because the same text feeds the session and the
    // measurement of the source afterwards.
    const std::string scenario = scenario_text(options.input, options.data_seconds, true);
    whole_run_result result = run_in_session_directory(
        tools, options.channels, options.data_seconds, options.keep,
        [&](const fs::path& dir, whole_run_result& r) -> std::vector<std::string> {
            // Checked before any file is written; the other inputs are generated and need nothing
            // from the demo directory.
            const std::string rsam = read_text(fs::path(tools.demo) / "rsam.fft");
            if (rsam.empty()) {
                r.failure = "no rsam.fft in " + tools.demo;
                return {};
            }
            write_text(dir / "stations.csv", station_list_text(options.channels));
            write_text(dir / "rsam.fft", rsam);
            write_text(dir / "QUAKREC.INP", control_file(options));
            write_text(dir / "scenario.txt", scenario);
            write_text(dir / "PLATFORM.INI", platform_settings(options) + options.platform_extra);
            return {"stations.csv"};
        });
    // The synthetic source works inside quakrec's process, so its share is measured separately for
    // the same scenario, channels and length. This is skipped when quakrec gave no exit status.
    if (result.exit_status >= 0)
        result.source_seconds = source_cpu_seconds(scenario, options.channels, options.data_seconds);
    return result;
}

// A failed run is returned at once, so that it cannot hide behind good ones. The whole result of
// one real run is returned, not a mix of medians. Repetitions must be at least 1.
whole_run_result median_whole_session(const whole_run_tools& tools, const whole_run_options& options, int repetitions) {
    std::vector<whole_run_result> runs;
    for (int i = 0; i < repetitions; ++i) {
        runs.push_back(run_whole_session(tools, options));
        if (!runs.back().ok) return runs.back();
    }
    std::sort(runs.begin(), runs.end(),
              [](const whole_run_result& a, const whole_run_result& b) { return a.cpu_seconds() < b.cpu_seconds(); });
    // Of 3 runs this takes index 1, the middle one; of 4 it takes index 2, the costlier of the two
    // in the middle.
    return runs[runs.size() / 2];
}

// No source cost is measured here, unlike in the synthetic run.
whole_run_result run_replay_session(const whole_run_tools& tools, const replay_run_options& options) {
    return run_in_session_directory(
        tools, options.channels, options.data_seconds, options.keep,
        [&](const fs::path& dir, whole_run_result& result) -> std::vector<std::string> {
            // All three example files are read and checked first, so that a missing one is
            // reported before the long work of writing the recordings.
            const std::string control = read_text(fs::path(tools.westmorland) / "QUAKREC.INP");
            const std::string platform = read_text(fs::path(tools.westmorland) / "PLATFORM.INI");
            const std::string rsam = read_text(fs::path(tools.westmorland) / "rsam.fft");
            if (control.empty() || platform.empty() || rsam.empty()) {
                result.failure = "no QUAKREC.INP, PLATFORM.INI or rsam.fft in " + tools.westmorland;
                return {};
            }
            std::error_code error;
            // Has to exist before the streams are written into it, and its name must agree with
            // the one in the platform settings.
            fs::create_directory(dir / "mseed", error);
            const replay_day day =
                write_replay_day(tools.recordings, (dir / "mseed").string(), options.channels, options.data_seconds);
            if (!day.failure.empty()) {
                result.failure = day.failure;
                return {};
            }
            result.input_mb = day.megabytes;
            write_text(dir / "rsam.fft", rsam);
            // Both texts need the finished day, because the stream names and their number are
            // known from it.
            write_text(dir / "QUAKREC.INP", replay_control_file(control, day));
            write_text(dir / "PLATFORM.INI", replay_platform_settings(platform, day));
            // The list is read where it lies, by a builder that runs in the session directory, so
            // a relative recordings path would be resolved from there.
            return {tools.recordings + "/stations.txt"};
        });
}

}  // namespace bench

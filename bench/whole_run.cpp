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
#include <sstream>
#include <vector>

namespace bench {

namespace {

namespace fs = std::filesystem;

struct child_result {
    int status = -1;  // exit status, or 128 + signal
    double wall_seconds = 0.0;
    rusage usage{};
};

// Runs a program in a directory with one extra environment entry, its output
// in files there; the child's own resource usage comes back with it.
child_result run_child(const std::string& program, const std::vector<std::string>& args, const std::string& directory,
                       const std::string& environment) {
    child_result r;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(directory.c_str()) != 0) _exit(126);
        if (!environment.empty()) putenv(const_cast<char*>(environment.c_str()));
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(".stdout", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(".stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    if (pid < 0) return r;
    int status = 0;
    if (wait4(pid, &status, 0, &r.usage) < 0) return r;
    r.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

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

std::string platform_settings(const whole_run_options& o) {
    std::ostringstream out;
    out << "[board]\npacing = " << (o.realtime ? "realtime" : "fast") << "\n";
    if (o.channels > 16) out << "multiplexer = 1\n";  // the 128-channel multiplexer on the digital port
    out << "[source]\nkind = synthetic\nscenario = scenario.txt\nstations = stations.csv\n"
        << "[clock]\ncalendar = data\n[screen]\npresenter = headless\n[keys]\nsource = none\n[restart]\naction = exit\n";
    return out.str();
}

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

whole_run_result run_whole_session(const whole_run_tools& tools, const whole_run_options& options) {
    whole_run_result result;
    result.channels = options.channels;
    result.data_seconds = options.data_seconds;

    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base ? base : "/tmp") + "/quakrec-run-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        result.failure = "cannot make a session directory";
        return result;
    }
    const fs::path dir = name.data();

    const std::string rsam = read_text(fs::path(tools.demo) / "rsam.fft");
    if (rsam.empty()) {
        result.failure = "no rsam.fft in " + tools.demo;
        return result;
    }
    const std::string scenario = scenario_text(options.input, options.data_seconds, true);
    write_text(dir / "stations.csv", station_list_text(options.channels));
    write_text(dir / "rsam.fft", rsam);
    write_text(dir / "QUAKREC.INP", control_file(options));
    write_text(dir / "scenario.txt", scenario);
    write_text(dir / "PLATFORM.INI", platform_settings(options));

    const child_result built =
        run_child(tools.stations_tool, {"build", "--force", "-o", "STATION.@@@", "stations.csv"}, dir.string(), "");
    if (built.status != 0) {
        result.failure = "the station-file builder failed: " + read_text(dir / ".stderr");
    } else {
        const child_result run = run_child(tools.quakrec, {"QUAKREC.INP"}, dir.string(), "QUAKREC_PLATFORM=PLATFORM.INI");
        result.exit_status = run.status;
        result.wall_seconds = run.wall_seconds;
        result.user_seconds = seconds_of(run.usage.ru_utime);
        result.system_seconds = seconds_of(run.usage.ru_stime);
        result.peak_rss_mb = static_cast<double>(run.usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
        std::string log;
        for (const auto& entry : fs::directory_iterator(dir)) {
            const std::string file = entry.path().filename().string();
            if (file.size() == 12 && file.compare(8, 3, ".WV") == 0) ++result.event_files;
            if (file.size() == 12 && file.compare(8, 3, ".CL") == 0) ++result.calibration_files;
            if (ends_with(file, ".fft") && file != "rsam.fft") ++result.band_files;
            if (ends_with(file, ".LOG")) log += read_text(entry.path());
        }
        // The orderly end of a run exits with status 1 and closes the log.
        result.ok = run.status == 1 && log.find("..... End of session .....") != std::string::npos;
        if (!result.ok) result.failure = "quakrec ended with status " + std::to_string(run.status) + ": " +
                                         read_text(dir / ".stderr").substr(0, 400);
        result.source_seconds = source_cpu_seconds(scenario, options.channels, options.data_seconds);
    }
    std::error_code ignored;
    if (options.keep)
        result.directory = dir.string();
    else
        fs::remove_all(dir, ignored);
    return result;
}

whole_run_result median_whole_session(const whole_run_tools& tools, const whole_run_options& options, int repetitions) {
    std::vector<whole_run_result> runs;
    for (int i = 0; i < repetitions; ++i) {
        runs.push_back(run_whole_session(tools, options));
        if (!runs.back().ok) return runs.back();
    }
    std::sort(runs.begin(), runs.end(),
              [](const whole_run_result& a, const whole_run_result& b) { return a.cpu_seconds() < b.cpu_seconds(); });
    return runs[runs.size() / 2];
}

}  // namespace bench

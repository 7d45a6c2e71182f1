/*
 * Runs the recorder in a scratch directory and reads back what it leaves there. Each run first
 * writes the control file, station data, scenario and platform settings into that directory, then
 * starts the program in one of three ways and keeps its status and output. The directory outlives
 * a single run, so a later run on the same object meets the files of the earlier ones. Around this
 * stand makers of larger station lists and control files, parsers for logs and quake truth, polls
 * for a program still running, and tmpfs mounts of a chosen size.
 */
#include "session_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/atlab/synthetic.h"
#include "platform/stations/station_list.h"

namespace e2e {

using testing_support::read_file;
using testing_support::run_program;
using testing_support::write_file;

namespace {

// Takes the second comma-separated field of each row, in file order and with repeats kept, so that
// an index here matches the row's place among the data rows of the demo list.
std::vector<std::string> demo_station_names() {
    std::ifstream in(std::string(QUAKREC_SOURCE_DIR) + "/examples/demo/stations.csv");
    std::vector<std::string> names;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string network, station;
        std::getline(fields, network, ',');
        std::getline(fields, station, ',');
        names.push_back(station);
    }
    return names;
}

// Waits for the program to end, killing it when it outlasts the limit (0: none).
int wait_for_end(pid_t pid, double time_limit) {
    // Returns the raw wait status, which the caller must decode with WIFEXITED and its relatives.
    int status = 0;
    if (time_limit > 0.0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(time_limit);
        // Past the deadline the kill is repeated every 10 ms until waitpid collects the child.
        // Until then the pid cannot be reused, so the signal cannot reach another process.
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) kill(pid, SIGKILL);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return status;
    }
    waitpid(pid, &status, 0);
    return status;
}

// As run_program, with the program in the background while `watch` runs.
testing_support::run_result run_watched(const std::string& program, const std::vector<std::string>& args,
                                        const std::string& directory, const std::vector<std::string>& environment,
                                        const session_setup& setup) {
    // The child opens these paths after its chdir, so the directory has to be absolute.
    const std::string out_path = directory + "/.stdout", err_path = directory + "/.stderr";
    pid_t pid = fork();
    // The child leaves through _exit on every failure, so it neither flushes stdio buffers copied
    // from the parent nor runs the parent's exit handlers. Status 126 means the setup failed and
    // 127 that the program could not be executed.
    if (pid == 0) {
        if (chdir(directory.c_str()) != 0) _exit(126);
        int in = open("/dev/null", O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // A pipe whose only read end is closed replaces the output file, so the program's first
        // write to standard output raises SIGPIPE, or fails with EPIPE if it ignores the signal.
        // The captured output is then empty.
        if (setup.stdout_closed) {
            int reader_gone[2];
            if (pipe(reader_gone) != 0) _exit(126);
            close(reader_gone[0]);
            dup2(reader_gone[1], 1);
        }
        // The limit survives the exec and holds for every file the program writes, the captured
        // output included. A write beyond it raises SIGXFSZ, which is why that signal is among
        // those reset below.
        if (setup.file_size_limit > 0) {
            const rlimit limit{static_cast<rlim_t>(setup.file_size_limit), static_cast<rlim_t>(setup.file_size_limit)};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
        }
        // The program meets these signals as it would from a shell, whatever this process does with them.
        for (int sig : {SIGHUP, SIGPIPE, SIGXFSZ}) std::signal(sig, SIG_DFL);
        // putenv keeps the pointer it is given, hence the copy, which is never freed because the
        // exec replaces the whole process image. The entries add to the inherited environment or
        // override it.
        for (const auto& e : environment) putenv(strdup(e.c_str()));
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    // The callback runs in the parent while the program works, and the time limit starts counting
    // only once it has returned.
    if (setup.while_running) setup.while_running(pid, directory);
    const int status = wait_for_end(pid, setup.time_limit);
    testing_support::run_result r;
    // Follows the shell's convention for signals: a program killed at its time limit by SIGKILL,
    // signal 9, is reported as 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    std::remove(out_path.c_str());
    std::remove(err_path.c_str());
    return r;
}

}  // namespace

// Returns the whole demo list, comments included, and appends rows until there are as many as
// channels. A count at or below the demo's own adds nothing and removes nothing.
std::string station_list(int channels) {
    const std::string demo = read_file(std::string(QUAKREC_SOURCE_DIR) + "/examples/demo/stations.csv");
    std::vector<std::string> lines;
    std::istringstream in(demo);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') lines.push_back(line);
    std::string list = demo;
    for (size_t c = lines.size(); c < static_cast<size_t>(channels); ++c) {
        // Extra rows reuse the demo rows in turn, told apart by the first character of the third
        // field. With 16 demo rows, row 16 copies row 0 with component 'B' and row 32 copies it
        // with 'C'.
        std::string line = lines[c % lines.size()];
        const size_t component = line.find(',', line.find(',') + 1) + 1;
        line[component] = static_cast<char>('A' + c / lines.size());
        list += line + "\n";
    }
    return list;
}

std::string control_file(int channels, const std::string& extra) {
    std::vector<std::string> names = demo_station_names();
    std::ostringstream out;
    out << "ChannelBlocksize = 256;\nEventAlertBell = OFF;\n" << extra << "\n";
    // Channels beyond the demo stations start over at the first name with another component
    // letter. The divisor is a fixed 16, while station_list divides by the number of demo rows, so
    // the letters of both agree as long as the demo has 16 rows.
    for (int c = 0; c < channels; ++c) {
        const std::string& name = names[static_cast<size_t>(c) % names.size()];
        out << "Ch = " << c << ", StName = " << name << ", Component = '"
            << (c < static_cast<int>(names.size()) ? 'Z' : static_cast<char>('A' + c / 16)) << "', Display = ON;\n";
    }
    return out.str();
}

session_run::session_run(const session_setup& setup) { run(setup); }

void session_run::run_again(const session_setup& setup) { run(setup); }

void session_run::run(const session_setup& setup) {
    std::string demo = std::string(QUAKREC_SOURCE_DIR) + "/examples/demo/";
    write_file(dir_.file("QUAKREC.INP"),
               setup.control.empty() ? control_file(setup.channels, setup.control_extra) : setup.control);
    write_file(dir_.file("stations.csv"), read_file(demo + "stations.csv"));
    write_file(dir_.file("rsam.fft"), read_file(demo + "rsam.fft"));
    write_file(dir_.file("scenario.txt"), setup.scenario);
    // An existing station file is kept, so a repeated run does not rebuild it. It is built before
    // the test's own files are written, so a stations.csv among those does not affect it.
    if (setup.station_file && !testing_support::file_exists(dir_.file("STATION.@@@"))) {
        auto built = run_program(QUAKREC_STATIONS_TOOL, {"build", "-o", "STATION.@@@", "stations.csv"}, dir_.path());
        EXPECT_EQ(built.status, 0) << built.err;
    }
    for (const auto& name : setup.directories) std::filesystem::create_directories(dir_.file(name));
    for (const auto& [name, contents] : setup.files) write_file(dir_.file(name), contents);
    std::ostringstream ini;
    ini << "[board]\npacing = fast\n[source]\nkind = synthetic\nscenario = scenario.txt\nstations = stations.csv\n"
        << "[clock]\ncalendar = data\n[screen]\npresenter = headless\n[restart]\naction = exit\n";
    if (!setup.keys.empty()) {
        write_file(dir_.file("keys.txt"), setup.keys);
        ini << "[keys]\nsource = script\nscript = keys.txt\n";
    } else {
        ini << "[keys]\nsource = none\n";
    }
    ini << setup.platform_extra;
    write_file(dir_.file("PLATFORM.INI"), ini.str());
    // The last chance to change the directory: everything above is already written, and
    // PLATFORM.INI has replaced any file of that name from the setup.
    if (setup.before_run) setup.before_run(dir_.path());
    std::vector<std::string> environment = {"QUAKREC_PLATFORM=PLATFORM.INI"};
    environment.insert(environment.end(), setup.environment.begin(), setup.environment.end());
    // A runner takes precedence and is not handed the setup, so the time limit, the closed output,
    // the size limit and the callback have no effect with it.
    if (setup.runner) {
        result_ = setup.runner(QUAKREC_BINARY, setup.args, dir_.path(), environment);
    } else if (setup.while_running || setup.time_limit > 0.0 || setup.stdout_closed || setup.file_size_limit > 0) {
        result_ = run_watched(QUAKREC_BINARY, setup.args, dir_.path(), environment, setup);
    } else {
        result_ = run_program(QUAKREC_BINARY, setup.args, dir_.path(), environment);
    }
}

std::string session_run::log() const {
    std::vector<std::string> logs;
    for (const auto& name : testing_support::list_directory(dir_.path()))
        if (name.size() > 4 && name.substr(name.size() - 4) == ".LOG") logs.push_back(name);
    // Shorter names come first, so that numbers without leading zeros sort by value: X9.LOG goes
    // before X10.LOG, which plain text order would reverse.
    std::sort(logs.begin(), logs.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    std::string all;
    for (const auto& name : logs) all += read_file(dir_.file(name));
    return all;
}

std::string demo_station_xml() {
    return platform::synthetic_station_xml(
        platform::read_station_list(std::string(QUAKREC_SOURCE_DIR) + "/examples/demo/stations.csv"));
}

// Reads lines of the form "quake NUMBER key value key value". Other lines are skipped, as are the
// number and unknown keys, but an unknown key still needs a numeric value, since a failed read
// ends the line's pairs.
std::vector<quake_truth> read_truth(const std::string& path) {
    std::ifstream in(path);
    std::vector<quake_truth> quakes;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind, key;
        int number;
        if (!(words >> kind) || kind != "quake") continue;
        words >> number;
        quake_truth q;
        while (words >> key) {
            double value;
            words >> value;
            if (key == "origin") q.origin = value;
            if (key == "lat") q.latitude = value;
            if (key == "lon") q.longitude = value;
            if (key == "depth") q.depth = value;
            if (key == "mag") q.magnitude = value;
        }
        quakes.push_back(q);
    }
    return quakes;
}

// Splits the log at its time stamps. An entry's text runs from the end of its stamp to the newline
// that opens the next one, and whatever precedes the first stamp is dropped.
std::vector<log_entry> log_entries(const std::string& log) {
    static const std::regex stamp("\n\\*\\*\\*   ([0-9]{2}):([0-9]{2}):([0-9]{2}\\.[0-9]{3}) \\*\\*\\*\n");
    std::vector<log_entry> entries;
    size_t text_start = 0;
    for (std::sregex_iterator it(log.begin(), log.end(), stamp), end; it != end; ++it) {
        if (!entries.empty())
            entries.back().text = log.substr(text_start, static_cast<size_t>(it->position()) - text_start);
        // The time is in seconds since midnight, so 12:01:00.500 becomes 43260.5 and a log that
        // passes midnight steps back. The text is filled in once the next stamp, or the end of the
        // log, is known.
        entries.push_back({std::stoi((*it)[1]) * 3600.0 + std::stoi((*it)[2]) * 60.0 + std::stod((*it)[3]), ""});
        text_start = static_cast<size_t>(it->position() + it->length());
    }
    if (!entries.empty()) entries.back().text = log.substr(text_start);
    return entries;
}

// Returns the index of the first match at or after from, or -1. To find the next match, pass the
// last result plus one.
int find_entry(const std::vector<log_entry>& entries, const std::string& part, int from) {
    for (int i = from; i < static_cast<int>(entries.size()); ++i)
        if (entries[static_cast<size_t>(i)].text.find(part) != std::string::npos) return i;
    return -1;
}

// On failure returns an empty string and puts the status and output into failure, which is left
// untouched otherwise.
std::string record_one_earthquake(std::string& failure) {
    session_setup setup;
    setup.scenario = "start 1991-03-15T12:00:00\nend +150\nnoise 20\nquake 1991-03-15T12:01:00.0 34.00 -118.00 8.0 2.0\n";
    session_run run(setup);
    if (run.result().status != 0) {
        failure = "status " + std::to_string(run.result().status) + "\n" + run.result().out + run.result().err;
        return "";
    }
    return testing_support::read_file(run.file("91031500.WVM"));
}

// Waits for the file to hold at least this many bytes, not merely to exist. False means the time
// ran out.
bool wait_for_file(const std::string& path, off_t bytes, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    struct stat st;
    while (std::chrono::steady_clock::now() < deadline) {
        if (stat(path.c_str(), &st) == 0 && st.st_size >= bytes) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

int seedlink_server_port(const std::string& directory, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // The space after the digits must match too, so a port number only partly written to the log
    // is not taken for the whole. The address part runs to the last colon before the port.
    const std::regex listening("seedlink: listening on [^ ]*:([0-9]+) ");
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& name : testing_support::list_directory(directory)) {
            if (name.size() < 4 || name.substr(name.size() - 4) != ".LOG") continue;
            std::smatch m;
            const std::string log = read_file(directory + "/" + name);
            if (std::regex_search(log, m, listening)) return std::stoi(m[1].str());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Zero tells the caller that no log named a port in time.
    return 0;
}

// Finds out by trying: mounts a tiny tmpfs on a fresh directory and removes both again. The reason
// is set only when the answer is false.
bool small_file_system::can_mount(std::string& why) {
    std::string pattern = (std::filesystem::temp_directory_path() / "quakrec-mount-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, so it needs a writable,
    // null-terminated buffer.
    std::vector<char> probe(pattern.begin(), pattern.end());
    probe.push_back('\0');
    if (mkdtemp(probe.data()) == nullptr) {
        why = "no temporary directory";
        return false;
    }
    bool ok = mount("tmpfs", probe.data(), "tmpfs", 0, "size=64k") == 0;
    if (ok) umount2(probe.data(), MNT_DETACH);
    else why = std::string("mounting a tmpfs is not allowed here (") + std::strerror(errno) + ")";
    rmdir(probe.data());
    return ok;
}

bool small_file_system::mount_at(const std::string& path, size_t bytes) {
    // The result is ignored because the directory may already exist; if it could not be made, the
    // mount fails and reports it.
    mkdir(path.c_str(), 0755);
    return mount("tmpfs", path.c_str(), "tmpfs", 0, ("size=" + std::to_string(bytes)).c_str()) == 0;
}

bool small_file_system::remount(const std::string& path, bool read_only) {
    for (int tries = 0; tries < 1000; ++tries) {
        // Turning a file system read-only fails with EBUSY while a file on it is open for writing,
        // so that error alone is retried, up to 1000 times a millisecond apart. Others give up at
        // once.
        if (mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | (read_only ? MS_RDONLY : 0), nullptr) == 0) return true;
        if (errno != EBUSY) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// The lazy unmount succeeds even while files there are still open, so a leftover process cannot
// keep the mount in place.
small_file_system::~small_file_system() { umount2(path_.c_str(), MNT_DETACH); }

}  // namespace e2e

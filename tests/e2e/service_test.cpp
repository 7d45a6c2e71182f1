// The recorder as its systemd unit runs it: the unit's command lines,
// environment and directories under a scratch root, a notify socket the test
// listens on, and the unit's restart rules applied to the statuses the runs
// end with. Only the user is not switched (the unit's User=).
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "session_run.h"
#include "test_support.h"

namespace {

using testing_support::read_file;
using testing_support::write_file;

const std::string instance = "obsv";

// The directives of the unit's [Unit] and [Service] sections; a directive given
// more than once keeps every value, in order.
std::multimap<std::string, std::string> read_unit() {
    std::ifstream in(std::string(QUAKREC_SOURCE_DIR) + "/packaging/quakrec@.service.in");
    std::multimap<std::string, std::string> unit;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#' || line[0] == '[') continue;
        const size_t equals = line.find('=');
        if (equals != std::string::npos) unit.emplace(line.substr(0, equals), line.substr(equals + 1));
    }
    return unit;
}

std::string directive(const std::multimap<std::string, std::string>& unit, const std::string& name) {
    auto found = unit.find(name);
    return found == unit.end() ? "" : found->second;
}

std::set<int> statuses(const std::string& list) {
    std::set<int> out;
    std::istringstream words(list);
    int status;
    while (words >> status) out.insert(status);
    return out;
}

// What systemd does when the main process ends with this status.
struct outcome {
    bool restarted;
    bool failed;  // the unit ends up "failed"
};

outcome after_exit(const std::multimap<std::string, std::string>& unit, int status) {
    const bool clean = status == 0 || statuses(directive(unit, "SuccessExitStatus")).count(status) > 0;
    const std::string restart = directive(unit, "Restart");
    bool restarted = restart == "always" || (restart == "on-failure" && !clean);
    if (statuses(directive(unit, "RestartPreventExitStatus")).count(status) > 0) restarted = false;
    return {restarted, !clean};
}

struct datagram {
    double at;  // seconds since the program started
    std::string text;
};

// The unit's files in a scratch root: /etc/quakrec/NAME with the service's
// example configuration (and the test's additions to its platform settings),
// the station file and the band definitions, and the state directory systemd
// would make.
class unit_run {
public:
    explicit unit_run(const std::string& control_extra, const std::string& platform_extra)
        : unit_(read_unit()) {
        const std::string example = std::string(QUAKREC_SOURCE_DIR) + "/examples/service/";
        const std::string demo = std::string(QUAKREC_SOURCE_DIR) + "/examples/demo/";
        const std::string etc = root("/etc/quakrec/" + instance);
        std::filesystem::create_directories(etc);
        std::filesystem::create_directories(root("/var/lib/quakrec/" + instance));
        write_file(etc + "/QUAKREC.INP", read_file(example + "QUAKREC.INP") + control_extra);
        write_file(etc + "/PLATFORM.INI", read_file(example + "PLATFORM.INI") + platform_extra);
        write_file(etc + "/rsam.fft", read_file(demo + "rsam.fft"));
        write_file(etc + "/stations.csv", read_file(demo + "stations.csv"));
        auto built = testing_support::run_program(QUAKREC_STATIONS_TOOL, {"build", "-o", "STATION.@@@", "stations.csv"}, etc);
        EXPECT_EQ(built.status, 0) << built.err;
    }

    const std::multimap<std::string, std::string>& unit() const { return unit_; }
    std::string working_directory() const { return expand(directive(unit_, "WorkingDirectory")); }

    // The unit's ExecStartPre= and ExecStart= as systemd runs them, with the
    // notify socket and watchdog time systemd gives a Type=notify service.
    int start(uint64_t watchdog_usec) {
        const std::string socket_path = dir_.file("notify");
        socket_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
        EXPECT_EQ(bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);

        std::vector<std::string> environment = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                                "NOTIFY_SOCKET=" + socket_path,
                                                "WATCHDOG_USEC=" + std::to_string(watchdog_usec)};
        for (auto [it, end] = unit_.equal_range("Environment"); it != end; ++it) environment.push_back(expand(it->second));
        for (auto [it, end] = unit_.equal_range("ExecStartPre"); it != end; ++it) {
            const int status = run({"/bin/sh", "-c", expand(it->second)}, environment, false);
            EXPECT_EQ(status, 0) << it->second;
        }
        std::vector<std::string> command;
        std::istringstream words(expand(directive(unit_, "ExecStart")));
        for (std::string word; words >> word;) command.push_back(word);
        started_ = std::chrono::steady_clock::now();
        return run(command, environment, true);
    }

    const std::vector<datagram>& notifications() const { return notifications_; }
    std::vector<double> times_of(const std::string& assignment) const {
        std::vector<double> times;
        for (const auto& d : notifications_)
            if (("\n" + d.text).find("\n" + assignment + "\n") != std::string::npos) times.push_back(d.at);
        return times;
    }
    std::string out() const { return read_file(dir_.file("out")); }
    std::string err() const { return read_file(dir_.file("err")); }

    ~unit_run() {
        if (socket_ >= 0) close(socket_);
    }

private:
    std::string root(const std::string& path) const { return dir_.path() + "/root" + path; }

    // Specifiers, the doubled dollar of a command line, and the scratch root
    // under the unit's absolute paths.
    std::string expand(std::string text) const {
        auto replace_all = [&text](const std::string& from, const std::string& to) {
            for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
                text.replace(at, from.size(), to);
        };
        replace_all("%i", instance);
        replace_all("$$", "$");
        replace_all("@QUAKREC_BINDIR@/quakrec", QUAKREC_BINARY);
        replace_all("/etc/quakrec/", root("/etc/quakrec/"));
        replace_all("/var/lib/quakrec/", root("/var/lib/quakrec/"));
        return text;
    }

    // Runs a command in the working directory with exactly this environment;
    // the main program's notifications are collected while it runs.
    int run(const std::vector<std::string>& command, const std::vector<std::string>& environment, bool main) {
        const std::string directory = working_directory();
        const std::string out = dir_.file("out"), err = dir_.file("err");
        pid_t pid = fork();
        if (pid == 0) {
            if (chdir(directory.c_str()) != 0) _exit(126);
            int in = open("/dev/null", O_RDONLY);
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(in, 0);
            dup2(o, 1);
            dup2(e, 2);
            std::vector<std::string> entries = environment;
            entries.push_back("WATCHDOG_PID=" + std::to_string(getpid()));
            std::vector<char*> envp, argv;
            for (auto& entry : entries) envp.push_back(entry.data());
            envp.push_back(nullptr);
            std::vector<std::string> args = command;
            for (auto& arg : args) argv.push_back(arg.data());
            argv.push_back(nullptr);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        while (main) {
            siginfo_t info{};
            if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) break;
            receive(100);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (main) receive(0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    void receive(int timeout_ms) {
        pollfd ready{socket_, POLLIN, 0};
        while (poll(&ready, 1, timeout_ms) > 0) {
            char text[4096];
            ssize_t n = recv(socket_, text, sizeof text, 0);
            if (n <= 0) break;
            const double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
            notifications_.push_back({at, std::string(text, static_cast<size_t>(n))});
            timeout_ms = 0;
        }
    }

    testing_support::scratch_directory dir_;
    std::multimap<std::string, std::string> unit_;
    int socket_ = -1;
    std::chrono::steady_clock::time_point started_;
    std::vector<datagram> notifications_;
};

// In real time at 20 times the data rate a buffer lasts 0.128 s: with a
// watchdog of one second, pings are due every half second.
TEST(Service, ReportsReadyPingsTheWatchdogAndShowsItsStatus) {
    unit_run run("", "[source]\nscenario = scenario.txt\nstations = stations.csv\nend_after = 60\n"
                     "[board]\npacing = 20\n[clock]\ncalendar = data\n");
    // A quake 20 s into the data, so that the status changes.
    write_file(run.working_directory() + "/scenario.txt",
               "start 1991-03-15T12:00:00\nquake 1991-03-15T12:00:20.0 34.00 -118.00 8.0 2.0\n");
    write_file(run.working_directory() + "/stations.csv",
               read_file(std::string(QUAKREC_SOURCE_DIR) + "/examples/demo/stations.csv"));
    constexpr uint64_t watchdog_usec = 1000000;
    run.start(watchdog_usec);

    const auto& notes = run.notifications();
    ASSERT_FALSE(notes.empty()) << run.out() << run.err();
    EXPECT_EQ(notes.front().text.rfind("READY=1\n", 0), 0U) << notes.front().text;
    EXPECT_EQ(run.times_of("READY=1").size(), 1U);

    // Each ping once half the watchdog time has passed, and well before the
    // whole of it: the first after READY, every later one after the last.
    std::vector<double> pings = run.times_of("WATCHDOG=1");
    ASSERT_GE(pings.size(), 4U);
    double last = run.times_of("READY=1").front();
    for (double ping : pings) {
        EXPECT_GE(ping - last, 0.5 - 0.05) << "at " << ping;
        EXPECT_LT(ping - last, 1.0) << "at " << ping;
        last = ping;
    }

    std::vector<std::string> shown;
    for (const auto& d : notes)
        for (size_t at = d.text.find("STATUS="); at != std::string::npos; at = d.text.find("STATUS=", at + 1))
            shown.push_back(d.text.substr(at + 7, d.text.find('\n', at) - at - 7));
    ASSERT_GE(shown.size(), 2U);
    EXPECT_TRUE(shown.front().starts_with("C:") && shown.front().ends_with("% free, no events")) << shown.front();
    EXPECT_TRUE(shown.back().ends_with("% free, 1 event")) << shown.back();
    for (size_t i = 1; i < shown.size(); ++i) EXPECT_NE(shown[i], shown[i - 1]) << "sent twice unchanged";
}

// The statuses the recorder ends with, and what the unit makes of them: a
// fatal error and the daily restart start it again, bad platform settings
// (which need an edit) do not; only the fatal error and the bad settings
// leave the unit failed.
TEST(Service, TheUnitRestartsAfterAFatalErrorAndTheDailyRestartOnly) {
    struct exit_case {
        const char* what;
        std::string control_extra, platform_extra;
        int status;
        bool restarted, failed;
    };
    const exit_case cases[] = {
        {"fatal error", "", "[faults]\ndriver_missing = yes\n", 1, true, true},
        {"bad platform settings", "", "[board]\npacing = sideways\n", 2, false, true},
        {"daily restart", "Autoreboot = ON, Time = 12:00:30;\n",
         "[board]\npacing = fast\n[clock]\ncalendar = data\nstart = 1991-03-15T12:00:00\n", 3, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        unit_run run(c.control_extra, c.platform_extra);
        const int status = run.start(60000000);
        EXPECT_EQ(status, c.status) << run.out() << run.err();
        const outcome after = after_exit(run.unit(), status);
        EXPECT_EQ(after.restarted, c.restarted);
        EXPECT_EQ(after.failed, c.failed);
    }
}

TEST(Service, TheDailyRestartTellsTheServiceManagerItIsStopping) {
    unit_run run("Autoreboot = ON, Time = 12:00:30;\n",
                 "[board]\npacing = fast\n[clock]\ncalendar = data\nstart = 1991-03-15T12:00:00\n");
    ASSERT_EQ(run.start(60000000), 3) << run.out() << run.err();
    ASSERT_FALSE(run.notifications().empty());
    EXPECT_EQ(run.notifications().back().text, "STOPPING=1\nSTATUS=Restarting\n");
    EXPECT_NE(run.out().find("Restart requested\n"), std::string::npos);
}

// The log's lines on standard error: as they are, or for the journal with
// their priorities and without the empty ones. The log itself is unchanged.
// The run has a warning (a channel the board lacks) and ends with an error
// (the board's samples stop coming).
TEST(Service, TheLogLinesAlsoGoToStandardErrorOrTheJournal) {
    struct copy_case {
        const char* copy;
        bool journal;
    };
    for (const copy_case c : {copy_case{"stderr", false}, copy_case{"journal", true}}) {
        SCOPED_TRACE(c.copy);
        auto run_with = [](const std::string& platform_extra) {
            e2e::session_setup setup;
            setup.control_extra = "Ch = 99, StName = NONE, Component = 'Z';\n";
            setup.scenario = "start 1991-03-15T12:00:00\nend +150\nquake 1991-03-15T12:01:00.0 34.00 -118.00 8.0 2.0\n";
            setup.platform_extra = "[faults]\ntimeout_after = 40\n" + platform_extra;
            return std::make_unique<e2e::session_run>(setup);
        };
        auto plain = run_with("");
        auto copied = run_with(std::string("[log]\ncopy = ") + c.copy + "\n");
        const std::string log = copied->log();
        EXPECT_EQ(log, plain->log());
        ASSERT_NE(log.find("\nWARNING: Invalid channel"), std::string::npos) << log;
        ASSERT_NE(log.find("\nERROR 117"), std::string::npos) << log;

        std::string expected;
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);) {
            if (!c.journal) expected += line + "\n";
            else if (line.starts_with("ERROR")) expected += "<3>" + line + "\n";
            else if (line.starts_with("WARNING")) expected += "<4>" + line + "\n";
            else if (!line.empty()) expected += "<6>" + line + "\n";
        }
        EXPECT_EQ(copied->result().err, expected);
    }
}

}  // namespace

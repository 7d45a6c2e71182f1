/*
 * Runs a configured program for the stages of each file notice and reports how it ended. begin
 * prepares the refinement options and has to come before file, which calls run for one stage after
 * another. run hands the facts over in the environment, starts the program, lets collect gather
 * its output until it ends or the time is up, then reaps it. file therefore blocks its caller
 * while the programs run.
 */
#include "outputs/alert.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "outputs/alert_facts.h"
#include "outputs/refine.h"

extern char** environ;

namespace outputs {

namespace {

using clock_type = std::chrono::steady_clock;

// Output beyond this many bytes is still read but thrown away, so that a talkative program does
// not block on a full pipe.
constexpr size_t output_kept = 4096;

std::string number(const char* format, double value) {
    char text[48];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// The recorder's environment without any facts of its own, then the facts.
std::vector<std::string> environment(const char* stage, const file_notice& notice,
                                     const qkexport::refined_origin* refined) {
    const std::vector<alert_fact> facts = alert_facts(stage, notice, refined);
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) {
        // The = after the name matters: a fact AB must not drop an inherited ABC=1. Inherited
        // entries of the same name go, because a name given twice leaves open which value a
        // program sees.
        const bool fact = std::any_of(facts.begin(), facts.end(), [e](const alert_fact& f) {
            const size_t n = std::strlen(f.name);
            return std::strncmp(*e, f.name, n) == 0 && (*e)[n] == '=';
        });
        if (!fact) entries.emplace_back(*e);
    }
    for (const alert_fact& f : facts) entries.push_back(std::string(f.name) + "=" + f.value);
    return entries;
}

class alert final : public consumer {
public:
    explicit alert(const platform::alert_settings& settings)
        : settings_(settings) {}

    const char* name() const override { return "alert"; }
    bool wants_buffers() const override { return false; }
    void begin(const recording_facts& facts) override {
        std::string fault;
        refine_ = refine_configuration_.options(facts.p_velocity, &fault);
        if (!fault.empty()) report(report_kind::warning, name(), fault + "\n");
    }

    void file(const file_notice& notice) override {
        for (const char* stage : alert_stages(notice))
            run(stage, notice, std::strcmp(stage, "closed") == 0 ? refined(notice) : std::nullopt);
    }

private:
    std::optional<qkexport::refined_origin> refined(const file_notice& notice) {
        std::string fault;
        // A fault is only a warning: the program still runs, with whatever origin came back or
        // none.
        std::optional<qkexport::refined_origin> origin = refined_event(refine_, notice, &fault);
        if (!fault.empty()) report(report_kind::warning, name(), fault + "\n");
        return origin;
    }

    void run(const char* stage, const file_notice& notice,
             const std::optional<qkexport::refined_origin>& refined = std::nullopt) {
        const std::string what = settings_.command + " (" + stage + " " + notice.name + ")";
        std::vector<std::string> entries = environment(stage, notice, refined ? &*refined : nullptr);
        std::vector<char*> envp;
        // envp points into these strings, so entries must stay unchanged until the program has
        // been started.
        for (std::string& e : entries) envp.push_back(e.data());
        envp.push_back(nullptr);
        // argv needs writable characters, which the const settings do not give. The command is a
        // program name, looked up in PATH if it has no slash, not a shell line, and gets no
        // arguments.
        std::string program = settings_.command;
        char* argv[] = {program.data(), nullptr};

        int out[2];
        // Close-on-exec keeps the pipe's own ends out of the program; the copies made by dup2 on 1
        // and 2 stay open.
        if (pipe2(out, O_CLOEXEC) != 0) {
            report(report_kind::warning, name(), what + " cannot be started: " + std::strerror(errno) + "\n");
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        // Its own process group, so that a stop reaches what it started; no
        // signal blocked or caught, as for any program started afresh.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &all);
        posix_spawnattr_setpgroup(&attributes, 0);
        // The settings above take effect only with their flags. Group 0 means a group numbered
        // like the child's pid, which the kill below relies on.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        pid_t pid = 0;
        const int failed = posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv, envp.data());
        // The child has its own copies by now. The parent's write end must be closed, or read
        // would never report the end of the output.
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // posix_spawnp returns the error number instead of setting errno.
        if (failed != 0) {
            ::close(out[0]);
            report(report_kind::warning, name(), what + " cannot be started: " + std::strerror(failed) + "\n");
            return;
        }
        const auto deadline =
            clock_type::now() + std::chrono::duration_cast<clock_type::duration>(
                                    std::chrono::duration<double>(settings_.timeout_seconds));
        std::string output;
        bool cut = false;
        const bool in_time = collect(out[0], pid, deadline, output, cut);
        ::close(out[0]);
        int status = 0;
        // The negative pid reaches the whole group. The child has not been reaped yet, so its
        // number cannot belong to another process.
        if (!in_time) kill(-pid, SIGKILL);
        pid_t waited;
        // Waits even after a kill, so that no zombie is left; a signal interrupting the wait only
        // repeats it.
        do waited = waitpid(pid, &status, 0);
        while (waited < 0 && errno == EINTR);
        // The time limit is tested first, because a killed program would otherwise show up as
        // ended by signal 9.
        if (!in_time)
            report(report_kind::warning, name(),
                   what + " was stopped after " + number("%g", settings_.timeout_seconds) + " s\n");
        else if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
            report(report_kind::note, name(), what + " ended with status 0\n");
        else if (WIFEXITED(status))
            report(report_kind::warning, name(),
                   what + " ended with status " + std::to_string(WEXITSTATUS(status)) + "\n");
        else
            report(report_kind::warning, name(), what + " ended by signal " + std::to_string(WTERMSIG(status)) + "\n");
        if (!output.empty()) {
            if (output.back() != '\n') output += '\n';
            if (cut) output += "(the rest of its output is left out)\n";
            report(report_kind::note, name(), "output of " + what + ":\n" + output);
        }
    }

    // Reads what the program writes until it has ended; false when the time
    // is up first.
    static bool collect(int from, pid_t pid, clock_type::time_point deadline, std::string& output, bool& cut) {
        bool open = true;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
            if (left.count() <= 0) return false;
            if (!open) {
                // Its output has ended; it has not necessarily. Left for waitpid.
                siginfo_t info{};
                // WNOWAIT leaves the child unreaped, so that waitpid in run still gets its status.
                // si_pid stays 0 while it is running.
                const bool ended = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                                   info.si_pid == pid;
                if (ended) return true;
                std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
                continue;
            }
            pollfd p{from, POLLIN, 0};
            // The wait is cut to 100 ms at most, which also keeps the value within an int. A
            // timeout or interruption goes back to the deadline check.
            const int ready = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
            if (ready <= 0) continue;
            char chunk[1024];
            const ssize_t n = ::read(from, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                open = false;
                continue;
            }
            // With 4000 bytes kept, room is 96: of a 1024-byte chunk 96 are added and cut is set.
            // Once set it stays set.
            const size_t room = output_kept - std::min(output.size(), output_kept);
            output.append(chunk, std::min(room, static_cast<size_t>(n)));
            cut = cut || static_cast<size_t>(n) > room;
        }
    }

    const platform::alert_settings settings_;
    const refine_configuration refine_configuration_;
    std::optional<qkexport::refine_options> refine_;
};

}  // namespace

std::unique_ptr<consumer> make_alert(const platform::alert_settings& settings) {
    return std::make_unique<alert>(settings);
}

}  // namespace outputs

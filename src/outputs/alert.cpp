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

#include "outputs/refine.h"
#include "quakeml_export.h"

extern char** environ;

namespace outputs {

namespace {

using clock_type = std::chrono::steady_clock;

constexpr size_t output_kept = 4096;
constexpr const char* fact_names[] = {"QUAKREC_STAGE",    "QUAKREC_EVENT_FILE", "QUAKREC_ORIGIN_TIME",
                                      "QUAKREC_LATITUDE", "QUAKREC_LONGITUDE",  "QUAKREC_DEPTH_KM",
                                      "QUAKREC_MAGNITUDE", "QUAKREC_ARRIVALS",
                                      "QUAKREC_REFINED_ORIGIN_TIME", "QUAKREC_REFINED_LATITUDE",
                                      "QUAKREC_REFINED_LONGITUDE", "QUAKREC_REFINED_DEPTH_KM",
                                      "QUAKREC_REFINED_HORIZONTAL_ERROR_KM", "QUAKREC_REFINED_DEPTH_ERROR_KM",
                                      "QUAKREC_REFINED_RMS", "QUAKREC_ML"};

std::string number(const char* format, double value) {
    char text[48];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// The recorder's environment without any facts of its own, then the facts.
std::vector<std::string> environment(const char* stage, const file_notice& notice,
                                     const qkexport::refined_origin* refined) {
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) {
        const bool fact = std::any_of(std::begin(fact_names), std::end(fact_names), [e](const char* name) {
            const size_t n = std::strlen(name);
            return std::strncmp(*e, name, n) == 0 && (*e)[n] == '=';
        });
        if (!fact) entries.emplace_back(*e);
    }
    const bool located = notice.located && std::strcmp(stage, "declared") != 0;
    const location_rec& l = notice.location;
    const std::string values[] = {
        stage,
        notice.path,
        located ? qkexport::iso_time(l.origin_time) : "",
        located ? number("%.5f", l.latitude) : "",
        located ? number("%.5f", l.longitude) : "",
        located ? number("%.3f", l.depth) : "",
        located && l.magnitude_flag == 99 ? number("%.2f", l.magnitude) : "",
        std::to_string(notice.arrivals),
        refined ? qkexport::iso_time(refined->origin_time) : "",
        refined ? number("%.5f", refined->latitude) : "",
        refined ? number("%.5f", refined->longitude) : "",
        refined ? number("%.3f", refined->depth) : "",
        refined ? number("%.3f", refined->solution.horizontal_error) : "",
        refined ? number("%.3f", refined->solution.depth_error) : "",
        refined ? number("%.3f", refined->solution.rms) : "",
        refined && refined->magnitude.known ? number("%.2f", refined->magnitude.magnitude) : "",
    };
    for (size_t i = 0; i < std::size(fact_names); ++i) entries.push_back(std::string(fact_names[i]) + "=" + values[i]);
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
        if (notice.kind != 'e') return;
        if (notice.stage == file_stage::opened) {
            run("declared", notice);
            return;
        }
        if (notice.located) run("located", notice);
        run("closed", notice, refined(notice));
    }

private:
    // The refined origin of a closed event file, when refining is on and it locates.
    std::optional<qkexport::refined_origin> refined(const file_notice& notice) {
        if (!refine_ || notice.path[0] == '\0') return std::nullopt;
        try {
            qkexport::refined_origin origin = qkexport::refine_event(qkexport::load_event(notice.path), *refine_);
            if (origin.located) return origin;
        } catch (const std::exception& e) {
            report(report_kind::warning, name(), std::string("cannot refine ") + notice.name + ": " + e.what() + "\n");
        }
        return std::nullopt;
    }

    void run(const char* stage, const file_notice& notice,
             const std::optional<qkexport::refined_origin>& refined = std::nullopt) {
        const std::string what = settings_.command + " (" + stage + " " + notice.name + ")";
        std::vector<std::string> entries = environment(stage, notice, refined ? &*refined : nullptr);
        std::vector<char*> envp;
        for (std::string& e : entries) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = settings_.command;
        char* argv[] = {program.data(), nullptr};

        int out[2];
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
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        pid_t pid = 0;
        const int failed = posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv, envp.data());
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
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
        if (!in_time) kill(-pid, SIGKILL);
        pid_t waited;
        do waited = waitpid(pid, &status, 0);
        while (waited < 0 && errno == EINTR);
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
                const bool ended = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                                   info.si_pid == pid;
                if (ended) return true;
                std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
                continue;
            }
            pollfd p{from, POLLIN, 0};
            const int ready = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
            if (ready <= 0) continue;
            char chunk[1024];
            const ssize_t n = ::read(from, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                open = false;
                continue;
            }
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

// The terminal view in a real terminal: the program runs in a tmux pane with
// its keys from that terminal, keys are typed with send-keys, and what the
// pane shows is read back with capture-pane.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "help_screen.h"
#include "session_run.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int pane_columns = 100;
constexpr int pane_rows = 30;
constexpr int status_row = pane_rows - 3;  // then the uptime and the header line
constexpr int uptime_row = pane_rows - 2;
constexpr int header_row = pane_rows - 1;

const std::string disk_95 = "[faults]\nfree_disk_percent = 95\n";

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A tmux server of its own, its socket in the test's directory, with one
// detached pane of 100 x 30 cells.
class tmux_pane {
public:
    tmux_pane(std::string tmux, const std::string& directory) : tmux_(std::move(tmux)), work_(directory + "/tmux") {
        std::filesystem::create_directories(work_);
    }
    // The pane's shell ends waiting; it goes with the server, even when a
    // job it stopped kept the terminal.
    ~tmux_pane() {
        const std::string shell = format("#{pane_pid}");
        if (!shell.empty()) kill(std::stoi(shell), SIGKILL);
        command({"kill-server"});
    }
    tmux_pane(const tmux_pane&) = delete;
    tmux_pane& operator=(const tmux_pane&) = delete;

    bool start(const std::string& shell_command) {
        return command({"new-session", "-d", "-x", std::to_string(pane_columns), "-y", std::to_string(pane_rows),
                        shell_command})
                   .status == 0;
    }
    // The rows the pane shows now, always pane_rows of them.
    std::vector<std::string> rows() {
        std::vector<std::string> shown = lines_of(command({"capture-pane", "-p"}).out);
        shown.resize(pane_rows);
        return shown;
    }
    // Everything the pane has printed, the rows that scrolled off included.
    std::string history() { return command({"capture-pane", "-p", "-S", "-"}).out; }
    std::string format(const std::string& text) {
        std::string value = command({"display-message", "-p", text}).out;
        if (!value.empty() && value.back() == '\n') value.pop_back();
        return value;
    }
    void keys(const std::string& key) { command({"send-keys", key}); }

private:
    testing_support::run_result command(std::vector<std::string> args) {
        args.insert(args.begin(), {"-S", work_ + "/socket", "-f", "/dev/null"});
        return testing_support::run_program(tmux_, args, work_);
    }

    std::string tmux_;
    std::string work_;
};

struct pane_state {
    std::vector<std::string> rows;
    std::string history;
};

// Reads the pane until `shows` holds, for up to ten seconds.
bool wait_until(tmux_pane& pane, const std::string& what, const std::function<bool(const pane_state&)>& shows) {
    pane_state state;
    for (auto deadline = clock_type::now() + std::chrono::seconds(10); clock_type::now() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
        state = {pane.rows(), pane.history()};
        if (shows(state)) return true;
    }
    std::string screen;
    for (const auto& row : state.rows) screen += row + "\n";
    ADD_FAILURE() << "the pane never showed " << what << "; it showed:\n" << screen;
    return false;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The bottom rows hold the two status lines, with 95% free on C: and these
// events and activity, and the header line at amplification 1.
bool status_shown(const pane_state& s, const std::string& events, const std::string& activity) {
    static const std::regex uptime("Up   0 days, 00:0\\d:\\d\\d");
    static const std::regex header(
        "Fri Mar 15 1991 12:0\\d:\\d\\d\\.\\d\\d\\d     100\\.00 Sps   1X  Undecimated      "
        "12:0\\d:\\d\\d\\.\\d\\d\\d");
    const std::string& status = s.rows[status_row];
    return status.rfind("QUAKREC201 F1=help ", 0) == 0 && contains(status, "C: 95% free " + events) &&
           status.size() == 79 && status.substr(79 - activity.size()) == activity &&
           std::regex_match(s.rows[uptime_row], uptime) && std::regex_match(s.rows[header_row], header);
}

// The bottom rows hold a status line and a header line.
bool waveform_status(const pane_state& s) {
    static const std::regex header("Fri Mar 15 1991 12:.*");
    return s.rows[status_row].rfind("QUAKREC201 F1=help ", 0) == 0 &&
           std::regex_match(s.rows[header_row], header);
}

// Waits for the uptime to move on from what it shows now: the program runs
// and its status lines are redrawn.
bool uptime_moves_on(tmux_pane& pane, const std::string& what) {
    const std::string before = pane.rows()[uptime_row];
    return wait_until(pane, what, [&](const pane_state& s) {
        return s.rows[uptime_row].rfind("Up ", 0) == 0 && s.rows[uptime_row] != before;
    });
}

struct pane_result {
    testing_support::run_result run;  // out: everything the pane printed
    std::vector<std::string> rows;     // what the pane showed at the end
    std::string scroll_region;         // first and last row, counted from 0
    std::string scroll_region_during;  // the same while the view was up
    std::string cursor_shown;          // "1" when it is
    std::string log;                   // every day's log
};

struct pane_options {
    std::string presenter = "terminal";
    bool hangup_ignored = false;  // the program started as nohup starts it
};

// Runs a session in a tmux pane, with no display to be had: `drive` gets the
// pane and the program's process id once the status lines are shown. When the
// program has ended, the pane's shell prints its exit status, the terminal's
// settings (stty -a), forty numbered lines and "end of pane", and what the
// pane shows then is kept.
pane_result run_in_pane(const std::string& tmux, e2e::session_setup setup,
                        const std::function<void(tmux_pane&, pid_t)>& drive, const pane_options& options = {}) {
    pane_result result;
    setup.platform_extra += "[screen]\npresenter = " + options.presenter + "\n[keys]\nsource = terminal\n";
    setup.runner = [&](const std::string& program, const std::vector<std::string>& args,
                       const std::string& directory, const std::vector<std::string>& environment) {
        // Job control, as in a login shell: the program is a foreground job
        // of its own, which the terminal's CTRL Z would stop.
        std::string script = "set -m\ncd '" + directory + "'\nunset DISPLAY WAYLAND_DISPLAY\n";
        for (const auto& entry : environment) script += "export '" + entry + "'\n";
        if (options.hangup_ignored) script += "trap '' HUP\n";
        script += "sh -c 'echo $$ > quakrec.pid; exec \"$0\" \"$@\"' '" + program + "'";
        for (const auto& arg : args) script += " '" + arg + "'";
        script += "\necho \"quakrec ended with status $?\"\nstty -a\nseq 1 40\necho 'end of pane'\nexec sleep 600\n";
        testing_support::write_file(directory + "/pane.sh", script);

        testing_support::run_result ended{-1, "", ""};
        tmux_pane pane(tmux, directory);
        if (!pane.start("sh '" + directory + "/pane.sh'")) {
            ADD_FAILURE() << "tmux did not start";
            return ended;
        }
        pid_t pid = 0;
        for (auto deadline = clock_type::now() + std::chrono::seconds(10); pid == 0 && clock_type::now() < deadline;
             std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
            const std::string written = testing_support::read_file(directory + "/quakrec.pid");
            if (!written.empty() && written.back() == '\n') pid = std::stoi(written);
        }
        if (pid == 0) {
            ADD_FAILURE() << "the program did not start";
            return ended;
        }
        if (wait_until(pane, "the status lines", waveform_status)) {
            result.scroll_region_during = pane.format("#{scroll_region_upper} #{scroll_region_lower}");
            drive(pane, pid);
        }
        // However the drive went, the program does not outlive the test.
        const auto ended_in_pane = [](const pane_state& s) { return contains(s.history, "end of pane"); };
        if (!wait_until(pane, "the end of the run", ended_in_pane)) {
            kill(pid, SIGKILL);
            wait_until(pane, "the end of the killed run", ended_in_pane);
        }
        if (kill(pid, 0) == 0) {
            ADD_FAILURE() << "the program was stopped, not ended; killed";
            kill(pid, SIGKILL);
        }
        ended.out = pane.history();
        std::smatch status;
        if (std::regex_search(ended.out, status, std::regex("quakrec ended with status (\\d+)")))
            ended.status = std::stoi(status[1]);
        result.rows = pane.rows();
        result.scroll_region = pane.format("#{scroll_region_upper} #{scroll_region_lower}");
        result.cursor_shown = pane.format("#{cursor_flag}");
        return ended;
    };
    e2e::session_run run(setup);
    result.run = run.result();
    result.log = run.log();
    return result;
}

bool has_setting(const std::string& stty, const std::string& setting) {
    return std::regex_search(stty, std::regex("(^|\\s)" + setting + "(\\s|$)"));
}

// Line editing, echo and the signal keys are back, the scroll region is the
// whole pane again (the shell's last lines reach the bottom rows), and the
// cursor is shown.
void expect_terminal_given_back(const pane_result& r) {
    const std::string& out = r.run.out;
    const std::string stty = out.substr(std::min(out.find("quakrec ended with status"), out.size()));
    for (const char* setting : {"icanon", "echo", "isig"}) {
        EXPECT_TRUE(has_setting(stty, setting)) << setting << "\n" << stty;
        EXPECT_FALSE(has_setting(stty, std::string("-") + setting)) << setting << "\n" << stty;
    }
    EXPECT_EQ(r.scroll_region, "0 " + std::to_string(pane_rows - 1));
    ASSERT_EQ(r.rows.size(), static_cast<size_t>(pane_rows));
    EXPECT_EQ(r.rows[pane_rows - 3], "40");
    EXPECT_EQ(r.rows[pane_rows - 2], "end of pane");
    EXPECT_EQ(r.rows[pane_rows - 1], "");
    EXPECT_EQ(r.cursor_shown, "1");
}

std::string help_text() {
    std::string text;
    for (const char* line : testing_support::help_screen_lines) text += std::string(line) + "\n";
    return text;
}

TEST(TerminalView, KeepsTheStatusAtTheBottomPrintsTheLogAboveAndAnswersTheKeys) {
    const std::string tmux = testing_support::find_program("tmux");
    if (tmux.empty()) GTEST_SKIP() << "needs tmux on the PATH (package tmux)";
    e2e::session_setup setup;
    // Thirty data seconds a second: the quake a minute in comes after two.
    // Its alerts fail, each a warning that is printed and logged.
    setup.platform_extra = "[board]\npacing = 30\n" + disk_95 + "[alert]\ncommand = ./no-alert\n";
    setup.scenario =
        "start 1991-03-15T12:00:00\nend +900\nnoise 20\nquake 1991-03-15T12:01:00.0 34.00 -118.00 8.0 2.0\n";
    const pane_result r = run_in_pane(tmux, setup, [](tmux_pane& pane, pid_t) {
        if (!wait_until(pane, "the status of a run waiting for events", [](const pane_state& s) {
                return status_shown(s, " No events", "Autotriggering");
            }))
            return;
        pane.keys("C-z");
        if (!uptime_moves_on(pane, "the uptime going on after CTRL Z")) return;
        if (!wait_until(pane, "the event above the status lines", [](const pane_state& s) {
                return contains(s.history, "EVENT DETECTED") && contains(s.history, "DATE        ORIGIN") &&
                       contains(s.history, "Event saved in: C:91031500.WVM") &&
                       status_shown(s, "  1 event ", "Autotriggering");
            }))
            return;
        pane.keys("F1");
        if (!wait_until(pane, "the help text", [](const pane_state& s) { return contains(s.history, help_text()); }))
            return;
        pane.keys("Space");
        for (const auto& [key, factor] : {std::pair{"Up", " Sps   2X  "}, std::pair{"Down", " Sps   1X  "}}) {
            pane.keys(key);
            const std::string shown = factor;
            if (!wait_until(pane, std::string("the amplification after ") + key,
                            [&](const pane_state& s) { return contains(s.rows[header_row], shown); }))
                return;
        }
        pane.keys("C-t");
        if (!wait_until(pane, "autotriggering off", [](const pane_state& s) {
                return status_shown(s, "  1 event ", "Asleep");
            }))
            return;
        pane.keys("C-f");
        if (!wait_until(pane, "the free run", [](const pane_state& s) {
                return status_shown(s, "  2 events", "Free Run Enabled");
            }))
            return;
        pane.keys("C-q");
        if (!wait_until(pane, "the quit's message", [](const pane_state& s) {
                return contains(s.history, "Quit requested: the run ends as soon as no recording is in progress.");
            }))
            return;
    });
    // The quit closes the free run and ends the run in order.
    EXPECT_EQ(r.run.status, 0) << r.run.out;
    EXPECT_EQ(r.scroll_region_during, "0 " + std::to_string(pane_rows - 4));
    const std::string& out = r.run.out;
    EXPECT_LT(out.find("Quit requested"), out.find("Event saved in: C:91031501.WVM")) << out;
    EXPECT_LT(out.find("Event saved in: C:91031501.WVM"), out.find("Minimum time")) << out;
    expect_terminal_given_back(r);
    const std::string& log = r.log;
    size_t warnings = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("WARNING: alert: ", 0) != 0) continue;
        ++warnings;
        EXPECT_EQ(occurrences(out, line + "\n"), occurrences(log, line + "\n")) << line << "\n" << out;
    }
    EXPECT_GE(warnings, 3u) << log;
}

// The keys whose answer the status lines do not show: each prints a line.
TEST(TerminalView, SaysWhatThePagingAndSwitchKeysDid) {
    const std::string tmux = testing_support::find_program("tmux");
    if (tmux.empty()) GTEST_SKIP() << "needs tmux on the PATH (package tmux)";
    e2e::session_setup setup;
    setup.platform_extra = "[board]\npacing = 20\nmultiplexer = 1\n";
    setup.scenario = "start 1991-03-15T12:00:00\nend +900\n";
    // Thirty-two channels, two pages of all of them; of the first only 0 to
    // 3, 6, 9 and 10 are on the screen at the start.
    setup.control = std::regex_replace(e2e::control_file(32, ""),
                                       std::regex("(Ch = ([4578]|1[1-9]|2\\d|3[01]),.*), Display = ON;"), "$1;");
    const std::string selected = "Channels on the screen: 0-3 6 9-10, those selected with Display = ON.";
    const std::string first_page = "Channels on the screen: 0-15, the first page of all channels.";
    const std::string last_page = "Channels on the screen: 16-31, the last page of all channels.";
    const std::string location = "CTRL L: automatic location toggled.";
    const std::pair<const char*, std::string> answers[] = {
        {"C-Home", selected},    // already shown: nothing changes
        {"C-PPage", first_page}, // as the first paging key, the same as CTRL PGDN
        {"C-NPage", last_page},
        {"C-NPage", last_page},  // refused on the last page
        {"C-PPage", first_page},
        {"C-Home", selected},
        {"C-l", location},
        {"C-b", "CTRL B: event alert bell toggled."},
        {"C-r", "CTRL R: daily autoreboot toggled."},
    };
    const pane_result r = run_in_pane(tmux, setup, [&](tmux_pane& pane, pid_t) {
        for (const auto& [key, line] : answers) {
            const size_t before = occurrences(pane.history(), line + "\n");
            pane.keys(key);
            if (!wait_until(pane, std::string("the answer to ") + key, [&](const pane_state& s) {
                    return occurrences(s.history, line + "\n") == before + 1;
                }))
                return;
        }
        // A key that ends the help screen does nothing else.
        pane.keys("F1");
        if (!wait_until(pane, "the help text", [](const pane_state& s) { return contains(s.history, help_text()); }))
            return;
        pane.keys("C-l");
        pane.keys("C-Home");
        if (!wait_until(pane, "the answer to CTRL HOME after the help", [&](const pane_state& s) {
                return occurrences(s.history, selected + "\n") == 3;
            }))
            return;
        EXPECT_EQ(occurrences(pane.history(), location + "\n"), 1u);
        pane.keys("C-q");
    });
    EXPECT_EQ(r.run.status, 0) << r.run.out;
    expect_terminal_given_back(r);
}

TEST(TerminalView, GivesTheTerminalBackHoweverTheRunEnds) {
    const std::string tmux = testing_support::find_program("tmux");
    if (tmux.empty()) GTEST_SKIP() << "needs tmux on the PATH (package tmux)";
    struct ending {
        const char* name;
        std::function<void(tmux_pane&, pid_t)> act;
        std::string platform;
        const char* shown;
        pane_options options;
    };
    const ending endings[] = {
        {"CTRL C", [](tmux_pane& pane, pid_t) { pane.keys("C-c"); }, "", "Minimum time", {}},
        {"CTRL \\", [](tmux_pane& pane, pid_t) { pane.keys("C-\\"); }, "", "Minimum time", {}},
        {"SIGTERM", [](tmux_pane&, pid_t pid) { kill(pid, SIGTERM); }, "", "Minimum time", {}},
        {"SIGHUP", [](tmux_pane&, pid_t pid) { kill(pid, SIGHUP); }, "", "Minimum time", {}},
        {"CTRL C after a SIGHUP that nohup has the program ignore",
         [](tmux_pane& pane, pid_t pid) {
             kill(pid, SIGHUP);
             if (uptime_moves_on(pane, "the run going on after SIGHUP")) pane.keys("C-c");
         },
         "", "Minimum time", {"terminal", true}},
        {"a fatal error", [](tmux_pane&, pid_t) {}, "[faults]\noverflow_after = 10\n",
         "ERROR 116: ATLAB buffer overflow.", {}},
        // Without a display, auto takes the terminal too; a machine with a
        // DRM device might open a window on its console instead.
        {"CTRL Q with presenter = auto", [](tmux_pane& pane, pid_t) { pane.keys("C-q"); }, "", "Minimum time",
         {"auto", false}},
    };
    for (const ending& e : endings) {
        SCOPED_TRACE(e.name);
        if (e.options.presenter == "auto" && std::filesystem::exists("/dev/dri")) continue;
        e2e::session_setup setup;
        setup.platform_extra = "[board]\npacing = 20\n" + e.platform;
        setup.scenario = "start 1991-03-15T12:00:00\nend +900\n";
        const pane_result r = run_in_pane(tmux, setup, e.act, e.options);
        const bool fatal = std::string(e.shown).rfind("ERROR", 0) == 0;
        EXPECT_EQ(r.run.status, fatal ? 1 : 0) << r.run.out;
        EXPECT_TRUE(contains(r.run.out, e.shown)) << r.run.out;
        expect_terminal_given_back(r);
    }
}

// Without a terminal to show it in, the terminal presenter stops the start.
TEST(TerminalView, NeedsATerminal) {
    e2e::session_setup setup;
    setup.platform_extra = "[screen]\npresenter = terminal\n";
    e2e::session_run run(setup);
    EXPECT_EQ(run.result().status, 2);
    EXPECT_EQ(run.result().err,
              "quakrec: platform settings PLATFORM.INI, key screen.presenter: terminal needs a terminal on standard "
              "output, and TERM set and not dumb\n");
    EXPECT_EQ(run.result().out, "");
}

}  // namespace

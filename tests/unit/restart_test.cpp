#include "platform/bios/restart.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/reboot.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/settings/settings.h"
#include "test_support.h"

namespace {

using testing_support::read_file;

// Carries the path of the probe file into the program started again; where it is unset, the probe
// test skips itself.
constexpr const char* probe_variable = "QUAKREC_RESTART_PROBE";

class Restart : public ::testing::Test {
protected:
    // The child of a death test must share this test's directory and state:
    // it is forked, not started afresh.
    void SetUp() override {
        // Forgets a command line left by an earlier test in this process;
        // ProgramWithoutACommandLineIsRefused depends on there being none.
        platform::restart_reset();
        style_ = ::testing::FLAGS_gtest_death_test_style;
        ::testing::FLAGS_gtest_death_test_style = "fast";
    }
    void TearDown() override {
        ::testing::FLAGS_gtest_death_test_style = style_;
        platform::restart_reset();
    }
    void act(platform::restart_kind action) { platform::settings().restart.action = action; }
    testing_support::scratch_directory dir;

private:
    // The flag is global to the test program, so the value found is kept here and put back for the
    // other suites.
    std::string style_;
};

TEST_F(Restart, ExitActionEndsWithStatus3) {
    act(platform::restart_kind::exit);
    EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR(platform::restart(true)), ::testing::ExitedWithCode(3),
                "^Restart requested\n$");
}

TEST_F(Restart, TheProgramStartsAgainByDefault) {
    // act() in other tests changes these same settings, so the defaults are restored before they
    // are looked at.
    platform::reset_settings();
    EXPECT_EQ(platform::settings().restart.action, platform::restart_kind::program);
}

TEST_F(Restart, CommandLineIsRememberedAsGiven) {
    char a0[] = "quakrec", a1[] = "C:\\QUAKREC.INP", a2[] = "/D", a3[] = "";
    char* argv[] = {a0, a1, a2, a3, nullptr};
    platform::remember_command_line(4, argv);
    a1[0] = 'X';  // the caller's strings may change afterwards
    EXPECT_EQ(platform::remembered_command_line(), (std::vector<std::string>{"quakrec", "C:\\QUAKREC.INP", "/D", ""}));
    platform::restart_reset();
    EXPECT_TRUE(platform::remembered_command_line().empty());
}

TEST_F(Restart, ProgramWithoutACommandLineIsRefused) {
    act(platform::restart_kind::program);
    EXPECT_EXIT(platform::restart(true), ::testing::ExitedWithCode(1),
                "^restart refused: no command line to start again\n$");
}

// Started again by the test below: records where and how it was started.
TEST(RestartProbe, DISABLED_RecordsHowItWasStarted) {
    const char* probe = std::getenv(probe_variable);
    if (probe == nullptr) GTEST_SKIP() << "runs only when started again by a restart";
    std::ofstream out(probe);
    char cwd[4096];
    out << "directory " << (getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?") << "\n";
    // The kernel ends each argument with a NUL byte, so after the replacement a bar follows each
    // one, the last included; the test below joins its expected text the same way.
    std::string cmdline = read_file("/proc/self/cmdline");
    for (char& c : cmdline)
        if (c == '\0') c = '|';
    out << "arguments " << cmdline << "\n";
    out << "descriptor 42 " << (fcntl(42, F_GETFD) == -1 ? "closed" : "open") << "\n";
    out << "pending " << read_file("pending.txt") << "\n";
}

TEST_F(Restart, ProgramStartsTheSameCommandLineInTheSameDirectory) {
    act(platform::restart_kind::program);
    const std::string probe = dir.file("probe.txt");
    std::string self = read_file("/proc/self/cmdline");
    self = self.substr(0, self.find('\0'));
    // The filter and the flag make the new process run just the disabled probe. The last two
    // arguments mean nothing to the test runner and are there to be carried over.
    std::vector<std::string> args = {self, "--gtest_filter=RestartProbe.DISABLED_RecordsHowItWasStarted",
                                     "--gtest_also_run_disabled_tests", "C:QUAKREC.INP", "/D"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    platform::remember_command_line(static_cast<int>(args.size()), argv.data());
    // The child leaves text unflushed, descriptor 42 open and the current directory changed, so
    // the restart itself has to deal with each. A descriptor made by dup2 has no close-on-exec
    // flag and would outlive an exec.
    EXPECT_EXIT(
        {
            setenv(probe_variable, probe.c_str(), 1);
            FILE* pending = std::fopen("pending.txt", "w");
            std::fputs("written before the restart", pending);  // still in the stream's buffer
            int fd = open("/dev/null", O_RDONLY);
            dup2(fd, 42);
            if (chdir("/") != 0) std::abort();
            dup2(fd, 1);  // the program started again keeps quiet
            platform::restart(true);
        },
        ::testing::ExitedWithCode(0), "");
    std::string joined;
    for (const auto& a : args) joined += a + "|";
    EXPECT_EQ(read_file(probe), "directory " + dir.path() + "\narguments " + joined +
                                    "\ndescriptor 42 closed\npending written before the restart\n");
}

// The system restart, with the reboot call and the command runner replaced:
// no test restarts the machine.
int refused_reboot(int command) {
    // Reading the file at this moment shows whether the buffered text was on disk before the
    // reboot call.
    std::fprintf(stderr, "reboot %d, pending on disk: %s\n", command, read_file("pending.txt").c_str());
    // Set after the printing, which may itself change errno; the refusal message is built from it.
    errno = EPERM;
    return -1;
}

// Set in the parent before each fork, so the child's copy already holds the case's result.
int command_result = 0;
int fake_command(const char* const* argv) {
    std::fputs("command", stderr);
    for (; *argv != nullptr; ++argv) std::fprintf(stderr, " %s", *argv);
    std::fputs("\n", stderr);
    return command_result;
}

TEST_F(Restart, SystemRebootsThenAsksForAnOrderlyRebootThenRefuses) {
    act(platform::restart_kind::system);
    platform::set_reboot_call(refused_reboot);
    platform::set_command_call(fake_command);
    const std::string tried = "^reboot " + std::to_string(RB_AUTOBOOT) +
                              ", pending on disk: written before the restart\n"
                              "command systemctl reboot --no-ask-password\n";
    // Result 0 ends the program with status 0; 1 is quoted as the command's exit status and -1 as
    // a command that cannot be run, both ending with status 1.
    struct {
        int command_result;
        int status;
        std::string rest;
    } cases[] = {
        {0, 0, "$"},
        {1, 1, "restart refused: reboot: Operation not permitted; systemctl reboot: exit status 1\n$"},
        {-1, 1, "restart refused: reboot: Operation not permitted; systemctl reboot: cannot be run\n$"},
    };
    for (const auto& c : cases) {
        command_result = c.command_result;
        EXPECT_EXIT(
            {
                FILE* pending = std::fopen("pending.txt", "w");
                std::fputs("written before the restart", pending);
                platform::restart(false);
            },
            ::testing::ExitedWithCode(c.status), tried + c.rest)
            << c.command_result;
    }
}

}  // namespace

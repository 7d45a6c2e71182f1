/*
 * Carries out a restart request in one of several ways, chosen by the settings: replace the
 * process image with a fresh run, reboot the host, or just exit with a status a supervisor reacts
 * to. The rerun depends on state saved at start-up, so remember_command_line has to run before the
 * directory or terminal changes. Each path ends the process, and one that fails goes through
 * refuse. The reboot and command calls go through replaceable function pointers.
 */
#include "platform/bios/restart.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/reboot.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/service/service.h"
#include "platform/settings/settings.h"

extern char** environ;

namespace platform {
namespace {

std::vector<std::string> command_line;
std::string start_directory;
termios start_terminal{};
bool terminal_saved = false;

int system_reboot(int command) { return ::reboot(command); }

// Looks argv[0] up on PATH and waits for the child. A child killed by a signal counts as -1, the
// same as one that could not be started.
int run_command(const char* const* argv) {
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return -1;
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

reboot_call reboot_fn = system_reboot;
command_call command_fn = run_command;
void (*before_program_restart)() = nullptr;

[[noreturn]] void refuse(const std::string& reason) {
    std::fflush(stdout);
    std::fprintf(stderr, "restart refused: %s\n", reason.c_str());
    std::exit(1);
}

// No descriptor of this run survives into the next one: the file handles of
// the old run would otherwise pile up with every daily restart.
void close_on_exec_from(int first) {
    // Marks the descriptors instead of closing them, so they stay usable if execv fails and the
    // program still has to exit in order.
    if (close_range(static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    rlimit limit{};
    int last = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                   ? static_cast<int>(limit.rlim_cur)
                   : 65536;
    for (int fd = first; fd < last; ++fd) {
        int flags = fcntl(fd, F_GETFD);
        // A number that is not open gives -1 for its flags and is passed over.
        if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

[[noreturn]] void start_program_again() {
    if (command_line.empty()) refuse("no command line to start again");
    if (before_program_restart != nullptr) before_program_restart();
    // execv discards whatever is still in the stdio buffers, so every stream is flushed first.
    std::fflush(nullptr);
    if (terminal_saved) tcsetattr(0, TCSANOW, &start_terminal);
    if (!start_directory.empty() && chdir(start_directory.c_str()) != 0)
        refuse(start_directory + ": " + std::strerror(errno));
    close_on_exec_from(3);
    // A blocked-signal mask survives execv; without this the new run would start with the old
    // run's signals blocked.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char*> argv;
    for (auto& arg : command_line) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // Returns only on failure, so the refusal below needs no test.
    execv("/proc/self/exe", argv.data());
    refuse(std::string("/proc/self/exe: ") + std::strerror(errno));
}

[[noreturn]] void restart_system() {
    std::fflush(nullptr);
    sync();
    reboot_fn(RB_AUTOBOOT);
    // Takes errno before the fallback command runs, which could overwrite it.
    std::string reason = std::string("reboot: ") + std::strerror(errno);
    static const char* const orderly[] = {"systemctl", "reboot", "--no-ask-password", nullptr};
    int status = command_fn(orderly);
    if (status == 0) std::exit(0);
    reason += status < 0 ? "; systemctl reboot: cannot be run"
                         : "; systemctl reboot: exit status " + std::to_string(status);
    refuse(reason);
}

}  // namespace

void remember_command_line(int argc, char** argv) {
    command_line.assign(argv, argv + argc);
    char here[4096];
    // An empty directory means it could not be read; the rerun then skips chdir.
    start_directory = getcwd(here, sizeof here) != nullptr ? here : "";
    terminal_saved = isatty(0) && tcgetattr(0, &start_terminal) == 0;
}

const std::vector<std::string>& remembered_command_line() { return command_line; }

void restart_reset() {
    command_line.clear();
    start_directory.clear();
    terminal_saved = false;
    reboot_fn = system_reboot;
    command_fn = run_command;
    before_program_restart = nullptr;
}

void set_before_program_restart(void (*hook)()) { before_program_restart = hook; }

void set_reboot_call(reboot_call call) { reboot_fn = call != nullptr ? call : system_reboot; }
void set_command_call(command_call call) { command_fn = call != nullptr ? call : run_command; }

// Warm and cold are the same request on every action of this platform.
void restart(bool) {
    const restart_kind action = settings().restart.action;
    if (action == restart_kind::service) service_stopping("Restarting");
    if (action == restart_kind::exit || action == restart_kind::service) {
        std::fputs("Restart requested\n", stdout);
        std::fflush(stdout);
        std::exit(restart_exit_status);
    }
    if (action == restart_kind::program) start_program_again();
    restart_system();
}

}  // namespace platform

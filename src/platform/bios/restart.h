#pragma once
// The machine's restart, as the warm-reboot routine requests it. What a restart
// does on this platform is the setting restart.action:
//
//   program  (default) the program starts again: the same executable with the
//            same command line, in the directory it was started in, with the
//            terminal as it found it. An unattended recorder gets its fresh daily
//            start without taking the host down or needing privileges.
//   system   the host restarts: everything written is flushed and synced, then
//            reboot(RB_AUTOBOOT); without the privilege for that, an orderly
//            `systemctl reboot`, after which the program ends with status 0 while
//            the host goes down. Linux makes no warm or cold distinction here.
//   exit     prints "Restart requested\n" and ends with status 3, for a
//            supervisor that starts the program again, and for tests.
//   service  as exit, after telling the service manager that the program is
//            stopping for its restart (platform/service/service.h): for the
//            systemd unit, which starts it again after status 3.
//
// A restart that cannot be carried out prints "restart refused: <reason>" on
// stderr and ends the program with status 1; it never returns.
#include <string>
#include <vector>

namespace platform {

constexpr int restart_exit_status = 3;

// Called first thing in main, before the terminal is changed: the command line,
// the directory and the terminal state that `program` starts again with.
void remember_command_line(int argc, char** argv);
// The command line remembered, empty when none is: then `program` is refused
// (RBOOTER remembers none, it has nothing to start again).
const std::vector<std::string>& remembered_command_line();
// Forgets the command line and puts the real seams back.
void restart_reset();

// Called just before the program starts again, to give back what would
// outlive the process (the scroll region of a terminal view); null for none.
void set_before_program_restart(void (*hook)());

[[noreturn]] void restart(bool warm);

// Seams of `system`, so that no test restarts the machine: the reboot system
// call (returns like reboot(2)) and the command runner (returns the command's
// exit status, -1 when it cannot be run). Null puts the real ones back.
using reboot_call = int (*)(int command);
using command_call = int (*)(const char* const* argv);
void set_reboot_call(reboot_call call);
void set_command_call(command_call call);

}  // namespace platform

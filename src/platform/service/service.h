#pragma once
// The recorder under a service manager. When systemd starts it with a notify
// socket (NOTIFY_SOCKET), the recorder tells it, through sd_notify:
//
//   READY=1      at the first acquisition cycle that took a buffer: the
//                board runs and everything before it has started;
//   WATCHDOG=1   from the acquisition cycle, once half the watchdog time
//                (WATCHDOG_USEC) has passed since the last ping, so a
//                recorder whose cycle stops is restarted; a ping is never
//                later than half the watchdog time plus one buffer, so
//                WatchdogSec must be more than twice a buffer's length;
//   STATUS=...   the free space of the event drive and the events recorded,
//                as the status line shows them, whenever they change;
//   STOPPING=1   before the program ends for a restart by the service
//                manager (restart.action = service).
//
// Without NOTIFY_SOCKET none of this does anything.

namespace platform {

// At the end of every acquisition cycle that took a buffer: the events of
// the session and the free-space text of the status line ("  C: 97%").
void service_cycle(int events, const char* free_space);
// The program is about to end so that the service manager starts it again.
void service_stopping(const char* status);
// Forgets what was sent and reads the environment afresh (for tests).
void service_reset();

}  // namespace platform

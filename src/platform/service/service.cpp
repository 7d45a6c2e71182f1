/*
 * Each public call first makes sure start() has read the environment, whose answers are then kept
 * in the variables at the top; without a notify socket the call ends there. service_cycle gathers
 * what is due into one message and sends it only if something is in it. The variables have no
 * lock, so the calls belong on one thread.
 */
#include "platform/service/service.h"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

namespace platform {
namespace {

bool started = false;
bool notifying = false;
bool ready = false;
uint64_t ping_interval = 0;  // microseconds; 0: no watchdog
uint64_t last_ping = 0;
std::string last_status;

uint64_t monotonic_microseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000U + static_cast<uint64_t>(now.tv_nsec) / 1000U;
}

void start() {
    started = true;
    const char* socket = std::getenv("NOTIFY_SOCKET");
    notifying = socket != nullptr && *socket != '\0';
    uint64_t watchdog = 0;
    // A watchdog time of 30 s gives a ping interval of 15 s. The 0 leaves the variables in the
    // environment, so start() can read them again after service_reset.
    if (notifying && sd_watchdog_enabled(0, &watchdog) > 0) ping_interval = watchdog / 2;
}

// "  C: 97%" with 1 event gives "C: 97% free, 1 event"; a blank text leaves just the count.
std::string status_text(int events, const char* free_space) {
    while (*free_space == ' ') ++free_space;
    std::string text = *free_space != '\0' ? std::string(free_space) + " free, " : std::string();
    if (events == 0) return text + "no events";
    if (events == 1) return text + "1 event";
    return text + std::to_string(events) + " events";
}

}  // namespace

void service_cycle(int events, const char* free_space) {
    if (!started) start();
    if (!notifying) return;
    const uint64_t now = monotonic_microseconds();
    std::string message;
    if (!ready) {
        ready = true;
        // READY counts as the first ping, so the interval runs from here.
        last_ping = now;
        message += "READY=1\n";
    } else if (ping_interval > 0 && now - last_ping >= ping_interval) {
        last_ping = now;
        message += "WATCHDOG=1\n";
    }
    std::string status = status_text(events, free_space);
    if (status != last_status) {
        message += "STATUS=" + status + "\n";
        last_status = status;
    }
    if (!message.empty()) sd_notify(0, message.c_str());
}

void service_stopping(const char* status) {
    if (!started) start();
    if (!notifying) return;
    sd_notify(0, (std::string("STOPPING=1\nSTATUS=") + status + "\n").c_str());
}

void service_reset() {
    started = false;
    notifying = false;
    ready = false;
    ping_interval = 0;
    last_ping = 0;
    last_status.clear();
}

}  // namespace platform

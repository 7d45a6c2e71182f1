/*
 * Starts the platform layer, then the configured consumers, then the recorder. If either of the
 * first two fails, the reason goes to stderr and the process ends with status 2.
 */
#include <cstdio>
#include <stdexcept>

#include "outputs/configured.h"
#include "platform/bios/restart.h"
#include "platform/startup.h"
#include "session/session.h"

int main(int argc, char** argv) {
    platform::remember_command_line(argc, argv);
    std::string problem = platform::start();
    if (!problem.empty()) {
        std::fprintf(stderr, "quakrec: %s\n", problem.c_str());
        return 2;
    }
    try {
        outputs::add_configured_consumers();
    } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "quakrec: %s\n", e.what());
        return 2;
    }
    // Never returns; the run ends through an exit.
    quakrec_main(argc, argv);
}

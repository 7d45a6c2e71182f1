// RBOOTER: restarts the machine the moment it is started. No arguments, no
// output of its own.
#include <cstdio>
#include <string>

#include "platform/settings/settings.h"
#include "reboot/reboot.h"

// The command line is deliberately not remembered: a restart that started
// this program again would restart for ever, so that one is refused.
int main() {
    const std::string problem = platform::load_settings();
    if (!problem.empty()) {
        std::fprintf(stderr, "rbooter: %s\n", problem.c_str());
        return 2;
    }
    do_reboot(1);
}

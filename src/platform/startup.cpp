#include "platform/startup.h"

#include <csignal>
#include <ctime>
#include <stdexcept>

#include "platform/dos/dos.h"
#include "platform/dos/heap.h"
#include "platform/hercules/presenter.h"
#include "platform/keyboard/keyboard.h"
#include "platform/settings/settings.h"

namespace platform {

std::string start() {
    // A write to a screen that has gone (a closed pipe) and one past a file
    // size limit fail like any other write and are handled where they are
    // made (a file that cannot grow is a full disk); neither ends the run.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    std::string problem = load_settings();
    if (!problem.empty()) return problem;
    // Until the board opens its signal source the data clock stands at its
    // start, as a scenario without one would begin, so that a start-up that
    // fails before (a replay that cannot start, say) logs under that date.
    const clock_settings& clock = settings().clock;
    if (dos_data_clock_active())
        dos_set_data_clock(clock.start_given ? clock.start : static_cast<double>(std::time(nullptr)));
    heap_fail_allocation(settings().faults.fail_allocation);
    try {
        keyboard_start();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return screen_start();
}

}  // namespace platform

#include "platform/startup.h"

#include <stdexcept>

#include "platform/dos/heap.h"
#include "platform/hercules/presenter.h"
#include "platform/keyboard/keyboard.h"
#include "platform/settings/settings.h"

namespace platform {

std::string start() {
    std::string problem = load_settings();
    if (!problem.empty()) return problem;
    heap_fail_allocation(settings().faults.fail_allocation);
    try {
        keyboard_start();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return screen_start();
}

}  // namespace platform

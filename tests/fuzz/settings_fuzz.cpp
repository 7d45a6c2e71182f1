// The platform settings file: every line is taken or refused with a message
// that names the file, the line and the key; nothing else may come of it.
#include <string>

#include "fuzz_support.h"
#include "platform/settings/settings.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::scratch();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string path = fuzz::write_file("PLATFORM.INI", data, size);
    std::string error = platform::load_settings_from(path);
    if (!error.empty()) {
        const std::string named = "platform settings " + path;
        fuzz::require(error.compare(0, named.size(), named) == 0, "a settings message that does not name the file: " + error);
        fuzz::require(error.find(": cannot be read") != std::string::npos || error.find(", line ") != std::string::npos,
                      "a settings message without its line: " + error);
        fuzz::require(platform::settings().file.empty(), "refused settings were kept as read from " + path);
    } else {
        fuzz::require(platform::settings().file == path, "accepted settings do not say where they come from");
    }
    platform::reset_settings();
    fuzz::clear_scratch();
    return 0;
}

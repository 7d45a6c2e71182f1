// The key script: loaded when the keyboard starts (a bad entry is refused
// with a message naming the script's line), then read out as the data clock
// passes every entry, keys and directives alike.
#include <limits>
#include <stdexcept>
#include <string>

#include "fuzz_support.h"
#include "platform/keyboard/keyboard.h"
#include "platform/settings/settings.h"

namespace {

size_t directives_seen = 0;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::scratch();
    platform::set_script_directive("snapshot", [](const std::string&) { ++directives_seen; });
    // The first read takes SIGINT and SIGTERM over; here, before libFuzzer sets
    // its own handlers, so that an interrupt still stops the fuzzer.
    platform::settings().keys.source = platform::key_source_kind::script;
    platform::read_key();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string path = fuzz::write_file("keys.txt", data, size);
    platform::settings().keys.source = platform::key_source_kind::script;
    platform::settings().keys.script = path;
    double now = 0.0;
    platform::set_data_time_source([&now] { return now; });
    try {
        platform::keyboard_start();
    } catch (const std::runtime_error& e) {
        const std::string named = "key script " + path;
        fuzz::require(std::string(e.what()).compare(0, named.size(), named) == 0,
                      std::string("a key script message that does not name the script: ") + e.what());
        fuzz::clear_scratch();
        return 0;
    }
    // Each entry is taken once its time has come: a key per read, directives
    // on the way. Once the clock is past them all, the script runs out within
    // as many reads as it has lines.
    size_t reads = 0;
    now = std::numeric_limits<double>::infinity();
    while (platform::key_script_pending() && reads <= size) {
        platform::read_key();
        ++reads;
    }
    fuzz::require(!platform::key_script_pending(), "the key script still has entries after every line was read");
    platform::keyboard_stop();
    fuzz::clear_scratch();
    return 0;
}

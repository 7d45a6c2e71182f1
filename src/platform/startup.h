#pragma once
// What happens before the program starts, as the drivers of the original
// machine were loaded before it: the platform settings are read and the
// layers set up from them.
#include <string>

namespace platform {

// Returns an empty string, or the message that stops the start.
std::string start();

}  // namespace platform

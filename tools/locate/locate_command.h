#pragma once
// The quakrec-locate command: re-picks the onsets of an event file and locates
// it in a layered model (refined_origin.h), and prints the refined picks and
// origin.
#include <ostream>

namespace qkexport {

// Returns the exit status: 0 located, 1 the file could not be read or the
// model not loaded, 3 read but not located; CLI11's own codes for usage errors.
int run_locate(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace qkexport

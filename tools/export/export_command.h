#pragma once
// The quakrec-export command: subcommands mseed, quakeml and plot.
#include <ostream>

namespace qkexport {

// Runs the command with its arguments (argv[0] is the program name); reports
// go to out, warnings and errors to err. Returns the exit status: 0 done,
// 1 the export failed (nothing written), CLI11's own codes for usage errors.
int run_export(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace qkexport

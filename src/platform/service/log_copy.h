#pragma once
// A copy of the daily log's lines on standard error, as the setting log.copy
// asks: stderr gives each line as it is in the log; journal gives each line
// that is not empty behind the priority prefix that the systemd journal reads
// from a service's standard error (<3> for a line that starts with ERROR, <4>
// for one that starts with WARNING, <6> for the rest). The log file itself is
// written exactly as without the copy.
#include <cstdio>

namespace platform {

// The stream a log text is written through: with log.copy = none the log
// file itself; otherwise a stream that writes to the log file and copies
// each whole line to standard error, and closes the log file when closed.
FILE* log_copy(FILE* log);

}  // namespace platform

#pragma once
// A running report of the process's resources, for long-run tests: every N
// buffers the board hands out, one line is appended to the report file of the
// platform settings (group diagnostics: report, report_every):
//   buffers=<n> allocations=<a> blocks=<b> rss_kb=<r> fds=<f>
// allocations counts every allocation since the start, blocks those in use,
// rss_kb is the resident memory and fds the open file descriptors.
#include <cstdint>

namespace platform {

void diagnostics_buffer_delivered(uint32_t buffers);

}  // namespace platform

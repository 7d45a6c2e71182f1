/*
 * Appends a line of resource counts to a report file at every Nth delivered buffer, reading the
 * process's own entries under /proc. An empty report name or an interval of 0 turns it off, and a
 * report that cannot be opened is skipped silently.
 */
#include "platform/diagnostics/diagnostics.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>

#include "platform/dos/heap.h"
#include "platform/settings/settings.h"

namespace platform {
namespace {

long resident_kb() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return -1;
    long size = 0, resident = 0;
    int n = std::fscanf(f, "%ld %ld", &size, &resident);
    std::fclose(f);
    // statm counts pages: with 4096-byte pages, 500 resident pages give 500 * 4 = 2000 kB.
    return n == 2 ? resident * (sysconf(_SC_PAGESIZE) / 1024) : -1;
}

// Open descriptors, not counting the one the count itself holds.
int open_descriptors() {
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    int n = 0;
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n - 3;  // ".", ".." and the directory's own descriptor
}

}  // namespace

void diagnostics_buffer_delivered(uint32_t buffers) {
    const diagnostics_settings& d = settings().diagnostics;
    if (d.report.empty() || d.report_every == 0 || buffers % d.report_every != 0) return;
    // Counted before the report is opened, so its own descriptor is not included.
    int fds = open_descriptors();
    long rss = resident_kb();
    FILE* f = std::fopen(d.report.c_str(), "a");
    if (f == nullptr) return;
    std::fprintf(f, "buffers=%u allocations=%llu blocks=%zu rss_kb=%ld fds=%d\n", buffers,
                 static_cast<unsigned long long>(heap_allocation_count()), heap_blocks_in_use(), rss, fds);
    std::fclose(f);
}

}  // namespace platform

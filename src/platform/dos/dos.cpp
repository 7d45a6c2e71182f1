#include "platform/dos/dos.h"

#include "platform/settings/settings.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

namespace {

double data_clock = 0.0;
bool data_clock_set = false;
uint32_t free_space_queries = 0;
void (*text_append_watcher)(const char* host_path) = nullptr;

int drive_of(const char* name) {
    if (name[0] != '\0' && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0])))
        return std::toupper(static_cast<unsigned char>(name[0])) - 'A' + 1;
    return 0;
}

const char* drive_directory(int drive) {
    if (drive < 1 || drive > 26) return nullptr;
    const std::string& dir = platform::settings().drives.directory[drive - 1];
    return dir.empty() ? nullptr : dir.c_str();
}

// The data clock is exact in the sample clock's terms; as a clock reading it is
// taken to the nearest millisecond, so that 304.64 s reads .640, not .639.
clock_reading reading_of(double t) {
    double ms = std::round(t * 1000.0);
    double whole = std::floor(ms / 1000.0);
    return clock_reading{static_cast<int64_t>(whole), static_cast<uint16_t>(ms - whole * 1000.0)};
}

}  // namespace

bool dos_host_path(const char* dos_name, char* out, size_t out_size) {
    int drive = drive_of(dos_name);
    const char* rest = drive != 0 ? dos_name + 2 : dos_name;
    while (*rest == '\\' || *rest == '/') ++rest;  // the drive's root is its directory
    const char* dir = drive_directory(drive != 0 ? drive : dos_default_drive());
    if (dir == nullptr) return false;
    int n = std::snprintf(out, out_size, "%s/%s", dir, rest);
    if (n < 0 || static_cast<size_t>(n) >= out_size) return false;
    for (char* p = out; *p != '\0'; ++p)
        if (*p == '\\') *p = '/';
    return true;
}

FILE* dos_fopen(const char* dos_name, const char* mode) {
    char path[4096];
    if (!dos_host_path(dos_name, path, sizeof path)) {
        errno = ENOENT;
        return nullptr;
    }
    if (text_append_watcher != nullptr && std::strcmp(mode, "a") == 0) text_append_watcher(path);
    return std::fopen(path, mode);
}

void dos_watch_text_appends(void (*watcher)(const char* host_path)) { text_append_watcher = watcher; }

bool dos_file_exists(const char* dos_name) {
    char path[4096];
    struct stat st;
    return dos_host_path(dos_name, path, sizeof path) && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool dos_chsize(FILE* file, long size) { return ftruncate(fileno(file), size) == 0; }

int dos_default_drive() { return 3; }

bool dos_free_clusters(int drive, uint32_t* total, uint32_t* available) {
    const char* dir = drive_directory(drive);
    if (dir == nullptr) return false;
    struct statvfs fs;
    if (statvfs(dir, &fs) != 0) return false;
    const auto& faults = platform::settings().faults;
    ++free_space_queries;
    if (faults.disk_full_after != 0 && free_space_queries > faults.disk_full_after) {
        *total = 100;
        *available = 0;
        return true;
    }
    if (faults.free_disk_percent >= 0) {
        *total = 100;
        *available = static_cast<uint32_t>(faults.free_disk_percent);
        return true;
    }
    // Clusters as 32-bit counts: scale large file systems down so that both fit.
    unsigned long long blocks = fs.f_blocks, avail = fs.f_bavail;
    while (blocks > 0xFFFFFFFFULL / 100) {
        blocks >>= 1;
        avail >>= 1;
    }
    *total = static_cast<uint32_t>(blocks);
    *available = static_cast<uint32_t>(avail);
    return true;
}

bool dos_data_clock_active() { return platform::settings().clock.calendar == platform::clock_kind::data; }

void dos_set_data_clock(double epoch_seconds) {
    data_clock = epoch_seconds;
    data_clock_set = true;
}

void dos_advance_data_clock(double seconds) { data_clock = dos_data_clock() + seconds; }

double dos_data_clock() {
    if (!data_clock_set) {
        data_clock = platform::settings().clock.start;
        data_clock_set = true;
    }
    return data_clock;
}

clock_reading dos_calendar_clock() {
    if (dos_data_clock_active()) return reading_of(dos_data_clock());
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return clock_reading{static_cast<int64_t>(ts.tv_sec), static_cast<uint16_t>(ts.tv_nsec / 1000000)};
}

clock_reading dos_elapsed_clock() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return clock_reading{static_cast<int64_t>(ts.tv_sec), static_cast<uint16_t>(ts.tv_nsec / 1000000)};
}

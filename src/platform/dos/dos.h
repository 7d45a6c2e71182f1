#pragma once
// DOS services as the program knows them: files named with drive letters and
// backslashes, the free clusters of a drive, the default drive, and the
// calendar clock. Drive letters map to directories through the platform
// settings; C: is the current directory unless set otherwise.
#include <cstdint>
#include <cstdio>

struct clock_reading {
    int64_t seconds;        // since 1970-01-01 00:00:00 GMT
    uint16_t milliseconds;  // 0 .. 999
};

// The host path of a DOS file name ("C:91031500.WVM", "D:\DATA\X"): the drive's
// directory, then the rest with every backslash turned into a slash. A name
// without a drive letter lies on the default drive. Returns false when the
// drive is not mapped or the result does not fit.
bool dos_host_path(const char* dos_name, char* out, size_t out_size);

// fopen on the host path; null (errno ENOENT) for an unmapped drive.
FILE* dos_fopen(const char* dos_name, const char* mode);

// Who is told, with the host path, just before a file is opened for appending
// as text (mode "a": the program's daily log is the one such file), so that a
// presenter can show the log as it grows; null for nobody.
void dos_watch_text_appends(void (*watcher)(const char* host_path));

// Whether a regular file of that name exists.
bool dos_file_exists(const char* dos_name);

// Cuts an open file to size bytes.
bool dos_chsize(FILE* file, long size);

// The default drive, 1 = A:, 3 = C:.
int dos_default_drive();

// Total and available clusters of a drive (1 = A:); false when it cannot be queried.
bool dos_free_clusters(int drive, uint32_t* total, uint32_t* available);

// Calendar clock: the system UTC clock, or the data clock that the acquisition
// board advances with its sample clock (platform settings, group clock).
clock_reading dos_calendar_clock();
// The real monotonic clock, for measuring the program's own work.
clock_reading dos_elapsed_clock();

// The data clock, driven by the board layer and by tests.
bool dos_data_clock_active();
void dos_set_data_clock(double epoch_seconds);
void dos_advance_data_clock(double seconds);
double dos_data_clock();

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
// without a drive letter lies on the default drive; one that begins with a
// slash is already a host path ("/etc/quakrec/OBS.INP" from the command line)
// and stays as it is. Returns false when the drive is not mapped or the result
// does not fit.
bool dos_host_path(const char* dos_name, char* out, size_t out_size);

// Opens a DOS file; the mode says what may become of it:
//   "r", "rb"     read an existing file;
//   "r+", "r+b"   read and write an existing file;
//   "a", "ab"     append, creating the file when it is missing;
//   "wx", "wbx"   create a new file: a name already taken, also by a link
//                 that leads nowhere, fails;
//   "w", "wb"     replace: what is written goes to the name with ".new"
//                 added, which takes the file's place when the stream is
//                 closed, and only if every write succeeded; until then the
//                 old file stays as it was.
// A mode that writes never goes through a symbolic link (errno ELOOP) nor to
// a name that leaves the directory of its drive (errno EXDEV), and a file it
// creates gets [drives] file_mode, less what the umask takes away. Null with
// errno ENOENT for an unmapped drive.
FILE* dos_fopen(const char* dos_name, const char* mode);
// The same for a host path, taken as it stands (the caller decides where it
// may lead).
FILE* dos_fopen_host(const char* path, const char* mode);

// The words for an errno of dos_fopen or dos_lock_directory that is a refusal
// of the DOS layer's own (a symbolic link, a name outside its drive); null for
// any other.
const char* dos_refusal(int error);

// Whether a DOS name stays inside the directory of its drive: ".." may climb
// out of a folder the name went into, never above the drive's directory.
bool dos_name_stays_on_drive(const char* dos_name);
// The same for a relative host path in the directory it is taken from; an
// absolute path never stays inside.
bool dos_path_stays_inside(const char* path);

// One recorder to a directory: an exclusive lock (flock) on the file
// QUAKREC.LCK in the directory of a DOS path prefix ("C:", "D:\DATA\"),
// held until the process ends, with the process id written into the file. A
// lock file left by a run that ended is simply taken over; taking the lock of
// a directory already held is a no-op. Returns 0 when it is held, else the
// errno of the failure: EWOULDBLOCK when another process holds it, with its
// process id in *holder (0 when it cannot be read).
constexpr const char* dos_lock_file_name = "QUAKREC.LCK";
int dos_lock_directory(const char* dos_prefix, long* holder);

// Who is told, with the host path, just before a file is opened for appending
// as text (mode "a": the program's daily log is the one such file), so that a
// presenter can show the log as it grows; null for nobody.
void dos_watch_text_appends(void (*watcher)(const char* host_path));

// Whether a regular file of that name exists.
bool dos_file_exists(const char* dos_name);

// Cuts an open file to size bytes.
bool dos_chsize(FILE* file, long size);

// Deletes a file.
bool dos_remove(const char* dos_name);

// Calls visit, in name order, with the DOS name of every regular file whose
// name matches the last part of the pattern ("D:\DATA\910315??.WV?": ? is
// any one character, * any run of them). Nothing when the directory cannot
// be read.
void dos_find_files(const char* dos_pattern, void (*visit)(const char* dos_name, void* context), void* context);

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

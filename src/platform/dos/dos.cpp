/*
 * Gives DOS-style file names, drives and clocks a meaning on the host. A name is turned into a
 * path below the directory configured for its drive, and opening, locking, listing and removing
 * files all start from that translation. Opening for writing also checks that the name does not
 * climb out of its drive, and replacing a file goes through a temporary one that is renamed when
 * the stream is closed. The calendar clock is either the host's or a data clock that callers set
 * and advance. The state is kept in plain globals without locking.
 */
#include "platform/dos/dos.h"

#include "platform/settings/settings.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

double data_clock = 0.0;
bool data_clock_set = false;
uint32_t free_space_queries = 0;
void (*text_append_watcher)(const char* host_path) = nullptr;

// Drive numbers start at 1 for A, so "c:x" gives 3; 0 means the name has no drive letter.
int drive_of(const char* name) {
    if (name[0] != '\0' && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0])))
        return std::toupper(static_cast<unsigned char>(name[0])) - 'A' + 1;
    return 0;
}

// What follows the drive letter, from the drive's root, which is its directory.
const char* path_on_drive(const char* name) {
    const char* rest = drive_of(name) != 0 ? name + 2 : name;
    while (*rest == '\\' || *rest == '/') ++rest;
    return rest;
}

const char* drive_directory(int drive) {
    if (drive < 1 || drive > 26) return nullptr;
    const std::string& dir = platform::settings().drives.directory[drive - 1];
    return dir.empty() ? nullptr : dir.c_str();
}

// The data clock is exact in the sample clock's terms; as a clock reading it is
// taken to the nearest millisecond, so that 304.64 s reads .640, not .639.
clock_reading reading_of(double t) {
    // Rounds to whole milliseconds before splitting, so a carry reaches the seconds: 12.9996
    // becomes 13000 ms and reads 13 s and 0 ms, never 1000 ms.
    double ms = std::round(t * 1000.0);
    double whole = std::floor(ms / 1000.0);
    return clock_reading{static_cast<int64_t>(whole), static_cast<uint16_t>(ms - whole * 1000.0)};
}

enum class open_kind { read, update, append, create_new, replace, unknown };

// Only the first letter, '+' and 'x' count; other letters are ignored. So "r+" updates, "wx"
// creates a new file, and "a+" and "w+" are unknown, which open_host refuses with EINVAL.
open_kind kind_of(const char* mode) {
    const bool update = std::strchr(mode, '+') != nullptr;
    switch (mode[0]) {
        case 'r': return update ? open_kind::update : open_kind::read;
        case 'a': return update ? open_kind::unknown : open_kind::append;
        case 'w':
            if (update) return open_kind::unknown;
            return std::strchr(mode, 'x') != nullptr ? open_kind::create_new : open_kind::replace;
        default: return open_kind::unknown;
    }
}

mode_t creation_mode() { return static_cast<mode_t>(platform::settings().drives.file_mode); }

// A name that is taken says what took it, so that a link or a directory in
// the way is reported as such (EEXIST for anything else, or nothing).
int reason_taken(const char* path) {
    struct stat st;
    if (lstat(path, &st) != 0) return EEXIST;
    if (S_ISLNK(st.st_mode)) return ELOOP;
    return S_ISDIR(st.st_mode) ? EISDIR : EEXIST;
}

// State of one file being replaced, owned by its stream from fopencookie until close_replacement
// deletes it.
struct replacement {
    int fd;
    int error;  // of the first write that failed, 0 while all went well
    std::string temporary;
    std::string target;
};

ssize_t write_replacement(void* cookie, const char* bytes, size_t size) {
    auto* r = static_cast<replacement*>(cookie);
    // write may take only part of the bytes, so the loop goes on until all are out.
    for (size_t done = 0; done < size;) {
        ssize_t n = write(r->fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Kept until the close, where any earlier write error prevents the rename.
            if (r->error == 0) r->error = errno;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(size);
}

// The new contents take the old file's place only when all of them are on
// the disk; otherwise the old file stays and the temporary one goes.
int close_replacement(void* cookie) {
    auto* r = static_cast<replacement*>(cookie);
    int error = r->error;
    if (error == 0 && fsync(r->fd) != 0) error = errno;
    // The descriptor is closed even after an error, but its own failure counts only when nothing
    // failed before it.
    if (close(r->fd) != 0 && error == 0) error = errno;
    // Looks at the target again, since a link or directory may have appeared there while the
    // contents were being written.
    if (int in_place = reason_taken(r->target.c_str()); error == 0 && in_place != EEXIST) error = in_place;
    // The temporary file lies in the same directory as the target, so the rename swaps the name in
    // one step and readers see either the old file or the new one.
    if (error == 0 && rename(r->temporary.c_str(), r->target.c_str()) != 0) error = errno;
    if (error != 0) unlink(r->temporary.c_str());
    delete r;
    if (error == 0) return 0;
    // Set last, because unlink may have changed errno.
    errno = error;
    return -1;
}

FILE* open_replacement(const char* path) {
    if (int in_place = reason_taken(path); in_place != EEXIST) {
        errno = in_place;
        return nullptr;
    }
    std::string temporary = std::string(path) + ".new";
    // Clears a temporary file left by an interrupted run; O_EXCL below would fail on it.
    if (unlink(temporary.c_str()) != 0 && errno != ENOENT) return nullptr;
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, creation_mode());
    if (fd < 0) return nullptr;
    auto* r = new replacement{fd, 0, temporary, path};
    // From here on fclose finishes the job: it flushes the last bytes through write_replacement
    // and then calls close_replacement. The caller must check the result of fclose, since that is
    // where a failed replacement shows.
    FILE* file = fopencookie(r, "w", cookie_io_functions_t{nullptr, write_replacement, nullptr, close_replacement});
    if (file == nullptr) {
        close(fd);
        unlink(temporary.c_str());
        delete r;
        errno = ENOMEM;
    }
    return file;
}

// Opens a descriptor with exact flags first and then wraps it in a stream, because fopen modes
// cannot express O_NOFOLLOW. Only plain reading follows a symbolic link in the last part of the
// path; the writing kinds fail with ELOOP.
FILE* open_host(const char* path, open_kind kind) {
    int flags = O_CLOEXEC;
    const char* stream_mode = "w";
    switch (kind) {
        case open_kind::read:
            flags |= O_RDONLY;
            stream_mode = "r";
            break;
        case open_kind::update:
            flags |= O_RDWR | O_NOFOLLOW;
            stream_mode = "r+";
            break;
        case open_kind::append:
            flags |= O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW;
            stream_mode = "a";
            break;
        case open_kind::create_new: flags |= O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW; break;
        case open_kind::replace: return open_replacement(path);
        case open_kind::unknown: errno = EINVAL; return nullptr;
    }
    int fd = open(path, flags, creation_mode());
    if (fd < 0) {
        if (errno == EEXIST) errno = reason_taken(path);
        return nullptr;
    }
    FILE* file = fdopen(fd, stream_mode);
    if (file == nullptr) {
        // close may change errno, and the caller needs the reason fdopen failed.
        int error = errno;
        close(fd);
        errno = error;
    }
    return file;
}

// Locks held by this process, known by their lock file.
struct held_lock {
    // Must stay open as long as the lock is wanted: closing it releases the flock.
    int fd;
    dev_t device;
    ino_t inode;
};
std::vector<held_lock> held_locks;

// A lock whose file is gone went with its directory: let it go.
void forget_removed_locks() {
    for (auto it = held_locks.begin(); it != held_locks.end();) {
        struct stat st;
        // A link count of 0 means the file was deleted while this descriptor kept it alive.
        if (fstat(it->fd, &st) == 0 && st.st_nlink > 0) {
            ++it;
            continue;
        }
        close(it->fd);
        it = held_locks.erase(it);
    }
}

// The holder writes its process id just after taking the lock: give it a
// moment when the file does not show one yet.
long holder_of(int fd) {
    // At most 50 tries 10 ms apart, so about half a second before giving up with 0, holder
    // unknown.
    for (int attempt = 0; attempt < 50; ++attempt) {
        char text[24] = {};
        ssize_t n = pread(fd, text, sizeof text - 1, 0);
        long pid = n > 0 ? std::strtol(text, nullptr, 10) : 0;
        if (pid > 0) return pid;
        usleep(10000);
    }
    return 0;
}

}  // namespace

// A name starting with '/' is already a host path and is copied unchanged. Otherwise, with drive D
// at /data, "D:\LOG\A.TXT" becomes "/data/LOG/A.TXT"; a name without a letter uses the default
// drive. Letter case is kept. False means the drive has no directory or the result does not fit in
// out.
bool dos_host_path(const char* dos_name, char* out, size_t out_size) {
    if (dos_name[0] == '/') {
        int n = std::snprintf(out, out_size, "%s", dos_name);
        return n >= 0 && static_cast<size_t>(n) < out_size;
    }
    int drive = drive_of(dos_name);
    const char* rest = path_on_drive(dos_name);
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
    const open_kind kind = kind_of(mode);
    // Reading may leave the drive's directory; every other kind may not.
    if (kind != open_kind::read && !dos_name_stays_on_drive(dos_name)) {
        errno = EXDEV;
        return nullptr;
    }
    // The watcher hears of the append before the file is opened, so also when the open then fails.
    // Only the exact mode "a" counts.
    if (text_append_watcher != nullptr && std::strcmp(mode, "a") == 0) text_append_watcher(path);
    return open_host(path, kind);
}

// Takes a host path as it is, without the drive check or the append watcher of dos_fopen.
FILE* dos_fopen_host(const char* path, const char* mode) { return open_host(path, kind_of(mode)); }

const char* dos_refusal(int error) {
    if (error == ELOOP) return "a symbolic link, which is not followed";
    if (error == EXDEV) return "outside the directory of its drive";
    return nullptr;
}

// Judges the text alone and touches no file. It follows the depth part by part and fails as soon
// as it drops below the start: "A\..\B" goes 1, 0, 1 and passes, while "A\..\..\B" goes 1, 0, -1
// and fails. Empty parts and "." leave the depth alone.
bool dos_path_stays_inside(const char* path) {
    if (path[0] == '/' || path[0] == '\\') return false;
    int depth = 0;
    for (const char* p = path; *p != '\0';) {
        const size_t n = std::strcspn(p, "/\\");
        if (n == 2 && p[0] == '.' && p[1] == '.') {
            if (--depth < 0) return false;
        } else if (n > 0 && !(n == 1 && p[0] == '.')) {
            ++depth;
        }
        p += n;
        if (*p != '\0') ++p;
    }
    return true;
}

bool dos_name_stays_on_drive(const char* dos_name) { return dos_path_stays_inside(path_on_drive(dos_name)); }

// Returns 0 when this process holds the lock, whether newly taken or from before, and otherwise an
// errno value. EWOULDBLOCK means another holder has it; holder then receives its process id, or 0
// if none could be read.
int dos_lock_directory(const char* dos_prefix, long* holder) {
    *holder = 0;
    const std::string name = std::string(dos_prefix) + dos_lock_file_name;
    char path[4096];
    if (!dos_host_path(name.c_str(), path, sizeof path)) return ENOENT;
    if (!dos_name_stays_on_drive(name.c_str())) return EXDEV;
    // The lock is held on a descriptor that only reads, so that it never
    // keeps its file system from being remounted read-only.
    int fd = open(path, O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, creation_mode());
    if (fd < 0) return errno;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int error = errno;
        close(fd);
        return error;
    }
    forget_removed_locks();
    // A flock belongs to one opening of the file, so a second opening in this process would
    // conflict with the first. The file is therefore recognised by device and inode, which also
    // works when two names lead to it. Closing the new descriptor leaves the held lock alone.
    for (const held_lock& held : held_locks)
        if (held.device == st.st_dev && held.inode == st.st_ino) {
            close(fd);
            return 0;
        }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        if (error == EWOULDBLOCK) *holder = holder_of(fd);
        close(fd);
        return error;
    }
    char text[24];
    int n = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
    // The lock's descriptor cannot write, so a second one stores the process id. Truncating is
    // done only after the lock is won, so the id of a live holder is never wiped.
    int writer = open(path, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    bool written = writer >= 0 && write(writer, text, static_cast<size_t>(n)) == n;
    if (writer >= 0 && close(writer) != 0) written = false;
    if (!written) {
        int error = errno;
        // Closing this descriptor gives the lock back, so a failed call leaves nothing held.
        close(fd);
        return error;
    }
    // The descriptor is deliberately left open: the lock lasts until the process ends or
    // forget_removed_locks finds the file gone.
    held_locks.push_back(held_lock{fd, st.st_dev, st.st_ino});
    return 0;
}

void dos_watch_text_appends(void (*watcher)(const char* host_path)) { text_append_watcher = watcher; }

// Follows symbolic links and accepts regular files only, so a directory of that name counts as
// missing.
bool dos_file_exists(const char* dos_name) {
    char path[4096];
    struct stat st;
    return dos_host_path(dos_name, path, sizeof path) && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Cuts beneath the stream: bytes still in its buffer are not yet in the file and are written after
// the cut.
bool dos_chsize(FILE* file, long size) { return ftruncate(fileno(file), size) == 0; }

bool dos_remove(const char* dos_name) {
    char path[4096];
    if (!dos_host_path(dos_name, path, sizeof path)) {
        errno = ENOENT;
        return false;
    }
    return unlink(path) == 0;
}


// Splits the pattern after its last backslash or colon: "C:\DATA\*.DAT" lists "C:\DATA\" for names
// matching "*.DAT", respecting case. Names are handed on with the directory part as given, in
// sorted order. A directory that cannot be opened gives no visits.
void dos_find_files(const char* dos_pattern, void (*visit)(const char* dos_name, void* context), void* context) {
    const char* name_pattern = dos_pattern;
    for (const char* p = dos_pattern; *p != '\0'; ++p)
        if (*p == '\\' || *p == ':') name_pattern = p + 1;
    const std::string directory(dos_pattern, name_pattern);
    char path[4096];
    if (!dos_host_path(directory.c_str(), path, sizeof path)) return;
    DIR* listing = opendir(path);
    if (listing == nullptr) return;
    std::vector<std::string> names;
    // FNM_PERIOD keeps a leading dot from matching a wildcard, so "*" does not bring up "." or
    // hidden files.
    while (const dirent* entry = readdir(listing))
        if (fnmatch(name_pattern, entry->d_name, FNM_PERIOD) == 0) names.push_back(directory + entry->d_name);
    closedir(listing);
    std::sort(names.begin(), names.end());
    // The listing is already closed, so the visitor may create or remove files. Each name is
    // tested just before its visit, which drops directories and files that have gone meanwhile.
    for (const std::string& name : names)
        if (dos_file_exists(name.c_str())) visit(name.c_str(), context);
}

int dos_default_drive() { return 3; }

bool dos_free_clusters(int drive, uint32_t* total, uint32_t* available) {
    const char* dir = drive_directory(drive);
    if (dir == nullptr) return false;
    struct statvfs fs;
    if (statvfs(dir, &fs) != 0) return false;
    const auto& faults = platform::settings().faults;
    ++free_space_queries;
    // With disk_full_after at 5, the first five queries are answered normally and the sixth and
    // later ones report a full disk. This setting wins over free_disk_percent.
    if (faults.disk_full_after != 0 && free_space_queries > faults.disk_full_after) {
        *total = 100;
        *available = 0;
        return true;
    }
    // A negative percentage turns this off; 0 is a valid setting and means full.
    if (faults.free_disk_percent >= 0) {
        *total = 100;
        *available = static_cast<uint32_t>(faults.free_disk_percent);
        return true;
    }
    // Clusters as 32-bit counts: scale large file systems down so that both fit.
    unsigned long long blocks = fs.f_blocks, avail = fs.f_bavail;
    // The limit is 42,949,672, so a count times 100 still fits in 32 bits. Both counts are halved
    // together to keep their ratio: 100,000,000 blocks become 25,000,000 after two rounds, with
    // the available count quartered.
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

// Reads through dos_data_clock, so advancing a clock never set begins at the configured start time
// instead of 0.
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

// Monotonic time has an arbitrary origin and ignores changes to the system date, so only
// differences between two readings mean anything.
clock_reading dos_elapsed_clock() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return clock_reading{static_cast<int64_t>(ts.tv_sec), static_cast<uint16_t>(ts.tv_nsec / 1000000)};
}

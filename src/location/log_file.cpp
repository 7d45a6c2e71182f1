#include "location/log_file.h"

#include <cerrno>
#include <cstring>

#include "foundation/errors.h"
#include "foundation/time_utils.h"
#include "platform/dos/dos.h"
#include "platform/dos/heap.h"

namespace {

char log_path[50];

// Error 126 says it all, but for a refusal of the DOS layer's own.
[[noreturn]] void l_unusable(const char* name, int reason) {
    if (const char* refusal = dos_refusal(reason)) std::printf("Cannot open %s: %s\n", name, refusal);
    e_error(126);
}

}  // namespace

void l_clear_log_path() { log_path[0] = '\0'; }

void l_log_file_name(char* out) {
    int n = u_date_stem(u_time_from_clock(dos_calendar_clock()), log_path, out);
    std::strcpy(out + n, ".LOG");
}

FILE* l_open_log() {
    char name[64];
    l_log_file_name(name);
    // Nothing goes into the log of another recorder: its directory is locked
    // before the first line of a session is written.
    long holder = 0;
    int locked = dos_lock_directory(log_path, &holder);
    if (locked == EWOULDBLOCK) {
        std::printf("The log's directory is in use by another QUAKREC, process %ld.\n", holder);
        e_error(126);
    }
    if (locked != 0) l_unusable(dos_lock_file_name, locked);
    FILE* log = dos_fopen(name, "a");
    if (log == nullptr) l_unusable(name, errno);
    char* t = u_build_timeline(u_now(), 0);
    std::fprintf(log, "\n*** %14.12s ***\n", t + 11);
    heap_free(t);
    return log;
}

void l_log_message(const char* text) {
    FILE* log = l_open_log();
    std::fprintf(log, "%s", text);
    std::fclose(log);
}

void l_check_log_path() {
    int32_t p = u_disk_free_percent(log_path, nullptr);
    if (p == 0) e_error(124);
    if (p == -1) e_error(125);
}

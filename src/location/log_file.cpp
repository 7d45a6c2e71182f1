#include "location/log_file.h"

#include <cstring>

#include "foundation/errors.h"
#include "foundation/time_utils.h"
#include "platform/dos/heap.h"
#include "platform/service/log_copy.h"

namespace {

char log_path[50];

}  // namespace

void l_clear_log_path() { log_path[0] = '\0'; }

void l_log_file_name(char* out) {
    int n = u_date_stem(u_time_from_clock(dos_calendar_clock()), log_path, out);
    std::strcpy(out + n, ".LOG");
}

FILE* l_open_log() {
    char name[64];
    l_log_file_name(name);
    FILE* log = dos_fopen(name, "a");
    if (log == nullptr) e_error(126);
    log = platform::log_copy(log);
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

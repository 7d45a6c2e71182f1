#include "location/log_file.h"

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "display/status.h"
#include "foundation/errors.h"
#include "foundation/time_utils.h"
#include "platform/dos/dos.h"
#include "platform/dos/heap.h"
#include "platform/service/log_copy.h"

namespace {

// Error 126 says it all, but for a refusal of the DOS layer's own.
[[noreturn]] void l_unusable(const char* name, int reason) {
    if (const char* refusal = dos_refusal(reason)) std::printf("Cannot open %s: %s\n", name, refusal);
    e_error(126);
}

constexpr size_t log_name_size = 64;
// What a busy network logs in a good part of a day.
constexpr size_t held_room = 256 * 1024;

char log_path[50];
bool run_started = false;

// One text on its way to the log: the log of the day its stream was opened
// on, then the time-stamp line and the text as the caller wrote them.
struct log_text {
    char name[log_name_size];
    char* bytes;
    size_t length;
    size_t room;
};

// Texts the log could not take, oldest first, each a header and its bytes.
struct held_header {
    char name[log_name_size];
    size_t length;
};
unsigned char held[held_room];
size_t held_used = 0;
unsigned long held_count = 0;
unsigned long lost_count = 0;  // texts that found the memory full
bool failing = false;          // the log could not be written, and has not been since
bool exit_check_armed = false;

bool is_full(int reason) { return reason == ENOSPC || reason == EDQUOT || reason == EFBIG; }

// The system's reason for a failure, or 0.
int append_to_log(const char* name, const void* bytes, size_t length) {
    errno = 0;
    FILE* log = dos_fopen(name, "a");
    if (log == nullptr) return errno != 0 ? errno : EIO;
    long start = 0;
    return u_append_whole(log, bytes, length, &start);
}

void show_held_count() {
    char text[48];
    std::snprintf(text, sizeof text, "Log not written: %lu texts held", held_count);
    s_set_notice(text);
}

void hold(const char* name, const char* bytes, size_t length) {
    held_header header{};
    if (held_used + sizeof header + length > held_room) {
        ++lost_count;
        return;
    }
    std::snprintf(header.name, sizeof header.name, "%s", name);
    header.length = length;
    std::memcpy(held + held_used, &header, sizeof header);
    std::memcpy(held + held_used + sizeof header, bytes, length);
    held_used += sizeof header + length;
    ++held_count;
    show_held_count();
}

// Writes the held texts out, oldest first, as far as the log takes them. Once
// all are out the log says how many were lost meanwhile.
void write_held() {
    size_t at = 0;
    while (at < held_used) {
        held_header header;
        std::memcpy(&header, held + at, sizeof header);
        if (append_to_log(header.name, held + at + sizeof header, header.length) != 0) break;
        at += sizeof header + header.length;
        --held_count;
    }
    std::memmove(held, held + at, held_used - at);
    held_used -= at;
    if (held_used > 0) {
        show_held_count();
        return;
    }
    failing = false;
    s_set_notice("");
    if (lost_count > 0) {
        char text[96];
        std::snprintf(text, sizeof text, "WARNING: %lu texts of the log were lost while it could not be written.\n",
                      lost_count);
        lost_count = 0;
        l_log_message(text);
    }
}

// The end of the run gives the log one more chance; what it still cannot take
// is counted on the screen.
void report_unwritten_at_exit() {
    if (!failing) return;
    write_held();
    if (failing) std::printf("WARNING: %lu texts could not be written to the log.\n", held_count + lost_count);
}

void report_failure(const char* name, int reason) {
    char text[log_name_size + 160];
    std::snprintf(text, sizeof text, "WARNING: Cannot write %s: %s; its texts are kept until it can be written.\n",
                  name, std::strerror(reason));
    std::fputs(text, stdout);
    if (!exit_check_armed) {
        std::atexit(report_unwritten_at_exit);
        exit_check_armed = true;
    }
    l_log_message(text);
}

void deliver(const char* name, const char* bytes, size_t length) {
    if (failing) write_held();
    if (failing) {
        hold(name, bytes, length);
        return;
    }
    const int reason = append_to_log(name, bytes, length);
    if (reason == 0) return;
    if (!run_started) {
        if (is_full(reason)) e_error(124);
        l_unusable(name, reason);
    }
    failing = true;
    hold(name, bytes, length);
    report_failure(name, reason);
}

ssize_t collect(void* cookie, const char* bytes, size_t length) {
    auto* text = static_cast<log_text*>(cookie);
    if (text->length + length > text->room) {
        const size_t room = std::max(2 * text->room, text->length + length);
        auto* grown = static_cast<char*>(std::realloc(text->bytes, room));
        if (grown == nullptr) return -1;
        text->bytes = grown;
        text->room = room;
    }
    std::memcpy(text->bytes + text->length, bytes, length);
    text->length += length;
    return static_cast<ssize_t>(length);
}

int deliver_at_close(void* cookie) {
    auto* text = static_cast<log_text*>(cookie);
    deliver(text->name, text->bytes, text->length);
    std::free(text->bytes);
    std::free(text);
    return 0;
}

}  // namespace

void l_clear_log_path() {
    log_path[0] = '\0';
    run_started = false;
    held_used = 0;
    held_count = 0;
    lost_count = 0;
    failing = false;
}

void l_log_file_name(char* out) {
    int n = u_date_stem(u_time_from_clock(dos_calendar_clock()), log_path, out);
    std::strcpy(out + n, ".LOG");
}

// The text is gathered in memory and written when the stream is closed, so
// that it reaches the log in one piece or, when the log cannot take it, is
// kept whole.
FILE* l_open_log() {
    // Nothing goes into the log of another recorder: its directory is locked
    // before the first line of a session is written, and stays so for the run.
    if (!run_started) {
        long holder = 0;
        int locked = dos_lock_directory(log_path, &holder);
        if (locked == EWOULDBLOCK) {
            std::printf("The log's directory is in use by another QUAKREC, process %ld.\n", holder);
            e_error(126);
        }
        if (locked != 0) l_unusable(dos_lock_file_name, locked);
    }
    auto* text = static_cast<log_text*>(std::calloc(1, sizeof(log_text)));
    FILE* log = text != nullptr ? fopencookie(text, "w", {nullptr, collect, nullptr, deliver_at_close}) : nullptr;
    if (log == nullptr) {
        std::free(text);
        e_error(126);
    }
    l_log_file_name(text->name);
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

void l_warn(const char* text) {
    std::fputs(text, stdout);
    l_log_message(text);
}

void l_run_started() { run_started = true; }

void l_check_log_path() {
    int32_t p = u_disk_free_percent(log_path, nullptr);
    if (p == 0) e_error(124);
    if (p == -1) e_error(125);
}

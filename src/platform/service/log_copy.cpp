#include "platform/service/log_copy.h"

#include <sys/types.h>
#include <systemd/sd-daemon.h>

#include <string>

#include "platform/settings/settings.h"

namespace platform {
namespace {

struct copied_log {
    FILE* file;
    bool journal;
    std::string line;  // the part of a line written so far
};

void copy_line(const copied_log& log) {
    if (!log.journal) {
        std::fprintf(stderr, "%s\n", log.line.c_str());
        return;
    }
    if (log.line.empty()) return;
    const char* priority = log.line.rfind("ERROR", 0) == 0 ? SD_ERR
                           : log.line.rfind("WARNING", 0) == 0 ? SD_WARNING
                                                                : SD_INFO;
    std::fprintf(stderr, "%s%s\n", priority, log.line.c_str());
}

// Only what reached the file is copied.
ssize_t write_log(void* cookie, const char* text, size_t size) {
    auto* log = static_cast<copied_log*>(cookie);
    const size_t written = std::fwrite(text, 1, size, log->file);
    for (size_t i = 0; i < written; ++i) {
        if (text[i] == '\n') {
            copy_line(*log);
            log->line.clear();
        } else {
            log->line += text[i];
        }
    }
    return written == 0 && size > 0 ? -1 : static_cast<ssize_t>(written);
}

int close_log(void* cookie) {
    auto* log = static_cast<copied_log*>(cookie);
    if (!log->line.empty()) copy_line(*log);
    const int status = std::fclose(log->file);
    delete log;
    return status;
}

}  // namespace

FILE* log_copy(FILE* log) {
    const log_copy_kind copy = settings().log.copy;
    if (copy == log_copy_kind::none) return log;
    // The copying stream buffers; the file under it writes each piece at
    // once, so that a failed write shows on the stream the caller holds.
    std::setvbuf(log, nullptr, _IONBF, 0);
    auto* cookie = new copied_log{log, copy == log_copy_kind::journal, {}};
    FILE* copying = fopencookie(cookie, "a", {nullptr, write_log, nullptr, close_log});
    if (copying != nullptr) return copying;
    delete cookie;
    return log;
}

}  // namespace platform

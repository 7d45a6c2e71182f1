/*
 * Converts times held as fractional seconds since 1970 into calendar text, date numbers, file-name
 * stems and 32-bit record fields, beside interval stamps and small disk, file and fixed-width text
 * helpers. Clock readings enter through u_time_from_clock, which joins seconds and milliseconds
 * into one double; the formatting routines split it again and take the calendar from gmtime_r, so
 * the dates do not depend on TZ. The stamp routines share one static table, and a slot needs a
 * start and then a stop before its elapsed time means anything.
 */
#include "foundation/time_utils.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <tuple>

#include "foundation/errors.h"
#include "foundation/time_field.h"
#include "platform/dos/heap.h"

namespace {

struct stamp_slot {
    clock_reading start;
    clock_reading stop;
};

// Callers must pass a slot from 0 to 3; the index is used as it comes.
stamp_slot stamps[4];

const char* const weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool gmt_of(epoch_time t, std::tm* out) {
    auto seconds = static_cast<time_t>(t);
    return gmtime_r(&seconds, out) != nullptr;
}

// The standard 26-character calendar text: "Fri Mar 15 12:34:56 1991\n".
void calendar_text(int64_t seconds, char out[64]) {
    std::tm tm{};
    auto s = static_cast<time_t>(seconds);
    gmtime_r(&s, &tm);
    // The columns are fixed for a four-digit year: month at 4, time at 11, year at 20, newline at
    // 24. u_build_timeline cuts the text at these offsets.
    std::snprintf(out, 64, "%.3s %.3s%3d %.2d:%.2d:%.2d %d\n", weekdays[tm.tm_wday], months[tm.tm_mon],
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 1900 + tm.tm_year);
}

}  // namespace

// Besides the zone itself this sets tzname[0], which form 1 of u_build_timeline prints, so it has
// to run before that form is used.
void u_set_gmt() {
    setenv("TZ", "GMT", 1);
    tzset();
}

epoch_time u_time_from_clock(clock_reading reading) {
    return static_cast<double>(reading.seconds) + static_cast<double>(reading.milliseconds) / 1000.0;
}

epoch_time u_now() { return u_time_from_clock(dos_calendar_clock()); }

int32_t u_now_field() { return time_field(static_cast<int64_t>(u_now())); }

char* u_build_timeline(epoch_time t, int form) {
    auto seconds = static_cast<int64_t>(t);
    // Cut off, not rounded: a fraction of 0.9996 gives 999, so the field cannot reach 1000 and
    // need a carry into the seconds.
    auto milliseconds = static_cast<int>((t - static_cast<double>(seconds)) * 1000.0);
    char s[64];
    calendar_text(seconds, s);
    auto* text = static_cast<char*>(heap_alloc(std::strlen(s) + 20));
    if (text == nullptr) e_error(135);
    size_t room = std::strlen(s) + 20;
    switch (form) {
        case 0:
            std::snprintf(text, room, "%.19s.%03d %s", s, milliseconds, s + 20);
            break;
        case 1:
            std::snprintf(text, room, "%.19s.%03d %3s", s, milliseconds, tzname[0]);
            break;
        case 2:
            // Reorders the pieces: "Mar 15 " from 4, "1991" from 20, "12:34:56" from 11.
            std::snprintf(text, room, "%.7s%.4s %.8s.%03d", s + 4, s + 20, s + 11, milliseconds);
            break;
        default:
            break;
    }
    return text;
}

// The year counts from 1900: 15 March 1991 gives 910315, and 15 March 2000 gives 1000315, one
// digit longer.
int32_t u_date_number(epoch_time t) {
    std::tm tm{};
    gmt_of(t, &tm);
    return static_cast<int32_t>(tm.tm_year) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}

// Returns the length written. From 2000 on the year takes three digits, so out needs room for the
// prefix, seven digits and the NUL.
int u_date_stem(epoch_time t, const char* prefix, char* out) {
    std::tm tm{};
    gmt_of(t, &tm);
    out[0] = '\0';
    return std::sprintf(out, "%s%02d%02d%02d", prefix, tm.tm_year, tm.tm_mon + 1, tm.tm_mday);
}

// Takes a span that is not negative and whose seconds fit 32 signed bits; the days then stay
// within 16 bits. 93784.5 gives 1 day, 2 h, 3 min, 4 s and 500 ms.
void u_split_span(double span, span_parts* out) {
    auto whole = static_cast<int32_t>(span);
    out->milliseconds = static_cast<int16_t>((span - whole) * 1000.0);
    auto w = static_cast<uint32_t>(whole);
    out->days = static_cast<int16_t>(w / 86400);
    w %= 86400;
    out->hours = static_cast<int16_t>(w / 3600);
    w %= 3600;
    out->minutes = static_cast<int16_t>(w / 60);
    out->seconds = static_cast<int16_t>(w % 60);
}

void u_stamp_start(int slot) { stamps[slot].start = dos_elapsed_clock(); }
void u_stamp_stop(int slot) { stamps[slot].stop = dos_elapsed_clock(); }

double u_stamp_elapsed(int slot) {
    const stamp_slot& s = stamps[slot];
    return (s.stop.seconds + s.stop.milliseconds / 1000.0) - (s.start.seconds + s.start.milliseconds / 1000.0);
}

void u_reset_stamps() { std::memset(stamps, 0, sizeof stamps); }

double u_log2(uint32_t n) { return n == 0 ? 0.0 : std::log(static_cast<double>(n)) / std::log(2.0); }

// n & (n - 1) clears the lowest set bit: 8 & 7 is 0, but 12 & 11 leaves 8. Zero would pass that
// test and is excluded first.
int16_t u_is_power_of_two(uint32_t n) { return n != 0 && (n & (n - 1)) == 0 ? 1 : 0; }

int32_t u_disk_free_percent(const char* path, int16_t* out_drive) {
    static const char* const drives[] = {"A:", "B:", "C:", "D:", "E:", "F:", "G:"};
    int drive = 0;
    for (int d = 0; d < 7 && path[0] != '\0'; ++d)
        if (strncasecmp(path, drives[d], 2) == 0) {
            drive = d + 1;
            break;
        }
    if (drive == 0) drive = dos_default_drive();
    // Drives count from 1 inside and from 0 for the caller: "c:" gives 3 here and 2 there. It is
    // set before the query, so it holds even when -1 is returned.
    if (out_drive != nullptr) *out_drive = static_cast<int16_t>(drive - 1);
    uint32_t total = 0, available = 0;
    if (!dos_free_clusters(drive, &total, &available) || total == 0) return -1;
    return static_cast<int32_t>((available * 100U) / total);
}

int u_append_whole(FILE* file, const void* bytes, size_t length, long* start) {
    // Without a buffer a full disk shows at fwrite, while the file is still open and can be cut
    // back, and not first at fclose.
    std::setvbuf(file, nullptr, _IONBF, 0);
    errno = 0;
    *start = std::fseek(file, 0, SEEK_END) == 0 ? std::ftell(file) : -1;
    int reason = 0;
    if (*start < 0 || std::fwrite(bytes, 1, length, file) != length) {
        reason = errno != 0 ? errno : EIO;
        if (*start >= 0) std::ignore = dos_chsize(file, *start);
    }
    errno = 0;
    // The file is closed on every path; an earlier write error keeps precedence over one from
    // closing.
    if (std::fclose(file) != 0 && reason == 0) reason = errno != 0 ? errno : EIO;
    return reason;
}

void u_copy_string(char* destination, const char* source) { std::strcpy(destination, source); }

// A source of count or more characters fills the field and leaves no NUL; after a shorter one the
// rest of the field keeps its old bytes.
char* u_copy_field(char* destination, const char* source, int count) {
    for (int i = 0; i < count; ++i) {
        destination[i] = source[i];
        if (source[i] == '\0') break;
    }
    return destination;
}

int u_field_length(const char* field, int count) {
    int n = 0;
    while (n < count && field[n] != '\0') ++n;
    return n;
}

// Names of different length differ: the shorter one's NUL meets a character of
// the other. A text longer than the field counts by the characters the field holds.
int u_compare_field(const char* field, const char* text, int width) {
    auto length = static_cast<int>(std::strlen(text));
    for (int i = 0; i <= length && i < width; ++i) {
        // Compared as signed, so bytes from 128 up sort before plain ASCII.
        auto a = static_cast<signed char>(field[i]);
        auto b = static_cast<signed char>(text[i]);
        if (a != b) return a < b ? -1 : 1;
    }
    return 0;
}

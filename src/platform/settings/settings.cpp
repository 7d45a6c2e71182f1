/*
 * Turns an INI file into the one settings_t that settings() hands out. load_settings picks the
 * file, and load_settings_from puts back the defaults, builds a table that pairs section and key
 * with a setter, and lets ini_parse call on_setting for the pairs it reads. The setters check a
 * value and write straight into the shared object, and the first refusal is kept in parse_state
 * for the error message. Loading therefore belongs before other code relies on the values. The
 * parsers for addresses, times and servers stand apart from the table and are called by its
 * setters.
 */
#include "platform/settings/settings.h"

#include "platform/atlab/board_models.h"

#include <ini.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <vector>

namespace platform {
namespace {

settings_t make_defaults() {
    settings_t s;
    // Drives are indexed by letter, so C: is entry 2. The other defaults are the member
    // initialisers of the structs.
    s.drives.directory['C' - 'A'] = ".";
    return s;
}

// Loads and resets assign to this object in place, so references from settings() and those held by
// the setters stay valid while its values change.
settings_t current = make_defaults();

// Base 0 takes decimal, hexadecimal and octal: 0x240 is 576 and 010 is 8. The whole text must be a
// number between lo and hi, both included; empty text, trailing characters and overflow are
// refused, and out is then left as it was.
bool parse_long(const char* text, long long lo, long long hi, long long& out) {
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) return false;
    out = v;
    return true;
}

// The setter keeps a reference to the field, so the field must outlive it. The cast to T is not
// checked, so lo and hi must lie within what T can hold.
template <typename T>
std::function<bool(const char*)> integer(T& field, long long lo, long long hi) {
    return [&field, lo, hi](const char* v) {
        long long n;
        if (!parse_long(v, lo, hi, n)) return false;
        field = static_cast<T>(n);
        return true;
    };
}

std::function<bool(const char*)> real(double& field, double lo, double hi) {
    return [&field, lo, hi](const char* v) {
        char* end = nullptr;
        double d = std::strtod(v, &end);
        // NaN would pass both range comparisons, since a comparison with it is false; isfinite is
        // what refuses it. Both limits themselves are allowed.
        if (end == v || *end != '\0' || !std::isfinite(d) || d < lo || d > hi) return false;
        field = d;
        return true;
    };
}

// Takes any text, the empty one too, and replaces what was there, so of a key given twice the last
// value stays.
std::function<bool(const char*)> text(std::string& field) {
    return [&field](const char* v) {
        field = v;
        return true;
    };
}

// An http:// address with a host; empty: none.
std::function<bool(const char*)> web_address_text(std::string& field) {
    return [&field](const char* v) {
        // The parts serve only to check the form and are dropped; the field keeps the address as
        // it was written.
        web_address parts;
        if (*v != '\0' && !parse_web_address(v, parts)) return false;
        field = v;
        return true;
    };
}

// A list: every line of the key (its continuation lines, or the key given
// again) adds its words.
std::function<bool(const char*)> list(std::string& field) {
    return [&field](const char* v) {
        // The blank goes only between two texts: "a.ms" and then "b.ms" give "a.ms b.ms", and an
        // empty line adds nothing. Since this appends, the field must be emptied before a file is
        // read again, which load_settings_from does by putting back the defaults.
        if (!field.empty() && *v != '\0') field += ' ';
        field += v;
        return true;
    };
}

std::function<bool(const char*)> flag(bool& field) {
    return [&field](const char* v) {
        // The words are compared exactly, so "Yes" or "on" is refused and the field keeps its
        // value.
        if (!std::strcmp(v, "yes") || !std::strcmp(v, "true") || !std::strcmp(v, "1")) field = true;
        else if (!std::strcmp(v, "no") || !std::strcmp(v, "false") || !std::strcmp(v, "0")) field = false;
        else return false;
        return true;
    };
}

// The setter holds its own copy of the word list, but the list has only pointers to the words, so
// these must outlive it, as string literals do.
template <typename E>
std::function<bool(const char*)> choice(E& field, std::vector<std::pair<const char*, E>> words) {
    return [&field, words](const char* v) {
        for (const auto& [word, value] : words)
            if (!std::strcmp(v, word)) {
                field = value;
                return true;
            }
        return false;
    };
}

// A miniSEED stream NET.STA.LOC.CHA (the location may be empty), kept in
// upper case; an empty value maps nothing.
std::function<bool(const char*)> stream_name(std::string& field) {
    return [&field](const char* v) {
        std::string name;
        int dots = 0;
        for (const char* p = v; *p; ++p) {
            if (*p == '.') ++dots;
            else if (!std::isalnum(static_cast<unsigned char>(*p)) && *p != '-' && *p != '_') return false;
            // The cast to unsigned char is needed because toupper and isalnum are undefined for
            // negative values, which a plain char above 127 can have.
            name += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
        }
        if (!name.empty()) {
            // The positions just after the first and the last dot. For NET.STA..CHA they are 4 and
            // 9 in a name of 12 characters: the next dot is at 7, so the station is not empty, and
            // 9 is short of the end, so neither is the channel. The dot count is tested first, so
            // a name without dots is refused before its positions matter.
            const size_t station = name.find('.') + 1;
            const size_t channel = name.rfind('.') + 1;
            if (dots != 3 || name.find('.', station) == station || channel == name.size()) return false;
        }
        field = name;
        return true;
    };
}

// highpass F [POLES], lowpass F [POLES], bandpass F1 F2 [POLES] or none; the
// corners in Hz, F1 below F2, the poles of each corner even, 2 to 8.
std::function<bool(const char*)> filter_value(filter_setting& field) {
    return [&field](const char* v) {
        std::vector<std::string> words;
        for (const char* p = v; *p;) {
            while (*p == ' ' || *p == '\t') ++p;
            const char* start = p;
            while (*p && *p != ' ' && *p != '\t') ++p;
            if (p > start) words.emplace_back(start, p);
        }
        if (words.empty()) return false;
        // The value is built up in a local and copied to the field only once all of it has passed,
        // so a refused line changes nothing.
        filter_setting f;
        // Set before the shape is known, so "none" counts as given too: source.filter = none
        // beside a highpass corner is refused by load_settings_from.
        f.given = true;
        if (words[0] == "none") {
            if (words.size() != 1) return false;
            field = f;
            return true;
        }
        if (words[0] == "highpass") f.shape = filter_setting::form::highpass;
        else if (words[0] == "lowpass") f.shape = filter_setting::form::lowpass;
        else if (words[0] == "bandpass") f.shape = filter_setting::form::bandpass;
        else return false;
        // The number of words tells whether the poles are there. "bandpass 0.5 10" has corners + 1
        // = 3 words and keeps the default 2 poles; "bandpass 0.5 10 4" has corners + 2 = 4, and
        // its last word is the pole count.
        const size_t corners = f.shape == filter_setting::form::bandpass ? 2 : 1;
        if (words.size() != corners + 1 && words.size() != corners + 2) return false;
        double first = 0.0;
        double second = 0.0;
        if (!real(first, 1e-6, 1e4)(words[1].c_str())) return false;
        // The corners must differ: "bandpass 5 5" is refused, as is a second corner below the
        // first.
        if (corners == 2 && (!real(second, 1e-6, 1e4)(words[2].c_str()) || !(second > first))) return false;
        if (words.size() == corners + 2) {
            long long poles = 0;
            // The range and the even test together leave 2, 4, 6 and 8.
            if (!parse_long(words.back().c_str(), 2, 8, poles) || poles % 2 != 0) return false;
            f.poles = static_cast<int>(poles);
        }
        // The single corner of a low-pass goes into high, that of a high-pass into low; a
        // band-pass fills low with its first corner here and high with its second below.
        if (f.shape == filter_setting::form::lowpass) f.high = first;
        else f.low = first;
        if (corners == 2) f.high = second;
        field = f;
        return true;
    };
}

// Octal permission bits for the files the program creates: never writable by
// others, always readable and writable by their owner.
std::function<bool(const char*)> file_mode(int& field) {
    return [&field](const char* v) {
        char* end = nullptr;
        errno = 0;
        // Base 8 reads 644 and 0644 alike. 0640 passes; 0666 is refused because others could
        // write, and 0444 because the owner could not. The sign is tested apart, since strtol
        // would accept one.
        long mode = std::strtol(v, &end, 8);
        if (errno != 0 || end == v || *end != '\0' || *v == '-' || *v == '+' || mode > 0777 ||
            (mode & S_IWOTH) != 0 || (mode & (S_IRUSR | S_IWUSR)) != (S_IRUSR | S_IWUSR))
            return false;
        field = static_cast<int>(mode);
        return true;
    };
}

// "1991-03-15T12:34:56.789" (the fraction and the seconds optional), always UTC.
bool parse_utc(const char* v, double& out) {
    int y, mo, d, h = 0, mi = 0;
    double s = 0.0;
    int used = 0;
    // The three forms are tried from the longest to the shortest. %n stores how many characters
    // were read but is not counted in the result, and it is reached only when everything before it
    // matched. "1991-03-15T12" fails the first two forms with 4 fields, matches the third with
    // used = 10, and is then refused because a T stands at that position.
    int n = std::sscanf(v, "%4d-%2d-%2dT%2d:%2d:%lf%n", &y, &mo, &d, &h, &mi, &s, &used);
    if (n < 6) {
        used = 0;
        n = std::sscanf(v, "%4d-%2d-%2dT%2d:%2d%n", &y, &mo, &d, &h, &mi, &used);
        if (n < 5) {
            used = 0;
            n = std::sscanf(v, "%4d-%2d-%2d%n", &y, &mo, &d, &used);
            if (n < 3) return false;
        }
    }
    // Anything left after the matched form refuses the value. Seconds may go up to just below 61,
    // which leaves room for a leap second.
    if (v[used] != '\0' || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s < 0.0 || s >= 61.0)
        return false;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    // timegm takes the fields as UTC whatever the local time zone is. tm holds whole seconds only,
    // so the seconds are added afterwards and 56.789 keeps its fraction.
    out = static_cast<double>(timegm(&tm)) + s;
    return true;
}

// "host:port", "host" (the default port) or "[v6 address]:port"; a port of 0
// only where the caller takes one (any free port).
bool parse_server(const std::string& text, std::string& host, uint16_t& port, long long default_port = 18000,
                  long long lowest_port = 1) {
    std::string name, rest;
    if (!text.empty() && text[0] == '[') {
        // "[::1]:18000" gives the name "::1" and the rest ":18000"; the brackets keep the colons
        // of the address apart from the one before the port.
        const size_t close = text.find(']');
        if (close == std::string::npos) return false;
        name = text.substr(1, close - 1);
        rest = text.substr(close + 1);
    } else {
        // Without brackets the first colon ends the name, so a bare "::1" has an empty name and is
        // refused below.
        const size_t colon = text.find(':');
        name = text.substr(0, colon);
        rest = colon == std::string::npos ? "" : text.substr(colon);
    }
    if (name.empty() || name.find_first_of(" \t") != std::string::npos) return false;
    long long number = default_port;
    // What follows the name must be a colon and digits only. The digit test comes before
    // parse_long, which alone would also take a sign or a 0x prefix. With nothing after the name,
    // number stays at the default port.
    if (!rest.empty() && (rest[0] != ':' || rest.size() < 2 || rest.find_first_not_of("0123456789", 1) != std::string::npos ||
                          !parse_long(rest.c_str() + 1, lowest_port, 65535, number)))
        return false;
    // Reached only when both parts are good, so a refused text leaves host and port as they were.
    host = name;
    port = static_cast<uint16_t>(number);
    return true;
}

// [HOST][:PORT] of a listening socket: the loopback and port 18000 where they
// are left out; port 0 lets the system choose one.
bool parse_listen(const std::string& text, std::string& host, uint16_t& port) {
    if (text.empty()) return false;
    std::string value = text.find_first_not_of("0123456789") == std::string::npos ? ":" + text : text;
    if (value[0] == ':') value = "127.0.0.1" + value;
    const size_t colon = value.rfind(':');
    if (colon != std::string::npos && colon > 0 && value.find_first_not_of('0', colon + 1) == std::string::npos &&
        colon + 1 < value.size() && value[colon - 1] != ':') {
        if (!parse_server(value.substr(0, colon), host, port)) return false;
        port = 0;
        return true;
    }
    return parse_server(value, host, port);
}

// The section and key are bare pointers, so what they point to must live as long as the table.
struct setting_def {
    const char* section;
    const char* key;
    std::function<bool(const char*)> set;
};

// The setters hold references into s, so s must stay in place while the table is used. on_setting
// takes the first entry that matches, so a section and key pair belongs in the table once.
std::vector<setting_def> definitions(settings_t& s) {
    std::vector<setting_def> defs = {
        {"board", "model", [&s](const char* v) {
             if (find_board_model(v) == nullptr) return false;
             s.board.model = v;
             return true;
         }},
        {"board", "multiplexer",
         [&s](const char* v) {
             // "none" is the way to get 255; the number 255 itself is inside the range given to
             // parse_long but is refused by the test after it.
             if (!std::strcmp(v, "none")) {
                 s.board.multiplexer = 255;
                 return true;
             }
             long long n;
             if (!parse_long(v, 0, 255, n) || (n != 0 && n != 1 && n != 8)) return false;
             s.board.multiplexer = static_cast<int>(n);
             return true;
         }},
        {"board", "extended_buffers", integer(s.board.extended_buffers, 0, 1000)},
        {"board", "base_address", integer(s.board.base_address, 0, 0xFFFF)},
        {"board", "pacing",
         [&s](const char* v) {
             if (!std::strcmp(v, "realtime")) s.board.pacing = pacing_kind::realtime;
             else if (!std::strcmp(v, "fast")) s.board.pacing = pacing_kind::fast;
             else {
                 char* end = nullptr;
                 double f = std::strtod(v, &end);
                 // Written as a negated range so that NaN, which fails both comparisons, is
                 // refused too. A number both selects the speed pacing and sets its factor: "2.5"
                 // gives pacing_kind::speed with 2.5.
                 if (end == v || *end != '\0' || !(f >= min_speed && f <= max_speed)) return false;
                 s.board.pacing = pacing_kind::speed;
                 s.board.speed = f;
             }
             return true;
         }},
        {"board", "range", [&s](const char* v) {
             if (!std::strcmp(v, "bipolar")) s.board.unipolar = false;
             else if (!std::strcmp(v, "unipolar")) s.board.unipolar = true;
             else return false;
             return true;
         }},
        {"board", "coding",
         choice(s.board.coding,
                {{"model", -1}, {"offset_binary", 0}, {"straight_binary", 1}, {"twos_complement", 2}})},
        {"source", "kind", [&s](const char* v) {
             // strcmp gives 0 for equal texts, so the value is refused only when it differs from
             // all three words.
             if (std::strcmp(v, "synthetic") && std::strcmp(v, "mseed") && std::strcmp(v, "seedlink")) return false;
             s.source.kind = v;
             return true;
         }},
        {"source", "scenario", text(s.source.scenario)},
        {"source", "stations", text(s.source.stations)},
        {"source", "seed", integer(s.source.seed, 0, 0xFFFFFFFFLL)},
        {"source", "end_after", real(s.source.end_after, 0.0, 1e9)},
        {"source", "noise", real(s.source.noise, 0.0, 2047.0)},
        {"source", "velocity", real(s.source.velocity, 0.01, 100.0)},
        {"source", "truth", text(s.source.truth)},
        {"source", "stationxml", text(s.source.stationxml)},
        {"source", "files", list(s.source.files)},
        {"source", "directory", text(s.source.directory)},
        {"source", "pattern", [&s](const char* v) {
             if (*v == '\0') return false;
             s.source.pattern = v;
             return true;
         }},
        {"source", "scale", [&s](const char* v) {
             if (!std::strcmp(v, "auto")) {
                 s.source.scale_auto = true;
                 return true;
             }
             double f = 0.0;
             if (!real(f, 1e-12, 1e12)(v)) return false;
             s.source.scale = f;
             // A number switches auto off again, so when the key is given twice the last line
             // decides.
             s.source.scale_auto = false;
             return true;
         }},
        {"source", "noise_level", real(s.source.noise_level, 0.001, 2047.0)},
        {"source", "calibration_seconds", real(s.source.calibration_seconds, 0.1, 1e6)},
        {"source", "highpass", real(s.source.highpass, 0.0, 1e4)},
        {"source", "filter", filter_value(s.source.filter)},
        {"source", "server", [&s](const char* v) { return parse_server(v, s.source.server_host, s.source.server_port); }},
        {"source", "state", text(s.source.state)},
        {"source", "latency", real(s.source.latency, 0.0, 86400.0)},
        {"source", "timeout", real(s.source.timeout, 1.0, 86400.0)},
        {"source", "status_interval", real(s.source.status_interval, 0.0, 1e9)},
        {"clock", "calendar", choice(s.clock.calendar, {{"system", clock_kind::system}, {"data", clock_kind::data}})},
        {"clock", "start", [&s](const char* v) {
             if (!parse_utc(v, s.clock.start)) return false;
             // Kept beside the time because 0.0 is itself a valid start, the beginning of 1970.
             s.clock.start_given = true;
             return true;
         }},
        {"screen", "presenter",
         choice(s.screen.presenter, {{"auto", presenter_kind::automatic},
                                     {"headless", presenter_kind::headless},
                                     {"window", presenter_kind::window},
                                     {"terminal", presenter_kind::terminal}})},
        {"screen", "snapshot", text(s.screen.snapshot)},
        {"screen", "snapshot_interval", real(s.screen.snapshot_interval, 0.0, 1e9)},
        {"screen", "window_height", integer(s.screen.window_height, 150, 4320)},
        {"keys", "source",
         choice(s.keys.source, {{"terminal", key_source_kind::terminal},
                                {"script", key_source_kind::script},
                                {"none", key_source_kind::none}})},
        {"keys", "script", text(s.keys.script)},
        {"printer", "file", text(s.printer.file)},
        {"restart", "action",
         choice(s.restart.action, {{"exit", restart_kind::exit},
                                   {"program", restart_kind::program},
                                   {"system", restart_kind::system},
                                   {"service", restart_kind::service}})},
        {"log", "copy",
         choice(s.log.copy, {{"none", log_copy_kind::none},
                             {"stderr", log_copy_kind::stderr_lines},
                             {"journal", log_copy_kind::journal}})},
        {"faults", "driver_missing", flag(s.faults.driver_missing)},
        {"faults", "board_missing", flag(s.faults.board_missing)},
        {"faults", "board_info_failure", flag(s.faults.board_info_failure)},
        {"faults", "overflow_after", integer(s.faults.overflow_after, 0, 0xFFFFFFFFLL)},
        {"faults", "timeout_after", integer(s.faults.timeout_after, 0, 0xFFFFFFFFLL)},
        {"faults", "bank_switch_every", integer(s.faults.bank_switch_every, 0, 0xFFFFFFFFLL)},
        {"faults", "fail_allocation", integer(s.faults.fail_allocation, 0, 1LL << 62)},
        {"faults", "free_disk_percent", integer(s.faults.free_disk_percent, -1, 100)},
        {"faults", "disk_full_after", integer(s.faults.disk_full_after, 0, 0xFFFFFFFFLL)},
        {"faults", "store_status", integer(s.faults.store_status, 0, 11)},
        {"faults", "store_operation", [&s](const char* v) {
             // The value must be one of these words exactly; another one is an error in the file
             // instead of a fault that silently does not occur.
             static const char* const ops[] = {"initialize", "new_heap", "set_size", "write", "read"};
             for (const char* op : ops)
                 if (!std::strcmp(v, op)) {
                     s.faults.store_operation = v;
                     return true;
                 }
             return false;
         }},
        {"faults", "store_after", integer(s.faults.store_after, 0, 0xFFFFFFFFLL)},
        {"diagnostics", "report", text(s.diagnostics.report)},
        {"diagnostics", "report_every", integer(s.diagnostics.report_every, 0, 0xFFFFFFFFLL)},
        {"board", "kind", [&s](const char* v) {
             if (std::strcmp(v, "virtual") && std::strcmp(v, "comedi")) return false;
             s.board.kind = v;
             return true;
         }},
        {"drives", "file_mode", file_mode(s.drives.file_mode)},
        {"comedi", "device", text(s.comedi.device)},
        {"comedi", "subdevice", integer(s.comedi.subdevice, -1, 255)},
        {"comedi", "range", integer(s.comedi.range, 0, 255)},
        {"comedi", "aref", choice(s.comedi.aref, {{"ground", 0}, {"common", 1}, {"diff", 2}})},
        {"archive", "directory", text(s.archive.directory)},
        {"archive", "record_length", choice(s.archive.record_length, {{"512", 512}, {"4096", 4096}})},
        {"archive", "flush_seconds", real(s.archive.flush_seconds, 0.01, 3600.0)},
        {"archive", "keep_days", integer(s.archive.keep_days, 0, 100000)},
        {"archive", "min_free_percent", integer(s.archive.min_free_percent, 0, 99)},
        {"export", "directory", text(s.exports.directory)},
        {"export", "record_length", choice(s.exports.record_length, {{"512", 512}, {"4096", 4096}})},
        {"alert", "command", text(s.alert.command)},
        {"alert", "timeout_seconds", real(s.alert.timeout_seconds, 0.01, 86400.0)},
        {"seedlink", "listen",
         [&s](const char* v) { return parse_listen(v, s.seedlink.listen_host, s.seedlink.listen_port); }},
        {"seedlink", "ring_minutes", real(s.seedlink.ring_minutes, 0.1, 10080.0)},
        {"seedlink", "max_clients", integer(s.seedlink.max_clients, 1, 1000)},
        {"alert", "webhook", web_address_text(s.alert.webhook)},
        {"alert", "webhook_attempts", integer(s.alert.webhook_attempts, 1, 100)},
        {"web", "listen", [&s](const char* v) { return parse_server(v, s.web.host, s.web.port, 8080, 0); }},
        {"web", "access", text(s.web.access)},
        {"refine", "enabled", flag(s.refine.enabled)},
        {"refine", "model", text(s.refine.model)},
    };
    for (int c = 0; c < 128; ++c) {
        // Static, because the table keeps pointers to these names after the loop has ended. Later
        // calls write the same texts again. The longest, "channel127", takes 11 bytes with its end
        // mark, so 12 are enough.
        static char names[128][12];
        std::snprintf(names[c], sizeof names[c], "channel%d", c);
        defs.push_back({"source", names[c], stream_name(s.source.channel_stream[c])});
        static char filters[128][12];
        std::snprintf(filters[c], sizeof filters[c], "filter%d", c);
        defs.push_back({"source", filters[c], filter_value(s.source.channel_filter[c])});
    }
    // One key for each letter from A to Z, two bytes with the end mark. on_setting compares keys
    // without regard to case, so "c" maps the same drive as "C".
    for (int d = 0; d < 26; ++d) {
        static char letters[26][2];
        letters[d][0] = static_cast<char>('A' + d);
        letters[d][1] = '\0';
        defs.push_back({"drives", letters[d], text(s.drives.directory[d])});
    }
    return defs;
}

// What on_setting needs across calls, passed through the parser's user pointer: the table, and the
// key and reason of the first refusal, both empty while there is none.
struct parse_state {
    std::vector<setting_def> defs;
    std::string error_key;
    std::string error_kind;
};

// Called by ini_parse with a section, a key and its value; 1 accepts the pair and 0 marks its line
// as failed. The section must match exactly but the key in either case, so Model is found under
// [board] but not under [Board].
int on_setting(void* user, const char* section, const char* name, const char* value) {
    auto* st = static_cast<parse_state*>(user);
    for (const auto& d : st->defs) {
        if (std::strcmp(d.section, section) == 0 && strcasecmp(d.key, name) == 0) {
            if (d.set(value)) return 1;
            // ini_parse reports the first failing line, so a later refusal must not replace the
            // key and reason that belong to it.
            if (st->error_key.empty()) {
                st->error_key = std::string(section) + "." + name;
                st->error_kind = std::string("bad value \"") + value + "\"";
            }
            return 0;
        }
    }
    if (st->error_key.empty()) {
        st->error_key = std::string(section) + "." + name;
        st->error_kind = "unknown key";
    }
    return 0;
}

void apply_defaults(settings_t& s) { s = make_defaults(); }

}  // namespace

settings_t& settings() { return current; }

// The address is filled in as the text is read, so after a false result it can be half written and
// must not be used.
bool parse_web_address(const std::string& text, web_address& address) {
    constexpr const char scheme[] = "http://";
    if (text.compare(0, sizeof scheme - 1, scheme) != 0) return false;
    const std::string rest = text.substr(sizeof scheme - 1);
    const size_t path = rest.find_first_of("/?");
    std::string authority = rest.substr(0, path);
    address.target = path == std::string::npos ? "/" : rest.substr(path);
    if (address.target[0] == '?') address.target = "/" + address.target;
    address.port = "80";
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) return false;
        address.host = authority.substr(1, close - 1);
        authority = authority.substr(close + 1);
        // After the closing bracket only a port or nothing may follow.
        if (!authority.empty() && authority[0] != ':') return false;
    } else {
        address.host = authority.substr(0, authority.find(':'));
        authority = authority.find(':') == std::string::npos ? "" : authority.substr(authority.find(':'));
    }
    if (!authority.empty()) {
        address.port = authority.substr(1);
        // The length and digit tests come before stoi, which would throw on an empty, non-numeric
        // or far too large text. A colon without a port is refused; 65535 is the highest port.
        if (address.port.empty() || address.port.size() > 5 ||
            address.port.find_first_not_of("0123456789") != std::string::npos || std::stoi(address.port) > 65535)
            return false;
    }
    // Nothing that would end the request line early.
    const auto blank = [](const std::string& part) {
        // Catches the blank and the control characters, line ends among them. Without the cast,
        // bytes above 127 could be negative and would count as blank too.
        return std::any_of(part.begin(), part.end(), [](char c) { return static_cast<unsigned char>(c) <= ' '; });
    };
    // An @ in the host means a user name or password was put before it, a form that is not taken.
    return !address.host.empty() && address.host.find('@') == std::string::npos && !blank(address.host) &&
           !blank(address.target);
}

void reset_settings() { apply_defaults(current); }

std::string load_settings_from(const std::string& file) {
    // Keys the file leaves out get their defaults, and nothing of an earlier load remains, which
    // the appending source.files key depends on.
    apply_defaults(current);
    // The table is bound to current itself, so accepted values take effect as they are read, even
    // if a later line fails.
    parse_state st{definitions(current), {}, {}};
    // The parser's line buffer grows to the longest line instead of cutting
    // it, so that a value of any length (a long list of files) stays whole.
    ini_use_stack = false;
    // Growing needs the buffer on the heap, hence the line above, and the limit below must be
    // raised too, since the buffer does not grow past it. All three must be set before ini_parse
    // runs.
    ini_allow_realloc = true;
    ini_max_line = std::numeric_limits<int>::max();
    int line = ini_parse(file.c_str(), on_setting, &st);
    // ini_parse gives a negative number when the file cannot be opened, the number of the first
    // failing line when one fails, and 0 when all went well.
    if (line < 0) return "platform settings " + file + ": cannot be read";
    if (line > 0) {
        // A failing line with no key recorded did not get as far as on_setting: it is neither a
        // section nor a key with a value.
        if (st.error_key.empty()) return "platform settings " + file + ", line " + std::to_string(line) + ": syntax error";
        return "platform settings " + file + ", line " + std::to_string(line) + ", key " + st.error_key + ": " +
               st.error_kind;
    }
    // Checked after the whole file is read, because the two keys may come in either order. A
    // highpass of 0 is off and does not clash; the filters of single channels are not part of this
    // test.
    if (current.source.highpass > 0.0 && current.source.filter.given)
        return "platform settings " + file + ": source.highpass and source.filter are both given; give one";
    // Set last, so a name here means that the file was read and passed every check.
    current.file = file;
    return {};
}

std::string load_settings() {
    // An empty variable counts as unset. A file named here must be readable: if it is not, the
    // error is returned and PLATFORM.INI is not tried.
    const char* named = std::getenv("QUAKREC_PLATFORM");
    if (named != nullptr && *named != '\0') return load_settings_from(named);
    // Opened only to see whether it is there, since load_settings_from would report a missing file
    // as an error, while here its absence just means the defaults.
    FILE* f = std::fopen("PLATFORM.INI", "r");
    if (f != nullptr) {
        std::fclose(f);
        return load_settings_from("PLATFORM.INI");
    }
    apply_defaults(current);
    return {};
}

}  // namespace platform

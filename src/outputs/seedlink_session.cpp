/*
 * Turns the command lines of one SeedLink client into answers and, at the end of the handshake,
 * into a table of wishes that tells which records the client is to get. Each line goes through
 * command(), which appends its answers to a list and touches no socket. STATION opens a request,
 * and SELECT, DATA and TIME fill in the latest one. begin_transfer() then resolves the requests
 * against the stations of the view, and from there on wants() is asked record by record. The
 * protocol version, 3 or 4, decides the syntax of commands, the wording of errors and the form of
 * INFO answers.
 */
#include "outputs/seedlink_session.h"

#include <libmseed.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "platform/atlab/seedlink_packet.h"

namespace outputs {

namespace {

namespace packets = platform::seedlink;
using json = nlohmann::json;

// Bounds on what one connection may ask for.
constexpr size_t most_station_requests = 256;
// Holds for one station request, summed over its SELECT commands.
constexpr size_t most_selectors = 64;
// Used both as the record length given to libmseed and as the step by which its output is cut up
// again, so the two cannot drift apart.
constexpr int info_record_length = 512;

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Runs of blanks and tabs count as one separator, and those at either end vanish, so a blank line
// gives no words at all.
std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> words;
    size_t at = 0;
    while (at < line.size()) {
        const size_t from = line.find_first_not_of(" \t", at);
        if (from == std::string::npos) break;
        const size_t to = line.find_first_of(" \t", from);
        words.push_back(line.substr(from, to == std::string::npos ? std::string::npos : to - from));
        at = to == std::string::npos ? line.size() : to;
    }
    return words;
}

// Takes bare digits only: a sign, a prefix such as 0x, an empty text or more than 16 characters is
// refused. After a failure the value may hold the digits read so far, so callers must not use it
// then.
bool parse_digits(const std::string& text, int base, uint64_t& value) {
    if (text.empty() || text.size() > 16) return false;
    value = 0;
    for (char c : text) {
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (digit < 0 || digit >= base) return false;
        const uint64_t before = value;
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
        if (value / static_cast<uint64_t>(base) != before) return false;
    }
    return true;
}

// Gives seconds since 1970 in UTC. The day is checked against 31 and not against the month; timegm
// carries the excess over, so 31 April becomes 1 May. Seconds up to just below 61 let a leap
// second through, which lands in the next minute. The test on the seconds is written as a negation
// so that NaN fails it too.
bool civil_time(int year, int month, int day, int hour, int minute, double second, double& out) {
    if (year < 1900 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
        minute < 0 || minute > 59 || !(second >= 0.0 && second < 61.0))
        return false;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    out = static_cast<double>(timegm(&tm)) + second;
    return true;
}

// Protocol 4: 2020-10-01T00:00:00.5Z (the fraction and the Z may be left out).
bool parse_iso_time(const std::string& text, double& out) {
    int year, month, day, hour, minute, second, used = 0;
    // A %2d also accepts a single digit, so the count of characters read must be 19, the length of
    // 2020-10-01T00:00:00, to insist on full-width fields.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second, &used) !=
            6 ||
        used != 19)
        return false;
    std::string rest = text.substr(static_cast<size_t>(used));
    if (!rest.empty() && (rest.back() == 'Z' || rest.back() == 'z')) rest.pop_back();
    double fraction = 0.0;
    if (!rest.empty()) {
        // What is left after the Z must be a point and one to nine digits. For 00:00:00.5Z the
        // rest is ".5", which becomes "0.5" and so half a second.
        if (rest[0] != '.' || rest.size() < 2 || rest.size() > 10 ||
            rest.find_first_not_of("0123456789", 1) != std::string::npos)
            return false;
        fraction = std::strtod(("0" + rest).c_str(), nullptr);
    }
    return civil_time(year, month, day, hour, minute, second + fraction, out);
}

// Protocol 3: 2020,10,01,00,00,00.
bool parse_comma_time(const std::string& text, double& out) {
    int year, month, day, hour, minute, second, used = 0;
    // Comparing the characters read with the length of the text refuses anything after the
    // seconds, fractions included. Fields with fewer digits pass, so 2020,1,1,0,0,0 is accepted.
    if (std::sscanf(text.c_str(), "%4d,%2d,%2d,%2d,%2d,%2d%n", &year, &month, &day, &hour, &minute, &second, &used) !=
            6 ||
        static_cast<size_t>(used) != text.size())
        return false;
    return civil_time(year, month, day, hour, minute, second, out);
}

// Splits at the floor, so that a time before 1970 still gets a positive fraction: -0.25 is second
// -1 and fraction .75. The layout must not yield more than 63 characters, and decimals must be at
// least 1 for the result to make sense.
std::string format_time(double t, const char* layout, int decimals) {
    const double whole = std::floor(t);
    const auto seconds = static_cast<time_t>(whole);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char date[64];
    std::strftime(date, sizeof date, layout, &tm);
    long long scale = 1;
    for (int i = 0; i < decimals; ++i) scale *= 10;
    // The fraction is cut, not rounded: 12.34567 with 4 decimals gives 3456. The upper bound keeps
    // a product that rounds up to the scale from printing one digit too many, since nothing would
    // carry into the seconds.
    const long long fraction =
        std::min(static_cast<long long>(std::floor((t - whole) * static_cast<double>(scale))), scale - 1);
    char text[96];
    std::snprintf(text, sizeof text, "%s.%0*lld", date, decimals, fraction);
    return text;
}

std::string xml_time(double t) { return format_time(t, "%Y/%m/%d %H:%M:%S", 4); }
std::string iso_time(double t) { return format_time(t, "%Y-%m-%dT%H:%M:%S", 6) + "Z"; }

// Makes text fit for XML content and for attributes in double quotes. Control characters and all
// bytes outside ASCII are dropped, so the result may be shorter than the name it came from.
std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default:
                if (static_cast<unsigned char>(c) >= ' ' && static_cast<unsigned char>(c) < 0x7F) out += c;
        }
    }
    return out;
}

bool has_wildcard(const std::string& pattern) { return pattern.find_first_of("*?") != std::string::npos; }

// Protocol 3 location codes: two characters, blank (or '-') for none.
std::string location_field(const std::string& location) {
    // Both sides of a comparison pass through here, so an empty code, "--" and two blanks become
    // the same field, and "1" becomes "1 ". Longer codes are cut to two characters.
    std::string field = location.substr(0, 2);
    for (char& c : field)
        if (c == '-') c = ' ';
    field.resize(2, ' ');
    return field;
}

// Compares position by position without regard to case, with '?' standing for exactly one
// character. Unlike seedlink_matches() it knows no '*', and texts of different length never match.
bool characters_match(const std::string& pattern, const std::string& text) {
    if (pattern.size() != text.size()) return false;
    for (size_t i = 0; i < pattern.size(); ++i)
        if (pattern[i] != '?' &&
            std::toupper(static_cast<unsigned char>(pattern[i])) != std::toupper(static_cast<unsigned char>(text[i])))
            return false;
    return true;
}

// Callback that libmseed runs for each finished record. The records end up back to back in one
// string, which info_packets_v3() cuts apart again.
void collect_record(char* record, int length, void* handler_data) {
    static_cast<std::string*>(handler_data)->append(record, static_cast<size_t>(length));
}

// The XML of a protocol 3 INFO answer as "SLINFO" packets of miniSEED log records.
std::vector<std::string> info_packets_v3(const std::string& xml) {
    MSRecord* msr = msr_init(nullptr);
    if (msr == nullptr) return {};
    std::strcpy(msr->station, "INFO");
    std::strcpy(msr->channel, "INF");
    msr->dataquality = 'D';
    msr->reclen = info_record_length;
    msr->encoding = DE_ASCII;
    msr->byteorder = 1;
    msr->sequence_number = 1;
    // A copy is made because libmseed takes the samples through a pointer to writable memory. It
    // has to outlive the call to msr_pack.
    std::string text = xml;
    msr->datasamples = text.data();
    msr->numsamples = static_cast<int64_t>(text.size());
    msr->sampletype = 'a';
    std::string records;
    int64_t packed = 0;
    // The flush flag (the 1) makes libmseed write the last, partly filled record as well; without
    // it the end of the XML would be lost. On failure the count is -1, the loop below does not run
    // and the answer is empty.
    const int count = msr_pack(msr, collect_record, &records, &packed, 1, 0);
    // msr_free also frees the sample buffer, which here belongs to the string, so the pointer must
    // be cleared first.
    msr->datasamples = nullptr;
    msr_free(&msr);
    std::vector<std::string> out;
    // The flag in the header says whether more packets follow: with three records it is true,
    // true, false, and this is how the client finds the end of the answer.
    for (int i = 0; i < count; ++i)
        out.push_back(packets::v3_info_header(i + 1 < count) +
                      records.substr(static_cast<size_t>(i) * info_record_length, info_record_length));
    return out;
}

}  // namespace

bool seedlink_matches(const std::string& pattern, const std::string& text) {
    // Iterative glob with one step back to the last '*'.
    size_t p = 0, t = 0, star = std::string::npos, resume = 0;
    // Only the last '*' is ever retried; an earlier one need not take more, as the later one can
    // absorb the same characters. For "*HZ" against "BHHZ" the star first takes nothing, then "B";
    // H matches, but Z meets the second H, so the star is widened to "BH", and HZ fits the rest.
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || std::toupper(static_cast<unsigned char>(pattern[p])) ==
                                                            std::toupper(static_cast<unsigned char>(text[t])))) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (star != std::string::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The text is used up here, so the pattern matches only if nothing but stars was left of it.
    // An empty text therefore matches "" and "*" but not "?".
    return p == pattern.size();
}

// In batch mode a client expects no acknowledgements, so both this and error() stay silent.
// Answers that carry data, such as those of HELLO, INFO and CAT, are pushed directly and still go
// out.
void seedlink_session::ok(std::vector<std::string>& answer) {
    if (!batch_) answer.push_back("OK\r\n");
}

// Protocol 3 has no room for a reason, so its clients get the bare word and the code and
// description are dropped.
void seedlink_session::error(std::vector<std::string>& answer, const char* code, const std::string& description) {
    if (batch_) return;
    answer.push_back(version_ >= 4 ? std::string("ERROR ") + code + " " + description + "\r\n"
                                   : std::string("ERROR\r\n"));
}

// Returns the answer itself rather than going through error(), so it is given even in batch mode.
// Once the phase is closed, command() ignores whatever else arrives.
std::string seedlink_session::refuse_long_line() {
    phase_ = phase::closed;
    return version_ >= 4 ? "ERROR LIMIT command line longer than 255 characters\r\n" : "ERROR\r\n";
}

void seedlink_session::command(const std::string& line, const seedlink_view& view, std::vector<std::string>& answer) {
    const std::vector<std::string> words = words_of(line);
    if (words.empty() || phase_ == phase::closed) return;
    const std::string verb = upper(words[0]);
    // BYE and INFO are handled before the phase is checked and so work during data transfer too.
    // Every other command is dropped without an answer once the handshake is over.
    if (verb == "BYE") {
        phase_ = phase::closed;
        return;
    }
    if (verb == "INFO") {
        info(words, view, answer);
        return;
    }
    if (phase_ != phase::handshake) return;
    if (verb == "HELLO") {
        hello(answer);
        return;
    }
    // HELLO and INFO return before this point and do not count as a first command. Anything else
    // does, even if it is then refused, so SLPROTO gets one try: after an unsupported version a
    // second SLPROTO is answered as unexpected.
    const bool first = !spoken_;
    spoken_ = true;
    if (verb == "SLPROTO") {
        if (!first) return error(answer, "UNEXPECTED", "SLPROTO must come before any other command but HELLO");
        if (words.size() != 2) return error(answer, "ARGUMENTS", "SLPROTO takes one version");
        if (words[1] == "4.0" || words[1] == "4") version_ = 4;
        else if (words[1] != "3.0" && words[1] != "3.1" && words[1] != "3")
            return error(answer, "UNSUPPORTED", "protocol " + words[1] + " is not supported");
        return ok(answer);
    }
    if (verb == "USERAGENT") {
        agent_.clear();
        for (size_t i = 1; i < words.size(); ++i) agent_ += (i > 1 ? " " : "") + words[i];
        return ok(answer);
    }
    if (verb == "STATION") return station(words, answer);
    if (verb == "SELECT") return select(words, answer);
    if (verb == "DATA") return data(words, false, view, answer);
    // The end of the handshake gets no acknowledgement; what follows is the packets themselves.
    if (verb == "END") return begin_transfer(false, view);
    if (verb == "ENDFETCH" && version_ >= 4) return begin_transfer(true, view);
    // In version 4 these commands fall through to the refusal at the end.
    if (version_ < 4) {
        if (verb == "FETCH") return data(words, true, view, answer);
        if (verb == "TIME") return time_window(words, view, answer);
        if (verb == "CAPABILITIES") return ok(answer);
        if (verb == "BATCH") {
            // The acknowledgement must come before the flag is set, because ok() says nothing in
            // batch mode.
            ok(answer);
            batch_ = true;
            return;
        }
        if (verb == "CAT") {
            std::string list;
            for (const seedlink_station& st : view.stations) {
                char entry[64];
                std::snprintf(entry, sizeof entry, "%-2s %-5s %s\r\n", st.network.c_str(), st.station.c_str(),
                              st.station.c_str());
                list += entry;
            }
            answer.push_back(list + "END\r\n");
            return;
        }
    }
    if (verb == "AUTH") return error(answer, "UNSUPPORTED", "authentication is not supported");
    error(answer, "UNSUPPORTED", "command not recognized");
}

// Sent as one answer of two lines, the software with its capabilities and then the organization.
// It offers both protocols, as the client usually asks before it has chosen one.
void seedlink_session::hello(std::vector<std::string>& answer) {
    answer.push_back("SeedLink v4.0 (" + identity_.software + ") :: SLPROTO:3.1 SLPROTO:4.0 CAP TIME\r\n" +
                     identity_.organization + "\r\n");
}

void seedlink_session::station(const std::vector<std::string>& words, std::vector<std::string>& answer) {
    std::string pattern;
    if (version_ >= 4) {
        if (words.size() != 2) return error(answer, "ARGUMENTS", "STATION takes one station ID pattern");
        pattern = upper(words[1]);
    } else {
        if (words.size() < 2 || words.size() > 3)
            return error(answer, "ARGUMENTS", "STATION takes a station and a network");
        // Protocol 3 names the station first and the network second, while IDs are NET_STA, so
        // "STATION ABC XX" becomes XX_ABC. Without a network the pattern is *_ABC, which counts as
        // a wildcard when data() looks at sequence numbers.
        pattern = (words.size() == 3 ? upper(words[2]) : std::string("*")) + "_" + upper(words[1]);
    }
    if (requests_.size() >= most_station_requests) return error(answer, "LIMIT", "too many STATION commands");
    // A SELECT before the first STATION has made a catch-all request through current_request(). It
    // is dropped here, or it would match every station ahead of the named ones. From now on DATA
    // and TIME only note their wishes, and END starts the transfer.
    if (!multi_station_) requests_.clear();
    multi_station_ = true;
    request r;
    r.station_pattern = pattern;
    requests_.push_back(r);
    ok(answer);
}

// Lets a client that never sends STATION work on a request for all stations. The reference points
// into the vector and is good only until the next request is added.
seedlink_session::request& seedlink_session::current_request() {
    if (requests_.empty()) {
        request every;
        every.station_pattern = "*";
        requests_.push_back(every);
    }
    return requests_.back();
}

void seedlink_session::select(const std::vector<std::string>& words, std::vector<std::string>& answer) {
    request& r = current_request();
    if (words.size() == 1) {
        if (version_ >= 4) return error(answer, "ARGUMENTS", "empty SELECT is not allowed in v4");
        // In protocol 3 a bare SELECT takes back all earlier selectors, which selects every stream
        // again.
        r.selectors.clear();
        return ok(answer);
    }
    // The selectors are gathered here first, so that one bad pattern leaves the request as it was
    // instead of half changed.
    std::vector<selector> added;
    for (size_t i = 1; i < words.size(); ++i) {
        std::string text = upper(words[i]);
        selector s;
        if (!text.empty() && text[0] == '!') {
            s.exclude = true;
            text.erase(0, 1);
        }
        if (version_ >= 4) {
            // The filter has to be cut off before the point is looked for, or it would become part
            // of the format. "ABC.2D:NATIVE" leaves stream ABC and format "2D*". The star added to
            // the format lets a plain "2" match "2D" as well.
            const size_t colon = text.find(':');
            if (colon != std::string::npos) {
                const std::string filter = text.substr(colon + 1);
                if (s.exclude || (filter != "NATIVE" && filter != "3"))
                    return error(answer, "ARGUMENTS", "filter " + filter + " not supported");
                text.erase(colon);
            }
            const size_t dot = text.find('.');
            s.stream = text.substr(0, dot);
            s.format = dot == std::string::npos ? "*" : text.substr(dot + 1) + "*";
            if (s.stream.empty()) return error(answer, "ARGUMENTS", "no stream pattern in " + words[i]);
        } else {
            const size_t dot = text.find('.');
            const std::string codes = text.substr(0, dot);
            s.format = dot == std::string::npos ? "?" : text.substr(dot + 1);
            const bool good_codes =
                !codes.empty() && codes.size() <= 5 &&
                codes.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789?-") == std::string::npos;
            if (!good_codes || s.format.size() != 1) return error(answer, "ARGUMENTS", "bad selector " + words[i]);
            // Up to three characters are a channel, filled up with '?', so "BH" becomes "BH?" for
            // any location. With four or five, the last three are the channel and those before
            // them the location: "00BHZ" gives 00 and BHZ, "--BHZ" the blank location.
            if (codes.size() <= 3) {
                s.stream = codes + std::string(3 - codes.size(), '?');
            } else {
                s.any_location = false;
                s.location = location_field(codes.substr(0, codes.size() - 3));
                s.stream = codes.substr(codes.size() - 3);
            }
        }
        added.push_back(s);
    }
    if (r.selectors.size() + added.size() > most_selectors) return error(answer, "LIMIT", "too many SELECT patterns");
    r.selectors.insert(r.selectors.end(), added.begin(), added.end());
    ok(answer);
}

void seedlink_session::data(const std::vector<std::string>& words, bool fetch, const seedlink_view& view,
                            std::vector<std::string>& answer) {
    const char* name = fetch ? "FETCH" : "DATA";
    if (words.size() > (version_ >= 4 ? 4u : 3u))
        return error(answer, "ARGUMENTS", std::string("too many arguments of ") + name);
    // Everything is read into a request of its own and copied only once all of it is valid, so a
    // refused command does not disturb wishes noted earlier.
    request wanted;
    if (words.size() >= 2) {
        const std::string first = upper(words[1]);
        if (version_ >= 4 && first == "ALL") {
            // The sequence number is decimal in version 4 and hexadecimal, at most six digits, in
            // version 3: "00001A" is 26 there.
            wanted.start = start_kind::all;
        } else if (parse_digits(first, version_ >= 4 ? 10 : 16, wanted.sequence) &&
                   (version_ >= 4 || first.size() <= 6)) {
            wanted.start = start_kind::sequence;
        } else {
            return error(answer, "ARGUMENTS", "bad sequence number " + words[1]);
        }
    }
    for (size_t i = 2; i < words.size(); ++i) {
        double t = 0.0;
        const bool good = version_ >= 4 ? parse_iso_time(words[i], t) : parse_comma_time(words[i], t);
        if (!good) return error(answer, "ARGUMENTS", "bad time " + words[i]);
        (i == 2 ? wanted.from_time : wanted.to_time) = t;
    }
    if (wanted.to_time <= wanted.from_time) return error(answer, "ARGUMENTS", "the time window ends before it begins");
    request& r = current_request();
    // Each station counts its own records, so one number cannot mark a place in several stations.
    if (wanted.start == start_kind::sequence && has_wildcard(r.station_pattern))
        return error(answer, "ARGUMENTS", "using sequence number with station wildcard is not supported");
    // Copied field by field, because the station pattern and the selectors already given must
    // stay.
    r.start = wanted.start;
    r.sequence = wanted.sequence;
    r.from_time = wanted.from_time;
    r.to_time = wanted.to_time;
    r.fetch = fetch;
    r.given = true;
    // Without a STATION command there is no END to wait for, and the first packet takes the place
    // of the acknowledgement.
    if (!multi_station_) return begin_transfer(fetch, view);
    ok(answer);
}

void seedlink_session::time_window(const std::vector<std::string>& words, const seedlink_view& view,
                                   std::vector<std::string>& answer) {
    if (words.size() < 2 || words.size() > 3) return error(answer, "ARGUMENTS", "TIME takes a begin and an end time");
    double from = 0.0, to = std::numeric_limits<double>::infinity();
    if (!parse_comma_time(words[1], from) || (words.size() == 3 && !parse_comma_time(words[2], to)) || to <= from)
        return error(answer, "ARGUMENTS", "bad time window");
    request& r = current_request();
    // Starts from the oldest record held and leaves the choice to the times, since the client
    // names no sequence number. A missing end time stays infinite, which windows_end() takes as a
    // transfer without an end.
    r.start = start_kind::all;
    r.from_time = from;
    r.to_time = to;
    r.given = true;
    if (!multi_station_) return begin_transfer(false, view);
    ok(answer);
}

// An exclusion wins wherever it stands in the list. With no including selector everything not
// excluded is taken, so "!LOG" alone means all but LOG. An including one that can match nothing
// still counts: "BHZ.E" alone selects no stream, as the records here are of type D.
bool seedlink_session::selected(const request& r, const seedlink_stream& s) const {
    bool included = false, any_include = false;
    for (const selector& sel : r.selectors) {
        bool match;
        if (version_ >= 4) {
            match = seedlink_matches(sel.stream, s.id) && seedlink_matches(sel.format, "2D");
        } else {
            match = characters_match(sel.stream, s.channel) &&
                    (sel.any_location || characters_match(sel.location, location_field(s.location))) &&
                    (sel.format == "?" || sel.format == "D");
        }
        if (sel.exclude && match) return false;
        if (!sel.exclude) {
            any_include = true;
            included = included || match;
        }
    }
    return included || !any_include;
}

uint64_t seedlink_session::first_sequence(const request& r, const seedlink_station& st) const {
    switch (r.start) {
        case start_kind::all: return 0;
        case start_kind::next: return st.next_sequence;
        case start_kind::sequence: break;
    }
    // A number beyond the next record is pulled back to it, so such a client gets the next record
    // instead of waiting for the count to catch up.
    if (version_ >= 4) return std::min(r.sequence, st.next_sequence);
    // Protocol 3 numbers are the full ones modulo M, so the latest full number not above the next
    // one that fits is taken. If the next is 2M+5, a request for 3 gives back = 2 and 2M+3; one
    // for 7 gives back = M-2 and M+7, on the lap before. Where that would fall below zero, the
    // transfer starts at 0.
    const uint64_t back = (st.next_sequence - r.sequence) % packets::v3_sequence_modulus;
    return back <= st.next_sequence ? st.next_sequence - back : 0;
}

void seedlink_session::begin_transfer(bool dialup, const seedlink_view& view) {
    // The wishes run parallel to the stations and streams of the view, so wants() must be called
    // with indexes in that same order.
    wishes_.assign(view.stations.size(), {});
    for (size_t s = 0; s < view.stations.size(); ++s) {
        const seedlink_station& st = view.stations[s];
        for (const request& r : requests_) {
            if (!seedlink_matches(r.station_pattern, st.id)) continue;
            seedlink_wish& w = wishes_[s];
            w.wanted = true;
            for (const seedlink_stream& stream : st.streams) w.streams.push_back(selected(r, stream));
            w.from_sequence = first_sequence(r, st);
            w.from_time = r.from_time;
            w.to_time = r.to_time;
            // The mode belongs to the connection, not the station: one request made with FETCH and
            // used for a station turns the whole transfer into dial-up.
            dialup = dialup || r.fetch;
            // The first request that matches a station decides alone, in the order of the STATION
            // commands. Narrow patterns must therefore come before wide ones to have an effect.
            break;
        }
    }
    phase_ = dialup ? phase::dialup : phase::realtime;
}

// A record is wanted if it overlaps the time window and is then sent whole. For a window from 10
// to 20, one from 9 to 12 passes, while those from 8 to 10 and from 20 to 22 do not. An index
// outside the table means no.
bool seedlink_session::wants(size_t station, size_t stream, uint64_t sequence, double start, double end) const {
    if (station >= wishes_.size()) return false;
    const seedlink_wish& w = wishes_[station];
    return w.wanted && stream < w.streams.size() && w.streams[stream] && sequence >= w.from_sequence &&
           end > w.from_time && start < w.to_time;
}

// True only if at least one station is wanted and each wanted one has a finite end time. A single
// open-ended station keeps the transfer going for good.
bool seedlink_session::windows_end() const {
    bool any = false;
    for (const seedlink_wish& w : wishes_) {
        if (!w.wanted) continue;
        if (!std::isfinite(w.to_time)) return false;
        any = true;
    }
    return any;
}

void seedlink_session::info(const std::vector<std::string>& words, const seedlink_view& view,
                            std::vector<std::string>& answer) {
    if (version_ >= 4) {
        bool failed = false;
        const std::string text = info_v4(words, view, failed);
        // The size in the header is that of the JSON in bytes, so the text must be complete before
        // the header is made. An INFO packet belongs to no station, hence sequence 0 and the empty
        // name.
        answer.push_back(packets::v4_header('J', failed ? 'E' : 'I', static_cast<uint32_t>(text.size()), 0, "") + text);
        return;
    }
    for (std::string& packet : info_packets_v3(info_v3(words.size() >= 2 ? upper(words[1]) : "", view)))
        answer.push_back(std::move(packet));
}

std::string seedlink_session::info_v3(const std::string& item, const seedlink_view& view) const {
    std::string xml = "<?xml version=\"1.0\"?>\n<seedlink software=\"SeedLink v3.1 (" + escaped(identity_.software) +
                      ")\" organization=\"" + escaped(identity_.organization) + "\" started=\"" +
                      xml_time(identity_.started) + "\"";
    // ID needs only the attributes of the root element, so the element is closed on the spot.
    if (item == "ID") return xml + "/>\n";
    xml += ">\n";
    if (item == "CAPABILITIES") {
        for (const char* name : {"dialup", "multistation", "window-extraction", "info:id", "info:capabilities",
                                 "info:stations", "info:streams", "info:connections"})
            xml += std::string("  <capability name=\"") + name + "\"/>\n";
    } else if (item == "STATIONS" || item == "STREAMS") {
        for (const seedlink_station& st : view.stations) {
            char sequences[64];
            // Shown as six hexadecimal digits after the modulus, in the form that DATA takes from
            // the client. The end is the number of the record still to come, not of the last one
            // held.
            std::snprintf(sequences, sizeof sequences, "begin_seq=\"%06llX\" end_seq=\"%06llX\"",
                          static_cast<unsigned long long>(st.first_sequence % packets::v3_sequence_modulus),
                          static_cast<unsigned long long>(st.next_sequence % packets::v3_sequence_modulus));
            xml += "  <station name=\"" + escaped(st.station) + "\" network=\"" + escaped(st.network) +
                   "\" description=\"" + escaped(st.station) + "\" " + sequences + " stream_check=\"enabled\"";
            if (item == "STATIONS") {
                xml += "/>\n";
                continue;
            }
            xml += ">\n";
            for (const seedlink_stream& s : st.streams)
                xml += "    <stream location=\"" + escaped(s.location) + "\" seedname=\"" + escaped(s.channel) +
                       "\" type=\"D\" begin_time=\"" + xml_time(s.start_time) + "\" end_time=\"" +
                       xml_time(s.end_time) +
                       "\" begin_recno=\"0\" end_recno=\"0\" gap_check=\"disabled\" gap_treshold=\"0\"/>\n";
            xml += "  </station>\n";
        }
    } else if (item == "CONNECTIONS") {
        // The list of connections is fetched only when this item is asked for.
        for (const seedlink_connection& c : view.connections())
            xml += "  <connection host=\"" + escaped(c.host) + "\" port=\"" + std::to_string(c.port) + "\" ctime=\"" +
                   xml_time(c.connected) + "\" agent=\"" + escaped(c.agent) + "\" protocol=\"" +
                   (c.version >= 4 ? "4.0" : "3.1") + "\" websocket=\"" + (c.websocket ? "yes" : "no") +
                   "\" txcount=\"" + std::to_string(c.packets) + "\" totBytes=\"" + std::to_string(c.bytes) +
                   "\" realtime=\"" + (c.transferring ? "yes" : "no") + "\"/>\n";
    } else {
        // An unknown or missing item is reported inside the XML, so the client still gets a
        // well-formed answer with its last packet marked.
        xml += "  <error>unknown INFO level " + escaped(item) + "</error>\n";
    }
    return xml + "</seedlink>\n";
}

// Sets failed only on an error and never clears it, so the caller must start it as false. The
// patterns for stations and streams keep the client's case, as seedlink_matches() ignores case.
std::string seedlink_session::info_v4(const std::vector<std::string>& words, const seedlink_view& view,
                                      bool& failed) const {
    json doc = {{"software", "SeedLink v4.0 (" + identity_.software + ")"}, {"organization", identity_.organization}};
    const std::string item = words.size() >= 2 ? upper(words[1]) : "";
    const std::string station_pattern = words.size() >= 3 ? words[2] : "*";
    std::string stream_pattern = "*", format_pattern = "*";
    if (words.size() >= 4) {
        const size_t dot = words[3].find('.');
        stream_pattern = words[3].substr(0, dot);
        if (dot != std::string::npos) format_pattern = words[3].substr(dot + 1) + "*";
    }
    const json formats = {
        {"2", {{"mimetype", "application/vnd.fdsn.mseed"}, {"subformat", {{"D", "data/generic"}}}}},
        {"J", {{"mimetype", "application/json"}, {"subformat", {{"I", "SeedLink info"}, {"E", "SeedLink error"}}}}}};
    const json filters = {{"native", "the data as the server holds them, miniSEED 2"}};
    // Empty on purpose: the software and organization already in the document are the whole answer
    // to ID, and without this branch it would end up as an unknown item.
    if (item == "ID") {
    } else if (item == "FORMATS") {
        doc["format"] = formats;
        doc["filter"] = filters;
    } else if (item == "CAPABILITIES") {
        doc["capability"] = {"SLPROTO:3.1", "SLPROTO:4.0", "TIME"};
    } else if (item == "STATIONS" || item == "STREAMS") {
        doc["format"] = formats;
        doc["filter"] = filters;
        json stations = json::array();
        for (const seedlink_station& st : view.stations) {
            if (!seedlink_matches(station_pattern, st.id)) continue;
            json streams = json::array();
            for (const seedlink_stream& s : st.streams) {
                if (!seedlink_matches(stream_pattern, s.id) || !seedlink_matches(format_pattern, "2D")) continue;
                // A stream with no end time yet has no span to show, and gets empty texts rather
                // than a date in 1970.
                const bool held = s.end_time > 0.0;
                streams.push_back({{"id", s.id},
                                   {"format", "2"},
                                   {"subformat", "D"},
                                   {"origin", "native"},
                                   {"start_time", held ? iso_time(s.start_time) : ""},
                                   {"end_time", held ? iso_time(s.end_time) : ""}});
            }
            // A station is listed only if at least one of its streams passes the patterns, and
            // this holds for STATIONS too, where the streams themselves are not shown.
            if (streams.empty()) continue;
            json entry = {{"id", st.id},
                          {"description", st.station},
                          {"start_seq", st.first_sequence},
                          {"end_seq", st.next_sequence},
                          {"backfill", 0}};
            if (item == "STREAMS") entry["stream"] = streams;
            stations.push_back(entry);
        }
        doc["station"] = stations;
    } else if (item == "CONNECTIONS") {
        json clients = json::array();
        for (const seedlink_connection& c : view.connections())
            clients.push_back({{"host", c.host},
                               {"port", c.port},
                               {"connected", iso_time(c.connected)},
                               {"useragent", c.agent},
                               {"protocol", c.version >= 4 ? "4.0" : "3.1"},
                               {"websocket", c.websocket},
                               {"transferring", c.transferring},
                               {"packets", c.packets},
                               {"bytes", c.bytes}});
        doc["connections"] = {{"client", clients}};
    } else {
        failed = true;
        doc["error"] = {{"code", "ARGUMENTS"}, {"message", "unknown INFO item " + item}};
    }
    // The replace handler puts a substitute character where a text is not valid UTF-8, such as an
    // agent name sent by a client; the default handler would throw.
    return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace outputs

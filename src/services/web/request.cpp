/*
 * Takes apart the text of a request: path, query string, POST body, cookies and authorization. The
 * path, query and body parsers refuse bad input by throwing request_error with an HTTP status and
 * a message, while the two header readers return an empty string when they find nothing.
 * Separators are sought in the raw text before anything is decoded, and parameter names are
 * lowered so that the check for duplicates ignores case.
 */
#include "services/web/request.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace web {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes above 0x7f may be as plain char.
std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Returns a view into the caller's text, which must outlive it. Dropping '\r' lets lines ending in
// CR LF pass.
std::string_view trimmed(std::string_view text) {
    const char* blanks = " \t\r";
    const size_t b = text.find_first_not_of(blanks);
    if (b == std::string_view::npos) return {};
    return text.substr(b, text.find_last_not_of(blanks) - b + 1);
}

// Runs of blanks separate words and make no empty ones; the views point into line.
std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    size_t at = 0;
    while (at < line.size()) {
        const size_t b = line.find_first_not_of(" \t", at);
        if (b == std::string_view::npos) break;
        const size_t e = std::min(line.find_first_of(" \t", b), line.size());
        words.push_back(line.substr(b, e - b));
        at = e;
    }
    return words;
}

}  // namespace

std::string url_decode(std::string_view text, bool plus_is_blank) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // The second digit is looked at only when the first is valid, so a '%' near the end is
            // not read past. "%2F" gives 2 * 16 + 15 = 47, a '/'.
            const int high = i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
            const int low = high >= 0 ? hex_value(text[i + 2]) : -1;
            if (low < 0) throw request_error(400, "a '%' not followed by two hexadecimal digits");
            c = static_cast<char>(high * 16 + low);
            i += 2;
        } else if (c == '+' && plus_is_blank) {
            c = ' ';
        }
        // Tested after decoding, so "%0A" is refused like a raw line feed. Bytes from 0x80 up
        // pass.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) throw request_error(400, "a control character");
        out += c;
    }
    return out;
}

std::vector<parameter> parse_query(std::string_view query) {
    if (query.size() > max_query_bytes)
        throw request_error(414, "the query string is longer than " + std::to_string(max_query_bytes) + " bytes");
    std::vector<parameter> parameters;
    std::set<std::string> seen;
    size_t at = 0;
    // The last pair leaves at one beyond the size, which ends the loop; an empty query makes one
    // pass and gives no parameters.
    while (at <= query.size()) {
        const size_t amp = std::min(query.find('&', at), query.size());
        const std::string_view pair = query.substr(at, amp - at);
        at = amp + 1;
        if (pair.empty()) continue;
        const size_t equals = pair.find('=');
        if (equals == std::string_view::npos)
            throw request_error(400, "parameter " + url_decode(pair, true) + " has no value");
        // Decoding after the split keeps an escaped '&' or '=' inside its value. Only the first
        // '=' divides, so "a=b=c" has the value "b=c", and "a=" is accepted with an empty one.
        parameter p{lower(url_decode(pair.substr(0, equals), true)), url_decode(pair.substr(equals + 1), true)};
        if (p.name.empty()) throw request_error(400, "a parameter without a name");
        if (!seen.insert(p.name).second) throw request_error(400, "parameter " + p.name + " is given twice");
        parameters.push_back(std::move(p));
    }
    return parameters;
}

// Accepts "/" alone or parts joined by single slashes. Nothing is decoded here, and a '%' is
// itself refused.
std::string check_path(std::string_view path) {
    if (path.empty() || path[0] != '/') throw request_error(400, "the path does not begin with '/'");
    size_t at = 1;
    while (at < path.size()) {
        const size_t slash = std::min(path.find('/', at), path.size());
        const std::string_view segment = path.substr(at, slash - at);
        if (segment.empty() || segment == "." || segment == "..")
            throw request_error(400, "the path holds an empty, \".\" or \"..\" part");
        for (char c : segment)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_' && c != '~')
                throw request_error(400, "the path holds a character no served name has");
        at = slash + 1;
        // Needed because the loop would end at a trailing slash without seeing the empty part
        // after it.
        if (slash + 1 == path.size()) throw request_error(400, "the path ends in '/'");
    }
    return std::string(path);
}

// Reads name=value lines first, then selection lines of six words. Values are taken as they stand,
// without percent decoding.
post_body parse_post_body(std::string_view body) {
    if (body.size() > max_body_bytes)
        throw request_error(413, "the request body is longer than " + std::to_string(max_body_bytes) + " bytes");
    post_body out;
    std::set<std::string> seen;
    size_t at = 0;
    int number = 0;
    while (at < body.size()) {
        const size_t end = std::min(body.find('\n', at), body.size());
        const std::string_view line = trimmed(body.substr(at, end - at));
        at = end + 1;
        // Blank lines count too, so the numbers in the messages match the body as sent.
        ++number;
        if (line.empty()) continue;
        for (char c : line)
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f)
                throw request_error(400, "line " + std::to_string(number) + " holds a control character");
        // Any '=' makes the line a parameter, so no selection can hold one.
        const size_t equals = line.find('=');
        if (equals != std::string_view::npos) {
            if (!out.selections.empty())
                throw request_error(400, "line " + std::to_string(number) + ": a parameter after the selections");
            parameter p{lower(std::string(trimmed(line.substr(0, equals)))), std::string(trimmed(line.substr(equals + 1)))};
            if (p.name.empty() || p.value.empty() || (p.name + p.value).find_first_of(" \t") != std::string::npos)
                throw request_error(400, "line " + std::to_string(number) + " is not name=value");
            if (!seen.insert(p.name).second)
                throw request_error(400, "line " + std::to_string(number) + ": parameter " + p.name + " is given twice");
            out.parameters.push_back(std::move(p));
            continue;
        }
        const std::vector<std::string_view> words = words_of(line);
        // A location left blank gives five words and is refused, since blanks make no word of
        // their own.
        if (words.size() != 6)
            throw request_error(400, "line " + std::to_string(number) + " is not NET STA LOC CHA START END");
        out.selections.push_back({std::string(words[0]), std::string(words[1]), std::string(words[2]),
                                  std::string(words[3]), std::string(words[4]), std::string(words[5])});
    }
    return out;
}

// Goes through the longer length without leaving early, so the time taken does not tell where the
// first difference lies. Missing bytes count as 0, which is why the lengths are compared
// separately. Two empty strings are equal.
bool same_secret(std::string_view a, std::string_view b) {
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    const size_t n = std::max(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        difference = static_cast<unsigned char>(difference | (x ^ y));
    }
    return difference == 0;
}

// The first cookie of that name wins and case matters. An absent cookie and an empty one both give
// an empty string.
std::string cookie_value(std::string_view header, std::string_view name) {
    size_t at = 0;
    while (at < header.size()) {
        const size_t end = std::min(header.find(';', at), header.size());
        const std::string_view pair = trimmed(header.substr(at, end - at));
        at = end + 1;
        const size_t equals = pair.find('=');
        if (equals != std::string_view::npos && trimmed(pair.substr(0, equals)) == name)
            return std::string(trimmed(pair.substr(equals + 1)));
    }
    return {};
}

std::string bearer_token(std::string_view authorization) {
    const std::string_view text = trimmed(authorization);
    // The scheme is matched in any case, but the token keeps its own. "Bearer" alone has six
    // characters and gives an empty string.
    if (text.size() < 7 || lower(std::string(text.substr(0, 7))) != "bearer ") return {};
    return std::string(trimmed(text.substr(7)));
}

}  // namespace web

/*
 * Turns the raw parameters of a web request into checked values, and holds the area, code, time
 * and text helpers that go with them. The constructor settles names only: it files each parameter
 * under its long name and refuses unknown and repeated ones. A value is checked when a typed
 * reader asks for it, so a service has to read a parameter, even one it does not use, for a
 * malformed value to be refused. The readers return nullopt, or an empty list for codes, when the
 * parameter was not given, and end in refuse when it is faulty. Nothing changes after
 * construction.
 */
#include "services/web/fdsn_query.h"

#include <fnmatch.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <strings.h>

#include "quakeml_export.h"

namespace web {

namespace {

// The length test comes first, so callers may ask about a stretch beyond the end of a short text
// and get false instead of reading past it.
bool digits(const std::string& text, size_t from, size_t count) {
    if (from + count > text.size()) return false;
    for (size_t i = from; i < from + count; ++i)
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    return true;
}

// Expects digits to have passed the same stretch, since atoi reports no errors and would give 0
// for letters.
int number_at(const std::string& text, size_t from, size_t count) {
    return std::atoi(text.substr(from, count).c_str());
}

}  // namespace

fdsn_query::fdsn_query(const std::vector<parameter>& given, const std::vector<known_parameter>& known) {
    for (const parameter& p : given) {
        const known_parameter* found = nullptr;
        for (const known_parameter& k : known)
            if (p.name == k.name || (k.alias != nullptr && p.name == k.alias)) found = &k;
        // An alias and its long name count as one parameter: minlat=10 followed by minlatitude=20
        // is refused as given twice, because the first is already stored as minlatitude.
        if (found == nullptr) throw request_error(400, "parameter " + p.name + " is not one this service takes");
        if (has(found->name)) throw request_error(400, "parameter " + std::string(found->name) + " is given twice");
        values_.push_back({found->name, p.value});
    }
}

bool fdsn_query::has(const char* name) const { return text(name).has_value(); }

// Takes the long name; asking by an alias finds nothing, as values are stored under long names
// only.
std::optional<std::string> fdsn_query::text(const char* name) const {
    for (const parameter& p : values_)
        if (p.name == name) return p.value;
    return std::nullopt;
}

void fdsn_query::refuse(const char* name, const std::string& why) const {
    throw request_error(400, "parameter " + std::string(name) + ": \"" + text(name).value_or("") + "\" " + why);
}

std::optional<double> fdsn_query::time(const char* name) const {
    const auto value = text(name);
    if (!value) return std::nullopt;
    const auto t = parse_fdsn_time(*value);
    if (!t) refuse(name, "is not a time YYYY-MM-DDTHH:MM:SS.ssssss");
    return t;
}

// The characters are checked by hand because strtod alone would also take exponents, hexadecimal,
// "inf", "nan" and leading blanks. One sign, digits and one point pass: "-12.5" is read, "1e3" is
// refused at the e.
std::optional<double> fdsn_query::number(const char* name, double lo, double hi) const {
    const auto value = text(name);
    if (!value) return std::nullopt;
    const std::string& v = *value;
    size_t i = (!v.empty() && (v[0] == '-' || v[0] == '+')) ? 1 : 0;
    bool any = false, point = false;
    for (; i < v.size(); ++i) {
        if (std::isdigit(static_cast<unsigned char>(v[i]))) any = true;
        else if (v[i] == '.' && !point) point = true;
        else refuse(name, "is not a number in decimal notation");
    }
    // Catches the texts the loop lets through without a digit: an empty value, "-" and ".".
    if (!any) refuse(name, "is not a number in decimal notation");
    const double d = std::strtod(v.c_str(), nullptr);
    // Both bounds are allowed. A string of digits too long for a double becomes infinity and is
    // refused here as well.
    if (!(d >= lo && d <= hi)) {
        char range[96];
        std::snprintf(range, sizeof range, "is outside %g to %g", lo, hi);
        refuse(name, range);
    }
    return d;
}

std::optional<long long> fdsn_query::integer(const char* name, long long lo, long long hi) const {
    const auto value = text(name);
    if (!value) return std::nullopt;
    const std::string& v = *value;
    // Twelve digits at most keep the value far inside long long, so atoll cannot overflow. A sign
    // is no digit, so negative numbers are refused whatever lo is.
    if (v.empty() || v.size() > 12 || !digits(v, 0, v.size())) refuse(name, "is not a whole number");
    const long long n = std::atoll(v.c_str());
    if (n < lo || n > hi) refuse(name, "is outside " + std::to_string(lo) + " to " + std::to_string(hi));
    return n;
}

std::optional<bool> fdsn_query::boolean(const char* name) const {
    const auto value = text(name);
    if (!value) return std::nullopt;
    if (strcasecmp(value->c_str(), "true") == 0) return true;
    if (strcasecmp(value->c_str(), "false") == 0) return false;
    refuse(name, "is neither TRUE nor FALSE");
}

std::optional<std::string> fdsn_query::choice(const char* name, const std::vector<std::string>& words) const {
    const auto value = text(name);
    if (!value) return std::nullopt;
    // The listed spelling is returned rather than the one given, so callers can compare with ==:
    // format=XML comes back as "xml".
    for (const std::string& w : words)
        if (strcasecmp(value->c_str(), w.c_str()) == 0) return w;
    std::string list;
    for (const std::string& w : words) list += (list.empty() ? "" : ", ") + w;
    refuse(name, "is not one of " + list);
}

std::vector<std::string> fdsn_query::codes(const char* name) const {
    const auto value = text(name);
    if (!value) return {};
    std::vector<std::string> patterns;
    size_t at = 0;
    // Running while at equals the size gives a trailing comma its empty last piece, which is then
    // refused, as is a wholly empty value. "HHZ,bh?" yields HHZ and BH?.
    while (at <= value->size()) {
        const size_t comma = std::min(value->find(',', at), value->size());
        std::string code = value->substr(at, comma - at);
        at = comma + 1;
        // The empty pattern made here skips the test for empty pieces below; code_matches lets it
        // match an empty code only.
        if (code == "--" || code == "  ") code.clear();
        else if (code.empty() || code.size() > 8) refuse(name, "is not a list of codes");
        for (char& c : code) {
            // Keeping brackets and backslashes out leaves * and ? as the only characters with a
            // special meaning to fnmatch.
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '*' && c != '?' && c != '-' && c != '_')
                refuse(name, "is not a list of codes");
            // fnmatch is called without case folding, so patterns are raised to upper case to meet
            // codes written that way.
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        patterns.push_back(code);
    }
    return patterns;
}

bool area_selection::holds(double lat, double lon) const {
    // The box includes its edges and does not wrap at 180 degrees; area_of refuses a west edge
    // above the east one.
    if (lat < min_latitude || lat > max_latitude || lon < min_longitude || lon > max_longitude) return false;
    if (!circle) return true;
    constexpr double radians = 3.14159265358979323846 / 180.0;
    const double c = std::sin(latitude * radians) * std::sin(lat * radians) +
                     std::cos(latitude * radians) * std::cos(lat * radians) * std::cos((lon - longitude) * radians);
    // For a point at the centre of the circle rounding can push the cosine just above 1, where
    // acos gives NaN and both comparisons would fail; the clamp makes it 0 degrees. From 0,0 to
    // 0,90 the cosine is 0 and the distance 90.
    const double distance = std::acos(std::clamp(c, -1.0, 1.0)) / radians;
    return distance >= min_radius && distance <= max_radius;
}

area_selection area_of(const fdsn_query& query) {
    area_selection a;
    a.min_latitude = query.number("minlatitude", -90, 90).value_or(-90);
    a.max_latitude = query.number("maxlatitude", -90, 90).value_or(90);
    a.min_longitude = query.number("minlongitude", -180, 180).value_or(-180);
    a.max_longitude = query.number("maxlongitude", -180, 180).value_or(180);
    if (a.min_latitude > a.max_latitude) query.refuse("minlatitude", "is above maxlatitude");
    if (a.min_longitude > a.max_longitude) query.refuse("minlongitude", "is above maxlongitude");
    // Any one of the four turns the circle on, and the others take their defaults: maxradius=5
    // alone selects the points within 5 degrees of 0,0.
    a.circle = query.has("latitude") || query.has("longitude") || query.has("minradius") || query.has("maxradius");
    a.latitude = query.number("latitude", -90, 90).value_or(0);
    a.longitude = query.number("longitude", -180, 180).value_or(0);
    a.min_radius = query.number("minradius", 0, 180).value_or(0);
    a.max_radius = query.number("maxradius", 0, 180).value_or(180);
    if (a.min_radius > a.max_radius) query.refuse("minradius", "is above maxradius");
    return a;
}

std::vector<known_parameter> area_parameters() {
    return {{"minlatitude", "minlat"}, {"maxlatitude", "maxlat"}, {"minlongitude", "minlon"},
            {"maxlongitude", "maxlon"}, {"latitude", "lat"},      {"longitude", "lon"},
            {"minradius", nullptr},     {"maxradius", nullptr},   {"nodata", nullptr}};
}

http_response no_data(const fdsn_query& query) {
    http_response r;
    // A 204 answer carries no body in HTTP, so only the 404 gets a text.
    r.status = query.choice("nodata", {"204", "404"}).value_or("204") == "404" ? 404 : 204;
    if (r.status == 404) r.body = "Error 404: Not Found\n\nNo data matches the selection\n";
    return r;
}

bool code_matches(const std::vector<std::string>& patterns, const std::string& code) {
    if (patterns.empty()) return true;
    for (const std::string& p : patterns) {
        // A "*" also matches an empty code, while an empty pattern matches nothing else.
        if (p.empty() ? code.empty() : fnmatch(p.c_str(), code.c_str(), 0) == 0) return true;
    }
    return false;
}

std::optional<double> parse_fdsn_time(const std::string& given) {
    std::string text = given;
    if (!text.empty() && (text.back() == 'Z' || text.back() == 'z')) text.pop_back();
    // The order matters: the length is known to be 10 or more before single characters are looked
    // at by index.
    if (!digits(text, 0, 4) || text.size() < 10 || text[4] != '-' || !digits(text, 5, 2) || text[7] != '-' ||
        !digits(text, 8, 2))
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = number_at(text, 0, 4) - 1900;
    tm.tm_mon = number_at(text, 5, 2) - 1;
    tm.tm_mday = number_at(text, 8, 2);
    double fraction = 0.0;
    if (text.size() > 10) {
        // A time of day has to be complete down to the seconds; lengths 11 to 18 are refused.
        if (text.size() < 19 || (text[10] != 'T' && text[10] != 't') || !digits(text, 11, 2) || text[13] != ':' ||
            !digits(text, 14, 2) || text[16] != ':' || !digits(text, 17, 2))
            return std::nullopt;
        tm.tm_hour = number_at(text, 11, 2);
        tm.tm_min = number_at(text, 14, 2);
        tm.tm_sec = number_at(text, 17, 2);
        if (text.size() > 19) {
            // Lengths 21 to 26 mean one to six digits after the point; a bare point at the end is
            // refused.
            if (text[19] != '.' || text.size() < 21 || text.size() > 26 || !digits(text, 20, text.size() - 20))
                return std::nullopt;
            fraction = std::strtod(text.c_str() + 19, nullptr);
        }
    }
    if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60) return std::nullopt;
    // timegm rewrites tm into a real date, so the month and day asked for are kept to compare.
    // Month 00 is -1 here and comes back as 11, and day 32 comes back as a day of the next month;
    // both are refused below.
    const int month = tm.tm_mon, day = tm.tm_mday;
    const time_t seconds = timegm(&tm);
    if (tm.tm_mon != month || tm.tm_mday != day) return std::nullopt;  // 31 April and the like
    // A double holds present-day seconds since 1970 to about a quarter of a microsecond, enough
    // for the six digits.
    return static_cast<double>(seconds) + fraction;
}

std::string xml_text(const std::string& text) {
    std::string out;
    // One pass over the input, so the & of an entity just written is not escaped again.
    for (char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c == '"') out += "&quot;";
        else out += c;
    }
    return out;
}

std::string fdsn_time_text(double seconds) {
    std::string text = qkexport::iso_time(seconds);
    // Relies on iso_time ending in exactly one letter for the zone.
    text.pop_back();  // its 'Z'
    return text;
}

}  // namespace web

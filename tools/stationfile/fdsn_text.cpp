// The FDSN station text format at channel level, one line per channel epoch.
#include <fnmatch.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <sstream>
#include <tuple>

#include "station_file_builder.h"

namespace stationfile {
namespace {

// Columns counted from 0 below: 0 to 3 are the codes, 4 to 6 the position, 15 and 16 the start and
// end of the epoch.
constexpr size_t channel_columns = 17;
const char* const expected_header[] = {"Network", "Station", "Location", "Channel", "Latitude", "Longitude"};

// Carriage return is among the blanks, so text with CRLF line ends leaves no stray character in
// the last column. An all-blank string gives an empty one.
std::string trim(const std::string& s) {
    const char* blanks = " \t\r\v\f";
    size_t b = s.find_first_not_of(blanks);
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(blanks);
    return s.substr(b, e - b + 1);
}

// Empty columns are kept, since the position of a column is its meaning: "IU|ANMO||BHZ" gives four
// columns with the third empty. A line with 16 bars therefore has 17 columns, even when it ends in
// a bar.
std::vector<std::string> split_columns(const std::string& line) {
    std::vector<std::string> columns;
    size_t from = 0;
    for (;;) {
        size_t bar = line.find('|', from);
        columns.push_back(trim(line.substr(from, bar == std::string::npos ? std::string::npos : bar - from)));
        if (bar == std::string::npos) return columns;
        from = bar + 1;
    }
}

bool same_word(const std::string& a, const char* b) {
    std::string x = a, y = b;
    if (x.size() != y.size()) return false;
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char above 0x7F may have.
    for (size_t i = 0; i < x.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(x[i])) != std::tolower(static_cast<unsigned char>(y[i])))
            return false;
    return true;
}

// Made anew for each input line, so that the checks below can report a fault with its place
// without being handed the file name and line number.
class line_error {
public:
    line_error(const std::string& name, int line)
        : prefix_("station text " + name + ", line " + std::to_string(line) + ": ") {}
    [[noreturn]] void fail(const std::string& what) const { throw build_error(prefix_ + what); }

private:
    std::string prefix_;
};

double number_column(const line_error& err, const std::string& value, const char* what) {
    const char* first = value.data();
    const char* last = first + value.size();
    // from_chars does not accept a leading plus sign, so it is stepped over: "+12.5" is read as
    // 12.5.
    if (first != last && *first == '+') ++first;
    double v = 0.0;
    auto [ptr, ec] = std::from_chars(first, last, v);
    // The whole column must be used up, which refuses "12.5km". from_chars also accepts "inf" and
    // "nan"; isfinite refuses those.
    if (value.empty() || ec != std::errc() || ptr != last || !std::isfinite(v))
        err.fail(std::string("the ") + what + " \"" + value + "\" is not a number");
    return v;
}

// Length is counted in bytes. Only the printable characters from '!' to '~' pass, so a blank
// inside a code is refused as well.
void check_code(const line_error& err, const std::string& value, const char* what, size_t longest) {
    if (value.empty()) err.fail(std::string("the ") + what + " is empty");
    if (value.size() > longest)
        err.fail(std::string("the ") + what + " \"" + value + "\" is longer than " + std::to_string(longest) +
                 " characters");
    for (char ch : value)
        if (ch <= ' ' || ch > '~')
            err.fail(std::string("the ") + what + " \"" + value + "\" contains a blank or an unprintable character");
}

// Seconds since 1970 of "YYYY-MM-DD[THH:MM[:SS[.fff]]]" (a trailing Z allowed).
std::optional<double> parse_time(const std::string& text) {
    std::string t = text;
    if (!t.empty() && (t.back() == 'Z' || t.back() == 'z')) t.pop_back();
    std::tm tm{};
    int year = 0, month = 0, day = 0, hour = 0, minute = 0;
    double second = 0.0;
    int used = 0;
    // %n stores how many characters were read and does not count in sscanf's result, hence 3 and
    // not 4. The remaining text starts at that offset.
    if (std::sscanf(t.c_str(), "%4d-%2d-%2d%n", &year, &month, &day, &used) != 3) return std::nullopt;
    std::string rest = t.substr(static_cast<size_t>(used));
    if (!rest.empty()) {
        if (rest[0] != 'T' && rest[0] != ' ') return std::nullopt;
        int n = 0;
        if (std::sscanf(rest.c_str() + 1, "%2d:%2d%n", &hour, &minute, &n) != 2) return std::nullopt;
        std::string seconds = rest.substr(1 + static_cast<size_t>(n));
        // Seconds may be missing, but a colon must be followed by a number: "12:30" passes,
        // "12:30:" does not.
        if (!seconds.empty()) {
            if (seconds[0] != ':') return std::nullopt;
            const char* first = seconds.data() + 1;
            const char* last = seconds.data() + seconds.size();
            auto [ptr, ec] = std::from_chars(first, last, second);
            // The limit of 61 lets a leap second through; 23:59:60 becomes 00:00:00 of the next
            // day in the sum below.
            if (ec != std::errc() || ptr != last || second < 0.0 || second >= 61.0) return std::nullopt;
        }
    }
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59) return std::nullopt;
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    // timegm takes the fields as UTC, so the result does not depend on the time zone of the
    // machine. The seconds are added apart because tm holds only whole ones.
    return static_cast<double>(timegm(&tm)) + second;
}

// Column 1 of a header line must be Network and so on; a station-level text
// (no Channel column) cannot give components.
void check_header(const line_error& err, const std::string& line) {
    // The leading '#' is dropped before splitting. Only the first six names are compared, without
    // regard to case; for the rest the number of columns has to do.
    std::vector<std::string> columns = split_columns(line.substr(1));
    bool channel_level = columns.size() == channel_columns;
    for (size_t i = 0; channel_level && i < std::size(expected_header); ++i)
        channel_level = same_word(columns[i], expected_header[i]);
    if (!channel_level)
        err.fail(
            "not the channel level of the FDSN station text: the header must begin "
            "#Network|Station|Location|Channel|Latitude|Longitude and have 17 columns");
}

}  // namespace

// Goes through the text line by line: check the columns, drop what the selection excludes, then
// refuse a second entry for the same network, station and component. Faults throw build_error. The
// result may be empty when nothing matches the selection; the caller decides what that means.
std::vector<station_input> parse_fdsn_text(const std::string& text, const std::string& name,
                                           const fdsn_selection& selection) {
    std::optional<double> at;
    if (!selection.at.empty()) {
        at = parse_time(selection.at);
        if (!at) throw build_error("the time \"" + selection.at + "\" is not YYYY-MM-DD[THH:MM[:SS]]");
    }
    std::optional<std::string> location = selection.location;
    // No value means any location, an empty string means only the empty location code. "--" is the
    // way to write the latter on a command line.
    if (location && *location == "--") location = "";

    std::vector<station_input> stations;
    // For each accepted network, station and component, the line number and the location.channel
    // label that gave it, kept for the message about a duplicate.
    std::map<std::tuple<std::string, std::string, char>, std::pair<int, std::string>> first_line_of;
    std::istringstream in(text);
    std::string raw;
    int number = 0;
    bool header_seen = false;
    while (std::getline(in, raw)) {
        // Counted before blank and comment lines are skipped, so that messages give the line
        // number an editor shows.
        ++number;
        std::string line = trim(raw);
        line_error err(name, number);
        if (line.empty()) continue;
        if (line[0] == '#') {
            // Only the first '#' line with a bar is checked as the header; other '#' lines pass as
            // comments. Text without a header is accepted, as the column count of each data line
            // is checked anyway.
            if (!header_seen && line.find('|') != std::string::npos) {
                check_header(err, line);
                header_seen = true;
            }
            continue;
        }
        std::vector<std::string> columns = split_columns(line);
        if (columns.size() != channel_columns)
            err.fail(
                "expected 17 columns (Network|Station|Location|Channel|Latitude|Longitude|...|EndTime) but found " +
                std::to_string(columns.size()));
        const std::string& network = columns[0];
        const std::string& station = columns[1];
        const std::string& loc = columns[2];
        const std::string& channel = columns[3];
        // Codes and coordinates are checked before the selection, so a malformed line stops the
        // build even if its channel would not have been chosen.
        check_code(err, network, "network code", 4);
        check_code(err, station, "station name", 5);
        if (channel.empty()) err.fail("the channel code is empty");
        double latitude = number_column(err, columns[4], "latitude");
        double longitude = number_column(err, columns[5], "longitude");
        if (latitude < -90.0 || latitude > 90.0) err.fail("the latitude " + columns[4] + " is outside -90..90");
        if (longitude < -180.0 || longitude > 180.0) err.fail("the longitude " + columns[5] + " is outside -180..180");
        const double elevation = columns[6].empty() ? 0.0 : number_column(err, columns[6], "elevation");

        // fnmatch returns 0 for a match. HH? takes HHZ and HHN but not BHZ.
        if (!selection.channel.empty() && fnmatch(selection.channel.c_str(), channel.c_str(), 0) != 0) continue;
        if (location && loc != *location) continue;
        // The epoch columns are parsed only when a time was asked for; without one, their contents
        // are not looked at.
        if (at) {
            std::optional<double> start = parse_time(columns[15]);
            if (!start) err.fail("the start time \"" + columns[15] + "\" is not a time");
            std::optional<double> end;
            if (!columns[16].empty()) {
                end = parse_time(columns[16]);
                if (!end) err.fail("the end time \"" + columns[16] + "\" is not a time");
            }
            // The start belongs to the epoch and the end does not. With one epoch ending and the
            // next starting at 2020-10-01T00:00, that time chooses only the second. An empty end
            // column means the epoch is still open.
            if (*at < *start || (end && *at >= *end)) continue;
        }

        station_input s;
        s.network = network;
        s.station = station;
        // HHZ and BHZ both give Z, so two channels of one station can end up as the same
        // component; the check below catches that.
        s.component = channel.back();
        s.latitude = latitude;
        s.longitude = longitude;
        s.elevation_m = elevation;
        s.source = "station text " + name + ", line " + std::to_string(number);
        std::string label = (loc.empty() ? "" : loc + ".") + channel;
        // Done after the selection, so that excluded epochs, locations and channels do not count
        // as duplicates. try_emplace leaves an existing entry as it was, so the message names the
        // line that came first.
        auto [it, added] = first_line_of.try_emplace({network, station, s.component}, number, label);
        if (!added)
            err.fail(network + " " + station + " component " + s.component + " (" + label +
                     ") is already given on line " + std::to_string(it->second.first) + " (" + it->second.second +
                     "); a station file holds one entry per network, station and component: choose with "
                     "--channel, --location or --at");
        stations.push_back(std::move(s));
    }
    return stations;
}

}  // namespace stationfile

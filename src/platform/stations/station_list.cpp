/*
 * Turns the text of a station list into checked entries in file order, or throws at the first bad
 * line, so a caller never receives a partly read list. The reader loads the file and passes its
 * text on to the parser, which numbers the lines, skips blanks and comments, and refuses repeated
 * stations. Each remaining line is split at its commas, its seven fixed columns are checked, and
 * any further key=value fields go through a table of setters chosen by key. One error object per
 * line travels down these calls and supplies the file and line for every message.
 */
#include "platform/stations/station_list.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>
#include <tuple>

namespace platform {
namespace {

std::string trim(const std::string& s) {
    // The carriage return counts as a blank because the file is read in binary: a line ending in
    // CR LF still carries its CR after getline.
    const char* blanks = " \t\r\v\f";
    size_t b = s.find_first_not_of(blanks);
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(blanks);
    return s.substr(b, e - b + 1);
}

// Empty fields are kept, so "a,,b," gives four: "a", "", "b" and "". A comma after the seventh
// column therefore makes an empty eighth field, which parse_line refuses as not key=value.
std::vector<std::string> split_fields(const std::string& line) {
    std::vector<std::string> fields;
    size_t from = 0;
    for (;;) {
        size_t comma = line.find(',', from);
        fields.push_back(trim(line.substr(from, comma == std::string::npos ? std::string::npos : comma - from)));
        if (comma == std::string::npos) return fields;
        from = comma + 1;
    }
}

class line_error {
public:
    line_error(const std::string& name, int line)
        : prefix_("station list " + name + ", line " + std::to_string(line) + ": ") {}
    // Callers rely on this never returning: they use a value right after the check without a
    // fallback.
    [[noreturn]] void fail(const std::string& what) const { throw std::runtime_error(prefix_ + what); }

private:
    std::string prefix_;
};

bool parse_double(const std::string& text, double& out) {
    if (text.empty()) return false;
    const char* first = text.data();
    const char* last = first + text.size();
    // from_chars takes no leading plus, so one is skipped here. In "+-5" it is left in place, so
    // that the text is refused instead of being read as -5.
    if (last - first > 1 && *first == '+' && first[1] != '-') ++first;
    auto [ptr, ec] = std::from_chars(first, last, out);
    // Requiring ptr to reach the end refuses trailing text such as "12abc"; isfinite refuses "inf"
    // and "nan", which from_chars accepts.
    return ec == std::errc() && ptr == last && std::isfinite(out);
}

template <typename T>
bool parse_integer(const std::string& text, T& out) {
    if (text.empty()) return false;
    const char* first = text.data();
    const char* last = first + text.size();
    if (last - first > 1 && *first == '+' && first[1] != '-') ++first;
    // Parsed wide first, then compared with the limits of T: "200" for an int8_t parses but is
    // refused, and out stays untouched.
    long long v = 0;
    auto [ptr, ec] = std::from_chars(first, last, v);
    if (ec != std::errc() || ptr != last) return false;
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(v);
    return true;
}

void check_code(const line_error& err, const std::string& value, const char* what, size_t longest) {
    if (value.empty()) err.fail(std::string("the ") + what + " is empty");
    if (longest == 1 && value.size() != 1)
        err.fail(std::string("the ") + what + " \"" + value + "\" is not a single character");
    if (value.size() > longest)
        err.fail(std::string("the ") + what + " \"" + value + "\" is longer than " + std::to_string(longest) +
                 " characters");
    // Bytes above 127 are refused whether char is signed or not: they are either negative, hence
    // below the blank, or greater than '~'.
    for (char ch : value)
        if (ch <= ' ' || ch > '~')
            err.fail(std::string("the ") + what + " \"" + value + "\" contains a blank or an unprintable character");
}

double number_field(const line_error& err, const std::string& value, const char* what) {
    double v;
    if (!parse_double(value, v)) err.fail(std::string("the ") + what + " \"" + value + "\" is not a number");
    return v;
}

template <typename T>
void set_integer(const line_error& err, std::optional<T>& field, const std::string& key, const std::string& value) {
    T v;
    if (!parse_integer(value, v))
        err.fail("the value of " + key + " \"" + value + "\" is not an integer from " +
                 std::to_string(std::numeric_limits<T>::min()) + " to " +
                 std::to_string(std::numeric_limits<T>::max()));
    field = v;
}

// The overloads are picked by the type of the optional. int8_t and char are distinct types, so
// f37=5 stores the number 5 but f36=5 stores the character '5'.
void set_value(const line_error& err, std::optional<int16_t>& field, const std::string& key, const std::string& value) {
    set_integer(err, field, key, value);
}

void set_value(const line_error& err, std::optional<int8_t>& field, const std::string& key, const std::string& value) {
    set_integer(err, field, key, value);
}

void set_value(const line_error& err, std::optional<float>& field, const std::string& key, const std::string& value) {
    double v;
    // The range is checked while the value is still a double, because converting one beyond the
    // float range, such as 1e39, is undefined.
    if (!parse_double(value, v) || std::fabs(v) > std::numeric_limits<float>::max())
        err.fail("the value of " + key + " \"" + value + "\" is not a number");
    field = static_cast<float>(v);
}

void set_value(const line_error& err, std::optional<char>& field, const std::string& key, const std::string& value) {
    if (value.size() != 1) err.fail("the value of " + key + " \"" + value + "\" is not a single character");
    field = value[0];
}

using field_setter = void (*)(const line_error&, station_file_fields&, const std::string&, const std::string&);

// Instantiating on the member pointer gives every field a function of the same signature, which
// lets fields of different types share one table.
template <auto member>
void set_field(const line_error& err, station_file_fields& f, const std::string& key, const std::string& value) {
    set_value(err, f.*member, key, value);
}

// A key is accepted only if it has a row here, spelled in the same case; a new field needs both a
// struct member and a row.
const std::pair<const char*, field_setter> extra_fields[] = {
    {"spare", set_field<&station_file_fields::spare>}, {"f12", set_field<&station_file_fields::f12>},
    {"f14", set_field<&station_file_fields::f14>},     {"f32", set_field<&station_file_fields::f32>},
    {"f36", set_field<&station_file_fields::f36>},     {"f37", set_field<&station_file_fields::f37>},
    {"f38", set_field<&station_file_fields::f38>},     {"f39", set_field<&station_file_fields::f39>},
    {"f40", set_field<&station_file_fields::f40>},     {"f42", set_field<&station_file_fields::f42>},
    {"f43", set_field<&station_file_fields::f43>},     {"f46", set_field<&station_file_fields::f46>},
    {"f47", set_field<&station_file_fields::f47>},     {"f68", set_field<&station_file_fields::f68>},
    {"f72", set_field<&station_file_fields::f72>},
};

void set_extra(const line_error& err, station_file_fields& f, const std::string& key, const std::string& value) {
    for (const auto& [name, set] : extra_fields)
        if (key == name) return set(err, f, key, value);
    err.fail("unknown field \"" + key + "\"");
}

station_list_entry parse_line(const line_error& err, const std::string& line, int number) {
    constexpr size_t columns = 7;
    std::vector<std::string> fields = split_fields(line);
    if (fields.size() < columns)
        err.fail("expected network,station,component,latitude,longitude,elevation_m,gain_factor but found " +
                 std::to_string(fields.size()) + (fields.size() == 1 ? " field" : " fields"));
    station_list_entry e;
    e.line = number;
    check_code(err, fields[0], "network code", 4);
    check_code(err, fields[1], "station name", 5);
    check_code(err, fields[2], "component", 1);
    e.network = fields[0];
    e.station = fields[1];
    e.component = fields[2][0];
    e.latitude = number_field(err, fields[3], "latitude");
    e.longitude = number_field(err, fields[4], "longitude");
    e.elevation_m = number_field(err, fields[5], "elevation");
    e.gain_factor = number_field(err, fields[6], "gain factor");
    // Both limits are themselves allowed. NaN would slip through these comparisons, but
    // number_field has already refused it.
    if (e.latitude < -90.0 || e.latitude > 90.0) err.fail("the latitude " + fields[3] + " is outside -90..90");
    if (e.longitude < -180.0 || e.longitude > 180.0) err.fail("the longitude " + fields[4] + " is outside -180..180");

    std::vector<std::string> seen;
    for (size_t i = columns; i < fields.size(); ++i) {
        const std::string& f = fields[i];
        // Only the first '=' separates, so "f36==" gives the value "=". Trimming both halves again
        // lets "f12 = 3" work like "f12=3".
        size_t eq = f.find('=');
        if (eq == std::string::npos) err.fail("field " + std::to_string(i + 1) + " \"" + f + "\" is not key=value");
        std::string key = trim(f.substr(0, eq));
        std::string value = trim(f.substr(eq + 1));
        for (const auto& k : seen)
            if (k == key) err.fail("field \"" + key + "\" is given twice");
        seen.push_back(key);
        set_extra(err, e.fields, key, value);
    }
    return e;
}

}  // namespace

std::vector<station_list_entry> parse_station_list(const std::string& text, const std::string& name) {
    std::vector<station_list_entry> entries;
    std::map<std::tuple<std::string, std::string, char>, int> lines_of;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        // Counted before blank and comment lines are skipped, so that messages and entries carry
        // the line number an editor shows.
        ++number;
        std::string t = trim(line);
        if (t.empty() || t[0] == '#') continue;
        line_error err(name, number);
        station_list_entry e = parse_line(err, t, number);
        // try_emplace leaves an existing entry alone, so on a duplicate the iterator still holds
        // the line of the first listing.
        auto [it, added] = lines_of.try_emplace({e.network, e.station, e.component}, number);
        if (!added)
            err.fail(e.network + " " + e.station + " " + e.component + " is already listed on line " +
                     std::to_string(it->second));
        entries.push_back(std::move(e));
    }
    return entries;
}

std::vector<station_list_entry> read_station_list(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("station list " + path + ": cannot be read");
    std::ostringstream text;
    // An empty file inserts nothing and sets only the failure state of the string stream; the text
    // is then empty and the result is an empty list, not an error.
    text << in.rdbuf();
    return parse_station_list(text.str(), path);
}

}  // namespace platform

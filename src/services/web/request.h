#pragma once
// What the web server takes from a request before anything acts on it: the
// path, the query parameters, a form or dataselect body, the credentials. Each
// parser refuses what it cannot read with a request_error that carries the
// HTTP status and says what is wrong; none of them touches the file system.
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace web {

class request_error : public std::runtime_error {
public:
    request_error(int status, const std::string& what) : std::runtime_error(what), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

struct parameter {
    std::string name;   // lower case
    std::string value;  // decoded
};

// Longest query string and body that are read (the FDSN services allow 2000
// bytes of URI; a dataselect body of many lines needs more).
constexpr size_t max_query_bytes = 8192;
constexpr size_t max_body_bytes = 65536;

// %XX decoding; with plus_is_blank (query strings and forms) a '+' is a blank.
// Throws request_error 400 for a '%' without two hex digits and for a NUL or
// another control character in the result.
std::string url_decode(std::string_view text, bool plus_is_blank);

// "a=1&b=2": every pair decoded, names in lower case, empty pairs skipped.
// Throws 400 for a pair without '=' or with an empty name, for a name given
// twice, and 414 beyond max_query_bytes.
std::vector<parameter> parse_query(std::string_view query);

// The request path as the server decoded it, checked: only "/" and the path
// names the site serves pass, letters, digits and "-._~" between single
// slashes, no segment "." or "..". Throws 400 for anything else (a '%' left
// by an encoding twice over among it).
std::string check_path(std::string_view path);

// One line of a dataselect POST body: "NET STA LOC CHA START END".
struct selection_line {
    std::string network, station, location, channel, start, end;
};
struct post_body {
    std::vector<parameter> parameters;  // the "name=value" lines before the selections
    std::vector<selection_line> selections;
};
// Throws 400 naming the line for a line that is neither, 413 beyond max_body_bytes.
post_body parse_post_body(std::string_view body);

// Equal contents, in a time that depends only on the lengths.
bool same_secret(std::string_view a, std::string_view b);

// The value of a cookie in a Cookie header, empty when it is not there.
std::string cookie_value(std::string_view header, std::string_view name);
// The token of an "Authorization: Bearer TOKEN" header, empty for any other.
std::string bearer_token(std::string_view authorization);

}  // namespace web

#pragma once
// The parameters of an FDSN web service query, checked against what the
// service takes: every name known (aliases turn into the long name), every
// value of its type and range. Each fault is a request_error 400 that names
// the parameter ("parameter minlatitude: \"north\" is not a number").
#include <optional>
#include <string>
#include <vector>

#include "services/web/request.h"
#include "services/web/server.h"

namespace web {

struct known_parameter {
    const char* name;   // the long name
    const char* alias;  // nullptr without one
};

class fdsn_query {
public:
    fdsn_query(const std::vector<parameter>& given, const std::vector<known_parameter>& known);

    bool has(const char* name) const;
    std::optional<std::string> text(const char* name) const;
    // YYYY-MM-DD[THH:MM:SS[.ssssss]] with an optional trailing Z, UTC.
    std::optional<double> time(const char* name) const;
    // Decimal notation only, within lo..hi.
    std::optional<double> number(const char* name, double lo, double hi) const;
    std::optional<long long> integer(const char* name, long long lo, long long hi) const;
    std::optional<bool> boolean(const char* name) const;
    // One of words (compared without case); returns the word as listed.
    std::optional<std::string> choice(const char* name, const std::vector<std::string>& words) const;
    // A comma-separated list of codes with the wildcards * and ?; "--" stands
    // for the empty location. Empty: every code.
    std::vector<std::string> codes(const char* name) const;

    [[noreturn]] void refuse(const char* name, const std::string& why) const;

private:
    std::vector<parameter> values_;
};

// The region of a query: the box (min/maxlatitude, min/maxlongitude) and the
// circle (latitude, longitude, min/maxradius in degrees).
struct area_selection {
    double min_latitude = -90, max_latitude = 90, min_longitude = -180, max_longitude = 180;
    bool circle = false;
    double latitude = 0, longitude = 0, min_radius = 0, max_radius = 180;
    bool holds(double latitude, double longitude) const;
};
area_selection area_of(const fdsn_query& query);

// The parameters every query takes for its region and its "no data" answer.
std::vector<known_parameter> area_parameters();

// 204, or 404 when the query asks for it with nodata=404.

http_response no_data(const fdsn_query& query);

// Whether code matches one of the patterns (none: every code matches).
bool code_matches(const std::vector<std::string>& patterns, const std::string& code);

// The FDSN time forms, nullopt for anything else.
std::optional<double> parse_fdsn_time(const std::string& text);

// Text for XML content and attributes: & < > " escaped.
std::string xml_text(const std::string& text);

// "2026-12-25T10:11:12.345678", as the QuakeML export writes times but without its Z.
std::string fdsn_time_text(double seconds);

}  // namespace web

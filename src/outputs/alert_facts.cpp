/*
 * Turns a file notice into what an alert says, in two forms. A caller asks alert_stages which
 * stages a notice brings, then alert_facts for the list of one stage, whose values are already
 * formatted as text. alert_json writes such a list as one JSON object. An empty value means not
 * known throughout, so the number flag matters just for values that are there. No state is kept
 * between calls.
 */
#include "outputs/alert_facts.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "quakeml_export.h"

namespace outputs {

namespace {

std::string number(const char* format, double value) {
    char text[48];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

void append_json_string(std::string& out, const std::string& text) {
    out += '"';
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += ch;
        }
    }
    out += '"';
}

}  // namespace

std::vector<const char*> alert_stages(const file_notice& notice) {
    if (notice.kind != 'e') return {};
    if (notice.stage == file_stage::opened) return {"declared"};
    if (notice.located) return {"located", "closed"};
    return {"closed"};
}

std::vector<alert_fact> alert_facts(const char* stage, const file_notice& notice,
                                    const qkexport::refined_origin* refined) {
    // The declared stage leaves the location out even when the notice carries one.
    const bool located = notice.located && std::strcmp(stage, "declared") != 0;
    const location_rec& l = notice.location;
    // The arguments are evaluated before this lambda can test refined, which is why each call
    // below guards its own dereference; the 0 given there is never printed.
    const auto refined_number = [refined](const char* format, double value) {
        return refined ? number(format, value) : std::string();
    };
    return {
        {"QUAKREC_STAGE", stage, false},
        {"QUAKREC_EVENT_FILE", notice.path, false},
        {"QUAKREC_ORIGIN_TIME", located ? qkexport::iso_time(l.origin_time) : "", false},
        {"QUAKREC_LATITUDE", located ? number("%.5f", l.latitude) : "", true},
        {"QUAKREC_LONGITUDE", located ? number("%.5f", l.longitude) : "", true},
        {"QUAKREC_DEPTH_KM", located ? number("%.3f", l.depth) : "", true},
        {"QUAKREC_MAGNITUDE", located && l.magnitude_flag == 99 ? number("%.2f", l.magnitude) : "", true},
        {"QUAKREC_ARRIVALS", std::to_string(notice.arrivals), true},
        {"QUAKREC_REFINED_ORIGIN_TIME", refined ? qkexport::iso_time(refined->origin_time) : "", false},
        {"QUAKREC_REFINED_LATITUDE", refined_number("%.5f", refined ? refined->latitude : 0), true},
        {"QUAKREC_REFINED_LONGITUDE", refined_number("%.5f", refined ? refined->longitude : 0), true},
        {"QUAKREC_REFINED_DEPTH_KM", refined_number("%.3f", refined ? refined->depth : 0), true},
        {"QUAKREC_REFINED_HORIZONTAL_ERROR_KM", refined_number("%.3f", refined ? refined->solution.horizontal_error : 0),
         true},
        {"QUAKREC_REFINED_DEPTH_ERROR_KM", refined_number("%.3f", refined ? refined->solution.depth_error : 0), true},
        {"QUAKREC_REFINED_RMS", refined_number("%.3f", refined ? refined->solution.rms : 0), true},
        {"QUAKREC_ML", refined && refined->magnitude.known ? number("%.2f", refined->magnitude.magnitude) : "", true},
    };
}

std::string alert_json(const std::vector<alert_fact>& facts) {
    // sizeof counts the terminating null, hence the 1 taken off: 8 characters are skipped, and
    // QUAKREC_DEPTH_KM becomes depth_km. Each name must start with the prefix.
    constexpr size_t prefix = sizeof "QUAKREC_" - 1;
    std::string json = "{";
    for (const alert_fact& f : facts) {
        // The opening brace alone has size 1, so the first fact gets no comma.
        if (json.size() > 1) json += ',';
        std::string key = f.name + prefix;
        for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        append_json_string(json, key);
        json += ':';
        if (f.value.empty()) json += "null";
        else if (f.number) json += f.value;
        else append_json_string(json, f.value);
    }
    return json + "}";
}

}  // namespace outputs

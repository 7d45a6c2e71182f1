// fdsnws-event: the located events of the event files, as the QuakeML export
// writes them (with the refined origin when refining is on), or one line each
// in the text format, with the preferred origin.
#include <algorithm>
#include <cstdio>
#include <strings.h>

#include "services/web/fdsn.h"
#include "services/web/fdsn_query.h"

namespace web {

std::vector<known_parameter> event_parameters() {
    std::vector<known_parameter> known = area_parameters();
    const std::vector<known_parameter> own = {
        {"starttime", "start"},        {"endtime", "end"},          {"mindepth", nullptr},
        {"maxdepth", nullptr},         {"minmagnitude", "minmag"},  {"maxmagnitude", "maxmag"},
        {"magnitudetype", "magtype"},  {"eventtype", nullptr},      {"includeallorigins", nullptr},
        {"includeallmagnitudes", nullptr}, {"includearrivals", nullptr}, {"eventid", nullptr},
        {"limit", nullptr},            {"offset", nullptr},         {"orderby", nullptr},
        {"format", nullptr}};
    known.insert(known.end(), own.begin(), own.end());
    return known;
}

namespace {

// The preferred origin: the refined one when it converged, as in the QuakeML.
std::string text_line(const event_info& e, refined_cache& refined) {
    const location_rec& l = *e.location;
    double time = l.origin_time;
    double latitude = l.latitude;
    double longitude = l.longitude;
    double depth = l.depth;
    const auto r = refined.of(e.path);
    if (r && r->converged) {
        time = r->origin_time;
        latitude = r->latitude;
        longitude = r->longitude;
        depth = r->depth;
    }
    const std::string author = e.key.substr(0, e.key.find('/'));
    char numbers[160];
    std::snprintf(numbers, sizeof numbers, "%.5f|%.5f|%.3f", latitude, longitude, depth);
    std::string line = e.key + "|" + fdsn_time_text(time) + "|" + numbers + "|" + author + "|||" + e.name + "|";
    if (e.has_magnitude) {
        char magnitude[32];
        std::snprintf(magnitude, sizeof magnitude, "%.2f", static_cast<double>(l.magnitude));
        line += std::string("Md|") + magnitude + "|" + author;
    } else {
        line += "||";
    }
    return line + "||\n";
}

}  // namespace

http_response event_query(const http_request& request, const recordings_view& view,
                          const qkexport::quakeml_options& quakeml, refined_cache& refined) {
    const fdsn_query query(request.parameters, event_parameters());
    const double start = query.time("starttime").value_or(-1e300);
    const double end = query.time("endtime").value_or(1e300);
    if (start > end) query.refuse("starttime", "is after endtime");
    const area_selection area = area_of(query);
    const double min_depth = query.number("mindepth", -10000, 10000).value_or(-1e300);
    const double max_depth = query.number("maxdepth", -10000, 10000).value_or(1e300);
    if (min_depth > max_depth) query.refuse("mindepth", "is above maxdepth");
    const auto min_magnitude = query.number("minmagnitude", -20, 20);
    const auto max_magnitude = query.number("maxmagnitude", -20, 20);
    if (min_magnitude && max_magnitude && *min_magnitude > *max_magnitude)
        query.refuse("minmagnitude", "is above maxmagnitude");
    const std::string magnitude_type = query.text("magnitudetype").value_or("Md");
    const bool limits_apply_to_md = strcasecmp(magnitude_type.c_str(), "md") == 0;
    const std::vector<std::string> types = query.codes("eventtype");
    query.boolean("includeallorigins");
    query.boolean("includeallmagnitudes");
    query.boolean("includearrivals");
    const auto id = query.text("eventid");
    const long long limit = query.integer("limit", 1, 1000000000).value_or(1000000000);
    const long long offset = query.integer("offset", 1, 1000000000).value_or(1);
    const std::string order =
        query.choice("orderby", {"time", "time-asc", "magnitude", "magnitude-asc"}).value_or("time");
    const std::string format = query.choice("format", {"xml", "text"}).value_or("xml");
    query.choice("nodata", {"204", "404"});

    std::vector<const event_info*> selected;
    for (const event_info& e : view.events) {
        if (!e.location) continue;
        const location_rec& l = *e.location;
        if (id && *id != e.key && *id != e.name) continue;
        if (l.origin_time < start || l.origin_time > end || !area.holds(l.latitude, l.longitude)) continue;
        if (l.depth < min_depth || l.depth > max_depth) continue;
        if (min_magnitude || max_magnitude) {
            if (!e.has_magnitude || !limits_apply_to_md) continue;
            if ((min_magnitude && l.magnitude < *min_magnitude) || (max_magnitude && l.magnitude > *max_magnitude))
                continue;
        }
        if (!types.empty() && !code_matches(types, "UNKNOWN")) continue;
        selected.push_back(&e);
    }
    const auto magnitude_of = [](const event_info* e) { return e->has_magnitude ? e->location->magnitude : -1e30f; };
    std::stable_sort(selected.begin(), selected.end(), [&](const event_info* a, const event_info* b) {
        if (order == "time") return a->location->origin_time > b->location->origin_time;
        if (order == "time-asc") return a->location->origin_time < b->location->origin_time;
        if (order == "magnitude") return magnitude_of(a) > magnitude_of(b);
        return magnitude_of(a) < magnitude_of(b);
    });
    const size_t first = static_cast<size_t>(offset - 1);
    if (first >= selected.size()) return no_data(query);
    selected.erase(selected.begin(), selected.begin() + static_cast<long>(first));
    if (selected.size() > static_cast<size_t>(limit)) selected.resize(static_cast<size_t>(limit));

    http_response response;
    if (format == "text") {
        response.body =
            "#EventID|Time|Latitude|Longitude|Depth/km|Author|Catalog|Contributor|ContributorID|MagType|Magnitude|"
            "MagAuthor|EventLocationName|EventType\n";
        for (const event_info* e : selected) response.body += text_line(*e, refined);
        return response;
    }
    std::vector<qkexport::event_data> events;
    std::vector<qkexport::refined_origin> origins;
    for (const event_info* e : selected) {
        try {
            qkexport::event_data event = qkexport::load_event(e->path);
            if (quakeml.refine) {
                auto origin = refined.of(e->path);
                if (!origin) continue;
                origins.push_back(std::move(*origin));
            }
            events.push_back(std::move(event));
        } catch (const qkexport::export_error&) {
            // Gone or damaged since it was indexed.
        }
    }
    if (events.empty()) return no_data(query);
    response.content_type = "application/xml";
    response.body = quakeml.refine ? qkexport::quakeml_document(events, origins, quakeml)
                                   : qkexport::quakeml_document(events, quakeml);
    return response;
}

}  // namespace web

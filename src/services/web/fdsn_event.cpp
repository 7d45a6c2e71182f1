// fdsnws-event: the located events of the event files, as the QuakeML export
// writes them (with the refined origin when refining is on), or one line each
// in the text format; selected, ordered and listed by the origin and the
// magnitude their QuakeML prefers.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <strings.h>

#include "services/web/fdsn.h"
#include "services/web/fdsn_query.h"

namespace web {

std::vector<known_parameter> event_parameters() {
    // The area parameters come from the same place as the area check, so the two stay in step.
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

// An event as its QuakeML prefers it: the origin and the magnitude the
// service selects, orders and lists it by.
struct preferred_event {
    // Points into the view's events and is not owned, so it is good only as long as the view is.
    const event_info* info = nullptr;
    double time = 0.0, latitude = 0.0, longitude = 0.0, depth = 0.0;
    // Both are kept whichever is preferred, because a query may name the type its limits test.
    std::optional<double> md, ml;  // each when known
    qkexport::preferred_magnitude magnitude_type = qkexport::preferred_magnitude::none;

    // Empty when no magnitude is preferred; callers have to handle that case.
    std::optional<double> magnitude() const {
        if (magnitude_type == qkexport::preferred_magnitude::md) return md;
        if (magnitude_type == qkexport::preferred_magnitude::ml) return ml;
        return std::nullopt;
    }
};

// The event must have a location, since it is dereferenced at once; event_query passes over those
// without one first. The values start as the event file's and are replaced only when the refined
// origin is preferred.
preferred_event preferred_of(const event_info& e, refined_cache& refined) {
    const location_rec& l = *e.location;
    preferred_event p;
    p.info = &e;
    p.time = l.origin_time;
    p.latitude = l.latitude;
    p.longitude = l.longitude;
    p.depth = l.depth;
    if (e.has_magnitude) p.md = l.magnitude;
    const auto r = refined.of(e.path);
    const qkexport::preferred_choice choice = qkexport::preferred_of(true, e.has_magnitude, r ? &*r : nullptr);
    // r is dereferenced here without a test: the choice can be refined only if a refined origin
    // was handed to preferred_of.
    if (choice.origin == qkexport::preferred_origin::refined) {
        p.time = r->origin_time;
        p.latitude = r->latitude;
        p.longitude = r->longitude;
        p.depth = r->depth;
    }
    // Taken whenever it is known, even if the event file's origin stays the preferred one.
    if (r && r->magnitude.known) p.ml = r->magnitude.magnitude;
    p.magnitude_type = choice.magnitude;
    return p;
}

std::string text_line(const preferred_event& p) {
    const event_info& e = *p.info;
    // The part of the key before the first slash, so "ab/12" gives "ab"; a key without a slash is
    // used whole.
    const std::string author = e.key.substr(0, e.key.find('/'));
    char numbers[160];
    std::snprintf(numbers, sizeof numbers, "%.5f|%.5f|%.3f", p.latitude, p.longitude, p.depth);
    // The columns must follow the header line in event_query: 14 fields, 13 bars. Catalog and
    // Contributor stay empty and the event's name goes under ContributorID.
    std::string line = e.key + "|" + fdsn_time_text(p.time) + "|" + numbers + "|" + author + "|||" + e.name + "|";
    if (const auto magnitude = p.magnitude()) {
        char value[32];
        std::snprintf(value, sizeof value, "%.2f", *magnitude);
        line += std::string(p.magnitude_type == qkexport::preferred_magnitude::md ? "Md|" : "ML|") + value + "|" + author;
    } else {
        // Keeps the three magnitude columns in place when there is no value; the bars after it
        // leave the location name and the event type empty.
        line += "||";
    }
    return line + "||\n";
}

}  // namespace

http_response event_query(const http_request& request, const recordings_view& view,
                          const qkexport::quakeml_options& quakeml, refined_cache& refined) {
    const fdsn_query query(request.parameters, event_parameters());
    // A missing limit becomes a number far outside any real value, so the comparisons below need
    // no case for it. The same is done for the depths.
    const double start = query.time("starttime").value_or(-1e300);
    const double end = query.time("endtime").value_or(1e300);
    if (start > end) query.refuse("starttime", "is after endtime");
    const area_selection area = area_of(query);
    const double min_depth = query.number("mindepth", -10000, 10000).value_or(-1e300);
    const double max_depth = query.number("maxdepth", -10000, 10000).value_or(1e300);
    if (min_depth > max_depth) query.refuse("mindepth", "is above maxdepth");
    // These stay optional, unlike the depths: an event without a magnitude drops out only if a
    // limit was really given.
    const auto min_magnitude = query.number("minmagnitude", -20, 20);
    const auto max_magnitude = query.number("maxmagnitude", -20, 20);
    if (min_magnitude && max_magnitude && *min_magnitude > *max_magnitude)
        query.refuse("minmagnitude", "is above maxmagnitude");
    // The magnitude the limits test: the preferred one unless a type is named.
    const std::optional<std::string> magnitude_type = query.text("magnitudetype");
    const std::vector<std::string> types = query.codes("eventtype");
    query.boolean("includeallorigins");
    query.boolean("includeallmagnitudes");
    query.boolean("includearrivals");
    const auto id = query.text("eventid");
    const long long limit = query.integer("limit", 1, 1000000000).value_or(1000000000);
    // Counts from 1, so the default skips nothing.
    const long long offset = query.integer("offset", 1, 1000000000).value_or(1);
    const std::string order =
        query.choice("orderby", {"time", "time-asc", "magnitude", "magnitude-asc"}).value_or("time");
    const std::string format = query.choice("format", {"xml", "text"}).value_or("xml");
    query.choice("nodata", {"204", "404"});

    std::vector<preferred_event> selected;
    for (const event_info& e : view.events) {
        // Has to come before preferred_of, which reads the location.
        if (!e.location) continue;
        // An event can be asked for by its key or by its name.
        if (id && *id != e.key && *id != e.name) continue;
        // The tests from here on use the preferred values, so a refined origin can move an event
        // into or out of the window, the area or the depth range.
        const preferred_event p = preferred_of(e, refined);
        if (p.time < start || p.time > end || !area.holds(p.latitude, p.longitude)) continue;
        if (p.depth < min_depth || p.depth > max_depth) continue;
        // A magnitude type matters only together with a limit; named alone, it drops no event.
        if (min_magnitude || max_magnitude) {
            std::optional<double> magnitude = p.magnitude();
            if (magnitude_type) {
                // The type is compared without regard to case. Any name other than md or ml leaves
                // no magnitude to test, and the event is passed over.
                if (strcasecmp(magnitude_type->c_str(), "md") == 0) magnitude = p.md;
                else if (strcasecmp(magnitude_type->c_str(), "ml") == 0) magnitude = p.ml;
                else magnitude.reset();
            }
            if (!magnitude) continue;
            if ((min_magnitude && *magnitude < *min_magnitude) || (max_magnitude && *magnitude > *max_magnitude))
                continue;
        }
        // Each event counts as UNKNOWN, so a list of types that does not match this word selects
        // nothing.
        if (!types.empty() && !code_matches(types, "UNKNOWN")) continue;
        selected.push_back(p);
    }
    // Events without a magnitude sort below all others: last under "magnitude", first under
    // "magnitude-asc".
    const auto magnitude_of = [](const preferred_event& p) { return p.magnitude().value_or(-1e30); };
    // Stable, so events with equal times or magnitudes keep the order of the view, and pages
    // fetched with limit and offset fit together while the view stays the same. The comparisons
    // must remain strict, as the sort requires.
    std::stable_sort(selected.begin(), selected.end(), [&](const preferred_event& a, const preferred_event& b) {
        if (order == "time") return a.time > b.time;
        if (order == "time-asc") return a.time < b.time;
        if (order == "magnitude") return magnitude_of(a) > magnitude_of(b);
        return magnitude_of(a) < magnitude_of(b);
    });
    // With 25 events, offset=11 and limit=10, first is 10: ten events are dropped, fifteen remain
    // and the resize keeps ten. The test below also catches an empty selection, as first is then
    // at least 0.
    const size_t first = static_cast<size_t>(offset - 1);
    if (first >= selected.size()) return no_data(query);
    selected.erase(selected.begin(), selected.begin() + static_cast<long>(first));
    if (selected.size() > static_cast<size_t>(limit)) selected.resize(static_cast<size_t>(limit));

    http_response response;
    if (format == "text") {
        response.body =
            "#EventID|Time|Latitude|Longitude|Depth/km|Author|Catalog|Contributor|ContributorID|MagType|Magnitude|"
            "MagAuthor|EventLocationName|EventType\n";
        for (const preferred_event& p : selected) response.body += text_line(p);
        return response;
    }
    // With refining on, the two lists run in parallel: origins[i] belongs to events[i].
    std::vector<qkexport::event_data> events;
    std::vector<qkexport::refined_origin> origins;
    for (const preferred_event& p : selected) {
        try {
            // Loaded before its origin is stored, so a file that fails adds to neither list. The
            // page was cut before this, so an answer can hold fewer events than the limit.
            qkexport::event_data event = qkexport::load_event(p.info->path);
            if (quakeml.refine) {
                auto origin = refined.of(p.info->path);
                // An event without a refined origin is left out, or the later entries of the two
                // lists would no longer match.
                if (!origin) continue;
                origins.push_back(std::move(*origin));
            }
            events.push_back(std::move(event));
        } catch (const qkexport::export_error&) {
            // Gone or damaged since it was indexed.
        }
    }
    // Reached when none of the selected events could be used.
    if (events.empty()) return no_data(query);
    response.content_type = "application/xml";
    response.body = quakeml.refine ? qkexport::quakeml_document(events, origins, quakeml)
                                   : qkexport::quakeml_document(events, quakeml);
    return response;
}

}  // namespace web

/*
 * Builds a QuakeML 1.2 document from loaded recorder events, and finds, loads and checks the files
 * and identifiers that go into it. event_files gives a sorted list of names, load_events turns
 * them into events with distinct keys, and the quakeml_document overloads pass these to document,
 * which calls write_event for one event after another. The writers append to one shared xml_writer
 * and take the options and identifier prefix from one document_context. Elements refer to each
 * other by publicID strings, built separately in each writer from event_key and a position counted
 * from 1, so a change to an identifier's form must be made wherever it is built.
 */
#include "quakeml_export.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <set>
#include <stdexcept>

#include "location/geo.h"

#include "foundation/time_field.h"

namespace qkexport {

namespace {

// Distances in QuakeML are angles: kilometres of a degree on the 6371 km sphere.
constexpr double km_per_degree = 111.19492664455873;
// 180 / pi: multiplying turns radians into degrees, dividing turns degrees into radians.
constexpr double degrees_per_radian = 57.29577951308232;

// Works one character at a time, so the '&' of an entity just written is not escaped again: "a<b"
// becomes "a&lt;b". Tabs and line breaks are below 0x20 too and become '?'. The cast to unsigned
// char lets bytes from 0x80 up, as in UTF-8 text, pass unchanged; as negative chars they would
// count as control characters.
std::string escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default:
            // Control characters have no place in XML 1.0.
            out += (static_cast<unsigned char>(c) < 0x20) ? '?' : c;
        }
    }
    return out;
}

// Writes the shortest digits that read back as the same value of type T, with a point as decimal
// sign whatever the locale. A float passed as a float therefore prints as 0.1, while the same
// value widened to double first prints its extra digits. Infinities and NaN are spelled as XML
// Schema doubles, which differs from what to_chars writes.
template <typename T>
std::string number(T value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "INF" : "-INF";
    }
    char out[64];
    const auto [end, error] = std::to_chars(out, out + sizeof out, value);
    return error == std::errc() ? std::string(out, end) : "NaN";
}

// A document built element by element, indented by depth.
class xml_writer {
public:
    // Attributes go in as they are, so they must come from attribute(), which escapes the values
    // and adds the leading space. The start tag is indented at the old depth before depth_ grows;
    // close lowers the depth first, so both tags line up.
    void open(const std::string& name, const std::string& attributes = "") {
        indent();
        text_ += "<" + name + attributes + ">\n";
        ++depth_;
    }
    // The name is not compared with the one opened, so callers must pair open and close
    // themselves. An extra close would take depth_ below zero, and indent would turn that into a
    // huge count.
    void close(const std::string& name) {
        --depth_;
        indent();
        text_ += "</" + name + ">\n";
    }
    // Escapes the value itself; a caller that escaped it beforehand would get "&amp;amp;" for "&".
    // For text only, as nested elements need open and close.
    void element(const std::string& name, const std::string& value, const std::string& attributes = "") {
        indent();
        text_ += "<" + name + attributes + ">" + escape(value) + "</" + name + ">\n";
    }
    // No indent, no escaping and no line break of its own: the line must bring all it needs.
    void raw(const std::string& line) { text_ += line; }
    const std::string& text() const { return text_; }

private:
    void indent() { text_.append(static_cast<std::size_t>(depth_) * 2, ' '); }
    std::string text_;
    int depth_ = 0;
};

std::string attribute(const std::string& name, const std::string& value) {
    return " " + name + "=\"" + escape(value) + "\"";
}

// QuakeML holds a measured quantity as an element with a value child, even when nothing else is
// known about it.
void quantity(xml_writer& xml, const std::string& name, const std::string& value) {
    xml.open(name);
    xml.element("value", value);
    xml.close(name);
}

// Plain ASCII ranges instead of isalnum, so the answer does not depend on the locale and bytes
// from 0x80 up are refused. '/' is not in the set, which keeps a segment from splitting an
// identifier path.
bool is_id_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '*' || c == '(' || c == ')' || c == '_' || c == '~' || c == '\'';
}

// A text as one segment of a resource identifier: what the identifier cannot
// hold becomes '_'.
std::string id_segment(const std::string& text) {
    // Different texts can give the same segment: "A B" and "A_B" both become "A_B". Uniqueness is
    // therefore checked on the finished event keys in load_events, not on the raw texts. An empty
    // text becomes "unk", so that a path never has an empty segment.
    std::string segment;
    for (char c : text) {
        segment += is_id_character(c) ? c : '_';
    }
    return segment.empty() ? "unk" : segment;
}

// Empty without a recorder record; event_key then turns it into "unk", and the author and comment
// texts leave the node out.
std::string node_of(const event_data& event) {
    return event.recorder ? field_text(event.recorder->node_id, sizeof event.recorder->node_id) : "";
}

// Holds the options by reference, so it must not outlive the options passed to document.
struct document_context {
    const quakeml_options& options;
    std::string prefix;  // "smi:<authority>/quakrec/"
};

// Writes the agency, author and time that are known, and no element at all when none is. With
// version 1.5 and node "A" the author reads "QUAKREC 1.5 node A".
void creation_info(xml_writer& xml, const document_context& context, const event_data& event, int16_t authority,
                   int32_t created) {
    std::string author;
    if (event.recorder) {
        const std::string node = node_of(event);
        author = "QUAKREC " + number(event.recorder->version) + (node.empty() ? "" : " node " + node);
    }
    // An agency from the options wins over the authority number stored in the record; that number
    // serves only when it is not the no-data mark.
    const std::string agency = !context.options.agency.empty() ? context.options.agency
                               : authority != no_data_number  ? std::to_string(authority)
                                                              : "";
    // The mark is narrowed to the 32 bits of the field so that both sides of the comparison have
    // the same type.
    const bool has_time = created != static_cast<int32_t>(no_data_time);
    if (agency.empty() && author.empty() && !has_time) {
        return;
    }
    xml.open("creationInfo");
    if (!agency.empty()) {
        xml.element("agencyID", agency);
    }
    if (!author.empty()) {
        xml.element("author", author);
    }
    if (has_time) {
        // The 32-bit field wraps after 2038; the file's data give its era.
        const std::optional<double> data = event.first_sample_time();
        const int64_t seconds = data ? time_field_seconds(created, *data) : time_field_seconds(created);
        xml.element("creationTime", iso_time(static_cast<double>(seconds)));
    }
    xml.close("creationInfo");
}

// The codes go in as attributes, and the element's text is an identifier made from the same codes.
// The channel code is left out when empty, whereas network and station are written even then.
void waveform_id(xml_writer& xml, const document_context& context, const stream_codes& codes) {
    std::string attributes = attribute("networkCode", codes.network) + attribute("stationCode", codes.station);
    if (!codes.channel.empty()) {
        attributes += attribute("channelCode", codes.channel);
    }
    xml.element("waveformID", context.prefix + "stream/" + id_segment(codes.text()), attributes);
}

// Time of an arrival on the sample grid of its channel.
double pick_time(const event_data& event, const arrival_pick& a) {
    // A negative index means that no channel matches the arrival, so there is no grid to place it
    // on and the recorded time stands.
    if (a.channel_index < 0) {
        return a.pick.time;
    }
    return event.channels[static_cast<std::size_t>(a.channel_index)].sample_time(a.pick.time);
}

// A coda duration in whole sample intervals of its channel.
double duration_seconds(const event_data& event, const coda_duration& d) {
    // At 100 samples per second 12.344 s is 1234.4 intervals, rounded to 1234 and given as 12.34
    // s. Without a channel or a positive rate the recorded duration is returned unchanged, which
    // also avoids a division by zero.
    const double rate = d.channel_index < 0 ? 0.0 : event.channels[static_cast<std::size_t>(d.channel_index)].rate();
    return rate > 0.0 ? std::round(d.pick.time * rate) / rate : d.pick.time;
}

// An arrival as the half-space locator saw it, in its flat coordinates about
// the mean position of the stations with coordinates.
struct arrival_geometry {
    bool known = false;     // the arrival's station has coordinates
    double distance = 0.0;  // epicentral, km
    double azimuth = 0.0;   // from the epicentre, degrees clockwise from north
    double residual = 0.0;  // observed minus computed travel time, s
};

// A known of 0 means that the other figures were not computed; write_origin tests it before
// writing gap and distances.
struct origin_geometry {
    std::vector<arrival_geometry> arrivals;  // one per arrival pick
    int known = 0;                           // arrivals whose station has coordinates
    double rms = 0.0;                        // of their residuals, s
    double gap = 0.0;                        // largest azimuth without a station, degrees
    double nearest = 0.0;                    // epicentral distances, km
    double farthest = 0.0;
};

// Recomputes distances, azimuths and residuals from the stored location, using the given velocity
// in km/s. It first finds the reference point of the flat coordinates, then places the epicentre
// and the stations in them. The result has one entry per arrival pick even on an early return, so
// write_origin can index it by pick number.
origin_geometry geometry_of(const event_data& event, double velocity) {
    origin_geometry g;
    g.arrivals.resize(event.arrivals.size());
    double latitude_sum = 0.0;
    double longitude_sum = 0.0;
    int stations = 0;
    // The mean is taken over channels: a station with two channels in the file counts twice.
    // Moving the reference point changes the flat coordinates of epicentre and stations, and with
    // them the residuals.
    for (const channel_data& c : event.channels) {
        if (has_coordinates(c.station)) {
            latitude_sum += c.station.latitude;
            longitude_sum += c.station.longitude;
            ++stations;
        }
    }
    if (stations == 0 || !event.location) {
        return g;
    }
    // Longitudes go to the hs_ functions with their sign turned. The three calls here must agree
    // in this, or the stations would be mirrored against the epicentre.
    const geo_pair mean = hs_geographic_to_geocentric(latitude_sum / stations, -(longitude_sum / stations));
    const network_origin reference{mean.first, mean.second};
    const location_rec& l = *event.location;
    const geo_pair epicentre = hs_latlon_to_xy(l.latitude, -l.longitude, reference);
    const double depth = l.depth;
    std::vector<double> azimuths;
    double squares = 0.0;
    for (std::size_t i = 0; i < event.arrivals.size(); ++i) {
        const arrival_pick& a = event.arrivals[i];
        // Arrivals without a channel or without station coordinates keep their default entry with
        // known false, and stay out of the RMS, gap and distances.
        if (a.channel_index < 0) {
            continue;
        }
        const station_rec& station = event.channels[static_cast<std::size_t>(a.channel_index)].station;
        if (!has_coordinates(station)) {
            continue;
        }
        const geo_pair at = hs_latlon_to_xy(station.latitude, -station.longitude, reference);
        const double east = at.first - epicentre.first;
        const double north = at.second - epicentre.second;
        arrival_geometry& ag = g.arrivals[i];
        ag.known = true;
        ag.distance = std::sqrt(east * east + north * north);
        // East comes first, which makes the angle run clockwise from north: a station due east
        // gives 90. atan2 answers between -180 and 180, so due west comes out as -90 and is turned
        // into 270 below.
        ag.azimuth = std::atan2(east, north) * degrees_per_radian;
        if (ag.azimuth < 0.0) {
            ag.azimuth += 360.0;
        }
        // Travel is a straight ray from the hypocentre to the station. At 3 km distance, 4 km
        // depth and 5 km/s the path is 5 km and takes 1 s; an arrival 1.2 s after the origin time
        // has a residual of 0.2 s. The observed time is the recorded one, not the grid time from
        // pick_time.
        ag.residual = (a.pick.time - l.origin_time) - std::sqrt(ag.distance * ag.distance + depth * depth) / velocity;
        squares += ag.residual * ag.residual;
        azimuths.push_back(ag.azimuth);
        // The first known arrival sets the minimum, since the initial 0 would win against any
        // distance. For this g.known must be raised only after this line.
        g.nearest = g.known == 0 ? ag.distance : std::min(g.nearest, ag.distance);
        g.farthest = std::max(g.farthest, ag.distance);
        ++g.known;
    }
    // Without a known arrival the RMS would divide by zero, and front and back would read an empty
    // vector.
    if (g.known == 0) {
        return g;
    }
    g.rms = std::sqrt(squares / g.known);
    std::sort(azimuths.begin(), azimuths.end());
    // The opening across north, from the last azimuth round to the first, is not a difference of
    // sorted neighbours, so it starts the maximum. For 10, 100 and 200 degrees it is 360 - 190 =
    // 170, and the steps of 90 and 100 stay below it. A single station gives 360.
    g.gap = 360.0 - (azimuths.back() - azimuths.front());
    for (std::size_t i = 1; i < azimuths.size(); ++i) {
        g.gap = std::max(g.gap, azimuths[i] - azimuths[i - 1]);
    }
    return g;
}

// Counts distinct network and station pairs among the arrivals, so several picks at one station
// count once. It needs no coordinates, unlike the known count of geometry_of.
int station_count(const event_data& event) {
    std::set<std::string> stations;
    for (const arrival_pick& a : event.arrivals) {
        stations.insert(field_text(a.pick.id.network, sizeof a.pick.id.network) + "." +
                        field_text(a.pick.id.station, sizeof a.pick.id.station));
    }
    return static_cast<int>(stations.size());
}

// Needs event.location to be set; write_event tests located() first. Adds a warning to the list
// when the recomputed residuals do not match the stored RMS; warnings may be null.
void write_origin(xml_writer& xml, const document_context& context, const event_data& event,
                  const std::string& base, std::vector<std::string>* warnings) {
    const location_rec& l = *event.location;
    const origin_geometry g = geometry_of(event, context.options.velocity);
    // The locator leaves the depth at exactly 0 when no depth fits the latest arrival.
    const bool depth_fixed = l.depth == 0.0f;
    // The tolerance is 1 % of the stored RMS, but at least 1 ms: 0.005 s for an RMS of 0.5 s, and
    // 0.001 s for one of 0.05 s, where 1 % would be only 0.0005 s. The stored location is written
    // either way.
    if (warnings != nullptr && g.known > 0 && std::fabs(g.rms - l.rms) > std::max(0.001, 0.01 * l.rms)) {
        char line[200];
        std::snprintf(line, sizeof line,
                      "the residuals at %g km/s give an RMS of %.4f s, the location holds %.4f s: was it located "
                      "with another velocity (--velocity)?",
                      context.options.velocity, g.rms, static_cast<double>(l.rms));
        warnings->push_back(event.name + ": " + line);
    }

    const std::string origin_id = base + "origin";
    xml.open("origin", attribute("publicID", origin_id));
    xml.open("comment");
    xml.element("text", "Direct half-space location with a P velocity of " + number(context.options.velocity) +
                            " km/s; every arrival is taken as P." +
                            (depth_fixed ? " The depth is fixed at the surface: no depth fits the latest arrival."
                                         : ""));
    xml.close("comment");
    // Each arrival pick gets an entry, also one without geometry, which then holds only its pick
    // and phase. The number in pickID must match the one write_event gives the pick, position plus
    // one.
    for (std::size_t i = 0; i < event.arrivals.size(); ++i) {
        const arrival_geometry& ag = g.arrivals[i];
        xml.open("arrival", attribute("publicID", origin_id + "/arrival/" + std::to_string(i + 1)));
        xml.element("pickID", base + "pick/" + std::to_string(i + 1));
        xml.element("phase", "P");
        if (ag.known) {
            xml.element("azimuth", number(ag.azimuth));
            // Kilometres on the sphere become degrees: 111.19 km is about 1. Depth, further down,
            // goes from kilometres to metres instead, so 5 km is written as 5000.
            xml.element("distance", number(ag.distance / km_per_degree));
            xml.element("timeResidual", number(ag.residual));
            xml.element("timeWeight", "1");
        }
        xml.close("arrival");
    }
    quantity(xml, "time", iso_time(l.origin_time));
    quantity(xml, "longitude", number(l.longitude));
    quantity(xml, "latitude", number(l.latitude));
    quantity(xml, "depth", number(static_cast<double>(l.depth) * 1000.0));
    xml.element("depthType", depth_fixed ? "operator assigned" : "from location");
    xml.element("methodID", context.prefix + "method/half-space");
    xml.open("quality");
    const int stations = station_count(event);
    xml.element("associatedPhaseCount", std::to_string(event.arrivals.size()));
    xml.element("usedPhaseCount", std::to_string(l.arrivals68));
    xml.element("associatedStationCount", std::to_string(stations));
    xml.element("usedStationCount", std::to_string(stations));
    xml.element("standardError", number(l.rms));
    if (g.known > 0) {
        xml.element("azimuthalGap", number(g.gap));
        xml.element("minimumDistance", number(g.nearest / km_per_degree));
        xml.element("maximumDistance", number(g.farthest / km_per_degree));
    }
    xml.close("quality");
    xml.element("type", "hypocenter");
    xml.element("evaluationMode", "automatic");
    xml.element("evaluationStatus", "preliminary");
    creation_info(xml, context, event, l.authority, l.created);
    xml.close("origin");
}

// The uncertainty must be in the unit of the value as written, so callers convert both: degrees
// for coordinates, metres for depth.
void uncertain_quantity(xml_writer& xml, const std::string& name, const std::string& value, double uncertainty) {
    xml.open(name);
    xml.element("value", value);
    xml.element("uncertainty", number(uncertainty));
    xml.close(name);
}

// Completes the sentence of the refined origin's comment. A velocity is given only for a single
// layer, where one number describes the whole model.
std::string model_text(const velocity_model& model) {
    if (model.layers.size() == 1) {
        return "a half-space with a P velocity of " + number(model.layers.front().vp) + " km/s";
    }
    return "a model of " + std::to_string(model.layers.size()) + " flat layers";
}

// Writes the onsets that the refined origin's arrivals refer to, in the same order and with the
// same numbers. Onsets the location left out are written too, since their arrivals still name
// them. Each channel_index must be a valid position in event.channels; it is not tested here as it
// is for recorder arrivals.
void write_refined_picks(xml_writer& xml, const document_context& context, const event_data& event,
                         const refined_origin& refined, const std::string& base) {
    for (std::size_t i = 0; i < refined.picks.size(); ++i) {
        const refined_pick& p = refined.picks[i];
        const channel_data& channel = event.channels[static_cast<std::size_t>(p.channel_index)];
        xml.open("pick", attribute("publicID", base + "pick/refined/" + std::to_string(i + 1)));
        uncertain_quantity(xml, "time", iso_time(p.time), p.uncertainty);
        waveform_id(xml, context, channel.codes);
        xml.element("methodID", context.prefix + "method/aic");
        xml.element("phaseHint", p.phase == seismic_phase::p ? "P" : "S");
        xml.element("evaluationMode", "automatic");
        xml.element("evaluationStatus", "preliminary");
        xml.close("pick");
    }
}

// Needs options.refine to be set, as the comment text describes its velocity model; write_event
// calls this only in that case. A solution that did not converge is written as well, with a note
// saying so.
void write_refined_origin(xml_writer& xml, const document_context& context, const refined_origin& refined,
                          const std::string& base) {
    const geiger_solution& s = refined.solution;
    const std::string origin_id = base + "origin/refined";
    xml.open("origin", attribute("publicID", origin_id));
    xml.open("comment");
    xml.element("text", "Iterative least-squares location from re-picked onsets in " +
                            model_text(context.options.refine->model) + "." +
                            (refined.converged ? "" : " The iterations did not converge.") +
                            (s.depth_held ? " The depth is held: the times do not tell it." : ""));
    xml.close("comment");
    double nearest = 0.0;
    double farthest = 0.0;
    bool first = true;
    std::set<int> stations;
    for (std::size_t i = 0; i < refined.picks.size(); ++i) {
        const refined_pick& p = refined.picks[i];
        xml.open("arrival", attribute("publicID", origin_id + "/arrival/" + std::to_string(i + 1)));
        xml.element("pickID", base + "pick/refined/" + std::to_string(i + 1));
        xml.element("phase", p.phase == seismic_phase::p ? "P" : "S");
        xml.element("azimuth", number(p.azimuth));
        xml.element("distance", number(p.distance / km_per_degree));
        xml.element("timeResidual", number(p.residual));
        // An onset left out of the solution keeps its arrival and residual but gets weight 0. It
        // counts as associated, not as used.
        xml.element("timeWeight", p.used ? "1" : "0");
        xml.close("arrival");
        // A set of channel indices, so P and S onsets on the same channel count once.
        stations.insert(p.channel_index);
        // The distance range covers used onsets only. The flag first lets the first used one
        // replace the initial 0 of nearest; with none used both ends stay 0.
        if (p.used) {
            nearest = first ? p.distance : std::min(nearest, p.distance);
            farthest = std::max(farthest, p.distance);
            first = false;
        }
    }
    // Degrees of longitude shrink with the cosine of the latitude: at 60 degrees one is about 55.6
    // km, so an east-west error of 1 km becomes 0.018 degrees, against 0.009 degrees of latitude.
    const double km_per_degree_longitude = km_per_degree * std::cos(refined.latitude / degrees_per_radian);
    uncertain_quantity(xml, "time", iso_time(refined.origin_time), s.time_error);
    uncertain_quantity(xml, "longitude", number(refined.longitude), s.x_error / km_per_degree_longitude);
    uncertain_quantity(xml, "latitude", number(refined.latitude), s.y_error / km_per_degree);
    uncertain_quantity(xml, "depth", number(refined.depth * 1000.0), s.depth_error * 1000.0);
    xml.element("depthType", s.depth_held ? "operator assigned" : "from location");
    xml.element("methodID", context.prefix + "method/geiger");
    xml.open("quality");
    xml.element("associatedPhaseCount", std::to_string(refined.picks.size()));
    xml.element("usedPhaseCount", std::to_string(s.phases_used));
    xml.element("associatedStationCount", std::to_string(stations.size()));
    xml.element("usedStationCount", std::to_string(s.stations_used));
    xml.element("standardError", number(s.rms));
    xml.element("azimuthalGap", number(s.gap));
    xml.element("minimumDistance", number(nearest / km_per_degree));
    xml.element("maximumDistance", number(farthest / km_per_degree));
    xml.close("quality");
    xml.element("type", "hypocenter");
    xml.open("originUncertainty");
    // Lengths go from kilometres to metres, while the azimuth of the long axis stays in degrees.
    // The confidence level below is a fixed text and does not come from the solution.
    xml.element("horizontalUncertainty", number(s.horizontal_error * 1000.0));
    xml.element("minHorizontalUncertainty", number(s.ellipse_minor * 1000.0));
    xml.element("maxHorizontalUncertainty", number(s.ellipse_major * 1000.0));
    xml.element("azimuthMaxHorizontalUncertainty", number(s.ellipse_azimuth));
    xml.element("preferredDescription", "uncertainty ellipse");
    xml.element("confidenceLevel", "90");
    xml.close("originUncertainty");
    xml.element("evaluationMode", "automatic");
    xml.element("evaluationStatus", "preliminary");
    xml.close("origin");
}

void write_local_magnitude(xml_writer& xml, const document_context& context, const event_data& event,
                           const local_magnitude& ml, const std::string& base) {
    const std::string origin_id = base + "origin/refined";
    for (std::size_t i = 0; i < ml.stations.size(); ++i) {
        const station_magnitude& s = ml.stations[i];
        xml.open("stationMagnitude", attribute("publicID", base + "stationMagnitude/ML/" + std::to_string(i + 1)));
        xml.element("originID", origin_id);
        quantity(xml, "mag", number(s.magnitude));
        xml.element("type", "ML");
        xml.element("methodID", context.prefix + "method/wood-anderson-hutton-boore");
        waveform_id(xml, context, event.channels[static_cast<std::size_t>(s.channel_index)].codes);
        xml.close("stationMagnitude");
    }
    xml.open("magnitude", attribute("publicID", base + "magnitude/ML"));
    xml.open("comment");
    xml.element("text", "Median of the station magnitudes from Wood-Anderson amplitudes with the distance correction "
                        "of Hutton and Boore (1987); the uncertainty is their standard deviation.");
    xml.close("comment");
    // Median and spread were worked out before this call; the comment text only describes them,
    // and must be changed along with the method.
    uncertain_quantity(xml, "mag", number(ml.magnitude), ml.spread);
    xml.element("type", "ML");
    xml.element("originID", origin_id);
    xml.element("methodID", context.prefix + "method/wood-anderson-hutton-boore");
    xml.element("stationCount", std::to_string(ml.stations.size()));
    for (std::size_t i = 0; i < ml.stations.size(); ++i) {
        xml.open("stationMagnitudeContribution");
        xml.element("stationMagnitudeID", base + "stationMagnitude/ML/" + std::to_string(i + 1));
        xml.element("weight", "1");
        xml.close("stationMagnitudeContribution");
    }
    xml.element("evaluationMode", "automatic");
    xml.close("magnitude");
}

// made: the refined origin when the caller has made it already.
void write_event(xml_writer& xml, const document_context& context, const event_data& event,
                 const refined_origin* made, std::vector<std::string>* warnings) {
    // Root of the event's identifiers. Since it contains event_key, events in one document need
    // distinct keys, or their publicIDs would collide.
    const std::string base = context.prefix + event_key(event) + "/";
    auto pick_id = [&base](std::size_t index) { return base + "pick/" + std::to_string(index + 1); };
    const std::string origin_id = base + "origin";
    const std::string magnitude_id = base + "magnitude";

    xml.open("event", attribute("publicID", base + "event"));
    std::string note = "Recorded in " + event.name;
    const std::string node = node_of(event);
    note += node.empty() ? "" : " by node " + node;
    xml.open("comment");
    xml.element("text", note + (event.located() ? "." : "; not located."));
    xml.close("comment");

    for (std::size_t i = 0; i < event.durations.size(); ++i) {
        const coda_duration& d = event.durations[i];
        // Kept as text because it is written twice, as the amplitude and as the end of its time
        // window, and the two must agree.
        const std::string seconds = number(duration_seconds(event, d));
        xml.open("amplitude", attribute("publicID", base + "amplitude/" + std::to_string(i + 1)));
        quantity(xml, "genericAmplitude", seconds);
        xml.element("type", "END");
        xml.element("category", "duration");
        xml.element("unit", "s");
        // A coda with an arrival gets a window from 0 s to its duration, counted from the pick's
        // grid time, and a link to that pick: arrival index 0 gives "pick/1". A negative index
        // means no arrival, and both are left out.
        if (d.arrival_index >= 0) {
            const arrival_pick& arrival = event.arrivals[static_cast<std::size_t>(d.arrival_index)];
            xml.open("timeWindow");
            xml.element("begin", "0");
            xml.element("end", seconds);
            xml.element("reference", iso_time(pick_time(event, arrival)));
            xml.close("timeWindow");
            xml.element("pickID", pick_id(static_cast<std::size_t>(d.arrival_index)));
        }
        waveform_id(xml, context, d.codes);
        xml.element("magnitudeHint", "Md");
        xml.element("evaluationMode", "automatic");
        creation_info(xml, context, event, d.pick.authority, d.pick.created);
        xml.close("amplitude");
    }

    // The duration magnitude is written only inside this branch, because its originID names the
    // origin that write_origin adds below.
    if (event.located()) {
        const location_rec& l = *event.location;
        if (event.has_magnitude()) {
            xml.open("magnitude", attribute("publicID", magnitude_id));
            xml.open("comment");
            // Describes how the stored value arose; nothing is computed here. By this formula a
            // coda of 100 s gives 2 * 2 - 0.87 = 3.13.
            xml.element("text", "Largest of 2 log10(coda duration) - 0.87 over the coda durations.");
            xml.close("comment");
            quantity(xml, "mag", number(l.magnitude));
            xml.element("type", "Md");
            xml.element("originID", origin_id);
            xml.element("methodID", context.prefix + "method/coda-duration");
            xml.element("stationCount", std::to_string(l.durations80));
            xml.element("evaluationMode", "automatic");
            creation_info(xml, context, event, l.authority, l.created);
            xml.close("magnitude");
        }
        write_origin(xml, context, event, base, warnings);
    }
    // Stays empty without refine options, even if the caller passed a finished origin. Otherwise
    // that origin is copied, or refine_event computes one now.
    std::optional<refined_origin> refined;
    if (context.options.refine) {
        refined = made != nullptr ? *made : refine_event(event, *context.options.refine);
        if (refined->located) {
            write_refined_origin(xml, context, *refined, base);
        }
        if (refined->magnitude.known) {
            write_local_magnitude(xml, context, event, refined->magnitude, base);
        }
    }

    for (std::size_t i = 0; i < event.arrivals.size(); ++i) {
        const arrival_pick& a = event.arrivals[i];
        xml.open("pick", attribute("publicID", pick_id(i)));
        quantity(xml, "time", iso_time(pick_time(event, a)));
        waveform_id(xml, context, a.codes);
        xml.element("phaseHint", "P");
        xml.element("evaluationMode", "automatic");
        xml.element("evaluationStatus", "preliminary");
        creation_info(xml, context, event, a.pick.authority, a.pick.created);
        xml.close("pick");
    }
    if (refined && refined->located) {
        write_refined_picks(xml, context, event, *refined, base);
    }

    // Chosen last, when it is known whether a refinement was made. A null pointer tells
    // preferred_of that there was none.
    const preferred_choice preferred = preferred_of(event.located(), event.has_magnitude(), refined ? &*refined : nullptr);
    if (preferred.origin != preferred_origin::none) {
        xml.element("preferredOriginID", preferred.origin == preferred_origin::refined ? base + "origin/refined" : origin_id);
    }
    if (preferred.magnitude != preferred_magnitude::none) {
        xml.element("preferredMagnitudeID",
                    preferred.magnitude == preferred_magnitude::md ? magnitude_id : base + "magnitude/ML");
    }
    xml.close("event");
}

}  // namespace

// A converged refined origin comes before the recorder's. One that was located without converging
// is still written to the document but not preferred. The duration magnitude comes before ML, and
// ML is chosen only together with the refined origin: with the recorder's origin and no duration
// magnitude, no magnitude is preferred.
preferred_choice preferred_of(bool located, bool has_md, const refined_origin* refined) {
    preferred_choice choice;
    if (refined != nullptr && refined->converged) {
        choice.origin = preferred_origin::refined;
        if (has_md) {
            choice.magnitude = preferred_magnitude::md;
        } else if (refined->magnitude.known) {
            choice.magnitude = preferred_magnitude::ml;
        }
    } else if (located) {
        choice.origin = preferred_origin::recorder;
        if (has_md) {
            choice.magnitude = preferred_magnitude::md;
        }
    }
    return choice;
}

// document puts the authority into each identifier as it stands, without id_segment and without
// calling this check, so it has to be checked beforehand. "AB" is too short and ".abc" starts
// wrongly; both throw export_error. The length is tested first, so front() never meets an empty
// string.
void check_authority(const std::string& authority) {
    if (authority.size() < 3 || !std::all_of(authority.begin(), authority.end(), is_id_character) ||
        !std::isalnum(static_cast<unsigned char>(authority.front()))) {
        throw export_error("authority \"" + authority +
                           "\" is no QuakeML authority identifier: three or more letters, digits or - . * ( ) _ ~ '"
                           ", the first a letter or digit");
    }
}

// An empty agency passes, and creation_info then falls back on the authority number. The limit
// counts bytes, so a letter of two bytes in UTF-8 counts twice. Bytes from 0x80 up are not taken
// as control characters.
void check_agency(const std::string& agency) {
    const bool control = std::any_of(agency.begin(), agency.end(),
                                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
    if (agency.size() > 64 || control) {
        throw export_error("agency \"" + agency + "\" is no agency identifier: at most 64 characters, none a control "
                           "character");
    }
}

// Empty for an event; otherwise a phrase naming what the file is, which load_events sets into its
// message.
std::optional<std::string> not_an_event(const event_data& event) {
    switch (event.kind()) {
    case 'e': return std::nullopt;
    case 'c': return "a calibration";
    case 'f': return "a free-run recording";
    default: return std::string("a file of kind '") + event.kind() + "'";
    }
}

namespace {

// The last character may be anything, and case does not matter: "a.wv1" passes. At least one
// character must stand before the dot, so ".WVA" does not. The length test also keeps the
// positions counted from the end inside the name.
bool is_event_file_name(const std::string& name) {
    // Event files end in ".WV" and the node character.
    if (name.size() < 5 || name[name.size() - 4] != '.') {
        return false;
    }
    return std::toupper(static_cast<unsigned char>(name[name.size() - 3])) == 'W' &&
           std::toupper(static_cast<unsigned char>(name[name.size() - 2])) == 'V';
}

}  // namespace

std::vector<std::string> event_files(const std::string& directory) {
    // With an error code the constructor reports a missing or unreadable directory here instead of
    // throwing its own exception, so the caller gets an export_error with the path.
    std::error_code error;
    std::filesystem::directory_iterator it(directory, error);
    if (error) {
        throw export_error("cannot read the directory " + directory + ": " + error.message());
    }
    std::vector<std::string> files;
    for (const std::filesystem::directory_entry& entry : it) {
        const std::string name = entry.path().filename().string();
        // Subdirectories are not searched, and an entry whose type cannot be read counts as not
        // regular and is left out.
        if (is_event_file_name(name) && entry.is_regular_file(error)) {
            files.push_back(entry.path().string());
        }
    }
    // Directory order is unspecified. Sorting makes the order of the events, and the catalogue
    // identifier built from the first and last of them, the same on each run.
    std::sort(files.begin(), files.end());
    return files;
}

// Loads the files in the order given and returns those that are events. Reasons for leaving a file
// out are appended to skipped, which is not cleared first. With skip_damaged false the first
// damaged file ends the whole load with its exception.
std::vector<event_data> load_events(const std::vector<std::string>& files, const load_options& options,
                                    bool skip_damaged, std::vector<std::string>& skipped) {
    std::vector<event_data> events;
    for (const std::string& file : files) {
        try {
            events.push_back(load_event(file, options));
        } catch (const unreadable_file& e) {
            // This handler stands before the one for export_error, so that an unreadable file is
            // skipped whatever skip_damaged says.
            skipped.push_back(e.what());
        } catch (const export_error& e) {
            if (!skip_damaged) {
                throw;
            }
            skipped.push_back(e.what());
        }
    }
    // Runs after loading, so these messages follow the ones about files that failed to load. The
    // predicate is called once per event, so each gets one message.
    std::erase_if(events, [&skipped](const event_data& event) {
        const std::optional<std::string> what = not_an_event(event);
        if (what) {
            skipped.push_back(event.path + ": " + *what + ", not an event");
        }
        return what.has_value();
    });
    // Checked after the other kinds of file are gone, so a calibration cannot clash with an event.
    // A repeated key throws even with skip_damaged, because the key is the root of the publicIDs.
    std::set<std::string> keys;
    for (const event_data& event : events) {
        if (!keys.insert(event_key(event)).second) {
            throw export_error("event " + event_key(event) + " is held by more than one file (" + event.name + ")");
        }
    }
    return events;
}

// Network, node and event number, each made fit for an identifier. An event number of 0 counts as
// missing, and the file name takes its place. Without network and node, event 17 has the key
// "unk/unk/17".
std::string event_key(const event_data& event) {
    const int32_t id = event.event_id();
    return id_segment(event.network_name) + "/" + id_segment(node_of(event)) + "/" +
           (id != 0 ? std::to_string(id) : id_segment(event.name));
}

std::string iso_time(double seconds) {
    std::tm tm{};
    // Rounds to whole microseconds before splitting off the seconds, so a carry reaches them:
    // 0.9999996 s becomes 00:00:01.000000. Rounding the fraction alone could give 1000000, seven
    // digits. With floor, times before 1970 keep a positive fraction: -0.25 s is second -1 plus
    // 750000 microseconds, 23:59:59.750000.
    const double microseconds = std::round(seconds * 1e6);
    const double whole = std::floor(microseconds / 1e6);
    // Beyond a few hundred thousand years no calendar applies.
    const bool in_calendar = std::isfinite(seconds) && std::fabs(seconds) <= 1e13;
    // The range is tested before the cast, since converting NaN or a number too large for time_t
    // is undefined. The 0 is never formatted, because the next test throws in that case.
    const std::time_t t = in_calendar ? static_cast<std::time_t>(whole) : 0;
    if (!in_calendar || gmtime_r(&t, &tm) == nullptr) {
        throw std::invalid_argument("no calendar time for " + number(seconds) + " s");
    }
    const long long fraction = static_cast<long long>(microseconds - whole * 1e6);
    char out[64];
    std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
    return out;
}

namespace {

// refined may be null; if not, it must hold an origin for each event in the same order, as it is
// indexed without a check. Events are written in the order given.
std::string document(const std::vector<event_data>& events, const std::vector<refined_origin>* refined,
                     const quakeml_options& options, std::vector<std::string>* warnings) {
    const document_context context{options, "smi:" + options.authority + "/quakrec/"};
    xml_writer xml;
    xml.raw("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    xml.open("q:quakeml", attribute("xmlns:q", "http://quakeml.org/xmlns/quakeml/1.2") +
                              attribute("xmlns", "http://quakeml.org/xmlns/bed/1.2"));
    // The parameters' identifier comes from the contents: one event lends its own key, several
    // give the keys of the first and last in the order passed, and an empty list still gets a
    // valid identifier.
    std::string parameters = context.prefix;
    if (events.size() == 1) {
        parameters += event_key(events.front()) + "/parameters";
    } else if (!events.empty()) {
        parameters += "catalogue/" + event_key(events.front()) + "/to/" + event_key(events.back());
    } else {
        parameters += "catalogue/empty";
    }
    xml.open("eventParameters", attribute("publicID", parameters));
    for (std::size_t i = 0; i < events.size(); ++i) {
        write_event(xml, context, events[i], refined != nullptr ? &(*refined)[i] : nullptr, warnings);
    }
    xml.close("eventParameters");
    xml.close("q:quakeml");
    return xml.text();
}

}  // namespace

// Without finished origins, write_event refines each event itself when the options ask for it.
std::string quakeml_document(const std::vector<event_data>& events, const quakeml_options& options,
                             std::vector<std::string>* warnings) {
    return document(events, nullptr, options, warnings);
}

// For a caller that has refined the events already, so the work is not repeated. refined[i]
// belongs to events[i], and the origins are used only when options.refine is set, whose model the
// origin's comment describes.
std::string quakeml_document(const std::vector<event_data>& events, const std::vector<refined_origin>& refined,
                             const quakeml_options& options, std::vector<std::string>* warnings) {
    return document(events, &refined, options, warnings);
}

}  // namespace qkexport

// fdsnws-station: the streams the recordings hold (event files, archive, the
// running recorder's channels), placed by the station file, else by the
// station records of the event files. A channel's epoch begins with its first
// sample and stays open.
#include <algorithm>
#include <cstdio>
#include <map>
#include <tuple>

#include "services/web/fdsn.h"
#include "services/web/fdsn_query.h"

namespace web {

namespace {

// One stream as the service reports it. There is no end time, since an epoch counts as open.
struct channel_epoch {
    outputs::seed_stream codes;
    double rate = 0.0;
    double latitude = 0.0, longitude = 0.0;
    double start = 0.0;
};

using stream_key = std::tuple<std::string, std::string, std::string, std::string>;

}  // namespace

// Used both to check the names of a query and to write the WADL. A name added here is accepted at
// once, but its value is checked only when station_query reads it.
std::vector<known_parameter> station_parameters() {
    std::vector<known_parameter> known = area_parameters();
    const std::vector<known_parameter> own = {
        {"starttime", "start"},     {"endtime", "end"},          {"startbefore", nullptr}, {"startafter", nullptr},
        {"endbefore", nullptr},     {"endafter", nullptr},       {"network", "net"},       {"station", "sta"},
        {"location", "loc"},        {"channel", "cha"},          {"level", nullptr},       {"format", nullptr},
        {"includerestricted", nullptr}, {"includeavailability", nullptr}, {"matchtimeseries", nullptr}};
    known.insert(known.end(), own.begin(), own.end());
    return known;
}

namespace {

// Every stream once, with the earliest sample any source holds and its position.
std::vector<channel_epoch> channels_of(const recordings_view& view) {
    // The map drops duplicates and also sets the order of the answer: network, station, location,
    // channel.
    std::map<stream_key, channel_epoch> found;
    // Kept apart from the epochs because the station file, consulted further down, goes before
    // these positions.
    std::map<stream_key, std::pair<double, double>> recorded_positions;
    const auto add = [&](const outputs::seed_stream& codes, double rate, double first) {
        // Nothing with an empty channel code gets into the map, which the later calls of back() on
        // that code depend on.
        if (codes.channel.empty() || rate <= 0) return;
        const stream_key key{codes.network, codes.station, codes.location, codes.channel};
        // The first source to name a stream fixes its rate; later ones can only move the start
        // back. A live channel from 500 and a day file from 100 give the live rate with a start of
        // 100.
        auto [it, fresh] = found.try_emplace(key, channel_epoch{codes, rate, 0, 0, first});
        if (!fresh) it->second.start = std::min(it->second.start, first);
    };
    // Live channels go first, then day files, then event files, so the rate is taken from them in
    // that order of preference.
    for (const channel_info& c : view.live) add(c.codes, c.rate, c.first);
    for (const day_file& d : view.days) add(d.stream, d.rate, d.first);
    for (const event_info& e : view.events)
        for (const channel_info& c : e.channels) {
            add(c.codes, c.rate, c.first);
            // The first event that carries a position for the stream decides it; those after it
            // change nothing.
            if (c.position)
                recorded_positions.try_emplace({c.codes.network, c.codes.station, c.codes.location, c.codes.channel},
                                               *c.position);
        }
    std::vector<channel_epoch> channels;
    for (auto& entry : found) {
        const stream_key& key = entry.first;
        channel_epoch& c = entry.second;
        const char component = c.codes.channel.back();
        // The station file is matched by network, station and component letter, the last letter of
        // the channel code. The location code is not compared, so streams that differ only in it
        // get the same place.
        const auto placed = std::find_if(view.stations.begin(), view.stations.end(), [&](const station_position& s) {
            return s.codes.network == c.codes.network && s.codes.station == c.codes.station &&
                   std::toupper(static_cast<unsigned char>(s.component)) == component;
        });
        if (placed != view.stations.end()) {
            c.latitude = placed->latitude;
            c.longitude = placed->longitude;
        } else if (auto recorded = recorded_positions.find(key); recorded != recorded_positions.end()) {
            std::tie(c.latitude, c.longitude) = recorded->second;
        } else {
            continue;  // a stream of no known place is no channel StationXML can hold
        }
        channels.push_back(c);
    }
    return channels;
}



// Six decimals suit degrees. Sample rates pass "%g" instead, which writes 100 rather than
// 100.000000.
std::string number(double value, const char* form = "%.6f") {
    char text[48];
    std::snprintf(text, sizeof text, form, value);
    return text;
}


// Azimuth and dip of the orientation codes Z, N and E; none for the others.
std::string orientation(char code) {
    // Dip is measured downward from the horizontal, so a vertical sensor whose positive direction
    // is up has -90.
    if (code == 'Z') return "<Azimuth>0</Azimuth><Dip>-90</Dip>";
    if (code == 'N') return "<Azimuth>0</Azimuth><Dip>0</Dip>";
    if (code == 'E') return "<Azimuth>90</Azimuth><Dip>0</Dip>";
    return "";
}

}  // namespace

// Works in four steps: read and check every parameter, pick the channels that pass all filters,
// group them by network and station, then write the group tree as text or XML. All checks come
// before the recordings are looked at, so a faulty query is refused even when nothing would match.
http_response station_query(const http_request& request, const recordings_view& view) {
    const fdsn_query query(request.parameters, station_parameters());
    // The huge defaults stand for an unbounded side, so the comparisons need no case for a missing
    // time.
    const double start = query.time("starttime").value_or(-1e300);
    const double end = query.time("endtime").value_or(1e300);
    if (start > end) query.refuse("starttime", "is after endtime");
    const auto start_before = query.time("startbefore");
    const auto start_after = query.time("startafter");
    const auto end_before = query.time("endbefore");
    // Called only to refuse a malformed time; the result is dropped because an open epoch
    // satisfies every endafter.
    query.time("endafter");
    const auto networks = query.codes("network");
    const auto stations = query.codes("station");
    const auto locations = query.codes("location");
    const auto channel_codes = query.codes("channel");
    const area_selection area = area_of(query);
    const std::string level =
        query.choice("level", {"network", "station", "channel", "response"}).value_or("station");
    const std::string format = query.choice("format", {"xml", "text"}).value_or("xml");
    if (format == "text" && level == "response") query.refuse("level", "has no text format");
    // This and the two calls after it serve the check alone: a word other than TRUE or FALSE is
    // refused, and the value does not alter the answer.
    query.boolean("includerestricted");
    query.boolean("includeavailability");
    query.boolean("matchtimeseries");
    // no_data reads this only when nothing is selected; reading it here refuses a bad value in the
    // other case too.
    query.choice("nodata", {"204", "404"});

    std::vector<channel_epoch> selected;
    // startbefore and startafter are strict while endtime is not: a channel starting at 100 is
    // dropped by startbefore=100 or startafter=100 but kept by endtime=100.
    for (const channel_epoch& c : channels_of(view)) {
        // Open epochs end after every time: endbefore matches none, endafter and starttime all.
        if (c.start > end || end_before || (start_before && c.start >= *start_before) ||
            (start_after && c.start <= *start_after))
            continue;
        if (!code_matches(networks, c.codes.network) || !code_matches(stations, c.codes.station) ||
            !code_matches(locations, c.codes.location) || !code_matches(channel_codes, c.codes.channel))
            continue;
        // Tested per channel, so a station may appear with only those of its channels that lie in
        // the area.
        if (!area.holds(c.latitude, c.longitude)) continue;
        selected.push_back(c);
    }
    if (selected.empty()) return no_data(query);

    // Network, then station, then channel; a station is placed where its first channel is.
    std::map<std::string, std::map<std::string, std::vector<const channel_epoch*>>> tree;
    // The tree points into selected, which must not grow or be moved from now on. Each list has at
    // least one entry, which the calls of front() below need, and keeps the order of location and
    // channel code.
    for (const channel_epoch& c : selected) tree[c.codes.network][c.codes.station].push_back(&c);
    // An empty list would give 1e300, but the lists passed here are never empty.
    const auto earliest = [](const std::vector<const channel_epoch*>& list) {
        double t = 1e300;
        for (const channel_epoch* c : list) t = std::min(t, c->start);
        return t;
    };

    http_response response;
    // A reference to the body, so everything appended to out is already in the response that is
    // returned.
    std::string& out = response.body;
    if (format == "text") {
        if (level == "network") out = "#Network|Description|StartTime|EndTime|TotalStations\n";
        else if (level == "station") out = "#Network|Station|Latitude|Longitude|Elevation|SiteName|StartTime|EndTime\n";
        else
            out = "#Network|Station|Location|Channel|Latitude|Longitude|Elevation|Depth|Azimuth|Dip|"
                  "SensorDescription|Scale|ScaleFreq|ScaleUnits|SampleRate|StartTime|EndTime\n";
        for (const auto& [network, members] : tree) {
            // A network starts with the earliest channel of all its selected stations, so their
            // lists are joined first.
            std::vector<const channel_epoch*> all;
            for (const auto& [station, channels] : members) all.insert(all.end(), channels.begin(), channels.end());
            if (level == "network") {
                // The description and the end time stay empty, the latter because the epochs are
                // open. The last column counts the stations that passed the filters.
                out += network + "||" + fdsn_time_text(earliest(all)) + "||" + std::to_string(members.size()) + "\n";
                continue;
            }
            for (const auto& [station, channels] : members) {
                const channel_epoch& first = *channels.front();
                if (level == "station") {
                    // The station code doubles as the site name.
                    out += network + "|" + station + "|" + number(first.latitude) + "|" + number(first.longitude) +
                           "|0|" + station + "|" + fdsn_time_text(earliest(channels)) + "|\n";
                    continue;
                }
                for (const channel_epoch* c : channels) {
                    const char code = c->codes.channel.back();
                    // The same angles as orientation gives for the XML; a change to one needs the
                    // other. Codes other than Z, N and E leave both columns empty.
                    const std::string azimuth = code == 'E' ? "90" : (code == 'Z' || code == 'N') ? "0" : "";
                    const std::string dip = code == 'Z' ? "-90" : (code == 'E' || code == 'N') ? "0" : "";
                    // A row needs 16 bars for the 17 columns of the heading. The five bars in a
                    // row after the dip leave sensor description, scale, scale frequency and scale
                    // units empty; the last bar leaves the end time empty.
                    out += network + "|" + station + "|" + c->codes.location + "|" + c->codes.channel + "|" +
                           number(c->latitude) + "|" + number(c->longitude) + "|0|0|" + azimuth + "|" + dip +
                           "||||" + "|" + number(c->rate, "%g") + "|" + fdsn_time_text(c->start) + "|\n";
                }
            }
        }
        return response;
    }

    response.content_type = "application/xml";
    // The creation time is the moment the request was received, not a fresh reading of the clock.
    out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
          "<FDSNStationXML xmlns=\"http://www.fdsn.org/xml/station/1\" schemaVersion=\"1.2\">\n"
          "<Source>QUAKREC</Source><Module>QUAKREC web services</Module><Created>" +
          qkexport::iso_time(request.received) + "</Created>\n";
    for (const auto& [network, members] : tree) {
        std::vector<const channel_epoch*> all;
        for (const auto& [station, channels] : members) all.insert(all.end(), channels.begin(), channels.end());
        out += "<Network code=\"" + xml_text(network) + "\" startDate=\"" + qkexport::iso_time(earliest(all)) + "\">";
        out += "<TotalNumberStations>" + std::to_string(members.size()) + "</TotalNumberStations>";
        out += "<SelectedNumberStations>" + std::to_string(members.size()) + "</SelectedNumberStations>\n";
        // Each level adds one layer: network stops at the counts, station adds the stations,
        // channel and response go down to the channels.
        if (level != "network") {
            for (const auto& [station, channels] : members) {
                const channel_epoch& first = *channels.front();
                out += "<Station code=\"" + xml_text(station) + "\" startDate=\"" + qkexport::iso_time(earliest(channels)) + "\">";
                out += "<Latitude>" + number(first.latitude) + "</Latitude><Longitude>" + number(first.longitude) +
                       "</Longitude><Elevation>0</Elevation><Site><Name>" + xml_text(station) + "</Name></Site>";
                out += "<TotalNumberChannels>" + std::to_string(channels.size()) +
                       "</TotalNumberChannels><SelectedNumberChannels>" + std::to_string(channels.size()) +
                       "</SelectedNumberChannels>\n";
                if (level == "channel" || level == "response") {
                    for (const channel_epoch* c : channels) {
                        // An empty location code is written as an empty attribute, not as the "--"
                        // that queries use.
                        out += "<Channel code=\"" + xml_text(c->codes.channel) + "\" locationCode=\"" +
                               xml_text(c->codes.location) + "\" startDate=\"" + qkexport::iso_time(c->start) + "\">";
                        // The StationXML schema fixes the order of child elements, so position,
                        // elevation, depth, azimuth, dip and sample rate have to stay in this
                        // sequence.
                        out += "<Latitude>" + number(c->latitude) + "</Latitude><Longitude>" + number(c->longitude) +
                               "</Longitude><Elevation>0</Elevation><Depth>0</Depth>" +
                               orientation(c->codes.channel.back()) + "<SampleRate>" + number(c->rate, "%g") +
                               "</SampleRate></Channel>\n";
                    }
                }
                out += "</Station>\n";
            }
        }
        out += "</Network>\n";
    }
    out += "</FDSNStationXML>\n";
    return response;
}

}  // namespace web

#include "quakeml_export.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "foundation/time_field.h"

namespace qkexport {

namespace {

constexpr const char* local_prefix = "smi:local/quakrec/";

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
    void open(const std::string& name, const std::string& attributes = "") {
        indent();
        text_ += "<" + name + attributes + ">\n";
        ++depth_;
    }
    void close(const std::string& name) {
        --depth_;
        indent();
        text_ += "</" + name + ">\n";
    }
    void element(const std::string& name, const std::string& value, const std::string& attributes = "") {
        indent();
        text_ += "<" + name + attributes + ">" + escape(value) + "</" + name + ">\n";
    }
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

void quantity(xml_writer& xml, const std::string& name, const std::string& value) {
    xml.open(name);
    xml.element("value", value);
    xml.close(name);
}

void creation_info(xml_writer& xml, const event_data& event, int16_t authority, int32_t created) {
    std::string author;
    if (event.recorder) {
        const std::string node = field_text(event.recorder->node_id, sizeof event.recorder->node_id);
        author = "QUAKREC " + number(event.recorder->version) + (node.empty() ? "" : " node " + node);
    }
    const bool has_agency = authority != no_data_number;
    const bool has_time = created != static_cast<int32_t>(no_data_time);
    if (!has_agency && author.empty() && !has_time) {
        return;
    }
    xml.open("creationInfo");
    if (has_agency) {
        xml.element("agencyID", std::to_string(authority));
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

void waveform_id(xml_writer& xml, const stream_codes& codes) {
    std::string attributes = attribute("networkCode", codes.network) + attribute("stationCode", codes.station);
    if (!codes.channel.empty()) {
        attributes += attribute("channelCode", codes.channel);
    }
    xml.element("waveformID", std::string(local_prefix) + "stream/" + codes.text(), attributes);
}

void write_event(xml_writer& xml, const event_data& event) {
    const std::string base = local_prefix + event_key(event) + "/";
    auto pick_id = [&base](std::size_t index) { return base + "pick/" + std::to_string(index + 1); };
    const std::string origin_id = base + "origin";
    const std::string magnitude_id = base + "magnitude";

    xml.open("event", attribute("publicID", base + "event"));
    std::string note = "Recorded in " + event.name;
    if (event.recorder) {
        const std::string node = field_text(event.recorder->node_id, sizeof event.recorder->node_id);
        note += node.empty() ? "" : " by node " + node;
    }
    xml.open("comment");
    xml.element("text", note + (event.located() ? "." : "; not located."));
    xml.close("comment");

    for (std::size_t i = 0; i < event.durations.size(); ++i) {
        const coda_duration& d = event.durations[i];
        const std::string seconds = number(d.pick.time);
        xml.open("amplitude", attribute("publicID", base + "amplitude/" + std::to_string(i + 1)));
        quantity(xml, "genericAmplitude", seconds);
        xml.element("type", "END");
        xml.element("category", "duration");
        xml.element("unit", "s");
        if (d.arrival_index >= 0) {
            xml.open("timeWindow");
            xml.element("begin", "0");
            xml.element("end", seconds);
            xml.element("reference", iso_time(event.arrivals[static_cast<std::size_t>(d.arrival_index)].pick.time));
            xml.close("timeWindow");
            xml.element("pickID", pick_id(static_cast<std::size_t>(d.arrival_index)));
        }
        waveform_id(xml, d.codes);
        xml.element("magnitudeHint", "Md");
        xml.element("evaluationMode", "automatic");
        creation_info(xml, event, d.pick.authority, d.pick.created);
        xml.close("amplitude");
    }

    if (event.located()) {
        const location_rec& l = *event.location;
        if (event.has_magnitude()) {
            xml.open("magnitude", attribute("publicID", magnitude_id));
            xml.open("comment");
            xml.element("text", "Largest of 2 log10(coda duration) - 0.87 over the coda durations.");
            xml.close("comment");
            quantity(xml, "mag", number(l.magnitude));
            xml.element("type", "Md");
            xml.element("originID", origin_id);
            xml.element("methodID", std::string(local_prefix) + "method/coda-duration");
            xml.element("stationCount", std::to_string(l.durations80));
            xml.element("evaluationMode", "automatic");
            creation_info(xml, event, l.authority, l.created);
            xml.close("magnitude");
        }

        xml.open("origin", attribute("publicID", origin_id));
        xml.open("comment");
        xml.element("text", "Direct half-space location; every arrival is taken as P.");
        xml.close("comment");
        for (std::size_t i = 0; i < event.arrivals.size(); ++i) {
            xml.open("arrival", attribute("publicID", origin_id + "/arrival/" + std::to_string(i + 1)));
            xml.element("pickID", pick_id(i));
            xml.element("phase", "P");
            xml.close("arrival");
        }
        quantity(xml, "time", iso_time(l.origin_time));
        quantity(xml, "longitude", number(l.longitude));
        quantity(xml, "latitude", number(l.latitude));
        quantity(xml, "depth", number(static_cast<double>(l.depth) * 1000.0));
        xml.element("depthType", "from location");
        xml.element("methodID", std::string(local_prefix) + "method/half-space");
        xml.open("quality");
        xml.element("associatedPhaseCount", std::to_string(event.arrivals.size()));
        xml.element("usedPhaseCount", std::to_string(l.arrivals68));
        xml.element("standardError", number(l.rms));
        xml.close("quality");
        xml.element("type", "hypocenter");
        xml.element("evaluationMode", "automatic");
        xml.element("evaluationStatus", "preliminary");
        creation_info(xml, event, l.authority, l.created);
        xml.close("origin");
    }

    for (std::size_t i = 0; i < event.arrivals.size(); ++i) {
        const arrival_pick& a = event.arrivals[i];
        xml.open("pick", attribute("publicID", pick_id(i)));
        quantity(xml, "time", iso_time(a.pick.time));
        waveform_id(xml, a.codes);
        xml.element("evaluationMode", "automatic");
        xml.element("evaluationStatus", "preliminary");
        creation_info(xml, event, a.pick.authority, a.pick.created);
        xml.close("pick");
    }

    if (event.located()) {
        xml.element("preferredOriginID", origin_id);
        if (event.has_magnitude()) {
            xml.element("preferredMagnitudeID", magnitude_id);
        }
    }
    xml.close("event");
}

}  // namespace

std::string event_key(const event_data& event) {
    if (const int32_t id = event.event_id(); id != 0) {
        return std::to_string(id);
    }
    std::string key;
    for (char c : event.name) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '.' || c == '_';
        key += plain ? c : '_';
    }
    return key.empty() ? "unnamed" : key;
}

std::string iso_time(double seconds) {
    // Beyond a few hundred thousand years no calendar applies.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 1e13) {
        return "1970-01-01T00:00:00Z";
    }
    const double microseconds = std::round(seconds * 1e6);
    const double whole = std::floor(microseconds / 1e6);
    const long long fraction = static_cast<long long>(microseconds - whole * 1e6);
    const std::time_t t = static_cast<std::time_t>(whole);
    std::tm tm{};
    if (gmtime_r(&t, &tm) == nullptr) {
        return "1970-01-01T00:00:00Z";
    }
    char out[64];
    std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
    return out;
}

std::string quakeml_document(const std::vector<event_data>& events) {
    xml_writer xml;
    xml.raw("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    xml.open("q:quakeml", attribute("xmlns:q", "http://quakeml.org/xmlns/quakeml/1.2") +
                              attribute("xmlns", "http://quakeml.org/xmlns/bed/1.2"));
    std::string parameters = local_prefix;
    if (events.size() == 1) {
        parameters += event_key(events.front()) + "/parameters";
    } else if (!events.empty()) {
        parameters += "catalogue/" + event_key(events.front()) + "-" + event_key(events.back());
    } else {
        parameters += "catalogue/empty";
    }
    xml.open("eventParameters", attribute("publicID", parameters));
    for (const event_data& event : events) {
        write_event(xml, event);
    }
    xml.close("eventParameters");
    xml.close("q:quakeml");
    return xml.text();
}

}  // namespace qkexport

/*
 * Answers the requests that passed the server's checks: answer() goes by the path to a page, a
 * JSON or SVG summary, a download or an FDSN service, and throws request_error for what it does
 * not serve. Event data comes from a view of the index, taken once per request and handed to the
 * functions that need it. Options and marks may change while requests run, so they are guarded by
 * mutex_ and copied out before use. Screen and SeedLink data are asked of the running program only
 * when live_ is set; otherwise empty defaults stand in.
 */
#include "services/web/site.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

#include "mseed_export.h"
#include "outputs/publish.h"
#include "platform/hercules/png.h"
#include "platform/hercules/presenter.h"
#include "plot_export.h"
#include "services/web/fdsn.h"
#include "services/web/pages.h"

namespace web {

namespace {

namespace fs = std::filesystem;

constexpr size_t log_lines_shown = 40;
constexpr std::streamoff log_tail_bytes = 16384;

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned char>(c));
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string json_list(const std::vector<std::string>& lines) {
    std::string out = "[";
    for (const std::string& line : lines) out += (out.size() > 1 ? "," : "") + json_string(line);
    return out + "]";
}

std::string json_number(double value, const char* form) {
    char text[48];
    std::snprintf(text, sizeof text, form, value);
    return text;
}

// The refined origin of an event: errors are one standard error, the depth's
// null when the times do not tell it.
std::string refined_json(const qkexport::refined_origin& o) {
    const geiger_solution& s = o.solution;
    return std::string("{\"converged\":") + (o.converged ? "true" : "false") +
           ",\"time\":" + json_string(fdsn_time_text(o.origin_time)) +
           ",\"latitude\":" + json_number(o.latitude, "%.5f") + ",\"longitude\":" + json_number(o.longitude, "%.5f") +
           ",\"depth\":" + json_number(o.depth, "%.3f") + ",\"time_error\":" + json_number(s.time_error, "%.3f") +
           ",\"horizontal_error\":" + json_number(s.horizontal_error, "%.3f") +
           ",\"depth_error\":" + (s.depth_held ? "null" : json_number(s.depth_error, "%.3f")) +
           ",\"rms\":" + json_number(s.rms, "%.3f") + ",\"phases\":" + std::to_string(s.phases_used) +
           ",\"ml\":" + (o.magnitude.known ? json_number(o.magnitude.magnitude, "%.2f") : "null") + "}";
}

// The last lines of the newest daily log (YYMMDD.LOG) of the directory.
std::vector<std::string> recent_log_lines(const std::string& directory) {
    std::string newest;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory, error)) {
        const std::string name = entry.path().filename().string();
        // Names of six digits and .LOG compare as text in date order, so 240201.LOG beats
        // 240131.LOG; other names are passed over. A directory that cannot be opened leaves newest
        // empty and gives no lines.
        if (name.size() == 10 && name.substr(6) == ".LOG" &&
            std::all_of(name.begin(), name.begin() + 6, [](char c) { return c >= '0' && c <= '9'; }) &&
            name > newest)
            newest = name;
    }
    std::vector<std::string> lines;
    if (newest.empty()) return lines;
    std::ifstream in(fs::path(directory) / newest, std::ios::binary);
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    // A file of 20000 bytes is read from 3616 on, a smaller one from its start. One that did not
    // open reports size -1 and yields no text.
    in.seekg(std::max<std::streamoff>(0, size - log_tail_bytes));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A cut tail may begin inside a line, so the lines start after its first line feed. Without
    // one, npos + 1 wraps to 0 and the whole tail is kept.
    size_t at = size > log_tail_bytes ? text.find('\n') + 1 : 0;
    while (at < text.size()) {
        const size_t end = std::min(text.find('\n', at), text.size());
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        at = end + 1;
    }
    if (lines.size() > log_lines_shown) lines.erase(lines.begin(), lines.end() - log_lines_shown);
    return lines;
}

// The waveform viewer the build bundles, looked for in share/quakrec/web of
// the program's directory and of the two above it: beside bin/ where it is
// installed, and in the build tree, whose programs lie in it and two below.
// Empty when it is not there.
std::string installed_viewer() {
    std::error_code error;
    // If the link cannot be read, error stops the loop before its first pass and the result is
    // empty. For /opt/q/bin/prog the directories tried are /opt/q/bin, /opt/q and /opt.
    fs::path directory = fs::read_symlink("/proc/self/exe", error).parent_path();
    for (int up = 0; up < 3 && !error; ++up, directory = directory.parent_path()) {
        const fs::path file = directory / "share/quakrec/web/seisplotjs.mjs";
        std::error_code missing;
        if (fs::is_regular_file(file, missing)) return file.string();
    }
    return "";
}

http_response html(const char* page) {
    http_response r;
    r.content_type = "text/html; charset=utf-8";
    r.body = page;
    return r;
}

http_response bytes_response(const std::vector<uint8_t>& bytes, const char* type) {
    http_response r;
    r.content_type = type;
    r.body.assign(bytes.begin(), bytes.end());
    return r;
}

}  // namespace

site::site(recordings& index, std::string log_directory, bool live, qkexport::quakeml_options quakeml)
    : index_(index),
      log_directory_(std::move(log_directory)),
      live_(live),
      viewer_(installed_viewer()),
      quakeml_(std::move(quakeml)) {
    // Read from the member, since the parameter was moved into it.
    refined_.set_options(quakeml_.refine);
}

void site::set_velocity(double km_per_s) {
    std::lock_guard<std::mutex> lock(mutex_);
    quakeml_.velocity = km_per_s;
}

void site::add_mark(double start) {
    std::lock_guard<std::mutex> lock(mutex_);
    marks_.push_back(start);
}

void site::set_refine(std::optional<qkexport::refine_options> options) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied before the next line moves it away. Both change under one lock, so concurrent calls
    // leave quakeml_ and refined_ with the same options.
    quakeml_.refine = options;
    refined_.set_options(std::move(options));
}

// Returns a copy, so that velocity and refine belong together and the lock is not held during an
// export.
qkexport::quakeml_options site::quakeml() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return quakeml_;
}

http_response site::answer(const http_request& request) {
    const std::string& path = request.path;
    const bool fdsn = path.rfind("/fdsnws/", 0) == 0;
    // The server lets a POST through for every path, so it is refused here, before the path is
    // looked at: an unknown path gets 405 too.
    if (request.method == "POST" && path != "/fdsnws/dataselect/1/query")
        throw request_error(405, "only the dataselect query takes a POST");
    if (fdsn) {
        for (const char* service : {"event", "station", "dataselect"}) {
            const std::string base = std::string("/fdsnws/") + service + "/1/";
            if (path == base + "version") return service_version(service);
            if (path == base + "application.wadl") return service_wadl(service);
        }
        // The version and WADL answers need no events and have returned before this. Taking the
        // view once lets the whole answer rest on the same state of the index.
        const auto view = index_.view();
        if (path == "/fdsnws/event/1/query") return event_query(request, *view, quakeml(), refined_);
        if (path == "/fdsnws/station/1/query") return station_query(request, *view);
        if (path == "/fdsnws/dataselect/1/query") return dataselect_query(request, *view);
        throw request_error(404, "no service at " + path);
    }
    if (path == "/") return html(status_page);
    if (path == "/live") return html(live_page);
    if (path == "/events") return html(events_page);
    if (path == "/api/status") return status();
    if (path == "/api/screen.png") return screen();
    if (path == "/api/live.json") return live();
    if (path == "/viewer/seisplotjs.mjs") return viewer();
    const auto view = index_.view();
    if (path == "/api/events") return events_json(*view);
    if (path == "/api/map.svg") return map(*view);
    // substr(8) skips "/events/". The page text is the same for every event; the name only has to
    // be known to the index, and an unknown one falls through to the 404 at the end.
    if (path.rfind("/events/", 0) == 0 && view->event_named(path.substr(8))) return html(event_page);
    if (path.rfind("/files/", 0) == 0) return download(*view, path.substr(7));
    throw request_error(404, "nothing is served at " + path);
}

http_response site::status() const {
    const platform::shared_screen shown = live_ ? platform::screen_shared() : platform::shared_screen{};
    http_response r;
    r.content_type = "application/json";
    // Number 0 stands for no shared screen, and the list of lines is then left empty. The log is
    // read whether or not the site is live.
    r.body = std::string("{\"running\":") + (live_ ? "true" : "false") + ",\"screen\":" +
             std::to_string(shown.number) + ",\"lines\":" +
             json_list(shown.number > 0 ? std::vector<std::string>(shown.lines.begin(), shown.lines.end())
                                        : std::vector<std::string>{}) +
             ",\"log\":" + json_list(recent_log_lines(log_directory_)) + "}\n";
    return r;
}

http_response site::screen() const {
    const platform::shared_screen shown = live_ ? platform::screen_shared() : platform::shared_screen{};
    if (shown.number == 0) throw request_error(404, "no screen is shared here");
    return bytes_response(platform::png_bytes(shown.picture.data()), "image/png");
}

// Where the page's SeedLink client connects (null without a server) and the
// start times of the events declared so far, the marks on its traces.
http_response site::live() const {
    const outputs::seedlink_address at = live_ ? outputs::seedlink_listening() : outputs::seedlink_address{};
    std::vector<std::string> marks;
    {
        // Held only while the marks are copied out, so add_mark() does not wait for the rest of
        // the answer.
        std::lock_guard<std::mutex> lock(mutex_);
        for (double start : marks_) marks.push_back(fdsn_time_text(start));
    }
    http_response r;
    r.content_type = "application/json";
    r.body = "{\"seedlink\":" +
             (at.port == 0 ? std::string("null")
                           : "{\"host\":" + json_string(at.host) + ",\"port\":" + std::to_string(at.port) + "}") +
             ",\"marks\":" + json_list(marks) + "}\n";
    return r;
}

http_response site::viewer() const {
    // viewer_ was looked up once at construction, but the file is opened for each request, so a
    // viewer removed since then gives 404 and not an empty script.
    std::ifstream in(viewer_, std::ios::binary);
    if (viewer_.empty() || !in) throw request_error(404, "the waveform viewer is not installed");
    http_response r;
    r.content_type = "text/javascript; charset=utf-8";
    r.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return r;
}

http_response site::events_json(const recordings_view& view) {
    http_response r;
    r.content_type = "application/json";
    r.body = "[";
    for (const event_info& e : view.events) {
        if (r.body.size() > 1) r.body += ",";
        r.body += "{\"name\":" + json_string(e.name) + ",\"id\":" + json_string(e.key) +
                  ",\"time\":" + json_string(fdsn_time_text(e.time)) + ",\"arrivals\":" + std::to_string(e.arrivals);
        if (e.location) {
            r.body += ",\"located\":true,\"latitude\":" + json_number(e.location->latitude, "%.5f") +
                      ",\"longitude\":" + json_number(e.location->longitude, "%.5f") +
                      ",\"depth\":" + json_number(e.location->depth, "%.3f");
        } else {
            r.body += ",\"located\":false";
        }
        // The magnitude is read through the location, so has_magnitude may be set only for an
        // event that has one.
        r.body += ",\"magnitude\":" + (e.has_magnitude ? json_number(e.location->magnitude, "%.2f") : "null");
        if (const auto refined = refined_.of(e.path); refined && refined->located) r.body += ",\"refined\":" + refined_json(*refined);
        r.body += "}";
    }
    r.body += "]\n";
    return r;
}

// Stations (triangles) and epicentres (circles) on a plain longitude-latitude
// grid around them, longitudes shrunk by the cosine of the middle latitude.
http_response site::map(const recordings_view& view) const {
    struct point {
        double lat, lon;
        std::string label;
    };
    std::vector<point> stations, epicentres;
    for (const station_position& s : view.stations) stations.push_back({s.latitude, s.longitude, s.codes.station});
    for (const event_info& e : view.events)
        if (e.location) epicentres.push_back({e.location->latitude, e.location->longitude, e.name});
    // The bounds start inside out, so the first point sets both ends. If there is no point, lat0 >
    // lat1 remains and a square of 2 degrees around 0, 0 is taken.
    double lat0 = 90, lat1 = -90, lon0 = 180, lon1 = -180;
    for (const auto* list : {&stations, &epicentres})
        for (const point& p : *list) {
            lat0 = std::min(lat0, p.lat), lat1 = std::max(lat1, p.lat);
            lon0 = std::min(lon0, p.lon), lon1 = std::max(lon1, p.lon);
        }
    if (lat0 > lat1) lat0 = -1, lat1 = 1, lon0 = -1, lon1 = 1;
    // At least 0.05 degrees, so a single point still has a span of 0.1 and x() and y() do not
    // divide by zero.
    const double margin = std::max({0.05, (lat1 - lat0) * 0.1, (lon1 - lon0) * 0.1});
    lat0 -= margin, lat1 += margin, lon0 -= margin, lon1 += margin;
    // The floor of 0.1 keeps the divisor of the height away from zero near the poles.
    const double shrink = std::max(0.1, std::cos((lat0 + lat1) / 2 * 3.14159265358979323846 / 180));
    // Latitudes 36 to 38 and longitudes 22 to 25 get a margin of 0.3, hence spans of 2.6 and 3.6;
    // with a shrink of 0.799 (the cosine of 37 degrees) the height is 600 * 2.6 / (3.6 * 0.799),
    // about 543. Where the clamp takes hold, the map still fills the box but its scale is
    // stretched.
    const double width = 600, height = std::clamp(width * (lat1 - lat0) / ((lon1 - lon0) * shrink), 150.0, 900.0);
    const auto x = [&](double lon) { return json_number((lon - lon0) / (lon1 - lon0) * width, "%.1f"); };
    // SVG counts y downwards, so the north edge lat1 gives 0.
    const auto y = [&](double lat) { return json_number((lat1 - lat) / (lat1 - lat0) * height, "%.1f"); };
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + json_number(width, "%.0f") + " " +
                      json_number(height, "%.0f") + "\" font-family=\"sans-serif\" font-size=\"11\">\n" +
                      "<rect width=\"100%\" height=\"100%\" fill=\"#eef3f7\" stroke=\"#999\"/>\n";
    for (const point& s : stations) {
        const std::string px = x(s.lon), py = y(s.lat);
        // The path begins 6 units above the station and has its base 3 below, which puts the
        // triangle's centroid on the position.
        svg += "<g class=\"station\"><title>" + xml_text(s.label) + "</title><path d=\"M" + px + " " + py + " m0 -6 l5 9 h-10 z\" "
               "fill=\"#1565c0\"/><text x=\"" + px + "\" y=\"" + py + "\" dx=\"6\" dy=\"10\">" + xml_text(s.label) +
               "</text></g>\n";
    }
    // Drawn after the stations, so an epicentre lies over a triangle, which shows through at
    // opacity 0.7.
    for (const point& e : epicentres)
        svg += "<circle class=\"epicentre\" data-event=\"" + e.label + "\" cx=\"" + x(e.lon) + "\" cy=\"" + y(e.lat) +
               "\" r=\"6\" fill=\"#d32f2f\" fill-opacity=\"0.7\"><title>" + e.label + "</title></circle>\n";
    svg += "</svg>\n";
    http_response r;
    r.content_type = "image/svg+xml";
    r.body = svg;
    return r;
}

// NAME, NAME.mseed, NAME.xml or NAME.png of an indexed event file, made as
// quakrec-export makes them with its default options.
http_response site::download(const recordings_view& view, const std::string& file) {
    std::string name = file, kind;
    // A suffix counts only when what stands before it is an indexed event: with an event A, A.png
    // asks for its plot; without one, kind stays empty and A.png itself is looked up as an event
    // file. A file name ends in one of the suffixes at most, so no later pass overrides a match.
    for (const char* suffix : {".mseed", ".xml", ".png"}) {
        const std::string s = suffix;
        if (file.size() > s.size() && file.compare(file.size() - s.size(), s.size(), s) == 0 &&
            view.event_named(file.substr(0, file.size() - s.size()))) {
            name = file.substr(0, file.size() - s.size());
            kind = s;
        }
    }
    // The requested name serves only as a key; the path opened below is the one the index holds.
    const event_info* event = view.event_named(name);
    if (event == nullptr) throw request_error(404, "no event file " + file);
    if (kind.empty()) {
        std::ifstream in(event->path, std::ios::binary);
        if (!in) throw request_error(404, "the event file " + name + " is gone");
        http_response r;
        r.content_type = "application/octet-stream";
        r.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        r.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + name + "\"");
        return r;
    }
    qkexport::event_data data;
    try {
        data = qkexport::load_event(event->path);
    } catch (const qkexport::export_error& e) {
        // Only export_error becomes a 404; another std::exception from load_event() passes on to
        // the server, which answers 500.
        throw request_error(404, e.what());
    }
    if (kind == ".mseed") return bytes_response(qkexport::export_mseed(data, qkexport::mseed_options{}), "application/vnd.fdsn.mseed");
    if (kind == ".png") return bytes_response(qkexport::export_plot(data, qkexport::plot_options{}), "image/png");
    // One copy serves both the test and the document, so a set_refine() in between cannot change
    // the choice halfway.
    const qkexport::quakeml_options options = quakeml();
    http_response r;
    r.content_type = "application/xml";
    if (options.refine) {
        const auto refined = refined_.of(event->path);
        if (!refined) throw request_error(404, "the event file " + name + " is gone");
        r.body = qkexport::quakeml_document({data}, {*refined}, options);
    } else {
        r.body = qkexport::quakeml_document({data}, options);
    }
    return r;
}

}  // namespace web

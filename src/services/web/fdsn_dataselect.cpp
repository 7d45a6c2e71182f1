// fdsnws-dataselect: the samples of each selected stream within its window,
// from the archive and the event files, cut to the window and packed as the
// miniSEED export packs an event file's.
#include <algorithm>
#include <map>
#include <tuple>

#include "mseed_export.h"
#include "services/web/fdsn.h"
#include "services/web/fdsn_query.h"

namespace web {

namespace {

// One request for streams, from a GET query or one selection line of a POST body. A stream must
// match all four code lists to be taken.
struct selection {
    std::vector<std::string> networks, stations, locations, channels;
    double start = 0, end = 0;
};

}  // namespace

std::vector<known_parameter> dataselect_parameters(bool with_selection) {
    // The second member is the short form of the name, null where there is none.
    std::vector<known_parameter> known = {{"quality", nullptr},     {"minimumlength", nullptr},
                                          {"longestonly", nullptr}, {"format", nullptr},
                                          {"nodata", nullptr}};
    if (with_selection) {
        const std::vector<known_parameter> own = {{"starttime", "start"}, {"endtime", "end"}, {"network", "net"},
                                                  {"station", "sta"},     {"location", "loc"}, {"channel", "cha"}};
        known.insert(known.end(), own.begin(), own.end());
    }
    return known;
}

namespace {

// Serves GET queries and POST lines alike, so both get the same checks. The times are dereferenced
// without a further test, which relies on refuse not returning. A start equal to the end is
// accepted.
selection selection_of(const fdsn_query& query) {
    selection s;
    if (!query.has("starttime")) query.refuse("starttime", "is required");
    if (!query.has("endtime")) query.refuse("endtime", "is required");
    s.start = *query.time("starttime");
    s.end = *query.time("endtime");
    if (s.start > s.end) query.refuse("starttime", "is after endtime");
    s.networks = query.codes("network");
    s.stations = query.codes("station");
    s.locations = query.codes("location");
    s.channels = query.codes("channel");
    return s;
}

// The streams the recordings hold, each once.
std::vector<outputs::seed_stream> streams_of(const recordings_view& view) {
    // Keyed by the four codes, so the streams come out sorted by network, station, location and
    // channel, and so do the channels of each selection in the answer. The first entry for a key
    // stays: where a day file and an event share a stream, the day file's is used.
    std::map<std::tuple<std::string, std::string, std::string, std::string>, outputs::seed_stream> found;
    const auto add = [&](const outputs::seed_stream& s) {
        found.try_emplace({s.network, s.station, s.location, s.channel}, s);
    };
    for (const day_file& d : view.days) add(d.stream);
    for (const event_info& e : view.events)
        for (const channel_info& c : e.channels) add(c.codes);
    std::vector<outputs::seed_stream> streams;
    for (const auto& [key, s] : found) streams.push_back(s);
    return streams;
}

}  // namespace

http_response dataselect_query(const http_request& request, const recordings_view& view) {
    std::vector<selection> selections;
    // For a POST, the parameters of the URL and those of the body's header lines are joined and
    // checked as one set.
    std::vector<parameter> options = request.parameters;
    if (request.method == "POST") {
        const post_body body = parse_post_body(request.body);
        options.insert(options.end(), body.parameters.begin(), body.parameters.end());
        for (const selection_line& line : body.selections) {
            // Each line is turned into a query of its own under the full parameter names, so a bad
            // code or time in it is refused just as in a GET.
            const fdsn_query one({{"network", line.network}, {"station", line.station}, {"location", line.location},
                                  {"channel", line.channel}, {"starttime", line.start}, {"endtime", line.end}},
                                 dataselect_parameters(true));
            selections.push_back(selection_of(one));
        }
        if (selections.empty()) throw request_error(400, "the request body selects no stream");
    }
    // The selection names are known here only for a GET; in a POST they belong to the lines
    // already handled above.
    const fdsn_query query(options, dataselect_parameters(request.method != "POST"));
    if (request.method != "POST") selections.push_back(selection_of(query));
    query.choice("quality", {"D", "R", "Q", "M", "B"});
    query.number("minimumlength", 0, 1e9);
    query.boolean("longestonly");
    query.choice("format", {"miniseed"});
    // Checked before any samples are read, so a wrong value is refused even when the query finds
    // data.
    query.choice("nodata", {"204", "404"});

    qkexport::event_data answer;
    // The answer is put together from several files, so the request target stands where a file's
    // path would.
    answer.path = request.target;
    // Counted over all selections together, so splitting a large request into many lines does not
    // raise the limit. A stream that two selections match is read and counted for each.
    size_t samples = 0;
    for (const selection& s : selections) {
        for (const outputs::seed_stream& stream : streams_of(view)) {
            if (!code_matches(s.networks, stream.network) || !code_matches(s.stations, stream.station) ||
                !code_matches(s.locations, stream.location) || !code_matches(s.channels, stream.channel))
                continue;
            qkexport::channel_data channel;
            channel.codes = stream;
            channel.runs = stream_samples(view, stream, s.start, s.end);
            for (const qkexport::trace_run& run : channel.runs) samples += run.samples.size();
            // Tested after each stream, so reading stops at the first one that passes the limit:
            // 6,000,000 samples followed by 5,000,000 make 11,000,000 and give a 413, while
            // exactly 10,000,000 still pass.
            if (samples > max_dataselect_samples)
                throw request_error(413, "the selection holds more than " + std::to_string(max_dataselect_samples) +
                                             " samples, the most one answer holds");
            // A stream with nothing inside the window is left out, so an answer without channels
            // means that no selection found data.
            if (!channel.runs.empty()) answer.channels.push_back(std::move(channel));
        }
    }
    if (answer.channels.empty()) return no_data(query);
    http_response response;
    response.content_type = "application/vnd.fdsn.mseed";
    const std::vector<uint8_t> bytes = qkexport::export_mseed(answer, qkexport::mseed_options{});
    response.body.assign(bytes.begin(), bytes.end());
    return response;
}

}  // namespace web

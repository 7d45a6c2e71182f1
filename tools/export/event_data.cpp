#include "event_data.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <span>

#include "eventfile_reader.h"

namespace qkexport {

namespace {

std::string upper(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

bool is_code_character(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

std::string offset_text(std::size_t offset) { return "the record at offset " + std::to_string(offset); }

bool same_station(const station_id_rec& a, const station_id_rec& b) {
    return field_text(a.network, sizeof a.network) == field_text(b.network, sizeof b.network) &&
           field_text(a.station, sizeof a.station) == field_text(b.station, sizeof b.station) &&
           a.component == b.component;
}

stream_codes codes_for(const station_id_rec& id, double rate, const load_options& options) {
    stream_codes codes;
    if (!options.network.empty()) {
        codes.network = upper(options.network);
    } else {
        codes.network = upper(field_text(id.network, sizeof id.network).substr(0, 2));
        if (codes.network.empty()) {
            codes.network = "XX";
        }
    }
    codes.station = upper(field_text(id.station, sizeof id.station));
    if (rate > 0.0) {
        const char orientation = is_code_character(id.component)
                                     ? static_cast<char>(std::toupper(static_cast<unsigned char>(id.component)))
                                     : 'X';
        codes.channel = {band_code(rate), 'H', orientation};
    }
    return codes;
}

std::string station_text(const station_id_rec& id) {
    std::string text = field_text(id.station, sizeof id.station);
    if (id.component != '\0') {
        text += std::string(" ") + id.component;
    }
    return text;
}

void add_samples(channel_data& channel, char& open, const mux_data_rec& mux, std::span<const int16_t> block) {
    const double rate = mux.rate;
    const bool joins = open && !channel.runs.empty() && channel.runs.back().rate == rate &&
                       std::fabs(mux.start_time - channel.runs.back().end()) <= 0.5 / rate;
    if (!joins) {
        trace_run run;
        run.start = mux.start_time;
        run.rate = rate;
        channel.runs.push_back(std::move(run));
    }
    std::vector<int32_t>& samples = channel.runs.back().samples;
    for (int16_t value : block) {
        samples.push_back(int32_t{value} - int32_t{mux.zero_offset});
    }
    open = 1;
}

}  // namespace

char band_code(double rate) {
    struct band {
        double lowest_rate;
        char code;
    };
    static constexpr band bands[] = {
        {1000.0, 'G'}, {250.0, 'D'}, {80.0, 'E'}, {10.0, 'S'}, {0.5, 'L'}, {0.05, 'V'}, {0.005, 'U'},
    };
    if (rate > 1.0 && rate < 10.0) {
        return 'M';
    }
    for (const band& b : bands) {
        if (rate >= b.lowest_rate) {
            return b.code;
        }
    }
    return 'R';
}

std::string stream_codes::text() const { return network + "." + station + "." + location + "." + channel; }

std::string field_text(const char* field, std::size_t width) {
    std::size_t length = 0;
    while (length < width && field[length] != '\0') {
        ++length;
    }
    return std::string(field, length);
}

double trace_run::end() const { return start + static_cast<double>(samples.size()) / rate; }

double channel_data::rate() const { return runs.empty() ? 0.0 : runs.front().rate; }

int32_t event_data::event_id() const {
    if (recorder && recorder->event_id != no_data_number) {
        return recorder->event_id;
    }
    if (location && location->event_id != no_data_number) {
        return location->event_id;
    }
    return 0;
}

std::optional<double> event_data::first_sample_time() const {
    std::optional<double> first;
    for (const channel_data& c : channels) {
        for (const trace_run& run : c.runs) {
            if (!run.samples.empty() && (!first || run.start < *first)) {
                first = run.start;
            }
        }
    }
    return first;
}

std::optional<double> event_data::last_sample_end() const {
    std::optional<double> last;
    for (const channel_data& c : channels) {
        for (const trace_run& run : c.runs) {
            if (!run.samples.empty() && (!last || run.end() > *last)) {
                last = run.end();
            }
        }
    }
    return last;
}

void check_network_code(const std::string& code) {
    if (code.empty() || code.size() > 2 || !std::all_of(code.begin(), code.end(), is_code_character)) {
        throw export_error("network code \"" + code + "\" is not one or two letters or digits");
    }
}

event_data load_event(const std::string& path, const load_options& options) {
    const qkfile::read_result file = qkfile::read_file(path);
    event_data event;
    // Faults of record order and content do not stop an export: what it has
    // to work around, it warns about itself. A damaged record does; a file cut
    // short (as a kill leaves it) is read up to the cut.
    for (const qkfile::fault& f : file.faults) {
        if (f.kind == qkfile::fault_kind::cannot_open) {
            throw unreadable_file(f.message);  // the reader's message names the file
        }
        if (qkfile::is_cut(f.kind)) {
            if (file.records.empty()) {
                throw unreadable_file(path + ": " + qkfile::format_fault(f));
            }
            event.warnings.push_back("cut at byte offset " + std::to_string(f.offset) + ": " + f.message +
                                     "; read up to there");
        } else if (qkfile::ends_reading(f.kind)) {
            throw export_error(path + ": " + qkfile::format_fault(f));
        }
    }
    event.path = path;
    const std::size_t slash = path.find_last_of('/');
    event.name = slash == std::string::npos ? path : path.substr(slash + 1);

    // Everything but the data first; the station records give the channels, in table order.
    for (const qkfile::record& r : file.records) {
        if (std::optional<recorder_rec> recorder = r.recorder(); recorder && !event.recorder) {
            event.recorder = recorder;
        } else if (std::optional<station_rec> station = r.station()) {
            channel_data channel;
            channel.channel = station->channel;
            channel.station = *station;
            event.channels.push_back(std::move(channel));
        } else if (std::optional<pick_rec> pick = r.pick()) {
            if (pick->kind == 50) {
                event.arrivals.push_back({*pick, -1, {}});
            } else if (pick->kind == 2) {
                event.durations.push_back({*pick, -1, -1, {}});
            } else {
                event.warnings.push_back("the pick at offset " + std::to_string(r.offset) + " is of kind " +
                                         std::to_string(pick->kind) + ", neither an arrival nor a duration");
            }
        } else if (std::optional<location_rec> location = r.location()) {
            event.location = location;
        }
    }

    std::vector<char> open(event.channels.size(), 0);
    std::vector<int> station_channels;
    for (const channel_data& c : event.channels) {
        station_channels.push_back(c.channel);
    }
    std::sort(station_channels.begin(), station_channels.end());
    std::vector<bool> reported;
    for (const qkfile::record& r : file.records) {
        const std::optional<mux_data_rec> mux = r.mux_data();
        if (!mux) {
            continue;
        }
        ++event.data_records;
        if (!(mux->rate > 0.0f) || !std::isfinite(mux->rate)) {
            throw export_error(path + ": " + offset_text(r.offset) + " gives no usable sampling rate (" +
                               std::to_string(mux->rate) + ")");
        }
        if (!std::isfinite(mux->start_time)) {
            throw export_error(path + ": " + offset_text(r.offset) + " gives no usable start time");
        }
        if (mux->samples_per_channel == 0) {
            continue;
        }
        for (std::size_t i = 0; i < event.channels.size(); ++i) {
            channel_data& channel = event.channels[i];
            std::span<const int16_t> block = r.channel(channel.channel);
            if (block.empty()) {
                open[i] = 0;  // the channel is missing from this record: a break
            } else {
                add_samples(channel, open[i], *mux, block);
            }
        }
        if (reported.size() < static_cast<std::size_t>(mux->channel_count)) {
            reported.resize(static_cast<std::size_t>(mux->channel_count), false);
        }
        for (int c = 0; c < mux->channel_count; ++c) {
            if (reported[static_cast<std::size_t>(c)] ||
                std::binary_search(station_channels.begin(), station_channels.end(), c)) {
                continue;
            }
            reported[static_cast<std::size_t>(c)] = true;
            event.warnings.push_back("channel " + std::to_string(c) +
                                     " of the data has no station record and is left out");
        }
    }

    // The file's own rate names the band of streams whose channel has no data.
    double file_rate = 0.0;
    for (const channel_data& c : event.channels) {
        if (c.rate() > 0.0) {
            file_rate = c.rate();
            break;
        }
    }
    for (channel_data& c : event.channels) {
        c.codes = codes_for(c.station.id, c.rate() > 0.0 ? c.rate() : file_rate, options);
    }
    auto channel_of = [&event](const station_id_rec& id) {
        for (std::size_t i = 0; i < event.channels.size(); ++i) {
            if (same_station(event.channels[i].station.id, id)) {
                return static_cast<int>(i);
            }
        }
        return -1;
    };
    auto codes_of = [&](int channel_index, const station_id_rec& id) {
        if (channel_index >= 0) {
            return event.channels[static_cast<std::size_t>(channel_index)].codes;
        }
        return codes_for(id, file_rate, options);
    };
    for (arrival_pick& a : event.arrivals) {
        a.channel_index = channel_of(a.pick.id);
        a.codes = codes_of(a.channel_index, a.pick.id);
        if (a.channel_index < 0) {
            event.warnings.push_back("the arrival of " + station_text(a.pick.id) + " has no station record");
        }
    }
    for (coda_duration& d : event.durations) {
        d.channel_index = channel_of(d.pick.id);
        d.codes = codes_of(d.channel_index, d.pick.id);
        for (std::size_t i = 0; i < event.arrivals.size(); ++i) {
            if (same_station(event.arrivals[i].pick.id, d.pick.id)) {
                d.arrival_index = static_cast<int>(i);
                break;
            }
        }
        if (d.arrival_index < 0) {
            event.warnings.push_back("the coda duration of " + station_text(d.pick.id) + " has no arrival");
        }
    }
    return event;
}

}  // namespace qkexport

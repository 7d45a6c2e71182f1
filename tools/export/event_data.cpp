/*
 * Turns the records of one recording into an event_data that the exporters can use without looking
 * at raw records again. load_event does the work in passes whose order matters: it first sorts the
 * reader's faults into fatal ones and warnings, then collects every record but the data, which
 * fixes the list of channels. A second walk over the same records appends the samples to those
 * channels. SEED codes come after that, since they need a sampling rate, and the picks are tied to
 * channels and arrivals last. The small check functions run on each record before its values are
 * stored, so a number out of range ends the load with an export_error.
 */
#include "event_data.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <span>

#include "eventfile_reader.h"

namespace qkexport {

namespace {

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// byte above 127 becomes where char is signed.
std::string upper(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

bool is_code_character(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// What a field must hold for the exports to be sound; anything outside,
// NaN included, marks a damaged file.
struct value_range {
    double low;
    double high;
    const char* text;
};
constexpr value_range time_range{0.0, 7258118400.0, "a time from 1970 to 2200"};
constexpr value_range latitude_range{-90.0, 90.0, "a latitude from -90 to 90 degrees"};
constexpr value_range longitude_range{-180.0, 180.0, "a longitude from -180 to 180 degrees"};
constexpr value_range depth_range{0.0, 6371.0, "a depth from 0 to 6371 km"};
constexpr value_range magnitude_range{-10.0, 10.0, "a magnitude from -10 to 10"};
constexpr value_range rate_range{0.001, 1e6, "a rate from 0.001 to 1000000 samples per second"};
constexpr value_range duration_range{0.0, 86400.0, "a duration from 0 to 86400 s"};
constexpr value_range residual_range{0.0, 3600.0, "an RMS residual from 0 to 3600 s"};
constexpr value_range count_range{0.0, 32767.0, "a count from 0 to 32767"};

void check(const std::string& path, const qkfile::record& r, const char* field, double value,
           const value_range& range) {
    // Both ends are allowed. The test asks for being inside rather than outside because NaN fails
    // every comparison and so drops through to the throw.
    if (value >= range.low && value <= range.high) {
        return;
    }
    // With 15 digits the longest text is about 22 characters (sign, digits, point and an exponent
    // such as e-308), so 32 bytes hold any double.
    char shown[32];
    std::snprintf(shown, sizeof shown, "%.15g", value);
    throw export_error(path + ": the " + qkfile::record_name(r.id()) + " at offset " + std::to_string(r.offset) +
                       " holds " + field + " " + shown + ", not " + range.text);
}

void check_station(const std::string& path, const qkfile::record& r, const station_rec& station) {
    // The no-data number -32767 lies outside both ranges, so a station without a position has to
    // skip the checks or it would be refused as damaged. One missing coordinate is enough to skip
    // both.
    if (has_coordinates(station)) {
        check(path, r, "latitude", station.latitude, latitude_range);
        check(path, r, "longitude", station.longitude, longitude_range);
    }
}

// Picks of other kinds are left out, whatever they hold.
void check_pick(const std::string& path, const qkfile::record& r, const pick_rec& pick) {
    // The same time field means two things: seconds since 1970 for kind 50, a length in seconds
    // for kind 2. A value of 90000 therefore passes as an arrival but is refused as a duration,
    // whose limit is 86400.
    if (pick.kind == 50 || pick.kind == 2) {
        check(path, r, "time", pick.time, pick.kind == 50 ? time_range : duration_range);
    }
}

void check_location(const std::string& path, const qkfile::record& r, const location_rec& l) {
    check(path, r, "origin_time", l.origin_time, time_range);
    check(path, r, "latitude", l.latitude, latitude_range);
    check(path, r, "longitude", l.longitude, longitude_range);
    check(path, r, "depth", l.depth, depth_range);
    check(path, r, "rms", l.rms, residual_range);
    check(path, r, "arrivals68", l.arrivals68, count_range);
    // The same flag value decides has_magnitude(), so the magnitude fields are checked exactly
    // when that method reports a magnitude.
    if (l.magnitude_flag == 99) {
        check(path, r, "magnitude", l.magnitude, magnitude_range);
        check(path, r, "durations80", l.durations80, count_range);
    }
}

void check_data(const std::string& path, const qkfile::record& r, const mux_data_rec& mux) {
    check(path, r, "start_time", mux.start_time, time_range);
    check(path, r, "rate", mux.rate, rate_range);
}

// Compares the texts up to the first NUL, not the raw bytes, so leftovers behind a terminator
// cannot make equal stations differ. The component counts too: Z and N of one site are two
// stations here.
bool same_station(const station_id_rec& a, const station_id_rec& b) {
    return field_text(a.network, sizeof a.network) == field_text(b.network, sizeof b.network) &&
           field_text(a.station, sizeof a.station) == field_text(b.station, sizeof b.station) &&
           a.component == b.component;
}

stream_codes codes_for(const station_id_rec& id, double rate, const load_options& options) {
    // The rate goes in to settle the band. The user's network replaces just the network part
    // afterwards, in capitals: "ab" gives "AB".
    stream_codes codes = outputs::seed_stream_of(id, rate);
    if (!options.network.empty()) {
        codes.network = upper(options.network);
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

// Appends one record's block to the channel's last run, or begins a new run when the block does
// not continue it. At 100 samples/s a run from 1000.0 with 200 samples ends at 1002.0: a record
// starting at 1002.004 is within the 0.005 s tolerance and joins, one at 1002.006 opens a new run.
// A record that starts too early breaks the run just the same.
void add_samples(channel_data& channel, char& open, const mux_data_rec& mux, std::span<const int16_t> block) {
    const double rate = mux.rate;
    // The empty() test must stand before back(). The rate has to match exactly, because a run
    // keeps one rate for all its samples and end() divides by it.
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
        samples.push_back(sample_value(value, mux.zero_offset));
    }
    open = 1;
}

}  // namespace

std::string field_text(const char* field, std::size_t width) {
    std::size_t length = 0;
    // The width is tested before the character is read, so a field filled to its last byte without
    // a NUL is not read beyond its end.
    while (length < width && field[length] != '\0') {
        ++length;
    }
    return std::string(field, length);
}

double trace_run::end() const { return start + static_cast<double>(samples.size()) / rate; }

// Rounds to a multiple of 0.0001 s: a start of 10.00004 becomes 10.0, and 10.00006 becomes
// 10.0001.
double trace_run::grid_start() const { return std::round(start * 1e4) / 1e4; }

bool has_coordinates(const station_rec& station) {
    // Comparing with == is sound here because -32767 has an exact floating-point form.
    return station.latitude != no_data_number && station.longitude != no_data_number;
}

double channel_data::rate() const { return runs.empty() ? 0.0 : runs.front().rate; }

// The index is found from the run's true start, but the time returned is counted from
// grid_start(). With a start of 100.00004 and 100 samples/s, t = 100.026 gives 2.596, rounded to
// index 3, and so 100.03. A time less than half a sample before the start still rounds to index 0.
// The first run that fits wins.
double channel_data::sample_time(double t) const {
    for (const trace_run& run : runs) {
        const double index = std::round((t - run.start) * run.rate);
        if (index >= 0.0 && index < static_cast<double>(run.samples.size())) {
            return run.grid_start() + index / run.rate;
        }
    }
    return t;
}

int32_t event_data::event_id() const {
    if (recorder && recorder->event_id != no_data_number) {
        return recorder->event_id;
    }
    if (location && location->event_id != no_data_number) {
        return location->event_id;
    }
    return 0;
}

// Looks at every run instead of the first of each channel, since runs are kept in file order and
// nothing here sorts them by time.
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
    // Small letters pass as well; codes_for turns them into capitals later.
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
        // Cuts are handled before the other faults that end reading, so that whole records ahead
        // of the cut can still be exported. With no whole record there is nothing to export, hence
        // the separate exception type. Faults matching none of these tests are passed over.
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
        // The first recorder record is kept, whereas a later location record replaces an earlier
        // one.
        if (std::optional<recorder_rec> recorder = r.recorder(); recorder && !event.recorder) {
            event.recorder = recorder;
        } else if (std::optional<event_params_rec> parameters = r.event_params()) {
            // A name from the event parameters overwrites whatever is there, while the trigger
            // parameters fill in only an empty name. The event parameters thus win whichever
            // record comes first in the file.
            if (std::string name = field_text(parameters->network, sizeof parameters->network); !name.empty()) {
                event.network_name = std::move(name);
            }
        } else if (std::optional<trigger_params_rec> trigger = r.trigger_params();
                   trigger && event.network_name.empty()) {
            event.network_name = field_text(trigger->network, sizeof trigger->network);
        } else if (std::optional<station_rec> station = r.station()) {
            check_station(path, r, *station);
            channel_data channel;
            channel.channel = station->channel;
            channel.station = *station;
            // Positions in this vector become channel_index and also index the open flags below,
            // so channels must not be added or reordered after this loop.
            event.channels.push_back(std::move(channel));
        } else if (std::optional<pick_rec> pick = r.pick()) {
            check_pick(path, r, *pick);
            if (pick->kind == 50) {
                // The -1 is a placeholder: the station record may come later in the file, and the
                // codes need a rate from the data, so both are filled in at the end.
                event.arrivals.push_back({*pick, -1, {}});
            } else if (pick->kind == 2) {
                event.durations.push_back({*pick, -1, -1, {}});
            } else {
                event.warnings.push_back("the pick at offset " + std::to_string(r.offset) + " is of kind " +
                                         std::to_string(pick->kind) + ", neither an arrival nor a duration");
            }
        } else if (std::optional<location_rec> location = r.location()) {
            check_location(path, r, *location);
            event.location = location;
        }
    }

    // One flag per channel, telling whether its last run may be continued. The elements are char
    // because add_samples takes a reference to one, which vector<bool> cannot give.
    std::vector<char> open(event.channels.size(), 0);
    std::vector<int> station_channels;
    for (const channel_data& c : event.channels) {
        station_channels.push_back(c.channel);
    }
    // binary_search below needs the numbers in order; event.channels itself keeps the table order.
    std::sort(station_channels.begin(), station_channels.end());
    std::vector<bool> reported;
    for (const qkfile::record& r : file.records) {
        const std::optional<mux_data_rec> mux = r.mux_data();
        if (!mux) {
            continue;
        }
        ++event.data_records;
        check_data(path, r, *mux);
        // A record without samples is counted and checked but leaves the open flags alone, so it
        // does not break a run by itself.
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
        // Grows to the largest channel count met so far and keeps the flags already set, so a
        // channel without a station is reported once for the file and not once per record.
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
        // This has to wait for the samples, which give the rate, and to precede codes_of, which
        // copies these codes. If the first channel is empty and the next runs at 100 samples/s,
        // the first is named as a 100 samples/s stream.
        c.codes = codes_for(c.station.id, c.rate() > 0.0 ? c.rate() : file_rate, options);
    }
    // Returns the first channel in table order when several station records carry the same
    // identity.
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
        // A pick without a station record still gets codes, made from its own identity and the
        // file's rate.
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
        // Searches the arrivals directly rather than through channel_index, so a duration finds
        // its arrival even when the station has no record. The first matching arrival in file
        // order is taken.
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

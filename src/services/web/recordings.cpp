/*
 * Scans the event directories and the archive tree into a snapshot of what they hold, and reads
 * sample runs back from the files it lists. view() rescans under the mutex when the last look is a
 * second old or was voided by add_event_directory() or set_live(), then hands out a shared const
 * view. rescan() reuses what known_ remembers of unchanged files. stream_samples() works on such a
 * view without the lock: it opens the files again, gathers pieces from both sources, sorts them by
 * start, cuts them to the range and joins them.
 */
#include "services/web/recordings.h"

#include <libmseed.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "quakeml_export.h"
#include "station_file_builder.h"

namespace web {

namespace {

namespace fs = std::filesystem;

// Counts from an arbitrary start, so only the difference of two readings has a meaning. The steady
// clock runs on evenly when the system time is set, which keeps the one-second limit in view()
// working.
double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The width bounds the search for the terminator, so a field filled to its last byte is not read
// beyond. Blanks go at the end alone: "BH " gives "BH".
std::string trimmed_code(const char* field, size_t width) {
    std::string code(field, strnlen(field, width));
    while (!code.empty() && code.back() == ' ') code.pop_back();
    return code;
}

// sizeof gives the field widths because these are arrays inside MSRecord; a pointer in their place
// would give the size of a pointer.
outputs::seed_stream stream_of(const MSRecord& msr) {
    return {trimmed_code(msr.network, sizeof msr.network), trimmed_code(msr.station, sizeof msr.station),
            trimmed_code(msr.location, sizeof msr.location), trimmed_code(msr.channel, sizeof msr.channel)};
}

// hptime_t counts HPTMODULUS ticks to the second, a million in libmseed: 1500000 becomes 1.5.
double seconds_of(hptime_t t) { return static_cast<double>(t) / HPTMODULUS; }

// The comparison is exact, so both sides need their blanks trimmed alike. An empty location
// matches another empty one and is no wildcard.
bool same_stream(const outputs::seed_stream& a, const outputs::seed_stream& b) {
    return a.network == b.network && a.station == b.station && a.location == b.location && a.channel == b.channel;
}

// Keeps an event's times, codes and places but not its samples; stream_samples() loads those again
// through info.path.
event_info summary_of(const qkexport::event_data& event) {
    event_info info;
    info.name = event.name;
    info.path = event.path;
    info.key = qkexport::event_key(event);
    info.location = event.location;
    info.has_magnitude = event.has_magnitude();
    info.arrivals = static_cast<int>(event.arrivals.size());
    // Without any sample time, first becomes 0 and end falls back to first, so the span is empty
    // but defined.
    info.first = event.first_sample_time().value_or(0.0);
    info.end = event.last_sample_end().value_or(info.first);
    if (event.location) info.time = event.location->origin_time;
    else if (!event.arrivals.empty()) info.time = event.arrivals.front().pick.time;
    else info.time = info.first;
    for (const qkexport::channel_data& c : event.channels) {
        // front() and back() below need at least one run, so a channel without runs stays out of
        // the index.
        if (c.runs.empty()) continue;
        channel_info ch;
        ch.codes = c.codes;
        ch.rate = c.rate();
        // By value: the record is packed, its doubles may sit where no reference can point.
        if (qkexport::has_coordinates(c.station)) ch.position = {double{c.station.latitude}, double{c.station.longitude}};
        ch.first = c.runs.front().grid_start();
        ch.end = c.runs.back().end();
        info.channels.push_back(ch);
    }
    return info;
}

// The first and the last record of an archive day file (its records all have one length).
std::optional<day_file> day_file_of(const std::string& path, long long size) {
    MSFileParam* param = nullptr;
    MSRecord* msr = nullptr;
    std::optional<day_file> day;
    // Reads the header of the first data record; with the data flag at 0 no samples are unpacked,
    // which keeps indexing cheap. A rate of 0 is turned away because the sample interval is its
    // inverse.
    if (ms_readmsr_r(&param, &msr, path.c_str(), 0, nullptr, nullptr, 1, 0, 0) == MS_NOERROR && msr->samprate > 0) {
        day_file d;
        d.stream = stream_of(*msr);
        d.rate = msr_samprate(msr);
        d.first = seconds_of(msr->starttime);
        // msr_endtime() is the time of the last sample itself, so one interval is added: at 100 Hz
        // a last sample at 9.99 gives an end of 10.0.
        d.end = seconds_of(msr_endtime(msr)) + 1.0 / d.rate;
        d.path = path;
        const int length = msr->reclen;
        // The jump to the tail needs a size that is a whole number of records. With 512-byte
        // records, 5120 bytes put the last one at 4608; 5000 bytes leave 392 over, and d.end stays
        // that of the first record.
        if (length > 0 && size >= 2 * length && size % length == 0) {
            std::vector<char> last(static_cast<size_t>(length));
            if (FILE* f = std::fopen(path.c_str(), "rb")) {
                MSRecord* tail = nullptr;
                if (std::fseek(f, static_cast<long>(size - length), SEEK_SET) == 0 &&
                    std::fread(last.data(), 1, last.size(), f) == last.size() &&
                    msr_parse(last.data(), length, &tail, length, 0, 0) == MS_NOERROR)
                    d.end = seconds_of(msr_endtime(tail)) + 1.0 / d.rate;
                msr_free(&tail);
                std::fclose(f);
            }
        }
        day = d;
    }
    // A null file name makes libmseed close the file and free the record, so this call must also
    // follow a failed read. The result holds copies and outlives it.
    ms_readmsr_r(&param, &msr, nullptr, 0, nullptr, nullptr, 0, 0, 0);
    return day;
}

// NET.STA.LOC.CHA.D.YEAR.DOY, the location alone may be empty.
bool is_day_file_name(const std::string& name) {
    // One empty part to begin with makes back() valid at the first character.
    // "XX.ABC..BHZ.D.2024.061" splits into seven parts, the third empty.
    std::vector<std::string> parts(1);
    for (char c : name) {
        if (c == '.') parts.emplace_back();
        else parts.back() += c;
    }
    const auto digits = [](const std::string& part, size_t count) {
        return part.size() == count && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    return parts.size() == 7 && !parts[0].empty() && !parts[1].empty() && !parts[3].empty() && parts[4] == "D" &&
           digits(parts[5], 4) && digits(parts[6], 3);
}

// The day files under an SDS directory: YEAR/NET/STA/CHA.D/NET.STA.LOC.CHA.D.YEAR.DOY.
std::vector<std::string> archive_files(const std::string& directory) {
    std::vector<std::string> files;
    std::error_code error;
    // Errors go to the code instead of being thrown, so a missing directory yields an empty list.
    fs::recursive_directory_iterator it(directory, fs::directory_options::none, error), end;
    for (; !error && it != end; it.increment(error)) {
        // Depth counts from 0 at YEAR, which puts day files at 4. Entries at 5 are passed over and
        // nothing beneath them is walked.
        if (it.depth() > 4) {
            it.disable_recursion_pending();
            continue;
        }
        if (it.depth() == 4 && it->is_regular_file(error) && is_day_file_name(it->path().filename().string()))
            files.push_back(it->path().string());
    }
    // Directories list their entries in no fixed order; sorting makes successive scans agree.
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<station_position> stations_of(const std::string& file) {
    std::vector<station_position> stations;
    if (file.empty()) return stations;
    try {
        for (const auto& entry : stationfile::read_station_file(file)) {
            station_position s;
            s.codes = outputs::seed_stream_of(entry.record.id, 0.0);
            s.component = entry.record.id.component;
            s.latitude = entry.record.latitude;
            s.longitude = entry.record.longitude;
            stations.push_back(s);
        }
    } catch (const std::exception&) {
        // No station file, or one that is no station file: positions come from the event files alone.
    }
    return stations;
}

// Runs must arrive in order of start, because only the last one is compared. A run ends up
// appended to it, stored as a new one, or dropped when its samples are all held already.
void append_run(std::vector<qkexport::trace_run>& runs, qkexport::trace_run run) {
    if (!runs.empty()) {
        qkexport::trace_run& last = runs.back();
        // Half an interval of slack absorbs rounding. At 100 Hz, with the last run ending at 10.00
        // and the new one starting at 9.97, the samples at 9.97, 9.98 and 9.99 lie before 9.995
        // and are skipped, and start moves to 10.00.
        const double step = 1.0 / run.rate;
        // What the last run already holds is taken once.
        size_t skip = 0;
        while (skip < run.samples.size() && run.start + static_cast<double>(skip) * step < last.end() - step / 2) ++skip;
        if (skip == run.samples.size()) return;
        run.start += static_cast<double>(skip) * step;
        run.samples.erase(run.samples.begin(), run.samples.begin() + static_cast<long>(skip));
        // Joins when the rates agree and the next sample comes where it is due. A start at 10.02
        // after an end at 10.00 is off by more than 0.005, so it opens a new run and the gap is
        // preserved.
        if (std::abs(run.rate - last.rate) < 1e-9 * run.rate && std::abs(run.start - last.end()) < step / 2) {
            last.samples.insert(last.samples.end(), run.samples.begin(), run.samples.end());
            return;
        }
    }
    runs.push_back(std::move(run));
}

// The part of a run within [from, to].
std::optional<qkexport::trace_run> cut(const qkexport::trace_run& run, double from, double to) {
    const double step = 1.0 / run.rate;
    const double tolerance = step * 1e-3;
    // The tolerance keeps a sample lying right on a bound from being lost to rounding. A run of
    // 1000 samples from 0 at 100 Hz, cut to [1.234, 1.30], gives first 124 and last 130: seven
    // samples starting at 1.24.
    const double first = std::max(0.0, std::ceil((from - run.start - tolerance) / step));
    const double last = std::min(static_cast<double>(run.samples.size()) - 1.0, std::floor((to - run.start + tolerance) / step));
    // Also true for an empty run, whose last is -1. Tested while both are doubles, so a bound far
    // outside the run does not reach the integer casts below.
    if (last < first) return std::nullopt;
    qkexport::trace_run part;
    part.rate = run.rate;
    part.start = run.start + first * step;
    part.samples.assign(run.samples.begin() + static_cast<long>(first), run.samples.begin() + static_cast<long>(last) + 1);
    return part;
}

// Appends the records that touch the range whole and leaves the trimming to cut(). Any result but
// MS_NOERROR, the end of the file included, ends the loop and keeps what was gathered.
void read_day_file(const day_file& day, double from, double to, std::vector<qkexport::trace_run>& runs) {
    MSFileParam* param = nullptr;
    MSRecord* msr = nullptr;
    while (ms_readmsr_r(&param, &msr, day.path.c_str(), 0, nullptr, nullptr, 1, 1, 0) == MS_NOERROR) {
        const double start = seconds_of(msr->starttime);
        const double rate = msr_samprate(msr);
        // The cast below holds for integer samples alone, and the division needs a rate above 0.
        if (rate <= 0 || msr->numsamples <= 0 || msr->sampletype != 'i') continue;
        const double end = start + static_cast<double>(msr->numsamples) / rate;
        // Skips instead of stopping past the range, so the records need not be in time order.
        if (end < from || start > to) continue;
        qkexport::trace_run run;
        run.start = start;
        run.rate = rate;
        const auto* samples = static_cast<const int32_t*>(msr->datasamples);
        run.samples.assign(samples, samples + msr->numsamples);
        runs.push_back(std::move(run));
    }
    ms_readmsr_r(&param, &msr, nullptr, 0, nullptr, nullptr, 0, 0, 0);
}

}  // namespace

// The pointer leads into this view's own vector, so hold the view for as long as it is used. Null
// when no event has the name.
const event_info* recordings_view::event_named(const std::string& name) const {
    for (const event_info& e : events)
        if (e.name == name) return &e;
    return nullptr;
}

recordings::recordings(recording_places places) : places_(std::move(places)) {}

void recordings::add_event_directory(const std::string& directory) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::find(places_.event_directories.begin(), places_.event_directories.end(), directory) ==
        places_.event_directories.end()) {
        places_.event_directories.push_back(directory);
        // Puts the last look far in the past, so the next view() rescans without waiting out the
        // second.
        scanned_at_ = -1e300;
    }
}

// Readers get the new list with their next view(); views handed out before keep the old one.
void recordings::set_live(std::vector<channel_info> live) {
    std::lock_guard<std::mutex> lock(mutex_);
    live_ = std::move(live);
    scanned_at_ = -1e300;
}

std::shared_ptr<const recordings_view> recordings::view() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first call always scans, as scanned_at_ starts at -1e300, so view_ is set before it is
    // returned. Other callers wait on the lock meanwhile and then share the result.
    if (wall_seconds() - scanned_at_ >= 1.0) rescan();
    return view_;
}

// The caller must hold mutex_.
void recordings::rescan() {
    std::vector<std::pair<std::string, bool>> files;  // path, event file
    for (const std::string& directory : places_.event_directories) {
        try {
            for (const std::string& f : qkexport::event_files(directory)) files.emplace_back(f, true);
        } catch (const qkexport::export_error&) {
            // A directory that is not there (yet) holds no events.
        }
    }
    if (!places_.archive.empty())
        for (const std::string& f : archive_files(places_.archive)) files.emplace_back(f, false);

    // Filled from the files found now, so one that has vanished drops out of the index.
    std::vector<known_file> now;
    for (const auto& file : files) {
        const std::string& path = file.first;
        const bool is_event = file.second;
        // Taken before the file is read: if it grows in between, the older size is stored and the
        // next scan reads it again.
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) continue;
        // Seconds and nanoseconds in one number: 5 s and 20 ns give 5000000020.
        const long long modified = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
        auto old = std::find_if(known_.begin(), known_.end(), [&](const known_file& k) { return k.path == path; });
        // The earlier result is kept even when it was empty, so a damaged file is not parsed at
        // each scan.
        if (old != known_.end() && old->size == st.st_size && old->modified == modified) {
            now.push_back(*old);
            continue;
        }
        known_file k{path, static_cast<long long>(st.st_size), modified, std::nullopt, std::nullopt};
        if (is_event) {
            try {
                const qkexport::event_data event = qkexport::load_event(path);
                if (event.kind() == 'e') k.event = summary_of(event);
            } catch (const qkexport::export_error&) {
                // Damaged, or not written far enough yet: looked at again when it changes.
            }
        } else {
            k.day = day_file_of(path, k.size);
        }
        now.push_back(std::move(k));
    }
    known_ = std::move(now);

    // A new object each time, since readers may still hold the previous one.
    auto view = std::make_shared<recordings_view>();
    for (const known_file& k : known_) {
        // Requests pick events by name, so of two files with one name the one from the directory
        // listed first is kept.
        if (k.event && !view->event_named(k.event->name)) view->events.push_back(*k.event);
        if (k.day) view->days.push_back(*k.day);
    }
    std::stable_sort(view->events.begin(), view->events.end(),
                     [](const event_info& a, const event_info& b) { return a.time < b.time; });
    // Not remembered in known_ but read at each rescan.
    view->stations = stations_of(places_.station_file);
    view->live = live_;
    view_ = view;
    // Set last, so the second counts from the end of the scan however long it took.
    scanned_at_ = wall_seconds();
}

std::vector<qkexport::trace_run> stream_samples(const recordings_view& view, const outputs::seed_stream& stream,
                                                double from, double to) {
    std::vector<qkexport::trace_run> pieces;
    for (const day_file& day : view.days)
        if (same_stream(day.stream, stream) && day.end >= from && day.first <= to) read_day_file(day, from, to, pieces);
    for (const event_info& event : view.events) {
        if (event.end < from || event.first > to) continue;
        const bool holds = std::any_of(event.channels.begin(), event.channels.end(),
                                       [&](const channel_info& c) { return same_stream(c.codes, stream); });
        if (!holds) continue;
        try {
            const qkexport::event_data data = qkexport::load_event(event.path);
            for (const qkexport::channel_data& c : data.channels)
                if (same_stream(c.codes, stream))
                    for (const qkexport::trace_run& run : c.runs) {
                        qkexport::trace_run on_grid = run;
                        on_grid.start = run.grid_start();
                        pieces.push_back(std::move(on_grid));
                    }
        } catch (const qkexport::export_error&) {
            // Gone or damaged since it was indexed: its samples are left out.
        }
    }
    // append_run() relies on this order. Archive pieces were gathered first and the sort is
    // stable, so at equal starts the archive's samples are kept and the event file's duplicates
    // dropped.
    std::stable_sort(pieces.begin(), pieces.end(),
                     [](const qkexport::trace_run& a, const qkexport::trace_run& b) { return a.start < b.start; });
    std::vector<qkexport::trace_run> joined;
    for (qkexport::trace_run& piece : pieces)
        if (auto part = cut(piece, from, to)) append_run(joined, std::move(*part));
    return joined;
}

}  // namespace web

#include "platform/atlab/mseed_replay.h"

#include "platform/atlab/stream_grid.h"

#include <libmseed.h>
#include <fnmatch.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>

namespace platform {
namespace {

std::string& library_messages() {
    static std::string messages;
    return messages;
}

void gather_library_message(char* text) {
    std::string& m = library_messages();
    if (!m.empty()) m += "; ";
    m += text;
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
}

std::string number_text(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// Records of one stream in one file, each starting where the one before
// ended, of one length and at equal steps in the file (one after the other,
// or every so many records where the file holds several streams in turn).
struct record_run {
    uint32_t file;
    off_t offset;  // of the first record
    off_t step = 0;
    int64_t records = 1;
    int32_t length;
    hptime_t start;
    double rate;
    int64_t samples;
    // How far the time of the next record lies from where the run ends, in samples.
    double offset_of(hptime_t time) const {
        return static_cast<double>(time - start) * rate / microseconds - static_cast<double>(samples);
    }
    // Whether a record of the stream at `position` continues the run.
    bool continued_by(uint32_t in, off_t position, const MSRecord& msr) const {
        const off_t last = offset + static_cast<off_t>(records - 1) * step;
        return in == file && msr.reclen == length && position > last && (records == 1 || position - last == step) &&
               std::fabs(msr_samprate(const_cast<MSRecord*>(&msr)) / rate - 1.0) < 1e-9 &&
               std::fabs(offset_of(msr.starttime)) <= continuity_tolerance;
    }
};

// The samples a segment takes from one run: all but the first `skip`, which repeat earlier ones.
struct run_piece {
    size_t run;
    int64_t skip;
    int64_t count;
};

// A contiguous stretch of a stream: sample i lies i / rate after start.
struct segment {
    hptime_t start;
    double rate;
    int64_t samples = 0;
    std::vector<run_piece> pieces;
    hptime_t time_of(double sample) const { return start + std::llround(sample * microseconds / rate); }
    hptime_t last() const { return time_of(static_cast<double>(samples - 1)); }
};

struct gap {
    hptime_t start;  // when the first missing sample was due
    double seconds;
};

// A record left out because its header announces more samples than it can hold.
struct skipped_record {
    hptime_t start;
    int64_t announced;
    int32_t length;
};

// A line reported once, when the replay reaches the grid sample `reached`.
struct notice {
    uint64_t reached;
    int rank;  // among notices reached together: what explains a gap comes before it
    std::string text;
    bool reported = false;
};

// How a stream's automatic factor was measured.
struct noise_window {
    hptime_t start = 0;
    double seconds = 0.0;
    double level = 0.0;  // filtered counts
};

struct stream {
    std::string name;
    uint16_t first_channel = 0;  // the lowest board channel that carries it, for messages
    std::vector<record_run> runs;
    std::vector<segment> segments;
    std::vector<gap> holes;  // between segments
    std::vector<skipped_record> skipped;
    hptime_t bad_reported_until = std::numeric_limits<hptime_t>::min();  // bad records up to here were reported
    double scale = 1.0;
    noise_window noise;
    filter_setting filter;
};

// Whether a record has samples the replay can place: data of a known rate.
bool has_samples(const MSRecord& msr) {
    return msr.samplecnt > 0 && msr_samprate(const_cast<MSRecord*>(&msr)) > 0.0 && msr.encoding != DE_ASCII;
}

// The fastest aggregate rate of any board model, samples per second.
constexpr double fastest_board_rate = 250000.0;

// Decodes one stream's segments record by record, filtered, keeping of them
// little more than the samples from the one last asked for on.
class stream_reader {
public:
    stream_reader(stream& s, const std::vector<std::string>& files, bool reporting)
        : stream_(s), files_(files), filter_(s.filter, s.segments.front().rate), reporting_(reporting) {}
    ~stream_reader() {
        if (file_ != nullptr) std::fclose(file_);
        msr_free(&msr_);
    }
    stream_reader(const stream_reader&) = delete;
    stream_reader& operator=(const stream_reader&) = delete;

    size_t segment_index() const { return segment_; }

    void begin_segment(size_t index) {
        segment_ = index;
        next_piece_ = 0;
        piece_left_ = 0;
        window_start_ = 0;
        window_.clear();
        filter_.restart();
    }

    // Filtered sample i of the current segment (NaN where a record could not be decoded).
    double sample(int64_t i) {
        if (i < window_start_) begin_segment(segment_);
        while (i >= window_start_ + static_cast<int64_t>(window_.size())) {
            decode_next();
            forget_before(i);
        }
        return window_[static_cast<size_t>(i - window_start_)];
    }

    // Samples before i will not be asked for again (unless the replay goes
    // back). They go once they are more than what is left, so that the window
    // holds about two records at most and moving the rest costs no more than
    // the samples dropped.
    void forget_before(int64_t i) {
        const int64_t drop = std::min<int64_t>(i - window_start_, static_cast<int64_t>(window_.size()));
        if (drop <= 0 || 2 * drop < static_cast<int64_t>(window_.size())) return;
        window_.erase(window_.begin(), window_.begin() + drop);
        window_start_ += drop;
    }

    std::string take_report() {
        std::string r;
        r.swap(report_);
        return r;
    }

private:
    void decode_next() {
        const segment& seg = stream_.segments[segment_];
        if (piece_left_ == 0) {
            if (next_piece_ >= seg.pieces.size()) {
                window_.push_back(not_a_sample);
                return;
            }
            const run_piece& piece = seg.pieces[next_piece_++];
            run_ = piece.run;
            next_record_ = 0;
            skip_left_ = piece.skip;
            piece_left_ = piece.count;
        }
        const record_run& run = stream_.runs[run_];
        const bool read = read_record(run, next_record_++);
        const int64_t announced = read ? msr_->samplecnt : skip_left_ + piece_left_;
        const hptime_t at = read ? msr_->starttime
                                 : seg.time_of(static_cast<double>(window_start_) + static_cast<double>(window_.size()));
        const int64_t decoded = read ? decode() : 0;
        int64_t missing = 0;
        for (int64_t j = 0; j < announced && piece_left_ > 0; ++j) {
            if (skip_left_ > 0) {
                --skip_left_;
                continue;
            }
            --piece_left_;
            if (j >= decoded) ++missing;
            window_.push_back(filter_.step(j < decoded ? record_sample(*msr_, j) : not_a_sample));
        }
        if (missing > 0 && reporting_ && at > stream_.bad_reported_until) {
            stream_.bad_reported_until = at;
            char line[256];
            std::snprintf(line, sizeof line, "WARNING: Bad record in %s at %s, %lld samples filled with zero volts.\n",
                          stream_.name.c_str(), utc_text(at).c_str(), static_cast<long long>(missing));
            report_ += line;
        }
    }

    // Reads the run's record `index` and unpacks its header; false when the
    // file no longer holds it as indexed.
    bool read_record(const record_run& run, int64_t index) {
        if (file_ == nullptr || open_file_ != run.file) {
            if (file_ != nullptr) std::fclose(file_);
            file_ = std::fopen(files_[run.file].c_str(), "rb");
            open_file_ = run.file;
        }
        buffer_.resize(static_cast<size_t>(run.length));
        library_messages().clear();
        return index < run.records && file_ != nullptr &&
               fseeko(file_, run.offset + static_cast<off_t>(index) * run.step, SEEK_SET) == 0 &&
               std::fread(buffer_.data(), 1, buffer_.size(), file_) == buffer_.size() &&
               msr_unpack(buffer_.data(), run.length, &msr_, 0, 0) == MS_NOERROR && has_samples(*msr_) &&
               samples_fit(*msr_, run.length) && stream_of(*msr_) == stream_.name;
    }

    // Unpacks the samples of the record read; the number it gave (0 when it could not be decoded).
    int64_t decode() { return unpack_samples(buffer_.data(), static_cast<int>(buffer_.size()), &msr_); }

    stream& stream_;
    const std::vector<std::string>& files_;
    signal_filter filter_;
    bool reporting_;
    size_t segment_ = 0;
    size_t next_piece_ = 0;
    size_t run_ = 0;            // of the piece being read
    int64_t next_record_ = 0;   // of the run
    int64_t skip_left_ = 0;     // of the piece's samples still to drop
    int64_t piece_left_ = 0;    // and still to take
    int64_t window_start_ = 0;
    std::vector<double> window_;
    FILE* file_ = nullptr;
    uint32_t open_file_ = 0;
    std::vector<char> buffer_;  // the record read
    MSRecord* msr_ = nullptr;
    std::string report_;
};

// Orders a stream's runs by time and joins them into segments.
void build_segments(stream& s) {
    std::stable_sort(s.runs.begin(), s.runs.end(),
                     [](const record_run& a, const record_run& b) { return a.start < b.start; });
    for (size_t r = 0; r < s.runs.size(); ++r) {
        const record_run& run = s.runs[r];
        if (!s.segments.empty()) {
            segment& seg = s.segments.back();
            const double off = static_cast<double>(run.start - seg.start) * seg.rate / microseconds -
                               static_cast<double>(seg.samples);
            if (std::fabs(run.rate / seg.rate - 1.0) < 1e-9 && off <= continuity_tolerance) {
                const int64_t skip = off < -continuity_tolerance ? std::llround(-off) : 0;
                if (skip < run.samples) {
                    seg.pieces.push_back({r, skip, run.samples - skip});
                    seg.samples += run.samples - skip;
                }
                continue;
            }
        }
        segment seg;
        seg.start = run.start;
        seg.rate = run.rate;
        seg.samples = run.samples;
        seg.pieces.push_back({r, 0, run.samples});
        s.segments.push_back(std::move(seg));
    }
    for (size_t i = 1; i < s.segments.size(); ++i) {
        const segment& before = s.segments[i - 1];
        const hptime_t due = before.time_of(static_cast<double>(before.samples));
        const double seconds = static_cast<double>(s.segments[i].start - due) / microseconds;
        if (seconds * before.rate > continuity_tolerance) s.holes.push_back({due, seconds});
    }
}

// A stream on the grid that starts at `start` with `rate` samples per second.
class grid_walker {
public:
    grid_walker(stream& s, const std::vector<std::string>& files, bool reporting, hptime_t start, double rate)
        : stream_(s), reader_(s, files, reporting), start_(start), rate_(rate) {}

    // Filtered, not yet scaled, at grid sample k; NaN where the stream has no data.
    double at(uint64_t k) {
        if (k < next_) reader_.begin_segment(0);
        next_ = k + 1;
        size_t index = reader_.segment_index();
        double p = position(stream_.segments[index], k);
        while (p > static_cast<double>(stream_.segments[index].samples - 1) + 0.5 && index + 1 < stream_.segments.size()) {
            ++index;
            reader_.begin_segment(index);
            p = position(stream_.segments[index], k);
        }
        const int64_t last = stream_.segments[index].samples - 1;
        if (p >= 0.0 && p <= static_cast<double>(last)) reader_.forget_before(static_cast<int64_t>(std::floor(p)));
        return value_on_grid(p, last, [this](int64_t i) { return reader_.sample(i); });
    }

    std::string take_report() { return reader_.take_report(); }

private:
    double position(const segment& seg, uint64_t k) const {
        return static_cast<double>(start_ - seg.start) / microseconds * seg.rate +
               static_cast<double>(k) * (seg.rate / rate_);
    }

    stream& stream_;
    stream_reader reader_;
    hptime_t start_;
    double rate_;
    uint64_t next_ = 0;  // grid sample expected next; an earlier one starts the stream over
};

// Reads the record headers of one file into the runs of the streams that are mapped.
void index_file(const std::string& file, uint32_t number, std::map<std::string, stream*>& wanted) {
    FILE* probe = std::fopen(file.c_str(), "rb");
    if (probe == nullptr) throw std::runtime_error("miniSEED file " + file + ": cannot be opened (" +
                                                   std::strerror(errno) + ")");
    std::fclose(probe);
    library_messages().clear();
    MSFileParam* param = nullptr;
    MSRecord* msr = nullptr;
    off_t position = 0;
    int records = 0;
    int status;
    while ((status = ms_readmsr_r(&param, &msr, file.c_str(), 0, &position, nullptr, 1, 0, 0)) == MS_NOERROR) {
        ++records;
        auto it = wanted.find(stream_of(*msr));
        if (it == wanted.end() || !has_samples(*msr)) continue;
        stream& s = *it->second;
        if (!samples_fit(*msr, msr->reclen)) {
            s.skipped.push_back({msr->starttime, msr->samplecnt, msr->reclen});
            continue;
        }
        if (!s.runs.empty() && s.runs.back().continued_by(number, position, *msr)) {
            record_run& run = s.runs.back();
            if (run.records == 1) run.step = position - run.offset;
            ++run.records;
            run.samples += msr->samplecnt;
            continue;
        }
        s.runs.push_back({number, position, 0, 1, msr->reclen, msr->starttime, msr_samprate(msr), msr->samplecnt});
    }
    ms_readmsr_r(&param, &msr, nullptr, 0, nullptr, nullptr, 0, 0, 0);
    if (status != MS_ENDOFFILE) {
        std::string why = ms_errorstr(status);
        if (!library_messages().empty()) why += ": " + library_messages();
        throw std::runtime_error("miniSEED file " + file + ": cannot be read (" + why + ")");
    }
    if (records == 0) throw std::runtime_error("miniSEED file " + file + ": holds no miniSEED data records");
}

// The noise of a stream's filtered counts over its first calibration_seconds
// from `from` on, on a grid at its own rate, for the automatic factor.
noise_window measure_noise(stream& s, const mseed_replay_settings& settings, hptime_t from) {
    const double rate = s.segments.front().rate;
    const auto samples = static_cast<uint64_t>(std::llround(settings.calibration_seconds * rate));
    const double level = window_noise(samples, [&](const std::function<void(uint64_t, double)>& take) {
        grid_walker walker(s, settings.files, false, from, rate);
        for (uint64_t k = 0; k < samples; ++k) take(k, walker.at(k));
    });
    return {from, settings.calibration_seconds, level};
}

std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> out;
    std::string word;
    for (char ch : text + " ") {
        if (ch == ' ' || ch == ',' || ch == '\t') {
            if (!word.empty()) out.push_back(word);
            word.clear();
        } else {
            word += ch;
        }
    }
    return out;
}

}  // namespace

struct mseed_source::state {
    mseed_replay_settings settings;
    std::vector<stream> streams;
    std::vector<int> channel_stream;  // index into streams per board channel, -1 = none
    hptime_t start = 0;               // grid sample 0

    bool configured = false;
    uint16_t channels = 0;
    double rate = 0.0;
    code_format format;
    uint64_t end = 0;  // grid samples of data
    std::vector<int> used;  // streams carried by channels of the scan, in channel order
    std::vector<std::vector<notice>> notices;  // per stream, in the order they are reached

    std::vector<std::unique_ptr<grid_walker>> walkers;  // per stream in use
    std::vector<double> values;
    std::string report;

    uint64_t grid_at_or_after(hptime_t t) const {
        const double g = std::ceil(static_cast<double>(t - start) / microseconds * rate - 1e-6);
        return g <= 0.0 ? 0 : static_cast<uint64_t>(g);
    }

    // A gap, from the replay's start at the earliest.
    notice gap_notice(const stream& s, hptime_t from, hptime_t to) const {
        from = std::max(from, start);
        return {grid_at_or_after(from), 1, gap_warning(s.name, from, static_cast<double>(to - from) / microseconds)};
    }
};

// Grid sample 0 when no start is given: the first sample of the stream that
// starts first, or the latest first sample of those that start within one of
// their sample intervals after it.
hptime_t common_start(const std::vector<stream>& streams) {
    hptime_t earliest = std::numeric_limits<hptime_t>::max();
    for (const stream& s : streams) earliest = std::min(earliest, s.segments.front().start);
    hptime_t start = earliest;
    for (const stream& s : streams) {
        const segment& first = s.segments.front();
        if (static_cast<double>(first.start - earliest) < microseconds / first.rate) start = std::max(start, first.start);
    }
    return start;
}

mseed_source::mseed_source(const mseed_replay_settings& settings) : state_(std::make_unique<state>()) {
    state& st = *state_;
    st.settings = settings;
    if (settings.files.empty()) throw std::runtime_error("miniSEED replay: no files to replay");
    std::map<std::string, int> index;
    for (size_t c = 0; c < settings.channels.size(); ++c) {
        const std::string name = upper(settings.channels[c]);
        if (name.empty()) {
            st.channel_stream.push_back(-1);
            continue;
        }
        auto [it, added] = index.emplace(name, static_cast<int>(st.streams.size()));
        if (added) {
            st.streams.emplace_back();
            st.streams.back().name = name;
            st.streams.back().first_channel = static_cast<uint16_t>(c);
            st.streams.back().filter = settings.filter_of(c);
        } else if (!(st.streams[static_cast<size_t>(it->second)].filter == settings.filter_of(c))) {
            throw std::runtime_error("miniSEED stream " + name + ": board channels " +
                                     std::to_string(st.streams[static_cast<size_t>(it->second)].first_channel) +
                                     " and " + std::to_string(c) + " carry it through different filters");
        }
        st.channel_stream.push_back(it->second);
    }
    if (st.streams.empty()) throw std::runtime_error("miniSEED replay: no board channel is mapped to a stream");

    ms_loginit(nullptr, nullptr, gather_library_message, nullptr);
    std::map<std::string, stream*> wanted;
    for (stream& s : st.streams) wanted[s.name] = &s;
    for (size_t f = 0; f < settings.files.size(); ++f) index_file(settings.files[f], static_cast<uint32_t>(f), wanted);

    hptime_t last = std::numeric_limits<hptime_t>::min();
    for (stream& s : st.streams) {
        if (s.runs.empty())
            throw std::runtime_error("miniSEED stream " + s.name + " (board channel " + std::to_string(s.first_channel) +
                                     ") is missing: it is in none of the files");
        build_segments(s);
        last = std::max(last, s.segments.back().last());
        for (const segment& seg : s.segments) {
            double corner = 0.0;
            if (const char* which = corner_above_half_rate(s.filter, seg.rate, &corner))
                throw std::runtime_error("miniSEED stream " + s.name + ": the " + which + " corner of " +
                                         number_text(corner) + " Hz is not below half its rate of " +
                                         number_text(seg.rate) + " per second");
        }
    }
    st.start = settings.start_given ? std::llround(settings.start * microseconds) : common_start(st.streams);
    if (st.start > last)
        throw std::runtime_error("miniSEED replay: the start at " + utc_text(st.start) +
                                 " (clock.start) lies after the last sample of every stream, at " + utc_text(last));

    for (stream& s : st.streams)
        for (const auto& seg : s.segments)
            if (seg.rate > fastest_board_rate)
                throw std::runtime_error("miniSEED stream " + s.name + " is sampled at " + number_text(seg.rate) +
                                         " per second, faster than any board samples");
    for (stream& s : st.streams) {
        if (!settings.auto_scale) {
            s.scale = settings.scale;
            continue;
        }
        // A stream that starts late is measured on its own first seconds.
        s.noise = measure_noise(s, settings, std::max(st.start, s.segments.front().start));
        if (!(s.noise.level > 0.0))
            throw std::runtime_error("miniSEED stream " + s.name + ": no signal in the first " +
                                     number_text(settings.calibration_seconds) +
                                     " s to set its scale from (give source.scale a factor)");
        s.scale = settings.noise_level / s.noise.level;
    }
}

mseed_source::~mseed_source() = default;

void mseed_source::configure(uint16_t channels, double rate, const code_format& format) {
    state& st = *state_;
    st.configured = false;
    st.channels = channels;
    st.rate = rate;
    st.format = format;
    st.used = streams_in_use(st.channel_stream, channels);
    for (int s : st.used) {
        const auto c = std::find(st.channel_stream.begin(), st.channel_stream.end(), s) - st.channel_stream.begin();
        for (const record_run& run : st.streams[static_cast<size_t>(s)].runs)
            if (std::fabs(run.rate / rate - 1.0) > rate_tolerance) {
                throw std::runtime_error("miniSEED stream " + st.streams[static_cast<size_t>(s)].name +
                                         " (board channel " + std::to_string(c) + ") is sampled at " +
                                         number_text(run.rate) + " per second, the board at " + number_text(rate) +
                                         " per channel (DigitizationRate)");
            }
    }

    hptime_t last = st.start;
    for (int s : st.used) last = std::max(last, st.streams[static_cast<size_t>(s)].segments.back().last());
    st.end = static_cast<uint64_t>(std::floor(static_cast<double>(last - st.start) / microseconds * rate + 1e-6)) + 1;
    const hptime_t data_end = st.start + std::llround(static_cast<double>(st.end) * microseconds / rate);

    st.notices.assign(st.streams.size(), {});
    st.walkers.clear();
    st.walkers.resize(st.streams.size());
    for (int s : st.used) {
        stream& strm = st.streams[static_cast<size_t>(s)];
        std::vector<notice>& notices = st.notices[static_cast<size_t>(s)];
        const segment& head = strm.segments.front();
        if (st.grid_at_or_after(head.time_of(-0.5)) > 0) notices.push_back(st.gap_notice(strm, st.start, head.start));
        for (const gap& h : strm.holes) {
            const hptime_t to = h.start + std::llround(h.seconds * microseconds);
            if (to > st.start) notices.push_back(st.gap_notice(strm, h.start, to));
        }
        const segment& tail = strm.segments.back();
        if (st.grid_at_or_after(tail.time_of(static_cast<double>(tail.samples) - 0.5)) < st.end)
            notices.push_back(st.gap_notice(strm, tail.time_of(static_cast<double>(tail.samples)), data_end));
        for (const skipped_record& r : strm.skipped) {
            if (r.start < st.start) continue;
            char text[256];
            std::snprintf(text, sizeof text,
                          "WARNING: Record in %s at %s announces %lld samples, more than its %d bytes hold; skipped.\n",
                          strm.name.c_str(), utc_text(r.start).c_str(), static_cast<long long>(r.announced), r.length);
            notices.push_back({st.grid_at_or_after(r.start), 0, text});
        }
        std::stable_sort(notices.begin(), notices.end(), [](const notice& a, const notice& b) {
            return a.reached != b.reached ? a.reached < b.reached : a.rank < b.rank;
        });
        st.walkers[static_cast<size_t>(s)] =
            std::make_unique<grid_walker>(strm, st.settings.files, true, st.start, rate);
    }
    st.report.clear();
    if (st.settings.auto_scale)
        for (size_t c = 0; c < std::min<size_t>(channels, st.channel_stream.size()); ++c) {
            if (st.channel_stream[c] < 0) continue;
            const stream& strm = st.streams[static_cast<size_t>(st.channel_stream[c])];
            char line[256];
            std::snprintf(line, sizeof line,
                          "Replay scale of channel %zu, %s: %.4g A/D counts per count, noise %.4g counts in %s + %.3f s.\n",
                          c, strm.name.c_str(), strm.scale, strm.noise.level, utc_text(strm.noise.start).c_str(),
                          strm.noise.seconds);
            st.report += line;
        }
    st.configured = true;
}

double mseed_source::start_time() const { return static_cast<double>(state_->start) / microseconds; }

void mseed_source::fill(uint64_t first, uint32_t count, int16_t* out) {
    state& st = *state_;
    const uint16_t channels = st.channels;
    const int16_t zero = st.format.zero_code();
    std::fill(out, out + static_cast<size_t>(count) * channels, zero);
    if (!st.configured) return;
    st.values.resize(count);
    struct line {
        uint64_t at;
        size_t order;
        std::string text;
    };
    std::vector<line> lines;
    for (size_t u = 0; u < st.used.size(); ++u) {
        const auto s = static_cast<size_t>(st.used[u]);
        for (uint32_t i = 0; i < count; ++i)
            st.values[i] = first + i < st.end ? st.walkers[s]->at(first + i) : not_a_sample;
        for (size_t c = 0; c < std::min<size_t>(channels, st.channel_stream.size()); ++c) {
            if (st.channel_stream[c] != static_cast<int>(s)) continue;
            for (uint32_t i = 0; i < count; ++i)
                if (!std::isnan(st.values[i]))
                    out[static_cast<size_t>(i) * channels + c] = st.format.clip(st.values[i] * st.streams[s].scale);
        }
        for (notice& n : st.notices[s]) {
            if (n.reported || n.reached >= first + count || n.reached >= st.end) continue;
            n.reported = true;
            lines.push_back({n.reached, u, n.text});
        }
        st.report += st.walkers[s]->take_report();
    }
    std::stable_sort(lines.begin(), lines.end(),
                     [](const line& a, const line& b) { return a.at != b.at ? a.at < b.at : a.order < b.order; });
    for (const line& l : lines) st.report += l.text;
}

bool mseed_source::ended(uint64_t sample) const { return state_->configured && sample >= state_->end; }

std::string mseed_source::take_report() {
    std::string r;
    r.swap(state_->report);
    return r;
}

double mseed_source::channel_scale(uint16_t channel) const {
    if (channel >= state_->channel_stream.size() || state_->channel_stream[channel] < 0) return 0.0;
    return state_->streams[static_cast<size_t>(state_->channel_stream[channel])].scale;
}

size_t mseed_source::index_entries() const {
    size_t n = 0;
    for (const stream& s : state_->streams) n += s.runs.size();
    return n;
}

std::vector<std::string> mseed_replay_files(const source_settings& source) {
    std::vector<std::string> files = split_list(source.files);
    if (!source.directory.empty()) {
        std::vector<std::string> found;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(source.directory, error)) {
            const std::string name = entry.path().filename().string();
            if (entry.is_regular_file() && fnmatch(source.pattern.c_str(), name.c_str(), 0) == 0)
                found.push_back((std::filesystem::path(source.directory) / name).string());
        }
        if (error)
            throw std::runtime_error("miniSEED directory " + source.directory + ": cannot be read (" +
                                     error.message() + ")");
        if (found.empty())
            throw std::runtime_error("miniSEED directory " + source.directory + ": no file matches \"" +
                                     source.pattern + "\"");
        std::sort(found.begin(), found.end());
        files.insert(files.end(), found.begin(), found.end());
    }
    if (files.empty())
        throw std::runtime_error("miniSEED replay: no files given (source.files, or source.directory and pattern)");
    return files;
}

std::unique_ptr<signal_source> make_mseed_source() {
    const source_settings& s = settings().source;
    mseed_replay_settings r;
    r.files = mseed_replay_files(s);
    take_stream_mapping(s, r);
    r.start = settings().clock.start;
    r.start_given = settings().clock.start_given;
    return std::make_unique<mseed_source>(r);
}

}  // namespace platform

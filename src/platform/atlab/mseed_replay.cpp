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

constexpr int64_t window_keep = 8192;         // decoded samples left behind before the window is compacted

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

struct record_entry {
    uint32_t file;
    off_t offset;
    int32_t length;
    hptime_t start;
    int64_t samples;
    double rate;
};

// The samples a segment takes from one record: all but the first `skip`, which repeat earlier ones.
struct record_piece {
    size_t record;
    int64_t skip;
    int64_t count;
};

// A contiguous stretch of a stream: sample i lies i / rate after start.
struct segment {
    hptime_t start;
    double rate;
    int64_t samples = 0;
    std::vector<record_piece> pieces;
    hptime_t time_of(double sample) const { return start + std::llround(sample * microseconds / rate); }
    hptime_t last() const { return time_of(static_cast<double>(samples - 1)); }
};

struct gap {
    hptime_t start;  // when the first missing sample was due
    double seconds;
    uint64_t reached = 0;  // the first grid sample at or after its start
    bool reported = false;
};

struct stream {
    std::string name;
    uint16_t first_channel = 0;  // the lowest board channel that carries it, for messages
    std::vector<record_entry> records;
    std::vector<segment> segments;
    std::vector<gap> holes;  // between segments
    std::vector<bool> bad_reported;
    double scale = 1.0;
};

// Decodes one stream's segments record by record, filtered, keeping a window
// of samples around the ones last asked for.

// The fastest aggregate rate of any board model, samples per second.
constexpr double fastest_board_rate = 250000.0;

class stream_reader {
public:
    stream_reader(stream& s, const std::vector<std::string>& files, double highpass, bool reporting)
        : stream_(s), files_(files), filter_(highpass, s.segments.front().rate), reporting_(reporting) {}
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
        window_start_ = 0;
        window_.clear();
        filter_.restart();
    }

    // Filtered sample i of the current segment (NaN where a record could not be decoded).
    double sample(int64_t i) {
        if (i < window_start_) begin_segment(segment_);
        while (i >= window_start_ + static_cast<int64_t>(window_.size())) decode_next();
        return window_[static_cast<size_t>(i - window_start_)];
    }

    // Samples before i will not be asked for again (unless the replay goes back).
    void forget_before(int64_t i) {
        const int64_t drop = std::min<int64_t>(i - window_start_, static_cast<int64_t>(window_.size()));
        if (drop <= window_keep) return;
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
        if (next_piece_ >= seg.pieces.size()) {
            window_.push_back(not_a_sample);
            return;
        }
        const record_piece& piece = seg.pieces[next_piece_++];
        const record_entry& rec = stream_.records[piece.record];
        const int64_t decoded = decode(rec);
        for (int64_t j = piece.skip; j < piece.skip + piece.count; ++j)
            window_.push_back(filter_.step(j < decoded ? record_sample(*msr_, j) : not_a_sample));
        if (decoded < piece.skip + piece.count && reporting_ && !stream_.bad_reported[piece.record]) {
            stream_.bad_reported[piece.record] = true;
            char line[256];
            std::snprintf(line, sizeof line, "WARNING: Bad record in %s at %s, %lld samples filled with zero volts.\n",
                          stream_.name.c_str(), utc_text(rec.start).c_str(),
                          static_cast<long long>(piece.skip + piece.count - std::max(decoded, piece.skip)));
            report_ += line;
        }
    }

    // Reads and unpacks a record; the number of samples it gave (0 when it could not be decoded).
    int64_t decode(const record_entry& rec) {
        if (file_ == nullptr || open_file_ != rec.file) {
            if (file_ != nullptr) std::fclose(file_);
            file_ = std::fopen(files_[rec.file].c_str(), "rb");
            open_file_ = rec.file;
        }
        buffer_.resize(static_cast<size_t>(rec.length));
        if (file_ == nullptr || fseeko(file_, rec.offset, SEEK_SET) != 0 ||
            std::fread(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size())
            return 0;
        library_messages().clear();
        return unpack_record(buffer_.data(), rec.length, &msr_);
    }

    stream& stream_;
    const std::vector<std::string>& files_;
    highpass_filter filter_;
    bool reporting_;
    size_t segment_ = 0;
    size_t next_piece_ = 0;
    int64_t window_start_ = 0;
    std::vector<double> window_;
    FILE* file_ = nullptr;
    uint32_t open_file_ = 0;
    std::vector<char> buffer_;
    MSRecord* msr_ = nullptr;
    std::string report_;
};

// Orders a stream's records by time and joins them into segments.
void build_segments(stream& s) {
    std::stable_sort(s.records.begin(), s.records.end(),
                     [](const record_entry& a, const record_entry& b) { return a.start < b.start; });
    for (size_t r = 0; r < s.records.size(); ++r) {
        const record_entry& rec = s.records[r];
        if (!s.segments.empty()) {
            segment& seg = s.segments.back();
            const double off = static_cast<double>(rec.start - seg.start) * seg.rate / microseconds -
                               static_cast<double>(seg.samples);
            if (std::fabs(rec.rate / seg.rate - 1.0) < 1e-9 && off <= continuity_tolerance) {
                const int64_t skip = off < -continuity_tolerance ? std::llround(-off) : 0;
                if (skip < rec.samples) {
                    seg.pieces.push_back({r, skip, rec.samples - skip});
                    seg.samples += rec.samples - skip;
                }
                continue;
            }
        }
        segment seg;
        seg.start = rec.start;
        seg.rate = rec.rate;
        seg.samples = rec.samples;
        seg.pieces.push_back({r, 0, rec.samples});
        s.segments.push_back(std::move(seg));
    }
    for (size_t i = 1; i < s.segments.size(); ++i) {
        const segment& before = s.segments[i - 1];
        const hptime_t due = before.time_of(static_cast<double>(before.samples));
        const double seconds = static_cast<double>(s.segments[i].start - due) / microseconds;
        if (seconds * before.rate > continuity_tolerance) s.holes.push_back({due, seconds});
    }
    s.bad_reported.assign(s.records.size(), false);
}

// A stream on the grid that starts at `start` with `rate` samples per second.
class grid_walker {
public:
    grid_walker(stream& s, const std::vector<std::string>& files, double highpass, bool reporting, hptime_t start,
                double rate)
        : stream_(s), reader_(s, files, highpass, reporting), start_(start), rate_(rate) {}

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

// Reads the record headers of one file into the streams that are mapped.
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
        const double rate = msr_samprate(msr);
        if (it == wanted.end() || msr->samplecnt <= 0 || !(rate > 0.0) || msr->encoding == DE_ASCII) continue;
        it->second->records.push_back({number, position, msr->reclen, msr->starttime, msr->samplecnt, rate});
    }
    ms_readmsr_r(&param, &msr, nullptr, 0, nullptr, nullptr, 0, 0, 0);
    if (status != MS_ENDOFFILE) {
        std::string why = ms_errorstr(status);
        if (!library_messages().empty()) why += ": " + library_messages();
        throw std::runtime_error("miniSEED file " + file + ": cannot be read (" + why + ")");
    }
    if (records == 0) throw std::runtime_error("miniSEED file " + file + ": holds no miniSEED data records");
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
    hptime_t start = std::numeric_limits<hptime_t>::min();  // the latest first sample of the streams

    bool configured = false;
    uint16_t channels = 0;
    double rate = 0.0;
    code_format format;
    uint64_t end = 0;  // grid samples of data
    std::vector<int> used;  // streams carried by channels of the scan, in channel order
    std::vector<std::vector<gap>> gaps;  // per stream, in time order (holes, then the missing tail)

    std::vector<std::unique_ptr<grid_walker>> walkers;  // per stream in use
    std::vector<double> values;
    std::string report;

    uint64_t grid_at_or_after(hptime_t t) const {
        const double g = std::ceil(static_cast<double>(t - start) / microseconds * rate - 1e-6);
        return g <= 0.0 ? 0 : static_cast<uint64_t>(g);
    }
};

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
        }
        st.channel_stream.push_back(it->second);
    }
    if (st.streams.empty()) throw std::runtime_error("miniSEED replay: no board channel is mapped to a stream");

    ms_loginit(nullptr, nullptr, gather_library_message, nullptr);
    std::map<std::string, stream*> wanted;
    for (stream& s : st.streams) wanted[s.name] = &s;
    for (size_t f = 0; f < settings.files.size(); ++f) index_file(settings.files[f], static_cast<uint32_t>(f), wanted);

    for (stream& s : st.streams) {
        if (s.records.empty())
            throw std::runtime_error("miniSEED stream " + s.name + " (board channel " + std::to_string(s.first_channel) +
                                     ") is missing: it is in none of the files");
        build_segments(s);
        st.start = std::max(st.start, s.segments.front().start);
        for (const segment& seg : s.segments)
            if (settings.highpass > 0.0 && settings.highpass >= seg.rate / 2.0)
                throw std::runtime_error("miniSEED stream " + s.name + ": the high-pass corner of " +
                                         number_text(settings.highpass) + " Hz is not below half its rate of " +
                                         number_text(seg.rate) + " per second");
    }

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
        // The mean absolute deviation of the filtered counts on the grid over the
        // calibration window, in two passes so that a long window takes no memory.
        const double rate = s.segments.front().rate;
        const auto samples = static_cast<uint64_t>(std::llround(settings.calibration_seconds * rate));
        const double deviation = mean_absolute_deviation([&](const std::function<void(double)>& take) {
            grid_walker walker(s, settings.files, settings.highpass, false, st.start, rate);
            for (uint64_t k = 0; k < samples; ++k) take(walker.at(k));
        });
        if (!(deviation > 0.0))
            throw std::runtime_error("miniSEED stream " + s.name + ": no signal in the first " +
                                     number_text(settings.calibration_seconds) +
                                     " s to set its scale from (give source.scale a factor)");
        s.scale = settings.noise_level / deviation;
    }
}

mseed_source::~mseed_source() = default;

void mseed_source::configure(uint16_t channels, double rate, const code_format& format) {
    state& st = *state_;
    st.configured = false;
    st.channels = channels;
    st.rate = rate;
    st.format = format;
    st.used.clear();
    for (size_t c = 0; c < std::min<size_t>(channels, st.channel_stream.size()); ++c) {
        const int s = st.channel_stream[c];
        if (s < 0 || std::find(st.used.begin(), st.used.end(), s) != st.used.end()) continue;
        for (const record_entry& rec : st.streams[static_cast<size_t>(s)].records)
            if (std::fabs(rec.rate / rate - 1.0) > rate_tolerance) {
                throw std::runtime_error("miniSEED stream " + st.streams[static_cast<size_t>(s)].name +
                                         " (board channel " + std::to_string(c) + ") is sampled at " +
                                         number_text(rec.rate) + " per second, the board at " + number_text(rate) +
                                         " per channel (DigitizationRate)");
            }
        st.used.push_back(s);
    }

    hptime_t last = st.start;
    for (int s : st.used) last = std::max(last, st.streams[static_cast<size_t>(s)].segments.back().last());
    st.end = static_cast<uint64_t>(std::floor(static_cast<double>(last - st.start) / microseconds * rate + 1e-6)) + 1;
    const hptime_t data_end = st.start + std::llround(static_cast<double>(st.end) * microseconds / rate);

    st.gaps.assign(st.streams.size(), {});
    st.walkers.clear();
    st.walkers.resize(st.streams.size());
    for (int s : st.used) {
        stream& strm = st.streams[static_cast<size_t>(s)];
        std::vector<gap>& gaps = st.gaps[static_cast<size_t>(s)];
        for (const gap& h : strm.holes)
            if (h.start + std::llround(h.seconds * microseconds) > st.start) gaps.push_back(h);
        const segment& tail = strm.segments.back();
        const hptime_t due = tail.time_of(static_cast<double>(tail.samples));
        if (st.grid_at_or_after(tail.time_of(static_cast<double>(tail.samples) - 0.5)) < st.end)
            gaps.push_back({due, static_cast<double>(data_end - due) / microseconds});
        for (gap& g : gaps) g.reached = st.grid_at_or_after(g.start);
        st.walkers[static_cast<size_t>(s)] =
            std::make_unique<grid_walker>(strm, st.settings.files, st.settings.highpass, true, st.start, rate);
    }
    st.report.clear();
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
        for (gap& g : st.gaps[s]) {
            if (g.reported || g.reached >= first + count || g.reached >= st.end) continue;
            g.reported = true;
            lines.push_back({g.reached, u, gap_warning(st.streams[s].name, g.start, g.seconds)});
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
    return std::make_unique<mseed_source>(r);
}

}  // namespace platform

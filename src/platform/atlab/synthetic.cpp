#include "platform/atlab/synthetic.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "location/geo.h"
#include "platform/settings/settings.h"

namespace platform {
namespace {

constexpr double two_pi = 6.283185307179586;
constexpr uint64_t block_scans = 256;  // samples are made in aligned blocks, so requests of any size agree
constexpr uint16_t noise_group = 4;    // channels whose noise is made in step (and clipped together)

// Noise: a carrier and a weaker one; the mean of |sin a + 0.12 sin b|.
constexpr double second_carrier = 0.12;
constexpr double noise_mean_abs = 0.639;
constexpr double frequency_wander = 0.10;
constexpr double amplitude_wander = 0.15;

// Earthquakes.
constexpr double amplitude_per_km = 1000.0;  // Ap = 1000 * 10^M / r counts
constexpr double p_frequency = 7.0;
constexpr double s_frequency = 3.5;
constexpr double s_to_p = 3.0;
constexpr double p_impulse_seconds = 0.3;
constexpr double coda_end_level = 0.9;  // each of the P and S codas, times the noise level, at tau after P
constexpr double negligible_counts = 0.05;

uint64_t mix(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

struct random_stream {
    uint64_t state;
    uint64_t next() { return mix(state += 0x9E3779B97F4A7C15ULL); }
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
};

double unit_of(uint64_t key) {
    return static_cast<double>(mix(key) >> 11) * 0x1.0p-53;
}

// The first sample index at or after a fractional position (0 for one before the data).
uint64_t sample_at_or_after(double position) {
    double c = std::ceil(position - 1e-7);
    if (c <= 0.0) return 0;
    if (c >= 9e18) return UINT64_MAX / 2;
    return static_cast<uint64_t>(c);
}

std::string epoch_text(double t) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.3f", t);
    return buf;
}

std::string fixed(double v, int decimals) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// ---------------------------------------------------------------- scenario

struct time_value {
    bool relative = false;
    double value = 0.0;
};

class scenario_parser {
public:
    scenario_parser(const std::string& name, const scenario_defaults& defaults) : name_(name), defaults_(defaults) {
        result_.noise.fill(defaults.noise);
        result_.velocity = defaults.velocity;
    }

    synthetic_scenario parse(const std::string& text) {
        std::istringstream in(text);
        std::string raw;
        while (std::getline(in, raw)) {
            ++line_;
            size_t hash = raw.find('#');
            if (hash != std::string::npos) raw.erase(hash);
            std::istringstream words(raw);
            words_.clear();
            for (std::string w; words >> w;) words_.push_back(w);
            if (!words_.empty()) statement();
        }
        return finish();
    }

private:
    [[noreturn]] void fail(const std::string& what) const { fail_at(line_, what); }
    [[noreturn]] void fail_at(int line, const std::string& what) const {
        throw std::runtime_error("scenario " + name_ + ", line " + std::to_string(line) + ": " + what);
    }

    void arguments(size_t least, size_t most, const char* usage) const {
        size_t n = words_.size() - 1;
        if (n < least || n > most) fail(std::string("expected ") + usage);
    }

    double number(size_t i, const char* what) const {
        const std::string& w = words_[i];
        const char* first = w.data();
        const char* last = first + w.size();
        if (last - first > 1 && *first == '+' && first[1] != '-') ++first;
        double v = 0.0;
        auto [ptr, ec] = std::from_chars(first, last, v);
        if (w.empty() || ec != std::errc() || ptr != last || !std::isfinite(v))
            fail(std::string("the ") + what + " \"" + w + "\" is not a number");
        return v;
    }

    double number_in(size_t i, const char* what, double lo, double hi) const {
        double v = number(i, what);
        if (v < lo || v > hi)
            fail(std::string("the ") + what + " " + words_[i] + " is outside " + fixed(lo, 2) + ".." + fixed(hi, 2));
        return v;
    }

    double positive(size_t i, const char* what) const {
        double v = number(i, what);
        if (!(v > 0.0)) fail(std::string("the ") + what + " " + words_[i] + " must be greater than 0");
        return v;
    }

    uint16_t channel_number(const std::string& w) const {
        unsigned v = 0;
        auto [ptr, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
        if (w.empty() || ec != std::errc() || ptr != w.data() + w.size() || v >= synthetic_max_channels)
            fail("the channel \"" + w + "\" is not a channel number from 0 to " +
                 std::to_string(synthetic_max_channels - 1));
        return static_cast<uint16_t>(v);
    }

    std::vector<uint16_t> channel_list(const std::string& w) const {
        std::vector<uint16_t> list;
        size_t from = 0;
        for (;;) {
            size_t comma = w.find(',', from);
            std::string item = w.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
            size_t dash = item.find('-');
            uint16_t lo = channel_number(item.substr(0, dash));
            uint16_t hi = dash == std::string::npos ? lo : channel_number(item.substr(dash + 1));
            if (hi < lo) fail("the channel range \"" + item + "\" runs backwards");
            for (unsigned c = lo; c <= hi; ++c) {
                if (std::find(list.begin(), list.end(), c) != list.end())
                    fail("channel " + std::to_string(c) + " is listed twice");
                list.push_back(static_cast<uint16_t>(c));
            }
            if (comma == std::string::npos) return list;
            from = comma + 1;
        }
    }

    time_value time_at(size_t i) const {
        const std::string& w = words_[i];
        time_value t;
        if (!w.empty() && w[0] == '+') {
            t.relative = true;
            t.value = number(i, "time");
            return t;
        }
        int y = 0, mo = 0, d = 0, h = 0, mi = 0, used = 0;
        double sec = 0.0;
        bool ok = std::sscanf(w.c_str(), "%4d-%2d-%2dT%2d:%2d%n", &y, &mo, &d, &h, &mi, &used) == 5 && used > 0;
        if (ok && w[used] == ':') {
            const char* first = w.c_str() + used + 1;
            const char* last = w.c_str() + w.size();
            auto [ptr, ec] = std::from_chars(first, last, sec);
            ok = first != last && *first != '-' && *first != '+' && ec == std::errc() && ptr == last;
        } else if (ok) {
            ok = w[used] == '\0';
        }
        static const int days_in[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
        ok = ok && y >= 1970 && mo >= 1 && mo <= 12 && d >= 1 && d <= days_in[mo - 1] && (mo != 2 || d < 29 || leap) &&
             h >= 0 && h <= 23 && mi >= 0 && mi <= 59 && sec >= 0.0 && sec < 60.0;
        if (!ok) fail("the time \"" + w + "\" is not YYYY-MM-DDTHH:MM[:SS[.fff]] (UTC) or +SECONDS");
        std::tm tm{};
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = mi;
        t.value = static_cast<double>(timegm(&tm)) + sec;
        return t;
    }

    void once(int& seen_on) const {
        if (seen_on != 0) fail(words_[0] + " is already given on line " + std::to_string(seen_on));
        seen_on = line_;
    }

    void statement() {
        const std::string& what = words_[0];
        if (what == "start") {
            arguments(1, 1, "start TIME");
            once(start_line_);
            start_ = time_at(1);
            if (start_.relative) fail("the start must be an absolute time");
        } else if (what == "end") {
            arguments(1, 1, "end TIME");
            once(end_line_);
            end_ = time_at(1);
        } else if (what == "noise") {
            arguments(1, 2, "noise LEVEL [CHANNELS]");
            double level = number_in(1, "noise level", 0.0, 2047.0);
            if (words_.size() == 2)
                result_.noise.fill(level);
            else
                for (uint16_t c : channel_list(words_[2])) result_.noise[c] = level;
        } else if (what == "velocity") {
            arguments(1, 1, "velocity KM_PER_S");
            once(velocity_line_);
            result_.velocity = positive(1, "velocity");
        } else if (what == "vpvs") {
            arguments(1, 1, "vpvs RATIO");
            once(vpvs_line_);
            result_.vpvs = number(1, "velocity ratio");
            if (!(result_.vpvs > 1.0)) fail("the velocity ratio " + words_[1] + " must be greater than 1");
        } else if (what == "channel") {
            arguments(3, 4, "channel N STATION COMPONENT [NETWORK]");
            map_channel();
        } else if (what == "quake") {
            arguments(5, 5, "quake TIME LATITUDE LONGITUDE DEPTH_KM MAGNITUDE");
            scenario_quake q{};
            quake_times_.push_back(time_at(1));
            q.latitude = number_in(2, "latitude", -90.0, 90.0);
            q.longitude = number_in(3, "longitude", -180.0, 180.0);
            q.depth_km = number_in(4, "depth", 0.0, 800.0);
            q.magnitude = number_in(5, "magnitude", -3.0, 10.0);
            q.line = line_;
            result_.quakes.push_back(q);
        } else if (what == "tone") {
            arguments(4, 4, "tone CHANNEL TIME SECONDS AMPLITUDE");
            scenario_tone t{};
            t.channel = channel_number(words_[1]);
            tone_times_.push_back(time_at(2));
            t.seconds = positive(3, "duration");
            t.amplitude = number_in(4, "amplitude", 0.0, 1e6);
            t.line = line_;
            result_.tones.push_back(t);
        } else if (what == "burst") {
            arguments(4, 4, "burst CHANNELS TIME SECONDS AMPLITUDE");
            scenario_burst b{};
            b.channels = channel_list(words_[1]);
            burst_times_.push_back(time_at(2));
            b.seconds = positive(3, "duration");
            b.amplitude = number_in(4, "amplitude", 0.0, 1e6);
            b.line = line_;
            result_.bursts.push_back(std::move(b));
        } else {
            fail("unknown statement \"" + what + "\"");
        }
    }

    void map_channel() {
        uint16_t channel = channel_number(words_[1]);
        const std::string& station = words_[2];
        if (words_[3].size() != 1) fail("the component \"" + words_[3] + "\" is not a single character");
        char component = words_[3][0];
        const std::string* network = words_.size() > 4 ? &words_[4] : nullptr;
        for (const auto& [c, line] : mapped_lines_)
            if (c == channel) fail("channel " + words_[1] + " is already mapped on line " + std::to_string(line));
        if (defaults_.stations.empty()) fail("a channel needs the station list (source.stations), and none is given");
        const station_list_entry* found = nullptr;
        std::string networks;
        int matches = 0;
        for (const auto& e : defaults_.stations) {
            if (e.station != station || e.component != component || (network && e.network != *network)) continue;
            found = &e;
            networks += (matches++ ? ", " : "") + e.network;
        }
        std::string who = station + " " + component + (network ? " " + *network : "");
        if (matches == 0) fail(who + " is not in the station list");
        if (matches > 1) fail(who + " is in several networks of the station list (" + networks + "): name one");
        mapped_lines_.push_back({channel, line_});
        result_.channels.push_back({channel, *found});
    }

    double resolve(const time_value& t) const { return t.relative ? result_.start + t.value : t.value; }

    synthetic_scenario finish() {
        result_.start = start_line_ ? start_.value : defaults_.start;
        if (end_line_) {
            result_.end = resolve(end_);
            result_.has_end = true;
            if (!(result_.end > result_.start)) fail_at(end_line_, "the end is not after the start");
        }
        for (size_t i = 0; i < result_.quakes.size(); ++i) result_.quakes[i].origin = resolve(quake_times_[i]);
        for (size_t i = 0; i < result_.tones.size(); ++i) result_.tones[i].start = resolve(tone_times_[i]);
        for (size_t i = 0; i < result_.bursts.size(); ++i) result_.bursts[i].start = resolve(burst_times_[i]);
        if (mapped_lines_.empty())
            for (size_t i = 0; i < defaults_.stations.size() && i < synthetic_max_channels; ++i)
                result_.channels.push_back({static_cast<uint16_t>(i), defaults_.stations[i]});
        if (!result_.quakes.empty() && result_.channels.empty())
            fail_at(result_.quakes.front().line,
                    "a quake needs stations, and no channel carries one (source.stations)");
        std::sort(result_.channels.begin(), result_.channels.end(),
                  [](const scenario_channel& a, const scenario_channel& b) { return a.channel < b.channel; });
        return result_;
    }

    std::string name_;
    const scenario_defaults& defaults_;
    synthetic_scenario result_;
    std::vector<std::string> words_;
    int line_ = 0;
    int start_line_ = 0, end_line_ = 0, velocity_line_ = 0, vpvs_line_ = 0;
    time_value start_, end_;
    std::vector<time_value> quake_times_, tone_times_, burst_times_;
    std::vector<std::pair<uint16_t, int>> mapped_lines_;
};

}  // namespace

synthetic_scenario parse_scenario(const std::string& text, const std::string& name, const scenario_defaults& defaults) {
    return scenario_parser(name, defaults).parse(text);
}

synthetic_scenario read_scenario(const std::string& path, const scenario_defaults& defaults) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("scenario " + path + ": cannot be read");
    std::ostringstream text;
    text << in.rdbuf();
    return parse_scenario(text.str(), path, defaults);
}

double synthetic_coda_seconds(double magnitude) {
    return std::pow(10.0, (magnitude + 0.87) / 2.0);
}

// ---------------------------------------------------------------- samples

namespace {

struct carrier {
    double amplitude;
    double frequency;  // Hz
    double fm_period, fm_phase;
    double am_period, am_phase;
    double phase;

    double phase_at(double t) const {
        return phase + two_pi * frequency *
                           (t + frequency_wander * fm_period / two_pi * std::sin(two_pi * t / fm_period + fm_phase));
    }
    double envelope_at(double t) const {
        return amplitude * (1.0 + amplitude_wander * std::sin(two_pi * t / am_period + am_phase));
    }
};

enum class piece_kind { quake, tone, burst };

struct piece {
    piece_kind kind;
    uint64_t first, end;  // samples first .. end - 1
    double position;      // fractional sample of the onset (P for a quake)
    double amplitude;     // Ap, or the tone's or burst's amplitude
    // Quakes only.
    double s_position;
    uint64_t s_first;
    double p_decay_seconds;  // Tp
    double s_decay_seconds;  // Ts
    double p_phase, s_phase;
    uint64_t key;  // bursts: the random stream of this burst and channel
};

// Adds A e^(-t/T) cos(w t + phase) over n samples from t0, by recurrence.
void add_damped(double* v, size_t n, double amplitude, double t0, double decay_per_second, double omega, double phase,
                double rate) {
    double a = amplitude * std::exp(-t0 * decay_per_second);
    double d = std::exp(-decay_per_second / rate);
    double c = std::cos(omega * t0 + phase), s = std::sin(omega * t0 + phase);
    double wc = std::cos(omega / rate), ws = std::sin(omega / rate);
    for (size_t i = 0; i < n; ++i) {
        v[i] += a * c;
        a *= d;
        double nc = c * wc - s * ws;
        s = s * wc + c * ws;
        c = nc;
    }
}

}  // namespace

// The noise recurrences of a group of channels: lanes 2k and 2k + 1 are
// channel k's carriers 0 and 1, each the amplitude e (rising by de per sample)
// times the sine of a phase turned by a fixed step, kept as its cosine zc and
// sine zs and turned by the step's cosine wc and sine ws.
struct carrier_lanes {
    double e[2 * noise_group], de[2 * noise_group];
    double zc[2 * noise_group], zs[2 * noise_group];
    double wc[2 * noise_group], ws[2 * noise_group];
};

// Runs the recurrences over a block; channel k's samples go to
// v[k * block_scans ..] as 0 + carrier 0 + carrier 1, in that order. All
// lanes advance in step, each exactly as it would alone: the same products
// and sums, never fused, so that the build for wider registers gives the
// same samples as the plain one. A channel without noise (scale 0) sums zeros.
__attribute__((target_clones("avx", "default"))) void advance_carriers(const carrier_lanes& lanes, uint16_t count,
                                                                        double* v) {
    typedef double four __attribute__((vector_size(32)));
    constexpr size_t quads = 2 * noise_group / 4;
    four e[quads], de[quads], zc[quads], zs[quads], wc[quads], ws[quads];
    std::memcpy(e, lanes.e, sizeof e);
    std::memcpy(de, lanes.de, sizeof de);
    std::memcpy(zc, lanes.zc, sizeof zc);
    std::memcpy(zs, lanes.zs, sizeof zs);
    std::memcpy(wc, lanes.wc, sizeof wc);
    std::memcpy(ws, lanes.ws, sizeof ws);
    for (uint64_t i = 0; i < block_scans; ++i) {
        four term[quads];
        for (size_t q = 0; q < quads; ++q) {
            term[q] = e[q] * zs[q];
            e[q] += de[q];
            const four nc = zc[q] * wc[q] - zs[q] * ws[q];
            zs[q] = zs[q] * wc[q] + zc[q] * ws[q];
            zc[q] = nc;
        }
        double t[2 * noise_group];
        std::memcpy(t, term, sizeof t);
        for (uint16_t k = 0; k < count; ++k) v[k * block_scans + i] = (0.0 + t[2 * k]) + t[2 * k + 1];
    }
}

struct synthetic_source::generator {
    uint16_t channels = 0;
    double rate = 0.0;
    code_format format;
    bool has_end = false;
    uint64_t end_sample = 0;
    std::vector<std::array<carrier, 2>> noise;
    // A carrier's phase and envelope (scaled) at a time.
    struct carrier_at {
        double phase, envelope;
    };
    struct carrier_memory {
        double t = std::numeric_limits<double>::quiet_NaN();
        carrier_at value{};
    };
    std::vector<std::array<carrier_memory, 2>> remembered;  // per channel and carrier, the last time asked
    std::vector<double> noise_scale;
    std::vector<std::vector<piece>> pieces;  // per channel, by first sample
    std::vector<uint64_t> longest;           // per channel, samples
    std::vector<int16_t> codes;              // the cached block, scan-major
    std::vector<double> values;              // a block of one group of channels
    uint64_t cached = UINT64_MAX;

    void add_piece(uint16_t c, const piece& p) {
        if (c >= channels || p.end <= p.first) return;
        pieces[c].push_back(p);
        longest[c] = std::max(longest[c], p.end - p.first);
    }

    // Block boundaries are where the carriers are evaluated: the end of one
    // block is the start of the next, so the values at its end are kept.
    carrier_at carrier_value(uint16_t c, int k, double t) {
        const carrier& w = noise[c][k];
        carrier_memory& m = remembered[c][k];
        if (m.t != t) m = {t, {w.phase_at(t), w.envelope_at(t) * noise_scale[c]}};
        return m.value;
    }

    // The noise of channels c0 .. c0 + count - 1 (count <= noise_group) into
    // v[k * block_scans ..], k = c - c0 (see advance_carriers).
    void make_noise(uint16_t c0, uint16_t count, uint64_t n0, double* v) {
        carrier_lanes lanes{};
        const double t0 = static_cast<double>(n0) / rate;
        const double t1 = static_cast<double>(n0 + block_scans) / rate;
        const double scans = static_cast<double>(block_scans);
        for (uint16_t k = 0; k < count; ++k) {
            for (int j = 0; j < 2; ++j) {
                const auto c = static_cast<uint16_t>(c0 + k);
                const carrier_at start = carrier_value(c, j, t0);
                const carrier_at end = carrier_value(c, j, t1);
                const double step = (end.phase - start.phase) / scans;
                const size_t lane = 2 * k + static_cast<size_t>(j);
                lanes.e[lane] = start.envelope;
                lanes.de[lane] = (end.envelope - start.envelope) / scans;
                lanes.zc[lane] = std::cos(start.phase);
                lanes.zs[lane] = std::sin(start.phase);
                lanes.wc[lane] = std::cos(step);
                lanes.ws[lane] = std::sin(step);
            }
        }
        advance_carriers(lanes, count, v);
    }

    void add_piece_samples(const piece& p, uint64_t n0, double* v) const {
        uint64_t a = std::max(p.first, n0);
        uint64_t b = std::min(p.end, n0 + block_scans);
        if (a >= b) return;
        double ta = (static_cast<double>(a) - p.position) / rate;
        switch (p.kind) {
            case piece_kind::quake: {
                double p_per_second = 1.0 / p.p_decay_seconds;
                double w = two_pi * p_frequency;
                add_damped(v + (a - n0), b - a, 0.5 * p.amplitude, ta, p_per_second, w, p.p_phase, rate);
                add_damped(v + (a - n0), b - a, 0.5 * p.amplitude, ta, p_per_second + 1.0 / p_impulse_seconds, w,
                           p.p_phase, rate);
                uint64_t sa = std::max(a, p.s_first);
                if (sa < b) {
                    double per_second = 1.0 / p.s_decay_seconds;
                    double t = (static_cast<double>(sa) - p.position) / rate;
                    double ts = (static_cast<double>(sa) - p.s_position) / rate;
                    // Written from the S onset: A e^(-t/Ts) cos(ws ts + phase) with t = ts + (S - P).
                    double amplitude = s_to_p * p.amplitude * std::exp(-(t - ts) * per_second);
                    add_damped(v + (sa - n0), b - sa, amplitude, ts, per_second, two_pi * s_frequency, p.s_phase, rate);
                }
                break;
            }
            case piece_kind::tone: {
                double w = two_pi * synthetic_tone_frequency;
                // sin(w t) = cos(w t - pi/2)
                add_damped(v + (a - n0), b - a, p.amplitude, ta, 0.0, w, -two_pi / 4.0, rate);
                break;
            }
            case piece_kind::burst:
                for (uint64_t i = a; i < b; ++i)
                    v[i - n0] += p.amplitude * (2.0 * unit_of(p.key ^ (i * 0xD6E8FEB86659FD93ULL)) - 1.0);
                break;
        }
    }

    void generate(uint64_t block) {
        uint64_t n0 = block * block_scans;
        for (uint16_t c0 = 0; c0 < channels; c0 = static_cast<uint16_t>(c0 + noise_group)) {
            const auto count = static_cast<uint16_t>(std::min<int>(noise_group, channels - c0));
            make_noise(c0, count, n0, values.data());
            for (uint16_t k = 0; k < count; ++k) {
                const uint16_t c = static_cast<uint16_t>(c0 + k);
                double* v = values.data() + k * block_scans;
                const auto& list = pieces[c];
                if (!list.empty()) {
                    uint64_t from = n0 > longest[c] ? n0 - longest[c] : 0;
                    auto it = std::lower_bound(list.begin(), list.end(), from,
                                               [](const piece& p, uint64_t f) { return p.first < f; });
                    for (; it != list.end() && it->first < n0 + block_scans; ++it) add_piece_samples(*it, n0, v);
                }
                if (count < noise_group) format.clip_run(v, block_scans, codes.data() + c, channels);
            }
            // A whole group's codes go into the scans side by side.
            if (count == noise_group) format.clip_four_channels(values.data(), block_scans, codes.data() + c0, channels);
        }
        cached = block;
    }
};

synthetic_source::synthetic_source(synthetic_scenario scenario, uint32_t seed)
    : scenario_(std::move(scenario)), seed_(seed) {
    if (scenario_.channels.empty()) return;
    // The reference point and plane as the station table makes them, so that
    // distances here are the locator's.
    double lat_sum = 0.0;
    longitude_sum longitudes{0.0, 0.0};
    for (const auto& m : scenario_.channels) {
        lat_sum += m.station.latitude;
        hs_add_longitude(&longitudes, m.station.longitude);
    }
    double n = static_cast<double>(scenario_.channels.size());
    geo_pair reference = hs_geographic_to_geocentric(lat_sum / n, -hs_mean_longitude(longitudes));
    network_origin origin{reference.first, reference.second};
    std::vector<geo_pair> xy;
    for (const auto& m : scenario_.channels)
        xy.push_back(hs_latlon_to_xy(m.station.latitude, -m.station.longitude, origin));
    for (size_t q = 0; q < scenario_.quakes.size(); ++q) {
        const scenario_quake& quake = scenario_.quakes[q];
        geo_pair e = hs_latlon_to_xy(quake.latitude, -quake.longitude, origin);
        double tau = synthetic_coda_seconds(quake.magnitude);
        for (size_t i = 0; i < scenario_.channels.size(); ++i) {
            synthetic_arrival a;
            a.quake = q;
            a.channel = scenario_.channels[i].channel;
            a.station = scenario_.channels[i].station;
            a.epicentral_km = std::hypot(xy[i].first - e.first, xy[i].second - e.second);
            a.distance_km = std::sqrt(a.epicentral_km * a.epicentral_km + quake.depth_km * quake.depth_km);
            a.p_time = quake.origin + a.distance_km / scenario_.velocity;
            a.s_time = quake.origin + a.distance_km * scenario_.vpvs / scenario_.velocity;
            a.coda_end = a.p_time + tau;
            a.p_amplitude = amplitude_per_km * std::pow(10.0, quake.magnitude) / std::max(a.distance_km, 1.0);
            arrivals_.push_back(a);
        }
    }
}

synthetic_source::~synthetic_source() = default;

void synthetic_source::configure(uint16_t channels, double rate, const code_format& format) {
    auto g = std::make_unique<generator>();
    g->channels = channels;
    g->rate = rate;
    g->format = format;
    g->has_end = scenario_.has_end;
    if (g->has_end) g->end_sample = sample_at_or_after((scenario_.end - scenario_.start) * rate);
    g->noise.resize(channels);
    g->remembered.resize(channels);
    g->noise_scale.resize(channels);
    g->pieces.resize(channels);
    g->longest.assign(channels, 0);
    g->codes.assign(block_scans * channels, format.zero_code());
    g->values.assign(block_scans * noise_group, 0.0);

    double highest = 0.4 * rate;
    for (uint16_t c = 0; c < channels; ++c) {
        random_stream r{static_cast<uint64_t>(seed_) + c};
        for (int k = 0; k < 2; ++k) {
            carrier& w = g->noise[c][k];
            w.amplitude = k == 0 ? 1.0 : second_carrier;
            w.frequency = std::min(k == 0 ? 2.0 + 3.0 * r.uniform() : 4.0 + 4.0 * r.uniform(), highest);
            w.fm_period = 20.0 + 40.0 * r.uniform();
            w.fm_phase = two_pi * r.uniform();
            w.am_period = 40.0 + 80.0 * r.uniform();
            w.am_phase = two_pi * r.uniform();
            w.phase = two_pi * r.uniform();
        }
        g->noise_scale[c] = c < synthetic_max_channels ? scenario_.noise[c] / noise_mean_abs : 0.0;
    }

    for (const synthetic_arrival& a : arrivals_) {
        if (a.channel >= channels) continue;
        const scenario_quake& q = scenario_.quakes[a.quake];
        double reference = coda_end_level * std::max(scenario_.noise[a.channel], 1.0);
        double peak = s_to_p * a.p_amplitude;
        double tau = synthetic_coda_seconds(q.magnitude);
        piece p{};
        p.kind = piece_kind::quake;
        p.amplitude = a.p_amplitude;
        p.p_decay_seconds = tau / std::max(std::log(0.5 * a.p_amplitude / reference), 1.0);
        p.s_decay_seconds = tau / std::max(std::log(peak / reference), 1.0);
        p.position = (a.p_time - scenario_.start) * rate;
        p.s_position = (a.s_time - scenario_.start) * rate;
        p.first = sample_at_or_after(p.position);
        p.s_first = std::max(p.first, sample_at_or_after(p.s_position));
        double last = peak > negligible_counts
                          ? std::max(p.s_decay_seconds, p.p_decay_seconds) * std::log(peak / negligible_counts)
                          : 0.0;
        p.end = std::max(p.s_first, sample_at_or_after(p.position + last * rate));
        random_stream r{mix(static_cast<uint64_t>(seed_) + a.channel) ^ (0x51ED2701ULL * (a.quake + 1))};
        p.p_phase = r.uniform() < 0.5 ? 0.0 : two_pi / 2.0;  // first motion up or down, at full amplitude
        p.s_phase = two_pi * r.uniform();
        g->add_piece(a.channel, p);
    }
    for (const scenario_tone& t : scenario_.tones) {
        piece p{};
        p.kind = piece_kind::tone;
        p.amplitude = t.amplitude;
        p.position = (t.start - scenario_.start) * rate;
        p.first = sample_at_or_after(p.position);
        p.end = sample_at_or_after(p.position + t.seconds * rate);
        g->add_piece(t.channel, p);
    }
    for (size_t b = 0; b < scenario_.bursts.size(); ++b) {
        const scenario_burst& burst = scenario_.bursts[b];
        for (uint16_t c : burst.channels) {
            piece p{};
            p.kind = piece_kind::burst;
            p.amplitude = burst.amplitude;
            p.position = (burst.start - scenario_.start) * rate;
            p.first = sample_at_or_after(p.position);
            p.end = sample_at_or_after(p.position + burst.seconds * rate);
            p.key = mix(mix(static_cast<uint64_t>(seed_) + c) + 0xB5297A4D3F84D5B5ULL * (b + 1));
            g->add_piece(c, p);
        }
    }
    for (auto& list : g->pieces)
        std::stable_sort(list.begin(), list.end(), [](const piece& x, const piece& y) { return x.first < y.first; });
    generator_ = std::move(g);
}

void synthetic_source::fill(uint64_t first, uint32_t count, int16_t* out) {
    if (!generator_) throw std::logic_error("synthetic source: fill before configure");
    generator& g = *generator_;
    uint64_t i = first;
    uint64_t stop = first + count;
    while (i < stop) {
        uint64_t block = i / block_scans;
        if (block != g.cached) g.generate(block);
        uint64_t offset = i - block * block_scans;
        uint64_t n = std::min(block_scans - offset, stop - i);
        std::memcpy(out + (i - first) * g.channels, g.codes.data() + offset * g.channels,
                    n * g.channels * sizeof(int16_t));
        i += n;
    }
}

bool synthetic_source::ended(uint64_t sample) const {
    return generator_ && generator_->has_end && sample >= generator_->end_sample;
}

std::string synthetic_source::truth() const {
    std::string out = "start " + epoch_text(scenario_.start) + "\n";
    if (scenario_.has_end) out += "end " + epoch_text(scenario_.end) + "\n";
    size_t next = 0;
    for (size_t q = 0; q < scenario_.quakes.size(); ++q) {
        const scenario_quake& k = scenario_.quakes[q];
        out += "quake " + std::to_string(q + 1) + " origin " + epoch_text(k.origin) + " lat " + fixed(k.latitude, 5) +
               " lon " + fixed(k.longitude, 5) + " depth " + fixed(k.depth_km, 3) + " mag " + fixed(k.magnitude, 2) +
               " coda " + fixed(synthetic_coda_seconds(k.magnitude), 3) + "\n";
        for (; next < arrivals_.size() && arrivals_[next].quake == q; ++next) {
            const synthetic_arrival& a = arrivals_[next];
            out += "arrival " + std::to_string(q + 1) + " channel " + std::to_string(a.channel) + " station " +
                   a.station.network + "." + a.station.station + "." + a.station.component + " distance " +
                   fixed(a.distance_km, 3) + " p " + epoch_text(a.p_time) + " s " + epoch_text(a.s_time) +
                   " coda_end " + epoch_text(a.coda_end) + " amplitude " + fixed(a.p_amplitude, 1) + "\n";
        }
    }
    for (const scenario_tone& t : scenario_.tones)
        out += "tone channel " + std::to_string(t.channel) + " start " + epoch_text(t.start) + " seconds " +
               fixed(t.seconds, 3) + " amplitude " + fixed(t.amplitude, 1) + "\n";
    for (const scenario_burst& b : scenario_.bursts) {
        std::string list;
        for (uint16_t c : b.channels) list += (list.empty() ? "" : ",") + std::to_string(c);
        out += "burst channels " + list + " start " + epoch_text(b.start) + " seconds " + fixed(b.seconds, 3) +
               " amplitude " + fixed(b.amplitude, 1) + "\n";
    }
    return out;
}

std::unique_ptr<synthetic_source> make_synthetic_source() {
    const settings_t& all = settings();
    const source_settings& s = all.source;
    scenario_defaults d;
    d.noise = s.noise;
    d.velocity = s.velocity;
    d.start = all.clock.start_given ? all.clock.start : static_cast<double>(std::time(nullptr));
    if (!s.stations.empty()) d.stations = read_station_list(s.stations);
    synthetic_scenario scenario = s.scenario.empty() ? parse_scenario("", "(none)", d) : read_scenario(s.scenario, d);
    if (s.end_after > 0.0) {
        double end = scenario.start + s.end_after;
        if (!scenario.has_end || end < scenario.end) scenario.end = end;
        scenario.has_end = true;
    }
    auto source = std::make_unique<synthetic_source>(std::move(scenario), s.seed);
    if (!s.truth.empty()) {
        std::ofstream out(s.truth, std::ios::binary | std::ios::trunc);
        out << source->truth();
        if (!out) throw std::runtime_error("synthetic truth " + s.truth + ": cannot be written");
    }
    return source;
}

}  // namespace platform

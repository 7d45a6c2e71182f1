#include "platform/atlab/synthetic.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numeric>
#include <sstream>
#include <stdexcept>

#include "location/geo.h"
#include "location/velocity_model.h"
#include "platform/settings/settings.h"

namespace platform {
namespace {

constexpr double two_pi = 6.283185307179586;
constexpr uint64_t block_scans = 256;  // samples are made in aligned blocks, so requests of any size agree
constexpr uint16_t noise_group = 8;    // channels whose noise is made in step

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
        } else if (what == "spikes") {
            arguments(2, 3, "spikes PER_HOUR AMPLITUDE [CHANNELS]");
            per_channel_rate(36000.0, number_in(2, "spike amplitude", 0.0, 1e6), result_.spike_rate,
                             result_.spike_amplitude);
        } else if (what == "locals") {
            arguments(2, 3, "locals PER_HOUR MAGNITUDE [CHANNELS]");
            per_channel_rate(3600.0, number_in(2, "local magnitude", -3.0, 3.0), result_.local_rate,
                             result_.local_magnitude);
        } else if (what == "velocity") {
            arguments(1, 1, "velocity KM_PER_S");
            once(velocity_line_);
            result_.velocity = positive(1, "velocity");
        } else if (what == "vpvs") {
            arguments(1, 1, "vpvs RATIO");
            once(vpvs_line_);
            result_.vpvs = number(1, "velocity ratio");
            if (!(result_.vpvs > 1.0)) fail("the velocity ratio " + words_[1] + " must be greater than 1");
        } else if (what == "model") {
            arguments(1, 1, "model FILE");
            once(model_line_);
            if (!result_.model.layers.empty())
                fail("the layers are given from line " + std::to_string(layer_line_) + ": not a model file as well");
            // A device or a pipe could be read without end.
            std::error_code ignored;
            if (std::filesystem::exists(words_[1], ignored) && !std::filesystem::is_regular_file(words_[1], ignored))
                fail("the model " + words_[1] + " is not a regular file");
            try {
                result_.model = vm_read_model(words_[1]);
            } catch (const std::runtime_error& e) {
                fail(e.what());
            }
            result_.layered = true;
        } else if (what == "layer") {
            arguments(2, 2, "layer TOP_KM VP_KM_PER_S");
            if (model_line_ != 0) fail("the model file of line " + std::to_string(model_line_) + " gives the layers");
            velocity_layer layer{number(1, "layer top"), positive(2, "layer velocity")};
            if (!result_.model.layers.empty() && !(layer.top > result_.model.layers.back().top))
                fail("the layer top " + words_[1] + " is not below the one before");
            if (result_.model.layers.empty()) layer_line_ = line_;
            result_.model.layers.push_back(layer);
            result_.layered = true;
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

    // A rate per hour (word 1, up to `most`) and a value for the channels of
    // word 3, or for all.
    void per_channel_rate(double most, double value, std::array<double, synthetic_max_channels>& rates,
                          std::array<double, synthetic_max_channels>& values) const {
        const double per_hour = number_in(1, "rate", 0.0, most);
        const std::vector<uint16_t> list = words_.size() == 3 ? std::vector<uint16_t>{} : channel_list(words_[3]);
        for (uint16_t c = 0; c < synthetic_max_channels; ++c) {
            if (!list.empty() && std::find(list.begin(), list.end(), c) == list.end()) continue;
            rates[c] = per_hour;
            values[c] = value;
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
        if (model_line_ != 0 && vpvs_line_ != 0)
            fail_at(std::max(model_line_, vpvs_line_), "the model file of line " + std::to_string(model_line_) +
                                                        " gives the velocity ratio");
        if (model_line_ != 0)
            result_.vpvs = result_.model.vpvs;
        else
            result_.model.vpvs = result_.vpvs;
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
    int start_line_ = 0, end_line_ = 0, velocity_line_ = 0, vpvs_line_ = 0, model_line_ = 0, layer_line_ = 0;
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

std::string synthetic_station_xml(const std::vector<station_list_entry>& stations) {
    std::vector<std::string> networks;
    for (const station_list_entry& e : stations) {
        const std::string code = e.network.substr(0, 2);
        if (std::find(networks.begin(), networks.end(), code) == networks.end()) networks.push_back(code);
    }
    char sensitivity[32];
    std::snprintf(sensitivity, sizeof sensitivity, "%.6g", synthetic_counts_per_metre_per_second);
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<FDSNStationXML xmlns=\"http://www.fdsn.org/xml/station/1\" schemaVersion=\"1.2\">\n"
                      "  <Source>QUAKREC synthetic source</Source>\n  <Created>1970-01-01T00:00:00</Created>\n";
    const auto position = [](const station_list_entry& e) {
        return "<Latitude>" + fixed(e.latitude, 5) + "</Latitude><Longitude>" + fixed(e.longitude, 5) +
               "</Longitude><Elevation>" + fixed(e.elevation_m, 1) + "</Elevation>";
    };
    for (const std::string& network : networks) {
        xml += "  <Network code=\"" + network + "\">\n";
        std::vector<std::string> done;
        for (const station_list_entry& e : stations) {
            if (e.network.substr(0, 2) != network || std::find(done.begin(), done.end(), e.station) != done.end())
                continue;
            done.push_back(e.station);
            xml += "    <Station code=\"" + e.station + "\">" + position(e) + "<Site><Name>" + e.station +
                   "</Name></Site>\n";
            for (const station_list_entry& c : stations) {
                if (c.network.substr(0, 2) != network || c.station != e.station) continue;
                xml += "      <Channel code=\"EH" + std::string(1, c.component) + "\" locationCode=\"\">" +
                       position(c) + "<Depth>0</Depth>\n        <Response><InstrumentSensitivity><Value>" +
                       sensitivity + "</Value><Frequency>5</Frequency><InputUnits><Name>M/S</Name></InputUnits>"
                       "<OutputUnits><Name>COUNTS</Name></OutputUnits></InstrumentSensitivity></Response>\n"
                       "      </Channel>\n";
            }
            xml += "    </Station>\n";
        }
        xml += "  </Network>\n";
    }
    return xml + "</FDSNStationXML>\n";
}

// ---------------------------------------------------------------- samples

namespace {

// Noise: white noise through two band-passes, a microseism and a short-period
// band, from the same random input.
constexpr double microseism_low = 0.15, microseism_high = 0.25;  // Hz
constexpr double microseism_q = 2.0;
constexpr double microseism_share = 0.05;  // of the noise variance
constexpr double short_period_low = 2.5, short_period_high = 5.0;
constexpr double short_period_q = 1.2;
constexpr double highest_band = 0.2;     // of the rate: a band centre lies at or below it
constexpr double gaussian_mean_abs = 0.7978845608028654;  // sqrt(2 / pi)
constexpr double uniform_variance = 1.0 / 12.0;           // of the kernel's random input
constexpr double warm_up_time_constants = 6.0;
constexpr uint64_t segment_warm_ups = 16;  // a noise segment is this many warm-ups long

// Earthquakes.
constexpr double amplitude_per_km = 1000.0;  // Ap = 1000 * 10^M / r counts
constexpr double s_to_p = 3.0;
constexpr double radiation_floor = 0.35;    // of the radiation factor, at a nodal azimuth
constexpr double mean_radiation = radiation_floor + (1.0 - radiation_floor) * 2.0 / 3.141592653589793;
constexpr double s_wave_km_per_s_of_corner = 3.5;  // shear velocity of the corner frequency
constexpr double stress_drop_pa = 3.0e6;
constexpr double p_to_s_corner = 1.5;
constexpr double highest_corner = 0.3;  // of the rate: the recorder's anti-alias filter
constexpr double q_p = 400.0, q_s = 300.0;
constexpr double scattered = 0.8;  // rms of the scattered waves, times the direct pulse
constexpr double coda_level_per_magnitude = 30.0;       // coda rms at P, times 10^M counts
constexpr double coda_end_rms = 20.0;                   // counts, tau after P
constexpr double negligible_counts = 0.3;
constexpr double negligible_of_noise = 0.05;
constexpr double reading_window = 3.0;  // seconds of S a reading takes its amplitude from

uint64_t xorshift(uint64_t x) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
}

// A uniform value in [-0.5, 0.5) from the top 52 bits.
double centred_uniform(uint64_t x) {
    uint64_t bits = (x >> 12) | 0x3FF0000000000000ULL;
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d - 1.5;
}

// A band-pass of peak gain 1 (b2 = -b0, b1 = 0).
struct band_pass {
    double b0, a1, a2;
};

band_pass band_pass_at(double frequency, double q, double rate) {
    const double w = two_pi * frequency / rate;
    const double alpha = std::sin(w) / (2.0 * q);
    return {alpha / (1.0 + alpha), -2.0 * std::cos(w) / (1.0 + alpha), (1.0 - alpha) / (1.0 + alpha)};
}

// Samples for a band-pass's impulse response to fall by e.
double time_constant(const band_pass& f) { return -1.0 / std::log(std::sqrt(f.a2)); }

// Up to eight channels' noise in step: per lane, y = m(u) + s(u) of the
// uniform input u, m and s band-passes in transposed direct form.
struct noise_lanes {
    alignas(32) double bm[8], a1m[8], a2m[8], bs[8], a1s[8], a2s[8];
    alignas(32) double m1[8], m2[8], s1[8], s2[8];
    alignas(32) uint64_t rng[8];
    uint64_t keys[8];  // per lane, the key of its random streams
    uint64_t segment = UINT64_MAX;
    uint64_t next = 0;  // the sample the state is at, within the segment
    bool has_tail = false;
    uint64_t tail_segment = 0;
    alignas(32) uint64_t tail_rng[8];  // the random state where that segment's last warm-up began
};

// Runs the lanes over n samples (a multiple of four), lane k's into
// v[k * stride ..]. All lanes
// advance in step, each exactly as it would alone: products and sums never
// fused, so that the build for wider registers gives the plain one's samples.
__attribute__((target_clones("avx2", "default"))) void run_noise(noise_lanes& l, uint32_t n, double* v,
                                                                 size_t stride) {
    typedef double four __attribute__((vector_size(32)));
    typedef uint64_t four_words __attribute__((vector_size(32)));
    constexpr size_t quads = 2;
    four bm[quads], a1m[quads], a2m[quads], bs[quads], a1s[quads], a2s[quads];
    four m1[quads], m2[quads], s1[quads], s2[quads];
    four_words rng[quads];
    std::memcpy(bm, l.bm, sizeof bm);
    std::memcpy(a1m, l.a1m, sizeof a1m);
    std::memcpy(a2m, l.a2m, sizeof a2m);
    std::memcpy(bs, l.bs, sizeof bs);
    std::memcpy(a1s, l.a1s, sizeof a1s);
    std::memcpy(a2s, l.a2s, sizeof a2s);
    std::memcpy(m1, l.m1, sizeof m1);
    std::memcpy(m2, l.m2, sizeof m2);
    std::memcpy(s1, l.s1, sizeof s1);
    std::memcpy(s2, l.s2, sizeof s2);
    std::memcpy(rng, l.rng, sizeof rng);
    const four_words exponent = {0x3FF0000000000000ULL, 0x3FF0000000000000ULL, 0x3FF0000000000000ULL,
                                 0x3FF0000000000000ULL};
    const four centre = {1.5, 1.5, 1.5, 1.5};
    for (uint32_t i = 0; i < n; i += 4) {
        four y[4][quads];  // by sample, then quad
        for (size_t k = 0; k < 4; ++k) {
            for (size_t q = 0; q < quads; ++q) {
                four_words x = rng[q];
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                rng[q] = x;
                const four u = reinterpret_cast<four>((x >> 12) | exponent) - centre;
                const four um = bm[q] * u;
                const four ym = um + m1[q];
                m1[q] = m2[q] - a1m[q] * ym;
                m2[q] = (0.0 - um) - a2m[q] * ym;
                const four us = bs[q] * u;
                const four ys = us + s1[q];
                s1[q] = s2[q] - a1s[q] * ys;
                s2[q] = (0.0 - us) - a2s[q] * ys;
                y[k][q] = ym + ys;
            }
        }
        // Four samples of four lanes turned into four lanes' runs of four.
        for (size_t q = 0; q < quads; ++q) {
            const four t0 = __builtin_shufflevector(y[0][q], y[1][q], 0, 4, 2, 6);
            const four t1 = __builtin_shufflevector(y[0][q], y[1][q], 1, 5, 3, 7);
            const four t2 = __builtin_shufflevector(y[2][q], y[3][q], 0, 4, 2, 6);
            const four t3 = __builtin_shufflevector(y[2][q], y[3][q], 1, 5, 3, 7);
            const four runs[4] = {
                __builtin_shufflevector(t0, t2, 0, 1, 4, 5), __builtin_shufflevector(t1, t3, 0, 1, 4, 5),
                __builtin_shufflevector(t0, t2, 2, 3, 6, 7), __builtin_shufflevector(t1, t3, 2, 3, 6, 7)};
            for (size_t k = 0; k < 4; ++k) std::memcpy(v + (4 * q + k) * stride + i, &runs[k], sizeof runs[k]);
        }
    }
    std::memcpy(l.m1, m1, sizeof m1);
    std::memcpy(l.m2, m2, sizeof m2);
    std::memcpy(l.s1, s1, sizeof s1);
    std::memcpy(l.s2, s2, sizeof s2);
    std::memcpy(l.rng, rng, sizeof rng);
}

// One wave (a P, or an S with its coda) at one channel: a direct pulse and
// scattered noise under an envelope, through the source spectrum and the
// attenuation of the path. The source filter's impulse response is the
// velocity of a Brune pulse, (1 - wc t) e^(-wc t) sampled; the attenuation a
// double pole, of unit gain at 0 Hz, that halves the amplitude where
// e^(-pi f t*) does.
struct wave_chain {
    double b1, a1, a2;      // source: y = x + z1; z1 = b1 x - a1 y + z2; z2 = -a2 y
    double g, c1, c2;       // attenuation: out = g y + w1; w1 = -c1 out + w2; w2 = -c2 out
    double z1, z2, w1, w2;  // state
    double term[4], ratio[4];  // the envelope, sum of term[j] * ratio[j]^k at the k-th sample
    double kick[2];         // the direct pulse's input at the first two samples
    double noise_scale;     // random input times envelope, for an output of that rms
    uint64_t rng;

    // The next sample, the k-th from the first.
    double step(uint64_t k) {
        double e = 0.0;
        for (int j = 0; j < 4; ++j) {
            e += term[j];
            term[j] *= ratio[j];
        }
        rng = xorshift(rng);
        double x = std::max(e, 0.0) * noise_scale * centred_uniform(rng);
        if (k < 2) x += kick[k];
        const double y = x + z1;
        z1 = b1 * x - a1 * y + z2;
        z2 = -a2 * y;
        const double out = g * y + w1;
        w1 = -c1 * out + w2;
        w2 = -c2 * out;
        return out;
    }
};

// The filters of a chain for a corner frequency and a t* (seconds).
wave_chain chain_filters(double corner, double t_star, double rate) {
    wave_chain w{};
    const double a = two_pi * std::min(corner, highest_corner * rate) / rate;
    const double r = std::exp(-a);
    w.b1 = -r * (1.0 + a);
    w.a1 = -2.0 * r;
    w.a2 = r * r;
    const double half = t_star > 0.0 ? std::log(2.0) / (3.141592653589793 * t_star) : rate;
    const double q = std::exp(-two_pi * std::min(half, highest_corner * rate) / rate);
    w.g = (1.0 - q) * (1.0 - q);
    w.c1 = -2.0 * q;
    w.c2 = q * q;
    return w;
}

// The peak and the root of the sum of squares of a chain's impulse response.
std::pair<double, double> chain_response(wave_chain w, double rate) {
    w.z1 = w.z2 = w.w1 = w.w2 = 0.0;
    for (double& t : w.term) t = 0.0;
    w.kick[0] = 1.0;
    w.kick[1] = 0.0;
    double peak = 0.0, energy = 0.0;
    const auto n = static_cast<uint64_t>(std::max(64.0, 4.0 * rate));
    for (uint64_t i = 0; i < n; ++i) {
        const double v = w.step(i);
        peak = std::max(peak, std::fabs(v));
        energy += v * v;
    }
    return {peak, std::sqrt(energy)};
}

// A wave's piece: its chain from the onset at `time`, the direct pulse
// `direct` (counts before the attenuation, signed), the scattered waves of rms
// `scattered` counts under a rise and a decay, and a coda (rms `coda` at the
// onset, falling by e in `coda_decay` s) when coda > 0.
struct wave_shape {
    double time, corner, t_star, direct, scattered, rise, decay, coda, coda_decay;
};

enum class piece_kind { wave, tone, burst };

// A wave that is ringing: its chain as at sample `next`.
struct wave_state {
    wave_chain now;
    uint64_t next;
};

struct piece {
    piece_kind kind;
    uint64_t first, end;  // samples first .. end - 1
    double position;      // fractional sample of the onset
    double amplitude;     // the tone's or burst's amplitude
    uint64_t key;         // the random stream of this burst, or of this wave's scattered noise, and channel
    uint64_t rank;        // where it adds in among pieces of the same first sample: quakes, tones, bursts
    wave_shape shape;     // waves
    double noise_scale;   // waves: the chain's, from its response
    // Waves: made from the shape when first asked for, let go at the end, so
    // that only the waves ringing take the room of a chain.
    std::unique_ptr<wave_state> state;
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


// The envelope terms of a rise over `rise` s into a decay over `decay` s,
// level * (e^(-t/decay) - e^(-t/decay - t/rise)), from t0 on, into two terms.
void rise_and_decay(wave_chain& w, int j, double level, double rise, double decay, double t0, double rate) {
    const double slow = 1.0 / decay, fast = 1.0 / decay + 1.0 / rise;
    w.term[j] = level * std::exp(-slow * t0);
    w.ratio[j] = std::exp(-slow / rate);
    w.term[j + 1] = -level * std::exp(-fast * t0);
    w.ratio[j + 1] = std::exp(-fast / rate);
}

// A wave's chain as at its first sample.
wave_chain wave_start(const piece& p, double rate) {
    const wave_shape& s = p.shape;
    wave_chain w = chain_filters(s.corner, s.t_star, rate);
    const double first = static_cast<double>(p.first);
    // The pulse lands between the two samples around the onset.
    const double f = p.position - first;
    if (f >= 0.0 && f < 1.0) {
        w.kick[0] = s.direct * (1.0 - f);
        w.kick[1] = s.direct * f;
    }
    const double t0 = (first - p.position) / rate;
    rise_and_decay(w, 0, s.scattered, s.rise, s.decay, t0, rate);
    if (s.coda > 0.0) {
        rise_and_decay(w, 2, s.coda, s.rise, s.coda_decay, t0, rate);
    } else {
        w.term[2] = w.term[3] = 0.0;
        w.ratio[2] = w.ratio[3] = 1.0;
    }
    w.noise_scale = p.noise_scale;
    w.rng = p.key | 1;
    return w;
}

// Runs a wave over samples a .. b - 1, adding them to v[0 ..] when v is given.
void run_wave(piece& p, uint64_t a, uint64_t b, double* v, double rate) {
    if (!p.state || a < p.state->next) p.state = std::make_unique<wave_state>(wave_state{wave_start(p, rate), p.first});
    wave_state& w = *p.state;
    for (; w.next < a; ++w.next) w.now.step(w.next - p.first);
    for (; w.next < b; ++w.next) {
        const double out = w.now.step(w.next - p.first);
        if (v) v[w.next - a] += out;
    }
}

piece make_wave(const wave_shape& s, double start, double rate, double negligible, uint64_t key) {
    piece p{};
    p.kind = piece_kind::wave;
    p.shape = s;
    p.key = key;
    p.position = (s.time - start) * rate;
    p.first = static_cast<uint64_t>(std::min(std::max(0.0, std::floor(p.position)), 9e18));
    const auto [peak, root_energy] = chain_response(chain_filters(s.corner, s.t_star, rate), rate);
    p.noise_scale = std::sqrt(12.0) / root_energy;
    double last = s.decay * std::log(std::max(s.scattered, std::fabs(s.direct) * peak) / negligible);
    if (s.coda > 0.0) last = std::max(last, s.coda_decay * std::log(s.coda / negligible));
    last = std::max(last, 0.0) + 1.0;
    p.end = sample_at_or_after(p.position + last * rate);
    return p;
}

// Seismic moment (N m) and the Brune corner frequency of the S waves (Hz).
double corner_frequency(double magnitude) {
    const double moment = std::pow(10.0, 1.5 * magnitude + 9.1);
    return 0.4906 * s_wave_km_per_s_of_corner * 1000.0 * std::cbrt(stress_drop_pa / moment);
}

double radiation(double sine_or_cosine) {
    return (radiation_floor + (1.0 - radiation_floor) * std::fabs(sine_or_cosine)) / mean_radiation;
}

// One quake as a station sees it: origin, magnitude, hypocentral distance,
// arrivals, Ap, and the station's azimuth from the strike (radians).
struct quake_at_station {
    double origin, magnitude, distance_km, p_time, s_time, p_amplitude, azimuth_from_strike;
};

// The P and the S (with the coda) pieces of a quake at a station.
std::pair<piece, piece> quake_waves(const quake_at_station& q, double start, double rate, double negligible,
                                    uint64_t key) {
    const double sp = std::sin(2.0 * q.azimuth_from_strike), cp = std::cos(2.0 * q.azimuth_from_strike);
    const double corner = corner_frequency(q.magnitude);
    const double r = q.distance_km;
    const double coda = coda_level_per_magnitude * std::pow(10.0, q.magnitude);
    const double tau = synthetic_coda_seconds(q.magnitude);
    const double coda_decay = tau / std::max(1.0, std::log(coda / coda_end_rms));
    const double p_direct = q.p_amplitude * radiation(sp) * (sp < 0.0 ? -1.0 : 1.0);
    const double s_direct = s_to_p * q.p_amplitude * radiation(cp) * (cp < 0.0 ? -1.0 : 1.0);
    const wave_shape p_wave{q.p_time,
                            p_to_s_corner * corner,
                            (q.p_time - q.origin) / q_p,
                            p_direct,
                            scattered * std::fabs(p_direct),
                            0.01 + 0.002 * r,
                            0.8 + 0.02 * r,
                            0.0,
                            1.0};
    const wave_shape s_wave{q.s_time,
                            corner,
                            (q.s_time - q.origin) / q_s,
                            s_direct,
                            scattered * std::fabs(s_direct),
                            0.02 + 0.004 * r,
                            1.0 + 0.03 * r,
                            coda * std::exp(-(q.s_time - q.p_time) / coda_decay),
                            coda_decay};
    return {make_wave(p_wave, start, rate, negligible, key), make_wave(s_wave, start, rate, negligible, mix(key))};
}

}  // namespace

struct synthetic_source::generator {
    uint16_t channels = 0;
    double rate = 0.0;
    code_format format;
    bool has_end = false;
    uint64_t end_sample = 0;
    uint64_t warm_up = 0;         // samples a noise segment's filters run before it
    uint64_t segment_length = 0;  // samples, whole blocks
    std::vector<noise_lanes> noise;          // per group of noise_group channels
    // Tones and bursts, per channel, by first sample and rank.
    std::vector<std::vector<piece>> pieces;
    std::vector<uint64_t> longest;  // per channel, samples
    // The quakes' waves are made as their origin times come and let go when
    // they are over, so that what is held does not grow with the scenario.
    const synthetic_source* source = nullptr;
    std::vector<size_t> quake_order;          // the quakes by origin time
    size_t next_quake = 0;                    // in quake_order, the first whose waves are not made yet
    uint64_t next_block = 0;                  // the block after the last one made
    std::vector<std::vector<piece>> ringing;  // per channel, the quakes' waves made and not over, by first and rank
    std::vector<piece*> in_block;             // the pieces of a channel's block, in the order they add in
    std::vector<int16_t> codes;              // the cached block, scan-major
    std::vector<double> values;              // a block of one group of channels
    std::vector<double> scratch;             // noise that is run through and not kept
    std::array<double, synthetic_max_channels> spike_rate{}, spike_amplitude{};
    std::array<uint64_t, synthetic_max_channels> spike_keys{};
    double velocity = 6.5, vpvs = 1.73;  // of the local events
    std::array<double, synthetic_max_channels> local_rate{}, local_magnitude{}, local_negligible{};
    std::array<uint64_t, synthetic_max_channels> local_keys{};
    uint64_t local_blocks = 0;                    // blocks a local event's waves last at most
    std::vector<std::vector<piece>> local_waves;  // per channel, those still ringing
    std::vector<uint64_t> local_next;             // per channel, the block whose events come next
    uint64_t cached = UINT64_MAX;

    void add_piece(uint16_t c, piece p) {
        if (c >= channels || p.end <= p.first) return;
        longest[c] = std::max(longest[c], p.end - p.first);
        pieces[c].push_back(std::move(p));
    }

    // The P and the S of a quake at a channel, as the data carries them.
    std::pair<piece, piece> waves_of(const synthetic_arrival& a) const {
        const synthetic_scenario& sc = source->scenario_;
        const scenario_quake& q = sc.quakes[a.quake];
        const uint32_t seed = source->seed_;
        const double negligible = std::max(negligible_counts, negligible_of_noise * sc.noise[a.channel]);
        const double strike = two_pi * unit_of(mix(seed) ^ (0x2545F4914F6CDD1DULL * (a.quake + 1)));
        const uint64_t key = mix(mix(static_cast<uint64_t>(seed) + a.channel) ^ (0x51ED2701ULL * (a.quake + 1)));
        const quake_at_station at{q.origin, q.magnitude, a.distance_km, a.p_time, a.s_time, a.p_amplitude,
                                  a.azimuth - strike};
        auto waves = quake_waves(at, sc.start, rate, negligible, key);
        waves.first.rank = 2 * a.quake;
        waves.second.rank = 2 * a.quake + 1;
        return waves;
    }

    // Makes the waves of the quakes whose origin comes before the end of the
    // block from n0 and that still ring there. A wave starts at or after its
    // quake's origin, so the later quakes can wait.
    void begin_quakes(uint64_t n0) {
        const synthetic_scenario& sc = source->scenario_;
        const auto stop = static_cast<double>(n0 + block_scans);
        for (; next_quake < quake_order.size(); ++next_quake) {
            const size_t q = quake_order[next_quake];
            if ((sc.quakes[q].origin - sc.start) * rate >= stop) break;
            for (size_t i = 0; i < sc.channels.size(); ++i) {
                const uint16_t c = sc.channels[i].channel;
                if (c >= channels) continue;
                auto [p, s] = waves_of(source->arrival(q, i));
                for (piece* w : {&p, &s}) {
                    if (w->end <= w->first || w->end <= n0) continue;
                    auto& list = ringing[c];
                    const auto at = std::upper_bound(list.begin(), list.end(), *w, comes_before);
                    list.insert(at, std::move(*w));
                }
            }
        }
    }

    static bool comes_before(const piece& x, const piece& y) {
        return x.first != y.first ? x.first < y.first : x.rank < y.rank;
    }

    uint64_t segment_key(const noise_lanes& l, size_t k, uint64_t segment) const {
        return mix(l.keys[k] ^ (0xD1B54A32D192ED03ULL * (segment + 1))) | 1;
    }

    void run_through(noise_lanes& l, uint64_t n) {
        while (n > 0) {
            const auto part = static_cast<uint32_t>(std::min<uint64_t>(n, block_scans));
            run_noise(l, part, scratch.data(), block_scans);
            n -= part;
        }
    }

    // Puts the lanes at sample n0 of the stream. Each segment's filters start
    // from rest and run over the random input of the last warm-up before it,
    // so that the noise is a function of the sample index whatever is asked
    // for, and joins the segment before without a seam.
    void seek_noise(noise_lanes& l, uint64_t n0) {
        const uint64_t segment = n0 / segment_length;
        const uint64_t offset = n0 - segment * segment_length;
        if (l.segment != segment || l.next > offset) {
            std::memset(l.m1, 0, sizeof l.m1);
            std::memset(l.m2, 0, sizeof l.m2);
            std::memset(l.s1, 0, sizeof l.s1);
            std::memset(l.s2, 0, sizeof l.s2);
            const uint64_t before = segment - 1;  // the segment before the first is UINT64_MAX
            if (l.has_tail && l.tail_segment == before) {
                std::memcpy(l.rng, l.tail_rng, sizeof l.rng);
            } else {
                for (size_t k = 0; k < noise_group; ++k) {
                    l.rng[k] = segment_key(l, k, before);
                    for (uint64_t i = 0; i < segment_length - warm_up; ++i) l.rng[k] = xorshift(l.rng[k]);
                }
            }
            run_through(l, warm_up);
            for (size_t k = 0; k < noise_group; ++k) l.rng[k] = segment_key(l, k, segment);
            l.segment = segment;
            l.next = 0;
        }
        run_through(l, offset - l.next);
        l.next = offset;
        if (offset == segment_length - warm_up) {
            std::memcpy(l.tail_rng, l.rng, sizeof l.rng);
            l.tail_segment = segment;
            l.has_tail = true;
        }
    }

    // How many of a rate per hour fall in a block: the whole number the rate
    // gives on average there, and one more by chance for the fraction.
    uint64_t in_a_block(double per_hour, uint64_t key) const {
        const double expected = per_hour * static_cast<double>(block_scans) / rate / 3600.0;
        const double whole = std::floor(expected);
        return static_cast<uint64_t>(whole) + (unit_of(key) < expected - whole ? 1 : 0);
    }

    // A block's spikes, each on a sample and with a sign drawn from the block's key.
    void add_spikes(uint16_t c, uint64_t block, double* v) const {
        const uint64_t key = mix(spike_keys[c] ^ (0x9FB21C651E98DF25ULL * (block + 1)));
        const uint64_t count = in_a_block(spike_rate[c], key);
        for (uint64_t j = 0; j < count; ++j) {
            const uint64_t draw = mix(key + j + 1);
            v[draw % block_scans] += (draw >> 63) != 0 ? spike_amplitude[c] : -spike_amplitude[c];
        }
    }

    // The waves of the local events that begin in a block, each an event of
    // magnitude within 1 below the channel's, 2 to 5 km from its station, at a
    // time, distance and azimuth drawn from the block's key.
    void begin_locals(uint16_t c, uint64_t block) {
        const uint64_t key = mix(local_keys[c] ^ (0xC2B2AE3D27D4EB4FULL * (block + 1)));
        const uint64_t count = in_a_block(local_rate[c], key);
        for (uint64_t j = 0; j < count; ++j) {
            const uint64_t when = mix(key + 2 * j + 1), what = mix(key + 2 * j + 2);
            const double p_time = static_cast<double>(block * block_scans + when % block_scans) / rate;
            const double magnitude = local_magnitude[c] - unit_of(what);
            const double r = 2.0 + 3.0 * unit_of(what ^ 0x94D049BB133111EBULL);
            const double origin = p_time - r / velocity;
            const quake_at_station at{origin,
                                      magnitude,
                                      r,
                                      p_time,
                                      origin + r * vpvs / velocity,
                                      amplitude_per_km * std::pow(10.0, magnitude) / r,
                                      two_pi * unit_of(when ^ 0xBF58476D1CE4E5B9ULL)};
            auto [p, s] = quake_waves(at, 0.0, rate, local_negligible[c], mix(when ^ what));
            for (piece* w : {&p, &s}) {
                w->end = std::min(w->end, w->first + local_blocks * block_scans);
                local_waves[c].push_back(std::move(*w));
            }
        }
    }

    // A block's share of the local events still ringing. After a jump the
    // events of the blocks before that can still ring are made again.
    void add_local_waves(uint16_t c, uint64_t block, double* v) {
        std::vector<piece>& waves = local_waves[c];
        if (local_next[c] != block) {
            waves.clear();
            for (uint64_t b = block > local_blocks ? block - local_blocks : 0; b < block; ++b) begin_locals(c, b);
        }
        begin_locals(c, block);
        local_next[c] = block + 1;
        const uint64_t n0 = block * block_scans;
        for (piece& w : waves) add_piece_samples(w, n0, v);
        std::erase_if(waves, [&](const piece& w) { return w.end <= n0 + block_scans; });
    }

    void add_piece_samples(piece& p, uint64_t n0, double* v) const {
        uint64_t a = std::max(p.first, n0);
        uint64_t b = std::min(p.end, n0 + block_scans);
        if (a >= b) return;
        double ta = (static_cast<double>(a) - p.position) / rate;
        switch (p.kind) {
            case piece_kind::wave:
                run_wave(p, a, b, v + (a - n0), rate);
                if (b == p.end) p.state.reset();
                break;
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
        if (block < next_block) {
            for (auto& list : ringing) list.clear();
            next_quake = 0;
        }
        begin_quakes(n0);
        next_block = block + 1;
        for (uint16_t c0 = 0; c0 < channels; c0 = static_cast<uint16_t>(c0 + noise_group)) {
            const auto count = static_cast<uint16_t>(std::min<int>(noise_group, channels - c0));
            noise_lanes& lanes = noise[c0 / noise_group];
            seek_noise(lanes, n0);
            run_noise(lanes, block_scans, values.data(), block_scans);
            lanes.next += block_scans;
            for (uint16_t k = 0; k < count; ++k) {
                const uint16_t c = static_cast<uint16_t>(c0 + k);
                double* v = values.data() + k * block_scans;
                in_block.clear();
                auto& list = pieces[c];
                if (!list.empty()) {
                    uint64_t from = n0 > longest[c] ? n0 - longest[c] : 0;
                    auto it = std::lower_bound(list.begin(), list.end(), from,
                                               [](const piece& p, uint64_t f) { return p.first < f; });
                    for (; it != list.end() && it->first < n0 + block_scans; ++it) in_block.push_back(&*it);
                }
                for (piece& w : ringing[c])
                    if (w.first < n0 + block_scans) in_block.push_back(&w);
                std::sort(in_block.begin(), in_block.end(),
                          [](const piece* x, const piece* y) { return comes_before(*x, *y); });
                for (piece* p : in_block) add_piece_samples(*p, n0, v);
                std::erase_if(ringing[c], [&](const piece& w) { return w.end <= n0 + block_scans; });
                if (c < synthetic_max_channels && spike_rate[c] > 0.0) add_spikes(c, block, v);
                if (c < synthetic_max_channels && local_rate[c] > 0.0) add_local_waves(c, block, v);
            }
            // Whole fours of channels go into the scans side by side.
            uint16_t k = 0;
            for (; k + 4 <= count; k = static_cast<uint16_t>(k + 4))
                format.clip_four_channels(values.data() + k * block_scans, block_scans, codes.data() + c0 + k,
                                          channels);
            for (; k < count; ++k)
                format.clip_run(values.data() + k * block_scans, block_scans, codes.data() + c0 + k, channels);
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
    for (const auto& m : scenario_.channels)
        station_xy_.push_back(hs_latlon_to_xy(m.station.latitude, -m.station.longitude, origin));
    for (const scenario_quake& quake : scenario_.quakes)
        epicentre_xy_.push_back(hs_latlon_to_xy(quake.latitude, -quake.longitude, origin));
}

synthetic_arrival synthetic_source::arrival(size_t q, size_t i) const {
    const scenario_quake& quake = scenario_.quakes[q];
    synthetic_arrival a;
    a.quake = q;
    a.channel = scenario_.channels[i].channel;
    const double east = station_xy_[i].first - epicentre_xy_[q].first;
    const double north = station_xy_[i].second - epicentre_xy_[q].second;
    a.epicentral_km = std::hypot(east, north);
    a.azimuth = std::atan2(east, north);
    a.distance_km = std::sqrt(a.epicentral_km * a.epicentral_km + quake.depth_km * quake.depth_km);
    if (scenario_.layered) {
        const double elevation = scenario_.channels[i].station.elevation_m / 1000.0;
        a.distance_km = std::hypot(a.epicentral_km, quake.depth_km + elevation);
        a.p_time = quake.origin +
                   vm_travel_time(scenario_.model, seismic_phase::p, a.epicentral_km, quake.depth_km, elevation).time;
        a.s_time = quake.origin +
                   vm_travel_time(scenario_.model, seismic_phase::s, a.epicentral_km, quake.depth_km, elevation).time;
    } else {
        a.p_time = quake.origin + a.distance_km / scenario_.velocity;
        a.s_time = quake.origin + a.distance_km * scenario_.vpvs / scenario_.velocity;
    }
    a.coda_end = a.p_time + synthetic_coda_seconds(quake.magnitude);
    a.p_amplitude = amplitude_per_km * std::pow(10.0, quake.magnitude) / std::max(a.distance_km, 1.0);
    return a;
}

synthetic_source::~synthetic_source() = default;

namespace {

// What a careful reading of the noise-free waves of one arrival gives: each
// onset where its wave first reaches the noise level (for the S, the P coda
// before it if that is higher), each amplitude the largest of the waves in its
// window (P: up to the S, at most reading_window s; S: reading_window s).
void read_arrival(synthetic_arrival& a, piece& p, piece& s, double start, double rate, double noise) {
    const double level = std::max(noise, 1.0);
    const uint64_t from = p.first;
    const uint64_t s_first = std::max(s.first, from);
    const auto window = static_cast<uint64_t>(reading_window * rate);
    const uint64_t p_stop = std::min(s_first, from + window);
    const uint64_t to = s_first + window;
    std::vector<double> pv(to - from, 0.0), sv(to - from, 0.0);
    run_wave(p, from, std::max(from, std::min(to, p.end)), pv.data(), rate);
    run_wave(s, s_first, std::max(s_first, std::min(to, s.end)), sv.data() + (s_first - from), rate);
    p.state.reset();
    s.state.reset();
    const double none = std::numeric_limits<double>::quiet_NaN();
    auto time_of = [&](uint64_t i) { return start + static_cast<double>(i) / rate; };
    a.p_onset = a.s_onset = none;
    a.p_peak = a.s_peak = 0.0;
    for (uint64_t i = from; i < p_stop; ++i) {
        const double v = std::fabs(pv[i - from]);
        if (std::isnan(a.p_onset) && v >= level) a.p_onset = time_of(i);
        a.p_peak = std::max(a.p_peak, v);
    }
    double before = 0.0;
    for (uint64_t i = s_first > from + static_cast<uint64_t>(rate) ? s_first - static_cast<uint64_t>(rate) : from;
         i < s_first; ++i)
        before = std::max(before, std::fabs(pv[i - from]));
    for (uint64_t i = s_first; i < to; ++i) {
        if (std::isnan(a.s_onset) && std::fabs(sv[i - from]) >= std::max(level, before)) a.s_onset = time_of(i);
        a.s_peak = std::max(a.s_peak, std::fabs(pv[i - from] + sv[i - from]));
    }
    a.readings = true;
}

}  // namespace

void synthetic_source::configure(uint16_t channels, double rate, const code_format& format) {
    arrivals_.clear();
    arrivals_made_ = false;
    auto g = std::make_unique<generator>();
    g->source = this;
    g->channels = channels;
    g->rate = rate;
    g->format = format;
    g->has_end = scenario_.has_end;
    if (g->has_end) g->end_sample = sample_at_or_after((scenario_.end - scenario_.start) * rate);
    g->pieces.resize(channels);
    g->longest.assign(channels, 0);
    g->ringing.resize(channels);
    g->quake_order.resize(scenario_.quakes.size());
    std::iota(g->quake_order.begin(), g->quake_order.end(), size_t{0});
    std::stable_sort(g->quake_order.begin(), g->quake_order.end(),
                     [&](size_t x, size_t y) { return scenario_.quakes[x].origin < scenario_.quakes[y].origin; });
    g->codes.assign(block_scans * channels, format.zero_code());
    g->values.assign(block_scans * noise_group, 0.0);
    g->scratch.assign(block_scans * noise_group, 0.0);
    g->spike_rate = scenario_.spike_rate;
    g->spike_amplitude = scenario_.spike_amplitude;
    for (uint16_t c = 0; c < synthetic_max_channels; ++c)
        g->spike_keys[c] = mix(0x3C6EF372FE94F82BULL * (static_cast<uint64_t>(seed_) + 1) + c);
    g->velocity = scenario_.velocity;
    g->vpvs = scenario_.vpvs;
    g->local_rate = scenario_.local_rate;
    g->local_magnitude = scenario_.local_magnitude;
    g->local_waves.resize(channels);
    g->local_next.assign(channels, UINT64_MAX);
    for (uint16_t c = 0; c < synthetic_max_channels; ++c) {
        g->local_keys[c] = mix(0x8CB92BA72F3D8DD7ULL * (static_cast<uint64_t>(seed_) + 1) + c);
        g->local_negligible[c] = std::max(negligible_counts, negligible_of_noise * scenario_.noise[c]);
        if (scenario_.local_rate[c] <= 0.0) continue;
        // The longest waves: the largest magnitude at the nearest distance.
        const double m = scenario_.local_magnitude[c];
        const quake_at_station at{0.0, m, 2.0, 2.0 / g->velocity, 2.0 * g->vpvs / g->velocity,
                                  amplitude_per_km * std::pow(10.0, m) / 2.0, 0.0};
        const auto [p, s] = quake_waves(at, 0.0, rate, negligible_counts, 1);
        g->local_blocks = std::max(g->local_blocks, (std::max(p.end, s.end) - p.first) / block_scans + 2);
    }

    // Noise: per channel a microseism band and a short-period band, their
    // centres drawn from the seed and the channel number, scaled together to
    // the mean absolute level.
    g->noise.resize((channels + noise_group - 1) / noise_group);
    double longest_time_constant = 1.0;
    const double top = highest_band * rate;
    for (uint16_t c = 0; c < g->noise.size() * noise_group; ++c) {
        noise_lanes& l = g->noise[c / noise_group];
        const size_t k = c % noise_group;
        random_stream r{static_cast<uint64_t>(seed_) + c};
        const double micro_frequency = microseism_low + (microseism_high - microseism_low) * r.uniform();
        const double short_frequency =
            std::min(short_period_low + (short_period_high - short_period_low) * r.uniform(), top);
        const bool microseism = micro_frequency <= top;
        const band_pass m = band_pass_at(std::min(micro_frequency, top), microseism_q, rate);
        const band_pass s = band_pass_at(short_frequency, short_period_q, rate);
        longest_time_constant = std::max({longest_time_constant, time_constant(m), time_constant(s)});
        // The variance of the two bands' sum for a unit impulse, from their responses.
        const double share = microseism ? microseism_share : 0.0;
        double mm1 = 0.0, mm2 = 0.0, ss1 = 0.0, ss2 = 0.0, em = 0.0, es = 0.0;
        std::vector<double> hm, hs;
        const auto span = static_cast<size_t>(12.0 * std::max(time_constant(m), time_constant(s))) + 16;
        for (size_t i = 0; i < span; ++i) {
            const double u = i == 0 ? 1.0 : 0.0;
            const double ym = m.b0 * u + mm1;
            mm1 = mm2 - m.a1 * ym;
            mm2 = -m.b0 * u - m.a2 * ym;
            const double ys = s.b0 * u + ss1;
            ss1 = ss2 - s.a1 * ys;
            ss2 = -s.b0 * u - s.a2 * ys;
            hm.push_back(ym);
            hs.push_back(ys);
            em += ym * ym;
            es += ys * ys;
        }
        const double gm = std::sqrt(share / em), gs = std::sqrt((1.0 - share) / es);
        double both = 0.0;
        for (size_t i = 0; i < span; ++i) both += (gm * hm[i] + gs * hs[i]) * (gm * hm[i] + gs * hs[i]);
        const double level = c < std::min<int>(channels, synthetic_max_channels) ? scenario_.noise[c] : 0.0;
        const double scale = level / gaussian_mean_abs / std::sqrt(uniform_variance * both);
        l.bm[k] = m.b0 * gm * scale;
        l.a1m[k] = m.a1;
        l.a2m[k] = m.a2;
        l.bs[k] = s.b0 * gs * scale;
        l.a1s[k] = s.a1;
        l.a2s[k] = s.a2;
        l.keys[k] = mix(0xA0761D6478BD642FULL * (static_cast<uint64_t>(seed_) + 1) + c);
    }
    const auto warm_up = static_cast<uint64_t>(warm_up_time_constants * longest_time_constant);
    g->warm_up = (warm_up / block_scans + 1) * block_scans;
    g->segment_length = segment_warm_ups * g->warm_up;

    uint64_t rank = 2 * scenario_.quakes.size();
    for (const scenario_tone& t : scenario_.tones) {
        piece p{};
        p.kind = piece_kind::tone;
        p.rank = rank++;
        p.amplitude = t.amplitude;
        p.position = (t.start - scenario_.start) * rate;
        p.first = sample_at_or_after(p.position);
        p.end = sample_at_or_after(p.position + t.seconds * rate);
        g->add_piece(t.channel, std::move(p));
    }
    for (size_t b = 0; b < scenario_.bursts.size(); ++b) {
        const scenario_burst& burst = scenario_.bursts[b];
        for (uint16_t c : burst.channels) {
            piece p{};
            p.kind = piece_kind::burst;
            p.rank = rank++;
            p.amplitude = burst.amplitude;
            p.position = (burst.start - scenario_.start) * rate;
            p.first = sample_at_or_after(p.position);
            p.end = sample_at_or_after(p.position + burst.seconds * rate);
            p.key = mix(mix(static_cast<uint64_t>(seed_) + c) + 0xB5297A4D3F84D5B5ULL * (b + 1));
            g->add_piece(c, std::move(p));
        }
    }
    for (auto& list : g->pieces)
        std::stable_sort(list.begin(), list.end(), [](const piece& x, const piece& y) { return x.first < y.first; });
    generator_ = std::move(g);
    if (!truth_path_.empty()) {
        std::ofstream out(truth_path_, std::ios::binary | std::ios::trunc);
        out << truth();
        if (!out) throw std::runtime_error("synthetic truth " + truth_path_ + ": cannot be written");
        std::vector<synthetic_arrival>().swap(arrivals_);
        arrivals_made_ = false;
    }
}

const std::vector<synthetic_arrival>& synthetic_source::arrivals() const {
    if (arrivals_made_) return arrivals_;
    arrivals_.reserve(scenario_.quakes.size() * scenario_.channels.size());
    for (size_t q = 0; q < scenario_.quakes.size(); ++q) {
        for (size_t i = 0; i < scenario_.channels.size(); ++i) {
            synthetic_arrival a = arrival(q, i);
            a.station = scenario_.channels[i].station;
            if (generator_ && a.channel < generator_->channels) {
                auto [p, s] = generator_->waves_of(a);
                read_arrival(a, p, s, scenario_.start, generator_->rate, scenario_.noise[a.channel]);
            }
            arrivals_.push_back(std::move(a));
        }
    }
    arrivals_made_ = true;
    return arrivals_;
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

namespace {

std::string reading_time(const synthetic_arrival& a, double t) {
    return a.readings && !std::isnan(t) ? epoch_text(t) : "-";
}

std::string reading_counts(const synthetic_arrival& a, double counts) {
    return a.readings ? fixed(counts, 1) : "-";
}

}  // namespace

std::string synthetic_source::truth() const {
    std::string out = "start " + epoch_text(scenario_.start) + "\n";
    if (scenario_.has_end) out += "end " + epoch_text(scenario_.end) + "\n";
    const std::vector<synthetic_arrival>& all = arrivals();
    size_t next = 0;
    for (size_t q = 0; q < scenario_.quakes.size(); ++q) {
        const scenario_quake& k = scenario_.quakes[q];
        out += "quake " + std::to_string(q + 1) + " origin " + epoch_text(k.origin) + " lat " + fixed(k.latitude, 5) +
               " lon " + fixed(k.longitude, 5) + " depth " + fixed(k.depth_km, 3) + " mag " + fixed(k.magnitude, 2) +
               " coda " + fixed(synthetic_coda_seconds(k.magnitude), 3) + "\n";
        for (; next < all.size() && all[next].quake == q; ++next) {
            const synthetic_arrival& a = all[next];
            out += "arrival " + std::to_string(q + 1) + " channel " + std::to_string(a.channel) + " station " +
                   a.station.network + "." + a.station.station + "." + a.station.component + " distance " +
                   fixed(a.distance_km, 3) + " p " + epoch_text(a.p_time) + " s " + epoch_text(a.s_time) +
                   " coda_end " + epoch_text(a.coda_end) + " amplitude " + fixed(a.p_amplitude, 1) + " p_onset " +
                   reading_time(a, a.p_onset) + " s_onset " + reading_time(a, a.s_onset) + " p_peak " +
                   reading_counts(a, a.p_peak) + " s_peak " + reading_counts(a, a.s_peak) + "\n";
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
    source->write_truth_to(s.truth);
    return source;
}

}  // namespace platform

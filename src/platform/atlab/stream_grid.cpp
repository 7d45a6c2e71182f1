/*
 * Turns raw miniSEED records into filtered sample values and judges how noisy they are. A record
 * passes through unpack_record, which checks its header against its size before decoding;
 * record_sample then reads the decoded buffer as double. Those values can go through
 * signal_filter, which carries state from one step to the next, so samples must arrive in time
 * order with NaN marking a missing one. window_noise measures values handed to it by a callback,
 * and the remaining functions copy settings or format text and hold no state.
 */
#include "platform/atlab/stream_grid.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <iterator>

namespace platform {

void take_stream_mapping(const source_settings& source, stream_mapping& mapping) {
    size_t mapped = 0;
    // Keeps everything up to the last named channel, so an unnamed channel in between stays as an
    // empty string and indices still match the board. With only channels 0 and 2 named, mapped is
    // 3.
    for (size_t c = 0; c < std::size(source.channel_stream); ++c)
        if (!source.channel_stream[c].empty()) mapped = c + 1;
    mapping.channels.assign(source.channel_stream, source.channel_stream + mapped);
    mapping.scale = source.scale;
    mapping.auto_scale = source.scale_auto;
    mapping.noise_level = source.noise_level;
    mapping.calibration_seconds = source.calibration_seconds;
    mapping.highpass = source.highpass;
    mapping.filter = source.filter;
    mapping.channel_filters.assign(source.channel_filter, source.channel_filter + mapped);
}

filter_setting stream_mapping::filter_of(size_t channel) const {
    if (channel < channel_filters.size() && channel_filters[channel].given) return channel_filters[channel];
    if (filter.given) return filter;
    filter_setting f;
    if (highpass > 0.0) {
        f.shape = filter_setting::form::highpass;
        f.low = highpass;
    }
    return f;
}

std::string utc_text(hptime_t t) {
    // Rounds microseconds to the nearest millisecond, halves away from zero, by mirroring negative
    // times. For t = -1500 this gives -2 ms, which the borrow below turns into second -1 and 998
    // ms.
    const hptime_t ms_total = t >= 0 ? (t + 500) / 1000 : -((-t + 500) / 1000);
    std::time_t seconds = static_cast<std::time_t>(ms_total / 1000);
    int ms = static_cast<int>(ms_total % 1000);
    if (ms < 0) {
        ms += 1000;
        --seconds;
    }
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d UTC", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    return text;
}

std::string upper(std::string s) {
    // toupper is undefined for negative values other than EOF, hence the cast through unsigned
    // char.
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
}

std::string stream_of(const MSRecord& msr) {
    return upper(std::string(msr.network) + "." + msr.station + "." + msr.location + "." + msr.channel);
}

bool samples_fit(const MSRecord& msr, int length) {
    if (msr.fsdh == nullptr || msr.reclen > length) return false;
    const int64_t room = static_cast<int64_t>(msr.reclen) - msr.fsdh->data_offset;
    if (msr.samplecnt < 0 || room < 0) return false;
    int width = 0;
    switch (msr.encoding) {
        case DE_ASCII: width = 1; break;
        case DE_INT16: case DE_GEOSCOPE163: case DE_GEOSCOPE164: case DE_CDSN: case DE_SRO: case DE_DWWSSN:
            width = 2;
            break;
        case DE_GEOSCOPE24: width = 3; break;
        case DE_INT32: case DE_FLOAT32: width = 4; break;
        case DE_FLOAT64: width = 8; break;
        case DE_STEIM1: case DE_STEIM2: {
            // A frame of 64 bytes holds 15 words of at most 4 (Steim-1) or 7
            // (Steim-2) differences; the first frame's first two words hold the
            // first and the last sample.
            const int64_t frames = room / 64;
            const int64_t per_word = msr.encoding == DE_STEIM1 ? 4 : 7;
            // With 448 bytes of room there are 7 frames, so 7 * 15 - 2 = 103 words: at most 412
            // samples for Steim-1 or 721 for Steim-2. Less than one whole frame is refused even
            // for a count of 0.
            return frames > 0 && msr.samplecnt <= (frames * 15 - 2) * per_word;
        }
        default: return true;
    }
    return msr.samplecnt * width <= room;
}

int64_t unpack_samples(char* bytes, int length, MSRecord** msr) {
    if (msr_unpack(bytes, length, msr, 1, 0) != MS_NOERROR || (*msr)->datasamples == nullptr) return 0;
    const char type = (*msr)->sampletype;
    // Text samples are turned away here, which lets record_sample treat any type other than 'i'
    // and 'f' as double.
    if (type != 'i' && type != 'f' && type != 'd') return 0;
    return (*msr)->numsamples;
}

int64_t unpack_record(char* bytes, int length, MSRecord** msr) {
    // The first pass reads only the header, so the sample count is checked before anything is
    // decoded. The order of the two tests matters too: *msr is dereferenced only after a
    // successful unpack.
    if (msr_unpack(bytes, length, msr, 0, 0) != MS_NOERROR || !samples_fit(**msr, length)) return 0;
    return unpack_samples(bytes, length, msr);
}

double record_sample(const MSRecord& msr, int64_t j) {
    switch (msr.sampletype) {
        case 'i': return static_cast<const int32_t*>(msr.datasamples)[j];
        case 'f': return static_cast<const float*>(msr.datasamples)[j];
        default: return static_cast<const double*>(msr.datasamples)[j];
    }
}

signal_filter::signal_filter(const filter_setting& filter, double rate) {
    using form = filter_setting::form;
    auto add_corner = [&](double corner, bool high) {
        // The corner must lie below rate / 2, where the tangent has its pole;
        // corner_above_half_rate tests for that. A corner at rate / 4 gives k = 1.
        const double k = std::tan(M_PI * corner / rate);
        const int n = filter.poles;
        // Each pass makes one section from a conjugate pair of poles. Four poles give two
        // sections, with damping of about 0.765 and 1.848.
        for (int i = 1; i <= n / 2; ++i) {
            // Twice the cosine of the pole's angle from the real axis: sqrt(2) for 2 poles.
            const double damping = 2.0 * std::cos((n - 2 * i + 1) * M_PI / (2.0 * n));
            const double norm = 1.0 / (1.0 + damping * k + k * k);
            section sec{};
            if (high) {
                sec.b0 = norm;
                sec.b1 = -2.0 * norm;
                sec.b2 = norm;
                sec.dc_gain = 0.0;
            } else {
                sec.b0 = k * k * norm;
                sec.b1 = 2.0 * sec.b0;
                sec.b2 = sec.b0;
                sec.dc_gain = 1.0;
            }
            sec.a1 = 2.0 * (k * k - 1.0) * norm;
            sec.a2 = (1.0 - damping * k + k * k) * norm;
            sections_.push_back(sec);
        }
    };
    if (filter.shape == form::highpass || filter.shape == form::bandpass) add_corner(filter.low, true);
    if (filter.shape == form::lowpass || filter.shape == form::bandpass) add_corner(filter.high, false);
}

double signal_filter::step(double x) {
    if (sections_.empty()) return x;
    if (std::isnan(x)) {
        // The NaN never enters the sections, where it would stay in s1 and s2 for good; the next
        // real sample primes them afresh.
        primed_ = false;
        return x;
    }
    if (!primed_) {
        double in = x;
        for (section& sec : sections_) {
            // Solves each section's state for a constant input, passing its steady output to the
            // next section. For a high-pass section out is 0 and s1 becomes (b1 + b2) * in = -b0 *
            // in, so the first output below is exactly cancelled to about 0.
            const double out = sec.dc_gain * in;
            sec.s2 = sec.b2 * in - sec.a2 * out;
            sec.s1 = sec.b1 * in - sec.a1 * out + sec.s2;
            in = out;
        }
        primed_ = true;
    }
    for (section& sec : sections_) {
        const double y = sec.b0 * x + sec.s1;
        // s1 takes the previous s2, so it must be updated before s2 is.
        sec.s1 = sec.b1 * x - sec.a1 * y + sec.s2;
        sec.s2 = sec.b2 * x - sec.a2 * y;
        x = y;
    }
    return x;
}

// The low corner is tested first, so it is the one reported when both are too high. *corner is
// written only when a name is returned.
const char* corner_above_half_rate(const filter_setting& filter, double rate, double* corner) {
    using form = filter_setting::form;
    if ((filter.shape == form::highpass || filter.shape == form::bandpass) && filter.low >= rate / 2.0) {
        *corner = filter.low;
        return "high-pass";
    }
    if ((filter.shape == form::lowpass || filter.shape == form::bandpass) && filter.high >= rate / 2.0) {
        *corner = filter.high;
        return "low-pass";
    }
    return nullptr;
}

double window_noise(uint64_t samples, const std::function<void(const std::function<void(uint64_t, double)>&)>& walk) {
    constexpr uint64_t most_parts = 10;
    constexpr uint64_t fewest_part_samples = 20;
    constexpr double loudest_kept = 2.0;  // times the quietest part
    // 100 samples make 5 parts, 200 or more make 10, and fewer than 40 make a single one.
    const uint64_t parts = std::clamp<uint64_t>(samples / fewest_part_samples, 1, most_parts);
    auto part_of = [&](uint64_t k) { return k * parts / samples; };
    std::vector<double> sum(parts, 0.0), spread(parts, 0.0);
    std::vector<uint64_t> count(parts, 0);
    walk([&](uint64_t k, double x) {
        if (std::isnan(x)) return;
        sum[part_of(k)] += x;
        ++count[part_of(k)];
    });
    // The means must be complete before deviations can be summed, so walk has to deliver the same
    // samples both times.
    walk([&](uint64_t k, double x) {
        if (std::isnan(x)) return;
        const uint64_t part = part_of(k);
        spread[part] += std::fabs(x - sum[part] / static_cast<double>(count[part]));
    });
    std::vector<uint64_t> judged;
    double quietest = 0.0;
    for (uint64_t p = 0; p < parts; ++p) {
        const uint64_t size = (p + 1) * samples / parts - p * samples / parts;
        // A part without spread, such as a constant stretch, is skipped; otherwise it would set
        // the quietest level to 0 and shut out the real noise. This also frees 0.0 to mean "none
        // yet" in quietest.
        if (count[p] == 0 || 2 * count[p] < size || !(spread[p] > 0.0)) continue;
        judged.push_back(p);
        const double deviation = spread[p] / static_cast<double>(count[p]);
        if (quietest == 0.0 || deviation < quietest) quietest = deviation;
    }
    double kept_spread = 0.0;
    uint64_t kept = 0;
    for (uint64_t p : judged)
        if (spread[p] / static_cast<double>(count[p]) <= loudest_kept * quietest) {
            // Pools the deviations by sample rather than by part. Parts of equal count with
            // deviations 10, 15 and 50 have a limit of 20, so the first two are kept and the
            // result is 12.5.
            kept_spread += spread[p];
            kept += count[p];
        }
    return kept > 0 ? kept_spread / static_cast<double>(kept) : 0.0;
}

std::string gap_warning(const std::string& stream, hptime_t start, double seconds) {
    char text[256];
    std::snprintf(text, sizeof text, "WARNING: Gap in %s at %s for %.3f s, filled with zero volts.\n", stream.c_str(),
                  utc_text(start).c_str(), seconds);
    return text;
}

std::vector<int> streams_in_use(const std::vector<int>& channel_stream, uint16_t channels) {
    std::vector<int> used;
    for (size_t c = 0; c < std::min<size_t>(channels, channel_stream.size()); ++c) {
        const int s = channel_stream[c];
        // For channel_stream {2, -1, 0, 2} and four channels the result is {2, 0}.
        if (s >= 0 && std::find(used.begin(), used.end(), s) == used.end()) used.push_back(s);
    }
    return used;
}

}  // namespace platform

/*
 * Replays miniSEED recordings as A/D codes and compares them with the recorded counts. A source is
 * built from its settings, which reads and checks the files, then configured with channels, rate
 * and code format, and then asked for ranges of scans; gaps, damage and scale factors are
 * collected as text through take_report. Some tests read shared recordings of sixteen stations,
 * others write small files with libmseed whose samples can be calculated from their index. The
 * last tests reach the same source through the settings file and through the board calls.
 */
#include "platform/atlab/mseed_replay.h"

#include <gtest/gtest.h>
#include <libmseed.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/atlab/atlab.h"
#include "platform/atlab/virtual_board.h"
#include "platform/dos/dos.h"
#include "platform/settings/settings.h"
#include "test_support.h"

namespace {

using platform::code_format;
using platform::mseed_replay_settings;
using platform::mseed_source;
using testing_support::scratch_directory;

const std::string westmorland = std::string(QUAKREC_SHARED_DATA) + "/westmorland-2020/mseed";
// The position in this list is the board channel: BOM is channel 0, YUH2 channel 15.
const char* const stations[] = {"BOM", "COA", "CRR", "DRE", "ERR", "FRK", "IMP", "RXH",
                                "SAL", "SGL", "SLV", "SNR", "SWS", "WES", "WMD", "YUH2"};
constexpr double october_first_2020 = 1601510400.0;  // 2020-10-01T00:00:00 UTC
constexpr uint32_t recorded_samples = 18000;          // on the common grid

std::string file_of(const std::string& station) { return westmorland + "/CI." + station + ".2020-10-01T00:00.mseed"; }

// The sixteen stations' HHZ streams on channels 0 .. 15.
mseed_replay_settings westmorland_hhz() {
    mseed_replay_settings s;
    for (const char* station : stations) {
        s.files.push_back(file_of(station));
        // Names are network, station, location and channel joined by dots; an empty location
        // leaves two dots together, as in CI.BOM..HHZ.
        s.channels.push_back(std::string("CI.") + station + "..HHZ");
    }
    return s;
}

// Zero volts is code 2048 in the 12-bit format and 0 in the 16-bit one. The expected values of the
// tests rest on this.
const code_format twelve_bit{12, 0, false};
const code_format sixteen_bit{16, 2, false};

// A stream as libmseed reads it whole, for comparison.
struct recorded {
    // In libmseed's ticks, HPTMODULUS to the second.
    hptime_t start;
    std::vector<int32_t> counts;
};

// Lets libmseed join the records of the file and decode them, independently of the code under
// test. The counts are copied out because the list owns the samples and is freed here. A channel
// that is not in the file gives start 0 and no counts.
recorded read_whole(const std::string& file, const char* channel) {
    MSTraceList* list = nullptr;
    EXPECT_EQ(ms_readtracelist(&list, file.c_str(), 0, -1.0, -1.0, 0, 1, 1, 0), MS_NOERROR);
    recorded r{0, {}};
    for (MSTraceID* id = list->traces; id != nullptr; id = id->next) {
        if (std::strcmp(id->channel, channel) != 0) continue;
        // With a second segment, the counts after the break would be missing from the comparison.
        EXPECT_EQ(id->numsegments, 1);
        r.start = id->first->starttime;
        const auto* samples = static_cast<const int32_t*>(id->first->datasamples);
        r.counts.assign(samples, samples + id->first->numsamples);
    }
    mstl_free(&list, 0);
    return r;
}

// Scans first .. first + count - 1 of every channel, asked for in pieces of `step`.
std::vector<int16_t> replay(mseed_source& source, uint16_t channels, uint64_t first, uint32_t count, uint32_t step) {
    std::vector<int16_t> out(static_cast<size_t>(count) * channels);
    for (uint32_t done = 0; done < count; done += step) {
        // The last piece may be shorter: 18000 scans in steps of 4096 make four full pieces and
        // one of 1616.
        const uint32_t n = std::min(step, count - done);
        // The codes of a scan lie side by side, one per channel, so scan n starts at n * channels.
        source.fill(first + done, n, out.data() + static_cast<size_t>(done) * channels);
    }
    return out;
}

// Input for records_of: start in seconds since 1970, rate in samples per second.
struct recorded_trace {
    std::string network, station, location, channel;
    double start;
    double rate;
    std::vector<int32_t> counts;
};

// Called by mst_pack for each finished record. The buffer belongs to libmseed and does not outlive
// the packing, so the bytes are copied into the vector passed as the handler's data.
void collect_record(char* record, int length, void* records) {
    static_cast<std::vector<std::string>*>(records)->emplace_back(record, static_cast<size_t>(length));
}

// The 512-byte Steim-2 records of a trace.
std::vector<std::string> records_of(const recorded_trace& t) {
    std::vector<std::string> records;
    MSTrace* mst = mst_init(nullptr);
    std::snprintf(mst->network, sizeof mst->network, "%s", t.network.c_str());
    std::snprintf(mst->station, sizeof mst->station, "%s", t.station.c_str());
    std::snprintf(mst->location, sizeof mst->location, "%s", t.location.c_str());
    std::snprintf(mst->channel, sizeof mst->channel, "%s", t.channel.c_str());
    mst->dataquality = 'D';
    mst->starttime = std::llround(t.start * HPTMODULUS);
    mst->samprate = t.rate;
    mst->numsamples = mst->samplecnt = static_cast<int64_t>(t.counts.size());
    mst->sampletype = 'i';
    // The samples must come from malloc, because mst_free releases them with free.
    mst->datasamples = std::malloc(t.counts.size() * sizeof(int32_t));
    std::memcpy(mst->datasamples, t.counts.data(), t.counts.size() * sizeof(int32_t));
    int64_t packed = 0;
    // The 1 after the encoding asks for big-endian records, which the test of damaged records
    // relies on when it changes header bytes. The 1 after &packed flushes the last, partly filled
    // record; without it the tail of the trace would stay unpacked.
    EXPECT_GT(mst_pack(mst, collect_record, &records, 512, DE_STEIM2, 1, &packed, 1, 0, nullptr), 0);
    EXPECT_EQ(packed, static_cast<int64_t>(t.counts.size()));
    mst_free(&mst);
    return records;
}

void write_records(const std::string& path, const std::vector<std::string>& records) {
    std::string bytes;
    // A miniSEED file is its records one after the other with nothing between them, so they can be
    // mixed, damaged or left out before writing.
    for (const std::string& r : records) bytes += r;
    testing_support::write_file(path, bytes);
}

// Packs the traces into 512-byte Steim-2 records, one trace after the other.
void write_mseed(const std::string& path, const std::vector<recorded_trace>& traces) {
    std::vector<std::string> records;
    for (const recorded_trace& t : traces) {
        const std::vector<std::string> r = records_of(t);
        records.insert(records.end(), r.begin(), r.end());
    }
    write_records(path, records);
}

// Where a record's samples lie on a grid of 100 per second from the start of 2020-10-01.
struct record_span {
    // Sample numbers from, included, to to, excluded.
    uint32_t from;
    uint32_t to;
};

record_span span_of(const std::string& record) {
    MSRecord* msr = nullptr;
    // The header is enough here, so the samples are not decoded. msr_parse takes a pointer to
    // non-const char, hence the cast.
    EXPECT_EQ(msr_parse(const_cast<char*>(record.data()), static_cast<int>(record.size()), &msr, 512, 0, 0), MS_NOERROR);
    // Rounding to the nearest sample takes up the error of the floating-point division: a record
    // that starts 4.12 s into the day gives 412.
    const auto from = static_cast<uint32_t>(
        std::llround((static_cast<double>(msr->starttime) / HPTMODULUS - october_first_2020) * 100));
    const record_span span{from, from + static_cast<uint32_t>(msr->samplecnt)};
    msr_free(&msr);
    return span;
}

std::string number_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

// Counts climb from -100 to 99 and start again after 200 samples, so neighbouring samples differ
// and a shift by one shows. `from` is the index of the first sample in the whole recording:
// sawtooth(1, k)[0] is the value at k, and a piece that begins at 15 s is made with from = 1500.
// At scale 1 the 12-bit codes run from 1948 to 2147, far from clipping.
std::vector<int32_t> sawtooth(size_t n, size_t from = 0) {
    std::vector<int32_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<int32_t>((from + i) % 200) - 100;
    return v;
}

TEST(MseedReplayTest, RecordedCountsOnTheGridOfTheLatestStart) {
    mseed_replay_settings s = westmorland_hhz();
    s.scale = 0.05;
    mseed_source source(s);
    // The streams start at .0083 or .0030 s, less than one sample apart, and the grid takes the
    // later time, so that each channel has data at scan 0.
    EXPECT_NEAR(source.start_time(), october_first_2020 + 0.0083, 1e-6);
    source.configure(16, 100.0, sixteen_bit);
    // Scan numbers count from 0, so 17999 is the last one with data.
    EXPECT_FALSE(source.ended(recorded_samples - 1));
    EXPECT_TRUE(source.ended(recorded_samples));

    const std::vector<int16_t> codes = replay(source, 16, 0, recorded_samples, 4096);
    EXPECT_EQ(source.take_report(), "");  // one segment each, no gaps
    const hptime_t start = std::llround((october_first_2020 + 0.0083) * HPTMODULUS);
    int coinciding = 0, between = 0;
    for (uint16_t c = 0; c < 16; ++c) {
        SCOPED_TRACE(stations[c]);
        const recorded r = read_whole(file_of(stations[c]), "HHZ");
        // A sample lasts 10000 ticks. A stream that starts at .0030 is 5300 ticks ahead of the
        // grid, an offset of 0.53 samples.
        const double offset = static_cast<double>(start - r.start) / 10000.0;  // recorded samples before the grid
        for (uint32_t k = 0; k < recorded_samples; ++k) {
            const int16_t code = codes[static_cast<size_t>(k) * 16 + c];
            // The offset comes from a difference of whole ticks, so comparing it with exactly zero
            // is sound for streams that start on the grid.
            if (offset == 0.0) {
                ASSERT_EQ(code, sixteen_bit.clip(r.counts[k] * 0.05)) << k;
            } else {
                // Scan k lies between samples k and k + 1 and is interpolated on the straight
                // line. The stream therefore needs one sample more than the grid. One code of
                // difference is allowed for rounding.
                const double a = r.counts[k], b = r.counts[k + 1];
                ASSERT_NEAR(code, sixteen_bit.clip((a + offset * (b - a)) * 0.05), 1) << k;
            }
        }
        (offset == 0.0 ? coinciding : between)++;
    }
    EXPECT_EQ(coinciding, 11);  // eleven HHZ streams start at .0083, five at .0030
    EXPECT_EQ(between, 5);
}

TEST(MseedReplayTest, AutomaticScalingPutsTheFilteredNoiseAtTheLevel) {
    for (double level : {20.0, 60.0}) {
        SCOPED_TRACE(level);
        mseed_replay_settings s = westmorland_hhz();
        s.auto_scale = true;
        s.noise_level = level;
        s.highpass = 1.0;
        mseed_source source(s);
        source.configure(16, 100.0, twelve_bit);
        // One minute at 100 per second, judged in ten parts of 6 s.
        const uint32_t minute = 6000, part = 600;
        const std::vector<int16_t> codes = replay(source, 16, 0, minute, 256);
        for (uint16_t c = 0; c < 16; ++c) {
            SCOPED_TRACE(stations[c]);
            double mean = 0.0;
            for (uint32_t k = 0; k < minute; ++k) mean += codes[k * 16 + c] - 2048;
            mean /= minute;
            EXPECT_NEAR(mean, 0.0, 1.0);  // the filter took the recording's offset away
            // The swarm's small events come and go in the minute: the level is
            // that of its tenths at most twice as loud as the quietest.
            std::vector<double> deviations;
            for (uint32_t from = 0; from < minute; from += part) {
                double part_mean = 0.0, deviation = 0.0;
                for (uint32_t k = from; k < from + part; ++k) part_mean += codes[k * 16 + c] - 2048;
                part_mean /= part;
                // The level is a mean absolute deviation about the mean of the part, not a root
                // mean square.
                for (uint32_t k = from; k < from + part; ++k) deviation += std::fabs(codes[k * 16 + c] - 2048 - part_mean);
                deviations.push_back(deviation / part);
            }
            const double quietest = *std::min_element(deviations.begin(), deviations.end());
            double kept = 0.0;
            int parts = 0;
            for (double d : deviations)
                if (d <= 2.0 * quietest) {
                    kept += d;
                    ++parts;
                }
            // For a level of 20 the result must lie between 18.8 and 21.2, for 60 between 56.4 and
            // 63.6.
            EXPECT_NEAR(kept / parts, level, 0.06 * level);
        }
    }
}

TEST(MseedReplayTest, HighPassIsATwoPoleButterworthStartedAtRest) {
    scratch_directory dir;
    struct tone {
        double frequency;
        double gain;
        double tolerance;
    };
    // Corner 1 Hz: -3 dB at the corner, -40 dB a decade below, flat a decade above.
    for (const tone& t : {tone{0.1, 0.01, 0.003}, tone{1.0, 0.7071, 0.01}, tone{10.0, 1.0, 0.01}}) {
        SCOPED_TRACE(t.frequency);
        // One minute of a tone of 1000 counts riding on an offset of 5000.
        std::vector<int32_t> counts(6000);
        for (size_t i = 0; i < counts.size(); ++i)
            counts[i] = static_cast<int32_t>(std::lround(5000.0 + 1000.0 * std::sin(2 * M_PI * t.frequency * i / 100.0)));
        write_mseed(dir.file("tone.mseed"), {{"XX", "TONE", "", "HHZ", october_first_2020, 100.0, counts}});
        mseed_replay_settings s;
        s.files = {dir.file("tone.mseed")};
        s.channels = {"XX.TONE..HHZ"};
        s.highpass = 1.0;
        mseed_source source(s);
        source.configure(1, 100.0, sixteen_bit);
        const std::vector<int16_t> codes = replay(source, 1, 0, 6000, 6000);
        double power = 0.0;
        int largest = 0;
        for (size_t k = 0; k < codes.size(); ++k) {
            largest = std::max(largest, std::abs(static_cast<int>(codes[k])));
            // The last 30 s hold 3, 30 or 300 periods of the three tones, so the mean square is
            // not disturbed by a cut period.
            if (k >= 3000) power += static_cast<double>(codes[k]) * codes[k];  // whole periods past the switch-on
        }
        // The root of twice the mean square is the amplitude of a sine. At the corner it is about
        // 707 counts, which over 1000 gives 0.707.
        EXPECT_NEAR(std::sqrt(2.0 * power / 3000.0) / 1000.0, t.gain, t.tolerance);
        // A filter that took the first sample for a jump from zero would put out close to 5000 at
        // once. The bound leaves room for the tone and its own switch-on.
        EXPECT_LT(largest, 1300);  // the offset of 5000 counts gave no step
    }
}

// The gain of a causal Butterworth corner under the bilinear transform: the
// analog one at the prewarped frequencies.
double butterworth_gain(const platform::filter_setting& f, double frequency, double rate) {
    using form = platform::filter_setting::form;
    const double w = std::tan(M_PI * frequency / rate);
    // A band-pass is the product of its two corners. Each corner gives 0.7071 at its own frequency
    // whatever the number of poles. For 2 to 10 Hz with 2 poles, a tone of 2 Hz gets 0.7071 from
    // the lower corner and 0.9993 from the upper one, together 0.7066.
    double gain = 1.0;
    if (f.shape == form::highpass || f.shape == form::bandpass)
        gain /= std::sqrt(1.0 + std::pow(std::tan(M_PI * f.low / rate) / w, 2 * f.poles));
    if (f.shape == form::lowpass || f.shape == form::bandpass)
        gain /= std::sqrt(1.0 + std::pow(w / std::tan(M_PI * f.high / rate), 2 * f.poles));
    return gain;
}

TEST(MseedReplayTest, FiltersAreCausalButterworthCornersPerChannel) {
    using form = platform::filter_setting::form;
    scratch_directory dir;
    struct filtered_tone {
        platform::filter_setting filter;
        double frequency;
    };
    const platform::filter_setting bandpass{form::bandpass, 2.0, 10.0, 2, true};
    const platform::filter_setting steep_bandpass{form::bandpass, 2.0, 10.0, 6, true};
    const platform::filter_setting lowpass{form::lowpass, 0.0, 5.0, 4, true};
    const platform::filter_setting highpass{form::highpass, 1.0, 0.0, 8, true};
    // The tones fall below, on, between and above the corners, so both the place of a corner and
    // the steepness of its slope are tested.
    for (const filtered_tone& t : {filtered_tone{bandpass, 0.5}, filtered_tone{bandpass, 2.0}, filtered_tone{bandpass, 5.0},
                                   filtered_tone{bandpass, 10.0}, filtered_tone{bandpass, 30.0},
                                   filtered_tone{steep_bandpass, 1.0}, filtered_tone{steep_bandpass, 20.0},
                                   filtered_tone{lowpass, 5.0}, filtered_tone{lowpass, 12.0},
                                   filtered_tone{highpass, 0.7}, filtered_tone{highpass, 3.0}}) {
        const double expected = butterworth_gain(t.filter, t.frequency, 100.0);
        SCOPED_TRACE(std::to_string(t.filter.poles) + " poles at " + std::to_string(t.frequency) + " Hz, gain " +
                     std::to_string(expected));
        // 80 s of signal. The last 40 s are measured and hold whole periods of each tone in the
        // list, 28 of them at 0.7 Hz.
        std::vector<int32_t> counts(8000);
        for (size_t i = 0; i < counts.size(); ++i)
            counts[i] = static_cast<int32_t>(std::lround(5000.0 + 10000.0 * std::sin(2 * M_PI * t.frequency * i / 100.0)));
        write_mseed(dir.file("tone.mseed"), {{"XX", "TONE", "", "HHZ", october_first_2020, 100.0, counts},
                                             {"XX", "TONE", "", "HHN", october_first_2020, 100.0, counts}});
        // Channel 1 carries the tone through the filter of every channel, channel 0 through its own.
        mseed_replay_settings s;
        s.files = {dir.file("tone.mseed")};
        s.channels = {"XX.TONE..HHZ", "XX.TONE..HHN"};
        // The second entry is left at its default, so channel 1 falls back to s.filter. Channel 0
        // has its own filter, and that replaces the common one instead of being added to it.
        s.channel_filters = {t.filter, {}};
        s.filter = {form::highpass, 30.0, 0.0, 2, true};
        mseed_source source(s);
        source.configure(2, 100.0, sixteen_bit);
        const std::vector<int16_t> codes = replay(source, 2, 0, 8000, 8000);
        // Whole periods past the switch-on, about the mean (a low-pass keeps the offset).
        double mean = 0.0;
        for (size_t k = 4000; k < 8000; ++k) mean += codes[k * 2] / 4000.0;
        double power = 0.0;
        for (size_t k = 4000; k < 8000; ++k) power += (codes[k * 2] - mean) * (codes[k * 2] - mean);
        // The tolerance has a fixed part because a gain near zero would make a purely relative one
        // narrower than the rounding of the codes.
        EXPECT_NEAR(std::sqrt(2.0 * power / 4000.0) / 10000.0, expected, 0.003 + 0.01 * expected);
        // The common filter is a high-pass that removes the offset, so the largest value can stand
        // for the amplitude without taking off a mean.
        double other = 0.0;
        for (size_t k = 4000; k < 8000; ++k) other = std::max(other, std::fabs(static_cast<double>(codes[k * 2 + 1])));
        EXPECT_NEAR(other / 10000.0, butterworth_gain(s.filter, t.frequency, 100.0), 0.01);
    }
    // Causal: an impulse moves nothing before it.
    std::vector<int32_t> impulse(4000, 300);
    // A single sample of 20000 on a steady 300.
    impulse[2000] = 20000;
    write_mseed(dir.file("impulse.mseed"), {{"XX", "PULSE", "", "HHZ", october_first_2020, 100.0, impulse}});
    mseed_replay_settings s;
    s.files = {dir.file("impulse.mseed")};
    s.channels = {"XX.PULSE..HHZ"};
    s.filter = steep_bandpass;
    mseed_source source(s);
    source.configure(1, 100.0, sixteen_bit);
    const std::vector<int16_t> codes = replay(source, 1, 0, 4000, 4000);
    // Exactly zero up to the impulse: the constant 300 leaves no trace, and a filter run in both
    // directions would already ring here.
    for (size_t k = 0; k < 2000; ++k) ASSERT_EQ(codes[k], 0) << k;
    EXPECT_GT(*std::max_element(codes.begin() + 2000, codes.begin() + 2100), 1000);
}

TEST(MseedReplayTest, GapReadsAsZeroVoltsAndIsReportedOnce) {
    scratch_directory dir;
    // 10 s, a hole of 5 s, 15 s more; a second stream that stops at 20 s.
    write_mseed(dir.file("gap.mseed"), {{"XX", "GAP", "00", "HHZ", october_first_2020, 100.0, sawtooth(1000)},
                                        {"XX", "GAP", "00", "HHZ", october_first_2020 + 15.0, 100.0, sawtooth(1500, 1500)},
                                        {"XX", "END", "", "HHZ", october_first_2020, 100.0, sawtooth(2000)}});
    const std::string gap_line =
        "WARNING: Gap in XX.GAP.00.HHZ at 2020-10-01 00:00:10.000 UTC for 5.000 s, filled with zero volts.\n";
    const std::string tail_line =
        "WARNING: Gap in XX.END..HHZ at 2020-10-01 00:00:20.000 UTC for 10.000 s, filled with zero volts.\n";
    // The same records twice over are one recording, not overlapping data.
    for (int copies : {1, 2}) {
        SCOPED_TRACE(copies);
        mseed_replay_settings s;
        // With two copies the file is simply listed twice, so each record turns up twice.
        s.files.assign(static_cast<size_t>(copies), dir.file("gap.mseed"));
        s.channels = {"XX.GAP.00.HHZ", "XX.END..HHZ"};
        mseed_source source(s);
        source.configure(2, 100.0, twelve_bit);
        // The replay lasts until the stream that ends last, here GAP at 30 s, although END has
        // stopped at 20 s.
        EXPECT_FALSE(source.ended(2999));
        EXPECT_TRUE(source.ended(3000));

        std::string reports;
        std::vector<int16_t> codes(3000 * 2);
        for (uint32_t first = 0; first < 3000; first += 250) {
            source.fill(first, 250, codes.data() + first * 2);
            const std::string r = source.take_report();
            // Scans 0 .. 999 are complete. The request that starts at 1000 is the first to touch
            // the hole.
            if (first + 250 <= 1000) {
                EXPECT_EQ(r, "") << first;  // nothing before the replay reaches the hole
            }
            reports += r;
        }
        // The missing 10 s of END span four requests of 250 scans and still make one line with the
        // full length. The lines come in the order of time.
        EXPECT_EQ(reports, gap_line + tail_line);
        for (uint32_t k = 0; k < 3000; ++k) {
            // The second piece goes on at index 1500 of the same sawtooth, so one formula serves
            // on both sides of the hole.
            const int gap_expected = k >= 1000 && k < 1500 ? 2048 : 2048 + sawtooth(1, k)[0];
            const int end_expected = k >= 2000 ? 2048 : 2048 + sawtooth(1, k)[0];
            ASSERT_EQ(codes[k * 2], gap_expected) << k;
            ASSERT_EQ(codes[k * 2 + 1], end_expected) << k;
        }
        // Going back replays the same codes and reports nothing again.
        EXPECT_EQ(replay(source, 2, 0, 3000, 3000), codes);
        EXPECT_EQ(source.take_report(), "");
    }
}

// Streams that start late or end early read as zero volts where they have no
// data, reported as gaps; the replay starts at the earliest stream or where
// clock.start says, not at the stream that starts last.
TEST(MseedReplayTest, StaggeredStreamsReplayFromTheEarliestStartWithTheirMissingEndsAsGaps) {
    scratch_directory dir;
    // EARLY 0 .. 30 s; LATE 12 .. 25 s; SHORT 0 .. 20 s.
    write_mseed(dir.file("staggered.mseed"),
                {{"XX", "EARLY", "", "HHZ", october_first_2020, 100.0, sawtooth(3000)},
                 {"XX", "LATE", "", "HHZ", october_first_2020 + 12.0, 100.0, sawtooth(1300, 1200)},
                 {"XX", "SHORT", "", "HHZ", october_first_2020, 100.0, sawtooth(2000)}});
    // Builds the expected warning for a station of network XX with channel HHZ.
    const auto gap = [](const char* station, const char* at, const char* seconds) {
        return "WARNING: Gap in XX." + std::string(station) + "..HHZ at " + at + " UTC for " + seconds +
               " s, filled with zero volts.\n";
    };
    struct start_case {
        const char* name;
        bool given;
        int offset;  // recorded samples from 00:00:00 to grid sample 0
        std::string report;
    };
    // The report follows from the chosen start. LATE begins at 12 s, so a start at 5 s leaves it a
    // gap of 7 s and a start 2 s before midnight one of 14 s. In that last case the other two
    // streams lack their first 2 s as well. Gaps with the same start come in channel order.
    const start_case cases[] = {
        {"the earliest stream", false, 0,
         gap("LATE", "2020-10-01 00:00:00.000", "12.000") + gap("SHORT", "2020-10-01 00:00:20.000", "10.000") +
             gap("LATE", "2020-10-01 00:00:25.000", "5.000")},
        {"clock.start inside the data", true, 500,
         gap("LATE", "2020-10-01 00:00:05.000", "7.000") + gap("SHORT", "2020-10-01 00:00:20.000", "10.000") +
             gap("LATE", "2020-10-01 00:00:25.000", "5.000")},
        {"clock.start before every stream", true, -200,
         gap("EARLY", "2020-09-30 23:59:58.000", "2.000") + gap("LATE", "2020-09-30 23:59:58.000", "14.000") +
             gap("SHORT", "2020-09-30 23:59:58.000", "2.000") + gap("SHORT", "2020-10-01 00:00:20.000", "10.000") +
             gap("LATE", "2020-10-01 00:00:25.000", "5.000")},
    };
    for (const start_case& c : cases) {
        SCOPED_TRACE(c.name);
        mseed_replay_settings s;
        s.files = {dir.file("staggered.mseed")};
        s.channels = {"XX.EARLY..HHZ", "XX.LATE..HHZ", "XX.SHORT..HHZ"};
        s.start_given = c.given;
        s.start = october_first_2020 + c.offset / 100.0;
        mseed_source source(s);
        EXPECT_DOUBLE_EQ(source.start_time(), october_first_2020 + c.offset / 100.0);
        source.configure(3, 100.0, twelve_bit);
        // The end of the data stays at 30 s, so a later start shortens the replay: 3000, 2500 and
        // 3200 scans in the three cases.
        const auto samples = static_cast<uint32_t>(3000 - c.offset);
        EXPECT_FALSE(source.ended(samples - 1));
        EXPECT_TRUE(source.ended(samples));
        const std::vector<int16_t> codes = replay(source, 3, 0, samples, 256);
        EXPECT_EQ(source.take_report(), c.report);
        // First sample and end of each channel's data, counted from 00:00:00 and not from the
        // start of the replay.
        const int from[] = {0, 1200, 0}, to[] = {3000, 2500, 2000};
        for (uint32_t k = 0; k < samples; ++k) {
            // Negative for the first 200 scans when the replay starts before the data. has_data is
            // then false, so the value is not turned into a huge index by the cast to size_t.
            const int recorded = static_cast<int>(k) + c.offset;
            for (int channel = 0; channel < 3; ++channel) {
                const bool has_data = recorded >= from[channel] && recorded < to[channel];
                ASSERT_EQ(codes[k * 3 + channel], has_data ? 2048 + sawtooth(1, static_cast<size_t>(recorded))[0] : 2048)
                    << "channel " << channel << ", sample " << k;
            }
        }
    }
}

// Creation keeps one index entry per run of records in a file that continue
// each other at equal steps, not one per record, and reads a run past the
// records of other streams that the file holds between them.
TEST(MseedReplayTest, IndexHoldsRunsOfRecordsNotRecords) {
    scratch_directory dir;
    const std::vector<std::string> one = records_of({"XX", "ONE", "", "HHZ", october_first_2020, 100.0, sawtooth(60000)});
    // The phase of 7 makes TWO differ from ONE at equal times, so a record read for the wrong
    // stream shows in the codes.
    const std::vector<std::string> two = records_of({"XX", "TWO", "", "HHZ", october_first_2020, 100.0, sawtooth(30000, 7)});
    ASSERT_GT(one.size(), 50u);
    std::vector<std::string> mixed;
    // The records alternate until TWO, half as long, runs out; the rest are ONE's.
    for (size_t r = 0; r < std::max(one.size(), two.size()); ++r) {
        if (r < one.size()) mixed.push_back(one[r]);
        if (r < two.size()) mixed.push_back(two[r]);
    }
    write_records(dir.file("mixed.mseed"), mixed);
    // THREE in two files, with a gap of 10 s between them.
    write_mseed(dir.file("three-a.mseed"), {{"XX", "THREE", "", "HHZ", october_first_2020, 100.0, sawtooth(20000)}});
    // The sawtooth goes on at index 21000, which is 210 s, as if the 1000 samples between had been
    // recorded and lost.
    write_mseed(dir.file("three-b.mseed"),
                {{"XX", "THREE", "", "HHZ", october_first_2020 + 210.0, 100.0, sawtooth(39000, 21000)}});
    mseed_replay_settings s;
    // The later file of THREE is listed first: its place in the replay must come from the record
    // times and not from the order of the list.
    s.files = {dir.file("mixed.mseed"), dir.file("three-b.mseed"), dir.file("three-a.mseed")};
    s.channels = {"XX.ONE..HHZ", "XX.TWO..HHZ", "XX.THREE..HHZ"};
    mseed_source source(s);
    // ONE: in turn with TWO, then alone; TWO; THREE: one in each file.
    EXPECT_EQ(source.index_entries(), 5u);
    source.configure(3, 100.0, twelve_bit);
    const std::vector<int16_t> codes = replay(source, 3, 0, 60000, 4096);
    for (uint32_t k = 0; k < 60000; ++k) {
        ASSERT_EQ(codes[k * 3], 2048 + sawtooth(1, k)[0]) << k;
        ASSERT_EQ(codes[k * 3 + 1], k < 30000 ? 2048 + sawtooth(1, k + 7)[0] : 2048) << k;
        ASSERT_EQ(codes[k * 3 + 2], k >= 20000 && k < 21000 ? 2048 : 2048 + sawtooth(1, k)[0]) << k;
    }
    // THREE breaks off after 20000 samples, at 200 s or 00:03:20. TWO ends after 30000, at
    // 00:05:00, and lacks the other 300 s of the replay.
    EXPECT_EQ(source.take_report(),
              "WARNING: Gap in XX.THREE..HHZ at 2020-10-01 00:03:20.000 UTC for 10.000 s, filled with zero volts.\n"
              "WARNING: Gap in XX.TWO..HHZ at 2020-10-01 00:05:00.000 UTC for 300.000 s, filled with zero volts.\n");
}

// Automatic scaling measures each stream's noise on its own first seconds in
// the replay, and an earthquake in them (here its coda fills more than half of
// the minute) does not cut the stream's gain. Each
// channel's factor, the window and the noise are reported.
TEST(MseedReplayTest, AutomaticScaleIsMeasuredOnTheNoiseAroundAnEarthquake) {
    scratch_directory dir;
    // The constant seed repeats the same noise in each run, so the tolerances below are not left
    // to chance.
    std::mt19937 generator(7);
    // For normal noise the mean absolute deviation is 0.798 times the standard deviation: 0.798 *
    // 125 is about 100.
    std::normal_distribution<double> normal(0.0, 125.0);  // a mean absolute deviation of 100 counts
    std::vector<int32_t> quake(12000), late(9000);
    for (size_t i = 0; i < quake.size(); ++i) {
        const double t = i / 100.0;
        // The shaking sets in at 2 s with 40000 counts and loses a factor e each 6 s. It is down
        // to the noise's 100 counts after 6 * ln 400, about 36 s.
        const double shaking = t > 2.0 ? 40000.0 * std::exp(-(t - 2.0) / 6.0) * std::sin(2 * M_PI * 3.0 * t) : 0.0;
        quake[i] = static_cast<int32_t>(std::lround(5000.0 + normal(generator) + shaking));
    }
    // Half the noise, so a deviation of 50 counts and, for the same level, twice the scale factor
    // of QUAKE.
    for (int32_t& x : late) x = static_cast<int32_t>(std::lround(-300.0 + normal(generator) / 2.0));
    write_mseed(dir.file("quake.mseed"), {{"XX", "QUAKE", "", "HHZ", october_first_2020, 100.0, quake},
                                          {"XX", "LATE", "", "HHZ", october_first_2020 + 1.0, 100.0, late}});
    mseed_replay_settings s;
    s.files = {dir.file("quake.mseed")};
    s.channels = {"XX.QUAKE..HHZ", "XX.LATE..HHZ"};
    s.auto_scale = true;
    s.noise_level = 20.0;
    mseed_source source(s);
    // The coda's tail, where it is no louder than the noise, counts as noise.
    EXPECT_NEAR(source.channel_scale(0), 20.0 / 100.0, 0.2 * 20.0 / 100.0);
    EXPECT_NEAR(source.channel_scale(1), 20.0 / 50.0, 0.05 * 20.0 / 50.0);

    source.configure(2, 100.0, twelve_bit);
    const std::string report = source.take_report();
    // The groups are the channel, the station, the factor, the noise and the last digit of the
    // second at which the window starts.
    const std::regex line(
        "Replay scale of channel ([01]), XX\\.(QUAKE|LATE)\\.\\.HHZ: ([0-9.]+) A/D counts per count, noise ([0-9.]+) counts "
        "in 2020-10-01 00:00:0([01])\\.000 UTC \\+ 60\\.000 s\\.\n");
    int lines = 0;
    for (auto it = std::sregex_iterator(report.begin(), report.end(), line); it != std::sregex_iterator(); ++it, ++lines) {
        const std::smatch& m = *it;
        const int channel = std::stoi(m[1]);
        EXPECT_EQ(m[2], channel == 0 ? "QUAKE" : "LATE");
        EXPECT_EQ(m[5], channel == 0 ? "0" : "1");  // the late stream from its own start
        EXPECT_NEAR(std::stod(m[3]), source.channel_scale(static_cast<uint16_t>(channel)), 1e-3 * std::stod(m[3]));
        // Noise times factor gives back the level asked for, so the two printed numbers belong
        // together.
        EXPECT_NEAR(std::stod(m[4]) * std::stod(m[3]), 20.0, 0.01 * 20.0);
    }
    // Counting the matches catches a line that is missing or worded differently, which the loop
    // would pass over.
    EXPECT_EQ(lines, 2) << report;
}

// A record libmseed cannot decode reads as zero volts. One whose header
// announces more samples than it can hold would add minutes of zero volts and
// hide the records after it: it is left out, and its time reads as a gap.
TEST(MseedReplayTest, DamagedRecordReadsAsZeroVoltsForItsOwnTimeOnly) {
    scratch_directory dir;
    const std::vector<std::string> records =
        records_of({"XX", "BAD", "", "HHZ", october_first_2020, 100.0, sawtooth(3000)});
    ASSERT_GT(records.size(), 2u);
    // The second record is the one to be damaged. Its neighbours on both sides must come through
    // unharmed.
    const record_span bad = span_of(records[1]);
    char time[48];
    // Samples are 10 ms apart, so two decimals are calculated and the third is a fixed 0. The 30 s
    // of data stay within the first minute, so the seconds need no carry.
    std::snprintf(time, sizeof time, "2020-10-01 00:00:%02u.%02u0 UTC", bad.from / 100, bad.from % 100);
    struct damage {
        const char* name;
        std::function<void(std::string&)> apply;
        std::string report;
    };
    const damage damages[] = {
        {"unknown encoding",
         [](std::string& r) {  // in blockette 1000, right after the 48-byte fixed header
             // Makes sure that the blockette is where the next line expects it, or the wrong byte
             // would be changed. Its type, 1000, is stored with the high byte first.
             ASSERT_EQ(static_cast<uint8_t>(r[48]) << 8 | static_cast<uint8_t>(r[49]), 1000);
             // The encoding follows the two-byte type and the two-byte offset of the next
             // blockette.
             r[52] = 99;
         },
         "WARNING: Bad record in XX.BAD..HHZ at " + std::string(time) + ", " + std::to_string(bad.to - bad.from) +
             " samples filled with zero volts.\n"},
        {"sample count beyond the record",
         [](std::string& r) {  // the fixed header's count, big-endian
             // 60000 is 0xEA60, so byte 30 becomes 0xEA and byte 31 becomes 0x60.
             r[30] = static_cast<char>(60000 >> 8);
             r[31] = static_cast<char>(60000 & 0xFF);
         },
         "WARNING: Record in XX.BAD..HHZ at " + std::string(time) +
             " announces 60000 samples, more than its 512 bytes hold; skipped.\n"
             "WARNING: Gap in XX.BAD..HHZ at " + std::string(time) + " for " +
             number_text((bad.to - bad.from) / 100.0) + " s, filled with zero volts.\n"},
    };
    for (const damage& d : damages) {
        SCOPED_TRACE(d.name);
        std::vector<std::string> damaged = records;
        d.apply(damaged[1]);
        write_records(dir.file("bad.mseed"), damaged);
        mseed_replay_settings s;
        s.files = {dir.file("bad.mseed")};
        s.channels = {"XX.BAD..HHZ"};
        mseed_source source(s);
        source.configure(1, 100.0, twelve_bit);
        EXPECT_FALSE(source.ended(2999));
        EXPECT_TRUE(source.ended(3000));
        const std::vector<int16_t> codes = replay(source, 1, 0, 3000, 100);
        for (uint32_t k = 0; k < 3000; ++k)
            ASSERT_EQ(codes[k], k >= bad.from && k < bad.to ? 2048 : 2048 + sawtooth(1, k)[0]) << k;
        // Both kinds of damage give the same codes and differ in the message: one is reported as a
        // bad record, the other as a skipped record and the gap it leaves.
        EXPECT_EQ(source.take_report(), d.report);
        replay(source, 1, 0, 3000, 3000);
        EXPECT_EQ(source.take_report(), "");  // once, however often it is read
    }
}

TEST(MseedReplayTest, SameCodesWhateverTheRequestSizes) {
    mseed_replay_settings s = westmorland_hhz();
    // The high-pass carries its state from scan to scan, so a request boundary would show in the
    // codes if that state were lost or advanced twice.
    s.auto_scale = true;
    s.highpass = 2.0;
    mseed_source source(s);
    source.configure(16, 100.0, twelve_bit);
    const std::vector<int16_t> whole = replay(source, 16, 0, recorded_samples, recorded_samples);
    for (uint32_t step : {1u, 7u, 256u, 1000u, 4096u}) {
        SCOPED_TRACE(step);
        // A fresh source starts with nothing left over from an earlier step size.
        mseed_source fresh(s);
        fresh.configure(16, 100.0, twelve_bit);
        EXPECT_EQ(replay(fresh, 16, 0, recorded_samples, step), whole);
    }
    // A stretch asked for again, and one from the middle, after the whole replay.
    const std::vector<int16_t> middle(whole.begin() + 9000 * 16, whole.begin() + 9500 * 16);
    EXPECT_EQ(replay(source, 16, 9000, 500, 100), middle);
    EXPECT_EQ(replay(source, 16, 9000, 500, 500), middle);
}

TEST(MseedReplayTest, FaultsStopWithAMessageNamingTheCulprit) {
    scratch_directory dir;
    testing_support::write_file(dir.file("notes.mseed"), "This is a text file, not a recording.\n");
    // A constant stream has no deviation from which a scale could be worked out.
    write_mseed(dir.file("flat.mseed"), {{"XX", "FLAT", "", "HHZ", october_first_2020, 100.0, std::vector<int32_t>(8000, 7)}});
    struct fault {
        const char* name;
        // Applied to a copy of the good sixteen-station settings, so each case has a single fault.
        std::function<void(mseed_replay_settings&)> change;
        std::vector<std::string> message;
    };
    const fault faults[] = {
        {"missing stream", [](mseed_replay_settings& s) { s.channels[3] = "CI.NONE..HHZ"; },
         {"miniSEED stream CI.NONE..HHZ (board channel 3) is missing"}},
        {"file that is not there", [&](mseed_replay_settings& s) { s.files[5] = dir.file("absent.mseed"); },
         {"miniSEED file " + dir.file("absent.mseed") + ": cannot be opened"}},
        {"file that is not miniSEED", [&](mseed_replay_settings& s) { s.files.push_back(dir.file("notes.mseed")); },
         {"miniSEED file " + dir.file("notes.mseed") + ":"}},
        {"no files", [](mseed_replay_settings& s) { s.files.clear(); }, {"no files"}},
        {"no channel mapped", [](mseed_replay_settings& s) { s.channels.assign(4, ""); }, {"no board channel"}},
        {"corner above half the rate", [](mseed_replay_settings& s) { s.highpass = 60.0; },
         {"CI.BOM..HHZ", "high-pass"}},
        {"low-pass corner above half the rate",
         [](mseed_replay_settings& s) {
             // The list of filters may be shorter than that of the channels. Here it reaches just
             // far enough for channel 2, which is CRR.
             s.channel_filters.resize(3);
             s.channel_filters[2] = {platform::filter_setting::form::bandpass, 1.0, 55.0, 2, true};
         },
         {"miniSEED stream CI.CRR..HHZ: the low-pass corner of 55 Hz is not below half its rate of 100 per second"}},
        {"one stream through two filters",
         [](mseed_replay_settings& s) {
             // Channel 4 now carries COA like channel 1 but with a low-pass of its own; the source
             // refuses one stream with two different filters.
             s.channels[4] = s.channels[1];
             s.channel_filters.resize(5);
             s.channel_filters[4] = {platform::filter_setting::form::lowpass, 0.0, 5.0, 2, true};
         },
         {"miniSEED stream CI.COA..HHZ: board channels 1 and 4 carry it through different filters"}},
        {"start after the data", [](mseed_replay_settings& s) {
             s.start_given = true;
             // One hour after the start of recordings that last about three minutes.
             s.start = october_first_2020 + 3600.0;
         },
         {"miniSEED replay: the start at 2020-10-01 01:00:00.000 UTC (clock.start) lies after the last sample"}},
        {"nothing to scale by", [&](mseed_replay_settings& s) {
             s.files = {dir.file("flat.mseed")};
             s.channels = {"XX.FLAT..HHZ"};
             s.auto_scale = true;
         },
         {"miniSEED stream XX.FLAT..HHZ: no signal"}},
    };
    for (const fault& f : faults) {
        SCOPED_TRACE(f.name);
        mseed_replay_settings s = westmorland_hhz();
        f.change(s);
        try {
            // These faults come out of the constructor, before any configure or fill.
            mseed_source source(s);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            // Each part has to occur somewhere in the message; the order and the words around it
            // are left open.
            for (const std::string& part : f.message) EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
        }
    }
}

TEST(MseedReplayTest, RateThatDiffersFromTheBoardsStopsAtConfigure) {
    mseed_replay_settings s = westmorland_hhz();
    // The four added names are empty, which leaves those channels without a stream.
    s.channels.resize(20);  // channels past the mapped ones carry the zero code
    mseed_source source(s);
    try {
        source.configure(16, 50.0, twelve_bit);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "miniSEED stream CI.BOM..HHZ (board channel 0) is sampled at 100 per second, the board at 50 "
                     "per channel (DigitizationRate)");
    }
    // What the clock divider achieves close to the rate is the rate.
    EXPECT_NO_THROW(source.configure(20, 100.0025, twelve_bit));
    const std::vector<int16_t> codes = replay(source, 20, 0, 100, 100);
    for (size_t k = 0; k < 100; ++k)
        for (size_t c = 16; c < 20; ++c) ASSERT_EQ(codes[k * 20 + c], 2048);
}

TEST(MseedReplayTest, PlatformSettingsDescribeTheReplay) {
    scratch_directory dir;
    // Of the sixteen stations the pattern takes those beginning with B or C. Channel 1 is left out
    // on purpose, and the stream of channel 0 is written in small letters.
    testing_support::write_file(dir.file("PLATFORM.INI"),
                                "[source]\nkind = mseed\ndirectory = " + westmorland +
                                    "\npattern = CI.[BC]*.mseed\nchannel0 = ci.bom..hhz\nchannel2 = CI.CRR..HHN\n"
                                    "scale = auto\nnoise_level = 30\ncalibration_seconds = 20\nhighpass = 0.5\n");
    ASSERT_EQ(platform::load_settings_from(dir.file("PLATFORM.INI")), "");
    const platform::source_settings& src = platform::settings().source;
    EXPECT_EQ(platform::mseed_replay_files(src),
              (std::vector<std::string>{file_of("BOM"), file_of("COA"), file_of("CRR")}));
    // Stream names are turned into capitals when the settings are read.
    EXPECT_EQ(src.channel_stream[0], "CI.BOM..HHZ");
    EXPECT_TRUE(src.scale_auto);
    // The highpass key does not count as the filter key; giving both is an error, as the last bad
    // line below shows.
    EXPECT_FALSE(src.filter.given);
    auto source = platform::make_configured_source();
    // channel_scale belongs to the miniSEED source, so the general pointer is cast down to it
    // first.
    auto* replay_source = dynamic_cast<mseed_source*>(source.get());
    ASSERT_NE(replay_source, nullptr);
    EXPECT_GT(replay_source->channel_scale(0), 0.0);
    // No stream is mapped to channel 1, and its factor is 0.
    EXPECT_EQ(replay_source->channel_scale(1), 0.0);
    EXPECT_GT(replay_source->channel_scale(2), 0.0);

    platform::source_settings listed;
    // Commas and blanks both separate names.
    listed.files = "one.mseed, two.mseed three.mseed";
    EXPECT_EQ(platform::mseed_replay_files(listed),
              (std::vector<std::string>{"one.mseed", "two.mseed", "three.mseed"}));
    // Without a list the directory and pattern are searched, and finding no file at all is an
    // error, not an empty replay.
    listed.files.clear();
    listed.directory = westmorland;
    listed.pattern = "*.sac";
    EXPECT_THROW(platform::mseed_replay_files(listed), std::runtime_error);

    struct bad {
        const char* line;
        const char* key;
    };
    // Each line breaks one rule. Among them, channel127 has an empty station, channel128 is one
    // past the highest channel number, and bandpass 10 2 has its corners in falling order.
    for (const bad& b : {bad{"channel0 = CI.BOM.HHZ", "source.channel0"}, bad{"channel127 = CI..00.HHZ", "source.channel127"},
                         bad{"channel128 = CI.BOM..HHZ", "source.channel128"}, bad{"scale = 0", "source.scale"},
                         bad{"scale = automatic", "source.scale"}, bad{"highpass = -1", "source.highpass"},
                         bad{"noise_level = 0", "source.noise_level"}, bad{"pattern =", "source.pattern"},
                         bad{"filter = bandpass 10 2", "source.filter"}, bad{"filter = bandpass 2", "source.filter"},
                         bad{"filter = lowpass 5 3", "source.filter"}, bad{"filter = notch 50", "source.filter"},
                         bad{"filter = highpass 1 10", "source.filter"}, bad{"filter7 = none 1", "source.filter7"},
                         bad{"filter128 = none", "source.filter128"},
                         bad{"highpass = 1\nfilter = lowpass 5", "source.highpass and source.filter are both given"}}) {
        SCOPED_TRACE(b.line);
        testing_support::write_file(dir.file("BAD.INI"), std::string("[source]\n") + b.line + "\n");
        // Loading reports a fault in the text it returns, which is empty on success, and that text
        // must name the key.
        EXPECT_NE(platform::load_settings_from(dir.file("BAD.INI")).find(b.key), std::string::npos);
    }
}

TEST(MseedReplayTest, ChannelFiltersComeBeforeTheFilterOfEveryChannel) {
    using form = platform::filter_setting::form;
    scratch_directory dir;
    struct setting {
        const char* lines;
        platform::filter_setting channel0, channel3, channel5;
    };
    // What a channel gets when neither it nor the common key says anything.
    const platform::filter_setting off{};
    // An explicit none is a choice of its own: it keeps the common filter away from the channel,
    // which a missing entry does not.
    const platform::filter_setting none{form::none, 0.0, 0.0, 2, true};
    const platform::filter_setting band{form::bandpass, 2.0, 10.0, 4, true};
    // Two poles are taken when the line names no number.
    const platform::filter_setting low{form::lowpass, 0.0, 8.0, 2, true};
    // The highpass key ends up as an ordinary two-pole high-pass for all channels without a filter
    // of their own.
    const platform::filter_setting high{form::highpass, 0.5, 0.0, 2, false};
    // In the first case channel 0 has no line and takes the common band-pass, channel 3 turns it
    // off and channel 5 replaces it. The extra blanks around lowpass 8 must not matter.
    for (const setting& t : {setting{"filter = bandpass 2 10 4\nfilter3 = none\nfilter5 =  lowpass 8 ", band, none, low},
                             setting{"highpass = 0.5\nfilter5 = lowpass 8", high, high, low},
                             setting{"filter3 = bandpass 2 10 4", off, band, off}}) {
        SCOPED_TRACE(t.lines);
        testing_support::write_file(dir.file("PLATFORM.INI"),
                                    std::string("[source]\nchannel5 = XX.ONE..HHZ\n") + t.lines + "\n");
        ASSERT_EQ(platform::load_settings_from(dir.file("PLATFORM.INI")), "");
        platform::stream_mapping mapping;
        platform::take_stream_mapping(platform::settings().source, mapping);
        // The filters are looked up by channel number even where no stream is mapped; here channel
        // 5 alone has one.
        EXPECT_EQ(mapping.filter_of(0), t.channel0);
        EXPECT_EQ(mapping.filter_of(3), t.channel3);
        EXPECT_EQ(mapping.filter_of(5), t.channel5);
    }
}

// A list of files as long as a day's recordings: on one line of any length,
// on continuation lines, or under the key given again.
TEST(MseedReplayTest, SixtyFilesOnOneLineOrOnSeveral) {
    scratch_directory dir;
    std::vector<std::string> files;
    for (int second = 0; second < 60; ++second) {
        char name[64];
        std::snprintf(name, sizeof name, "XX.LIST..HHZ.2020-10-01T00-00-%02d.mseed", second);
        files.push_back(dir.file(name));
        // Each file holds one second, and its sawtooth starts where the file before it stopped, so
        // the sixty make one unbroken recording.
        write_mseed(files.back(), {{"XX", "LIST", "", "HHZ", october_first_2020 + second, 100.0,
                                    sawtooth(100, static_cast<size_t>(second) * 100)}});
    }
    // Puts a blank before each name, so the pieces can follow the equals sign or one another
    // directly.
    auto joined = [&](size_t from, size_t to) {
        std::string words;
        for (size_t f = from; f < to; ++f) words += " " + files[f];
        return words;
    };
    std::string continued = "files =" + joined(0, 10);
    // A line that begins with blanks continues the value of the key above it. Ten names go on each
    // line.
    for (size_t f = 10; f < 60; f += 10) continued += "\n   " + joined(f, f + 10);
    const std::pair<const char*, std::string> forms[] = {
        {"one line", "files =" + joined(0, 60)},
        {"continuation lines", continued},
        {"the key again", "files =" + joined(0, 25) + "\nfiles =" + joined(25, 60)},
    };
    for (const auto& [form, lines] : forms) {
        SCOPED_TRACE(form);
        testing_support::write_file(dir.file("PLATFORM.INI"),
                                    "[source]\nkind = mseed\n" + lines + "\nchannel0 = XX.LIST..HHZ\n");
        ASSERT_EQ(platform::load_settings_from(dir.file("PLATFORM.INI")), "");
        // The order of the list must survive all three ways of writing it.
        EXPECT_EQ(platform::mseed_replay_files(platform::settings().source), files);
        auto source = platform::make_configured_source();
        source->configure(1, 100.0, twelve_bit);
        EXPECT_TRUE(source->ended(6000));
        std::vector<int16_t> codes(6000);
        source->fill(0, 6000, codes.data());
        for (uint32_t k = 0; k < 6000; ++k) ASSERT_EQ(codes[k], 2048 + sawtooth(1, k)[0]) << k;
        // The seams between files are not gaps: each file starts one sample after the last one of
        // the file before.
        EXPECT_EQ(source->take_report(), "");
    }
    // The settings are shared by the whole program, so the list must not reach the next test.
    platform::reset_settings();
}

// The board with a replay behind it, as the program drives it: one channel at
// 100 samples per second in 256-sample buffers, in fast pacing.
TEST(MseedReplayTest, BoardDeliversTheReplayAndItsReport) {
    scratch_directory dir;
    write_mseed(dir.file("gap.mseed"), {{"XX", "GAP", "00", "HHZ", october_first_2020, 100.0, sawtooth(1000)},
                                        {"XX", "GAP", "00", "HHZ", october_first_2020 + 15.0, 100.0, sawtooth(500, 1500)}});
    platform::board_reset();
    // The source has to be described before ALINIT, which opens it and sets the data clock to the
    // start of the recording.
    platform::settings().source.kind = "mseed";
    platform::settings().source.files = dir.file("gap.mseed");
    platform::settings().source.channel_stream[0] = "XX.GAP.00.HHZ";
    platform::settings().board.pacing = platform::pacing_kind::fast;
    platform::settings().clock.calendar = platform::clock_kind::data;
    ASSERT_EQ(ALINIT(), 0);
    EXPECT_DOUBLE_EQ(dos_data_clock(), october_first_2020);
    ASSERT_EQ(ALSB(1), 0);
    const uint16_t channel = 0, gain = 1;
    ASSERT_EQ(ALSETA(0, 1, &channel, &gain), 0);
    // The divider has to give the 100 samples per second of the recording, since the source
    // refuses another rate.
    ASSERT_EQ(ALSC(40000), 0);
    std::vector<int16_t> memory(256);
    int16_t program_buffer = 0, number = 0;
    ASSERT_EQ(ALDB(&program_buffer, memory.data(), 256), 0);
    // Four board buffers are allocated and queued before acquisition starts, so the board has
    // somewhere to put its samples.
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(ALAXMB(&number, 256), 0);
        ASSERT_EQ(ALLB(number), 0);
    }
    ASSERT_EQ(ALCAD(), 0);
    std::vector<int16_t> samples;
    std::string reports;
    // The limit on the samples ends the loop if the source never reports its end.
    while (!platform::board_source_ended() && samples.size() < 10000) {
        int16_t status = 0, pending = 0, wait = 1;
        ASSERT_EQ(ALTB(&status, &pending), 0);
        ASSERT_EQ(pending, 0);
        // Waits for the next full buffer and returns its number, which the copy and the return
        // below need.
        ASSERT_EQ(ALRELB(&wait, &number), 0);
        ASSERT_EQ(ALCB(number, program_buffer, 0, 256), 0);
        // Returning the buffer lets the board fill it again. The replay takes eight buffers and
        // there are four, so without this it would run dry halfway.
        ASSERT_EQ(ALRETB(number), 0);
        samples.insert(samples.end(), memory.begin(), memory.end());
        reports += platform::board_take_report();
    }
    // 2000 / 256 is 7.8, and buffers are delivered whole, so eight arrive. The last 48 samples lie
    // past the data and read as zero volts.
    ASSERT_EQ(samples.size(), 2048u);  // 2000 samples of data in 256-sample buffers
    for (size_t k = 0; k < samples.size(); ++k) {
        const int expected = k < 1000 || (k >= 1500 && k < 2000) ? 2048 + sawtooth(1, k)[0] : 2048;
        ASSERT_EQ(samples[k], expected) << k;
    }
    EXPECT_EQ(reports,
              "WARNING: Gap in XX.GAP.00.HHZ at 2020-10-01 00:00:10.000 UTC for 5.000 s, filled with zero volts.\n");
    // The clock has moved by the samples delivered, 2048 / 100 s, and not by the 20 s of data.
    EXPECT_DOUBLE_EQ(dos_data_clock(), october_first_2020 + 20.48);
    // Acquisition is stopped before the board is shut down, and the reset keeps this setup from
    // the tests that follow.
    ALSTOP();
    ALTERM();
    platform::board_reset();
}

}  // namespace

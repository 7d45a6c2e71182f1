#include "spectral/monitor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "acquisition/board.h"
#include "acquisition/buffer_manager.h"
#include "detection/trigger.h"
#include "display/status.h"
#include "foundation/time_utils.h"
#include "location/log_file.h"
#include "platform/dos/heap.h"
#include "platform/dsp/dsp.h"
#include "session/session.h"
#include "spectral/files.h"

namespace {

constexpr int transform_size = 512;
constexpr int table_size = spectral_channels * spectral_bands;
constexpr int16_t warm_up_calls = 80;
constexpr int16_t tone_warm_up = 72;
constexpr int16_t tone_ratio = 45;
constexpr int16_t tone_level = 450;
constexpr double tone_frequency = 21.25;
constexpr int burst_low_bin = 10;
constexpr int burst_high_bin = 50;  // first bin past the burst sum
constexpr double burst_ratio = 999.4;
constexpr int32_t burst_memory_seconds = 15;
constexpr int16_t burst_channels_needed = 3;
constexpr int16_t burst_end_checks = 10;
constexpr int rsam_rings = 3;
constexpr int rsam_slot_count = rsam_rings * spectral_channels;
constexpr uint16_t rsam_jump_guard = 20000;

int16_t calibration_recording = 0;
int16_t band_recording = 0;
int16_t buffers_to_average = 0;
double max_calibration_time = 0.0;
// Low and high limit of bands B0 .. B15 in Hz, filled pairwise; bands not given stay 0.0.
float band_limits[2 * spectral_bands];
int16_t band_count = 0;
int16_t dsp_enabled = 0;

int16_t calibration_found = 0;
int16_t calibration_channel = 0;
int16_t calibration_type = 0;
int64_t calibration_start = 0;
int16_t type2_end_count = 0;

// Derived at start-up from the configured rate.
int16_t band_bins[2 * spectral_bands];
int16_t tone_bin = 0;
int16_t tone_in_spectrum = 0;
int16_t rsam_low_bin = 0;
int16_t rsam_high_bin = 0;
int16_t rsam_ratio_threshold = 0;
int16_t rsam_level_threshold = 0;
float weights[transform_size];

int16_t monitor_bands[table_size];
int16_t event_bands[table_size];

int16_t tone_counter = 0;
int16_t burst_counter = 0;
int32_t fast_average[spectral_channels];
int32_t slow_average[spectral_channels];
int16_t burst_flag[spectral_channels];
int64_t burst_time[spectral_channels];
int16_t burst_count = 0;

uint16_t rsam_slots[rsam_slot_count];
int16_t rsam_ring = 0;
int16_t rsam_counts[spectral_channels];
int16_t rsam_reported[spectral_channels];

int32_t band_sums[table_size];
int16_t band_calls = 0;
int16_t period_count = 0;

int64_t clock_seconds() { return static_cast<int64_t>(u_now()); }

int16_t to_int16(int32_t value) { return static_cast<int16_t>(value); }

// Seconds as a whole number that fits 32 bits, whatever the control file gave.
int32_t whole_seconds(double seconds) {
    return static_cast<int32_t>(std::clamp(std::trunc(seconds), -2147483648.0, 2147483647.0));
}

// trunc(frequency x 512 / R) + 1, cut to the spectrum's bins 0 .. 256 (a bin
// number is the first bin of a band or the first one past it). Reports a cut.
int16_t spectrum_bin(double frequency, double rate, bool* cut) {
    double bin = std::trunc(frequency * 512.0 / rate) + 1.0;
    if (!(bin >= 0.0 && bin <= spectrum_bins)) {  // also a frequency that is no number
        *cut = true;
        return bin > spectrum_bins ? static_cast<int16_t>(spectrum_bins) : 0;
    }
    return static_cast<int16_t>(bin);
}

void warn(const char* text) {
    std::fputs(text, stdout);
    l_log_message(text);
}

void derive_bins(const rsam_input& rsam, double rate) {
    char text[160];
    const double top = rate / 2.0;
    for (int b = 0; b < spectral_bands; ++b) {
        bool cut = false;
        band_bins[2 * b] = spectrum_bin(band_limits[2 * b], rate, &cut);
        band_bins[2 * b + 1] = spectrum_bin(band_limits[2 * b + 1], rate, &cut);
        if (cut) {
            std::snprintf(text, sizeof text,
                          "WARNING: Band B%d reaches beyond the spectrum of 0 to %.1f Hz and is cut to it.\n", b, top);
            warn(text);
        }
    }
    bool cut = false;
    rsam_low_bin = spectrum_bin(rsam.low_frequency, rate, &cut);
    rsam_high_bin = spectrum_bin(rsam.high_frequency, rate, &cut);
    if (cut) {
        std::snprintf(text, sizeof text,
                      "WARNING: The rsam band reaches beyond the spectrum of 0 to %.1f Hz and is cut to it.\n", top);
        warn(text);
    }
    rsam_ratio_threshold = rsam.ratio_threshold;
    rsam_level_threshold = rsam.level_threshold;

    double tone = std::clamp(std::trunc(512.0 / rate * tone_frequency), -1.0, 32767.0);
    tone_bin = static_cast<int16_t>(tone);
    // The tone test reads the bins on both sides of the tone bin.
    tone_in_spectrum = tone_bin >= 1 && tone_bin <= spectrum_bins - 2 ? 1 : 0;
    if (tone_in_spectrum == 0) {
        std::snprintf(text, sizeof text,
                      "WARNING: The 21.25 Hz calibration tone lies beyond the spectrum of 0 to %.1f Hz; "
                      "tone detection is off.\n",
                      top);
        warn(text);
    }
}

// Channels 0 to 7 as far as the board has them.
int16_t spectral_channel_count() {
    return static_cast<int16_t>(std::min<int>(spectral_channels, dt_channel_count()));
}

// The spectrum spans the two oldest kept buffers. In the run's first cycle
// only one exists, and a window half of zeros would feed the detectors'
// averages and warm-up counters a spectrum unlike every later one, so the
// passes wait for the second buffer.
// Samples per channel in one kept buffer: the board's buffer arrives in blocks
// of at most 16384 samples, so with more than 64 channels a kept buffer holds
// fewer than 256 samples of each channel.
int kept_samples_per_channel() {
    const uint32_t block = std::min<uint32_t>(dt_aggregate_size(), 16384);
    return dt_channel_count() != 0 ? static_cast<int>(block / dt_channel_count()) : 0;
}

// The 512-point window needs enough kept buffers behind it.
bool window_available() {
    const int per_buffer = kept_samples_per_channel();
    return per_buffer > 0 && dm_buffer_count() * per_buffer >= transform_size;
}

// Channel c's samples of a kept buffer, from zero volts, as floats, at most
// `room` of them; returns how many were taken.
int take_samples(const data_buffer* k, int16_t channel, int16_t zero, float* out, int room) {
    const int per_channel = static_cast<int>(k->header.samples_per_channel);
    const int16_t* samples = k->data + channel * per_channel;
    const int n = std::min(per_channel, room);
    for (int i = 0; i < n; ++i) {
        out[i] = static_cast<float>(sample_value(samples[i], zero));
    }
    return n;
}

int16_t* allocate_or_end(size_t count, const char* message) {
    auto* block = static_cast<int16_t*>(heap_alloc(count * sizeof(int16_t)));
    if (block == nullptr) {
        if (verbose) std::printf("%s", message);
        sp_end_run(1);
    }
    return block;
}

int16_t pass_result() {
    if (calibration_found) calibration_start = clock_seconds();
    return calibration_found;
}

}  // namespace

void sp_set_defaults() {
    calibration_recording = 0;
    band_recording = 0;
    buffers_to_average = 0;
    max_calibration_time = 0.0;
    std::memset(band_limits, 0, sizeof band_limits);
    band_count = 0;
    dsp_enabled = 0;
    calibration_found = 0;
    calibration_channel = 0;
    calibration_type = 0;
    calibration_start = 0;
    type2_end_count = 0;
    std::memset(band_bins, 0, sizeof band_bins);
    tone_bin = 0;
    tone_in_spectrum = 0;
    rsam_low_bin = 0;
    rsam_high_bin = 0;
    rsam_ratio_threshold = 0;
    rsam_level_threshold = 0;
    std::fill(weights, weights + transform_size, 1.0F);
    std::memset(monitor_bands, 0, sizeof monitor_bands);
    std::memset(event_bands, 0, sizeof event_bands);
    tone_counter = 0;
    burst_counter = 0;
    std::memset(fast_average, 0, sizeof fast_average);
    std::memset(slow_average, 0, sizeof slow_average);
    std::memset(burst_flag, 0, sizeof burst_flag);
    std::memset(burst_time, 0, sizeof burst_time);
    burst_count = 0;
    std::memset(rsam_slots, 0, sizeof rsam_slots);
    rsam_ring = 0;
    std::memset(rsam_counts, 0, sizeof rsam_counts);
    std::memset(rsam_reported, 0, sizeof rsam_reported);
    std::memset(band_sums, 0, sizeof band_sums);
    band_calls = 0;
    period_count = 0;
    sp_files_init();
}

void sp_set_calibration_recording(int16_t flag) { calibration_recording = flag; }

int16_t sp_calibration_recording() { return calibration_recording; }

void sp_set_band_recording(int16_t flag) { band_recording = flag; }

int16_t sp_band_recording() { return band_recording; }

void sp_set_buffers_to_average(int16_t count) { buffers_to_average = count; }

int16_t sp_buffers_to_average() { return buffers_to_average; }

void sp_set_max_calibration_time(double seconds) { max_calibration_time = seconds; }

double sp_max_calibration_time() { return max_calibration_time; }

int16_t sp_add_band(float low, float high) {
    if (band_count == spectral_bands) return 0;
    band_limits[2 * band_count] = low;
    band_limits[2 * band_count + 1] = high;
    ++band_count;
    return 1;
}

int16_t sp_band_count() { return band_count; }

const float* sp_band_limits() { return band_limits; }

void sp_set_dsp_enabled(int16_t flag) { dsp_enabled = flag; }

int16_t sp_dsp_enabled() { return dsp_enabled; }

void sp_start() {
    uint32_t blocksize = dt_channel_blocksize();
    if (blocksize != spectrum_bins) {
        char text[96];
        std::snprintf(text, sizeof text, "Exiting program\nChange input file ChannelBlockSize from %d to 256!\n",
                      static_cast<int>(blocksize));
        sp_stop(text);
    }
    rsam_input rsam;
    sp_read_rsam_input(&rsam);
    derive_bins(rsam, dt_channel_rate());
    std::fill(weights, weights + transform_size, 1.0F);
    // The period test divides by BuffersToAverage; a period below one buffer
    // is taken as one, and the files say so.
    if (band_recording && buffers_to_average < 1) {
        char text[120];
        std::snprintf(text, sizeof text,
                      "WARNING: BuffersToAverage %d cannot be used; every buffer makes a band record.\n",
                      buffers_to_average);
        warn(text);
        buffers_to_average = 1;
    }
    sp_create_band_files(buffers_to_average, band_limits);
}

void sp_take_windows(float* windows, int16_t channels) {
    const int16_t zero = dt_zero_offset();
    // The window of each channel is its samples of the oldest kept buffers:
    // two with 256 samples per channel, more when a kept buffer holds fewer.
    // Only the buffer last returned is in memory, so the walk takes every
    // channel's part of it before moving on: one walk for all channels.
    int filled = 0;
    for (data_buffer* k = dm_first_buffer(); k != nullptr && filled < transform_size; k = dm_next_buffer()) {
        int taken = 0;
        for (int16_t c = 0; c < channels; ++c)
            taken = take_samples(k, c, zero, windows + c * transform_size + filled, transform_size - filled);
        filled += taken;
    }
}

void sp_compute_spectrum(const float* window, int16_t* spectrum) {
    float output[transform_size];
    dsp_fft(window, weights, transform_size, output);
    for (int k = 0; k < spectrum_bins; ++k)
        spectrum[k] = to_int16(static_cast<int32_t>(std::trunc(static_cast<double>(output[k]) / 512.0)));
}

void sp_band_levels(const int16_t* spectrum, int16_t* levels) {
    for (int b = 0; b < spectral_bands; ++b) {
        const int16_t lo = band_bins[2 * b];
        const int16_t hi = band_bins[2 * b + 1];
        int16_t level = 0;
        for (int k = lo; k < hi; ++k) level = to_int16(level + spectrum[k]);
        if (hi > lo) level = to_int16(level / to_int16(hi - lo));
        levels[b] = level;
    }
}

int16_t sp_tone_detect(const int16_t* spectrum, const int16_t* levels) {
    if (tone_counter != warm_up_calls) ++tone_counter;
    int16_t sum = 0;
    for (int b = 0; b < spectral_bands; ++b) sum = to_int16(sum + levels[b]);
    int16_t average = to_int16(to_int16(1 + sum) / 16);
    if (average < 1) average = 1;
    if (tone_in_spectrum == 0) return 0;
    int16_t v = to_int16(to_int16(spectrum[tone_bin - 1] + spectrum[tone_bin]) + spectrum[tone_bin + 1]);
    if (to_int16(v / average) > tone_ratio && v > tone_level && tone_counter > tone_warm_up) {
        calibration_type = calibration_tone;
        return 1;
    }
    return 0;
}

int16_t sp_burst_detect(const int16_t* spectrum, int16_t channel) {
    int32_t s = 0;
    for (int k = burst_low_bin; k < burst_high_bin; ++k) s += spectrum[k];
    // Both averages take the new sum before the ratio test.
    int32_t& fast = fast_average[channel];
    int32_t& slow = slow_average[channel];
    fast = static_cast<int32_t>(fast + (static_cast<int64_t>(s) - fast) / 2);
    slow = static_cast<int32_t>(slow + (static_cast<int64_t>(s) - slow) / 10);
    if (slow < 1) slow = 1;
    if (burst_counter < warm_up_calls) {
        ++burst_counter;
        return 0;
    }
    int64_t now = clock_seconds();
    for (int j = 0; j < spectral_channels; ++j) {
        if (burst_flag[j] && now - burst_time[j] > burst_memory_seconds) {
            burst_flag[j] = 0;
            --burst_count;
        }
    }
    // Kept as the detector was designed, although with both averages updated
    // first the ratio can hardly reach 999.4: a step in the sums lifts the slow
    // average by a tenth of it at once, which holds the ratio near five. Only
    // a slow average resting at its floor of 1 under a large fast one gets there.
    if (t_find_channel(channel) == nullptr) return 0;
    if (static_cast<double>(fast) / static_cast<double>(slow) < burst_ratio) return 0;
    burst_time[channel] = clock_seconds();
    if (burst_flag[channel] == 0) {
        burst_flag[channel] = 1;
        ++burst_count;
    }
    if (burst_count < burst_channels_needed) return 0;
    burst_count = 0;
    std::memset(burst_flag, 0, sizeof burst_flag);
    calibration_type = calibration_burst;
    return 1;
}

void sp_rsam_count(const int16_t* spectrum, int16_t channel) {
    const int pos = channel + spectral_channels * rsam_ring;
    // The ring turns after the last channel of the pass: channel 7, or the
    // last one the board has when it has fewer, so that every channel always
    // compares with its own level of two passes before.
    if (channel == spectral_channel_count() - 1) rsam_ring = static_cast<int16_t>((rsam_ring + 1) % rsam_rings);
    const int old = (pos + spectral_channels) % rsam_slot_count;
    if (rsam_slots[old] == 0) rsam_slots[old] = 1;
    // An empty band (equal bins) has level 0 rather than a division by zero.
    uint16_t level = 0;
    if (rsam_high_bin > rsam_low_bin) {
        uint16_t sum = 0;
        for (int k = rsam_low_bin; k < rsam_high_bin; ++k) sum = static_cast<uint16_t>(sum + spectrum[k]);
        level = static_cast<uint16_t>(sum / static_cast<uint16_t>(rsam_high_bin - rsam_low_bin));
    }
    rsam_slots[pos] = level;
    // The level is unsigned, so both thresholds are compared as unsigned 16-bit values.
    const auto ratio = static_cast<uint16_t>(level / rsam_slots[old]);
    if (ratio >= static_cast<uint16_t>(rsam_ratio_threshold) && level > static_cast<uint16_t>(rsam_level_threshold)) {
        ++rsam_counts[channel];
        rsam_slots[(pos + 2 * spectral_channels) % rsam_slot_count] = rsam_jump_guard;
    }
}

void sp_record_bands(const int16_t* band_table) {
    if (band_calls != 0) {
        for (int i = 0; i < table_size; ++i) band_sums[i] += band_table[i];
    }
    band_calls = 1;
    ++period_count;
    if (period_count % buffers_to_average != 0) return;
    const int64_t now = clock_seconds();
    int16_t averages[table_size];
    for (int i = 0; i < table_size; ++i) {
        averages[i] = to_int16(band_sums[i] / buffers_to_average);
        band_sums[i] = 0;
    }
    int16_t jumps[spectral_channels];
    for (int c = 0; c < spectral_channels; ++c) jumps[c] = to_int16(rsam_counts[c] - rsam_reported[c]);
    sp_print_report(now, averages, jumps);
    sp_write_band_record(now, averages);
    std::memcpy(rsam_reported, rsam_counts, sizeof rsam_reported);
    period_count = 0;
}

int16_t sp_monitor() {
    if (calibration_recording == 0 && band_recording == 0) return pass_result();
    if (!window_available()) return pass_result();
    int16_t* spectrum = allocate_or_end(spectrum_bins, "could not allocate buffer space for r1 in mdsp\n");
    int16_t* levels = allocate_or_end(spectral_bands, "could not allocate buffer space for b1 in mdsp\n");
    const int16_t channels = spectral_channel_count();
    float windows[spectral_channels * transform_size];
    sp_take_windows(windows, channels);
    for (int16_t c = 0; c < channels; ++c) {
        sp_compute_spectrum(windows + c * transform_size, spectrum);
        sp_band_levels(spectrum, levels);
        sp_rsam_count(spectrum, c);
        std::memcpy(monitor_bands + c * spectral_bands, levels, spectral_bands * sizeof(int16_t));
        int16_t found = sp_burst_detect(spectrum, c);
        if (found == 0) found = sp_tone_detect(spectrum, levels);
        if (found != 0) {
            calibration_found = 1;
            calibration_channel = c;
            break;
        }
        calibration_found = 0;
    }
    s_draw_status();
    if (band_recording) sp_record_bands(monitor_bands);
    heap_free(spectrum);
    heap_free(levels);
    return pass_result();
}

void sp_event_pass() {
    if (band_recording == 0 || !window_available()) return;
    int16_t* spectrum = allocate_or_end(spectrum_bins, "could not allocate buffer space for r1 in mdsp\n");
    int16_t* levels = allocate_or_end(spectral_bands, "could not allocate buffer space for b1 in mdsp\n");
    const int16_t channels = spectral_channel_count();
    float windows[spectral_channels * transform_size];
    sp_take_windows(windows, channels);
    for (int16_t c = 0; c < channels; ++c) {
        sp_compute_spectrum(windows + c * transform_size, spectrum);
        sp_band_levels(spectrum, levels);
        std::memcpy(event_bands + c * spectral_bands, levels, spectral_bands * sizeof(int16_t));
    }
    sp_record_bands(event_bands);
    heap_free(spectrum);
    heap_free(levels);
}

int16_t sp_calibration_done() {
    const int64_t now = clock_seconds();
    if (calibration_type == calibration_tone) {
        if (now - calibration_start <= whole_seconds(max_calibration_time)) return 0;
    } else if (calibration_type == calibration_burst) {
        if (type2_end_count < burst_end_checks) {
            ++type2_end_count;
            return 0;
        }
        type2_end_count = 0;
    } else {
        if (verbose) std::printf("Error in spectral detector\n");
        sp_end_run(1);
    }
    calibration_found = 0;
    return 1;
}

int16_t sp_calibration_found() { return calibration_found; }

int16_t sp_calibration_channel() { return calibration_channel; }

int16_t sp_calibration_type() { return calibration_type; }

int16_t sp_tone_bin() { return tone_bin; }

const int16_t* sp_band_bins() { return band_bins; }

int16_t sp_rsam_low_bin() { return rsam_low_bin; }

int16_t sp_rsam_high_bin() { return rsam_high_bin; }

int16_t sp_tone_counter() { return tone_counter; }

int16_t sp_burst_counter() { return burst_counter; }

int16_t sp_burst_count() { return burst_count; }

int16_t sp_burst_flag(int16_t channel) { return burst_flag[channel]; }

int32_t sp_fast_average(int16_t channel) { return fast_average[channel]; }

int32_t sp_slow_average(int16_t channel) { return slow_average[channel]; }

void sp_set_burst_averages(int16_t channel, int32_t fast, int32_t slow) {
    fast_average[channel] = fast;
    slow_average[channel] = slow;
}

int16_t sp_rsam_count_of(int16_t channel) { return rsam_counts[channel]; }

const int16_t* sp_monitor_band_table() { return monitor_bands; }

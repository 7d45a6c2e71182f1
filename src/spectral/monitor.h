#pragma once
// The spectral monitor: spectra of channels 0 to 7, band levels, calibration
// detection, rsam counts and band recording.
#include <cstdint>

constexpr int spectral_channels = 8;
constexpr int spectral_bands = 16;
constexpr int spectrum_bins = 256;

// Calibration types.
constexpr int16_t calibration_tone = 1;
constexpr int16_t calibration_burst = 2;

void sp_set_defaults();
void sp_set_calibration_recording(int16_t flag);
int16_t sp_calibration_recording();
void sp_set_band_recording(int16_t flag);
int16_t sp_band_recording();
void sp_set_buffers_to_average(int16_t count);
int16_t sp_buffers_to_average();
void sp_set_max_calibration_time(double seconds);
double sp_max_calibration_time();
// Appends one (low, high) band; returns 0 when the table of 16 is full.
int16_t sp_add_band(float low, float high);
int16_t sp_band_count();
const float* sp_band_limits();  // 32 floats
void sp_set_dsp_enabled(int16_t flag);
int16_t sp_dsp_enabled();
void sp_start();
int16_t sp_monitor();
void sp_event_pass();
int16_t sp_calibration_done();
int16_t sp_calibration_found();
int16_t sp_calibration_channel();
int16_t sp_calibration_type();

// The steps of a pass. A window is 512 samples of a channel from zero volts,
// a spectrum 256 values, a level array 16, a band table 8 rows of 16.
// sp_take_windows fills the windows of channels 0 .. channels - 1 (512 floats
// each, one after the other) from the two oldest kept buffers.
void sp_take_windows(float* windows, int16_t channels);
void sp_compute_spectrum(const float* window, int16_t* spectrum);
void sp_band_levels(const int16_t* spectrum, int16_t* levels);
int16_t sp_tone_detect(const int16_t* spectrum, const int16_t* levels);
int16_t sp_burst_detect(const int16_t* spectrum, int16_t channel);
void sp_rsam_count(const int16_t* spectrum, int16_t channel);
void sp_record_bands(const int16_t* band_table);

// What the start-up derived and the detectors' state, for tests.
int16_t sp_tone_bin();
const int16_t* sp_band_bins();  // 32 bin numbers, low and high of each band
int16_t sp_rsam_low_bin();
int16_t sp_rsam_high_bin();
int16_t sp_tone_counter();
int16_t sp_burst_counter();
int16_t sp_burst_count();
int16_t sp_burst_flag(int16_t channel);
int32_t sp_fast_average(int16_t channel);
int32_t sp_slow_average(int16_t channel);
void sp_set_burst_averages(int16_t channel, int32_t fast, int32_t slow);
int16_t sp_rsam_count_of(int16_t channel);  // level jumps counted since the start
const int16_t* sp_monitor_band_table();

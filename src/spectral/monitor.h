#pragma once
// The spectral monitor: spectra of channels 0 to 7, band levels, calibration
// detection, rsam counts and band recording.
#include <cstdint>

constexpr int spectral_channels = 8;
constexpr int spectral_bands = 16;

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

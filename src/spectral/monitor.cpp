#include "spectral/monitor.h"

#include <cstring>

namespace {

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

int16_t sp_calibration_found() { return calibration_found; }

int16_t sp_calibration_channel() { return calibration_channel; }

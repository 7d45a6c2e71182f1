#pragma once
// The refined answer for an event file: onsets re-picked on the recorded
// samples and an iterative location from them in a layered model, beside the
// recorder's own trigger picks and half-space location, which stay as they
// are. The recorder's outputs and quakrec-locate make it with the same
// function from the same file, so they give the same answer.
//
// Onsets: every channel with a station position is conditioned (a 2-pole
// Butterworth high-pass at 1 Hz, which takes the offset and the microseism
// away and delays no onset) and picked (location/repicker.h) in a window set
// by its trigger, 3 s before to 1 s after the arrival pick, or, for a channel
// without an arrival, 1.5 s on either side of the P time the recorder's
// location predicts in the model. The first refined location is then taken
// as the prediction for every channel, which is picked again 1 s on either
// side of it, and the location made again from those onsets; a horizontal
// channel (any component but Z) is then also picked for S, 1 s on either side
// of the S time that origin predicts.
//
// Location: location/geiger.h, from the recorder's location when there is
// one, else below the station of the earliest onset at 5 km; station
// elevations from the station records (the station file's elevation field,
// metres; 0 without one), coordinates in the half-space locator's plane about
// the mean station position.
//
// ML: local_magnitude.h at the refined origin, each channel's window set by its
// refined onset, when the options hold responses.
#include <optional>
#include <string>
#include <vector>

#include "event_data.h"
#include "local_magnitude.h"
#include "location/geiger.h"
#include "location/velocity_model.h"

namespace qkexport {

struct refine_options {
    velocity_model model = vm_halfspace(6.5);
    std::vector<channel_response> responses;  // for ML; none: no ML
};

struct refined_pick {
    int channel_index = -1;  // into event_data::channels
    seismic_phase phase = seismic_phase::p;
    double time = 0.0;
    double uncertainty = 0.0;  // s
    double snr = 0.0;
    bool triggered = false;  // the channel has an arrival pick
    double residual = 0.0;   // s, of the refined origin
    bool used = false;       // in the refined origin
    double distance = 0.0;   // epicentral, km
    double azimuth = 0.0;    // from the epicentre, degrees
};

struct refined_origin {
    bool located = false;
    bool converged = false;
    double origin_time = 0.0;
    double latitude = 0.0;   // degrees north
    double longitude = 0.0;  // degrees east
    double depth = 0.0;      // km below sea level
    geiger_solution solution;  // errors, ellipse, RMS, gap, counts
    std::vector<refined_pick> picks;
    local_magnitude magnitude;  // ML at the refined origin, from the refined onsets
};

// The elevation of a station in km, 0 when its record holds none.
double station_elevation(const station_rec& station);

refined_origin refine_event(const event_data& event, const refine_options& options);

}  // namespace qkexport

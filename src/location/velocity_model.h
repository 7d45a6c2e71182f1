#pragma once
// A 1-D layered velocity model of flat layers, and the first-arrival travel
// times of P and S through it, with the derivatives an iterative locator needs.
//
// Depths are in km below the datum (sea level), positive down; a station's
// elevation is in km above it. The top layer reaches up without end, so that a
// station or a source above the first layer top sees the top layer's velocity;
// the last layer reaches down without end.
//
// Model file
// ----------
// Line-based text. '#' starts a comment (to the end of the line); blank lines
// are ignored; words are separated by blanks. Statements:
//
//   TOP_KM VP_KM_PER_S     one layer: the depth of its top and its P velocity.
//                          Layers in order of depth, tops strictly increasing.
//   vpvs RATIO             the P to S velocity ratio of every layer (> 1),
//                          given once. Default 1.73.
//
// Example (a crust over a mantle):
//   vpvs 1.73
//   0.0   5.8
//   4.0   6.1
//   20.0  6.7
//   35.0  8.0
//
// Any fault (a bad number, a velocity of 0 or below, a top not below the one
// before, a second vpvs, no layer at all) throws std::runtime_error
// "velocity model FILE, line N: what is wrong".
#include <string>
#include <vector>

enum class seismic_phase { p, s };

struct velocity_layer {
    double top;  // km below the datum
    double vp;   // km/s
};

struct velocity_model {
    std::vector<velocity_layer> layers;  // at least one, tops increasing
    double vpvs = 1.73;
};

// A first arrival: its time and how it changes with the epicentral distance
// and with the source depth (both in s/km).
struct travel_time {
    double time;
    double dt_ddistance;
    double dt_ddepth;
};

velocity_model vm_read_model(const std::string& file_name);

// One layer from the datum down: the model of the half-space locator.
velocity_model vm_halfspace(double vp, double vpvs = 1.73);

travel_time vm_travel_time(const velocity_model& model, seismic_phase phase, double distance, double source_depth,
                           double station_elevation);

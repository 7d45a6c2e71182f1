#pragma once
// The iterative least-squares (Geiger) locator of refined origins: P and S
// onsets with their uncertainties, travel times from a layered model, the
// hypocentre in the flat coordinates of the half-space locator (km east and
// north of the network reference point, depth in km below sea level).
//
// Each step linearises the travel times about the current hypocentre and
// solves the weighted normal equations (weights 1 / uncertainty^2) with a
// Levenberg-Marquardt damping that is relaxed while the misfit falls; the
// depth stays at or below sea level. An onset whose residual is more than four
// of its standard errors (its uncertainty together with the solution's spread)
// and over 0.2 s is left out, the worst first, while at least six remain.
//
// Uncertainties come from the covariance of the solution, scaled by the
// variance of the weighted residuals taken with 8 degrees of freedom of prior
// weight 1 (so that a few onsets that happen to agree do not shrink them to
// nothing): standard errors of the horizontal position (sqrt(var x + var y)),
// the depth and the origin time, and the 90 % confidence ellipse of the
// epicentre (semi-axes for chi-square 4.605 with 2 degrees of freedom, the
// azimuth of the major one clockwise from north).
#include <vector>

#include "location/velocity_model.h"

struct geiger_observation {
    int station = 0;  // any number that tells stations apart
    double x = 0.0;   // km east
    double y = 0.0;   // km north
    double elevation = 0.0;  // km above sea level
    seismic_phase phase = seismic_phase::p;
    double time = 0.0;         // seconds from any common reference
    double uncertainty = 0.1;  // s, > 0
};

struct geiger_start {
    double x = 0.0;
    double y = 0.0;
    double depth = 5.0;
    double origin = 0.0;  // on the observations' time reference
};

struct geiger_solution {
    bool located = false;    // enough onsets, and the equations could be solved
    bool converged = false;  // the last step moved less than a metre and a tenth of a millisecond
    bool depth_held = false; // the times do not tell the depth, which stays where the iterations left it (no error)
    int iterations = 0;
    double x = 0.0;
    double y = 0.0;
    double depth = 0.0;
    double origin = 0.0;
    double rms = 0.0;  // of the residuals of the onsets used, s
    double horizontal_error = 0.0;  // km, one standard error
    double depth_error = 0.0;       // km
    double time_error = 0.0;        // s
    double x_error = 0.0;           // km
    double y_error = 0.0;
    double ellipse_major = 0.0;     // km, 90 %
    double ellipse_minor = 0.0;
    double ellipse_azimuth = 0.0;   // degrees from north, 0 .. 180
    double gap = 360.0;             // largest azimuth without a station used, degrees
    int phases_used = 0;
    int stations_used = 0;
    std::vector<double> residuals;  // per observation: observed - computed, s
    std::vector<bool> used;
};

constexpr int geiger_min_phases = 4;

geiger_solution gl_locate(const velocity_model& model, const std::vector<geiger_observation>& observations,
                          const geiger_start& start);

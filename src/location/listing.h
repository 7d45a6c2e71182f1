#pragma once
// The location listing: the newest location as one fixed-column line under a
// column header, for the log and the screen.
#include <cstdio>
#include <optional>
#include <string>

#include "foundation/time_utils.h"
#include "location/geiger.h"

void l_print_location(FILE* stream);

// The refined origin's line, which the log gets after the listing above: the
// origin time as the listing gives it, the epicentre, the depth in km below
// sea level, ML when known, the number of onsets used, the RMS residual, the
// horizontal and depth standard errors (km), the 90 % ellipse (semi-axes in
// km, azimuth of the major one), the azimuthal gap and the stations used:
// "REFINED Oct  1 2020 00:02:22.523  33.078 N  115.625 W     8.21 ML 2.3 12 0.08  0.4  0.9 ELLIPSE 1.1 0.6 123 GAP  78 STATIONS 12\n",
// with " NOT CONVERGED" before the newline when the iterations did not settle.
std::string l_refined_listing(epoch_time origin_time, double latitude, double longitude, const geiger_solution& s,
                              std::optional<double> magnitude);

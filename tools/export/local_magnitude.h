#pragma once
// The local magnitude ML of an event from the channels whose response is
// known: each channel's samples from 1 s before its P onset (or before the P
// time predicted from the origin) to 30 s after it, corrected for the
// instrument to ground velocity and turned into the trace of a standard
// Wood-Anderson seismometer (natural period 0.8 s, damping 0.7,
// magnification 2080) in the frequency domain; its largest absolute value A in
// mm gives the station magnitude with the distance correction of Hutton and
// Boore (1987) for southern California:
//   ML = log10(A) + 1.110 log10(r / 100) + 0.00189 (r - 100) + 3.0,
// r the hypocentral distance in km (at least 1). The network ML is the median
// of the station magnitudes, its spread their standard deviation. Channels of
// any component count (the relation was made on horizontals). A channel whose
// window is cut off at its board's full scale (an extreme of 2047 counts or
// more held over consecutive samples) gives no station magnitude.
//
// A channel takes the response of the StationXML channel with its station
// name, its network (the first two characters of the station record's) and
// its component as the last character of the channel code; the response
// applies to the event file's samples (board codes from their zero level).
#include <optional>
#include <vector>

#include "event_data.h"
#include "stationxml.h"

namespace qkexport {

struct station_magnitude {
    int channel_index = -1;
    double amplitude_mm = 0.0;  // Wood-Anderson, zero to peak
    double distance_km = 0.0;   // hypocentral
    double magnitude = 0.0;
};

struct local_magnitude {
    bool known = false;
    double magnitude = 0.0;
    double spread = 0.0;
    std::vector<station_magnitude> stations;
};

// The hypocentre and, per channel (index into event.channels), its P onset when
// known; the response of each channel from `responses`.
struct magnitude_source {
    double origin_time = 0.0;
    double latitude = 0.0;
    double longitude = 0.0;
    double depth = 0.0;
    std::vector<std::optional<double>> onsets;  // per channel
    double p_velocity = 6.0;                    // for channels without an onset
};

// The Wood-Anderson station magnitude of an amplitude in mm at r km.
double hutton_boore_magnitude(double amplitude_mm, double hypocentral_km);

const channel_response* response_of(const channel_data& channel, const std::vector<channel_response>& responses);

local_magnitude measure_local_magnitude(const event_data& event, const std::vector<channel_response>& responses,
                                        const magnitude_source& source);

}  // namespace qkexport

#pragma once
// SEED stream codes of a recorder channel, one rule for every output (the
// continuous archive, the exports, what later serves the data):
// - network: the station record's network code cut to the two characters a
//   SEED network code holds ("OBSV" gives "OB"), upper case; "XX" when the
//   record has none;
// - station: the station name (at most five characters), upper case;
// - location: empty;
// - channel: band code from the sampling rate (band_code), instrument code
//   'H' (high-gain seismometer), orientation code the component letter upper
//   case ('X' for a component that is no letter or digit); empty when no rate
//   is known.
#include <string>

#include "recording/records.h"

namespace outputs {

struct seed_stream {
    std::string network;
    std::string station;
    std::string location;
    std::string channel;
    std::string text() const;  // "OB.ABC..EHZ"
};

// SEED band code of a short-period sensor (corner period below 10 s):
//   rate >= 1000 'G', >= 250 'D', >= 80 'E', >= 10 'S', > 1 'M',
//   >= 0.5 'L', >= 0.05 'V', >= 0.005 'U', else 'R'.
char band_code(double rate);

seed_stream seed_stream_of(const station_id_rec& id, double rate);

}  // namespace outputs

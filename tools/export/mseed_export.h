#pragma once
// miniSEED (SEED 2.4 data records) of a file's samples: one trace per channel
// and run of joined data records, big-endian, sequence numbers counting up
// through the whole output. Samples are 32-bit counts with the zero level
// removed, Steim-2 compressed by default (or plain 32-bit integers), in
// records of 4096 bytes by default (or 512).
#include <cstdint>
#include <vector>

#include "event_data.h"

namespace qkexport {

enum class mseed_encoding { steim2, int32 };

struct mseed_options {
    int record_length = 4096;  // 512 or 4096
    mseed_encoding encoding = mseed_encoding::steim2;
};

struct mseed_summary {
    int traces = 0;
    int records = 0;
    int64_t samples = 0;
};

// The miniSEED bytes; throws export_error when the file holds no samples.
std::vector<uint8_t> export_mseed(const event_data& event, const mseed_options& options,
                                  mseed_summary* summary = nullptr);

}  // namespace qkexport

#pragma once
// miniSEED 2 records of a stream as the outputs write them: Steim-2,
// big-endian, quality D, on the stream codes of outputs/streams.h. The
// archive writes them to its day files, the SeedLink server to its clients.
#include <libmseed.h>

#include <cstdint>
#include <vector>

#include "outputs/streams.h"

namespace outputs {

class record_packer {
public:
    record_packer();
    ~record_packer();
    record_packer(const record_packer&) = delete;
    record_packer& operator=(const record_packer&) = delete;

    // Packs the samples of a run, the first at `start`, into records of
    // record_length bytes appended to `out`: whole records only, or with
    // flush also the rest as a shorter record. `sequence` is the record
    // number of the first record, and afterwards that of the next (1 again
    // after 999999). Returns how many samples were packed.
    int64_t pack(const seed_stream& stream, double start, double rate, int record_length, int32_t& sequence,
                 const std::vector<int32_t>& samples, bool flush, std::vector<char>& out);

private:
    MSRecord* msr_ = nullptr;
};

}  // namespace outputs

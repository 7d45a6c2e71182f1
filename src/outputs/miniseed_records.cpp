/*
 * Packs runs of samples into miniSEED records through libmseed, with one MSRecord kept for the
 * packer's life and refilled at each call. pack() lends it the caller's samples, collect_record
 * appends the finished records to the caller's buffer, and the caller keeps the sequence number
 * between calls. As the record is shared state, a packer serves one call at a time.
 */
#include "outputs/miniseed_records.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

namespace outputs {

namespace {

constexpr int32_t last_sequence_number = 999999;

void collect_record(char* record, int length, void* handler_data) {
    auto* bytes = static_cast<std::vector<char>*>(handler_data);
    bytes->insert(bytes->end(), record, record + length);
}

// Cuts a code to 10 characters, so that the zeroed field keeps its terminator.
void copy_code(char (&field)[11], const std::string& code) {
    std::memset(field, 0, sizeof field);
    std::memcpy(field, code.data(), std::min(code.size(), sizeof field - 1));
}

}  // namespace

record_packer::record_packer() : msr_(msr_init(nullptr)) {
    if (msr_ == nullptr) throw std::runtime_error("out of memory for a miniSEED record");
}

record_packer::~record_packer() { msr_free(&msr_); }

int64_t record_packer::pack(const seed_stream& stream, double start, double rate, int record_length, int32_t& sequence,
                            const std::vector<int32_t>& samples, bool flush, std::vector<char>& out) {
    if (samples.empty()) return 0;
    copy_code(msr_->network, stream.network);
    copy_code(msr_->station, stream.station);
    copy_code(msr_->location, stream.location);
    copy_code(msr_->channel, stream.channel);
    msr_->dataquality = 'D';
    // From seconds to libmseed's ticks of a microsecond: 2.5 becomes 2500000.
    msr_->starttime = static_cast<hptime_t>(std::llround(start * HPTMODULUS));
    msr_->samprate = rate;
    msr_->reclen = record_length;
    msr_->encoding = DE_STEIM2;
    msr_->byteorder = 1;
    msr_->sequence_number = sequence;
    // msr_pack does not write to the samples.
    msr_->datasamples = const_cast<int32_t*>(samples.data());
    msr_->numsamples = static_cast<int64_t>(samples.size());
    msr_->sampletype = 'i';
    int64_t packed = 0;
    const int records = msr_pack(msr_, collect_record, &out, &packed, flush ? 1 : 0, 0);
    // Takes the borrowed samples back before anything can throw; msr_free in the destructor would
    // otherwise free memory that belongs to the caller's vector.
    msr_->datasamples = nullptr;
    msr_->numsamples = 0;
    if (records < 0) throw std::runtime_error("cannot pack the samples of " + stream.text() + " as miniSEED");
    // Without a finished record the caller's number stays as it was; 1000000 wraps to 1.
    if (records > 0) sequence = msr_->sequence_number > last_sequence_number ? 1 : msr_->sequence_number;
    return packed;
}

}  // namespace outputs

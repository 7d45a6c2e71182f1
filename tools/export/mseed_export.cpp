/*
 * Packs the runs of an event's channels into one stream of miniSEED records. For a run with
 * samples, export_mseed fills a fresh libmseed record header, and msr_pack hands the finished
 * records one at a time to collect_record, which appends them to a shared byte vector. The
 * sequence number is carried from run to run, so the runs must be packed one after another.
 */
#include "mseed_export.h"

#include <libmseed.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qkexport {

namespace {

// What collect_record reaches through libmseed's untyped handler pointer; the byte vector belongs
// to export_mseed.
struct packed_output {
    std::vector<uint8_t>* bytes;
    int records;
};

void collect_record(char* record, int length, void* handler_data) {
    auto* out = static_cast<packed_output*>(handler_data);
    out->bytes->insert(out->bytes->end(), record, record + length);
    ++out->records;
}

// Keeps at most 10 characters, so the zeroed field still ends in a null.
void copy_code(char (&field)[11], const std::string& code) {
    std::memset(field, 0, sizeof field);
    std::memcpy(field, code.data(), std::min(code.size(), sizeof field - 1));
}

}  // namespace

std::vector<uint8_t> export_mseed(const event_data& event, const mseed_options& options, mseed_summary* summary) {
    if (options.record_length != 512 && options.record_length != 4096) {
        throw export_error("record length " + std::to_string(options.record_length) + " is neither 512 nor 4096");
    }
    std::vector<uint8_t> bytes;
    packed_output out{&bytes, 0};
    mseed_summary totals;
    int32_t sequence = 1;
    for (const channel_data& channel : event.channels) {
        for (const trace_run& run : channel.runs) {
            if (run.samples.empty()) {
                continue;
            }
            MSRecord* msr = msr_init(nullptr);
            if (msr == nullptr) {
                throw export_error("out of memory for a miniSEED record");
            }
            copy_code(msr->network, channel.codes.network);
            copy_code(msr->station, channel.codes.station);
            copy_code(msr->location, channel.codes.location);
            copy_code(msr->channel, channel.codes.channel);
            msr->dataquality = 'D';
            // libmseed counts time in whole microseconds, so 1.5 s becomes 1500000.
            msr->starttime = static_cast<hptime_t>(std::llround(run.grid_start() * HPTMODULUS));
            msr->samprate = run.rate;
            msr->reclen = options.record_length;
            msr->encoding = options.encoding == mseed_encoding::steim2 ? DE_STEIM2 : DE_INT32;
            msr->byteorder = 1;
            msr->sequence_number = sequence;
            // libmseed only reads the samples; they stay ours.
            std::vector<int32_t> samples = run.samples;
            msr->datasamples = samples.data();
            msr->numsamples = static_cast<int64_t>(samples.size());
            msr->sampletype = 'i';
            int64_t packed = 0;
            // The 1 before the last argument flushes, so the final, partly filled record is
            // written as well.
            const int records = msr_pack(msr, collect_record, &out, &packed, 1, 0);
            sequence = msr->sequence_number;
            // msr_free would free the samples too, but they belong to the vector. Both calls come
            // before the check below, so a throw leaks nothing.
            msr->datasamples = nullptr;
            msr_free(&msr);
            // A short count is an error as well as a negative result, so a trace is never cut off
            // silently.
            if (records < 0 || packed != static_cast<int64_t>(samples.size())) {
                throw export_error("cannot pack the samples of " + channel.codes.text() + " as miniSEED");
            }
            ++totals.traces;
            totals.samples += packed;
        }
    }
    if (totals.traces == 0) {
        throw export_error(event.path + ": no samples to export");
    }
    totals.records = out.records;
    if (summary != nullptr) {
        *summary = totals;
    }
    return bytes;
}

}  // namespace qkexport

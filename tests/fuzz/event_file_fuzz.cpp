// The tools' event-file reader on any bytes: every sound record is handed
// back whole, the first fault is reported at the offset of its record, and
// printing what was read (every field and every sample) never reads past it.
#include <span>
#include <string>

#include "eventfile_reader.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const qkfile::read_result result = qkfile::read_bytes(std::span<const uint8_t>(data, size));
    fuzz::require(result.size == size, "the reader does not count the file's bytes");
    size_t end = 0;
    for (const qkfile::record& r : result.records) {
        fuzz::require(r.offset == end, "records that do not follow each other");
        fuzz::require(r.bytes.size() == static_cast<size_t>(r.tag.record_length), "a record not read whole");
        end = r.offset + sizeof(record_tag) + r.bytes.size() + r.samples.size() * sizeof(int16_t);
        qkfile::format_record(r, true);
        qkfile::field_value(r, "station");
        for (int c = -1; c <= r.channel_count(); ++c) {
            std::span<const int16_t> samples = r.channel(c);
            fuzz::require(samples.empty() || samples.size() == static_cast<size_t>(r.samples_per_channel()),
                          "a channel of another length than the record's samples per channel");
        }
    }
    fuzz::require(end <= size, "records past the end of the file");
    if (result.error) {
        fuzz::require(result.error->offset == end, "a fault away from the end of the last sound record");
        qkfile::format_fault(*result.error);
    } else {
        fuzz::require(end == size, "a file read as sound with bytes left over");
    }
    return 0;
}

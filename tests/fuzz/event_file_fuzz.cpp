// The tools' event-file reader on any bytes: every whole record is handed
// back, a fault that ends the reading lies where the whole records end, faults
// of order and content lie at records that were read, and printing what was
// read (every field and every sample) never reads past it. The same bytes are
// read as the index INDEX.@@@ too.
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
    fuzz::require(result.ok() == !result.error.has_value(), "faults without a first fault");
    for (const qkfile::fault& f : result.faults) {
        fuzz::require(f.offset <= end, "a fault beyond the records read");
        qkfile::format_fault(f);
    }
    if (!result.faults.empty() && qkfile::ends_reading(result.faults.back().kind)) {
        fuzz::require(result.faults.back().offset == end, "the reading ended away from the end of the last record");
    } else {
        fuzz::require(end == size, "a file read to its end with bytes left over");
    }

    const qkfile::index_result index = qkfile::read_index_bytes(std::span<const uint8_t>(data, size));
    fuzz::require(index.index.has_value() == (size >= sizeof(index_rec)), "an index read from too few bytes");
    if (index.index) {
        qkfile::format_index(*index.index);
    }
    for (const qkfile::fault& f : index.faults) {
        fuzz::require(f.offset <= sizeof(index_rec), "an index fault beyond the index");
    }
    return 0;
}

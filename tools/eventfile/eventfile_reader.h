#pragma once
// Reads the tagged-record files QUAKREC writes (event, calibration, free-run,
// station and spectral band files) and checks their structure: the framing of
// every record, then the order of the records and the fields their layout
// fixes. Also reads the daily index INDEX.@@@. Safe on any bytes: every length
// is checked against what is left before it is used, so a damaged file gives a
// fault with its offset, never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "recording/event_writer.h"
#include "recording/records.h"

namespace qkfile {

#pragma pack(push, 1)

// The header record of a spectral .fft file (record 31).
struct band_header_rec {
    int16_t channel_count;      // 8
    int16_t band_count;         // 16
    char station_names[48];     // four characters per channel, blank-separated
    int16_t buffers_to_average;
    int16_t zero66;
    float band_limits[32];      // low and high limit of each band, Hz
};
static_assert(sizeof(band_header_rec) == 184);
static_assert(offsetof(band_header_rec, station_names) == 4);
static_assert(offsetof(band_header_rec, buffers_to_average) == 52);
static_assert(offsetof(band_header_rec, band_limits) == 56);

// One averaged band record of a spectral .fft file (record 32).
struct band_levels_rec {
    int16_t channel_count;      // 8
    int16_t band_count;         // 16
    int32_t time;               // whole seconds since 1970
    int16_t levels[128];        // channel 0 bands 0..15, then channel 1 ...
};
static_assert(sizeof(band_levels_rec) == 264);
static_assert(offsetof(band_levels_rec, levels) == 8);

#pragma pack(pop)

// Record length of a type the reader knows, or -1.
int32_t known_record_length(int record_id);
// Name of a known type ("pick_rec"), or nullptr.
const char* record_name(int record_id);

enum class fault_kind {
    cannot_open,       // also anything that is not a regular file
    bad_sync,
    bad_machine,
    unknown_record,
    bad_record_length,
    bad_data_length,
    truncated_tag,
    truncated_record,
    truncated_data,
    incomplete,        // empty, or no data record after the header
    misplaced_record,  // a record where the file's layout has no place for it
    out_of_order,      // arrivals out of time order
    data_gap,          // a data record that does not begin where the one before ended
    bad_value,         // a field the layout fixes, or a count that disagrees with the records
};

struct fault {
    fault_kind kind;
    std::size_t offset;   // of the tag of the faulty record (0 for cannot_open)
    std::string message;  // "tag sync is 0x41, not 'S'" ...
};

// Nothing after such a fault can be read: the file cannot be opened, or its
// next record is damaged or cut off.
bool ends_reading(fault_kind kind);
// What a kill leaves: a file that ends inside a record, or before its first
// data record. Everything before the cut is whole.
bool is_cut(fault_kind kind);

template <typename T>
struct record_id_of;
template <> struct record_id_of<station_id_rec> { static constexpr int value = station_id_rec_id; };
template <> struct record_id_of<station_rec> { static constexpr int value = station_rec_id; };
template <> struct record_id_of<mux_data_rec> { static constexpr int value = mux_data_rec_id; };
template <> struct record_id_of<unnamed_rec7> { static constexpr int value = unnamed_rec7_id; };
template <> struct record_id_of<pick_rec> { static constexpr int value = pick_rec_id; };
template <> struct record_id_of<location_rec> { static constexpr int value = location_rec_id; };
template <> struct record_id_of<unnamed_rec20> { static constexpr int value = unnamed_rec20_id; };
template <> struct record_id_of<channel_trigger_rec> { static constexpr int value = channel_trigger_rec_id; };
template <> struct record_id_of<trigger_params_rec> { static constexpr int value = trigger_params_rec_id; };
template <> struct record_id_of<event_params_rec> { static constexpr int value = event_params_rec_id; };
template <> struct record_id_of<recorder_rec> { static constexpr int value = recorder_rec_id; };
template <> struct record_id_of<digitizer_rec> { static constexpr int value = digitizer_rec_id; };
template <> struct record_id_of<unnamed_rec30> { static constexpr int value = unnamed_rec30_id; };
template <> struct record_id_of<band_header_rec> { static constexpr int value = band_header_rec_id; };
template <> struct record_id_of<band_levels_rec> { static constexpr int value = band_levels_rec_id; };

// One tagged record as it lies in the file.
struct record {
    std::size_t offset = 0;        // of its tag
    record_tag tag{};
    std::vector<uint8_t> bytes;    // the record, tag.record_length bytes
    std::vector<int16_t> samples;  // mux_data_rec only: channel-major, as written

    int id() const { return tag.record_id; }

    // The record as its struct, when it is of that type.
    template <typename T>
    std::optional<T> get() const {
        if (id() != record_id_of<T>::value || bytes.size() != sizeof(T)) {
            return std::nullopt;
        }
        T value;
        std::memcpy(&value, bytes.data(), sizeof value);
        return value;
    }
    // The record as its struct; throws std::logic_error when it is another type.
    template <typename T>
    T as() const {
        std::optional<T> value = get<T>();
        if (!value) {
            throw std::logic_error("record at offset " + std::to_string(offset) + " is not of the requested type");
        }
        return *value;
    }

    std::optional<station_rec> station() const { return get<station_rec>(); }
    std::optional<mux_data_rec> mux_data() const { return get<mux_data_rec>(); }
    std::optional<pick_rec> pick() const { return get<pick_rec>(); }
    std::optional<location_rec> location() const { return get<location_rec>(); }
    std::optional<channel_trigger_rec> channel_trigger() const { return get<channel_trigger_rec>(); }
    std::optional<trigger_params_rec> trigger_params() const { return get<trigger_params_rec>(); }
    std::optional<event_params_rec> event_params() const { return get<event_params_rec>(); }
    std::optional<recorder_rec> recorder() const { return get<recorder_rec>(); }
    std::optional<digitizer_rec> digitizer() const { return get<digitizer_rec>(); }
    std::optional<band_header_rec> band_header() const { return get<band_header_rec>(); }
    std::optional<band_levels_rec> band_levels() const { return get<band_levels_rec>(); }

    // Data records: channel count and samples per channel (0 for others) and
    // the samples of one channel (empty when out of range).
    int channel_count() const;
    int samples_per_channel() const;
    std::span<const int16_t> channel(int index) const;
};

struct read_result {
    std::vector<record> records;  // every whole record, in file order
    std::vector<fault> faults;    // every fault, in file order
    std::optional<fault> error;   // the first of the faults
    std::size_t size = 0;         // bytes in the file
    bool ok() const { return faults.empty(); }
};

using record_visitor = std::function<void(const record&)>;
using fault_reporter = std::function<void(const fault&)>;

// Reads the records one after the other and hands every whole record to
// visit and every fault to report, in file order. A fault of order or content
// is reported and the reading goes on; it stops at a fault that ends_reading.
void scan(std::span<const uint8_t> bytes, const record_visitor& visit, const fault_reporter& report);
// The same for a file on disk, read record by record: a length that runs past
// the end of the file is a cut, never an allocation of that length. Only a
// regular file is read; anything else gives a cannot_open fault. Returns the
// size of the file.
std::size_t scan_file(const std::string& path, const record_visitor& visit, const fault_reporter& report);

read_result read_bytes(std::span<const uint8_t> bytes);
read_result read_file(const std::string& path);

// INDEX.@@@, the date and the daily sequence number of the day's last file,
// is told by its name.
bool is_index_name(const std::string& path);
struct index_result {
    std::optional<index_rec> index;  // when the file holds its 20 bytes
    std::vector<fault> faults;
    std::size_t size = 0;
    bool ok() const { return faults.empty(); }
};
index_result read_index_bytes(std::span<const uint8_t> bytes);
index_result read_index_file(const std::string& path);
// Every field of the index, as format_record prints a record.
std::string format_index(const index_rec& index);

// A field of a record by name and value, as the reader prints it.
struct field {
    std::string name;
    std::string value;
};
std::vector<field> describe(const record& r);
// Value of the named field ("station", "start_time"), or nullopt.
std::optional<std::string> field_value(const record& r, const std::string& name);

// "1991-03-15 12:34:56.789 UTC"; empty for times no calendar can show.
std::string utc_text(double seconds);

// The tag line, every field, for data records a summary line and, with
// with_samples, the samples of each channel.
std::string format_record(const record& r, bool with_samples);
std::string format_fault(const fault& f);

}  // namespace qkfile

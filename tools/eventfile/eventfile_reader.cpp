/*
 * Walks a file of tagged records, hands each whole record to a visitor, reports faults, and turns
 * records into text. scan and scan_file wrap memory or a file in a byte_source for scan_source,
 * which checks tag, lengths and data before it calls the visitor; layout_check then judges the
 * record's place and values against those before it. A framing fault ends the walk, as the next
 * tag can no longer be found, while a layout fault does not. read_bytes and read_file gather the
 * same walk into a read_result. The index has no tags and goes through check_index instead. The
 * printing half works from a record's raw bytes and tables of field offsets.
 */
#include "eventfile_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string_view>
#include <utility>

#include "foundation/time_field.h"

namespace qkfile {

namespace {

// The message for a cut tag spells this size out as 12, so the two have to change together.
constexpr std::size_t tag_size = sizeof(record_tag);
// Fits an int16_t and is exact in float and double, so one constant serves the comparisons at
// every width below.
constexpr int32_t no_data_number = -32767;
// Fits an int32_t and is exact in a double, so == finds it both in the 32-bit time fields and in
// the double ones.
constexpr int32_t no_data_time = -2147472000;

// One row per record id. The length counts the record's own bytes, without the tag before it and
// without the samples that follow a mux_data_rec.
struct known_type {
    int id;
    const char* name;
    int32_t length;
};

// Lengths come from the record layouts, not from the dictionary the writer
// uses, so that a wrong length on either side shows as a fault.
constexpr known_type known_types[] = {
    {station_id_rec_id, "station_id_rec", sizeof(station_id_rec)},
    {record_tag_id, "record_tag", sizeof(record_tag)},
    {station_rec_id, "station_rec", sizeof(station_rec)},
    {mux_data_rec_id, "mux_data_rec", sizeof(mux_data_rec)},
    {unnamed_rec7_id, "record_7", sizeof(unnamed_rec7)},
    {pick_rec_id, "pick_rec", sizeof(pick_rec)},
    {location_rec_id, "location_rec", sizeof(location_rec)},
    {unnamed_rec20_id, "record_20", sizeof(unnamed_rec20)},
    {channel_trigger_rec_id, "channel_trigger_rec", sizeof(channel_trigger_rec)},
    {trigger_params_rec_id, "trigger_params_rec", sizeof(trigger_params_rec)},
    {event_params_rec_id, "event_params_rec", sizeof(event_params_rec)},
    {recorder_rec_id, "recorder_rec", sizeof(recorder_rec)},
    {digitizer_rec_id, "digitizer_rec", sizeof(digitizer_rec)},
    {unnamed_rec30_id, "record_30", sizeof(unnamed_rec30)},
    {band_header_rec_id, "band_header_rec", sizeof(band_header_rec)},
    {band_levels_rec_id, "band_levels_rec", sizeof(band_levels_rec)},
};

// The result points into the constant table and stays valid for the whole run; an id without a row
// gives nullptr.
const known_type* find_type(int id) {
    for (const known_type& t : known_types) {
        if (t.id == id) {
            return &t;
        }
    }
    return nullptr;
}

// Printable ASCII comes out in quotes, the rest as two hex digits: 0x53 gives 'S' and a zero byte
// gives 0x00. The parameter is unsigned, so callers holding a plain char cast it first; otherwise
// a byte above 0x7F could arrive as a negative number.
std::string char_text(unsigned char c) {
    char out[8];
    if (c >= 0x20 && c < 0x7F) {
        std::snprintf(out, sizeof out, "'%c'", c);
    } else {
        std::snprintf(out, sizeof out, "0x%02x", c);
    }
    return out;
}

fault make_fault(fault_kind kind, std::size_t offset, std::string message) {
    return fault{kind, offset, std::move(message)};
}

// Has text for ids without a row too, so a message can be built for them without a null check.
std::string type_text(int id) {
    const char* name = record_name(id);
    return name ? std::string(name) : "record " + std::to_string(id);
}

// Reads a T from a place that need not be aligned for it, which is why it copies instead of
// casting the pointer. The bytes are taken in the machine's own order.
template <typename T>
T load(const std::vector<uint8_t>& bytes, std::size_t offset) {
    T value{};
    // An offset too near the end leaves the value at zero instead of reading past the buffer.
    if (offset + sizeof value <= bytes.size()) {
        std::memcpy(&value, bytes.data() + offset, sizeof value);
    }
    return value;
}

}  // namespace

// Takes -1 for an unknown id because no record length is negative; scan_source tests for exactly
// that.
int32_t known_record_length(int record_id) {
    const known_type* t = find_type(record_id);
    return t ? t->length : -1;
}

const char* record_name(int record_id) {
    const known_type* t = find_type(record_id);
    return t ? t->name : nullptr;
}

// A record that is not a mux_data_rec counts as having no channels, which makes channel() return
// an empty span for it.
int record::channel_count() const {
    std::optional<mux_data_rec> mux = mux_data();
    return mux ? mux->channel_count : 0;
}

int record::samples_per_channel() const {
    std::optional<mux_data_rec> mux = mux_data();
    return mux ? mux->samples_per_channel : 0;
}

// Samples lie channel after channel, not interleaved: with 3 channels of 100 samples, channel 2 is
// samples 200 to 299. The span points into this record's samples, so it must not outlive the
// record or a change to that vector.
std::span<const int16_t> record::channel(int index) const {
    const int count = channel_count();
    const int per_channel = samples_per_channel();
    // Negative values have to be turned away before the casts below, which would make huge sizes
    // of them.
    if (index < 0 || index >= count || per_channel <= 0) {
        return {};
    }
    const std::size_t first = static_cast<std::size_t>(index) * static_cast<std::size_t>(per_channel);
    // The counts come from the record's bytes and the samples are a separate vector, so a record
    // filled by other means than scan_source may hold fewer samples than it claims.
    if (first + static_cast<std::size_t>(per_channel) > samples.size()) {
        return {};
    }
    return std::span<const int16_t>(samples).subspan(first, static_cast<std::size_t>(per_channel));
}

// These are the kinds scan_source passes to stop(). A new way of stopping there needs its kind
// added here, or callers would take the records for a complete reading.
bool ends_reading(fault_kind kind) {
    switch (kind) {
    case fault_kind::cannot_open:
    case fault_kind::bad_sync:
    case fault_kind::bad_machine:
    case fault_kind::unknown_record:
    case fault_kind::bad_record_length:
    case fault_kind::bad_data_length:
    case fault_kind::truncated_tag:
    case fault_kind::truncated_record:
    case fault_kind::truncated_data:
        return true;
    default:
        return false;
    }
}

// An incomplete file counts as cut although ends_reading is false for it: its bytes ended cleanly
// between two records, only too early.
bool is_cut(fault_kind kind) {
    return kind == fault_kind::truncated_tag || kind == fault_kind::truncated_record ||
           kind == fault_kind::truncated_data || kind == fault_kind::incomplete;
}

namespace {

// ---- Layout --------------------------------------------------------------

// Event, calibration and free-run files: the header records once each in this
// order, then the station and channel trigger records, the data records, the
// arrival picks, the coda durations and at most one location. Station files
// hold station records only; band files a band header, then band records (a
// restart in the same hour appends another header).
constexpr int header_ids[] = {recorder_rec_id, digitizer_rec_id, trigger_params_rec_id, event_params_rec_id};
// Has to equal the number of entries in header_ids. It is the end of the search in take_recorded,
// and header_next_ reaching it means that no header record is due any more.
constexpr int header_size = 4;

// The enumerators stand in file order. layout_check compares them with < and takes their maximum,
// so a new part has to go in at its place in the file.
enum class part { header, stations, channel_triggers, data, arrivals, durations, location };

const char* part_name(part p) {
    switch (p) {
    case part::header: return "header";
    case part::stations: return "station records";
    case part::channel_triggers: return "channel trigger records";
    case part::data: return "data records";
    case part::arrivals: return "arrival picks";
    case part::durations: return "coda durations";
    case part::location: return "location";
    }
    return "";
}

// value_text writes this kind and the next as plain 50 and 2, so a change here has to be made
// there as well.
constexpr int16_t arrival_kind = 50;
constexpr int16_t duration_kind = 2;
constexpr int16_t magnitude_flag = 99;

// A field that fills its whole width has no terminating zero, so the width bounds the search. Four
// bytes holding A, B, 0, 0 give "AB"; A, B, C, D give all four letters.
std::string fixed_text(const char* field, std::size_t width) {
    std::size_t n = 0;
    while (n < width && field[n] != '\0') {
        ++n;
    }
    return std::string(field, n);
}

// The component is a single char, passed as a field of width 1 so that a zero byte adds nothing to
// the text.
std::string station_text(const station_id_rec& id) {
    return fixed_text(id.network, sizeof id.network) + " " + fixed_text(id.station, sizeof id.station) + " " +
           fixed_text(&id.component, 1);
}

// A number in a fault's message: "%.6g" for amounts, "%.3f" for times.
std::string printed(const char* format, double value) {
    // A very large value under "%.3f" can need over 300 digits; snprintf then cuts the text to 63
    // characters instead of overrunning.
    char out[64];
    std::snprintf(out, sizeof out, format, value);
    return out;
}

// Judges records by what came before them. take() has to see every record once and in file order,
// and finish() comes after the last. It reports and carries on: a misplaced record still moves the
// state forward, so that one slip does not bring a fault for each record behind it.
class layout_check {
public:
    explicit layout_check(const fault_reporter& report) : report_(report) {}

    // The first record settles the family for the whole file. The count goes up before the record
    // is judged, so records_ is 1 while the first one is handled, which take_band relies on.
    void take(const record& r) {
        if (records_++ == 0) {
            family_ = family_of(r.id());
        }
        switch (family_) {
        case family::station:
            if (r.id() != station_rec_id) {
                misplaced(r, type_text(r.id()) + " does not belong in a station file");
            }
            break;
        case family::band:
            take_band(r);
            break;
        case family::recorded:
            take_recorded(r);
            break;
        }
    }

    // At the end of a file read to its end.
    void finish(std::size_t size) {
        // Reached only when scan_source came to the end of the bytes. After a framing fault it
        // returns earlier, so a cut file is not called incomplete as well.
        if (records_ == 0) {
            report_(make_fault(fault_kind::incomplete, 0, "empty file"));
        } else if (family_ == family::recorded && reached_ < part::data) {
            // The offset is the file's size, the place where the missing record would have begun.
            // Station and band files have no such minimum beyond their first record.
            report_(make_fault(fault_kind::incomplete, size, "the file ends before its first data record"));
        }
    }

private:
    enum class family { station, band, recorded };

    // A file is told by its first record.
    static family family_of(int id) {
        if (id == station_rec_id) {
            return family::station;
        }
        // A levels record in first place also makes a band file, so that take_band can name the
        // missing header instead of each record failing the event file rules.
        if (id == band_header_rec_id || id == band_levels_rec_id) {
            return family::band;
        }
        // An id that fits no kind of file ends up here too, and take_recorded then reports it.
        return family::recorded;
    }

    // The offset is that of the record's tag, as in the faults of scan_source, so both lead to the
    // same place in the file.
    void misplaced(const record& r, std::string message) {
        report_(make_fault(fault_kind::misplaced_record, r.offset, std::move(message)));
    }
    void bad_value(const record& r, std::string message) {
        report_(make_fault(fault_kind::bad_value, r.offset, std::move(message)));
    }

    // Both band records carry the two counts, so they are checked in one place after the type is
    // known. A band header may come at any point; only a file that begins without one is at fault.
    void take_band(const record& r) {
        int16_t channels = 0;
        int16_t bands = 0;
        if (std::optional<band_header_rec> header = r.band_header()) {
            channels = header->channel_count;
            bands = header->band_count;
        } else if (std::optional<band_levels_rec> levels = r.band_levels()) {
            // take() has already counted this record, so 1 means that it is the file's first.
            if (records_ == 1) {
                misplaced(r, "band_levels_rec where the band_header_rec belongs");
            }
            channels = levels->channel_count;
            bands = levels->band_count;
        } else {
            misplaced(r, type_text(r.id()) + " does not belong in a band file");
            return;
        }
        // describe prints 16 bands and 8 rows of levels whatever the counts say, so other counts
        // would make its output misleading.
        if (channels != 8 || bands != 16) {
            bad_value(r, type_text(r.id()) + " holds " + std::to_string(channels) + " channels and " +
                             std::to_string(bands) + " bands, not 8 and 16");
        }
    }

    // Until a recorder_rec has been seen, or when its kind is none of the three letters, the text
    // names all three possibilities.
    std::string file_text() const {
        const char kind = recorder_ ? recorder_->kind : '\0';
        return kind == 'e'   ? "an event file"
               : kind == 'c' ? "a calibration file"
               : kind == 'f' ? "a free-run file"
                             : "an event, calibration or free-run file";
    }

    // Takes one record of an event, calibration or free-run file: header records go to
    // take_header, others are placed by body_part. A record gets at most one fault about its
    // place; then the mark moves on, and its values are checked even when the place was wrong.
    void take_recorded(const record& r) {
        const int* header_end = header_ids + header_size;
        // The distance from the start of header_ids is the record's slot, 0 to 3; reaching the end
        // means that it is no header record.
        const int* in_header = std::find(header_ids, header_end, r.id());
        if (in_header != header_end) {
            take_header(r, static_cast<int>(in_header - header_ids));
            return;
        }
        // A type without a place in this family, such as a band record, is reported and leaves the
        // state as it was.
        std::optional<part> body = body_part(r);
        if (!body) {
            misplaced(r, type_text(r.id()) + " does not belong in " + file_text());
            return;
        }
        if (header_next_ < header_size) {
            misplaced(r, type_text(r.id()) + " where the header's " + type_text(header_ids[header_next_]) +
                             " belongs");
            // Treats the header as finished, so a gap in it is reported once and not again for
            // each body record. After recorder_rec and digitizer_rec alone, a first station_rec is
            // told that trigger_params_rec belongs there, and the second one passes.
            header_next_ = header_size;
        } else if (*body < reached_) {
            misplaced(r, body_text(r) + " after the " + part_name(reached_));
        } else if (*body == part::location && reached_ == part::location) {
            // The other parts may hold many records, so being at the same part again is a fault
            // for the location only.
            misplaced(r, "a second location_rec");
        }
        // The mark never goes back. With a station record between two data records, the station
        // record is reported and the data record after it is not.
        reached_ = std::max(reached_, *body);
        if (std::optional<channel_trigger_rec> trigger = r.channel_trigger()) {
            if (trigger->state < 0 || trigger->state > 2) {
                bad_value(r, "channel trigger state " + std::to_string(trigger->state) +
                                 " is none of 0 (idle), 1 (triggered), 2 (declared the event)");
            }
        } else if (std::optional<mux_data_rec> mux = r.mux_data()) {
            take_data(r, *mux);
        } else if (std::optional<pick_rec> pick = r.pick()) {
            take_pick(r, *pick);
        } else if (std::optional<location_rec> location = r.location()) {
            take_location(r, *location);
        }
    }

    // The slot is the record's index in header_ids. Say recorder_rec has come and
    // trigger_params_rec (slot 2) follows: header_next_ is 1, so the fault names digitizer_rec as
    // due, and header_next_ becomes 3. A digitizer_rec after that has slot 1, below 3, and is
    // reported as coming after trigger_params_rec.
    void take_header(const record& r, int slot) {
        if (reached_ > part::header) {
            misplaced(r, type_text(r.id()) + " after the header");
        } else if (slot < header_next_) {
            // A slot below header_next_ means header_next_ is at least 1, so the index minus one
            // is valid. A repeated header record lands here as well.
            misplaced(r, type_text(r.id()) + " after the header's " + type_text(header_ids[header_next_ - 1]));
        } else if (slot > header_next_) {
            // Here header_next_ is below a slot of at most 3, so it is a valid index.
            misplaced(r, type_text(r.id()) + " where the header's " + type_text(header_ids[header_next_]) +
                             " belongs");
        }
        header_next_ = std::max(header_next_, slot + 1);
        // The first recorder_rec counts for the whole file. A later one is reported for its place
        // by the tests above, but its values are not checked and do not replace the event id that
        // take_location compares with.
        if (std::optional<recorder_rec> recorder = r.recorder(); recorder && !recorder_) {
            recorder_ = recorder;
            if (recorder->x != 'x') {
                bad_value(r, "recorder_rec begins with " + char_text(static_cast<unsigned char>(recorder->x)) +
                                 ", not 'x'");
            }
            if (recorder->kind != 'e' && recorder->kind != 'c' && recorder->kind != 'f') {
                bad_value(r, "file kind " + char_text(static_cast<unsigned char>(recorder->kind)) +
                                 " is none of 'e' (event), 'c' (calibration), 'f' (free run)");
            }
        }
    }

    // Gives the part a body record belongs to, or nothing when its type has no place after the
    // header.
    static std::optional<part> body_part(const record& r) {
        switch (r.id()) {
        case station_rec_id: return part::stations;
        case channel_trigger_rec_id: return part::channel_triggers;
        case mux_data_rec_id: return part::data;
        // The id has just been matched, so pick() holds a value. A pick of unknown kind is filed
        // with the arrivals, which lets it through to take_pick, where the kind itself is
        // reported.
        case pick_rec_id: return r.pick()->kind == duration_kind ? part::durations : part::arrivals;
        case location_rec_id: return part::location;
        default: return std::nullopt;
        }
    }

    // Picks are named by their kind because two parts share the record type; a pick of another
    // kind falls back to the type's name.
    static std::string body_text(const record& r) {
        if (std::optional<pick_rec> pick = r.pick()) {
            if (pick->kind == duration_kind) {
                return "coda duration";
            }
            if (pick->kind == arrival_kind) {
                return "arrival pick";
            }
        }
        return type_text(r.id());
    }

    // Checks a data record by itself, then against the first data record for its shape, then
    // against the one before for its time. rate_ok and start_ok keep a value already reported from
    // causing further faults in the later comparisons.
    void take_data(const record& r, const mux_data_rec& mux) {
        if (mux.sample_type != 's') {
            bad_value(r, "sample type " + char_text(static_cast<unsigned char>(mux.sample_type)) + ", not 's'");
        }
        // The rate is a divisor further down, so zero, negative, infinite and NaN rates all have
        // to be sorted out here.
        const bool rate_ok = std::isfinite(mux.rate) && mux.rate > 0.0f;
        if (!rate_ok) {
            bad_value(r, "sampling rate " + printed("%.6g", mux.rate) + " is not a positive number");
        }
        // Only zero needs a test: scan_source stops at a negative count before the record gets
        // this far.
        if (mux.channel_count == 0) {
            bad_value(r, "data record without channels");
        }
        const bool start_ok = std::isfinite(mux.start_time) && mux.start_time != static_cast<double>(no_data_time);
        if (!start_ok) {
            bad_value(r, "data record without a start time");
        }
        // Comparing with the first record and not the previous one gives one fault for one odd
        // record: counts of 8, 4, 8 are reported at the 4 only.
        if (first_data_) {
            if (mux.channel_count != first_data_->channel_count) {
                bad_value(r, std::to_string(mux.channel_count) + " channels where the first data record has " +
                                 std::to_string(first_data_->channel_count));
            }
            // If the first record's rate was unusable there is nothing to compare with, and no
            // later rate is held against it.
            if (rate_ok && data_rate_ok_ && mux.rate != first_data_->rate) {
                bad_value(r, "sampling rate " + printed("%.6g", mux.rate) + " where the first data record has " +
                                 printed("%.6g", first_data_->rate));
            }
        } else {
            first_data_ = mux;
            data_rate_ok_ = rate_ok;
        }
        // Every buffer begins where the one before ended; within half a
        // sample, as time stamps and rates are rounded.
        if (previous_end_ && start_ok) {
            // Positive when time is missing between the records, negative when they overlap.
            const double gap = mux.start_time - previous_end_->time;
            // For example, 100 samples at 50 per second from 10.0 end at 12.0 with a tolerance of
            // 0.01. A next start of 12.005 passes; 12.5 is reported as 0.5 s after the end.
            if (std::fabs(gap) > previous_end_->tolerance) {
                report_(make_fault(fault_kind::data_gap, r.offset,
                                   "data record begins " + printed("%.6g", std::fabs(gap)) + " s " +
                                       (gap > 0 ? "after" : "before") + " the end of the one before"));
            }
        }
        // Cleared before it is set again, so that after a record without a usable rate or start
        // the next one is not measured against an older end.
        previous_end_.reset();
        if (rate_ok && start_ok) {
            // One sample period per sample, so the end is where the next sample would fall. The
            // tolerance comes from this record's rate, not from that of the record it is later
            // compared with.
            previous_end_ = data_end{mux.start_time + mux.samples_per_channel / static_cast<double>(mux.rate),
                                     0.5 / static_cast<double>(mux.rate)};
        }
    }

    // Arrivals are remembered, because the durations and the location that come later are checked
    // against them.
    void take_pick(const record& r, const pick_rec& pick) {
        if (pick.kind == arrival_kind) {
            // The first arrival has no predecessor; without the empty test it would be compared
            // with the initial 0.0 and a time before 1970 would be reported. Equal times pass.
            if (!arrival_ids_.empty() && pick.time < last_arrival_time_) {
                report_(make_fault(fault_kind::out_of_order, r.offset,
                                   "arrival at " + printed("%.3f", pick.time) +
                                       " is earlier than the arrival before it (" +
                                       printed("%.3f", last_arrival_time_) + ")"));
            }
            // Kept even when the arrival was out of order, so each is compared with its direct
            // neighbour: times 5, 3, 4 give one fault, at the 3.
            last_arrival_time_ = pick.time;
            arrival_ids_.push_back(pick.id);
        } else if (pick.kind == duration_kind) {
            // Counts the record even if its value is bad, since the location is compared with the
            // number of duration records.
            ++durations_;
            if (!(std::isfinite(pick.time) && pick.time > 0.0)) {
                bad_value(r, "coda duration " + printed("%.6g", pick.time) + " s is not a positive number of seconds");
            }
            // Looks among the arrivals seen so far, comparing the id byte by byte. The spare field
            // and whatever follows a terminating zero in the names have to agree too.
            const bool has_arrival =
                std::any_of(arrival_ids_.begin(), arrival_ids_.end(), [&pick](const station_id_rec& id) {
                    return std::memcmp(&id, &pick.id, sizeof id) == 0;
                });
            if (!has_arrival) {
                bad_value(r, "coda duration of " + station_text(pick.id) + " without an arrival pick of its channel");
            }
        } else {
            // A pick of unknown kind enters neither count, so take_location does not expect it in
            // its totals.
            bad_value(r, "pick kind " + std::to_string(pick.kind) + " is neither 50 (arrival) nor 2 (coda duration)");
        }
    }

    void take_location(const record& r, const location_rec& location) {
        // Without a recorder_rec there is no event id to compare with, and its absence has been
        // reported as a fault of place.
        if (recorder_ && location.event_id != recorder_->event_id) {
            bad_value(r, "location of event " + std::to_string(location.event_id) + " in the file of event " +
                             std::to_string(recorder_->event_id));
        }
        const int arrivals = static_cast<int>(arrival_ids_.size());
        // The three fields should hold the same number. The loop ends at the first mismatch, so
        // one wrong total does not bring three faults.
        for (int16_t used : {location.arrivals68, location.arrivals70, location.arrivals72}) {
            if (used != arrivals) {
                bad_value(r, "location counts " + std::to_string(used) + " arrivals, the file holds " +
                                 std::to_string(arrivals) + " arrival picks");
                break;
            }
        }
        // The duration counts and the magnitude flag are set only when
        // durations exist.
        const bool flagged = location.magnitude_flag == magnitude_flag;
        // Flag and durations have to agree both ways: a flag of 99 with no durations is a fault,
        // and so is any other flag with 2 durations.
        if (flagged != (durations_ > 0)) {
            bad_value(r, flagged ? "location with a duration magnitude, the file holds no coda durations"
                                 : "location without a duration magnitude, the file holds " +
                                       std::to_string(durations_) + " coda durations");
            // With the flag and the durations at odds, comparing the counts as well would only
            // report the same disagreement again.
            return;
        }
        // Counts are compared only for a flagged location. Without the flag, the two fields are
        // not looked at.
        for (int16_t counted : {location.durations80, location.durations82}) {
            if (flagged && counted != durations_) {
                bad_value(r, "location counts " + std::to_string(counted) + " coda durations, the file holds " +
                                 std::to_string(durations_));
                break;
            }
        }
    }

    // Where the last data record ended, and how far from it the next may begin.
    struct data_end {
        double time;
        // Half a sample in seconds: 0.005 at 100 samples per second.
        double tolerance;
    };

    // A reference, not a copy: the reporter has to live as long as this object. scan_source keeps
    // the object as a local, within the lifetime of its own argument.
    const fault_reporter& report_;
    std::size_t records_ = 0;
    // The value here is only a placeholder until the first take() sets it.
    family family_ = family::recorded;
    int header_next_ = 0;  // index into header_ids of the header record due next
    part reached_ = part::header;
    std::optional<recorder_rec> recorder_;
    std::optional<mux_data_rec> first_data_;
    bool data_rate_ok_ = false;
    // Empty before the first data record and after one whose end cannot be worked out.
    std::optional<data_end> previous_end_;
    // Repeats are kept, since the size of this list is the arrival count a location is checked
    // against.
    std::vector<station_id_rec> arrival_ids_;
    double last_arrival_time_ = 0.0;
    int durations_ = 0;
};

// ---- Reading -------------------------------------------------------------

// Where the bytes come from, in file order: memory, or a file read as it goes.
class byte_source {
public:
    virtual ~byte_source() = default;
    // The whole size, not what is left to read. scan_source asks once and keeps its own position.
    virtual std::size_t size() const = 0;
    // The next count bytes; false when they cannot all be read.
    virtual bool read(void* out, std::size_t count) = 0;
};

// Borrows the caller's bytes; they must stay in place while the source is in use.
class memory_source : public byte_source {
public:
    explicit memory_source(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    std::size_t size() const override { return bytes_.size(); }
    bool read(void* out, std::size_t count) override {
        // position_ never passes the size, so the subtraction cannot wrap, whereas position_ +
        // count could. A refused read copies nothing and leaves the position alone.
        if (count > bytes_.size() - position_) {
            return false;
        }
        std::memcpy(out, bytes_.data() + position_, count);
        position_ += count;
        return true;
    }

private:
    std::span<const uint8_t> bytes_;
    std::size_t position_ = 0;
};

struct file_closer {
    // unique_ptr calls its deleter only for a non-null pointer, so fclose is never given null.
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using file_handle = std::unique_ptr<std::FILE, file_closer>;

// Owns the open file and closes it when destroyed. The size was taken at opening; if the file
// shrinks afterwards, a read comes up short and returns false.
class file_source : public byte_source {
public:
    file_source(file_handle file, std::size_t size) : file_(std::move(file)), size_(size) {}
    std::size_t size() const override { return size_; }
    bool read(void* out, std::size_t count) override { return std::fread(out, 1, count, file_.get()) == count; }

private:
    file_handle file_;
    std::size_t size_;
};

// Meant for a file already found not to be regular, so a regular one would also end at the last
// line.
const char* file_type_text(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISFIFO(mode)) return "a pipe";
    if (S_ISSOCK(mode)) return "a socket";
    return "no file";
}

// Only a regular file is read. The open does not wait (a pipe without a
// writer would hold it), and the type is judged on what was opened.
file_handle open_regular(const std::string& path, std::size_t& size, std::optional<fault>& failed) {
    // O_CLOEXEC keeps the descriptor from being inherited by a program that this process starts.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
        failed = make_fault(fault_kind::cannot_open, 0, "cannot open " + path + ": " + std::strerror(errno));
        return nullptr;
    }
    struct stat status {};
    std::string refusal;
    // An empty refusal means that nothing has failed so far. The test of the type depends on fstat
    // having filled in the status, hence the else.
    if (::fstat(descriptor, &status) != 0) {
        refusal = std::strerror(errno);
    } else if (!S_ISREG(status.st_mode)) {
        refusal = "not a regular file (" + std::string(file_type_text(status.st_mode)) + ")";
    }
    // On success the FILE takes over the descriptor and fclose closes both. On any failure the
    // descriptor still belongs to this function and has to be closed below.
    std::FILE* file = refusal.empty() ? ::fdopen(descriptor, "rb") : nullptr;
    if (file == nullptr) {
        if (refusal.empty()) {
            // errno has to be read before the close, which may change it.
            refusal = std::strerror(errno);
        }
        ::close(descriptor);
        failed = make_fault(fault_kind::cannot_open, 0, "cannot read " + path + ": " + refusal);
        return nullptr;
    }
    // Set on success only; on failure the caller's size keeps its value and failed holds the
    // reason.
    size = static_cast<std::size_t>(status.st_size);
    return file_handle(file);
}

// Each turn reads one record: tag, body, then samples. position stays at the start of the tag
// until the turn is over, so a fault anywhere in the record carries the tag's offset. Lengths are
// checked against the bytes left before memory is taken for them, so a false length cannot ask for
// more than the file's size. An empty file skips the loop and is reported by finish().
void scan_source(byte_source& source, const record_visitor& visit, const fault_reporter& report) {
    layout_check layout(report);
    const std::size_t size = source.size();
    std::size_t position = 0;
    auto stop = [&](fault_kind kind, std::string message) { report(make_fault(kind, position, std::move(message))); };
    auto unreadable = [&] { stop(fault_kind::cannot_open, "cannot read past offset " + std::to_string(position)); };
    while (position < size) {
        const std::size_t left = size - position;
        uint8_t at[tag_size];
        // Near the end this reads just what is left, so the rest of the array stays unset and must
        // not be looked at.
        if (!source.read(at, std::min(left, tag_size))) {
            return unreadable();
        }
        // A wrong sync says more than a short tail, so it is looked at first.
        if (at[0] != 'S') {
            return stop(fault_kind::bad_sync, "tag sync is " + char_text(at[0]) + ", not 'S'");
        }
        // The second byte exists only if two were left. A tail of one byte 'S' is therefore a cut
        // tag with 1 of 12 bytes, while a tail of 'X' is a bad sync.
        if (left >= 2 && at[1] != '6') {
            return stop(fault_kind::bad_machine, "tag machine code is " + char_text(at[1]) + ", not '6'");
        }
        if (left < tag_size) {
            return stop(fault_kind::truncated_tag, "file ends inside a tag (" + std::to_string(left) + " of 12 bytes)");
        }
        record r;
        r.offset = position;
        std::memcpy(&r.tag, at, tag_size);
        const int id = r.tag.record_id;
        const int32_t length = r.tag.record_length;
        const int32_t data_length = r.tag.data_length;
        const int32_t expected = known_record_length(id);
        // The tag's own length is not used to step over an unknown record; the walk ends here.
        if (expected < 0) {
            return stop(fault_kind::unknown_record, "unknown record id " + std::to_string(id));
        }
        // Past this test the length equals a sizeof from the table, so it is not negative and
        // converts to size_t unchanged.
        if (length != expected) {
            return stop(fault_kind::bad_record_length, "record length " + std::to_string(length) +
                                                           " does not match the " + std::to_string(expected) +
                                                           " bytes of a " + type_text(id));
        }
        const std::size_t record_bytes = static_cast<std::size_t>(length);
        // At least a whole tag was left, so the subtraction cannot wrap. The test for the samples
        // below depends on this one in the same way.
        if (left - tag_size < record_bytes) {
            return stop(fault_kind::truncated_record, "file ends inside the " + type_text(id) + " (" +
                                                          std::to_string(left - tag_size) + " of " +
                                                          std::to_string(length) + " bytes)");
        }
        r.bytes.resize(record_bytes);
        if (!source.read(r.bytes.data(), record_bytes)) {
            return unreadable();
        }

        // Stays 0 for every type but mux_data_rec, so the steps after the branch need no case of
        // their own for records without samples.
        int64_t wanted = 0;
        if (id == mux_data_rec_id) {
            // The id matches and the body has its full length, so mux_data() holds a value.
            const mux_data_rec mux = *r.mux_data();
            // Has to come before the product: -2 channels of -5 samples would give a plausible 20
            // bytes.
            if (mux.channel_count < 0 || mux.samples_per_channel < 0) {
                return stop(fault_kind::bad_data_length, "negative channel count " +
                                                             std::to_string(mux.channel_count) +
                                                             " or samples per channel " +
                                                             std::to_string(mux.samples_per_channel));
            }
            // Worked out in 64 bits, as the product can pass the 32-bit range. 8 channels of 500
            // samples need 8000 bytes. Once it equals the tag's data length it is back within 32
            // bits.
            wanted = int64_t{mux.channel_count} * int64_t{mux.samples_per_channel} * 2;
            if (data_length != wanted) {
                return stop(fault_kind::bad_data_length,
                            "data length " + std::to_string(data_length) + " does not match " +
                                std::to_string(mux.channel_count) + " channels x " +
                                std::to_string(mux.samples_per_channel) + " samples x 2 = " +
                                std::to_string(wanted) + " bytes");
            }
        } else if (data_length != 0) {
            return stop(fault_kind::bad_data_length, "data length " + std::to_string(data_length) + " after a " +
                                                         type_text(id) + ", which carries no data");
        }
        const std::size_t data_bytes = static_cast<std::size_t>(wanted);
        if (left - tag_size - record_bytes < data_bytes) {
            return stop(fault_kind::truncated_data, "file ends inside the data of the " + type_text(id) + " (" +
                                                        std::to_string(left - tag_size - record_bytes) + " of " +
                                                        std::to_string(data_bytes) + " bytes)");
        }
        // A data record may have no samples at all; then nothing is read and the vector stays
        // empty. The byte count is a multiple of 2, so halving it loses nothing.
        if (data_bytes > 0) {
            r.samples.resize(data_bytes / 2);
            if (!source.read(r.samples.data(), data_bytes)) {
                return unreadable();
            }
        }
        // The visitor runs before the layout check, so callers have the record in hand when a
        // fault about it arrives. The record lives for this turn only; a visitor that wants to
        // keep it has to copy it.
        visit(r);
        layout.take(r);
        position += tag_size + record_bytes + data_bytes;
    }
    layout.finish(size);
}

// Runs a reading with callbacks that store what they are given. The error is the first fault in
// order of reporting, which may be a mere layout fault and not the one that ended the reading; the
// full list tells.
read_result collect(const std::function<std::size_t(const record_visitor&, const fault_reporter&)>& reading) {
    read_result result;
    result.size = reading([&](const record& r) { result.records.push_back(r); },
                          [&](const fault& f) { result.faults.push_back(f); });
    if (!result.faults.empty()) {
        result.error = result.faults.front();
    }
    return result;
}

}  // namespace

void scan(std::span<const uint8_t> bytes, const record_visitor& visit, const fault_reporter& report) {
    memory_source source(bytes);
    scan_source(source, visit, report);
}

// Returns the file's size even if the walk stopped early. A 0 can mean an empty file or one that
// could not be opened, and only the reported fault tells them apart.
std::size_t scan_file(const std::string& path, const record_visitor& visit, const fault_reporter& report) {
    std::size_t size = 0;
    std::optional<fault> failed;
    file_handle file = open_regular(path, size, failed);
    if (!file) {
        report(*failed);
        return 0;
    }
    // The source now owns the file and closes it on return.
    file_source source(std::move(file), size);
    scan_source(source, visit, report);
    return size;
}

// The records hold copies of their bytes and samples, so the result does not depend on the
// caller's buffer afterwards.
read_result read_bytes(std::span<const uint8_t> bytes) {
    return collect([bytes](const record_visitor& visit, const fault_reporter& report) {
        scan(bytes, visit, report);
        return bytes.size();
    });
}

read_result read_file(const std::string& path) {
    // Capturing the path by reference is enough, as collect runs the function before it returns.
    return collect([&path](const record_visitor& visit, const fault_reporter& report) {
        return scan_file(path, visit, report);
    });
}

// ---- The index -----------------------------------------------------------

bool is_index_name(const std::string& path) {
    // Looks at the last path component only and ignores case, so "data/index.@@@" is accepted.
    const std::size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    constexpr std::string_view index_name = "INDEX.@@@";
    // The lengths have to agree first, because std::equal walks index_name for as many characters
    // as the name has.
    return name.size() == index_name.size() &&
           std::equal(name.begin(), name.end(), index_name.begin(), [](char a, char b) {
               // toupper is undefined for negative values other than EOF, hence the cast. Only the
               // given name is raised, since index_name is in capitals already.
               return std::toupper(static_cast<unsigned char>(a)) == b;
           });
}

namespace {

// The first bytes of the index (at most its 20) and the size of its file.
index_result check_index(std::span<const uint8_t> head, std::size_t size) {
    // The caller supplies the smaller of size and 20 bytes in head, while size is that of the
    // whole file. Bad values are reported but still leave the index in the result; only a file
    // that is too short gives none.
    index_result result;
    result.size = size;
    auto add = [&result](fault_kind kind, std::size_t offset, std::string message) {
        result.faults.push_back(make_fault(kind, offset, std::move(message)));
    };
    if (size < sizeof(index_rec)) {
        if (size == 0) {
            add(fault_kind::incomplete, 0, "empty file");
        } else {
            add(fault_kind::truncated_record, 0,
                "file ends inside the index (" + std::to_string(size) + " of 20 bytes)");
        }
        return result;
    }
    index_rec index;
    std::memcpy(&index, head.data(), sizeof index);
    result.index = index;
    // Day and month are tested separately, so day 31 passes in every month.
    if (index.day < 1 || index.day > 31) {
        add(fault_kind::bad_value, offsetof(index_rec, day), "day " + std::to_string(index.day) + " is not 1 to 31");
    }
    if (index.month < 1 || index.month > 12) {
        add(fault_kind::bad_value, offsetof(index_rec, month),
            "month " + std::to_string(index.month) + " is not 1 to 12");
    }
    // 0 to 35 are the positions in the digits and letters format_index prints from.
    if (index.seq_high < 0 || index.seq_high > 35) {
        add(fault_kind::bad_value, offsetof(index_rec, seq_high),
            "high sequence digit " + std::to_string(index.seq_high) + " is not 0 to 35");
    }
    // Here -1 is allowed as well: format_index shows it as no file number yet.
    if (index.seq_low < -1 || index.seq_low > 35) {
        add(fault_kind::bad_value, offsetof(index_rec, seq_low),
            "low sequence digit " + std::to_string(index.seq_low) + " is not -1 to 35");
    }
    // Reported at offset 20, the first byte too many. The index before it is still used.
    if (size > sizeof index) {
        add(fault_kind::bad_value, sizeof index,
            std::to_string(size - sizeof index) + " bytes after the 20 of the index");
    }
    return result;
}

}  // namespace

index_result read_index_bytes(std::span<const uint8_t> bytes) {
    // first() must not be asked for more bytes than the span has, hence the minimum.
    return check_index(bytes.first(std::min(bytes.size(), sizeof(index_rec))), bytes.size());
}

index_result read_index_file(const std::string& path) {
    std::size_t size = 0;
    std::optional<fault> failed;
    file_handle file = open_regular(path, size, failed);
    if (!file) {
        index_result result;
        result.faults.push_back(*failed);
        return result;
    }
    std::vector<uint8_t> head(std::min(size, sizeof(index_rec)));
    // For an empty file this compares 0 with 0 and goes on, so that check_index can report the
    // file as empty.
    if (std::fread(head.data(), 1, head.size(), file.get()) != head.size()) {
        index_result result;
        result.faults.push_back(make_fault(fault_kind::cannot_open, 0, "cannot read " + path));
        return result;
    }
    return check_index(head, size);
}

// ---- Printing ----------------------------------------------------------

std::string utc_text(double seconds) {
    // Beyond a few hundred thousand years the calendar has nothing to say.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 1e13) {
        return "";
    }
    // Rounds to milliseconds before splitting, so the carry reaches the seconds: 1.9996 becomes
    // 2000 ms and prints as 2.000, never as 1.1000. The limit above keeps the product well within
    // 64 bits.
    const long long milliseconds = std::llround(seconds * 1000.0);
    long long whole = milliseconds / 1000;
    long long fraction = milliseconds % 1000;
    // Division rounds toward zero, so times before 1970 need a borrow. For -0.25 the parts are 0
    // and -250, which become -1 and 750: 23:59:59.750 on 31 December 1969.
    if (fraction < 0) {
        fraction += 1000;
        whole -= 1;
    }
    const std::time_t t = static_cast<std::time_t>(whole);
    std::tm tm{};
    if (gmtime_r(&t, &tm) == nullptr) {
        return "";
    }
    char out[64];
    std::snprintf(out, sizeof out, "%04lld-%02d-%02d %02d:%02d:%02d.%03lld UTC", 1900LL + tm.tm_year, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
    return out;
}

namespace {

// Says how bytes are loaded and also how they are worded. i32 and seconds both load four bytes,
// and f64, epoch and pick_time eight, but they differ in their text and in which value means no
// data.
enum class kind { chr, chars, i8, i16, hex16, i32, seconds, f32, f64, epoch, pick_time, pick_kind, file_kind };

// The offset counts from the start of the record's body, not from its tag. The count matters to
// chars only.
struct field_layout {
    const char* name;
    int offset;
    kind k;
    int count;
};

template <typename T>
std::string shortest(T value) {
    char out[64];
    // Without a precision, to_chars writes the fewest digits that read back as the same value, so
    // a float 0.1 prints as 0.1 and not 0.100000001. It adds no terminating zero, hence the string
    // is built up to end.
    auto [end, error] = std::to_chars(out, out + sizeof out, value);
    if (error != std::errc()) {
        return "?";
    }
    return std::string(out, end);
}

// Stops at the first zero byte, at count or at the end of the bytes. Quotes and backslashes get a
// backslash and unprintable bytes a hex escape, so the bytes 41 22 07 give "A\"\x07" and the
// closing quote stays unambiguous.
std::string chars_text(const std::vector<uint8_t>& bytes, std::size_t offset, int count) {
    std::string out = "\"";
    for (int i = 0; i < count && offset + static_cast<std::size_t>(i) < bytes.size(); ++i) {
        const unsigned char c = bytes[offset + static_cast<std::size_t>(i)];
        if (c == 0) {
            break;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        }
    }
    return out + "\"";
}

std::string no_data_note(bool is_no_data) { return is_no_data ? " (no data)" : ""; }

std::string epoch_text(double t) {
    char number[64];
    std::snprintf(number, sizeof number, "%.3f", t);
    // Tested before the calendar text, because the marker is a finite number and would otherwise
    // print as a date.
    if (t == static_cast<double>(no_data_time)) {
        return std::string(number) + " (no data)";
    }
    const std::string utc = utc_text(t);
    // Without a calendar form, as for NaN or a time far out of range, the number stands alone.
    return utc.empty() ? std::string(number) : std::string(number) + " (" + utc + ")";
}

std::string seconds_text(int32_t t) {
    if (t == no_data_time) {
        return std::to_string(t) + " (no data)";
    }
    // The number is the stored value as it is, while the date comes from time_field_seconds
    // applied to it. The first 19 characters end at the seconds, dropping the ".000 UTC" of a
    // field that holds whole seconds.
    return std::to_string(t) + " (" + utc_text(static_cast<double>(time_field_seconds(t))).substr(0, 19) + " UTC)";
}

// Loads one field from the raw bytes and words it by its kind. The integer and float kinds test
// for no_data_number; the time kinds test for no_data_time.
std::string value_text(const record& r, const field_layout& layout) {
    const std::vector<uint8_t>& b = r.bytes;
    const std::size_t at = static_cast<std::size_t>(layout.offset);
    switch (layout.k) {
    case kind::chr:
        return char_text(load<uint8_t>(b, at));
    case kind::chars:
        return chars_text(b, at, layout.count);
    case kind::i8:
        return std::to_string(load<int8_t>(b, at));
    case kind::i16: {
        const int16_t v = load<int16_t>(b, at);
        return std::to_string(v) + no_data_note(v == no_data_number);
    }
    case kind::hex16: {
        const int16_t v = load<int16_t>(b, at);
        if (v == no_data_number) {
            return std::to_string(v) + " (no data)";
        }
        char out[16];
        // Goes through uint16_t so that a negative value is not widened to eight digits: -1 prints
        // as 0xffff.
        std::snprintf(out, sizeof out, "0x%04x", static_cast<unsigned>(static_cast<uint16_t>(v)));
        return out;
    }
    case kind::i32: {
        const int32_t v = load<int32_t>(b, at);
        return std::to_string(v) + no_data_note(v == no_data_number);
    }
    case kind::seconds:
        return seconds_text(load<int32_t>(b, at));
    case kind::f32: {
        const float v = load<float>(b, at);
        return shortest(v) + no_data_note(v == static_cast<float>(no_data_number));
    }
    case kind::f64: {
        const double v = load<double>(b, at);
        return shortest(v) + no_data_note(v == static_cast<double>(no_data_number));
    }
    case kind::epoch:
        return epoch_text(load<double>(b, at));
    case kind::pick_time: {
        // Arrival picks hold a time; coda-duration picks a span in seconds.
        const double v = load<double>(b, at);
        // Reads a second field of the same record to decide what this one means, so pick_time fits
        // the layout of pick_rec only.
        if (load<int16_t>(b, offsetof(pick_rec, kind)) == 2) {
            return shortest(v) + " s" + no_data_note(v == static_cast<double>(no_data_time));
        }
        return epoch_text(v);
    }
    case kind::pick_kind: {
        const int16_t v = load<int16_t>(b, at);
        return std::to_string(v) + (v == 50 ? " (arrival)" : v == 2 ? " (coda duration)" : "");
    }
    case kind::file_kind: {
        const uint8_t v = load<uint8_t>(b, at);
        return char_text(v) + (v == 'e' ? " (event)" : v == 'c' ? " (calibration)" : v == 'f' ? " (free run)" : "");
    }
    }
    return "";
}

// Lists the four fields of a station id placed at any offset. They take 12 bytes (4 + 5 + 1 + 2),
// so where the id comes first the record's own fields begin at 12.
void add_station_id(std::vector<field_layout>& layouts, int offset) {
    layouts.push_back({"network", offset, kind::chars, 4});
    layouts.push_back({"station", offset + 4, kind::chars, 5});
    layouts.push_back({"component", offset + 9, kind::chr, 1});
    layouts.push_back({"spare", offset + 10, kind::i16, 1});
}

// The offsets are written by hand and have to agree with the record structs; nothing here compares
// them. The names are what field_value searches for and what the output shows, so renaming one
// changes both. An id without a case gives an empty list.
std::vector<field_layout> field_specs(int id) {
    std::vector<field_layout> s;
    auto add = [&s](const char* name, int offset, kind k, int count = 1) { s.push_back({name, offset, k, count}); };
    switch (id) {
    case station_id_rec_id:
        add_station_id(s, 0);
        break;
    case record_tag_id:
        add("sync", 0, kind::chr);
        add("machine", 1, kind::chr);
        add("record_id", 2, kind::i16);
        add("record_length", 4, kind::i32);
        add("data_length", 8, kind::i32);
        break;
    case station_rec_id:
        add_station_id(s, 0);
        add("file_field12", 12, kind::i16);
        add("file_field14", 14, kind::i16);
        add("latitude", 16, kind::f64);
        add("longitude", 24, kind::f64);
        add("file_field32", 32, kind::f32);
        add("file_field36", 36, kind::chr);
        add("file_field37", 37, kind::i8);
        add("file_field38", 38, kind::chr);
        add("file_field39", 39, kind::chr);
        add("file_field40", 40, kind::i16);
        add("file_field42", 42, kind::chr);
        add("file_field43", 43, kind::chr);
        add("run_position", 44, kind::chr);
        add("kind_d", 45, kind::chr);
        add("file_field46", 46, kind::chr);
        add("file_field47", 47, kind::i8);
        add("gain", 48, kind::f32);
        add("full_scale_counts", 52, kind::f32);
        add("mv_per_count", 56, kind::f32);
        add("channel", 60, kind::i16);
        add("gain_code", 62, kind::i16);
        add("created", 64, kind::seconds);
        add("file_field68", 68, kind::f32);
        add("file_field72", 72, kind::f32);
        break;
    case mux_data_rec_id:
        add("network", 0, kind::chars, 4);
        // Eight bytes at offset 4, not a multiple of 8; load copies them, so this needs no care
        // here.
        add("start_time", 4, kind::epoch);
        add("start_field12", 12, kind::i16);
        add("channel_count", 14, kind::i16);
        add("rate", 16, kind::f32);
        add("sample_type", 20, kind::chr);
        add("unused21", 21, kind::chr);
        add("zero_offset", 22, kind::i16);
        add("unused24", 24, kind::i32);
        add("samples_per_channel", 28, kind::i32);
        break;
    case unnamed_rec7_id:
        add_station_id(s, 0);
        add("time12", 12, kind::epoch);
        add("field20", 20, kind::i16);
        add("field22", 22, kind::chr);
        add("field23", 23, kind::chr);
        add("field24", 24, kind::i16);
        add("field26", 26, kind::i16);
        add("field28", 28, kind::i32);
        add("field32", 32, kind::f32);
        add("field36", 36, kind::f32);
        add("field40", 40, kind::f32);
        add("field44", 44, kind::f32);
        add("field48", 48, kind::i32);
        add("time52", 52, kind::epoch);
        add("field60", 60, kind::f32);
        break;
    case pick_rec_id:
        add_station_id(s, 0);
        // value_text looks this field up through offsetof in pick_rec when it prints the time
        // below.
        add("kind", 12, kind::pick_kind);
        add("field14", 14, kind::chr);
        add("field15", 15, kind::chr);
        add("field16", 16, kind::i16);
        add("source_r", 18, kind::chr);
        add("source_4", 19, kind::chr);
        add("field20", 20, kind::chr);
        add("field21", 21, kind::chr);
        add("field22", 22, kind::i16);
        add("time", 24, kind::pick_time);
        add("field32", 32, kind::f32);
        add("field36", 36, kind::f32);
        add("created", 40, kind::seconds);
        add("authority", 44, kind::i16);
        add("field46", 46, kind::i16);
        break;
    case location_rec_id:
        add("event_id", 0, kind::i32);
        add("authority", 4, kind::i16);
        add("char6", 6, kind::chr);
        add("char7", 7, kind::chr);
        add("char8", 8, kind::chr);
        add("char9", 9, kind::chr);
        add("char10", 10, kind::chr);
        add("char11", 11, kind::chr);
        add("field12", 12, kind::i32);
        add("origin_time", 16, kind::epoch);
        add("latitude", 24, kind::f64);
        add("longitude", 32, kind::f64);
        add("depth", 40, kind::f32);
        add("field44", 44, kind::f32);
        add("field48", 48, kind::f32);
        add("rms", 52, kind::f32);
        add("text56", 56, kind::chars, 6);
        add("field62", 62, kind::i16);
        add("field64", 64, kind::f32);
        add("arrivals68", 68, kind::i16);
        add("arrivals70", 70, kind::i16);
        add("arrivals72", 72, kind::i16);
        add("zero74", 74, kind::i16);
        add("zero76", 76, kind::i16);
        add("magnitude_flag", 78, kind::i16);
        add("durations80", 80, kind::i16);
        add("durations82", 82, kind::i16);
        add("magnitude", 84, kind::f32);
        add("field88", 88, kind::f32);
        add("field92", 92, kind::f32);
        add("created", 96, kind::seconds);
        break;
    case unnamed_rec20_id:
        add("field0", 0, kind::i16);
        add("field2", 2, kind::i16);
        add("field4", 4, kind::i16);
        add("field6", 6, kind::i16);
        break;
    case channel_trigger_rec_id:
        add_station_id(s, 0);
        add("sta_at_trigger", 12, kind::i16);
        add("lta_at_trigger", 14, kind::i16);
        add("sta", 16, kind::i16);
        add("lta", 18, kind::i16);
        add("state", 20, kind::i16);
        add("unused22", 22, kind::i16);
        add("trigger_time", 24, kind::epoch);
        break;
    case trigger_params_rec_id:
        add("network", 0, kind::chars, 4);
        add("changed", 4, kind::epoch);
        add("critical_alpha", 12, kind::i16);
        add("critical_beta", 14, kind::i16);
        add("trigger_confirmation_count", 16, kind::i16);
        add("critical_nu", 18, kind::i16);
        add("sta_window", 20, kind::i16);
        add("lta_window", 22, kind::i16);
        add("unused24", 24, kind::f32);
        add("trigger_time_limit", 28, kind::f32);
        add("x", 32, kind::chr);
        add("unused33", 33, kind::chr);
        add("unused34", 34, kind::i16);
        break;
    case event_params_rec_id:
        add("network", 0, kind::chars, 4);
        add("changed", 4, kind::epoch);
        add("critical_gamma", 12, kind::i16);
        add("critical_mu", 14, kind::i16);
        add("event_continuation_count", 16, kind::i16);
        add("unused18", 18, kind::i16);
        add("min_event_time", 20, kind::f32);
        add("max_event_time", 24, kind::f32);
        add("x", 28, kind::chr);
        add("unused29", 29, kind::chr);
        add("unused30", 30, kind::i16);
        break;
    case recorder_rec_id:
        add("x", 0, kind::chr);
        add("kind", 1, kind::file_kind);
        add("node_id", 2, kind::chars, 10);
        add("version", 12, kind::f32);
        add("event_id", 16, kind::i32);
        add("unused20", 20, kind::i32);
        break;
    case digitizer_rec_id:
        add("base_address", 0, kind::hex16);
        add("model", 2, kind::i16);
        add("flags", 4, kind::hex16);
        add("extended_buffers", 6, kind::i16);
        add("bank_bits", 8, kind::i16);
        add("clock_source", 10, kind::chr);
        add("trigger_source", 11, kind::chr);
        break;
    case unnamed_rec30_id:
        add_station_id(s, 0);
        add("time12", 12, kind::epoch);
        add("field20", 20, kind::f32);
        add("field24", 24, kind::chr);
        add("field25", 25, kind::chr);
        add("time26", 26, kind::seconds);
        add("field30", 30, kind::i16);
        break;
    case band_header_rec_id:
        // The band limits that follow these fields are an array and are added by describe.
        add("channel_count", 0, kind::i16);
        add("band_count", 2, kind::i16);
        add("station_names", 4, kind::chars, 48);
        add("buffers_to_average", 52, kind::i16);
        // At byte 54 of the body, whatever the number in its name.
        add("zero66", 54, kind::i16);
        break;
    case band_levels_rec_id:
        // Only the fields before the levels; describe adds those as one row per channel.
        add("channel_count", 0, kind::i16);
        add("band_count", 2, kind::i16);
        add("time", 4, kind::seconds);
        break;
    default:
        break;
    }
    return s;
}

void append_fields(std::string& out, const std::vector<field>& fields) {
    for (const field& f : fields) {
        out += "    " + f.name;
        // Pads names to a column of 27 and leaves at least one space after a longer one.
        // trigger_confirmation_count has 26 letters and so gets just one.
        out.append(f.name.size() < 27 ? 27 - f.name.size() : 1, ' ');
        out += f.value + "\n";
    }
}

std::string join_values(const int16_t* values, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) {
            out += ' ';
        }
        out += std::to_string(values[i]);
    }
    return out;
}

}  // namespace

// Gives the fields in table order, followed by the arrays of the two band records, which the
// tables leave out.
std::vector<field> describe(const record& r) {
    std::vector<field> fields;
    for (const field_layout& layout : field_specs(r.id())) {
        fields.push_back({layout.name, value_text(r, layout)});
    }
    if (std::optional<band_header_rec> header = r.band_header()) {
        // Limits come in pairs, lower index first: band 3 uses entries 6 and 7. The loop covers
        // the whole array, not just band_count pairs.
        for (int band = 0; band < 16; ++band) {
            fields.push_back({"band_" + std::to_string(band), shortest(header->band_limits[2 * band]) + " to " +
                                                                   shortest(header->band_limits[2 * band + 1]) +
                                                                   " Hz"});
        }
    }
    if (std::optional<band_levels_rec> levels = r.band_levels()) {
        for (int channel = 0; channel < 8; ++channel) {
            // Each channel has 16 levels in a row, so channel 2 begins at entry 32.
            fields.push_back({"levels_" + std::to_string(channel), join_values(levels->levels + 16 * channel, 16)});
        }
    }
    return fields;
}

// Builds the text of every field to find one, so describe is the better call when several are
// wanted. An unknown name gives nullopt. The value can be moved out because the list is a
// temporary that lives only until the loop ends.
std::optional<std::string> field_value(const record& r, const std::string& name) {
    for (field& f : describe(r)) {
        if (f.name == name) {
            return std::move(f.value);
        }
    }
    return std::nullopt;
}

std::string format_record(const record& r, bool with_samples) {
    char line[160];
    // The strings behind the c_str() calls are temporaries; they last until this statement ends,
    // which is long enough for snprintf.
    std::snprintf(line, sizeof line, "@%zu tag %s %s record %d (%s), length %d, data %d\n", r.offset,
                  char_text(static_cast<unsigned char>(r.tag.sync)).c_str(),
                  char_text(static_cast<unsigned char>(r.tag.machine)).c_str(), r.id(), type_text(r.id()).c_str(),
                  static_cast<int>(r.tag.record_length), static_cast<int>(r.tag.data_length));
    std::string out = line;
    append_fields(out, describe(r));
    if (std::optional<mux_data_rec> mux = r.mux_data()) {
        // A zero, negative or NaN rate fails the comparison and gives a span of 0 instead of a
        // division by it. 500 samples at 100 per second give 5 s.
        const double span = mux->rate > 0.0f ? mux->samples_per_channel / static_cast<double>(mux->rate) : 0.0;
        out += "    data: " + std::to_string(mux->channel_count) + " channels x " +
               std::to_string(mux->samples_per_channel) + " samples at " + shortest(mux->rate) +
               " samples/s, from " + epoch_text(mux->start_time) + " for " + shortest(span) + " s\n";
        if (with_samples) {
            for (int c = 0; c < mux->channel_count; ++c) {
                // Empty when the record's samples fall short of its counts; the channel then
                // prints as a label without values.
                std::span<const int16_t> values = r.channel(c);
                out += "    channel " + std::to_string(c) + ":";
                for (std::size_t i = 0; i < values.size(); ++i) {
                    // Sixteen values to a line; the first value follows the label, so i > 0 keeps
                    // it from starting a line of its own.
                    out += (i % 16 == 0 && i > 0) ? "\n               " : " ";
                    out += std::to_string(values[i]);
                }
                out += "\n";
            }
        }
    }
    return out;
}

std::string format_index(const index_rec& index) {
    constexpr std::string_view digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    auto digit_ok = [&digits](int16_t d) { return d >= 0 && static_cast<std::size_t>(d) < digits.size(); };
    std::string number = "none yet";
    // A low digit of -1 means no number whatever the high digit holds.
    if (index.seq_low != -1) {
        // check_index reports digits out of range but still hands the index over, so they are
        // tested again before they are used as positions. High 1 and low 10 give "1A".
        number = digit_ok(index.seq_high) && digit_ok(index.seq_low)
                     ? std::string{'"', digits[static_cast<std::size_t>(index.seq_high)],
                                   digits[static_cast<std::size_t>(index.seq_low)], '"'}
                     : "?";
    }
    std::string reserved;
    for (const char c : index.reserved) {
        char hex[4];
        // Without the cast a negative char would be widened and print as ffffff80 in place of 80,
        // which the buffer would cut.
        std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(c));
        reserved += (reserved.empty() ? "" : " ") + std::string(hex);
    }
    std::string out = "@0 index of the day's files, " + std::to_string(sizeof index) + " bytes\n";
    // The year counts from 1900, so a stored 95 prints as 95 (1995).
    append_fields(out, {
                           {"day", std::to_string(index.day)},
                           {"month", std::to_string(index.month)},
                           {"year", std::to_string(index.year) + " (" + std::to_string(1900 + index.year) + ")"},
                           {"seq_high", std::to_string(index.seq_high)},
                           {"seq_low", std::to_string(index.seq_low)},
                           {"last_file_number", number},
                           {"reserved", reserved},
                       });
    return out;
}

std::string format_fault(const fault& f) {
    // These messages say what could not be opened or read, with the offset in the text where there
    // is one, so a prefix with an offset would add nothing.
    if (f.kind == fault_kind::cannot_open) {
        return f.message;
    }
    return "fault at offset " + std::to_string(f.offset) + ": " + f.message;
}

}  // namespace qkfile

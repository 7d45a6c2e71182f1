#include "eventfile_reader.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <utility>

#include "foundation/time_field.h"

namespace qkfile {

namespace {

constexpr std::size_t tag_size = sizeof(record_tag);
constexpr int32_t no_data_number = -32767;
constexpr int32_t no_data_time = -2147472000;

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

const known_type* find_type(int id) {
    for (const known_type& t : known_types) {
        if (t.id == id) {
            return &t;
        }
    }
    return nullptr;
}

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

std::string type_text(int id) {
    const char* name = record_name(id);
    return name ? std::string(name) : "record " + std::to_string(id);
}

template <typename T>
T load(const std::vector<uint8_t>& bytes, std::size_t offset) {
    T value{};
    if (offset + sizeof value <= bytes.size()) {
        std::memcpy(&value, bytes.data() + offset, sizeof value);
    }
    return value;
}

}  // namespace

int32_t known_record_length(int record_id) {
    const known_type* t = find_type(record_id);
    return t ? t->length : -1;
}

const char* record_name(int record_id) {
    const known_type* t = find_type(record_id);
    return t ? t->name : nullptr;
}

int record::channel_count() const {
    std::optional<mux_data_rec> mux = mux_data();
    return mux ? mux->channel_count : 0;
}

int record::samples_per_channel() const {
    std::optional<mux_data_rec> mux = mux_data();
    return mux ? mux->samples_per_channel : 0;
}

std::span<const int16_t> record::channel(int index) const {
    const int count = channel_count();
    const int per_channel = samples_per_channel();
    if (index < 0 || index >= count || per_channel <= 0) {
        return {};
    }
    const std::size_t first = static_cast<std::size_t>(index) * static_cast<std::size_t>(per_channel);
    if (first + static_cast<std::size_t>(per_channel) > samples.size()) {
        return {};
    }
    return std::span<const int16_t>(samples).subspan(first, static_cast<std::size_t>(per_channel));
}

std::optional<fault> scan(std::span<const uint8_t> bytes, const std::function<void(const record&)>& visit) {
    const std::size_t size = bytes.size();
    std::size_t position = 0;
    while (position < size) {
        const std::size_t left = size - position;
        const uint8_t* at = bytes.data() + position;
        // A wrong sync says more than a short tail, so it is looked at first.
        if (at[0] != 'S') {
            return make_fault(fault_kind::bad_sync, position, "tag sync is " + char_text(at[0]) + ", not 'S'");
        }
        if (left >= 2 && at[1] != '6') {
            return make_fault(fault_kind::bad_machine, position,
                              "tag machine code is " + char_text(at[1]) + ", not '6'");
        }
        if (left < tag_size) {
            return make_fault(fault_kind::truncated_tag, position,
                              "file ends inside a tag (" + std::to_string(left) + " of 12 bytes)");
        }
        record r;
        r.offset = position;
        std::memcpy(&r.tag, at, tag_size);
        const int id = r.tag.record_id;
        const int32_t length = r.tag.record_length;
        const int32_t data_length = r.tag.data_length;
        const int32_t expected = known_record_length(id);
        if (expected < 0) {
            return make_fault(fault_kind::unknown_record, position, "unknown record id " + std::to_string(id));
        }
        if (length != expected) {
            return make_fault(fault_kind::bad_record_length, position,
                              "record length " + std::to_string(length) + " does not match the " +
                                  std::to_string(expected) + " bytes of a " + type_text(id));
        }
        const std::size_t record_bytes = static_cast<std::size_t>(length);
        if (left - tag_size < record_bytes) {
            return make_fault(fault_kind::truncated_record, position,
                              "file ends inside the " + type_text(id) + " (" + std::to_string(left - tag_size) +
                                  " of " + std::to_string(length) + " bytes)");
        }
        r.bytes.assign(at + tag_size, at + tag_size + record_bytes);

        int64_t wanted = 0;
        if (id == mux_data_rec_id) {
            const mux_data_rec mux = *r.mux_data();
            if (mux.channel_count < 0 || mux.samples_per_channel < 0) {
                return make_fault(fault_kind::bad_data_length, position,
                                  "negative channel count " + std::to_string(mux.channel_count) +
                                      " or samples per channel " + std::to_string(mux.samples_per_channel));
            }
            wanted = int64_t{mux.channel_count} * int64_t{mux.samples_per_channel} * 2;
            if (data_length != wanted) {
                return make_fault(fault_kind::bad_data_length, position,
                                  "data length " + std::to_string(data_length) + " does not match " +
                                      std::to_string(mux.channel_count) + " channels x " +
                                      std::to_string(mux.samples_per_channel) + " samples x 2 = " +
                                      std::to_string(wanted) + " bytes");
            }
        } else if (data_length != 0) {
            return make_fault(fault_kind::bad_data_length, position,
                              "data length " + std::to_string(data_length) + " after a " + type_text(id) +
                                  ", which carries no data");
        }
        const std::size_t data_bytes = static_cast<std::size_t>(wanted);
        if (left - tag_size - record_bytes < data_bytes) {
            return make_fault(fault_kind::truncated_data, position,
                              "file ends inside the data of the " + type_text(id) + " (" +
                                  std::to_string(left - tag_size - record_bytes) + " of " +
                                  std::to_string(data_bytes) + " bytes)");
        }
        if (data_bytes > 0) {
            r.samples.resize(data_bytes / 2);
            std::memcpy(r.samples.data(), at + tag_size + record_bytes, data_bytes);
        }
        visit(r);
        position += tag_size + record_bytes + data_bytes;
    }
    return std::nullopt;
}

read_result read_bytes(std::span<const uint8_t> bytes) {
    read_result result;
    result.size = bytes.size();
    result.error = scan(bytes, [&](const record& r) { result.records.push_back(r); });
    return result;
}

std::optional<fault> load_file(const std::string& path, std::vector<uint8_t>& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return make_fault(fault_kind::cannot_open, 0, "cannot open " + path);
    }
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        return make_fault(fault_kind::cannot_open, 0, "cannot read " + path);
    }
    return std::nullopt;
}

read_result read_file(const std::string& path) {
    std::vector<uint8_t> bytes;
    if (std::optional<fault> failed = load_file(path, bytes)) {
        read_result result;
        result.error = std::move(failed);
        return result;
    }
    return read_bytes(bytes);
}

// ---- Printing ----------------------------------------------------------

std::string utc_text(double seconds) {
    // Beyond a few hundred thousand years the calendar has nothing to say.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 1e13) {
        return "";
    }
    const long long milliseconds = std::llround(seconds * 1000.0);
    long long whole = milliseconds / 1000;
    long long fraction = milliseconds % 1000;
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

enum class kind { chr, chars, i8, i16, hex16, i32, seconds, f32, f64, epoch, pick_time, pick_kind, file_kind };

struct field_layout {
    const char* name;
    int offset;
    kind k;
    int count;
};

template <typename T>
std::string shortest(T value) {
    char out[64];
    auto [end, error] = std::to_chars(out, out + sizeof out, value);
    if (error != std::errc()) {
        return "?";
    }
    return std::string(out, end);
}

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
    if (t == static_cast<double>(no_data_time)) {
        return std::string(number) + " (no data)";
    }
    const std::string utc = utc_text(t);
    return utc.empty() ? std::string(number) : std::string(number) + " (" + utc + ")";
}

std::string seconds_text(int32_t t) {
    if (t == no_data_time) {
        return std::to_string(t) + " (no data)";
    }
    return std::to_string(t) + " (" + utc_text(static_cast<double>(time_field_seconds(t))).substr(0, 19) + " UTC)";
}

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

void add_station_id(std::vector<field_layout>& layouts, int offset) {
    layouts.push_back({"network", offset, kind::chars, 4});
    layouts.push_back({"station", offset + 4, kind::chars, 5});
    layouts.push_back({"component", offset + 9, kind::chr, 1});
    layouts.push_back({"spare", offset + 10, kind::i16, 1});
}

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
        add("channel_count", 0, kind::i16);
        add("band_count", 2, kind::i16);
        add("station_names", 4, kind::chars, 48);
        add("buffers_to_average", 52, kind::i16);
        add("zero66", 54, kind::i16);
        break;
    case band_levels_rec_id:
        add("channel_count", 0, kind::i16);
        add("band_count", 2, kind::i16);
        add("time", 4, kind::seconds);
        break;
    default:
        break;
    }
    return s;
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

std::vector<field> describe(const record& r) {
    std::vector<field> fields;
    for (const field_layout& layout : field_specs(r.id())) {
        fields.push_back({layout.name, value_text(r, layout)});
    }
    if (std::optional<band_header_rec> header = r.band_header()) {
        for (int band = 0; band < 16; ++band) {
            fields.push_back({"band_" + std::to_string(band), shortest(header->band_limits[2 * band]) + " to " +
                                                                   shortest(header->band_limits[2 * band + 1]) +
                                                                   " Hz"});
        }
    }
    if (std::optional<band_levels_rec> levels = r.band_levels()) {
        for (int channel = 0; channel < 8; ++channel) {
            fields.push_back({"levels_" + std::to_string(channel), join_values(levels->levels + 16 * channel, 16)});
        }
    }
    return fields;
}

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
    std::snprintf(line, sizeof line, "@%zu tag %s %s record %d (%s), length %d, data %d\n", r.offset,
                  char_text(static_cast<unsigned char>(r.tag.sync)).c_str(),
                  char_text(static_cast<unsigned char>(r.tag.machine)).c_str(), r.id(), type_text(r.id()).c_str(),
                  static_cast<int>(r.tag.record_length), static_cast<int>(r.tag.data_length));
    std::string out = line;
    for (const field& f : describe(r)) {
        out += "    " + f.name;
        out.append(f.name.size() < 27 ? 27 - f.name.size() : 1, ' ');
        out += f.value + "\n";
    }
    if (std::optional<mux_data_rec> mux = r.mux_data()) {
        const double span = mux->rate > 0.0f ? mux->samples_per_channel / static_cast<double>(mux->rate) : 0.0;
        out += "    data: " + std::to_string(mux->channel_count) + " channels x " +
               std::to_string(mux->samples_per_channel) + " samples at " + shortest(mux->rate) +
               " samples/s, from " + epoch_text(mux->start_time) + " for " + shortest(span) + " s\n";
        if (with_samples) {
            for (int c = 0; c < mux->channel_count; ++c) {
                std::span<const int16_t> values = r.channel(c);
                out += "    channel " + std::to_string(c) + ":";
                for (std::size_t i = 0; i < values.size(); ++i) {
                    out += (i % 16 == 0 && i > 0) ? "\n               " : " ";
                    out += std::to_string(values[i]);
                }
                out += "\n";
            }
        }
    }
    return out;
}

std::string format_fault(const fault& f) {
    if (f.kind == fault_kind::cannot_open) {
        return f.message;
    }
    return "fault at offset " + std::to_string(f.offset) + ": " + f.message;
}

}  // namespace qkfile

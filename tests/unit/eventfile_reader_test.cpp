// The event-file reader: a hand-built file read back field by field, damaged
// files giving the right fault at the right offset, and arbitrary bytes never
// taking it out of bounds.
#include "eventfile_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "recording/records.h"
#include "test_support.h"

namespace {

// The fraction .25 has an exact binary form, so a start time written from this constant can be
// compared with EXPECT_EQ after the round trip, without a tolerance.
constexpr double start_time = 669040496.25;  // 1991-03-15 12:34:56.250 UTC

// Writes tagged records as the program's modules make them: tag and defaults
// from the dictionary, then the fields they know.
class file_builder {
public:
    // Appends one tag, then the record, then the samples, and returns the offset of the tag. The
    // record always takes sizeof(T) bytes, so a length filled in from the dictionary has to equal
    // sizeof(T), or the reader would look for the next tag in the wrong place.
    template <typename T>
    std::size_t add(int id, const T& record, const std::vector<int16_t>& samples = {}) {
        record_tag tag;
        fill_record_tag(id, &tag);
        if (tag.record_length == 0) {
            tag.record_length = sizeof(T);  // the spectral records have no dictionary rows
        }
        // The tag counts bytes, not samples, at two bytes a sample: the first data record of
        // event_file() has 8 samples and so a data length of 16. Without samples the length is 0.
        tag.data_length = static_cast<int32_t>(samples.size() * 2);
        // Taken before anything is appended, so that it points at the first byte of the tag. That
        // is also the offset the reader gives for a record or a fault.
        const std::size_t offset = bytes_.size();
        offsets_.push_back(offset);
        append(&tag, sizeof tag);
        append(&record, sizeof record);
        append(samples.data(), samples.size() * 2);
        return offset;
    }
    const std::vector<uint8_t>& bytes() const { return bytes_; }
    // One offset for each call of add(), in file order, so entry i belongs to record i of the read
    // result. The damage and truncation tests rely on this to find a tag by record index.
    const std::vector<std::size_t>& offsets() const { return offsets_; }

private:
    // Copies the object as it lies in memory, so the struct layout and byte order of the host
    // become those of the file. An empty sample vector gives an empty range and adds nothing.
    void append(const void* data, std::size_t size) {
        const auto* p = static_cast<const uint8_t*>(data);
        bytes_.insert(bytes_.end(), p, p + size);
    }
    std::vector<uint8_t> bytes_;
    std::vector<std::size_t> offsets_;
};

// Zeroes the record before the dictionary defaults go in, so a field that gets no default holds
// zero and not whatever was on the stack. The caller must pass the identifier that belongs to T,
// since nothing here checks the pair.
template <typename T>
T defaults(int id) {
    T record{};
    fill_record_defaults(id, &record);
    return record;
}

station_id_rec station_id(const char* name, char component) {
    station_id_rec id = defaults<station_id_rec>(station_id_rec_id);
    std::memcpy(id.network, "OBSV", 4);
    // Clears the default text first, so that a short name is followed by zeros and not by the rest
    // of the default. "ABC" must read back as exactly "ABC".
    std::memset(id.station, 0, sizeof id.station);
    // Copies no more than the field holds and adds no terminator. A name that fills the field, as
    // five letters would fill five bytes, has to be read with a length limit, which is why the
    // tests build a string from station with the count 5.
    std::memcpy(id.station, name, std::min(std::strlen(name), sizeof id.station));
    id.component = component;
    return id;
}

// Describes the samples but does not hold them: the caller must pass add() exactly channels x
// per_channel samples, because the reader compares that product, times two bytes, with the data
// length in the tag. Two channels of 4 samples need 16 bytes.
mux_data_rec data_header(double start, int16_t channels, int32_t per_channel) {
    mux_data_rec mux = defaults<mux_data_rec>(mux_data_rec_id);
    std::memcpy(mux.network, "OBSV", 4);
    mux.start_time = start;
    mux.start_field12 = 0;
    mux.channel_count = channels;
    mux.rate = 100.0f;
    mux.sample_type = 's';
    mux.zero_offset = 2048;
    mux.samples_per_channel = per_channel;
    return mux;
}

// Header records, two data records, two picks and a location.
file_builder event_file() {
    // The tests address these records by index: 0 recorder, 1 digitizer, 2 trigger parameters, 3
    // event parameters, 4 and 5 stations, 6 channel trigger, 7 and 8 data, 9 and 10 picks, 11
    // location. A record put in between shifts the later ones and breaks those tests.
    file_builder f;
    recorder_rec recorder = defaults<recorder_rec>(recorder_rec_id);
    recorder.x = 'x';
    recorder.kind = 'e';
    std::strcpy(recorder.node_id, "M");
    recorder.version = 2.01f;
    recorder.event_id = 910315000;
    f.add(recorder_rec_id, recorder);

    // The model is left at its dictionary default on purpose of the field test below, which
    // expects it to be shown as "-32767 (no data)". The creation time of the location is left
    // alone in the same way.
    digitizer_rec digitizer = defaults<digitizer_rec>(digitizer_rec_id);
    digitizer.base_address = 0x2EC;
    digitizer.bank_bits = 0;
    digitizer.clock_source = 'i';
    digitizer.trigger_source = 'i';
    f.add(digitizer_rec_id, digitizer);

    trigger_params_rec trigger = defaults<trigger_params_rec>(trigger_params_rec_id);
    trigger.critical_nu = 3;
    trigger.trigger_time_limit = 10.0f;
    trigger.x = 'x';
    f.add(trigger_params_rec_id, trigger);
    f.add(event_params_rec_id, defaults<event_params_rec>(event_params_rec_id));

    station_rec station = defaults<station_rec>(station_rec_id);
    station.id = station_id("ABC", 'Z');
    station.latitude = 45.5;
    station.longitude = -122.25;
    station.channel = 0;
    f.add(station_rec_id, station);
    station.id = station_id("DEFGH", 'N');
    station.channel = 1;
    f.add(station_rec_id, station);

    channel_trigger_rec channel = defaults<channel_trigger_rec>(channel_trigger_rec_id);
    channel.id = station_id("ABC", 'Z');
    channel.state = 0;
    f.add(channel_trigger_rec_id, channel);

    // Samples lie channel after channel, not interleaved: the first four belong to channel 0 and
    // the four negative ones to channel 1. At 100 samples/s four samples last 0.04 s, so the next
    // record starts just where this one ends.
    f.add(mux_data_rec_id, data_header(start_time, 2, 4), {2048, 2049, 2050, 2051, -1, -2, -3, -4});
    f.add(mux_data_rec_id, data_header(start_time + 0.04, 2, 3), {10, 11, 12, 20, 21, 22});

    pick_rec arrival = defaults<pick_rec>(pick_rec_id);
    arrival.id = station_id("ABC", 'Z');
    arrival.kind = 50;
    arrival.time = start_time + 0.02;
    f.add(pick_rec_id, arrival);
    // The coda pick keeps the station of the arrival but changes the meaning of its time: with
    // kind 2 the field holds a duration in seconds, here 12.5, and not a time since 1970.
    pick_rec coda = arrival;
    coda.kind = 2;
    coda.time = 12.5;
    f.add(pick_rec_id, coda);

    location_rec location = defaults<location_rec>(location_rec_id);
    location.event_id = 910315000;
    location.origin_time = start_time - 3.5;
    location.latitude = 45.25;
    location.longitude = -122.5;
    location.depth = 7.5f;
    location.arrivals68 = location.arrivals70 = location.arrivals72 = 1;
    location.magnitude_flag = 99;
    location.durations80 = location.durations82 = 1;
    location.magnitude = 2.75f;
    f.add(location_rec_id, location);
    return f;
}

std::vector<int> ids_of(const qkfile::read_result& result) {
    std::vector<int> ids;
    for (const qkfile::record& r : result.records) {
        ids.push_back(r.id());
    }
    return ids;
}

TEST(EventFileReader, ReadsAHandBuiltFileFieldByField) {
    const file_builder f = event_file();
    const qkfile::read_result result = qkfile::read_bytes(f.bytes());
    ASSERT_TRUE(result.ok()) << qkfile::format_fault(*result.error);
    EXPECT_EQ(ids_of(result), (std::vector<int>{28, 29, 26, 27, 5, 5, 25, 6, 6, 10, 10, 14}));
    // Comparing offsets as well as identifiers shows that the reader stepped over each record and
    // its samples by the right number of bytes.
    for (std::size_t i = 0; i < result.records.size(); ++i) {
        EXPECT_EQ(result.records[i].offset, f.offsets()[i]);
    }

    const recorder_rec recorder = result.records[0].as<recorder_rec>();
    EXPECT_EQ(recorder.kind, 'e');
    EXPECT_STREQ(recorder.node_id, "M");
    // The unary plus makes a temporary copy of the field, so the reference parameter of the
    // assertion binds to that copy and not to a field whose address may not suit the alignment of
    // its type. The one-byte char fields do without it.
    EXPECT_FLOAT_EQ(+recorder.version, 2.01f);
    EXPECT_EQ(+recorder.event_id, 910315000);
    EXPECT_EQ(+result.records[1].as<digitizer_rec>().base_address, 0x2EC);
    EXPECT_EQ(+result.records[2].trigger_params()->critical_nu, 3);

    const station_rec second = *result.records[5].station();
    EXPECT_EQ(std::string(second.id.station, 5), "DEFGH");
    EXPECT_EQ(second.id.component, 'N');
    EXPECT_DOUBLE_EQ(+second.longitude, -122.25);

    const qkfile::record& first_data = result.records[7];
    EXPECT_EQ(+first_data.mux_data()->start_time, start_time);
    EXPECT_EQ(first_data.channel_count(), 2);
    EXPECT_EQ(first_data.samples_per_channel(), 4);
    EXPECT_EQ(+first_data.tag.data_length, 16);
    // Channel 1 is the second block of four samples, positions 4 to 7 of the record's samples.
    // Asking for channel 2 of a two-channel record must give an empty range and not run past the
    // end.
    EXPECT_EQ(std::vector<int16_t>(first_data.channel(1).begin(), first_data.channel(1).end()),
              (std::vector<int16_t>{-1, -2, -3, -4}));
    EXPECT_TRUE(first_data.channel(2).empty());
    EXPECT_EQ(result.records[8].samples, (std::vector<int16_t>{10, 11, 12, 20, 21, 22}));
    EXPECT_TRUE(result.records[9].samples.empty());

    EXPECT_EQ(+result.records[9].pick()->kind, 50);
    EXPECT_EQ(+result.records[10].pick()->time, 12.5);
    const location_rec location = *result.records[11].location();
    EXPECT_EQ(+location.origin_time, start_time - 3.5);
    EXPECT_DOUBLE_EQ(+location.latitude, 45.25);
    EXPECT_FLOAT_EQ(+location.magnitude, 2.75f);
    EXPECT_EQ(+location.created, -2147472000);

    // Accessors of another type give nothing rather than reinterpreting bytes.
    EXPECT_FALSE(result.records[9].location().has_value());
    // The two ways to a typed record differ on a mismatch: the named accessors, such as
    // location(), return an empty optional, while as<T>() throws std::logic_error. Record 9 is a
    // pick, so both refuse to give a location.
    EXPECT_THROW(result.records[9].as<location_rec>(), std::logic_error);
}

TEST(EventFileReader, NamesFieldsAndShowsTimesInUtc) {
    const qkfile::read_result result = qkfile::read_bytes(event_file().bytes());
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(qkfile::field_value(result.records[4], "station"), "\"ABC\"");
    EXPECT_EQ(qkfile::field_value(result.records[4], "network"), "\"OBSV\"");
    EXPECT_EQ(qkfile::field_value(result.records[4], "component"), "'Z'");
    EXPECT_EQ(qkfile::field_value(result.records[5], "station"), "\"DEFGH\"");
    EXPECT_EQ(qkfile::field_value(result.records[1], "base_address"), "0x02ec");
    EXPECT_EQ(qkfile::field_value(result.records[1], "model"), "-32767 (no data)");
    EXPECT_EQ(qkfile::field_value(result.records[7], "start_time"),
              "669040496.250 (1991-03-15 12:34:56.250 UTC)");
    EXPECT_EQ(qkfile::field_value(result.records[7], "rate"), "100");
    EXPECT_EQ(qkfile::field_value(result.records[7], "samples_per_channel"), "4");
    EXPECT_EQ(qkfile::field_value(result.records[10], "time"), "12.5 s");  // a coda duration
    EXPECT_EQ(qkfile::field_value(result.records[11], "created"), "-2147472000 (no data)");
    EXPECT_EQ(qkfile::field_value(result.records[0], "version"), "2.01");
    EXPECT_EQ(qkfile::field_value(result.records[0], "kind"), "'e' (event)");
    EXPECT_EQ(qkfile::field_value(result.records[9], "kind"), "50 (arrival)");
    // A name the record does not have gives no value at all, which a caller can tell from a field
    // that is present but marked as no data.
    EXPECT_FALSE(qkfile::field_value(result.records[0], "no_such_field").has_value());

    const std::string text = qkfile::format_record(result.records[7], true);
    EXPECT_NE(text.find("@" + std::to_string(result.records[7].offset) +
                        " tag 'S' '6' record 6 (mux_data_rec), length 32, data 16\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("data: 2 channels x 4 samples at 100 samples/s"), std::string::npos) << text;
    EXPECT_NE(text.find("channel 0: 2048 2049 2050 2051\n"), std::string::npos) << text;
    EXPECT_NE(text.find("channel 1: -1 -2 -3 -4\n"), std::string::npos) << text;
    // The second argument decides whether the samples are listed; with false the lines that start
    // with a channel number must be gone.
    EXPECT_EQ(qkfile::format_record(result.records[7], false).find("channel 0:"), std::string::npos);
}

// The cases cover rounding and range: half a second before 1970 belongs to the last second of
// 1969, .9996 s rounds up to a full second and carries through to the next year, and a time too
// large for a calendar date or a NaN gives an empty string.
TEST(EventFileReader, UtcText) {
    EXPECT_EQ(qkfile::utc_text(0.0), "1970-01-01 00:00:00.000 UTC");
    EXPECT_EQ(qkfile::utc_text(669040496.789), "1991-03-15 12:34:56.789 UTC");
    EXPECT_EQ(qkfile::utc_text(-0.5), "1969-12-31 23:59:59.500 UTC");
    EXPECT_EQ(qkfile::utc_text(946684799.9996), "2000-01-01 00:00:00.000 UTC");
    EXPECT_EQ(qkfile::utc_text(-2147472000.0), "1901-12-14 00:00:00.000 UTC");
    EXPECT_EQ(qkfile::utc_text(1e300), "");
    EXPECT_EQ(qkfile::utc_text(std::nan("")), "");
}

template <typename T>
void put(std::vector<uint8_t>& bytes, std::size_t offset, T value) {
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

struct damage_case {
    const char* name;
    std::size_t record;  // index of the record whose tag is damaged
    // Gets the whole file and the offset of the tag. Within the tag the sync byte is at 0, the
    // machine code at 1, the 16-bit identifier at 2, the 32-bit record length at 4 and the 32-bit
    // data length at 8; the record itself starts at 12.
    std::function<void(std::vector<uint8_t>&, std::size_t tag)> damage;
    qkfile::fault_kind kind;
    const char* message;  // part of the fault's text
};

TEST(EventFileReader, ReportsEachDamageAtItsRecord) {
    using qkfile::fault_kind;
    const std::vector<damage_case> cases = {
        {"bad sync", 3, [](auto& b, std::size_t t) { b[t] = 'X'; }, fault_kind::bad_sync, "sync is 'X', not 'S'"},
        {"sync byte zero", 0, [](auto& b, std::size_t t) { b[t] = 0; }, fault_kind::bad_sync, "sync is 0x00"},
        {"bad machine", 4, [](auto& b, std::size_t t) { b[t + 1] = '5'; }, fault_kind::bad_machine,
         "machine code is '5', not '6'"},
        {"short station record", 4, [](auto& b, std::size_t t) { put<int32_t>(b, t + 4, 75); },
         fault_kind::bad_record_length, "record length 75 does not match the 76 bytes of a station_rec"},
        {"record length of another type", 9, [](auto& b, std::size_t t) { put<int32_t>(b, t + 4, 100); },
         fault_kind::bad_record_length, "record length 100"},
        {"identifier without a type", 2, [](auto& b, std::size_t t) { put<int16_t>(b, t + 2, 3); },
         fault_kind::unknown_record, "unknown record id 3"},
        {"identifier out of range", 11, [](auto& b, std::size_t t) { put<int16_t>(b, t + 2, -7); },
         fault_kind::unknown_record, "unknown record id -7"},
        {"data after a pick", 9, [](auto& b, std::size_t t) { put<int32_t>(b, t + 8, 2); },
         fault_kind::bad_data_length, "data length 2 after a pick_rec"},
        {"data length one sample short", 7, [](auto& b, std::size_t t) { put<int32_t>(b, t + 8, 14); },
         fault_kind::bad_data_length, "data length 14 does not match 2 channels x 4 samples x 2 = 16 bytes"},
        {"samples per channel changed", 8,
         [](auto& b, std::size_t t) { put<int32_t>(b, t + 12 + offsetof(mux_data_rec, samples_per_channel), 4); },
         fault_kind::bad_data_length, "does not match 2 channels x 4 samples"},
        {"negative counts that multiply out", 8,
         [](auto& b, std::size_t t) {
             // Counts of -2 and -3 multiply to 6 samples or 12 bytes, exactly the data length this
             // record really has. A check of the product alone would pass, so the reader has to
             // look at the signs as well.
             put<int16_t>(b, t + 12 + offsetof(mux_data_rec, channel_count), -2);
             put<int32_t>(b, t + 12 + offsetof(mux_data_rec, samples_per_channel), -3);
         },
         fault_kind::bad_data_length, "negative channel count -2"},
        {"huge data length", 7, [](auto& b, std::size_t t) { put<int32_t>(b, t + 8, 0x7FFFFFFF); },
         fault_kind::bad_data_length, "data length 2147483647"},
        {"huge counts", 7,
         [](auto& b, std::size_t t) {
             // These counts ask for about 1.4e14 bytes, far beyond 32 bits. The reader must
             // compare without overflow and report the counts as they stand, before it tries to
             // read or reserve so much.
             put<int16_t>(b, t + 12 + offsetof(mux_data_rec, channel_count), 32767);
             put<int32_t>(b, t + 12 + offsetof(mux_data_rec, samples_per_channel), 0x7FFFFFFF);
             put<int32_t>(b, t + 8, 0x7FFFFFFE);
         },
         fault_kind::bad_data_length, "x 2147483647 samples"},
    };
    const file_builder f = event_file();
    for (const damage_case& dc : cases) {
        SCOPED_TRACE(dc.name);
        // Each case starts from a fresh copy, so that one damage does not carry over into the
        // next.
        std::vector<uint8_t> bytes = f.bytes();
        const std::size_t tag = f.offsets()[dc.record];
        dc.damage(bytes, tag);
        const qkfile::read_result result = qkfile::read_bytes(bytes);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error->kind, dc.kind);
        // The fault lies at the tag of the damaged record, not at the damaged byte: a wrong data
        // length at tag + 8 is still reported at tag. The records in front of it are kept, so
        // their count equals the index of the damaged one.
        EXPECT_EQ(result.error->offset, tag);
        EXPECT_NE(result.error->message.find(dc.message), std::string::npos) << result.error->message;
        EXPECT_EQ(result.records.size(), dc.record);
    }
}

TEST(EventFileReader, GarbageAfterTheLastRecordIsAFault) {
    const file_builder f = event_file();
    std::vector<uint8_t> bytes = f.bytes();
    bytes.push_back('x');
    const qkfile::read_result result = qkfile::read_bytes(bytes);
    ASSERT_FALSE(result.ok());
    // A single stray byte is a lost sync and not a cut tag, because the first byte is judged even
    // when fewer than 12 bytes are left.
    EXPECT_EQ(result.error->kind, qkfile::fault_kind::bad_sync);
    EXPECT_EQ(result.error->offset, f.bytes().size());
    EXPECT_EQ(result.records.size(), f.offsets().size());
}

TEST(EventFileReader, TruncationAtEveryByteIsFoundAtItsRecord) {
    const file_builder f = event_file();
    const std::vector<uint8_t>& whole = f.bytes();
    const std::vector<std::size_t>& starts = f.offsets();
    // Runs from the empty file to the whole one, both included. The record looked up below is the
    // last one that starts at or before the cut; the first start is 0, so the search never yields
    // less than one and the subtraction cannot wrap.
    for (std::size_t size = 0; size <= whole.size(); ++size) {
        SCOPED_TRACE("cut at " + std::to_string(size));
        // The record the cut falls in, or the one it falls before.
        const std::size_t record =
            static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), size) - starts.begin()) - 1;
        const qkfile::read_result result = qkfile::read_bytes(std::span<const uint8_t>(whole.data(), size));
        // A cut at the start of a record leaves just the records before it, so their count is its
        // index. For the uncut file the lookup gives the last index, 11, although all 12 records
        // are there, hence the separate count.
        if (size == whole.size() || size == starts[record]) {
            EXPECT_EQ(result.records.size(), size == whole.size() ? starts.size() : record);
            // Whole records up to the first data record are only a header.
            if (size <= starts[7]) {
                ASSERT_EQ(result.faults.size(), 1u);
                EXPECT_EQ(result.error->kind, qkfile::fault_kind::incomplete);
                EXPECT_EQ(result.error->offset, size);
                EXPECT_EQ(result.error->message,
                          size == 0 ? "empty file" : "the file ends before its first data record");
            } else {
                ASSERT_TRUE(result.ok()) << qkfile::format_fault(*result.error);
            }
            continue;
        }
        ASSERT_FALSE(result.ok());
        const std::size_t tag = starts[record];
        EXPECT_EQ(result.error->offset, tag);
        EXPECT_EQ(result.records.size(), record);
        const std::size_t inside = size - tag;
        // Reads the low byte of the identifier from the uncut file, since the cut may have removed
        // it; the identifiers used here fit in one byte. The first data record has 32 bytes after
        // its tag: cuts at 12 to 43 bytes fall in the record, those at 44 to 59 in its samples.
        const std::size_t record_end = 12 + static_cast<std::size_t>(qkfile::known_record_length(whole[tag + 2]));
        if (inside < 12) {
            EXPECT_EQ(result.error->kind, qkfile::fault_kind::truncated_tag);
        } else if (inside < record_end) {
            EXPECT_EQ(result.error->kind, qkfile::fault_kind::truncated_record);
        } else {
            EXPECT_EQ(result.error->kind, qkfile::fault_kind::truncated_data);
        }
    }
}

// Whatever the bytes, the reader either accounts for every byte with whole
// records or stops at a fault inside the file, with the records before it;
// faults of order and content lie at the records it read.
void expect_consistent(const std::vector<uint8_t>& bytes) {
    const qkfile::read_result result = qkfile::read_bytes(bytes);
    std::size_t position = 0;
    // Each record must start where the one before ended, so position ends up as the number of
    // bytes the records account for.
    for (const qkfile::record& r : result.records) {
        ASSERT_EQ(r.offset, position);
        ASSERT_EQ(r.bytes.size(), static_cast<std::size_t>(r.tag.record_length));
        ASSERT_EQ(r.samples.size() * 2, static_cast<std::size_t>(r.tag.data_length));
        position += 12 + r.bytes.size() + r.samples.size() * 2;
        for (const qkfile::field& fld : qkfile::describe(r)) {
            ASSERT_FALSE(fld.name.empty());
        }
        // The text is thrown away; the call is there to run the formatting code over odd field
        // values.
        qkfile::format_record(r, true);
    }
    // Faults of two sorts are told apart here. One that ends reading leaves bytes behind, so it
    // must lie at the first byte not accounted for. Faults of layout do not stop the reader, so
    // the records then cover the whole input, as they do for an empty one.
    if (result.faults.empty() || !qkfile::ends_reading(result.faults.back().kind)) {
        ASSERT_EQ(position, bytes.size());
    } else {
        ASSERT_EQ(result.faults.back().offset, position);
        ASSERT_LT(result.faults.back().offset, bytes.size());
    }
    for (const qkfile::fault& f : result.faults) {
        ASSERT_LE(f.offset, position);
        ASSERT_FALSE(f.message.empty());
    }
}

TEST(EventFileReader, ArbitraryBytesNeverTakeItOutOfBounds) {
    // A fixed seed, and a generator whose output the standard defines, make each round repeatable,
    // so the round number in a failure is enough to find its bytes again.
    std::mt19937 random(20240611);
    const std::vector<uint8_t> valid = event_file().bytes();
    for (int round = 0; round < 3000; ++round) {
        std::vector<uint8_t> bytes;
        switch (round % 3) {
        case 0: {  // pure noise, often starting like a tag
            bytes.resize(random() % 300);
            for (uint8_t& b : bytes) {
                b = static_cast<uint8_t>(random());
            }
            // Tests the size first because two bytes are about to be written. With the right sync
            // and machine code the noise gets past the first checks and reaches those of
            // identifier and lengths.
            if (bytes.size() >= 2 && random() % 2) {
                bytes[0] = 'S';
                bytes[1] = '6';
            }
            break;
        }
        case 1: {  // a sound file with a few bytes changed
            bytes = valid;
            // Makes one to four changes, which may hit the same byte twice or write the value it
            // already had. The file can therefore stay sound, and expect_consistent() does not ask
            // for a fault.
            for (int flips = 1 + static_cast<int>(random() % 4); flips > 0; --flips) {
                bytes[random() % bytes.size()] = static_cast<uint8_t>(random());
            }
            break;
        }
        default: {  // a sound file cut short with a tail of noise
            bytes.assign(valid.begin(), valid.begin() + static_cast<long>(random() % valid.size()));
            for (int extra = static_cast<int>(random() % 40); extra > 0; --extra) {
                bytes.push_back(static_cast<uint8_t>(random()));
            }
            break;
        }
        }
        SCOPED_TRACE("round " + std::to_string(round));
        // A fatal assertion inside the helper returns from the helper alone, so the loop goes on
        // with the next round.
        expect_consistent(bytes);
    }
}

TEST(EventFileReader, ThirtyTwoBitTimesAreShownInTheYears1970To2106) {
    // The fields wrap to negative values after 2038-01-19 03:14:07.
    struct {
        // The stored number is signed but shown as unsigned when it is a time: -192522496 +
        // 4294967296 = 4102444800, the first second of 2100. The default -2147472000 is the
        // exception and stands for no data, although it would also give a date in 2038.
        int32_t created;
        const char* shown;
    } cases[] = {
        {669040600, "669040600 (1991-03-15 12:36:40 UTC)"},
        {2147483647, "2147483647 (2038-01-19 03:14:07 UTC)"},
        {-2147483647 - 1, "-2147483648 (2038-01-19 03:14:08 UTC)"},
        {-192522496, "-192522496 (2100-01-01 00:00:00 UTC)"},
        {-2147472000, "-2147472000 (no data)"},
    };
    for (const auto& c : cases) {
        file_builder f;
        pick_rec pick = defaults<pick_rec>(pick_rec_id);
        pick.created = c.created;
        f.add(pick_rec_id, pick);
        // A lone pick is a fault of layout, but its fields are still shown.
        const qkfile::read_result result = qkfile::read_bytes(f.bytes());
        ASSERT_EQ(result.records.size(), 1u);
        EXPECT_EQ(qkfile::field_value(result.records[0], "created"), c.shown);
    }
}

TEST(EventFileReader, ReadsSpectralBandFiles) {
    file_builder f;
    // Starts from zeros and not from defaults<T>(), as there are no dictionary rows to take
    // defaults from.
    qkfile::band_header_rec header{};
    header.channel_count = 8;
    header.band_count = 16;
    std::strcpy(header.station_names, "ABC DEFG HIJK LMNO PQRS TUVW XYZA BCDE");
    header.buffers_to_average = 4;
    header.band_limits[0] = 0.5f;
    header.band_limits[1] = 1.0f;
    f.add(band_header_rec_id, header);
    qkfile::band_levels_rec levels{};
    levels.channel_count = 8;
    levels.band_count = 16;
    levels.time = 671025600;  // 1991-04-07 12:00:00 UTC
    // The 128 levels are 16 bands for each of 8 channels, channel after channel. Channel 1 holds
    // elements 16 to 31, with the values 11 to 26 that levels_1 must show.
    for (int i = 0; i < 128; ++i) {
        levels.levels[i] = static_cast<int16_t>(i - 5);
    }
    f.add(band_levels_rec_id, levels);
    ASSERT_EQ(f.bytes().size(), 196u + 276u);

    const qkfile::read_result result = qkfile::read_bytes(f.bytes());
    ASSERT_TRUE(result.ok()) << qkfile::format_fault(*result.error);
    ASSERT_EQ(result.records.size(), 2u);
    EXPECT_EQ(+result.records[0].band_header()->buffers_to_average, 4);
    EXPECT_EQ(qkfile::field_value(result.records[0], "station_names"),
              "\"ABC DEFG HIJK LMNO PQRS TUVW XYZA BCDE\"");
    EXPECT_EQ(qkfile::field_value(result.records[0], "band_0"), "0.5 to 1 Hz");
    EXPECT_EQ(+result.records[1].band_levels()->levels[127], 122);
    EXPECT_EQ(qkfile::field_value(result.records[1], "time"), "671025600 (1991-04-07 12:00:00 UTC)");
    EXPECT_EQ(qkfile::field_value(result.records[1], "levels_1"),
              "11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26");

    std::vector<uint8_t> shortened = f.bytes();
    // The second tag starts at 196, after 12 bytes of tag and 184 of header; its record length at
    // + 4 becomes 263, one less than the 264 bytes of the levels record.
    put<int32_t>(shortened, 196 + 4, 263);
    const qkfile::read_result damaged = qkfile::read_bytes(shortened);
    ASSERT_FALSE(damaged.ok());
    EXPECT_EQ(damaged.error->kind, qkfile::fault_kind::bad_record_length);
    EXPECT_EQ(damaged.error->offset, 196u);
}

// Station files hold station records only; band files a header, then band
// records, with another header wherever a restart in the same hour began.
TEST(EventFileReader, ChecksTheLayoutOfStationAndBandFiles) {
    qkfile::band_header_rec header{};
    header.channel_count = 8;
    header.band_count = 16;
    qkfile::band_levels_rec levels{};
    levels.channel_count = 8;
    levels.band_count = 16;
    // Differs from the sound header in the channel count alone, so the fault can have no other
    // cause.
    qkfile::band_header_rec seven_channels = header;
    seven_channels.channel_count = 7;
    const station_rec station = defaults<station_rec>(station_rec_id);
    const pick_rec pick = defaults<pick_rec>(pick_rec_id);

    struct layout_case {
        const char* name;
        std::function<void(file_builder&)> build;
        std::size_t record;   // of the fault
        const char* message;  // nullptr: sound
    };
    const std::vector<layout_case> cases = {
        {"band file of a restart",
         [&](file_builder& f) {
             f.add(band_header_rec_id, header);
             f.add(band_levels_rec_id, levels);
             f.add(band_header_rec_id, header);
             f.add(band_levels_rec_id, levels);
         },
         0, nullptr},
        {"band file without its header", [&](file_builder& f) { f.add(band_levels_rec_id, levels); }, 0,
         "band_levels_rec where the band_header_rec belongs"},
        {"band header of seven channels", [&](file_builder& f) { f.add(band_header_rec_id, seven_channels); }, 0,
         "band_header_rec holds 7 channels and 16 bands, not 8 and 16"},
        {"data in a band file",
         [&](file_builder& f) {
             f.add(band_header_rec_id, header);
             f.add(mux_data_rec_id, data_header(start_time, 1, 1), {2048});
         },
         1, "mux_data_rec does not belong in a band file"},
        {"station file",
         [&](file_builder& f) {
             f.add(station_rec_id, station);
             f.add(station_rec_id, station);
         },
         0, nullptr},
        {"pick in a station file",
         [&](file_builder& f) {
             f.add(station_rec_id, station);
             f.add(pick_rec_id, pick);
         },
         1, "pick_rec does not belong in a station file"},
    };
    for (const layout_case& c : cases) {
        SCOPED_TRACE(c.name);
        file_builder f;
        c.build(f);
        const qkfile::read_result result = qkfile::read_bytes(f.bytes());
        // A fault of layout does not end the reading: all records are returned, including the one
        // that does not belong, and the fault gives the offset of that record.
        EXPECT_EQ(result.records.size(), f.offsets().size());
        if (c.message == nullptr) {
            EXPECT_TRUE(result.ok()) << qkfile::format_fault(*result.error);
            continue;
        }
        ASSERT_EQ(result.faults.size(), 1u) << qkfile::format_fault(result.faults.back());
        EXPECT_EQ(result.error->offset, f.offsets()[c.record]);
        EXPECT_EQ(result.error->message, c.message);
    }
}

TEST(EventFileReader, ReadsFilesFromDisk) {
    testing_support::scratch_directory scratch;
    const file_builder f = event_file();
    // The string is built from a pair of iterators, which keeps the zero bytes that a C string
    // would stop at.
    testing_support::write_file(scratch.file("91031500.WVM"), std::string(f.bytes().begin(), f.bytes().end()));
    const qkfile::read_result result = qkfile::read_file(scratch.file("91031500.WVM"));
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.records.size(), f.offsets().size());
    EXPECT_EQ(result.size, f.bytes().size());

    const qkfile::read_result missing = qkfile::read_file(scratch.file("NOFILE.WVM"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error->kind, qkfile::fault_kind::cannot_open);

    // An empty file can be opened, so it must be reported as incomplete, unlike the name above
    // that does not exist.
    testing_support::write_file(scratch.file("EMPTY.WVM"), "");
    const qkfile::read_result empty = qkfile::read_file(scratch.file("EMPTY.WVM"));
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error->kind, qkfile::fault_kind::incomplete);
}

}  // namespace

// The record dictionary: every record type filled with its defaults, byte by
// byte, the tag, and the conversion of each field type.
#include "recording/records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// None of the default values below contains the byte 0xA5, so a byte that still holds it was not
// written.
constexpr uint8_t marker = 0xA5;
// Longer than the longest record: location takes 100 bytes, which leaves 60 marker bytes behind it
// to reveal a write past the end.
constexpr std::size_t buffer_size = 160;

// The bytes a filled record must hold: the marker wherever the fill must not
// write, the defaults elsewhere.
class image {
public:
    // Every byte starts as the marker, so an offset that a case does not set is a check that the
    // fill leaves it alone.
    image() : bytes_(buffer_size, marker) {}
    image& c(int offset, char value) { return put(offset, value); }
    image& i8(int offset, int8_t value) { return put(offset, value); }
    image& i16(int offset, int16_t value) { return put(offset, value); }
    image& i32(int offset, int32_t value) { return put(offset, value); }
    image& f32(int offset, float value) { return put(offset, value); }
    image& f64(int offset, double value) { return put(offset, value); }
    // Character arrays get their default text and its NUL, nothing more.
    image& text(int offset, const char* value) {
        std::memcpy(&bytes_[offset], value, std::strlen(value) + 1);
        return *this;
    }
    // The 12-byte station identifier: "unk" with its NUL fills 0 to 3, the empty text sets only
    // byte 4 so that 5 to 8 stay markers, then come '_' at 9 and a 16-bit zero at 10. Records that
    // begin with it set their own fields from 12 on.
    image& station_id(int offset) { return text(offset, "unk").text(offset + 4, "").c(offset + 9, '_').i16(offset + 10, 0); }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    template <typename T>
    image& put(int offset, T value) {
        // memcpy because offsets need not be aligned: unnamed7 has a double at 12 and unnamed30 a
        // 32-bit value at 26. Nothing checks the range, so offset plus size must stay within
        // buffer_size.
        std::memcpy(&bytes_[offset], &value, sizeof value);
        return *this;
    }
    std::vector<uint8_t> bytes_;
};

// The same number serves several field types; the image method, not the constant, decides how many
// bytes it takes: i16 writes 2, i32 writes 4.
constexpr int16_t no_short = -32767;
constexpr int32_t no_long = -32767;
constexpr float no_float = -32767.0f;
constexpr double no_double = -32767.0;
// Lies 11648 above the lowest 32-bit value, -2147483648, so it fits int32_t; a double holds the
// same number exactly.
constexpr int32_t no_seconds = -2147472000;
constexpr double no_time = -2147472000.0;

struct record_case {
    const char* name;
    int id;
    int32_t length;
    std::function<void(image&)> defaults;
};

const std::vector<record_case>& record_cases() {
    static const std::vector<record_case> cases = {
        {"digitizer", digitizer_rec_id, 12,
         [](image& m) {
             m.i16(0, no_short).i16(2, no_short).i16(4, no_short).i16(6, no_short).i16(8, no_short);
             m.c(10, '_').c(11, '_');
         }},
        {"unnamed20", unnamed_rec20_id, 8,
         [](image& m) { m.i16(0, no_short).i16(2, no_short).i16(4, no_short).i16(6, no_short); }},
        {"unnamed7", unnamed_rec7_id, 64,
         [](image& m) {
             m.station_id(0).f64(12, no_time).i16(20, no_short).c(22, '_').c(23, '_').i16(24, 0).i16(26, 0);
             m.i32(28, no_long).f32(32, no_float).f32(36, no_float).f32(40, no_float).f32(44, no_float);
             m.i32(48, no_long).f64(52, no_time).f32(60, no_float);
         }},
        {"recorder", recorder_rec_id, 24,
         [](image& m) { m.c(0, '_').c(1, '_').text(2, "").f32(12, no_float).i32(16, no_long).i32(20, no_long); }},
        {"event_params", event_params_rec_id, 32,
         [](image& m) {
             m.text(0, "").f64(4, no_time).i16(12, no_short).i16(14, no_short).i16(16, no_short).i16(18, no_short);
             m.f32(20, no_float).f32(24, no_float).c(28, '_').c(29, '_').i16(30, no_short);
         }},
        {"pick", pick_rec_id, 48,
         [](image& m) {
             m.station_id(0).i16(12, 0).c(14, '_').c(15, '_').i16(16, no_short);
             m.c(18, '_').c(19, '_').c(20, '_').c(21, '_').i16(22, no_short).f64(24, no_time);
             m.f32(32, no_float).f32(36, no_float).i32(40, no_seconds).i16(44, no_short).i16(46, no_short);
         }},
        {"mux_data", mux_data_rec_id, 32,
         [](image& m) {
             // "unk" and its NUL fill all four bytes before the double at 4, so no marker remains
             // in this record; the empty text in event_params leaves 1 to 3 unwritten.
             m.text(0, "unk").f64(4, no_time).i16(12, no_short).i16(14, no_short).f32(16, no_float);
             m.c(20, '_').c(21, '_').i16(22, no_short).i32(24, no_long).i32(28, no_long);
         }},
        {"location", location_rec_id, 100,
         [](image& m) {
             m.i32(0, no_long).i16(4, 0);
             for (int offset = 6; offset <= 11; ++offset) {
                 m.c(offset, '_');
             }
             m.i32(12, no_long).f64(16, no_time).f64(24, no_double).f64(32, no_double);
             m.f32(40, no_float).f32(44, no_float).f32(48, no_float).f32(52, no_float);
             // The text field reaches up to 62, but its empty default sets only byte 56; 57 to 61
             // must keep the marker.
             m.text(56, "").i16(62, no_short).f32(64, no_float);
             for (int offset = 68; offset <= 82; offset += 2) {
                 m.i16(offset, no_short);
             }
             m.f32(84, no_float).f32(88, no_float).f32(92, no_float).i32(96, no_seconds);
         }},
        {"station_id", station_id_rec_id, 12, [](image& m) { m.station_id(0); }},
        {"station", station_rec_id, 76,
         [](image& m) {
             m.station_id(0).i16(12, no_short).i16(14, no_short).f64(16, no_double).f64(24, no_double);
             m.f32(32, no_float).c(36, '_').i8(37, 0).c(38, '_').c(39, '_').i16(40, 0);
             m.c(42, '_').c(43, '_').c(44, '_').c(45, '_').c(46, '_').i8(47, 0);
             m.f32(48, no_float).f32(52, no_float).f32(56, no_float).i16(60, no_short).i16(62, no_short);
             m.i32(64, no_seconds).f32(68, no_float).f32(72, no_float);
         }},
        {"record_tag", record_tag_id, 12,
         [](image& m) { m.c(0, 'S').c(1, '6').i16(2, no_short).i32(4, no_long); }},
        {"unnamed30", unnamed_rec30_id, 32,
         [](image& m) {
             m.station_id(0).f64(12, no_time).f32(20, no_float).c(24, '_').c(25, '_');
             m.i32(26, no_seconds).i16(30, no_short);
         }},
        {"channel_trigger", channel_trigger_rec_id, 32,
         [](image& m) {
             m.station_id(0);
             for (int offset = 12; offset <= 22; offset += 2) {
                 m.i16(offset, no_short);
             }
             m.f64(24, no_time);
         }},
        {"trigger_params", trigger_params_rec_id, 36,
         [](image& m) {
             m.text(0, "unk").f64(4, no_time);
             for (int offset = 12; offset <= 22; offset += 2) {
                 m.i16(offset, no_short);
             }
             m.f32(24, no_float).f32(28, no_float).c(32, '_').c(33, '_').i16(34, no_short);
         }},
    };
    return cases;
}

TEST(RecordDictionary, FillsEveryTypeWithItsDefaultsAndNothingElse) {
    for (const record_case& rc : record_cases()) {
        SCOPED_TRACE(rc.name);
        EXPECT_EQ(record_length(rc.id), rc.length);
        image expected;
        rc.defaults(expected);
        std::vector<uint8_t> buffer(buffer_size, marker);
        fill_record_defaults(rc.id, buffer.data());
        // Comparing all 160 bytes catches a wrong default, a missed field and a write into the
        // unused tail of a text field; the assertion ends the test at the first difference.
        for (std::size_t offset = 0; offset < buffer_size; ++offset) {
            ASSERT_EQ(buffer[offset], expected.bytes()[offset]) << "at offset " << offset;
        }
        // Whatever an array default leaves alone stays inside the record.
        for (std::size_t offset = static_cast<std::size_t>(rc.length); offset < buffer_size; ++offset) {
            ASSERT_EQ(buffer[offset], marker) << "written beyond the record at offset " << offset;
        }
    }
}

TEST(RecordDictionary, LengthsMatchTheRecordLayouts) {
    // Structure padding would make sizeof larger than the length that the dictionary's rows cover
    // in the next test. The 14 types are the same ones that record_cases lists.
    EXPECT_EQ(record_length(station_id_rec_id), static_cast<int32_t>(sizeof(station_id_rec)));
    EXPECT_EQ(record_length(record_tag_id), static_cast<int32_t>(sizeof(record_tag)));
    EXPECT_EQ(record_length(station_rec_id), static_cast<int32_t>(sizeof(station_rec)));
    EXPECT_EQ(record_length(mux_data_rec_id), static_cast<int32_t>(sizeof(mux_data_rec)));
    EXPECT_EQ(record_length(unnamed_rec7_id), static_cast<int32_t>(sizeof(unnamed_rec7)));
    EXPECT_EQ(record_length(pick_rec_id), static_cast<int32_t>(sizeof(pick_rec)));
    EXPECT_EQ(record_length(location_rec_id), static_cast<int32_t>(sizeof(location_rec)));
    EXPECT_EQ(record_length(unnamed_rec20_id), static_cast<int32_t>(sizeof(unnamed_rec20)));
    EXPECT_EQ(record_length(channel_trigger_rec_id), static_cast<int32_t>(sizeof(channel_trigger_rec)));
    EXPECT_EQ(record_length(trigger_params_rec_id), static_cast<int32_t>(sizeof(trigger_params_rec)));
    EXPECT_EQ(record_length(event_params_rec_id), static_cast<int32_t>(sizeof(event_params_rec)));
    EXPECT_EQ(record_length(recorder_rec_id), static_cast<int32_t>(sizeof(recorder_rec)));
    EXPECT_EQ(record_length(digitizer_rec_id), static_cast<int32_t>(sizeof(digitizer_rec)));
    EXPECT_EQ(record_length(unnamed_rec30_id), static_cast<int32_t>(sizeof(unnamed_rec30)));
}

// Width of a row's field in bytes, as the type table gives it.
int32_t field_width(const record_dictionary_row& row) {
    switch (row.field_type) {
    case 1: case 2: case 4: return 1;
    // A character array takes its full size from count, however few bytes its default text writes;
    // the other types ignore count here.
    case 3: return row.count;
    case 5: case 15: return 2;
    case 6: case 7: case 10: return 4;
    case 8: case 11: case 12: return 8;
    // A nested record is as wide as that record's own length, 12 for the station identifier.
    case 9: return record_length(row.nested_record);
    // Covers types 13 and 14, which ConvertsEachFieldType expects to write nothing, so such a row
    // does not move the next offset.
    default: return 0;
    }
}

TEST(RecordDictionary, RowsOfEachTypeAreConsecutiveAndTileTheRecord) {
    ASSERT_EQ(record_dictionary_rows, 162);
    // Row 0 belongs to no record type: its identifier 0 lies outside the 1 to 31 required below,
    // and the walk starts at row 1.
    EXPECT_EQ(record_dictionary[0].record_id, 0);
    EXPECT_EQ(record_dictionary[0].field_type, 3);
    EXPECT_EQ(record_dictionary[0].count, 1);
    EXPECT_STREQ(record_dictionary[0].default_text, "");

    std::vector<int> seen(32, 0);
    int r = 1;
    while (r < record_dictionary_rows) {
        const int id = record_dictionary[r].record_id;
        SCOPED_TRACE("record " + std::to_string(id));
        ASSERT_GE(id, 1);
        ASSERT_LT(id, 32);
        // The old count must be 0; a second run of rows with the same identifier finds 1 and
        // fails.
        EXPECT_EQ(seen[id]++, 0) << "rows of a type are split";
        // Every byte up to the length is covered once, except the tag's data
        // length, which has no row.
        int32_t next_offset = 0;
        // Advances the outer loop's r. The row at r has this id already, so each pass consumes at
        // least one row and the outer loop ends.
        for (; r < record_dictionary_rows && record_dictionary[r].record_id == id; ++r) {
            EXPECT_EQ(record_dictionary[r].offset, next_offset) << "row " << r;
            // Continues from the row's own offset and not from the expected one, so one misplaced
            // row does not make all that follow it fail too.
            next_offset = record_dictionary[r].offset + field_width(record_dictionary[r]);
        }
        // The tag's rows end at 8 although its length is 12; the data length takes the last 4
        // bytes.
        EXPECT_EQ(next_offset, id == record_tag_id ? 8 : record_length(id));
    }
}

TEST(RecordDictionary, IdentifiersWithoutRowsLeaveTheDestinationAlone) {
    const std::vector<int> named = {1, 2, 5, 6, 7, 10, 14, 20, 25, 26, 27, 28, 29, 30};
    std::vector<int> ids = {-1, 32, 1000};
    // Starts at 3 because 1 and 2 are both in named; the loop adds the 17 identifiers up to 31
    // that have no rows. 0 is not tried, as row 0 carries it.
    for (int id = 3; id < 32; ++id) {
        if (std::find(named.begin(), named.end(), id) == named.end()) {
            ids.push_back(id);
        }
    }
    for (int id : ids) {
        SCOPED_TRACE(id);
        std::vector<uint8_t> buffer(buffer_size, marker);
        fill_record_defaults(id, buffer.data());
        EXPECT_EQ(buffer, std::vector<uint8_t>(buffer_size, marker));
        EXPECT_EQ(record_length(id), 0);
    }
}

TEST(RecordDictionary, PickStartsWithTheStationIdentifierDefaults) {
    pick_rec pick;
    // 0x7F is none of the expected values, so the zeros and the NUL after "unk" must come from the
    // fill.
    std::memset(&pick, 0x7F, sizeof pick);
    fill_record_defaults(pick_rec_id, &pick);
    EXPECT_STREQ(pick.id.network, "unk");
    EXPECT_EQ(pick.id.station[0], '\0');
    EXPECT_EQ(pick.id.component, '_');
    // The unary plus yields a copy of the field, so EXPECT_EQ, which takes its arguments by
    // reference, does not bind to a member that may be unaligned.
    EXPECT_EQ(+pick.id.spare, 0);
    EXPECT_EQ(+pick.kind, 0);
    EXPECT_EQ(+pick.field16, -32767);
    EXPECT_EQ(+pick.field22, -32767);
    EXPECT_EQ(+pick.authority, -32767);
    EXPECT_EQ(+pick.field46, -32767);
}

TEST(RecordDictionary, LocationTimesAreTheNoDataTime) {
    location_rec location;
    std::memset(&location, 0, sizeof location);
    fill_record_defaults(location_rec_id, &location);
    EXPECT_EQ(+location.created, int32_t{-2147472000});
    EXPECT_EQ(+location.origin_time, -2147472000.0);
    EXPECT_EQ(+location.authority, 0);
    EXPECT_EQ(+location.latitude, -32767.0);
}

TEST(RecordTag, HoldsSyncMachineIdentifierAndLength) {
    struct tag_case {
        int id;
        int32_t length;
    };
    // Identifier 3 has no rows, so its length is 0, yet the tag must still carry the identifier.
    for (const tag_case& tc : {tag_case{mux_data_rec_id, 32}, tag_case{station_rec_id, 76},
                               tag_case{location_rec_id, 100}, tag_case{3, 0}}) {
        SCOPED_TRACE(tc.id);
        record_tag tag;
        std::memset(&tag, 0x5A, sizeof tag);
        fill_record_tag(tc.id, &tag);
        EXPECT_EQ(tag.sync, 'S');
        EXPECT_EQ(tag.machine, '6');
        EXPECT_EQ(+tag.record_id, tc.id);
        EXPECT_EQ(+tag.record_length, tc.length);
        // The dictionary has no row for this field, so fill_record_tag must set it itself; the
        // 0x5A filling rules out a leftover zero.
        EXPECT_EQ(+tag.data_length, 0);
    }
}

struct conversion_case {
    const char* name;
    int16_t type;
    int32_t count;
    const char* text;
    std::vector<uint8_t> bytes;  // what the field must hold afterwards
};

// Gives the value's bytes in the order this machine stores them, so comparing them with a filled
// field does not depend on the byte order.
template <typename T>
std::vector<uint8_t> bytes_of(T value) {
    std::vector<uint8_t> out(sizeof value);
    std::memcpy(out.data(), &value, sizeof value);
    return out;
}

std::vector<uint8_t> with_markers(std::vector<uint8_t> bytes, std::size_t size) {
    // Appends markers up to size: {'S'} with size 8 becomes 'S' and seven 0xA5. A list longer than
    // size would be cut.
    bytes.resize(size, marker);
    return bytes;
}

TEST(RecordDictionary, ConvertsEachFieldType) {
    // Integers keep their low bits: 300 - 256 = 44 and 70000 - 65536 = 4464. Parsing stops at the
    // first character that does not belong, such as the x in -1.5e3x, and text without a number
    // gives 0; so does "inf", which strtod would read as infinity. The 8-byte cases need no
    // markers because they fill the whole field.
    const std::vector<conversion_case> cases = {
        {"character", 1, 1, "S", with_markers({'S'}, 8)},
        {"character of empty text", 1, 1, "", with_markers({0}, 8)},
        {"8-bit keeps low bits", 2, 1, "300", with_markers(bytes_of(int8_t{44}), 8)},
        {"8-bit negative", 2, 1, "-1", with_markers(bytes_of(int8_t{-1}), 8)},
        {"8-bit alternate code", 4, 1, "7", with_markers(bytes_of(int8_t{7}), 8)},
        {"array with its NUL", 3, 4, "unk", with_markers({'u', 'n', 'k', 0}, 8)},
        {"empty array writes only the NUL", 3, 10, "", with_markers({0}, 8)},
        {"16-bit stops at the point", 5, 1, "-32767.", with_markers(bytes_of(int16_t{-32767}), 8)},
        {"16-bit skips blanks and tabs", 5, 1, " \t 42", with_markers(bytes_of(int16_t{42}), 8)},
        {"16-bit plus sign", 5, 1, "+17abc", with_markers(bytes_of(int16_t{17}), 8)},
        {"16-bit without digits", 5, 1, "x12", with_markers(bytes_of(int16_t{0}), 8)},
        {"16-bit keeps low bits", 5, 1, "70000", with_markers(bytes_of(int16_t{4464}), 8)},
        {"16-bit alternate code", 15, 1, "-5", with_markers(bytes_of(int16_t{-5}), 8)},
        {"32-bit", 6, 1, "-32767.", with_markers(bytes_of(int32_t{-32767}), 8)},
        {"32-bit time", 10, 1, "-2147472000", with_markers(bytes_of(int32_t{-2147472000}), 8)},
        {"float", 7, 1, "-32767.", with_markers(bytes_of(-32767.0f), 8)},
        {"float with fraction", 7, 1, "  2.01", with_markers(bytes_of(2.01f), 8)},
        {"float without a number", 7, 1, "inf", with_markers(bytes_of(0.0f), 8)},
        {"epoch time", 11, 1, "-2147472000", bytes_of(-2147472000.0)},
        {"double with exponent", 12, 1, "-1.5e3x", bytes_of(-1500.0)},
        {"double alternate code", 8, 1, "+0.25", bytes_of(0.25)},
        {"no storage 13", 13, 1, "-32767.", with_markers({}, 8)},
        {"no storage 14", 14, 1, "-32767.", with_markers({}, 8)},
    };
    for (const conversion_case& cc : cases) {
        SCOPED_TRACE(cc.name);
        const record_dictionary_row row{99, cc.type, cc.count, 0, cc.text, 0};
        std::vector<uint8_t> field(8, marker);
        fill_field_default(row, field.data());
        EXPECT_EQ(field, cc.bytes);
    }
}

TEST(RecordDictionary, NestedFieldFillsTheNamedRecord) {
    const record_dictionary_row row{10, 9, 1, 0, "", station_id_rec_id};
    // A whole 160-byte image is compared, so the nested fill must set the identifier's defaults
    // and leave everything from byte 12 on unchanged.
    image expected;
    expected.station_id(0);
    std::vector<uint8_t> field(buffer_size, marker);
    fill_field_default(row, field.data());
    EXPECT_EQ(field, expected.bytes());
}

}  // namespace

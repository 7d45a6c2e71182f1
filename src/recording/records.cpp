// The record dictionary and the filling of tags and records with their
// no-data defaults.
#include "recording/records.h"

#include <charconv>
#include <cstring>

// One row per field; the rows of a type are consecutive, in ascending offset
// order. Nested records (type 9) name the record filled at their offset.
const record_dictionary_row record_dictionary[] = {
    // Placeholder for identifier 0.
    {0, 3, 1, 0, "", 0},

    // Record 29, digitizer_rec (rows 1 to 7).
    {29, 5, 1, 0, "-32767.", 0},
    {29, 5, 1, 2, "-32767.", 0},
    {29, 5, 1, 4, "-32767.", 0},
    {29, 5, 1, 6, "-32767.", 0},
    {29, 5, 1, 8, "-32767.", 0},
    {29, 1, 1, 10, "_", 0},
    {29, 1, 1, 11, "_", 0},

    // Record 20 (rows 8 to 11).
    {20, 5, 1, 0, "-32767.", 0},
    {20, 5, 1, 2, "-32767.", 0},
    {20, 5, 1, 4, "-32767.", 0},
    {20, 5, 1, 6, "-32767.", 0},

    // Record 7 (rows 12 to 26).
    {7, 9, 1, 0, "", station_id_rec_id},
    {7, 11, 1, 12, "-2147472000", 0},
    {7, 5, 1, 20, "-32767.", 0},
    {7, 1, 1, 22, "_", 0},
    {7, 1, 1, 23, "_", 0},
    {7, 5, 1, 24, "0", 0},
    {7, 5, 1, 26, "0", 0},
    {7, 6, 1, 28, "-32767.", 0},
    {7, 7, 1, 32, "-32767.", 0},
    {7, 7, 1, 36, "-32767.", 0},
    {7, 7, 1, 40, "-32767.", 0},
    {7, 7, 1, 44, "-32767.", 0},
    {7, 6, 1, 48, "-32767.", 0},
    {7, 11, 1, 52, "-2147472000", 0},
    {7, 7, 1, 60, "-32767.", 0},

    // Record 28, recorder_rec (rows 27 to 32).
    {28, 1, 1, 0, "_", 0},
    {28, 1, 1, 1, "_", 0},
    {28, 3, 10, 2, "", 0},
    {28, 7, 1, 12, "-32767.", 0},
    {28, 6, 1, 16, "-32767.", 0},
    {28, 6, 1, 20, "-32767.", 0},

    // Record 27, event_params_rec (rows 33 to 43).
    {27, 3, 4, 0, "", 0},
    {27, 11, 1, 4, "-2147472000", 0},
    {27, 5, 1, 12, "-32767.", 0},
    {27, 5, 1, 14, "-32767.", 0},
    {27, 5, 1, 16, "-32767.", 0},
    {27, 5, 1, 18, "-32767.", 0},
    {27, 7, 1, 20, "-32767.", 0},
    {27, 7, 1, 24, "-32767.", 0},
    {27, 1, 1, 28, "_", 0},
    {27, 1, 1, 29, "_", 0},
    {27, 5, 1, 30, "-32767.", 0},

    // Record 10, pick_rec (rows 44 to 59).
    {10, 9, 1, 0, "", station_id_rec_id},
    {10, 5, 1, 12, "0", 0},
    {10, 1, 1, 14, "_", 0},
    {10, 1, 1, 15, "_", 0},
    {10, 5, 1, 16, "-32767.", 0},
    {10, 1, 1, 18, "_", 0},
    {10, 1, 1, 19, "_", 0},
    {10, 1, 1, 20, "_", 0},
    {10, 1, 1, 21, "_", 0},
    {10, 5, 1, 22, "-32767.", 0},
    {10, 11, 1, 24, "-2147472000", 0},
    {10, 7, 1, 32, "-32767.", 0},
    {10, 7, 1, 36, "-32767.", 0},
    {10, 10, 1, 40, "-2147472000", 0},
    {10, 5, 1, 44, "-32767.", 0},
    {10, 5, 1, 46, "-32767.", 0},

    // Record 6, mux_data_rec (rows 60 to 69).
    {6, 3, 4, 0, "unk", 0},
    {6, 11, 1, 4, "-2147472000", 0},
    {6, 5, 1, 12, "-32767.", 0},
    {6, 5, 1, 14, "-32767.", 0},
    {6, 7, 1, 16, "-32767.", 0},
    {6, 1, 1, 20, "_", 0},
    {6, 1, 1, 21, "_", 0},
    {6, 5, 1, 22, "-32767.", 0},
    {6, 6, 1, 24, "-32767.", 0},
    {6, 6, 1, 28, "-32767.", 0},

    // Record 14, location_rec (rows 70 to 100).
    {14, 6, 1, 0, "-32767.", 0},
    {14, 5, 1, 4, "0", 0},
    {14, 1, 1, 6, "_", 0},
    {14, 1, 1, 7, "_", 0},
    {14, 1, 1, 8, "_", 0},
    {14, 1, 1, 9, "_", 0},
    {14, 1, 1, 10, "_", 0},
    {14, 1, 1, 11, "_", 0},
    {14, 6, 1, 12, "-32767.", 0},
    {14, 11, 1, 16, "-2147472000", 0},
    {14, 12, 1, 24, "-32767.", 0},
    {14, 12, 1, 32, "-32767.", 0},
    {14, 7, 1, 40, "-32767.", 0},
    {14, 7, 1, 44, "-32767.", 0},
    {14, 7, 1, 48, "-32767.", 0},
    {14, 7, 1, 52, "-32767.", 0},
    {14, 3, 6, 56, "", 0},
    {14, 5, 1, 62, "-32767.", 0},
    {14, 7, 1, 64, "-32767.", 0},
    {14, 5, 1, 68, "-32767.", 0},
    {14, 5, 1, 70, "-32767.", 0},
    {14, 5, 1, 72, "-32767.", 0},
    {14, 5, 1, 74, "-32767.", 0},
    {14, 5, 1, 76, "-32767.", 0},
    {14, 5, 1, 78, "-32767.", 0},
    {14, 5, 1, 80, "-32767.", 0},
    {14, 5, 1, 82, "-32767.", 0},
    {14, 7, 1, 84, "-32767.", 0},
    {14, 7, 1, 88, "-32767.", 0},
    {14, 7, 1, 92, "-32767.", 0},
    {14, 10, 1, 96, "-2147472000", 0},

    // Record 1, station_id_rec (rows 101 to 104).
    {1, 3, 4, 0, "unk", 0},
    {1, 3, 5, 4, "", 0},
    {1, 1, 1, 9, "_", 0},
    {1, 5, 1, 10, "0", 0},

    // Record 5, station_rec (rows 105 to 129).
    {5, 9, 1, 0, "", station_id_rec_id},
    {5, 5, 1, 12, "-32767.", 0},
    {5, 5, 1, 14, "-32767.", 0},
    {5, 12, 1, 16, "-32767.", 0},
    {5, 12, 1, 24, "-32767.", 0},
    {5, 7, 1, 32, "-32767.", 0},
    {5, 1, 1, 36, "_", 0},
    {5, 2, 1, 37, "0", 0},
    {5, 1, 1, 38, "_", 0},
    {5, 1, 1, 39, "_", 0},
    {5, 5, 1, 40, "0", 0},
    {5, 1, 1, 42, "_", 0},
    {5, 1, 1, 43, "_", 0},
    {5, 1, 1, 44, "_", 0},
    {5, 1, 1, 45, "_", 0},
    {5, 1, 1, 46, "_", 0},
    {5, 2, 1, 47, "0", 0},
    {5, 7, 1, 48, "-32767.", 0},
    {5, 7, 1, 52, "-32767.", 0},
    {5, 7, 1, 56, "-32767.", 0},
    {5, 5, 1, 60, "-32767.", 0},
    {5, 5, 1, 62, "-32767.", 0},
    {5, 10, 1, 64, "-2147472000", 0},
    {5, 7, 1, 68, "-32767.", 0},
    {5, 7, 1, 72, "-32767.", 0},

    // Record 2, record_tag (rows 130 to 133); the data length has no row.
    {2, 1, 1, 0, "S", 0},
    {2, 1, 1, 1, "6", 0},
    {2, 5, 1, 2, "-32767.", 0},
    {2, 6, 1, 4, "-32767.", 0},

    // Record 30 (rows 134 to 140).
    {30, 9, 1, 0, "", station_id_rec_id},
    {30, 11, 1, 12, "-2147472000", 0},
    {30, 7, 1, 20, "-32767.", 0},
    {30, 1, 1, 24, "_", 0},
    {30, 1, 1, 25, "_", 0},
    {30, 10, 1, 26, "-2147472000", 0},
    {30, 5, 1, 30, "-32767.", 0},

    // Record 25, channel_trigger_rec (rows 141 to 148).
    {25, 9, 1, 0, "", station_id_rec_id},
    {25, 5, 1, 12, "-32767.", 0},
    {25, 5, 1, 14, "-32767.", 0},
    {25, 5, 1, 16, "-32767.", 0},
    {25, 5, 1, 18, "-32767.", 0},
    {25, 5, 1, 20, "-32767.", 0},
    {25, 5, 1, 22, "-32767.", 0},
    {25, 11, 1, 24, "-2147472000", 0},

    // Record 26, trigger_params_rec (rows 149 to 161).
    {26, 3, 4, 0, "unk", 0},
    {26, 11, 1, 4, "-2147472000", 0},
    {26, 5, 1, 12, "-32767.", 0},
    {26, 5, 1, 14, "-32767.", 0},
    {26, 5, 1, 16, "-32767.", 0},
    {26, 5, 1, 18, "-32767.", 0},
    {26, 5, 1, 20, "-32767.", 0},
    {26, 5, 1, 22, "-32767.", 0},
    {26, 7, 1, 24, "-32767.", 0},
    {26, 7, 1, 28, "-32767.", 0},
    {26, 1, 1, 32, "_", 0},
    {26, 1, 1, 33, "_", 0},
    {26, 5, 1, 34, "-32767.", 0},
};

// The header declares the array without a bound, so code that includes it cannot take its size.
// The count is computed here, where the rows are visible, and follows when rows are added or
// removed.
const int record_dictionary_rows = static_cast<int>(sizeof record_dictionary / sizeof record_dictionary[0]);

namespace {

// Both tables below are indexed directly by identifier, which limits them to 0 to 31.
// band_levels_rec_id is 32, so it falls outside and is treated like an identifier without rows.
constexpr int lookup_size = 32;

// First dictionary row of each identifier; identifiers without rows point at
// the placeholder, whose identifier does not match theirs.
constexpr int16_t first_row[lookup_size] = {
    0,   101, 130, 0, 0, 105, 60, 12, 0, 0, 44,  0,   0,   0,   70, 0,
    0,   0,   0,   0, 8, 0,   0,  0,  0, 141, 149, 33, 27, 1,  134, 0,
};

// Lengths in bytes by identifier; entry 5 is 76, the size of station_rec. Nothing compares these
// numbers with the structs at build time, so a changed layout must be entered here too. In the
// same way, a row inserted in the dictionary shifts the later starting rows in first_row.
constexpr int32_t length_of[lookup_size] = {
    0, 12, 12, 0, 0, 76, 32, 64, 0, 0, 48, 0,  0,  0,  100, 0,
    0, 0,  0,  0, 8, 0,  0,  0,  0, 32, 36, 32, 24, 12, 32, 0,
};

// Stops at the terminator as well, so a blank or empty text yields a pointer to its end and the
// parsers below then return zero.
const char* skip_blanks(const char* text) {
    while (*text == ' ' || *text == '\t') {
        ++text;
    }
    return text;
}

// Decimal digits after an optional sign, up to the first other character;
// the value wraps at 32 bits as the original integer conversion did.
int32_t text_to_integer(const char* text) {
    const char* p = skip_blanks(text);
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    // Unsigned arithmetic makes the wrap well defined; a signed accumulator would overflow with
    // undefined behaviour.
    uint32_t value = 0;
    // Stopping at the first other character lets one default text serve both integer and
    // floating-point fields: "-32767." ends at the point and gives -32767. Without digits the
    // value stays 0.
    while (*p >= '0' && *p <= '9') {
        value = value * 10u + static_cast<uint32_t>(*p - '0');
        ++p;
    }
    if (negative) {
        // Negation is also done modulo 2^32: "-2147472000" accumulates 2147472000, becomes
        // 2147495296 here, and reads as -2147472000 after the cast.
        value = 0u - value;
    }
    return static_cast<int32_t>(value);
}

// An ordinary decimal number: sign, digits with an optional point, and an
// optional exponent; anything else ends it. No number gives 0.0.
double text_to_double(const char* text) {
    const char* p = skip_blanks(text);
    bool negative = false;
    // The sign is taken off by hand because std::from_chars accepts a minus but not a plus.
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    // Requires a digit, or a point followed by a digit. Without this test std::from_chars would
    // also accept words such as "inf" and "nan", or a second minus sign.
    if (!is_digit(p[0]) && !(p[0] == '.' && is_digit(p[1]))) {
        return 0.0;
    }
    double value = 0.0;
    // The result code is not needed: when the number is out of range, from_chars leaves value at
    // 0.0. Parsing does not depend on the locale, so the decimal point is the same everywhere.
    std::from_chars(p, p + std::strlen(p), value, std::chars_format::general);
    return negative ? -value : value;
}

template <typename T>
void store(void* destination, T value) {
    // Copying bytes avoids an unaligned typed write. Packed records put fields at such offsets,
    // for instance the double at offset 4 of record 27. The explicit template argument at the call
    // decides how many bytes are written.
    std::memcpy(destination, &value, sizeof value);
}

}  // namespace

// The range test comes before the table access, so a negative or large identifier gives 0 instead
// of reading outside the table.
int32_t record_length(int record_id) {
    if (record_id < 0 || record_id >= lookup_size) {
        return 0;
    }
    return length_of[record_id];
}

// Needs room for record_length(record_id) bytes at destination. Only fields with a dictionary row
// are written, so other bytes keep their old contents; an identifier outside the lookup range
// writes nothing.
void fill_record_defaults(int record_id, void* destination) {
    if (record_id < 0 || record_id >= lookup_size) {
        return;
    }
    auto* base = static_cast<unsigned char*>(destination);
    // Walks from the first row until the identifier changes or the table ends. This is why the
    // rows of one record must stay together: a stray row placed elsewhere would not be reached.
    for (int r = first_row[record_id]; r < record_dictionary_rows && record_dictionary[r].record_id == record_id;
         ++r) {
        const record_dictionary_row& row = record_dictionary[r];
        // A nested record is filled by recursion at its own offset. Record 10, for example, first
        // fills record 1 in its bytes 0 to 11 and then continues with its row for offset 12.
        if (row.nested_record != 0) {
            fill_record_defaults(row.nested_record, base + row.offset);
        } else {
            fill_field_default(row, base + row.offset);
        }
    }
}

// Prepares the tag alone; the record it announces needs its own call of fill_record_defaults. For
// identifier 10 the tag gets a record length of 48 and a data length of 0.
void fill_record_tag(int record_id, record_tag* destination) {
    // This must come first: it supplies the sync and machine characters, but also puts -32767 in
    // the identifier and length, which the next assignments replace.
    fill_record_defaults(record_tag_id, destination);
    destination->record_id = static_cast<int16_t>(record_id);
    destination->record_length = record_length(record_id);
    destination->data_length = 0;
}

// Converts the row's text to the storage type chosen by field_type and writes it at the given
// address. The caller has already added the row's offset.
void fill_field_default(const record_dictionary_row& row, void* destination_field) {
    const char* text = row.default_text;
    switch (row.field_type) {
    case 1:
        store<char>(destination_field, text[0]);
        break;
    case 2:
    case 4:
        store<int8_t>(destination_field, static_cast<int8_t>(text_to_integer(text)));
        break;
    case 3: {
        // The copy includes the terminator but is cut to the field size. "unk" takes all four
        // bytes of a network field, while an empty text writes one zero byte and leaves the rest
        // of the field unchanged.
        std::size_t bytes = std::strlen(text) + 1;
        if (row.count >= 0 && bytes > static_cast<std::size_t>(row.count)) {
            bytes = static_cast<std::size_t>(row.count);
        }
        std::memcpy(destination_field, text, bytes);
        break;
    }
    case 5:
    case 15:
        store<int16_t>(destination_field, static_cast<int16_t>(text_to_integer(text)));
        break;
    case 6:
    case 10:
        // Type 10 uses the no-data value -2147472000, which still fits in 32 bits, whose lowest
        // value is -2147483648.
        store<int32_t>(destination_field, text_to_integer(text));
        break;
    case 7:
        store<float>(destination_field, static_cast<float>(text_to_double(text)));
        break;
    case 8:
    case 11:
    case 12:
        // The types share the storage but not the default: type 11 rows carry -2147472000 and type
        // 12 rows carry -32767.
        store<double>(destination_field, text_to_double(text));
        break;
    case 9:
        // Reached with a nonzero identifier only when this function is called directly, since
        // fill_record_defaults handles nested rows before it gets here.
        if (row.nested_record != 0) {
            fill_record_defaults(row.nested_record, destination_field);
        }
        break;
    // An unknown type leaves the field's bytes as they were.
    default:
        break;
    }
}

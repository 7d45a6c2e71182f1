/*
 * Fixes the byte layout of the records at compile time and declares the functions that give a
 * record its starting contents. An identifier ties together a struct here, its rows in the
 * dictionary and its length in the lookup table of records.cpp. The usual order is fill_record_tag
 * for the tag, fill_record_defaults for the record, then the known fields, because a later fill
 * would overwrite them. The structs and the dictionary state the same offsets independently, so a
 * layout change has to be made in both; the static_asserts check only the struct side.
 */
#pragma once
// The tagged records of every file QUAKREC writes or reads. Every record is
// preceded by a 12-byte record_tag; records are packed, little-endian, and a
// module that makes one fills the tag and the record's no-data defaults from
// the record dictionary before it sets the fields it knows.
#include <cstddef>
#include <cstdint>

// Nothing here swaps bytes, so a build for a big-endian target must stop. The two macros are
// predefined by GCC and Clang.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the record layouts are little-endian");

using epoch_time = double;

// Record identifiers.
constexpr int16_t station_id_rec_id = 1;
// The tag has an identifier of its own so that its defaults can come from the dictionary like
// those of a record.
constexpr int16_t record_tag_id = 2;
constexpr int16_t station_rec_id = 5;
constexpr int16_t mux_data_rec_id = 6;
constexpr int16_t unnamed_rec7_id = 7;
constexpr int16_t pick_rec_id = 10;
constexpr int16_t location_rec_id = 14;
constexpr int16_t unnamed_rec20_id = 20;
constexpr int16_t channel_trigger_rec_id = 25;
constexpr int16_t trigger_params_rec_id = 26;
constexpr int16_t event_params_rec_id = 27;
constexpr int16_t recorder_rec_id = 28;
constexpr int16_t digitizer_rec_id = 29;
constexpr int16_t unnamed_rec30_id = 30;
// This identifier and the next have no struct or dictionary rows. record_length gives 0 for both,
// so a tag filled for either starts with a record length of 0.
constexpr int16_t band_header_rec_id = 31;
constexpr int16_t band_levels_rec_id = 32;

#pragma pack(push, 1)

struct record_tag {
    char sync;            // 'S'
    char machine;         // '6'
    int16_t record_id;
    int32_t record_length;
    // Has no dictionary row: fill_record_defaults leaves it untouched, and it becomes 0 only
    // through fill_record_tag.
    int32_t data_length;
};
static_assert(sizeof(record_tag) == 12);
static_assert(offsetof(record_tag, record_id) == 2);
static_assert(offsetof(record_tag, record_length) == 4);
static_assert(offsetof(record_tag, data_length) == 8);

// Sits at offset 0 of records 5, 7, 10, 25 and 30, so a change of its size would move the fields
// that follow it in all of them.
struct station_id_rec {
    char network[4];
    char station[5];
    char component;
    int16_t spare;
};
static_assert(sizeof(station_id_rec) == 12);
static_assert(offsetof(station_id_rec, station) == 4);
static_assert(offsetof(station_id_rec, component) == 9);
static_assert(offsetof(station_id_rec, spare) == 10);

struct station_rec {
    station_id_rec id;
    // The number in a file_field name is the field's byte offset in the record, which helps when
    // comparing the struct with the dictionary.
    int16_t file_field12;
    int16_t file_field14;
    double latitude;
    double longitude;
    float file_field32;
    char file_field36;
    int8_t file_field37;
    char file_field38;
    char file_field39;
    int16_t file_field40;
    char file_field42;
    char file_field43;     // 't' when made without the station file
    char run_position;     // in the station file: position in its run of equal keys; else 's'
    char kind_d;           // 'd'
    char file_field46;     // 'n' when made without the station file
    int8_t file_field47;
    float gain;
    float full_scale_counts;
    float mv_per_count;
    // Together with gain_code this forms one little-endian 32-bit key at offset 60. Channel 3 with
    // gain code 2 reads as 2 * 65536 + 3 = 131075, so the order of the two fields matters.
    int16_t channel;       // in the station file: low half of the key
    int16_t gain_code;     // in the station file: high half of the key
    int32_t created;
    float file_field68;
    float file_field72;
};
static_assert(sizeof(station_rec) == 76);
static_assert(offsetof(station_rec, latitude) == 16);
static_assert(offsetof(station_rec, longitude) == 24);
static_assert(offsetof(station_rec, file_field32) == 32);
static_assert(offsetof(station_rec, file_field36) == 36);
static_assert(offsetof(station_rec, file_field40) == 40);
static_assert(offsetof(station_rec, file_field43) == 43);
static_assert(offsetof(station_rec, run_position) == 44);
static_assert(offsetof(station_rec, file_field46) == 46);
static_assert(offsetof(station_rec, gain) == 48);
static_assert(offsetof(station_rec, full_scale_counts) == 52);
static_assert(offsetof(station_rec, mv_per_count) == 56);
static_assert(offsetof(station_rec, channel) == 60);
static_assert(offsetof(station_rec, gain_code) == 62);
static_assert(offsetof(station_rec, created) == 64);
static_assert(offsetof(station_rec, file_field68) == 68);
static_assert(offsetof(station_rec, file_field72) == 72);

struct mux_data_rec {
    char network[4];
    // Lies at offset 4, so it is not aligned for a double. Read it through the struct or copy it
    // out; do not keep an ordinary pointer to it.
    epoch_time start_time;
    int16_t start_field12;     // 0
    int16_t channel_count;
    float rate;                // samples per second per channel
    char sample_type;          // 's'
    char unused21;
    // Pass this to sample_value with each sample code. Its no-data default, -32767, is only one
    // away from the -32768 of offset binary, so a forgotten assignment shifts values by one count.
    int16_t zero_offset;
    int32_t unused24;
    // Counted per channel, like the rate, so dividing it by the rate gives the duration: 6000
    // samples at 100 per second last 60 seconds, whatever the channel count.
    int32_t samples_per_channel;
};
static_assert(sizeof(mux_data_rec) == 32);
static_assert(offsetof(mux_data_rec, start_time) == 4);
static_assert(offsetof(mux_data_rec, start_field12) == 12);
static_assert(offsetof(mux_data_rec, channel_count) == 14);
static_assert(offsetof(mux_data_rec, rate) == 16);
static_assert(offsetof(mux_data_rec, sample_type) == 20);
static_assert(offsetof(mux_data_rec, zero_offset) == 22);
static_assert(offsetof(mux_data_rec, unused24) == 24);
static_assert(offsetof(mux_data_rec, samples_per_channel) == 28);

// A sample's signed value: its code less the code of zero volts, in 16-bit
// arithmetic, as the board counts (16-bit offset binary puts zero volts at
// 32768, which the record holds as -32768).
inline int16_t sample_value(int16_t code, int16_t zero_offset) {
    // The code 33000 is held as -32536; with an offset of -32768 this computes 33000 - 32768 =
    // 232. Code 0 gives -32768, and an offset of 0 returns the code unchanged. The casts to
    // unsigned recover the board's counts, and the last cast keeps the low 16 bits.
    return static_cast<int16_t>(static_cast<uint16_t>(code) - static_cast<uint16_t>(zero_offset));
}

// Record 7: defined in the dictionary only.
struct unnamed_rec7 {
    station_id_rec id;
    epoch_time time12;
    int16_t field20;
    char field22;
    char field23;
    // This field and field26 default to 0, while the other numeric fields outside the nested id
    // start at a negative no-data value.
    int16_t field24;
    int16_t field26;
    int32_t field28;
    float field32;
    float field36;
    float field40;
    float field44;
    int32_t field48;
    epoch_time time52;
    float field60;
};
static_assert(sizeof(unnamed_rec7) == 64);
static_assert(offsetof(unnamed_rec7, time52) == 52);

struct pick_rec {
    station_id_rec id;
    // Decides how time below is to be read, so test it first. The default is 0, which is neither
    // of the two kinds.
    int16_t kind;              // 50 arrival, 2 coda duration
    char field14;
    char field15;
    int16_t field16;
    char source_r;             // 'r'
    char source_4;             // '4'
    char field20;
    char field21;
    int16_t field22;
    // A double in both uses: 35.0 in a record of kind 2 is a length of 35 seconds, not a moment,
    // and must not be compared with arrival times.
    epoch_time time;           // arrival time, or the coda duration in seconds
    float field32;
    float field36;
    int32_t created;           // whole seconds
    int16_t authority;
    int16_t field46;
};
static_assert(sizeof(pick_rec) == 48);
static_assert(offsetof(pick_rec, kind) == 12);
static_assert(offsetof(pick_rec, field16) == 16);
static_assert(offsetof(pick_rec, source_r) == 18);
static_assert(offsetof(pick_rec, source_4) == 19);
static_assert(offsetof(pick_rec, field22) == 22);
static_assert(offsetof(pick_rec, time) == 24);
static_assert(offsetof(pick_rec, field32) == 32);
static_assert(offsetof(pick_rec, created) == 40);
static_assert(offsetof(pick_rec, authority) == 44);
static_assert(offsetof(pick_rec, field46) == 46);

struct location_rec {
    int32_t event_id;
    // Defaults to 0 here, whereas the authority of pick_rec defaults to -32767; a test for an
    // unset value cannot be shared between them.
    int16_t authority;
    char char6;                // '0'
    char char7;                // 'a'
    char char8;
    char char9;                // 's'
    char char10;
    char char11;
    int32_t field12;
    epoch_time origin_time;
    // The default of -32767 lies far outside any latitude or longitude, so an unset position can
    // be recognized.
    double latitude;
    double longitude;
    float depth;
    float field44;
    float field48;
    float rms;
    // The default writes only a terminator in the first byte; the other five keep what the buffer
    // held.
    char text56[6];
    int16_t field62;
    float field64;
    int16_t arrivals68;
    int16_t arrivals70;
    int16_t arrivals72;
    // The dictionary puts -32767 here and in zero76, so a 0 has to be stored after the defaults
    // are filled.
    int16_t zero74;
    int16_t zero76;
    int16_t magnitude_flag;    // 99 when coda durations exist
    int16_t durations80;
    int16_t durations82;
    float magnitude;
    float field88;
    float field92;
    int32_t created;
};
static_assert(sizeof(location_rec) == 100);
static_assert(offsetof(location_rec, authority) == 4);
static_assert(offsetof(location_rec, char6) == 6);
static_assert(offsetof(location_rec, char9) == 9);
static_assert(offsetof(location_rec, field12) == 12);
static_assert(offsetof(location_rec, origin_time) == 16);
static_assert(offsetof(location_rec, latitude) == 24);
static_assert(offsetof(location_rec, longitude) == 32);
static_assert(offsetof(location_rec, depth) == 40);
static_assert(offsetof(location_rec, rms) == 52);
static_assert(offsetof(location_rec, text56) == 56);
static_assert(offsetof(location_rec, field62) == 62);
static_assert(offsetof(location_rec, field64) == 64);
static_assert(offsetof(location_rec, arrivals68) == 68);
static_assert(offsetof(location_rec, zero74) == 74);
static_assert(offsetof(location_rec, magnitude_flag) == 78);
static_assert(offsetof(location_rec, durations80) == 80);
static_assert(offsetof(location_rec, magnitude) == 84);
static_assert(offsetof(location_rec, created) == 96);

// Record 20: defined in the dictionary only.
struct unnamed_rec20 {
    int16_t field0;
    int16_t field2;
    int16_t field4;
    int16_t field6;
};
static_assert(sizeof(unnamed_rec20) == 8);

struct channel_trigger_rec {
    station_id_rec id;
    int16_t sta_at_trigger;
    int16_t lta_at_trigger;
    int16_t sta;
    int16_t lta;
    // The default -32767 is none of these states, so it has to be set even for an idle channel.
    int16_t state;             // 0 idle, 1 triggered, 2 declared the event
    // Keeps trigger_time at offset 24; the pack setting would otherwise close the gap.
    int16_t unused22;
    epoch_time trigger_time;
};
static_assert(sizeof(channel_trigger_rec) == 32);
static_assert(offsetof(channel_trigger_rec, sta_at_trigger) == 12);
static_assert(offsetof(channel_trigger_rec, lta_at_trigger) == 14);
static_assert(offsetof(channel_trigger_rec, sta) == 16);
static_assert(offsetof(channel_trigger_rec, lta) == 18);
static_assert(offsetof(channel_trigger_rec, state) == 20);
static_assert(offsetof(channel_trigger_rec, trigger_time) == 24);

struct trigger_params_rec {
    char network[4];
    epoch_time changed;
    int16_t critical_alpha;
    int16_t critical_beta;
    int16_t trigger_confirmation_count;
    int16_t critical_nu;
    int16_t sta_window;
    int16_t lta_window;
    // Holds offsets 24 to 27, so trigger_time_limit stays at 28. It has a dictionary row and is
    // filled with -32767 like a used field.
    float unused24;
    float trigger_time_limit;
    char x;                    // 'x'
    char unused33;
    int16_t unused34;
};
static_assert(sizeof(trigger_params_rec) == 36);
static_assert(offsetof(trigger_params_rec, changed) == 4);
static_assert(offsetof(trigger_params_rec, critical_alpha) == 12);
static_assert(offsetof(trigger_params_rec, critical_nu) == 18);
static_assert(offsetof(trigger_params_rec, lta_window) == 22);
static_assert(offsetof(trigger_params_rec, unused24) == 24);
static_assert(offsetof(trigger_params_rec, trigger_time_limit) == 28);
static_assert(offsetof(trigger_params_rec, x) == 32);
static_assert(offsetof(trigger_params_rec, unused34) == 34);

struct event_params_rec {
    // The default is an empty text here, not the "unk" of the trigger parameters, and only the
    // first of the four bytes is written.
    char network[4];
    epoch_time changed;
    int16_t critical_gamma;
    int16_t critical_mu;
    int16_t event_continuation_count;
    int16_t unused18;
    float min_event_time;
    float max_event_time;
    char x;                    // 'x'
    char unused29;
    int16_t unused30;
};
static_assert(sizeof(event_params_rec) == 32);
static_assert(offsetof(event_params_rec, critical_gamma) == 12);
static_assert(offsetof(event_params_rec, unused18) == 18);
static_assert(offsetof(event_params_rec, min_event_time) == 20);
static_assert(offsetof(event_params_rec, max_event_time) == 24);
static_assert(offsetof(event_params_rec, x) == 28);
static_assert(offsetof(event_params_rec, unused30) == 30);

struct recorder_rec {
    char x;                    // 'x'
    char kind;                 // 'e' event, 'c' calibration, 'f' free run
    // Room for nine characters and a terminator. The default sets only the first byte, so clear
    // the field before copying a shorter name if the remaining bytes matter.
    char node_id[10];
    float version;
    int32_t event_id;
    int32_t unused20;
};
static_assert(sizeof(recorder_rec) == 24);
static_assert(offsetof(recorder_rec, node_id) == 2);
static_assert(offsetof(recorder_rec, version) == 12);
static_assert(offsetof(recorder_rec, event_id) == 16);
static_assert(offsetof(recorder_rec, unused20) == 20);

struct digitizer_rec {
    int16_t base_address;
    int16_t model;
    int16_t flags;
    int16_t extended_buffers;
    int16_t bank_bits;
    char clock_source;         // 'i' or 'e'
    char trigger_source;       // 'i' or 'e'
};
static_assert(sizeof(digitizer_rec) == 12);
static_assert(offsetof(digitizer_rec, bank_bits) == 8);
static_assert(offsetof(digitizer_rec, clock_source) == 10);
static_assert(offsetof(digitizer_rec, trigger_source) == 11);

// Record 30: defined in the dictionary only.
struct unnamed_rec30 {
    station_id_rec id;
    epoch_time time12;
    float field20;
    char field24;
    char field25;
    // Whole 32-bit time value at offset 26, which is not a multiple of four; only the packing
    // keeps it there.
    int32_t time26;
    int16_t field30;
};
static_assert(sizeof(unnamed_rec30) == 32);
static_assert(offsetof(unnamed_rec30, time26) == 26);

#pragma pack(pop)

// The record dictionary.
struct record_dictionary_row {
    int32_t record_id;
    // Storage by type: 1 char, 2 and 4 int8_t, 3 text, 5 and 15 int16_t, 6 and 10 int32_t, 7
    // float, 8, 11 and 12 double, 9 nested record.
    int16_t field_type;
    // Limits the bytes copied for text fields; the other types write a single value and ignore it.
    int32_t count;
    int32_t offset;
    // Parsed at each fill. It must not be null for a type that is converted or copied, since the
    // text is read without a test.
    const char* default_text;
    // Zero means none. In fill_record_defaults a nonzero value takes precedence over field_type.
    int32_t nested_record;
};

extern const record_dictionary_row record_dictionary[];
extern const int record_dictionary_rows;

// Record length of an identifier from 0 to 31 (0 for identifiers without rows
// and for any other value).
int32_t record_length(int record_id);

// May be called on raw storage of sufficient size; alignment does not matter because fields are
// copied bytewise.
void fill_record_defaults(int record_id, void* destination);
void fill_record_tag(int record_id, record_tag* destination);
void fill_field_default(const record_dictionary_row& row, void* destination_field);

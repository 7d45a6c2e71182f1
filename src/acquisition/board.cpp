/*
 * Identifies the data acquisition board, detects or accepts its multiplexer, and turns the
 * requested channels, gains and rate into the settings the driver calls take. dt_initialize_board
 * must run first: it fills board_info, from which the port addresses, capability lookups and
 * channel limits are derived. Channels are then added in order, and dt_configure_channels programs
 * the scan list, multiplexer and clock. dt_size_buffers fixes the block sizes and starts the
 * buffers, and needs a nonzero channel count. All state is file-level, so there is one board per
 * process, and the accessors at the end read that state live.
 */
#include "acquisition/board.h"

#include <cmath>
#include <cstring>

#include "acquisition/buffers.h"
#include "foundation/errors.h"
#include "foundation/time_utils.h"
#include "location/log_file.h"
#include "platform/atlab/atlab.h"
#include "platform/dos/heap.h"
#include "session/session.h"

namespace {

// Board model bits.
constexpr int16_t model_dt2828 = 1;
constexpr int16_t model_dt2827 = 2;
constexpr int16_t model_dt2821_f_8di = 4;
constexpr int16_t model_dt2821_f_16se = 8;
constexpr int16_t model_dt2821 = 16;
constexpr int16_t model_dt2821_g_di = 32;
constexpr int16_t model_dt2821_g_se = 64;
constexpr int16_t model_dt2823 = 128;
constexpr int16_t model_dt2825 = 256;
constexpr int16_t model_dt2824_pgh = 512;
constexpr int16_t model_dt2824_pgl = 1024;
constexpr int16_t model_dt2829 = 2048;

// Maps one model bit to its printed name. A null name ends the table, which dt_describe_device
// relies on.
struct model_name {
    int16_t model;
    const char* name;
};

const model_name model_names[] = {
    {model_dt2828, "DT2828"},           {model_dt2827, "DT2827"},         {model_dt2821_f_8di, "DT2821-F-8DI"},
    {model_dt2821_f_16se, "DT2821-F-16SE"}, {model_dt2821, "DT2821"},     {model_dt2821_g_di, "DT2821_G_DI"},
    {model_dt2821_g_se, "DT2821_G_SE"}, {model_dt2823, "DT2823"},         {model_dt2825, "DT2825"},
    {model_dt2824_pgh, "DT2824_PGH"},   {model_dt2824_pgl, "DT2824_PGL"}, {model_dt2829, "DT2829"},
    {0, nullptr},
};

// Gain sets: 1 = gain 1, 2 = gains 2, 4, 8, 4 = gains 10, 100, 500.
struct board_row {
    // A single model bit, compared for equality; only multiplexer_row::models holds several bits
    // at once.
    int16_t model;
    // Mask of the sets above, tested against gain_row::set: 1 + 4 allows gains 1, 10, 100 and 500.
    int16_t gain_sets;
    int16_t resolution;
};

// The DT2829 has a name but no row here, so find_board_row returns null for it and callers must
// handle that. The row with model 0 ends the scan.
const board_row board_table[] = {
    {model_dt2821, 1 + 2, 12},     {model_dt2821_f_16se, 1 + 2, 12}, {model_dt2821_f_8di, 1 + 2, 12},
    {model_dt2821_g_se, 1 + 2, 12}, {model_dt2821_g_di, 1 + 2, 12},  {model_dt2823, 1, 16},
    {model_dt2824_pgh, 1 + 2, 12},  {model_dt2824_pgl, 1 + 4, 12},   {model_dt2825, 1 + 4, 12},
    {model_dt2827, 1, 16},          {model_dt2828, 1, 12},           {0, 0, 0},
};

struct gain_row {
    int16_t gain;
    int16_t set;
};

// Each gain belongs to exactly one set. Set 0 ends the scan; gain 0 is no entry but a request for
// the default, which dt_gain_valid accepts before looking here.
const gain_row gain_table[] = {
    {1, 1}, {2, 2}, {4, 2}, {8, 2}, {10, 4}, {100, 4}, {500, 4}, {0, 0},
};

// A multiplexer fits a board only if the board's model bit is in models and its differential flag
// agrees. channels_per_input multiplies the board's own input count to give the channel limit.
struct multiplexer_row {
    int16_t type;
    uint16_t channels_per_input;
    const char* name;
    int16_t models;
    int16_t differential;
};

constexpr int16_t se_multiplexer_models = model_dt2821_f_16se | model_dt2821 | model_dt2821_g_se | model_dt2825 |
                                          model_dt2824_pgh | model_dt2824_pgl;

// Type 0 is a real multiplexer, so the end of this table is marked by 255 and not by zero as in
// the others.
const multiplexer_row multiplexer_table[] = {
    {8, 16, "DI_64x4_V1", model_dt2827 | model_dt2823, 1},
    {1, 8, "SE_128x16_V1", se_multiplexer_models, 0},
    {0, 8, "SE_128x16_V2X", se_multiplexer_models, 0},
    {255, 0, nullptr, 0, 0},
};

constexpr int16_t no_multiplexer = 255;
// Shared by all channels of a scan: the divider is this clock over channel count times rate per
// channel.
constexpr double board_clock_hz = 4000000.0;

// Board-info flag bits.
constexpr uint16_t flag_transfer_mode = 0x0003;
constexpr uint16_t flag_differential = 0x0004;
constexpr uint16_t flag_unipolar = 0x0008;
constexpr uint16_t flag_coding = 0x0030;
constexpr uint16_t flag_sign_extended = 0x0040;

// Filled by ALGC during initialisation. Until then it is all zero, so the port base and channel
// count read as 0.
dt_board_info board_info;
// Result of ALGC. When it is not 0 the record keeps its default board fields and
// dt_describe_device prints nothing.
int16_t configuration_status;
// Its two lists hold one entry per input of the board itself, so with a multiplexer channel_count
// can exceed their length; every index into them is checked against ad_channels or channel_bound.
dt_descriptor descriptor;
// Also the number the next added channel must have, since channels are accepted only in sequence
// from 0.
uint16_t channel_count;
double channel_rate;
// Samples per channel in one block; aggregate_size is the same block over all channels.
uint32_t channel_blocksize;
uint32_t aggregate_size;
int16_t default_gain;
// Exclusive upper limit for channel numbers, multiplexer included.
uint16_t channel_bound;
int16_t multiplexer_type = no_multiplexer;
bool multiplexer_present;
// Set when the command line named the type, which then takes precedence over the id read from the
// hardware.
bool multiplexer_declared;
int16_t bank_switch_count;

// The driver's fields are signed; the casts here keep values with the top bit set from turning
// negative in address and count arithmetic.
uint16_t port_base() { return static_cast<uint16_t>(board_info.base_address); }
uint16_t ad_channels() { return static_cast<uint16_t>(board_info.channel_count); }
uint16_t board_flags() { return static_cast<uint16_t>(board_info.flags); }
int coding() { return (board_flags() & flag_coding) >> 4; }

const board_row* find_board_row() {
    for (const board_row* row = board_table; row->model != 0; ++row)
        if (row->model == board_info.model) return row;
    return nullptr;
}

const gain_row* find_gain_row(int16_t gain) {
    for (const gain_row* row = gain_table; row->set != 0; ++row)
        if (row->gain == gain) return row;
    return nullptr;
}

const multiplexer_row* find_multiplexer_row(int16_t type) {
    for (const multiplexer_row* row = multiplexer_table; row->type != no_multiplexer; ++row)
        if (row->type == type) return row;
    return nullptr;
}

// Both sides are reduced to bool before comparing, because the flag test yields 4 and the table
// holds 1.
bool multiplexer_row_suits_board(const multiplexer_row& row) {
    bool board_differential = (board_flags() & flag_differential) != 0;
    return (row.models & board_info.model) != 0 && (row.differential != 0) == board_differential;
}

bool valid_multiplexer_row_exists(int16_t type) {
    for (const multiplexer_row* row = multiplexer_table; row->type != no_multiplexer; ++row)
        if (row->type == type && multiplexer_row_suits_board(*row)) return true;
    return false;
}

// Truncation to 32 bits; values beyond the range (a rate of 0, for instance)
// stick at its ends instead of being undefined.
int32_t truncate_to_int32(double value) {
    // NaN fails both range tests below and would reach the cast, where the conversion is
    // undefined.
    if (std::isnan(value)) return 0;
    if (value >= 2147483647.0) return INT32_MAX;
    if (value <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(value);
}

void log_and_show(const char* text) {
    l_log_message(text);
    std::fputs(text, stdout);
}

// Writes the same word twice, first with bit 0x80 clear and then set, so the port sees that bit
// rise while the rest holds still. Command 0x01 with high byte 7 goes out as 0x0741, then 0x07C1.
void dt_mux_strobe(uint16_t command, uint16_t high_byte) {
    auto value = static_cast<uint16_t>((high_byte << 8) + (command | 0x40));
    al_port_write(port_base() + 10, value);
    al_port_write(port_base() + 10, value | 0x80);
}

// The id comes back in the upper byte of the port, hence the shift. A value of 255 is taken as no
// multiplexer.
int16_t dt_mux_read_id() {
    al_port_write(port_base() + 6, 1);
    dt_mux_strobe(0x22, 0);
    return static_cast<int16_t>(al_port_read(port_base() + 10) >> 8);
}

// The same bank bits accompany all three commands, and the commands must keep this order.
void dt_mux_latch(uint16_t bits) {
    al_port_write(port_base() + 6, 3);
    dt_mux_strobe(0x01, bits);
    dt_mux_strobe(0x21, bits);
    dt_mux_strobe(0x20, bits);
}

// Rearranges the driver's flags into the record's layout: transfer mode to bits 14-15,
// differential to 13, unipolar to 12, coding to 10-11, sign extension to 9. Flags 0x0025 become
// 0x4000 + 0x2000 + 0x0800 = 0x6800.
int16_t packed_flags() {
    uint16_t f = board_flags();
    auto packed = static_cast<uint16_t>(((f & flag_transfer_mode) << 14) | ((f & flag_differential) ? 0x2000 : 0) |
                                        ((f & flag_unipolar) ? 0x1000 : 0) | ((f & flag_coding) << 6) |
                                        ((f & flag_sign_extended) ? 0x0200 : 0));
    return static_cast<int16_t>(packed);
}

}  // namespace

void dt_mux_reset() {
    al_port_write(port_base() + 6, 1);
    al_port_write(port_base() + 10, 0x00A0);
    al_port_write(port_base() + 10, 0x00E0);
}

// The declaration outlives dt_initialize_board, so a second command line in the same process would
// inherit it without this call.
void dt_reset_command_line() {
    multiplexer_declared = false;
    multiplexer_present = false;
    multiplexer_type = no_multiplexer;
}

// Type 255 would read as no multiplexer, so it is replaced by type 1. Other types must be in the
// table, else error 109.
void dt_declare_multiplexer(int16_t type) {
    multiplexer_declared = true;
    multiplexer_present = true;
    multiplexer_type = type == no_multiplexer ? 1 : type;
    if (find_multiplexer_row(multiplexer_type) == nullptr) e_error(109);
}

void dt_initialize_board() {
    ALSECW(verbose);
    if (ALINIT() != 0) {
        dt_report_driver_messages();
        e_error(112);
    }
    if (ALSB(1) != 0) e_error(113);
    std::memset(&board_info, 0, sizeof board_info);
    configuration_status = ALGC(&board_info);

    bank_switch_count = 0;
    // Needs the base address, so it has to follow ALGC; it also precedes the id read below.
    dt_mux_reset();

    // A detected type must suit this board's model and input mode, not merely be known.
    if (!multiplexer_declared) {
        multiplexer_type = dt_mux_read_id();
        multiplexer_present = multiplexer_type != no_multiplexer;
        if (multiplexer_present && !valid_multiplexer_row_exists(multiplexer_type)) e_error(109);
    }

    // With 16 inputs and a multiplexer of 8 channels per input the limit becomes 128, so channels
    // 0 to 127 are accepted.
    channel_bound = ad_channels();
    const multiplexer_row* mux = find_multiplexer_row(multiplexer_type);
    if (multiplexer_present && mux != nullptr)
        channel_bound = static_cast<uint16_t>(channel_bound * mux->channels_per_input);

    // Gain 4 is preferred; a board that lacks it falls back on its own sets: 500 for a DT2825 (1 +
    // 4), 1 for a DT2823 (set 1 only).
    default_gain = 4;
    if (dt_gain_valid(4) == 0) {
        const board_row* row = find_board_row();
        if (row == nullptr) e_error(108);
        if (row->gain_sets & 4) default_gain = 500;
        else if (row->gain_sets & 2) default_gain = 8;
        else default_gain = 1;
    }

    channel_rate = 100.0;
    // Zero means not given; dt_size_buffers then derives a size from the largest aggregate.
    channel_blocksize = 0;
    channel_count = 0;
    aggregate_size = 0;

    fill_record_tag(digitizer_rec_id, &descriptor.tag);
    fill_record_defaults(digitizer_rec_id, &descriptor.record);
    if (configuration_status == 0) {
        descriptor.record.base_address = board_info.base_address;
        descriptor.record.model = board_info.model;
        descriptor.record.flags = packed_flags();
    }
    descriptor.record.clock_source = 'i';
    descriptor.record.trigger_source = 'i';
    descriptor.record.bank_bits = 0;

    // A second initialisation (tests) gives the lists of the first back.
    heap_free(descriptor.channel_list);
    heap_free(descriptor.gain_list);
    // Sized by the board's inputs, not by channel_bound: channels reached through further
    // multiplexer banks have no entries.
    descriptor.channel_list = static_cast<uint16_t*>(heap_alloc(ad_channels() * sizeof(uint16_t)));
    descriptor.gain_list = static_cast<uint16_t*>(heap_alloc(ad_channels() * sizeof(uint16_t)));
    if (descriptor.channel_list == nullptr || descriptor.gain_list == nullptr) e_error(115);
}

// A model without a capability row (the DT2829, or an unknown bit) allows no
// gain but the default: which gains such a board takes is not known.
int16_t dt_gain_valid(int16_t gain) {
    if (gain == 0) return 1;
    const gain_row* g = find_gain_row(gain);
    if (g == nullptr) return 0;
    const board_row* row = find_board_row();
    if (row == nullptr) return 0;
    return (row->gain_sets & g->set) != 0 ? 1 : 0;
}

int16_t dt_add_channel(int16_t channel, int16_t gain) {
    // The unsigned cast turns a negative number into a large one, so this single test rejects both
    // ends. The channel is skipped with a warning and 0 returned.
    if (static_cast<uint16_t>(channel) >= channel_bound) {
        char text[64];
        std::snprintf(text, sizeof text, "WARNING: Invalid channel %3d ignored.\n", channel);
        log_and_show(text);
        return 0;
    }
    // A channel's number is also its position in the lists, so gaps, repeats and reordering raise
    // error 106.
    if (channel != channel_count) e_error(106);
    if (!multiplexer_present) {
        if (dt_gain_valid(gain) == 0) e_error(108);
        descriptor.channel_list[channel_count] = static_cast<uint16_t>(channel);
        descriptor.gain_list[channel_count] = static_cast<uint16_t>(gain != 0 ? gain : default_gain);
    } else if (channel_count < ad_channels()) {
        // The multiplexer sets the gain of its channels: the statement's own is not used.
        descriptor.channel_list[channel_count] = static_cast<uint16_t>(channel);
        descriptor.gain_list[channel_count] = static_cast<uint16_t>(default_gain);
    }
    // Counted even when the lists are already full, since the banks beyond the first reuse the
    // same scan list.
    ++channel_count;
    return 1;
}

// Applies to channels already added as well as to later ones that give no gain, so the order of
// gain and channel statements matters: it overwrites individual gains set before it.
void dt_set_gain(int16_t gain) {
    if (dt_gain_valid(gain) == 0) e_error(108);
    default_gain = gain;
    for (uint16_t i = 0; i < channel_count && i < ad_channels(); ++i)
        descriptor.gain_list[i] = static_cast<uint16_t>(gain);
}

void dt_set_rate(double rate) { channel_rate = rate; }
void dt_set_channel_blocksize(int32_t blocksize) { channel_blocksize = static_cast<uint32_t>(blocksize); }
void dt_set_clock_source(int16_t external) { descriptor.record.clock_source = external ? 'e' : 'i'; }
void dt_set_trigger_source(int16_t external) { descriptor.record.trigger_source = external ? 'e' : 'i'; }

void dt_configure_channels() {
    if (channel_count == 0) e_error(114);
    // dm_demultiplex_reference wraps its source position with a mask, which is exact only for a
    // power of two.
    if (u_is_power_of_two(channel_count) == 0) e_error(110);

    // The driver scans at most the board's own inputs; the multiplexer supplies the remaining
    // channels bank by bank.
    uint16_t list_length = channel_count < ad_channels() ? channel_count : ad_channels();
    ALRSET();
    // Bit 0 selects the external clock and bit 1 the external trigger, so both together give 3.
    auto mode = static_cast<int16_t>((descriptor.record.clock_source == 'e' ? 1 : 0) +
                                     (descriptor.record.trigger_source == 'e' ? 2 : 0));
    ALSETA(mode, static_cast<int16_t>(list_length), descriptor.channel_list, descriptor.gain_list);

    if (verbose) std::printf("mux id is %u\n", static_cast<unsigned>(static_cast<uint16_t>(multiplexer_type)));

    if (multiplexer_present) {
        uint16_t bank_bits;
        if (multiplexer_type == 1) {
            // Type 1 takes the number of banks: 128 channels on 16 inputs give 8.
            bank_bits = static_cast<uint16_t>(channel_count / ad_channels());
            auto base = static_cast<uint16_t>(descriptor.record.base_address);
            al_port_write(base + 10, bank_bits);
            al_port_write(base + 6, 1);
        } else {
            // The other types take the index of the last bank instead: 128 channels on 16 inputs
            // give 127 / 16 = 7, and 16 channels give 0.
            bank_bits = static_cast<uint16_t>((channel_count - 1) / ad_channels());
            dt_mux_latch(bank_bits);
        }
        descriptor.record.bank_bits = static_cast<int16_t>(bank_bits);
        if (verbose) {
            std::printf("Mux bits = 0x000%x\n", static_cast<unsigned>(bank_bits));
            std::printf("Latched mux bits...\n");
        }
    }

    char text[80];
    const multiplexer_row* mux = find_multiplexer_row(multiplexer_type);
    if (mux != nullptr) std::snprintf(text, sizeof text, "%s multiplexer installed.\n", mux->name);
    else std::snprintf(text, sizeof text, "No multiplexer installed.\n");
    log_and_show(text);
    std::snprintf(text, sizeof text, "%3d channels defined\n", channel_count);
    log_and_show(text);

    // For 128 channels at 100 samples per second, 4000000 / 12800 = 312.5 is cut to 312.
    int32_t divider = truncate_to_int32(board_clock_hz / (channel_count * channel_rate));
    int16_t status = ALSC(divider);
    if (status == al_clock_too_fast) e_error(103);
    if (status != 0) e_error(104);

    // The whole-number divider shifts the rate, so the true one is computed from what the driver
    // reports: a divider of 312 gives about 100.16 per channel instead of 100. Buffer timing built
    // on the nominal rate would drift. With an external clock the stated rate is kept.
    if (descriptor.record.clock_source == 'i') {
        int32_t actual = divider;
        ALRC(&actual);
        channel_rate = board_clock_hz / actual / channel_count;
    }
    if (verbose) std::printf("Channel digitization rate = %10.4lf\n", channel_rate);

    // Whole seconds per block, cut before multiplying: 256 samples at 100 per second last 2.56 s,
    // count as 2, and pass 20.
    auto seconds = static_cast<uint32_t>(truncate_to_int32(channel_blocksize / channel_rate));
    ALST(static_cast<int16_t>(static_cast<uint16_t>(10u * seconds)));
}

void dt_size_buffers() {
    aggregate_size = channel_count * channel_blocksize;
    // With no block size given, the largest aggregate is shared out: 128 channels get 256 samples
    // each.
    if (aggregate_size == 0) aggregate_size = 32768;
    channel_blocksize = aggregate_size / channel_count;
    if (u_is_power_of_two(channel_blocksize) == 0) e_error(107);
    if (aggregate_size > 32768) e_error(105);
    // The buffers come last because the sizes are final only after the checks above.
    dt_initialize_buffer();
    dt_allocate_external_buffers();
}

void dt_describe_device(FILE* stream) {
    if (configuration_status != 0) return;
    if (board_info.model == 0) {
        std::fputs("No device defined.\r\n", stream);
        return;
    }
    std::fputs("Device id is ", stream);
    for (const model_name* m = model_names; m->name != nullptr; ++m)
        if (m->model == board_info.model) std::fputs(m->name, stream);
    std::fputs(", ", stream);
    static const char* const transfer_modes[] = {"programmed I/O", "single channel DMA", "dual channel DMA", ""};
    // The two-bit mask keeps the index within the four entries; mode 3 prints an empty name.
    std::fputs(transfer_modes[board_flags() & flag_transfer_mode], stream);
    std::fputs(", ", stream);
    std::fputs(board_flags() & flag_differential ? "DI, " : "SE, ", stream);
    std::fputs(board_flags() & flag_unipolar ? "unipolar, " : "bipolar, ", stream);
    switch (coding()) {
        case 0: std::fputs("offset binary encoding", stream); break;
        case 1: std::fputs("straight binary encoding", stream); break;
        case 2:
            std::fputs("two's complement encoding", stream);
            if (board_flags() & flag_sign_extended) std::fputs(", sign extended", stream);
            break;
        default: break;
    }
    std::fputs("\r\n", stream);
    std::fprintf(stream, "Base I/O address is %4x hex.\r\n", static_cast<unsigned>(port_base()));
}

// Positions past the board's own inputs have no list entry and answer the default gain, which is
// also what multiplexed channels are given.
int16_t dt_channel_gain(int16_t position) {
    if (static_cast<uint16_t>(position) < ad_channels()) return static_cast<int16_t>(descriptor.gain_list[position]);
    return default_gain;
}

// Without a capability row the resolution is unknown, and coding 3 names no
// code of zero volts: both answer 0.
int16_t dt_zero_offset() {
    const board_row* row = find_board_row();
    if (row == nullptr || coding() != 0) return 0;
    // Half of the code range: 2048 for 12 bits. For 16 bits it is 32768, which comes back as
    // -32768 in the signed return type.
    return static_cast<int16_t>(static_cast<uint16_t>(1u << (row->resolution - 1)));
}

// 4096 for 12 bits and 65536 for 16, which needs the wider return type. An unknown model gives 1,
// not 0.
int32_t dt_code_count() {
    const board_row* row = find_board_row();
    return row == nullptr ? 1 : static_cast<int32_t>(1) << row->resolution;
}

int16_t dt_input_span() { return board_flags() & flag_unipolar ? 10 : 20; }
char dt_sample_kind() { return 's'; }
char dt_digitizer_kind() { return 'd'; }
double dt_channel_rate() { return channel_rate; }
uint32_t dt_channel_blocksize() { return channel_blocksize; }
uint32_t dt_aggregate_size() { return aggregate_size; }
// Counts multiplexed channels too, so it may exceed dt_ad_channel_count.
uint16_t dt_channel_count() { return channel_count; }
char dt_clock_source() { return descriptor.record.clock_source; }
// Points at the live record, not a copy. Another dt_initialize_board frees and replaces its lists,
// so list pointers taken from it must not be kept across that call.
dt_descriptor* dt_descriptor_record() { return &descriptor; }

int16_t dt_resolution() {
    const board_row* row = find_board_row();
    return row == nullptr ? 0 : row->resolution;
}

int16_t dt_multiplexer_type() { return multiplexer_type; }
int16_t dt_multiplexer_present() { return multiplexer_present ? 1 : 0; }
uint16_t dt_ad_channel_count() { return ad_channels(); }
// Starts again from 0 at each dt_initialize_board.
int16_t dt_bank_switch_count() { return bank_switch_count; }
void dt_count_bank_switch() { ++bank_switch_count; }

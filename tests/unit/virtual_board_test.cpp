/*
 * Drives a simulated A/D board with the driver calls and port writes an acquisition program makes,
 * and checks what comes back. The buffer tests share one path: settings describe the board, set_up
 * selects it, loads channel list and divider and queues buffers, ALCAD starts conversion, ALTB
 * polls, and take releases, copies and returns a buffer. Samples come from a numbered source, so a
 * value tells its channel and position. Settings and board state are global, hence the fixture
 * resets both around each test. The last tests check the conversion of counts to codes without a
 * board.
 */
#include <sys/time.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/atlab/atlab.h"
#include "platform/atlab/source.h"
#include "platform/atlab/virtual_board.h"
#include "platform/dos/dos.h"
#include "platform/settings/settings.h"
#include "test_support.h"

namespace {

using platform::board_multiplexer;
using platform::board_port_writes;
using platform::settings;

// Channel c's sample s reads c * 1000 + s, so that every sample tells where
// it came from.
int16_t code_of(uint64_t channel, uint64_t sample) {
    // The sum wraps at 16 bits, since scans reach channel 127: channel 66, sample 0 gives 66000 -
    // 65536 = 464. Expected values come from this same function, so wrapped codes still compare
    // equal.
    return static_cast<int16_t>(static_cast<uint16_t>(channel * 1000 + sample));
}

// Stands in for a real signal. It records what the board passes to configure, for the tests to
// inspect, and lets a test set the end of the data or a report from outside while the board owns
// the object.
class numbered_source : public platform::signal_source {
public:
    uint16_t channels = 0;
    double rate = 0.0;
    platform::code_format format;
    int configured = 0;
    uint64_t end = 0;  // first sample without data; 0 = endless
    std::string pending_report;

    void configure(uint16_t c, double r, const platform::code_format& f) override {
        channels = c;
        rate = r;
        format = f;
        ++configured;
    }
    double start_time() const override { return 668952000.0; }
    void fill(uint64_t first, uint32_t count, int16_t* out) override {
        // Writes whole scans, channel after channel, so out must hold count * channels values. It
        // goes on numbering past end; zero-volt codes after the end therefore have to come from
        // the board and not from here.
        for (uint32_t s = 0; s < count; ++s)
            for (uint16_t c = 0; c < channels; ++c) out[s * channels + c] = code_of(c, first + s);
    }
    bool ended(uint64_t sample) const override { return end != 0 && sample >= end; }
    std::string take_report() override {
        std::string r;
        // The swap empties the pending text, so a report is handed out once.
        r.swap(pending_report);
        return r;
    }
};

// The address under default settings. The helpers below keep writing here even when a test moves
// the board elsewhere.
constexpr uint16_t base = 0x240;

// The program's side of the multiplexer protocol.
void strobe(uint16_t command, uint16_t high) {
    // The data goes in the high byte and the command in the low one. The same word is written
    // twice, first with 0x40 set and then with 0x80 added: command 0x22 with data 0 gives 0x62,
    // then 0xE2.
    const auto value = static_cast<uint16_t>(high * 256 + (command | 0x40));
    al_port_write(base + 10, value);
    al_port_write(base + 10, static_cast<uint16_t>(value | 0x80));
}
void mux_reset() {
    // A reset is the pair 0xA0, 0xE0 with base + 6 set to 1; unlike a strobe, its first word
    // already has 0x80 set and the second adds 0x40.
    al_port_write(base + 6, 1);
    al_port_write(base + 10, 0x00A0);
    al_port_write(base + 10, 0x00E0);
}
int read_id() {
    al_port_write(base + 6, 1);
    strobe(0x22, 0);
    // The type comes back in the high byte; 255 there means that nothing answered.
    return al_port_read(base + 10) >> 8;
}
void mux_latch(uint16_t bits) {
    // The value 3 lets the multiplexer see the high byte, which carries the bits; with 1 it would
    // read 0xFF. The three strobes must follow in just this order, or nothing is latched.
    al_port_write(base + 6, 3);
    strobe(0x01, bits);
    strobe(0x21, bits);
    strobe(0x20, bits);
}
void type1_bits(uint16_t bits) {
    // Here the data word comes first and the write to base + 6 second, the reverse of the strobe
    // helpers.
    al_port_write(base + 10, bits);
    al_port_write(base + 6, 1);
}

class VirtualBoardTest : public ::testing::Test {
protected:
    // Observes the source that the board owns. It is good only until the board is reset or given
    // another source, so a test that does so must set it again before using it.
    numbered_source* source = nullptr;
    // Destinations of ALCB, one vector per program buffer, with the matching numbers in
    // program_buffers. set_up registers their addresses, so they must not be resized between
    // set_up and the last take.
    std::vector<std::vector<int16_t>> memory;
    std::vector<int16_t> program_buffers;

    void SetUp() override {
        // Settings come first, so that the board is reset and given its source with defaults in
        // force.
        platform::reset_settings();
        platform::board_reset();
        auto s = std::make_unique<numbered_source>();
        source = s.get();
        platform::board_use_source(std::move(s));
    }
    void TearDown() override {
        platform::board_reset();
        platform::reset_settings();
    }

    static void open_board() {
        // ASSERT macros need a function returning void, so failures here are reported by gtest and
        // not by a return value.
        ASSERT_EQ(ALINIT(), 0);
        ASSERT_EQ(ALSB(1), 0);
    }

    // Channel list 0 .. length - 1 at gain 1, the divider, and `buffers`
    // extended buffers of `samples` each, taken out in `pieces` program buffers.
    void set_up(int16_t length, int32_t divider, int buffers, int32_t samples, int pieces = 1) {
        open_board();
        std::vector<uint16_t> channels(static_cast<size_t>(length)), gains(static_cast<size_t>(length), 1);
        for (int16_t i = 0; i < length; ++i) channels[static_cast<size_t>(i)] = static_cast<uint16_t>(i);
        // ALRSET drops the channel list, so it has to come before ALSETA.
        ASSERT_EQ(ALRSET(), 0);
        ASSERT_EQ(ALSETA(0, length, channels.data(), gains.data()), 0);
        ASSERT_EQ(ALSC(divider), 0);
        // samples should divide evenly by pieces, or the program buffers together hold less than
        // one extended buffer. With 4096 samples in 2 pieces each holds 2048.
        memory.assign(static_cast<size_t>(pieces), std::vector<int16_t>(static_cast<size_t>(samples / pieces)));
        program_buffers.clear();
        for (auto& m : memory) {
            int16_t number = 0;
            ASSERT_EQ(ALDB(&number, m.data(), static_cast<uint16_t>(m.size())), 0);
            program_buffers.push_back(number);
        }
        // This is the limit ALAXMB checks, so it must be set before the allocations. With 0
        // buffers the loop does not run and conversion starts with an empty list.
        settings().board.extended_buffers = buffers;
        for (int i = 0; i < buffers; ++i) {
            int16_t number = 0;
            ASSERT_EQ(ALAXMB(&number, samples), 0);
            ASSERT_EQ(ALLB(number), 0);
        }
    }

    static bool buffer_waits() {
        int16_t status = 0, pending = 0;
        EXPECT_EQ(ALTB(&status, &pending), 0);
        // A pending of 0 is the sign that a completed buffer can be fetched. In real time without
        // a test clock, a look that finds none also sleeps.
        return pending == 0;
    }

    // What the program does with a completed buffer; the status of ALRELB.
    int16_t take(std::vector<int16_t>* samples = nullptr) {
        // With wait set, ALRELB holds until the front buffer is complete instead of returning a
        // time-out at once.
        int16_t wait = 1, number = 0;
        const int16_t status = ALRELB(&wait, &number);
        // A bank switch is a warning that still delivers a buffer, so it goes on to the copy. Any
        // other status brings no buffer, and samples is left as it was.
        if (status != 0 && status != al_bank_switch) return status;
        int32_t offset = 0;
        if (samples != nullptr) samples->clear();
        // Copies piece by piece, the offset moving on by each piece's size, and joins the pieces
        // again, so the caller sees one run of samples however many program buffers there are.
        for (size_t i = 0; i < memory.size(); ++i) {
            EXPECT_EQ(ALCB(number, program_buffers[i], offset, static_cast<uint16_t>(memory[i].size())), 0);
            offset += static_cast<int32_t>(memory[i].size());
            if (samples != nullptr) samples->insert(samples->end(), memory[i].begin(), memory[i].end());
        }
        // Giving the buffer back lets the board fill it again; a test that keeps it would run the
        // list dry.
        EXPECT_EQ(ALRETB(number), 0);
        return status;
    }
};

std::vector<uint8_t> board_info() {
    // The 0xEE filling makes bytes that ALGC leaves alone recognizable.
    std::vector<uint8_t> block(32, 0xEE);
    EXPECT_EQ(ALGC(block.data()), 0);
    return block;
}

uint16_t word_at(const std::vector<uint8_t>& block, size_t offset) {
    // Words are stored low byte first: bytes 0x40, 0x02 read as 0x240.
    return static_cast<uint16_t>(block[offset] | block[offset + 1] << 8);
}

TEST_F(VirtualBoardTest, BoardInfoBlockOfEveryModel) {
    struct row {
        const char* model;
        uint16_t bit;
        uint16_t flags;
        uint16_t inputs;
    };
    // flags: transfer mode | 4 DI | 8 unipolar | coding << 4 | 64 sign extended
    const row rows[] = {
        {"DT2828", 1, 0x01, 4},          {"DT2827", 2, 0x05, 4},        {"DT2821-F-8DI", 4, 0x06, 8},
        {"DT2821-F-16SE", 8, 0x02, 16},  {"DT2821", 16, 0x01, 16},      {"DT2821_G_DI", 32, 0x06, 8},
        {"DT2821_G_SE", 64, 0x02, 16},   {"DT2823", 128, 0x25, 4},      {"DT2825", 256, 0x01, 16},
        {"DT2824_PGH", 512, 0x01, 16},   {"DT2824_PGL", 1024, 0x01, 16}, {"DT2829", 2048, 0x25, 8},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.model);
        // Settings survive board_reset, so each row sets the model itself.
        platform::board_reset();
        settings().board.model = r.model;
        open_board();
        const std::vector<uint8_t> block = board_info();
        EXPECT_EQ(word_at(block, 0), 0x240);
        EXPECT_EQ(word_at(block, 2), r.bit);
        EXPECT_EQ(word_at(block, 4), r.flags);
        EXPECT_EQ(word_at(block, 8), r.inputs);
    }
}

TEST_F(VirtualBoardTest, JumpersAndBaseAddressShowInTheBoardInfo) {
    struct row {
        const char* model;
        bool unipolar;
        int coding;
        uint16_t flags;
    };
    // The flags add up as 0x19 = 1 + 8 + 16, 0x61 = 1 + 32 + 64 and 0x25 = 1 + 4 + 32. The last
    // row has the same coding as the second but lacks the 64.
    const row rows[] = {
        {"DT2821", true, 1, 0x19},   // unipolar straight binary
        {"DT2821", false, 2, 0x61},  // 12-bit two's complement comes sign extended
        {"DT2827", false, 2, 0x25},  // 16 bits need no sign extension
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.flags);
        platform::board_reset();
        settings().board.model = r.model;
        settings().board.unipolar = r.unipolar;
        settings().board.coding = r.coding;
        settings().board.base_address = 0x300;
        open_board();
        const std::vector<uint8_t> block = board_info();
        EXPECT_EQ(word_at(block, 0), 0x300);
        EXPECT_EQ(word_at(block, 4), r.flags);
    }
}

TEST_F(VirtualBoardTest, JumpersComeFromThePlatformSettings) {
    testing_support::scratch_directory dir;
    testing_support::write_file(dir.file("board.ini"), "[board]\nmodel = DT2825\nrange = unipolar\ncoding = straight_binary\n");
    ASSERT_EQ(platform::load_settings_from(dir.file("board.ini")), "");
    open_board();
    EXPECT_EQ(word_at(board_info(), 4), 0x19);

    testing_support::write_file(dir.file("bad.ini"), "[board]\nrange = bipolar\ncoding = gray\n");
    const std::string message = platform::load_settings_from(dir.file("bad.ini"));
    EXPECT_NE(message.find("line 3"), std::string::npos) << message;
    EXPECT_NE(message.find("board.coding"), std::string::npos) << message;
}

TEST_F(VirtualBoardTest, DriverAndBoardFaults) {
    std::vector<uint8_t> block(32, 0xEE);
    // Faults are switched on one at a time and off again, so that each refusal has a single cause.
    settings().faults.driver_missing = true;
    EXPECT_NE(ALINIT(), 0);
    settings().faults.driver_missing = false;
    ASSERT_EQ(ALINIT(), 0);

    EXPECT_NE(ALSB(2), 0);
    settings().faults.board_missing = true;
    EXPECT_NE(ALSB(1), 0);
    settings().faults.board_missing = false;
    settings().board.model = "DT2830";
    EXPECT_NE(ALSB(1), 0);
    // The selection of the unknown model failed, so there is no board to describe.
    EXPECT_NE(ALGC(block.data()), 0);
    settings().board.model = "DT2821";
    ASSERT_EQ(ALSB(1), 0);

    settings().faults.board_info_failure = true;
    EXPECT_NE(ALGC(block.data()), 0);
    // A failed call must leave the caller's block as it was.
    EXPECT_EQ(block, std::vector<uint8_t>(32, 0xEE));
}

TEST_F(VirtualBoardTest, ASourceThatCannotBeMadeKeepsTheDriverFromLoading) {
    platform::board_reset();  // no test source
    settings().source.kind = "mseed";
    // Called directly, the factory throws. ALINIT has to turn the same failure into a status, with
    // the text kept for ALMSG.
    EXPECT_THROW(platform::make_configured_source(), std::runtime_error);
    EXPECT_NE(ALINIT(), 0);
    char message[256];
    ASSERT_GT(ALMSG(message, sizeof message), 0);
    EXPECT_NE(std::string(message).find("A/D board: miniSEED replay: no files given"), std::string::npos) << message;
}

TEST_F(VirtualBoardTest, TheSettingsChooseTheSource) {
    platform::board_reset();  // no test source
    settings().board.pacing = platform::pacing_kind::fast;
    settings().clock.calendar = platform::clock_kind::data;
    settings().clock.start = 668952000.0;
    settings().clock.start_given = true;
    set_up(16, 2500, 2, 4096);
    // The data clock stands at the configured start once the board is set up, before any
    // conversion.
    EXPECT_DOUBLE_EQ(dos_data_clock(), 668952000.0);
    ASSERT_EQ(ALCAD(), 0);
    std::vector<int16_t> samples;
    ASSERT_TRUE(buffer_waits());
    ASSERT_EQ(take(&samples), 0);
    // Background noise about the zero code.
    long sum = 0;
    // Noise has no exact expected values, so only the mean of the 4096 samples is checked, within
    // 50 codes of 2048.
    for (int16_t v : samples) sum += v;
    EXPECT_NEAR(static_cast<double>(sum) / static_cast<double>(samples.size()), 2048.0, 50.0);
}

TEST_F(VirtualBoardTest, MultiplexerAnswersTheIdentifyStrobeWithItsType) {
    for (int type : {0, 1, 8, 255}) {
        SCOPED_TRACE(type);
        platform::board_reset();
        settings().board.multiplexer = type;
        mux_reset();
        EXPECT_EQ(read_id(), type);
        // A type of 255 cannot be told from silence, so identifying is not required of it.
        EXPECT_TRUE(board_multiplexer().identifying || type == 255);
        mux_reset();
        EXPECT_EQ(al_port_read(base + 10) >> 8, 255);  // no answer without the strobe
    }
    // The protocol reaches the port exactly as written.
    platform::board_clear_port_writes();
    // 0x62 is the identify command 0x22 with 0x40, and 0xE2 is the same with 0x80 added; the
    // recording was cleared so that only this call shows.
    read_id();
    const std::vector<platform::port_write> expected = {{base + 6, 1}, {base + 10, 0x62}, {base + 10, 0xE2}};
    EXPECT_EQ(board_port_writes(), expected);
}

TEST_F(VirtualBoardTest, MultiplexerOnlyHearsTheBaseAddressOfTheBoard) {
    settings().board.multiplexer = 0;
    settings().board.base_address = 0x300;
    EXPECT_EQ(read_id(), 255);  // written to 0x240 + 6 and + 10: nobody there
    // The same steps as read_id, shifted to the moved board's ports 0x300 + 6 and 0x300 + 10.
    al_port_write(0x306, 1);
    al_port_write(0x30A, 0x62);
    al_port_write(0x30A, 0xE2);
    EXPECT_EQ(al_port_read(0x30A) >> 8, 0);
}

TEST_F(VirtualBoardTest, LatchTakesTheBankBitsOnlyInTheFullSequence) {
    settings().board.multiplexer = 0;
    mux_reset();
    mux_latch(7);
    EXPECT_EQ(board_multiplexer().bank_bits, 7);
    EXPECT_EQ(board_multiplexer().latches, 1);

    // Out of order: nothing latched.
    al_port_write(base + 6, 3);
    // First the sequence lacks its opening strobe 0x01, then its middle strobe 0x21. The data is
    // 3, so a wrong latch would show against the 7 held so far.
    strobe(0x21, 3);
    strobe(0x20, 3);
    strobe(0x01, 3);
    strobe(0x20, 3);
    EXPECT_EQ(board_multiplexer().bank_bits, 7);
    EXPECT_EQ(board_multiplexer().latches, 1);

    // A reset restarts the banks but keeps the bits; the program resets
    // before starting conversion.
    const int resets = board_multiplexer().resets;
    mux_reset();
    EXPECT_EQ(board_multiplexer().resets, resets + 1);
    EXPECT_EQ(board_multiplexer().bank_bits, 7);

    // With only the low byte driven the multiplexer sees the high byte float.
    al_port_write(base + 6, 1);
    // The strobes are in the right order and do latch, but the 2 in the high byte is not seen and
    // all ones are taken.
    strobe(0x01, 2);
    strobe(0x21, 2);
    strobe(0x20, 2);
    EXPECT_EQ(board_multiplexer().bank_bits, 0xFF);
}

TEST_F(VirtualBoardTest, TypeOneTakesItsBitsFromAPlainWrite) {
    settings().board.multiplexer = 1;
    mux_reset();
    read_id();
    type1_bits(8);
    EXPECT_EQ(board_multiplexer().bank_bits, 8);
    mux_latch(3);  // strobes are not for this type
    EXPECT_EQ(board_multiplexer().bank_bits, 8);

    platform::board_reset();
    // The board is new here, so both the bits and the latch count start from 0.
    settings().board.multiplexer = 0;
    type1_bits(3);  // nor plain writes for the others
    EXPECT_EQ(board_multiplexer().bank_bits, 0);
    EXPECT_EQ(board_multiplexer().latches, 0);
}

TEST_F(VirtualBoardTest, ScanCoversTheListTimesTheBanksTheProgramSet) {
    struct row {
        const char* model;
        int type;
        int16_t list;
        uint16_t channels;  // as the program declares them
        uint16_t scan;
    };
    // The scan length is the list length times the number of banks: a list of 16 with 8 banks
    // gives 128 channels, a list of 4 with 16 banks gives 64.
    const row rows[] = {
        {"DT2821", 255, 16, 16, 16}, {"DT2821", 255, 4, 4, 4},    {"DT2821", 1, 16, 128, 128},
        {"DT2821", 1, 8, 8, 8},      {"DT2821", 0, 16, 32, 32},   {"DT2821", 0, 16, 128, 128},
        {"DT2821", 0, 2, 2, 2},      {"DT2823", 8, 4, 64, 64},    {"DT2827", 8, 4, 16, 16},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.type) + " " + std::to_string(r.channels));
        platform::board_reset();
        auto s = std::make_unique<numbered_source>();
        // The fixture's source was replaced by this one, so the row looks at its own pointer.
        numbered_source* src = s.get();
        platform::board_use_source(std::move(s));
        settings().board.model = r.model;
        settings().board.multiplexer = r.type;
        settings().board.pacing = platform::pacing_kind::fast;
        mux_reset();
        read_id();
        const uint16_t inputs = r.model == std::string("DT2821") ? 16 : 4;
        // Type 1 is told the number of banks, the others the highest bank number. For 128 channels
        // on 16 inputs that is 128 / 16 = 8 against 127 / 16 = 7. Eight channels on type 1 give 8
        // / 16 = 0, which still scans one bank.
        if (r.type == 1) type1_bits(r.channels / inputs);
        else if (r.type != 255) mux_latch(static_cast<uint16_t>((r.channels - 1) / inputs));
        // The types that latch by strobes are reset once more before conversion, while type 1 got
        // its bits by a plain write and is left alone.
        if (r.type != 255 && r.type != 1) mux_reset();
        set_up(r.list, 2500, 2, 4096);
        ASSERT_EQ(ALCAD(), 0);
        EXPECT_EQ(platform::board_scan_channels(), r.scan);
        EXPECT_EQ(src->channels, r.scan);
        // The clock paces single samples, 4 MHz / 2500 = 1600 per second, so each channel gets its
        // share: 12.5 per second in a scan of 128.
        EXPECT_DOUBLE_EQ(src->rate, 1600.0 / r.scan);
        std::vector<int16_t> samples;
        ASSERT_TRUE(buffer_waits());
        ASSERT_EQ(take(&samples), 0);
        // Scan lengths here are powers of two and 37 is odd, so the checks move from channel to
        // channel instead of landing on the same one.
        for (size_t k = 0; k < samples.size(); k += 37) ASSERT_EQ(samples[k], code_of(k % r.scan, k / r.scan)) << k;
    }
}

TEST_F(VirtualBoardTest, ClockDividerAndReadBack) {
    struct row {
        const char* model;
        int32_t divider;
        int16_t status;  // 1 stands for "another non-zero status"
        int32_t read_back;
    };
    // The divider counts a 4 MHz clock: 80 gives 50 kHz and 79 already 50.6 kHz. Beyond 65535 a
    // prescaler must help: 123457 / 10 = 12345 fits in 16 bits and reads back as 123450. The
    // largest divider that fits is 65535 * 1000.
    const row rows[] = {
        {"DT2821", 2500, 0, 2500},              // 16 channels at 100 per second
        {"DT2821", 833, 0, 833},                // 16 channels at 300 per second
        {"DT2821", 80, 0, 80},                  // 50 kHz, the board's limit
        {"DT2821", 79, al_clock_too_fast, 0},
        {"DT2821", 0, al_clock_too_fast, 0},
        {"DT2821_G_SE", 16, 0, 16},             // 250 kHz
        {"DT2821_G_SE", 15, al_clock_too_fast, 0},
        {"DT2825", 88, al_clock_too_fast, 0},   // 45.45 kHz on a 45 kHz board
        {"DT2821", 65535, 0, 65535},
        {"DT2821", 123457, 0, 123450},          // beyond 16 bits: the prescaler's steps
        {"DT2821", 4000000, 0, 4000000},        // one channel at one per second
        {"DT2821", 65535000, 0, 65535000},
        {"DT2821", 65536000, 1, 0},
        {"DT2821", 2147483647, 1, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.model) + " " + std::to_string(r.divider));
        platform::board_reset();
        settings().board.model = r.model;
        open_board();
        const int16_t status = ALSC(r.divider);
        // Starts at -1, which no row expects, so a read-back that writes nothing is noticed.
        int32_t actual = -1;
        ASSERT_EQ(ALRC(&actual), 0);
        if (r.status == 1) {
            EXPECT_NE(status, 0);
            EXPECT_NE(status, al_clock_too_fast);
        } else {
            EXPECT_EQ(status, r.status);
        }
        // A divider the board refuses leaves the one it had.
        EXPECT_EQ(actual, status == 0 ? r.read_back : platform::board_power_on_divider);
    }
}

TEST_F(VirtualBoardTest, ChannelGainListIsCheckedAgainstTheBoard) {
    open_board();
    const uint16_t channels[] = {0, 1, 2, 16};
    const uint16_t gains[] = {1, 2, 8, 1};
    const uint16_t bad_gains[] = {1, 10, 1, 1};
    EXPECT_EQ(ALSETA(0, 3, channels, gains), 0);
    EXPECT_NE(ALSETA(0, 4, channels, gains), 0);      // no input 16
    // Only the second gain differs from the accepted list, so the gain alone causes the refusal.
    EXPECT_NE(ALSETA(0, 3, channels, bad_gains), 0);  // no gain 10 on a DT2821
    EXPECT_NE(ALSETA(0, 17, channels, gains), 0);
    ASSERT_EQ(ALRSET(), 0);
    EXPECT_NE(ALCAD(), 0);  // the reset took the list
    int16_t status, pending;
    EXPECT_EQ(ALTB(&status, &pending), al_no_io_in_progress);
}

TEST_F(VirtualBoardTest, ExtendedBuffersRunOutAfterTheSetNumber) {
    for (int n : {0, 1, 3}) {
        SCOPED_TRACE(n);
        platform::board_reset();
        settings().board.extended_buffers = n;
        open_board();
        int16_t number = 0;
        for (int i = 0; i < n; ++i) EXPECT_EQ(ALAXMB(&number, 4096), 0);
        EXPECT_NE(ALAXMB(&number, 4096), 0);
        // Asked a second time, since a refused request must not free a place.
        EXPECT_NE(ALAXMB(&number, 4096), 0);
    }
    platform::board_reset();
    open_board();
    int16_t number = 0;
    // Samples take two bytes: 32768 of them are exactly 65536 bytes, and 32769 are one sample too
    // many.
    EXPECT_NE(ALAXMB(&number, 32769), 0);  // beyond 64 KB
    EXPECT_EQ(ALAXMB(&number, 32768), 0);
    EXPECT_EQ(ALLB(number), 0);
    EXPECT_NE(ALLB(number), 0);  // already on the list
    EXPECT_NE(ALLB(999), 0);
}

TEST_F(VirtualBoardTest, FastPacingDeliversOneBufferPerPollInScanOrder) {
    settings().board.pacing = platform::pacing_kind::fast;
    set_up(16, 2500, 4, 4096, 2);  // taken out in two halves, as 32768-sample buffers are
    int16_t status = 0, pending = 0;
    EXPECT_EQ(ALTB(&status, &pending), al_no_io_in_progress);
    ASSERT_EQ(ALCAD(), 0);
    EXPECT_EQ(source->configured, 1);
    EXPECT_EQ(source->channels, 16);
    EXPECT_DOUBLE_EQ(source->rate, 100.0);
    EXPECT_EQ(source->format.resolution, 12);
    EXPECT_EQ(source->format.coding, 0);

    std::vector<int16_t> samples;
    // Ten buffers pass through a list of four, so returned buffers are filled and delivered again.
    for (uint64_t b = 0; b < 10; ++b) {  // round the list more than once
        SCOPED_TRACE(b);
        ASSERT_TRUE(buffer_waits());
        ASSERT_TRUE(buffer_waits());  // polling again does not skip a buffer
        ASSERT_EQ(take(&samples), 0);
        ASSERT_EQ(samples.size(), 4096u);
        // A buffer holds 4096 / 16 = 256 scans, so buffer b starts at sample b * 256: element 0 of
        // the second buffer is channel 0, sample 256.
        for (size_t k = 0; k < samples.size(); ++k) ASSERT_EQ(samples[k], code_of(k % 16, b * 256 + k / 16)) << k;
    }
    ASSERT_EQ(ALSTOP(), 0);
    EXPECT_EQ(ALTB(&status, &pending), al_no_io_in_progress);
}

TEST_F(VirtualBoardTest, CopyChecksItsBuffers) {
    settings().board.pacing = platform::pacing_kind::fast;
    set_up(16, 2500, 2, 4096, 2);
    ASSERT_EQ(ALCAD(), 0);
    ASSERT_TRUE(buffer_waits());
    int16_t wait = 1, number = 0;
    ASSERT_EQ(ALRELB(&wait, &number), 0);
    // The second half ends exactly at 2048 + 2048 = 4096, the buffer's size; one sample further on
    // is refused below.
    EXPECT_EQ(ALCB(number, program_buffers[0], 2048, 2048), 0);
    EXPECT_NE(ALCB(number, program_buffers[0], 2049, 2048), 0);  // past the end of the buffer
    EXPECT_NE(ALCB(number, program_buffers[0], 0, 2049), 0);     // more than the destination holds
    EXPECT_NE(ALCB(number, 999, 0, 16), 0);
    EXPECT_NE(ALCB(number + 1, program_buffers[0], 0, 16), 0);  // still on the list
    EXPECT_EQ(ALRETB(number), 0);
    EXPECT_NE(ALRETB(number), 0);  // already back
    // Once returned, the buffer belongs to the board again and can no longer be read.
    EXPECT_NE(ALCB(number, program_buffers[0], 0, 16), 0);
}

TEST_F(VirtualBoardTest, DataClockFollowsTheBuffersWhenTheCalendarIsTheDataClock) {
    settings().board.pacing = platform::pacing_kind::fast;
    settings().clock.calendar = platform::clock_kind::data;
    set_up(16, 2500, 4, 4096);
    EXPECT_DOUBLE_EQ(dos_data_clock(), source->start_time());
    ASSERT_EQ(ALCAD(), 0);
    for (int b = 1; b <= 3; ++b) {
        ASSERT_TRUE(buffer_waits());
        // The poll that finds the buffer moves the clock, before take is called. Each buffer adds
        // 4096 / 1600 = 2.56 s.
        EXPECT_DOUBLE_EQ(dos_data_clock(), source->start_time() + b * 2.56);
        ASSERT_EQ(take(), 0);
    }

    platform::board_reset();
    auto s = std::make_unique<numbered_source>();
    source = s.get();
    platform::board_use_source(std::move(s));
    settings().clock.calendar = platform::clock_kind::system;
    // A value unlike any start time, so that the board touching the clock under the system
    // calendar would show.
    dos_set_data_clock(5.0);
    set_up(16, 2500, 4, 4096);
    ASSERT_EQ(ALCAD(), 0);
    ASSERT_TRUE(buffer_waits());
    EXPECT_EQ(dos_data_clock(), 5.0);
}

TEST_F(VirtualBoardTest, RealtimeDeliversBuffersAtTheSampleRate) {
    // With the test clock, time moves only when the test advances it or the board waits, so the
    // moments below are exact and nothing really sleeps.
    platform::use_test_board_clock(1000.0);
    set_up(16, 2500, 4, 4096);  // 1600 samples per second: 2.56 s per buffer
    ASSERT_EQ(ALCAD(), 0);
    EXPECT_FALSE(buffer_waits());
    platform::advance_test_board_clock(2.55);
    EXPECT_FALSE(buffer_waits());
    platform::advance_test_board_clock(0.01);
    EXPECT_TRUE(buffer_waits());
    std::vector<int16_t> samples;
    ASSERT_EQ(take(&samples), 0);
    EXPECT_EQ(samples[4095], code_of(15, 255));
    EXPECT_FALSE(buffer_waits());

    // Asked for a buffer that is not complete yet, the board waits for it.
    ASSERT_EQ(take(&samples), 0);
    // The wait moved the test clock itself, to the end of the second buffer at 1005.12.
    EXPECT_DOUBLE_EQ(platform::test_board_clock(), 1000.0 + 2 * 2.56);
    EXPECT_EQ(samples[0], code_of(0, 256));

    // Falling behind by as many buffers as the list holds is still fine ...
    platform::advance_test_board_clock(4 * 2.56);
    int16_t status = 0, pending = 0;
    ASSERT_EQ(ALTB(&status, &pending), 0);
    // The status counts the completed buffers: all four are full and none is left to convert into.
    EXPECT_EQ(status, 4);
    EXPECT_EQ(pending, 0);
    ASSERT_EQ(take(&samples), 0);
    EXPECT_EQ(samples[0], code_of(0, 512));
    platform::advance_test_board_clock(2.56);  // the buffer given back is full again
    ASSERT_EQ(ALTB(&status, &pending), 0);
    EXPECT_EQ(status, 4);
    // ... but not the first sample after that.
    platform::advance_test_board_clock(0.001);
    // A thousandth of a second is 1.6 samples at 1600 per second, enough to need a fifth buffer
    // that is not there.
    const int16_t overflow = take();
    EXPECT_NE(overflow, 0);
    EXPECT_NE(overflow, al_bank_switch);
    EXPECT_NE(overflow, al_input_timeout);
    EXPECT_EQ(take(), overflow);  // the conversion has stopped
}

TEST_F(VirtualBoardTest, RealClockWaitsForTheBuffer) {
    settings().board.model = "DT2821_G_SE";
    set_up(16, 16, 2, 4096);  // 250 kHz: 16.4 ms per buffer
    // Taken before ALCAD, so the measured time cannot come out shorter than the conversion. Only a
    // lower bound is checked, as a busy machine may add delay.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(ALCAD(), 0);
    std::vector<int16_t> samples;
    ASSERT_EQ(take(&samples), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::microseconds(16384));
    EXPECT_EQ(samples[4095], code_of(15, 255));
}

// On the real clock a look that finds nothing complete sleeps until the front
// buffer is due, so that the next look finds it; a signal (the quit request)
// ends that sleep at once, and a look told not to wait then finds nothing.
TEST_F(VirtualBoardTest, AnIdleLookSleepsUntilTheBufferIsDueOrASignalComes) {
    settings().board.model = "DT2821_G_SE";
    set_up(16, 16, 2, 4096);  // 250 kHz: 16.4 ms per buffer
    ASSERT_EQ(ALCAD(), 0);
    // This look sleeps until the buffer is due, which is why the next one succeeds without a pause
    // in the test.
    EXPECT_FALSE(buffer_waits());
    EXPECT_TRUE(buffer_waits());
    ASSERT_EQ(take(), 0);

    platform::board_reset();
    platform::board_use_source(std::make_unique<numbered_source>());
    settings().board.model = "DT2821";
    set_up(16, 2500, 2, 16384);  // 1600 Hz: 10.24 s per buffer
    ASSERT_EQ(ALCAD(), 0);
    struct sigaction quit {};
    struct sigaction previous {};
    // The handler does nothing; it is there because SIGALRM would otherwise end the process. It
    // must be installed before the timer starts.
    quit.sa_handler = [](int) {};
    ASSERT_EQ(sigaction(SIGALRM, &quit, &previous), 0);
    // Fires once after 50 ms, as the repeat interval is zero. That is far short of the 10.24 s the
    // buffer needs, so only the signal can end the sleep this early.
    const itimerval soon{{0, 0}, {0, 50000}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &soon, nullptr), 0);
    EXPECT_FALSE(buffer_waits());
    sigaction(SIGALRM, &previous, nullptr);
    int16_t no_wait = 0, number = 0;
    // With wait at 0 this must return at once and not sit out the rest of the buffer.
    EXPECT_EQ(ALRELB(&no_wait, &number), al_input_timeout);
}

TEST_F(VirtualBoardTest, KeepingUpNeverOverruns) {
    platform::use_test_board_clock(0.0);
    set_up(16, 2500, 2, 4096);
    ASSERT_EQ(ALCAD(), 0);
    std::vector<int16_t> samples;
    // Fifty buffers through a list of two: each is taken as soon as it is full, so there is always
    // one free for the board.
    for (uint64_t b = 0; b < 50; ++b) {
        platform::advance_test_board_clock(2.56);
        ASSERT_TRUE(buffer_waits()) << b;
        ASSERT_EQ(take(&samples), 0) << b;
        // Element 17 is channel 1 in the buffer's second scan, hence the + 1.
        ASSERT_EQ(samples[17], code_of(1, b * 256 + 1)) << b;
    }
}

TEST_F(VirtualBoardTest, SpeedFactorRunsTheSampleClockFaster) {
    platform::use_test_board_clock(0.0);
    settings().board.pacing = platform::pacing_kind::speed;
    settings().board.speed = 10.0;
    set_up(16, 2500, 4, 4096);
    ASSERT_EQ(ALCAD(), 0);
    // At ten times the speed a buffer takes 0.256 s, so 0.25 s is just too short and 0.26 s
    // enough.
    platform::advance_test_board_clock(0.25);
    EXPECT_FALSE(buffer_waits());
    platform::advance_test_board_clock(0.01);
    EXPECT_TRUE(buffer_waits());
}

TEST_F(VirtualBoardTest, WithoutExtendedBuffersTheConversionOverrunsAtOnce) {
    settings().board.pacing = platform::pacing_kind::fast;
    set_up(16, 2500, 0, 4096);
    ASSERT_EQ(ALCAD(), 0);
    ASSERT_TRUE(buffer_waits());  // the program goes to ALRELB and learns of it there
    const int16_t status = take();
    EXPECT_NE(status, 0);
    EXPECT_NE(status, al_input_timeout);
}

TEST_F(VirtualBoardTest, InjectedFaultsAfterSoManyBuffers) {
    struct row {
        const char* what;
        uint32_t overflow_after, timeout_after, bank_switch_every;
        std::vector<int16_t> statuses;  // of ALRELB, buffer by buffer; 1 = the overflow status
    };
    // A count of 0 turns a fault off. Overflow after 2 lets two buffers through and then stays; a
    // time-out after 3 likewise. A bank switch every 3 hits the third and sixth buffers only, and
    // conversion goes on.
    const row rows[] = {
        {"overflow", 2, 0, 0, {0, 0, 1, 1}},
        {"time-out", 0, 3, 0, {0, 0, 0, al_input_timeout, al_input_timeout}},
        {"bank switch", 0, 0, 3, {0, 0, al_bank_switch, 0, 0, al_bank_switch, 0}},
        {"every buffer", 0, 0, 1, {al_bank_switch, al_bank_switch}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        platform::board_reset();
        auto s = std::make_unique<numbered_source>();
        platform::board_use_source(std::move(s));
        settings().board.pacing = platform::pacing_kind::fast;
        // All three counts are set in every row, because those of the row before are still in the
        // settings.
        settings().faults.overflow_after = r.overflow_after;
        settings().faults.timeout_after = r.timeout_after;
        settings().faults.bank_switch_every = r.bank_switch_every;
        set_up(16, 2500, 4, 4096);
        ASSERT_EQ(ALCAD(), 0);
        std::vector<int16_t> samples;
        for (size_t b = 0; b < r.statuses.size(); ++b) {
            SCOPED_TRACE(b);
            ASSERT_TRUE(buffer_waits());  // the fault reaches the program through ALRELB
            const int16_t status = take(&samples);
            if (r.statuses[b] == 1) {
                EXPECT_NE(status, 0);
                EXPECT_NE(status, al_bank_switch);
                EXPECT_NE(status, al_input_timeout);
            } else {
                EXPECT_EQ(status, r.statuses[b]);
            }
            if (status == 0 || status == al_bank_switch) {
                // Data must stay in step even in a buffer reported with a bank switch: element 16
                // is channel 0 of the second scan.
                EXPECT_EQ(samples[16], code_of(0, b * 256 + 1));
            }
        }
    }
}

TEST_F(VirtualBoardTest, ReleaseWithNothingConvertingTimesOut) {
    set_up(16, 2500, 2, 4096);
    int16_t wait = 1, number = 0;
    // Although asked to wait, ALRELB must come back, because without a conversion no buffer would
    // ever complete.
    EXPECT_EQ(ALRELB(&wait, &number), al_input_timeout);  // before ALCAD
    // Pacing can still be chosen after set_up, as long as it is before ALCAD.
    settings().board.pacing = platform::pacing_kind::fast;
    ASSERT_EQ(ALCAD(), 0);
    int16_t first = 0, second = 0;
    ASSERT_EQ(ALRELB(&wait, &first), 0);
    ASSERT_EQ(ALRELB(&wait, &second), 0);
    EXPECT_NE(first, second);
    // Both buffers are out: nothing left to convert into, and nothing lost yet.
    EXPECT_EQ(ALRELB(&wait, &number), al_input_timeout);
}

TEST_F(VirtualBoardTest, ZeroVoltBuffersFollowTheEndOfTheSource) {
    settings().board.pacing = platform::pacing_kind::fast;
    // Each buffer holds 256 scans, so the second covers samples 256 to 511 and the data stops at
    // its scan 44.
    source->end = 300;  // in the second buffer
    set_up(16, 2500, 2, 4096);
    ASSERT_EQ(ALCAD(), 0);
    std::vector<int16_t> samples;
    ASSERT_TRUE(buffer_waits());
    ASSERT_EQ(take(&samples), 0);
    EXPECT_FALSE(platform::board_source_ended());

    ASSERT_TRUE(buffer_waits());
    EXPECT_FALSE(platform::board_source_ended());  // not before the program has the last data
    ASSERT_EQ(take(&samples), 0);
    EXPECT_TRUE(platform::board_source_ended());
    // The last real scan starts at element 43 * 16 = 688, and the zero codes begin at 44 * 16 =
    // 704.
    EXPECT_EQ(samples[(299 - 256) * 16 + 5], code_of(5, 299));
    for (size_t k = (300 - 256) * 16; k < samples.size(); ++k) ASSERT_EQ(samples[k], 2048) << k;

    // The end of the source does not stop the conversion: full buffers of zero codes keep coming.
    for (int b = 0; b < 3; ++b) {
        ASSERT_TRUE(buffer_waits());
        ASSERT_EQ(take(&samples), 0);
        for (int16_t v : samples) ASSERT_EQ(v, 2048);
    }
}

TEST_F(VirtualBoardTest, ZeroVoltIsTheZeroCodeOfTheBoard) {
    settings().board.model = "DT2823";  // 16-bit two's complement
    settings().board.pacing = platform::pacing_kind::fast;
    // Only the first scan of four samples is real. In two's complement the zero code is 0, not the
    // 2048 of the 12-bit default.
    source->end = 1;
    set_up(4, 2500, 2, 4096);
    ASSERT_EQ(ALCAD(), 0);
    std::vector<int16_t> samples;
    ASSERT_TRUE(buffer_waits());
    ASSERT_EQ(take(&samples), 0);
    EXPECT_EQ(samples[3], code_of(3, 0));
    for (size_t k = 4; k < samples.size(); ++k) ASSERT_EQ(samples[k], 0) << k;
    EXPECT_TRUE(platform::board_source_ended());
}

TEST_F(VirtualBoardTest, SourceReportsAreGatheredForTheProgram) {
    settings().board.pacing = platform::pacing_kind::fast;
    set_up(16, 2500, 2, 4096);
    ASSERT_EQ(ALCAD(), 0);
    source->pending_report = "gap of 2.0 s on channel 3\n";
    // Nothing is gathered until the board works on a buffer, so the poll comes before the report
    // is taken.
    ASSERT_TRUE(buffer_waits());
    EXPECT_EQ(platform::board_take_report(), "gap of 2.0 s on channel 3\n");
    EXPECT_EQ(platform::board_take_report(), "");
}

// The four-channel form puts each value's clip code into the scans, for
// every format, odd run lengths and values of every kind (halves, far out of
// range, infinite, NaN); positions between the scans' groups stay untouched.
TEST(CodeFormatTest, FourChannelsIntoScansGiveEachValuesCode) {
    // The fixed seed gives the same values in each run. The range goes past both ends of 16 bits,
    // so clipping is met often.
    std::mt19937 random(7);
    std::uniform_real_distribution<double> counts(-70000.0, 70000.0);
    const double specials[] = {0.5, -0.5, 2.5, -2.5, 32766.5, -32768.5, 1e300, -1e300,
                               std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::quiet_NaN()};
    const int formats[][3] = {{12, 0, 0}, {12, 1, 0}, {12, 2, 1}, {16, 0, 0}, {16, 2, 0}, {16, 1, 1}};
    for (const auto& f : formats) {
        platform::code_format format;
        format.resolution = f[0];
        format.coding = f[1];
        format.unipolar = f[2] != 0;
        for (size_t n : {1, 2, 7, 256}) {
            SCOPED_TRACE(testing::Message() << f[0] << "/" << f[1] << "/" << f[2] << " n " << n);
            std::vector<double> values(4 * n);
            // Each fifth value is a special one, taken in turn; the rest are rounded to multiples
            // of 0.5, so that ties between two codes are frequent.
            for (size_t i = 0; i < values.size(); ++i)
                values[i] = i % 5 == 0 ? specials[i / 5 % std::size(specials)] : std::round(counts(random) * 2) / 2;
            // Two more than the four channels written, which leaves two marked places per scan to
            // show stray writes.
            const size_t stride = 6;
            std::vector<int16_t> scans(n * stride, 0x5a5a);
            format.clip_four_channels(values.data(), n, scans.data(), stride);
            for (size_t i = 0; i < n; ++i) {
                // The input holds one channel after another, n values each, while the output is
                // interleaved by scan. The single-value clip serves as the reference.
                for (size_t k = 0; k < 4; ++k) ASSERT_EQ(scans[i * stride + k], format.clip(values[k * n + i])) << i;
                ASSERT_EQ(scans[i * stride + 4], 0x5a5a);
                ASSERT_EQ(scans[i * stride + 5], 0x5a5a);
            }
        }
    }
}

TEST(CodeFormatTest, ZeroCodeAndClipping) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    struct row {
        int resolution, coding;
        bool unipolar;
        double counts;
        int16_t code;
    };
    // Coding 0 adds half the range: 10.4 rounds to 10 and gives 2058, -10.6 gives 2037. With 16
    // bits the code is kept in a signed word, so 32767 + 32768 = 65535 reads as -1. Unipolar
    // formats cut negative counts off at the zero code, and NaN becomes the zero code too.
    const row rows[] = {
        {12, 0, false, 0.0, 2048},     {12, 0, false, 10.4, 2058},   {12, 0, false, -10.6, 2037},
        {12, 0, false, 5000.0, 4095},  {12, 0, false, -5000.0, 0},   {12, 0, true, -100.0, 2048},
        {12, 1, false, -5.0, 0},       {12, 1, false, 4095.0, 4095}, {12, 1, false, 4096.0, 4095},
        {12, 2, false, 3000.0, 2047},  {12, 2, false, -3000.0, -2048}, {12, 2, true, -1.0, 0},
        {16, 0, false, 0.0, -32768},   {16, 0, false, 32767.0, -1},  {16, 0, false, -32768.0, 0},
        {16, 0, false, 1e9, -1},       {16, 2, false, -40000.0, -32768}, {16, 2, false, 40000.0, 32767},
        // halves go to the even code, as the rounding mode in force rounds them
        {12, 0, false, 0.5, 2048},     {12, 0, false, 1.5, 2050},    {12, 0, false, -2.5, 2046},
        {16, 2, false, -0.5, 0},       {16, 2, false, 32766.5, 32766},
        {16, 2, false, inf, 32767},    {16, 2, false, -inf, -32768}, {16, 0, false, -inf, 0},
        {12, 0, false, nan, 2048},     {16, 2, false, nan, 0},       {16, 0, false, 1e300, -1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.resolution) + "/" + std::to_string(r.coding) + " " + std::to_string(r.counts));
        platform::code_format f;
        f.resolution = r.resolution;
        f.coding = r.coding;
        f.unipolar = r.unipolar;
        EXPECT_EQ(f.clip(r.counts), r.code);
        // The run writes just the middle element; the sevens on both sides show whether it strays.
        int16_t run[3] = {7, 7, 7};
        f.clip_run(&r.counts, 1, run + 1, 1);
        EXPECT_EQ(run[1], r.code);
        EXPECT_EQ(run[0], 7);
        EXPECT_EQ(run[2], 7);
        // Zero counts must give the same code by both ways, 2048 with 12 bits and -32768 with 16
        // bits in coding 0.
        if (r.counts == 0.0) {
            EXPECT_EQ(f.zero_code(), r.code);
        }
    }
}

}  // namespace

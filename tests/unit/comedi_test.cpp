/*
 * Checks the path from a Comedi device to the board interface the program uses. The first tests
 * turn device facts, raw samples, gains and settings into the board's own terms with plain tables.
 * The later ones place a scripted device under the AL calls: a test sets how many samples it
 * holds, what arrives during a wait, or a fault, and then looks at the status, the copied samples
 * and what the device was asked for. Settings and board are global, so they are reset around the
 * tests.
 */
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "acquisition/board.h"
#include "platform/atlab/atlab.h"
#include "platform/atlab/comedi_hardware.h"
#include "platform/atlab/hardware.h"
#include "platform/atlab/virtual_board.h"
#include "platform/settings/settings.h"
#include "session/session.h"
#include "test_support.h"

namespace {

using platform::settings;

// Reads a word stored low byte first: the bytes 0x40, 0x02 give 0x240.
uint16_t word_at(const uint8_t* block, size_t offset) {
    return static_cast<uint16_t>(block[offset] | block[offset + 1] << 8);
}

#ifdef QUAKREC_WITH_COMEDI
// The device path becomes part of a regular expression, where a dot or plus in it would otherwise
// act as an operator.
std::string escaped(const std::string& text) {
    std::string out;
    for (char ch : text) {
        if (std::string(".()[]{}*+?^$|\\").find(ch) != std::string::npos) out += '\\';
        out += ch;
    }
    return out;
}
#endif

TEST(ComediBoard, WithoutItsDeviceTheDriverIsNotFound) {
    testing_support::scratch_directory dir;
    testing_support::write_file(dir.file("plain-file"), "not a device\n");
    // Three ways to fail: a path that does not exist, an ordinary file, and a directory. Each must
    // end in the same error 112 after its own reason.
    for (const std::string& device : {dir.file("no-such-device"), dir.file("plain-file"), dir.path()}) {
        SCOPED_TRACE(device);
        platform::reset_settings();
        platform::board_reset();
        settings().board.kind = "comedi";
        settings().comedi.device = device;
        verbose = 0;
#ifdef QUAKREC_WITH_COMEDI
        const std::string reason = "A/D board: cannot open " + escaped(device) + ": ";
#else
        // Without Comedi support the device is not named, so the same text is expected for the
        // three paths.
        const std::string reason = "A/D board: this build has no Comedi support";
#endif
        EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR(dt_initialize_board()), ::testing::ExitedWithCode(1),
                    reason + "(.|\n)*ERROR 112: ATLAB device driver not found\\.\n$");
    }
    platform::reset_settings();
}

#ifndef QUAKREC_WITH_COMEDI
TEST(ComediBoard, BuiltWithComedilib) {
    // A skipped test makes the absent support visible in the test results instead of passing
    // silently.
    GTEST_SKIP() << "comedilib was not found when this was built: the Comedi board is not built in";
}
#endif

TEST(ComediFacts, BecomeTheBoardInfoBlockOfAModelTheProgramKnows) {
    struct row {
        const char* what;
        unsigned channels;
        uint32_t maxdata;
        double min, max;
        bool differential;
        uint16_t bit;     // as the model table has it
        uint16_t flags;   // transfer mode | 4 DI | 8 unipolar | coding << 4
        uint16_t resolution;
        uint16_t gains[4];
        int16_t zero_code;
    };
    // Resolutions come out as 12 or 16 bits: 10 bits go up to 12, 14 up to 16, and 24 down to 16.
    // The flags add up, so 0x1D is transfer mode 1, differential 4, unipolar 8 and coding 1
    // shifted to 16. Bipolar zero is mid-scale, 2048 or 0x8000, which is -32768 when signed;
    // unipolar zero is 0. The 16-bit rows offer gain 1 alone.
    const row rows[] = {
        {"12-bit bipolar, 16 SE: a DT2821", 16, 4095, -10.0, 10.0, false, 16, 0x01, 12, {1, 2, 4, 8}, 2048},
        {"12-bit unipolar", 16, 4095, 0.0, 10.0, false, 16, 0x19, 12, {1, 2, 4, 8}, 0},
        {"12-bit differential", 8, 4095, -5.0, 5.0, true, 4, 0x05, 12, {1, 2, 4, 8}, 2048},
        {"10-bit: 12-bit codes", 16, 1023, -10.0, 10.0, false, 16, 0x01, 12, {1, 2, 4, 8}, 2048},
        {"16-bit bipolar, 16 SE: a DT2827", 16, 65535, -10.0, 10.0, false, 2, 0x01, 16, {1, 0, 0, 0}, -32768},
        {"16-bit unipolar differential", 8, 65535, 0.0, 5.0, true, 2, 0x1D, 16, {1, 0, 0, 0}, 0},
        {"14-bit: 16-bit codes", 32, 16383, -10.0, 10.0, false, 2, 0x01, 16, {1, 0, 0, 0}, -32768},
        {"24-bit: 16-bit codes", 64, 0xFFFFFF, -2.5, 2.5, false, 2, 0x01, 16, {1, 0, 0, 0}, -32768},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        platform::comedi_subdevice_facts comedi;
        comedi.channels = r.channels;
        comedi.maxdata = r.maxdata;
        comedi.range_min = r.min;
        comedi.range_max = r.max;
        comedi.differential = r.differential;
        comedi.fastest_aggregate_hz = 250000.0;
        const platform::hardware_facts facts = platform::facts_from_comedi(comedi);
        uint8_t block[32];
        // The filler makes a word that fill_board_info leaves unwritten read as 0xEEEE, which
        // matches no expected value.
        std::memset(block, 0xEE, sizeof block);
        platform::fill_board_info(facts, 0x240, block);
        EXPECT_EQ(word_at(block, 0), 0x240);
        EXPECT_EQ(word_at(block, 2), r.bit);
        EXPECT_EQ(word_at(block, 4), r.flags);
        EXPECT_EQ(word_at(block, 6), r.resolution);
        EXPECT_EQ(word_at(block, 8), r.channels);
        EXPECT_TRUE(std::equal(std::begin(r.gains), std::end(r.gains), std::begin(facts.gains)));
        EXPECT_EQ(facts.max_aggregate_hz, 250000.0);
        EXPECT_EQ(facts.format().zero_code(), r.zero_code);
        // Comedi's zero volts of a bipolar range, mid-scale, is the board's zero code.
        if (r.min < 0.0) {
            const int bits = platform::comedi_bits(r.maxdata);
            // For 1023 the middle is 512 in 10 bits, and shifting it to 12 bits gives 2048. For
            // 0xFFFFFF it is 8388608, which loses eight bits to become 32768, or -32768 when
            // signed.
            EXPECT_EQ(platform::code_from_comedi(r.maxdata / 2 + 1, bits, r.resolution), r.zero_code);
        }
    }
}

TEST(ComediFacts, SamplesBecomeCodesOfTheBoardsResolution) {
    struct row {
        uint32_t sample;
        int bits, resolution;
        int16_t code;
    };
    // Narrow samples are shifted up and wide ones down: 1023 of 10 bits becomes 1023 * 4 = 4092,
    // and 131071 of 18 bits becomes 131071 / 4 = 32767. 16-bit codes are kept as signed words, so
    // 16383 of 14 bits is 65532, stored as -4.
    const row rows[] = {
        {0, 12, 12, 0},           {4095, 12, 12, 4095},      {5000, 12, 12, 4095},  // beyond maxdata: clipped
        {1023, 10, 12, 4092},     {1, 10, 12, 4},            {16383, 14, 16, -4},
        {65535, 16, 16, -1},      {32767, 16, 16, 32767},    {262143, 18, 16, -1},
        {131071, 18, 16, 32767},  {0xFFFFFF, 24, 16, -1},    {0x7FFFFF, 24, 16, 32767},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.sample) + " of " + std::to_string(r.bits) + " bits");
        EXPECT_EQ(platform::code_from_comedi(r.sample, r.bits, r.resolution), r.code);
    }
    EXPECT_EQ(platform::comedi_bits(4095), 12);
    // The result is the number of bits needed to hold maxdata, so one step past 4095 already needs
    // 13.
    EXPECT_EQ(platform::comedi_bits(4096), 13);
    EXPECT_EQ(platform::comedi_bits(0xFFFFFFFF), 32);
}

TEST(ComediFacts, GainsTakeTheRangeOfTheirSpan) {
    // The ranges of a typical multifunction board.
    const std::vector<platform::comedi_range_limits> ranges = {
        {-10.0, 10.0}, {-5.0, 5.0}, {-2.5, 2.5}, {-1.25, 1.25}, {-0.1, 0.1}, {0.0, 10.0}, {0.0, 5.0}, {0.0, 2.0},
    };
    struct row {
        int base;
        uint16_t gain;
        int range;
    };
    // The base range divided by the gain must itself be in the list. Base 0 with gain 4 gives -2.5
    // to 2.5, which is range 2; with gain 10 it gives -1 to 1, which is not listed, so the answer
    // is -1. Unipolar bases find unipolar ranges: 0 to 10 with gain 5 is range 7. A base past the
    // end of the list and a gain of 0 also give -1.
    const row rows[] = {
        {0, 1, 0}, {0, 2, 1},  {0, 4, 2},  {0, 8, 3}, {0, 10, -1}, {0, 100, 4}, {1, 2, 2},
        {5, 2, 6}, {5, 4, -1}, {5, 5, 7},  {6, 1, 6}, {8, 1, -1},  {0, 0, -1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.base) + " x" + std::to_string(r.gain));
        EXPECT_EQ(platform::comedi_range_for_gain(ranges, r.base, r.gain), r.range);
    }
}

TEST(ComediSettings, KindAndGroupComeFromThePlatformFile) {
    testing_support::scratch_directory dir;
    platform::reset_settings();
    // These are the defaults that hold before a file is loaded.
    EXPECT_EQ(settings().board.kind, "virtual");
    EXPECT_EQ(settings().comedi.device, "/dev/comedi0");
    EXPECT_EQ(settings().comedi.subdevice, -1);
    testing_support::write_file(dir.file("board.ini"),
                                "[board]\nkind = comedi\n[comedi]\ndevice = /dev/comedi2\nsubdevice = 3\nrange = 1\n"
                                "aref = diff\n");
    // An empty string means the file was accepted; otherwise the returned text says what was
    // wrong.
    ASSERT_EQ(platform::load_settings_from(dir.file("board.ini")), "");
    EXPECT_EQ(settings().board.kind, "comedi");
    EXPECT_EQ(settings().comedi.device, "/dev/comedi2");
    EXPECT_EQ(settings().comedi.subdevice, 3);
    EXPECT_EQ(settings().comedi.range, 1);
    EXPECT_EQ(settings().comedi.aref, 2);

    testing_support::write_file(dir.file("bad.ini"), "[board]\nkind = comedi\n[comedi]\naref = floating\n");
    const std::string message = platform::load_settings_from(dir.file("bad.ini"));
    // The message has to name the line and the key with its group, so that the user can find the
    // bad entry.
    EXPECT_NE(message.find("line 4, key comedi.aref"), std::string::npos) << message;
    testing_support::write_file(dir.file("bad.ini"), "[board]\nkind = pci\n");
    EXPECT_NE(platform::load_settings_from(dir.file("bad.ini")).find("board.kind"), std::string::npos);
    platform::reset_settings();
}

TEST(ComediSettings, NoMultiplexerAnswersOnARealBoardsPort) {
    platform::reset_settings();
    platform::board_reset();
    // A multiplexer is configured on purpose: the board kind has to win over it, so that the port
    // read still has 255 in its high byte.
    settings().board.multiplexer = 0;
    settings().board.kind = "comedi";
    al_port_write(0x240 + 6, 1);
    al_port_write(0x240 + 10, 0x62);
    al_port_write(0x240 + 10, 0xE2);
    EXPECT_EQ(al_port_read(0x240 + 10) >> 8, 255);
    platform::reset_settings();
}

// Hardware with a scripted stream: the board's side of the interface, as a
// Comedi board drives it.
class scripted_hardware : public platform::acquisition_hardware {
public:
    platform::hardware_facts board_facts;
    double rate_factor = 1.0;  // achieved / asked
    int64_t ready = 0;         // samples the device holds
    // Samples that arrive during a read that may wait. The value stays set, so each such read adds
    // them again.
    int64_t arrive_on_wait = 0;
    // While this is not zero, available and read return it in place of a sample count.
    int64_t fault = 0;
    uint64_t next = 0;         // stream position
    // The timeout of each read in order, so a test can check how long the board was willing to
    // wait.
    std::vector<double> timeouts;
    platform::scan_setup started;
    // A copy of the channel list, so that it can be checked after start has returned.
    std::vector<uint16_t> started_channels;
    int starts = 0, stops = 0;
    std::string report;

    scripted_hardware() {
        board_facts.model_bit = 16;
        board_facts.inputs = 16;
        board_facts.max_aggregate_hz = 100000.0;
        // Gain 2 is offered because set_up gives it to the odd channels.
        board_facts.gains[1] = 2;
    }
    bool open() override { return true; }
    std::optional<platform::hardware_facts> facts() override { return board_facts; }
    double start_time() const override { return 0.0; }
    double set_rate(const platform::scan_setup& scan) override { return scan.aggregate_hz * rate_factor; }
    bool start(const platform::scan_setup& scan) override {
        started = scan;
        started_channels.assign(scan.channels, scan.channels + scan.list_length);
        ++starts;
        return true;
    }
    // A fault hides samples that are still held, as the board must learn of it first.
    int64_t available() override { return fault != 0 ? fault : ready; }
    // Never really waits: a positive timeout just adds the scripted arrivals at once. It may
    // return fewer samples than asked for, which is how a time-out is staged. Values follow the
    // stream position modulo 32768, so they stay non-negative and show whether samples were lost
    // or repeated.
    int64_t read(uint32_t samples, int16_t* out, double timeout) override {
        timeouts.push_back(timeout);
        if (timeout > 0.0) ready += arrive_on_wait;
        if (fault != 0) return fault;
        const int64_t n = std::min<int64_t>(samples, ready);
        for (int64_t i = 0; i < n; ++i) out[i] = static_cast<int16_t>((next + static_cast<uint64_t>(i)) & 0x7FFF);
        next += static_cast<uint64_t>(n);
        ready -= n;
        return n;
    }
    void stop() override { ++stops; }
    // Hands the text over and leaves the member empty, so a report is delivered once.
    std::string take_report() override {
        std::string r;
        r.swap(report);
        return r;
    }
};

class BoardOverHardware : public ::testing::Test {
protected:
    // Does not own the device: SetUp moves the unique_ptr to the board and keeps this pointer for
    // scripting. It must not be used once the board has let the device go.
    scripted_hardware* hw = nullptr;
    std::vector<int16_t> memory = std::vector<int16_t>(4096);
    int16_t program_buffer = 0;

    void SetUp() override {
        platform::reset_settings();
        platform::board_reset();
        auto h = std::make_unique<scripted_hardware>();
        hw = h.get();
        platform::board_use_hardware(std::move(h));
    }
    void TearDown() override {
        platform::board_reset();
        platform::reset_settings();
    }

    // 16 channels at 100 per second in `buffers` extended buffers of 4096.
    void set_up(int buffers) {
        ASSERT_EQ(ALINIT(), 0);
        ASSERT_EQ(ALSB(1), 0);
        uint16_t channels[16], gains[16];
        for (uint16_t i = 0; i < 16; ++i) {
            channels[i] = i;
            gains[i] = i % 2 + 1;
        }
        ASSERT_EQ(ALRSET(), 0);
        ASSERT_EQ(ALSETA(0, 16, channels, gains), 0);
        // The divider works on a 4 MHz clock: 4000000 / 2500 = 1600 conversions per second, or 100
        // for each of the 16 channels.
        ASSERT_EQ(ALSC(2500), 0);
        // The unit is a tenth of a second, so this is the 2 s added to the wait for a buffer.
        ASSERT_EQ(ALST(20), 0);
        ASSERT_EQ(ALDB(&program_buffer, memory.data(), 4096), 0);
        settings().board.extended_buffers = buffers;
        for (int i = 0; i < buffers; ++i) {
            int16_t number = 0;
            // Each buffer is first allocated and then put on the list by its number; conversion
            // starts only after the list is complete.
            ASSERT_EQ(ALAXMB(&number, 4096), 0);
            ASSERT_EQ(ALLB(number), 0);
        }
        ASSERT_EQ(ALCAD(), 0);
    }

    // Polls without waiting. A pending count of zero means that something is ready for ALRELB, and
    // this can be a fault as well as a full buffer.
    static bool buffer_waits() {
        int16_t status = 0, pending = 0;
        EXPECT_EQ(ALTB(&status, &pending), 0);
        return pending == 0;
    }

    // Waits for the next full buffer, copies it into memory through program_buffer and gives it
    // back. The copy has to come before ALRETB, since a returned buffer may be filled again. On a
    // bad status there is nothing to copy, and the status goes to the caller.
    int16_t take() {
        int16_t wait = 1, number = 0;
        const int16_t status = ALRELB(&wait, &number);
        if (status != 0) return status;
        EXPECT_EQ(ALCB(number, program_buffer, 0, 4096), 0);
        EXPECT_EQ(ALRETB(number), 0);
        return status;
    }
};

TEST_F(BoardOverHardware, TheClockReadBackFollowsTheRateTheHardwareAchieved) {
    // The device runs slightly slow, at 1600 * 2500 / 2501 per second, and 4000000 divided by that
    // is 2501. The program thus reads back the true clock, while the device was still asked for
    // 1600.
    hw->rate_factor = 2500.0 / 2501.0;
    set_up(2);
    int32_t divider = 0;
    ASSERT_EQ(ALRC(&divider), 0);
    EXPECT_EQ(divider, 2501);
    EXPECT_EQ(hw->starts, 1);
    EXPECT_EQ(hw->started.list_length, 16);
    EXPECT_EQ(hw->started.scan_channels, 16);
    EXPECT_DOUBLE_EQ(hw->started.aggregate_hz, 1600.0);
    EXPECT_EQ(hw->started_channels[15], 15);
    EXPECT_EQ(hw->started.gains[15], 2);
    ASSERT_EQ(ALSTOP(), 0);
    EXPECT_EQ(hw->stops, 1);
}

TEST_F(BoardOverHardware, BuffersCompleteAsTheStreamFillsThem) {
    set_up(2);
    hw->ready = 1000;
    EXPECT_FALSE(buffer_waits());  // a buffer fills only once it can be filled whole
    // Now 4106 samples are held: one buffer of 4096 and 10 left over for the next.
    hw->ready += 3096 + 10;
    EXPECT_TRUE(buffer_waits());
    ASSERT_EQ(take(), 0);
    for (size_t k = 0; k < memory.size(); k += 97) ASSERT_EQ(memory[k], static_cast<int16_t>(k)) << k;
    EXPECT_EQ(hw->ready, 10);

    // The next buffer is waited for, its time and the ALST time at most.
    hw->arrive_on_wait = 4086;
    ASSERT_EQ(take(), 0);
    EXPECT_DOUBLE_EQ(hw->timeouts.back(), 4096.0 / 1600.0 + 2.0);
    EXPECT_EQ(memory[0], 4096);
    EXPECT_EQ(memory[4095], 8191);
}

TEST_F(BoardOverHardware, StreamFaultsBecomeTheStatusesTheProgramExpects) {
    set_up(2);
    // Samples that do not come in time: the input time-out.
    hw->arrive_on_wait = 100;
    EXPECT_FALSE(buffer_waits());
    EXPECT_EQ(take(), al_input_timeout);

    // More than the list holds: the overflow.
    hw->ready = 3 * 4096;
    EXPECT_TRUE(buffer_waits());
    EXPECT_EQ(take(), platform::al_overflow);
    // The overflow stays: a second attempt reports it again instead of resuming with a gap in the
    // data.
    EXPECT_EQ(take(), platform::al_overflow);
}

TEST_F(BoardOverHardware, AnOverrunOfTheDeviceIsTheOverflow) {
    // Four buffers leave ample room, so the overflow below can come only from the device's own
    // fault.
    set_up(4);
    hw->ready = 4096;
    ASSERT_EQ(take(), 0);
    hw->fault = platform::hardware_overrun;
    EXPECT_TRUE(buffer_waits());  // the program goes to ALRELB and learns of it there
    EXPECT_EQ(take(), platform::al_overflow);
}

TEST_F(BoardOverHardware, TheHardwaresLinesReachTheMessageQueue) {
    set_up(2);
    hw->report = "WARNING: A/D conversion renewed after 1073741824 scans at 10737418.240 s of data; the scans "
                 "of the restart are missing.\nWARNING: second line\n";
    hw->ready = 4096;
    // The poll is what makes the board fetch the report, so it has to come before the first ALMSG.
    ASSERT_TRUE(buffer_waits());
    char line[256];
    ASSERT_GT(ALMSG(line, sizeof line), 0);
    EXPECT_STREQ(line, "WARNING: A/D conversion renewed after 1073741824 scans at 10737418.240 s of data; the scans "
                       "of the restart are missing.\n");
    // The report held two lines in one string; each call returns one of them with its newline, and
    // 0 says the queue is empty.
    ASSERT_GT(ALMSG(line, sizeof line), 0);
    EXPECT_STREQ(line, "WARNING: second line\n");
    EXPECT_EQ(ALMSG(line, sizeof line), 0);
}

}  // namespace

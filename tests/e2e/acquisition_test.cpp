// Whole sessions on the virtual board: start-up, acquisition without pause,
// the orderly end, and the errors of the board, the buffers and the store.
#include <gtest/gtest.h>

#include "session_run.h"

namespace {

using e2e::session_run;
using e2e::session_setup;

// Plain substring search: a check says nothing of where the text stands or how often it comes, so
// texts that must follow each other are joined into one string.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(Acquisition, SixteenChannelSessionEndsInOrderOnCtrlQ) {
    session_setup setup;
    setup.scenario = "start 1991-03-15T12:00:00\nnoise 20\n";
    // The number is a time of the data. Buffers here are 2.56 s long: 117 of them reach 299.52 s
    // and the 118th 302.08 s, the first after which a key due at 300 s can be read.
    setup.keys = "300 CTRL_Q\n";
    session_run run(setup);
    const auto& r = run.result();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The count is padded to three columns, hence the blank before 16; the 128 of the multiplexer
    // test has none.
    EXPECT_TRUE(has(r.out, "No multiplexer installed.\n 16 channels defined\n")) << r.out;
    EXPECT_TRUE(has(r.out, "\nBell      DSP       Location  Trigger   Reboot    Reboot time   Clk source\n"
                           "DISABLED  DISABLED  ENABLED   ENABLED   DISABLED  00:00:00      INTERNAL      \n\n"));
    EXPECT_TRUE(has(r.out, "Number of external buffers = 4\n\n"));
    EXPECT_TRUE(has(r.out, "\n\nMinimum time               = ")) << r.out;
    EXPECT_TRUE(has(r.out, "Maximum time               = "));
    EXPECT_FALSE(has(r.out, "Average event time"));  // no event was recorded
    std::string log = run.log();
    // The device lines end in CR LF and the lines checked after them in a bare LF; the expected
    // texts must keep that difference.
    EXPECT_TRUE(has(log, "Device id is DT2821, single channel DMA, SE, bipolar, offset binary encoding\r\n"
                         "Base I/O address is  240 hex.\r\n"));
    EXPECT_TRUE(has(log, "No multiplexer installed.\n"));
    EXPECT_TRUE(has(log, " 16 channels defined\n"));
    EXPECT_TRUE(has(log, "Number of external buffers = 4\n\n"));
    // CTRL Q at 300 s of data is read after the buffer that reaches 302.08 s; the end
    // comes with the next buffer, at 304.64 s (shown truncated to .639, as time lines are).
    EXPECT_TRUE(has(log, "\n***   12:05:04.639 ***\n..... End of session .....\n")) << log;
}

TEST(Acquisition, VerboseStartUpShowsTheDeviceAndTheStore) {
    session_setup setup;
    setup.args = {"QUAKREC.INP", "/D"};
    setup.keys = "10 CTRL_Q\n";
    session_run run(setup);
    const auto& r = run.result();
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r.out, "mux id is 255\n"));
    EXPECT_TRUE(has(r.out, "Channel digitization rate =   100.0000\n"));
    // One string over three lines of output: the figures must come in this order with nothing
    // between them.
    EXPECT_TRUE(has(r.out, "PowerSTOR stats: \n low_limit, high_limit = 64, -33\n"
                           " chunks_in_block, blocks_in_queue, needed_size = 1, 6, 8\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "Device id is DT2821, single channel DMA, SE, bipolar, offset binary encoding\r\n"));
}

TEST(Acquisition, MultiplexerFromTheCommandLine) {
    session_setup setup;
    setup.channels = 128;
    setup.args = {"/M255", "QUAKREC.INP"};
    setup.keys = "10 CTRL_Q\n";
    // The platform settings give the virtual board its multiplexer, while /M255 names one to the
    // program; this test sets both sides.
    setup.platform_extra = "[board]\nmultiplexer = 1\n";
    session_run run(setup);
    const auto& r = run.result();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "SE_128x16_V1 multiplexer installed.\n128 channels defined\n")) << r.out;
}

TEST(Acquisition, DataEndBringsTheOrderlyEnd) {
    session_setup setup;
    // This test sets no keys: the end of the data, 30 s after the start, has to bring the session
    // down by itself.
    setup.scenario = "start 1991-03-15T12:00:00\nend +30\n";
    session_run run(setup);
    EXPECT_EQ(run.result().status, 0);
    EXPECT_TRUE(has(run.log(), "..... End of session .....\n"));
}

// One way to make a session fail. An empty control_extra or platform_extra adds nothing, and line
// is the whole error message without its newline.
struct fault_case {
    const char* name;
    int channels;
    std::string control_extra;
    std::string platform_extra;
    std::string line;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// fault_case; without it a failing case would be shown as raw bytes.
void PrintTo(const fault_case& c, std::ostream* os) { *os << c.name; }

class AcquisitionFault : public ::testing::TestWithParam<fault_case> {};

TEST_P(AcquisitionFault, StopsWithItsErrorLine) {
    const fault_case& c = GetParam();
    session_setup setup;
    setup.channels = c.channels;
    setup.control_extra = c.control_extra;
    setup.platform_extra = c.platform_extra;
    // If the fault does not strike, this key ends the session in order, and the test fails on the
    // status instead of running on.
    setup.keys = "60 CTRL_Q\n";
    session_run run(setup);
    const auto& r = run.result();
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // The newline makes the message match to the end of its line, so extra words after it fail the
    // test.
    EXPECT_TRUE(has(r.out, c.line + "\n")) << r.out;
    EXPECT_TRUE(has(run.log(), c.line + "\n"));
    EXPECT_FALSE(has(run.log(), "..... End of session"));
}

// NoChannels and NotPowerOfTwo need no extra lines, as the channel count itself is the fault: 12
// lies between 8 and 16. From DriverMissing on, the control file is left alone and the platform
// settings bring the fault. The names become part of the test names, so they must be unique and
// free of blanks.
INSTANTIATE_TEST_SUITE_P(
    Errors, AcquisitionFault,
    ::testing::Values(
        fault_case{"RateTooHigh", 16, "DigitizationRate = 5000.0;", "",
                   "ERROR 103: Requested aggregate frequency is too high."},
        fault_case{"RateTooLow", 16, "DigitizationRate = 0.001;", "",
                   "ERROR 104: Requested aggregate frequency is too low."},
        fault_case{"NoChannels", 0, "", "", "ERROR 114: No station definitions found in input file."},
        fault_case{"NotPowerOfTwo", 12, "", "", "ERROR 110: Number of station definitions must be a power of 2."},
        fault_case{"ChannelGap", 8, "Ch = 3, StName = ALDR, Component = 'N';", "",
                   "ERROR 106: Invalid channel number."},
        fault_case{"BadGain", 16, "ChannelGain = 3;", "", "ERROR 108: Invalid gain number."},
        fault_case{"DriverMissing", 16, "", "[faults]\ndriver_missing = yes\n", "ERROR 112: ATLAB device driver not found."},
        fault_case{"ComediDeviceMissing", 16, "", "[board]\nkind = comedi\n[comedi]\ndevice = /nonexistent/comedi0\n",
                   "ERROR 112: ATLAB device driver not found."},
        fault_case{"BoardMissing", 16, "", "[faults]\nboard_missing = yes\n",
                   "ERROR 113: Illegal DT28xx board number.  Check installation."},
        fault_case{"Overflow", 16, "", "[faults]\noverflow_after = 5\n", "ERROR 116: ATLAB buffer overflow."},
        fault_case{"Timeout", 16, "", "[faults]\ntimeout_after = 5\n", "ERROR 117: ATLAB user timeout exceeded on input."},
        fault_case{"StoreFull", 16, "", "[faults]\nstore_status = 4\nstore_operation = set_size\nstore_after = 3\n",
                   "ERROR 145: Not enough memory available to PowrSTOR."},
        fault_case{"StoreWrite", 16, "", "[faults]\nstore_status = 7\nstore_operation = write\nstore_after = 10\n",
                   "ERROR 148: PowrSTOR extended memory error."},
        fault_case{"StoreInit", 16, "", "[faults]\nstore_status = 2\nstore_operation = initialize\n",
                   "ERROR 143: PowrSTOR initialization data is bad."}),
    [](const ::testing::TestParamInfo<fault_case>& info) { return std::string(info.param.name); });

}  // namespace

// Whole runs of the quakrec binary: start-up, the control-file name and the
// fatal errors that end it before acquisition.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <regex>

#include "session_run.h"
#include "test_support.h"

namespace {

using testing_support::list_directory;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::write_file;

// Runs the quakrec binary in directories of its own and compares exit status, screen text and log
// with what a refused start must leave. Some tests fill a scratch directory by hand and call
// run_program; the others describe a session_setup, which session_run builds and runs. Errors of
// the program itself end with status 1 and a logged reason, while bad platform settings end with
// status 2, a message on standard error and nothing on standard output.
const char* const banner =
    "\n\nQUAKREC201 (04/07/91)    Brackwater\n\nMulti-Channel Event Detection and Collection Program\n\n";

// Returns the text of the log, recognised by a whole name of six or seven digits and .LOG, or an
// empty string when there is none. A second log after one with text fails the test but does not
// stop it.
std::string only_log(const std::string& dir) {
    std::string found;
    for (const auto& name : list_directory(dir))
        if (std::regex_match(name, std::regex("[0-9]{6,7}\\.LOG"))) {
            EXPECT_TRUE(found.empty()) << "two logs";
            found = read_file(dir + "/" + name);
        }
    return found;
}

// Regular expression source, not plain text: the asterisks are escaped and the digits left open,
// so it matches a line such as "***   12:00:00.000 ***" with the line break before it.
const std::string stamp = "\n\\*\\*\\*   [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} \\*\\*\\*\n";

TEST(StartUp, MissingControlFileIsError140AfterTheSessionHeader) {
    testing_support::scratch_directory dir;
    // An empty station file is enough to get past error 133, so the start goes on to the control
    // file.
    write_file(dir.file("STATION.@@@"), "");
    auto r = run_program(QUAKREC_BINARY, {"NOFILE.INP"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, std::string(banner) + "ERROR 140: Cannot open input file.\n");
    std::string log = only_log(dir.path());
    // regex_match must cover the whole log, so an additional entry, a missing one or a changed
    // order fails, not just a wrong text.
    std::regex layout(stamp + "<<<<<<<<<<<<<<<<<<<<<   N E W   S E S S I O N   >>>>>>>>>>>>>>>>>>>>>\n" + stamp +
                      "QUAKREC Version  2.01, Last Revision 04/07/91\n" + stamp + "INPUT FILE:  NOFILE.INP\n\n" + stamp +
                      "ERROR 140: Cannot open input file.\n");
    EXPECT_TRUE(std::regex_match(log, layout)) << log;
}

// The control file is missing here too, yet only error 133 appears and the log has no session
// header: the station file is checked before either.
TEST(StartUp, MissingStationFileIsError133) {
    testing_support::scratch_directory dir;
    auto r = run_program(QUAKREC_BINARY, {"NOFILE.INP"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, std::string(banner) + "ERROR 133: Invalid station file.\n");
    EXPECT_TRUE(std::regex_match(only_log(dir.path()), std::regex(stamp + "ERROR 133: Invalid station file.\n")));
}

TEST(StartUp, PromptTakesTheDefaultNameOnAnEmptyReply) {
    testing_support::scratch_directory dir;
    write_file(dir.file("STATION.@@@"), "");
    // One reply is an empty line, the other no input at all. The expected output has a line break
    // after the prompt in both cases, so it cannot come from the reply.
    for (const char* reply : {"\n", ""}) {
        auto r = run_program(QUAKREC_BINARY, {}, dir.path(), {}, reply);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, std::string(banner) + "Enter control file [<CR> = QUAKREC.INP]  >> \n" +
                             "ERROR 140: Cannot open input file.\n");
    }
    EXPECT_NE(only_log(dir.path()).find("INPUT FILE:  QUAKREC.INP\n"), std::string::npos);
}

TEST(StartUp, CommandLineNamesAndSwitches) {
    testing_support::scratch_directory dir;
    write_file(dir.file("STATION.@@@"), "");
    write_file(dir.file("OBS.INP"), "");  // no ChannelBlocksize: the spectral set-up stops the start
    const std::string refused = ": no such file, and the switches are /D and /M<type>.\n";
    struct test_case {
        std::vector<std::string> args;
        std::string input_line;  // a line the log must hold
        // Searched for in the screen output, so a part of the message is enough.
        std::string error;
    };
    // The 60-character name shows the cut: the log must hold its first 49 characters followed
    // directly by the line break. The two multiplexer cases leave input_line empty, which skips
    // the log check.
    std::vector<test_case> cases = {
        {{"FIRST.INP", "SECOND.INP"}, "INPUT FILE:  FIRST.INP\n", "ERROR 140"},  // the leftmost name wins
        {{"/d", "TYPED.INP"}, "INPUT FILE:  TYPED.INP\n", "ERROR 140"},
        {{"ANY.INP", "/M3"}, "", "ERROR 109: Invalid multiplexer installed."},  // switches after the name count
        {{"/m7", "ANY.INP"}, "", "ERROR 109: Invalid multiplexer installed."},
        {{std::string(60, 'X')}, "INPUT FILE:  " + std::string(49, 'X') + "\n", "ERROR 140"},
        // A slash also begins the names of files: only /D and /M<type> are switches.
        {{"/nowhere/OBS.INP"}, "Unknown switch /nowhere/OBS.INP" + refused,
         "Unknown switch /nowhere/OBS.INP" + refused},
        {{"/Dx", "ANY.INP"}, "Unknown switch /Dx" + refused, "Unknown switch /Dx" + refused},
        {{"ANY.INP", "/M3x"}, "Unknown switch /M3x" + refused, "Unknown switch /M3x" + refused},
    };
    const std::string absolute = dir.file("OBS.INP");
    // The path's length depends on where the scratch directory lies. A path of 60 characters would
    // be cut to 49 and no longer name OBS.INP, so the case is added only when the path fits.
    if (absolute.size() <= 49)  // what the name buffer holds
        cases.push_back({{"/D", absolute, "/M1"}, "INPUT FILE:  " + absolute + "\n",
                         "Change input file ChannelBlockSize from 0 to 256!"});
    for (const auto& c : cases) {
        // Each case starts without a log, so a line left by an earlier case cannot satisfy the
        // check below. The size test comes first because size() - 4 would wrap around for a
        // shorter name.
        for (const auto& name : list_directory(dir.path()))
            if (name.size() > 4 && name.substr(name.size() - 4) == ".LOG") std::remove(dir.file(name).c_str());
        auto r = run_program(QUAKREC_BINARY, c.args, dir.path());
        EXPECT_EQ(r.status, 1) << c.args[0];
        // Every case passes at least one argument, and none may fall back to asking for a name.
        EXPECT_EQ(r.out.find("Enter control file"), std::string::npos);
        EXPECT_NE(r.out.find(c.error), std::string::npos) << r.out;
        if (!c.input_line.empty()) {
            EXPECT_NE(only_log(dir.path()).find(c.input_line), std::string::npos);
        }
    }
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A start-up that cannot run ends as a fatal error does, with status 1 and its
// reason on the screen and in the log.
TEST(StartUp, ThatCannotRunEndsWithStatus1AndItsReasonInTheLog) {
    struct {
        const char* name;
        // Since empty selects the usual file, the EmptyControlFile case passes a single line break
        // instead.
        std::string control;  // the whole control file; empty: the usual one
        std::string control_extra;
        bool rsam;
        // Must appear word for word both on the screen and in the log.
        std::string reason;
    } cases[] = {
        {"NoRsamFile", "", "", false, "Could not find rsam input file\n"},
        {"ChannelBlocksize512", "", "ChannelBlocksize = 512;", true,
         "Exiting program\nChange input file ChannelBlockSize from 512 to 256!\n"},
        {"EmptyControlFile", "\n", "", true, "Exiting program\nChange input file ChannelBlockSize from 0 to 256!\n"},
        {"PathNameThatIsNoDirectory", "", "PathName = \"C:\\NODIR\";", true,
         "\nERROR 120: Cannot lock PathName C:\\NODIR\\: QUAKREC.LCK: No such file or directory\n"},
    };
    for (const auto& c : cases) {
        e2e::session_setup setup;
        setup.control = c.control;
        setup.control_extra = c.control_extra;
        // The hook takes rsam.fft away from the finished session directory before the program
        // starts, which leaves the rest of the set-up as usual.
        if (!c.rsam)
            setup.before_run = [](const std::string& directory) { std::remove((directory + "/rsam.fft").c_str()); };
        e2e::session_run run(setup);
        EXPECT_EQ(run.result().status, 1) << c.name << "\n" << run.result().out << run.result().err;
        EXPECT_TRUE(has(run.result().out, c.reason)) << c.name << "\n" << run.result().out;
        const std::string log = run.log();
        EXPECT_TRUE(has(log, c.reason)) << c.name << "\n" << log;
        EXPECT_FALSE(has(log, "End of session")) << c.name;
    }
}

TEST(StartUp, BadPlatformSettingsStopBeforeTheProgram) {
    testing_support::scratch_directory dir;
    write_file(dir.file("PLATFORM.INI"), "[board]\nmodle = DT2821\n");
    auto r = run_program(QUAKREC_BINARY, {"X.INP"}, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "quakrec: platform settings PLATFORM.INI, line 2, key board.modle: unknown key\n");
}

// A speed factor the board cannot keep: one it would count no sample at (the
// run waited for a buffer for ever, deaf to SIGTERM), one far too slow.
TEST(StartUp, PacingTheBoardCannotKeepStopsTheStart) {
    for (const char* pacing : {"1e20", "1e-20"}) {
        e2e::session_setup setup;
        setup.platform_extra = std::string("[board]\npacing = ") + pacing + "\n";
        // Bounds the run, so a start that wrongly goes ahead and waits ends as a failure instead
        // of holding up the tests.
        setup.time_limit = 30.0;
        e2e::session_run run(setup);
        EXPECT_EQ(run.result().status, 2) << pacing << "\n" << run.result().out << run.result().err;
        const std::string settings = read_file(run.file("PLATFORM.INI"));
        const auto pacing_at = settings.begin() + static_cast<long>(settings.rfind("pacing"));
        const auto line = std::count(settings.begin(), pacing_at, '\n') + 1;
        EXPECT_EQ(run.result().err, "quakrec: platform settings PLATFORM.INI, line " + std::to_string(line) +
                                        ", key board.pacing: bad value \"" + pacing + "\"\n");
        EXPECT_EQ(run.log(), "") << pacing;
    }
}

// presenter = window on a machine without a display: SDL would settle for a
// driver that shows nothing.
TEST(StartUp, WindowWithoutADisplayStopsTheStartNamingTheSetting) {
    // Looks for a card that this user may both read and write, among card0 to card7. With one, the
    // window could open and the expected refusal would not come.
    for (int card = 0; card < 8; ++card)
        if (access(("/dev/dri/card" + std::to_string(card)).c_str(), R_OK | W_OK) == 0)
            GTEST_SKIP() << "a DRM device is here: the window can open on the console";
    e2e::session_setup setup;
    setup.platform_extra = "[screen]\npresenter = window\n";
    // Blanks the variables, so a desktop or a video driver set where the tests run does not change
    // the outcome.
    setup.environment = {"DISPLAY=", "WAYLAND_DISPLAY=", "SDL_VIDEODRIVER="};
    e2e::session_run run(setup);
    EXPECT_EQ(run.result().status, 2) << run.result().out << run.result().err;
    EXPECT_TRUE(has(run.result().err, "quakrec: platform settings PLATFORM.INI, key screen.presenter: "
                                      "cannot open the screen window: there is no display"))
        << run.result().err;
    EXPECT_EQ(run.result().out, "");
    EXPECT_EQ(run.log(), "");
}

}  // namespace

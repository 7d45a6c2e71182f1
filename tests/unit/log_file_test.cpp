/*
 * The log writes time-stamped texts into a file named by date, and the tests compare the result
 * byte for byte with a data clock they set themselves. Before l_run_started a log that cannot be
 * written ends the program with an error on the screen; after it the run goes on, and texts wait
 * in memory until a later write succeeds. The fixture clears the log's state around each test, and
 * cases that end the process run as gtest exit tests in a child.
 */
#include "location/log_file.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "display/screen.h"
#include "display/waveform.h"
#include "display/status.h"
#include "foundation/time_utils.h"
#include "platform/dos/dos.h"
#include "platform/hercules/card.h"
#include "platform/settings/settings.h"
#include "screen_reader.h"
#include "test_support.h"

namespace {

using testing_support::read_file;

class LogFile : public ::testing::Test {
protected:
    void SetUp() override {
        // Stamps and file names come from the data clock read as GMT, so the expected texts do not
        // depend on the zone or time of the machine.
        u_set_gmt();
        l_clear_log_path();
        platform::settings().clock.calendar = platform::clock_kind::data;
    }
    // Nothing kept is left for the end of the test program to write.
    void TearDown() override { l_clear_log_path(); }
    testing_support::scratch_directory dir;
};

// Files may grow to `bytes` only; a write beyond fails with EFBIG.
void limit_file_size(size_t bytes) {
    rlimit limit{};
    // The hard limit goes down too and an ordinary process cannot raise it again, so this is
    // called inside the child of an exit test.
    limit.rlim_cur = bytes;
    limit.rlim_max = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
    // The default action of SIGXFSZ kills the process; with the signal ignored, the write returns
    // its error to the log code.
    std::signal(SIGXFSZ, SIG_IGN);
}

TEST_F(LogFile, EachTextBehindItsTimeStampLine) {
    // This is 15 March 1991 12:34:56.789, hence 910315.LOG; 1.5 s later the stamp reads
    // 12:34:58.289.
    dos_set_data_clock(669040496.789);
    l_log_message("first\n");
    dos_advance_data_clock(1.5);
    l_log_message("second\n");
    EXPECT_EQ(read_file(dir.file("910315.LOG")),
              "\n***   12:34:56.789 ***\nfirst\n\n***   12:34:58.289 ***\nsecond\n");
}

TEST_F(LogFile, NamedByTheDateOfEachWrite) {
    dos_set_data_clock(669081599.5);  // 15 March 1991 23:59:59.5
    l_log_message("before midnight\n");
    dos_advance_data_clock(1.0);
    l_log_message("after midnight\n");
    EXPECT_EQ(read_file(dir.file("910315.LOG")), "\n***   23:59:59.500 ***\nbefore midnight\n");
    EXPECT_EQ(read_file(dir.file("910316.LOG")), "\n***   00:00:00.500 ***\nafter midnight\n");
    dos_set_data_clock(946684800.0);  // 1 January 2000: seven digits
    l_log_message("y2k\n");
    // The year is counted from 1900, so 2000 gives 100 in front of 0101.
    EXPECT_TRUE(testing_support::file_exists(dir.file("1000101.LOG")));
}

TEST_F(LogFile, OpenedStreamCarriesTheStampAndTheCallersText) {
    dos_set_data_clock(669040496.0);
    // The caller owns the stream and must close it before the file is read back.
    FILE* log = l_open_log();
    std::fputs("listing\n", log);
    std::fclose(log);
    EXPECT_EQ(read_file(dir.file("910315.LOG")), "\n***   12:34:56.000 ***\nlisting\n");
}

TEST_F(LogFile, UnwritableLogIsError126OnTheScreenOnly) {
    platform::settings().drives.directory['C' - 'A'] = dir.path() + "/missing";
    // Exit tests match standard error, so the screen output is sent there. The anchors ^ and $
    // make sure nothing else is printed.
    EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR(l_log_message("x\n")), ::testing::ExitedWithCode(1),
                "^ERROR 126: Unable to open log file.\n$");
}

// The drive of the log goes away after start-up and comes back: the run goes
// on, the texts wait in memory, and they reach the log in order, each with the
// time-stamp line of its own moment.
TEST_F(LogFile, TextsTheLogCannotTakeAfterStartUpWaitAndFollowInOrder) {
    platform::card_reset();
    s_status_init();
    s_graphics_on();
    dos_set_data_clock(669040496.0);
    l_log_message("start-up\n");
    l_run_started();
    const std::string away = dir.path() + "/away";
    // The directory does not exist yet, so each attempt to open the log fails.
    platform::settings().drives.directory['C' - 'A'] = away;
    testing::internal::CaptureStdout();
    dos_advance_data_clock(1.0);
    l_log_message("second\n");
    dos_advance_data_clock(1.0);
    // A stream is handed out even now; its text joins the waiting ones.
    FILE* listing = l_open_log();
    std::fputs("third\n", listing);
    std::fclose(listing);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "WARNING: Cannot write 910315.LOG: No such file or directory; its texts are kept until it can be "
              "written.\n");
    s_draw_status();
    // The three are "second", the warning itself and "third".
    EXPECT_EQ(testing_support::screen_text(18, 4, 56), "Up   0 days, 00:00:00   Log not written: 3 texts held   ");

    ASSERT_EQ(mkdir(away.c_str(), 0755), 0);
    dos_advance_data_clock(1.0);
    l_log_message("fourth\n");
    // Waiting texts go where the drive points when they are written, so the first file stays as it
    // was.
    EXPECT_EQ(read_file(dir.file("910315.LOG")), "\n***   12:34:56.000 ***\nstart-up\n");
    EXPECT_EQ(read_file(away + "/910315.LOG"),
              "\n***   12:34:57.000 ***\nsecond\n"
              "\n***   12:34:57.000 ***\nWARNING: Cannot write 910315.LOG: No such file or directory; its texts are "
              "kept until it can be written.\n"
              "\n***   12:34:58.000 ***\nthird\n"
              "\n***   12:34:59.000 ***\nfourth\n");
    // With nothing held, the notice gives way to 35 blanks.
    s_draw_status();
    EXPECT_EQ(testing_support::screen_text(18, 4, 56), std::string("Up   0 days, 00:00:00") + std::string(35, ' '));
    v_set_display_mode(display_text);
}

// The memory for waiting texts is bounded: what does not fit is counted, and
// the count follows the texts that waited.
TEST_F(LogFile, TextsBeyondTheMemoryAreCountedAndTheCountLogged) {
    dos_set_data_clock(669040496.0);
    l_run_started();
    platform::settings().drives.directory['C' - 'A'] = dir.path() + "/away";
    testing::internal::CaptureStdout();
    // At a little over 1000 bytes each, 400 texts come to about 400 KB, more than the memory
    // takes.
    const int texts = 400;
    for (int i = 0; i < texts; ++i)
        l_log_message(("text " + std::to_string(i) + std::string(1000, '.') + "\n").c_str());
    testing::internal::GetCapturedStdout();
    platform::settings().drives.directory['C' - 'A'] = dir.path();
    l_log_message("back\n");
    const std::string log = read_file(dir.file("910315.LOG"));
    std::smatch lost;
    const std::regex count_then_back(
        "\nWARNING: ([0-9]+) texts of the log were lost while it could not be written\\.\n"
        "\n\\*\\*\\*   12:34:56\\.000 \\*\\*\\*\nback\n$");
    ASSERT_TRUE(std::regex_search(log, lost, count_then_back));
    int kept = 0;
    for (size_t at = log.find("\ntext "); at != std::string::npos; at = log.find("\ntext ", at + 1)) {
        // The search string has 6 characters, so the number starts at at + 6. Comparing the dot as
        // well keeps 1 from matching 10. The kept texts must be 0, 1, 2 and so on, so the losses
        // are the latest ones.
        EXPECT_EQ(log.compare(at + 6, std::to_string(kept).size() + 1, std::to_string(kept) + "."), 0) << kept;
        ++kept;
    }
    EXPECT_GT(kept, 200);
    // Each text is either in the log or in the count.
    EXPECT_EQ(kept + std::stoi(lost[1]), texts);
}

// A text the disk has no room for leaves nothing of itself in the log.
TEST_F(LogFile, FullLogTakesNoPartOfAText) {
    dos_set_data_clock(669040496.0);
    l_log_message("first\n");
    const std::string before = read_file(dir.file("910315.LOG"));
    // Ten bytes do not even hold the stamp line, so a write that stops midway has to be taken
    // back. The child leaves with _Exit(0), which shows that the run survived the failure.
    EXPECT_EXIT(
        {
            limit_file_size(before.size() + 10);
            l_run_started();
            l_log_message("a text longer than the room that is left\n");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(read_file(dir.file("910315.LOG")), before);
    // During start-up the run ends.
    EXPECT_EXIT(
        {
            limit_file_size(before.size() + 10);
            QUAKREC_STDOUT_TO_STDERR(l_log_message("a text longer than the room that is left\n"));
        },
        ::testing::ExitedWithCode(1), "^ERROR 124: Disk is full.\n$");
    EXPECT_EQ(read_file(dir.file("910315.LOG")), before);
}

TEST_F(LogFile, StartUpCheckOfTheLogDrive) {
    platform::settings().faults.free_disk_percent = 0;
    EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR(l_check_log_path()), ::testing::ExitedWithCode(1),
                "^ERROR 124: Disk is full.\n$");
    // The disk fault is switched off, or the check would stop at error 124 again.
    platform::settings().faults.free_disk_percent = -1;
    platform::settings().drives.directory['C' - 'A'] = "";
    EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR(l_check_log_path()), ::testing::ExitedWithCode(1),
                "^ERROR 125: Invalid drive specification in log path name.\n$");
}

}  // namespace

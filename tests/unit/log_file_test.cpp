#include "location/log_file.h"

#include <gtest/gtest.h>

#include "foundation/time_utils.h"
#include "platform/dos/dos.h"
#include "platform/settings/settings.h"
#include "test_support.h"

namespace {

using testing_support::read_file;

class LogFile : public ::testing::Test {
protected:
    void SetUp() override {
        u_set_gmt();
        l_clear_log_path();
        platform::settings().clock.calendar = platform::clock_kind::data;
    }
    testing_support::scratch_directory dir;
};

TEST_F(LogFile, EachTextBehindItsTimeStampLine) {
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
    EXPECT_TRUE(testing_support::file_exists(dir.file("1000101.LOG")));
}

TEST_F(LogFile, OpenedStreamCarriesTheStampAndTheCallersText) {
    dos_set_data_clock(669040496.0);
    FILE* log = l_open_log();
    std::fputs("listing\n", log);
    std::fclose(log);
    EXPECT_EQ(read_file(dir.file("910315.LOG")), "\n***   12:34:56.000 ***\nlisting\n");
}

TEST_F(LogFile, UnwritableLogIsError126OnTheScreenOnly) {
    platform::settings().drives.directory['C' - 'A'] = dir.path() + "/missing";
    EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR(l_log_message("x\n")), ::testing::ExitedWithCode(1),
                "^ERROR 126: Unable to open log file.\n$");
}

TEST_F(LogFile, StartUpCheckOfTheLogDrive) {
    platform::settings().faults.free_disk_percent = 0;
    EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR(l_check_log_path()), ::testing::ExitedWithCode(1),
                "^ERROR 124: Disk is full.\n$");
    platform::settings().faults.free_disk_percent = -1;
    platform::settings().drives.directory['C' - 'A'] = "";
    EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR(l_check_log_path()), ::testing::ExitedWithCode(1),
                "^ERROR 125: Invalid drive specification in log path name.\n$");
}

}  // namespace

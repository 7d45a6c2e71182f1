/*
 * Runs e_error in child processes and then reads, from the parent, the log and heap dump they left
 * in the scratch directory. The data clock is fixed beforehand, which makes the log's name and
 * time line predictable. The last two tests need no child: one checks the error table for
 * consistency, the other writes a heap dump into memory.
 */
#include "foundation/errors.h"

#include <gtest/gtest.h>

#include <regex>

#include "foundation/time_utils.h"
#include "location/log_file.h"
#include "platform/dos/dos.h"
#include "platform/dos/heap.h"
#include "platform/settings/settings.h"
#include "test_support.h"

namespace {

using testing_support::file_exists;
using testing_support::read_file;

class ErrorRoutine : public ::testing::Test {
protected:
    void SetUp() override {
        u_set_gmt();
        platform::settings().clock.calendar = platform::clock_kind::data;
        // This moment gives the log its name, 910315.LOG, and its time line, 12:34:56.789, so both
        // can be compared literally.
        dos_set_data_clock(669040496.789);  // 15 March 1991 12:34:56.789
    }
    testing_support::scratch_directory dir;
};

TEST_F(ErrorRoutine, ShowsLogsAndExitsWithStatus1) {
    // EXPECT_EXIT matches what the child writes to stderr, so the error text printed on stdout has
    // to be redirected there.
    EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR(e_error(140)), ::testing::ExitedWithCode(1),
                "^ERROR 140: Cannot open input file.\n$");
    EXPECT_EQ(read_file(dir.file("910315.LOG")), "\n***   12:34:56.789 ***\nERROR 140: Cannot open input file.\n");
    EXPECT_FALSE(file_exists(dir.file("dumpheap.@@@")));
}

TEST_F(ErrorRoutine, LogFileErrorsStayOffTheLog) {
    // These are the codes whose to_log is 0 in the error table, which the table test below
    // confirms.
    for (int16_t code : {124, 125, 126}) {
        EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR(e_error(code)), ::testing::ExitedWithCode(1),
                    "ERROR " + std::to_string(code) + ": ");
    }
    EXPECT_FALSE(file_exists(dir.file("910315.LOG")));
}

TEST_F(ErrorRoutine, UnknownCodeShowsItsOwnNumberWithTheGenericMessage) {
    // The number is padded to three columns, which is why two spaces stand before 99.
    EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR(e_error(99)), ::testing::ExitedWithCode(1), "ERROR  99: Unexpected error.");
    EXPECT_NE(read_file(dir.file("910315.LOG")).find("ERROR  99: Unexpected error.\n"), std::string::npos);
}

TEST_F(ErrorRoutine, AllocationErrorsDumpBothHeaps) {
    // The blocks are allocated in the child, so the heaps of the test process are not changed.
    EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR({
                    heap_alloc(4096);  // one far block
                    heap_alloc(16);    // one near block
                    e_error(128);
                }),
                ::testing::ExitedWithCode(1),
                "ERROR 128: Unable to allocate storage in Q_SAVE_LINK.\nHeaps have been dumped in dumpheap.@@@\n");
    std::string dump = read_file(dir.file("dumpheap.@@@"));
    std::regex layout(
        "\\*\\*\\*\\* Dump of FAR heap \\*\\*\\*\\*\n"
        "(  USED block at 0x[0-9a-f]+ of size [0-9]{4,}\n)+"
        "Used bytes: [0-9]+, free bytes: 0\n"
        "OK: End of heap.\n"
        "\n\n\\*\\*\\*\\* Dump of NEAR heap \\*\\*\\*\\*\n"
        "(  USED block at 0x[0-9a-f]+ of size [0-9]{4}\n)+"
        "Used bytes: [0-9]+, free bytes: 0\n"
        "OK: End of heap.\n");
    EXPECT_TRUE(std::regex_match(dump, layout)) << dump;
    EXPECT_NE(dump.find("of size 4096\n"), std::string::npos);
    // Sizes are padded to four digits, so 16 bytes are listed as 0016.
    EXPECT_NE(dump.find("of size 0016\n"), std::string::npos);
}

TEST(ErrorTable, EveryAllocationMessageDumpsAndOnlyThose) {
    // An entry with code 0 ends the table.
    for (const error_entry* e = error_table; e->code != 0; ++e) {
        bool allocation = std::string(e->message).find("allocate") != std::string::npos;
        EXPECT_EQ(e->dump_heaps == 1, allocation) << e->code;
        EXPECT_EQ(e->to_log == 0, e->code >= 124 && e->code <= 126) << e->code;
    }
}

TEST(HeapDump, EmptyHeapAndWalkResults) {
    char buffer[4096];
    FILE* f = fmemopen(buffer, sizeof buffer, "w");
    e_dump_heap(f, 7);
    // The stream must be closed before the buffer is read: that writes out the text and its
    // terminating null.
    std::fclose(f);
    EXPECT_STREQ(buffer, "Used bytes: 0, free bytes: 0\nERROR: Bad pointer to heap.\n");
}

}  // namespace

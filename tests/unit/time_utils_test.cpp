/*
 * Pins the exact results of the time, calendar, clock, field-text, stopwatch and disk-space
 * routines, with expected values written out by hand. Time lines go through one helper that fixes
 * the zone to GMT and frees the returned text, so the tests compare plain strings. Several tables
 * cross the signed 32-bit limit of 2038, where a stored second count wraps negative and has to be
 * read back into the right era. The clock and disk tests work by changing the shared platform
 * settings, so what they set matters to whatever runs after them in the same process.
 */
#include "foundation/time_utils.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <limits>
#include <string>

#include "foundation/time_field.h"
#include "platform/dos/heap.h"
#include "platform/settings/settings.h"
#include "test_support.h"

namespace {

// 15 March 1991 12:34:56.789 GMT
constexpr double march_15_1991 = 669040496.789;

// The caller owns the text that u_build_timeline returns, so it is copied before heap_free
// releases it. Setting GMT on every call keeps the expected strings independent of the host's zone
// and of test order.
std::string timeline(double t, int form) {
    u_set_gmt();
    char* text = u_build_timeline(t, form);
    std::string s = text;
    heap_free(text);
    return s;
}

TEST(TimeLines, ThreeForms) {
    EXPECT_EQ(timeline(march_15_1991, 0), "Fri Mar 15 12:34:56.789 1991\n");
    EXPECT_EQ(timeline(march_15_1991, 1), "Fri Mar 15 12:34:56.789 GMT");
    EXPECT_EQ(timeline(march_15_1991, 2), "Mar 15 1991 12:34:56.789");
    // An unknown form still yields a string, an empty one, which the helper frees like the others.
    EXPECT_EQ(timeline(march_15_1991, 3), "");
}

TEST(TimeLines, MillisecondsAreTruncatedNeverRounded) {
    // Rounding 0.9995 to milliseconds would give 1.000 and carry into the next second; cutting it
    // off keeps .999.
    EXPECT_EQ(timeline(0.9995, 2), "Jan  1 1970 00:00:00.999");
    EXPECT_EQ(timeline(1.0, 2), "Jan  1 1970 00:00:01.000");
    EXPECT_EQ(timeline(12.9996, 2), "Jan  1 1970 00:00:12.999");
}

TEST(TimeLines, AllocationFailureIsError135) {
    testing_support::scratch_directory dir;
    // EXPECT_EXIT runs the statement in a child process and matches its stderr, hence the
    // redirected stdout. Arming the failure inside the statement keeps it out of this process.
    EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR({
                    heap_fail_allocation(1);
                    u_build_timeline(1.0, 0);
                }),
                ::testing::ExitedWithCode(1), "ERROR 135: Unable to allocate storage in U_BUILD_TIMELINE.");
}

TEST(CalendarNumbers, DateNumberAndStem) {
    char out[64];
    // The number is (year - 1900) * 10000 + month * 100 + day: 91 gives 910315, while 2000 gives
    // 100 and so a seventh digit, 1000101.
    EXPECT_EQ(u_date_number(march_15_1991), 910315);
    EXPECT_EQ(u_date_stem(march_15_1991, "", out), 6);
    EXPECT_STREQ(out, "910315");
    double jan_1_2000 = 946684800.0;
    EXPECT_EQ(u_date_number(jan_1_2000), 1000101);
    EXPECT_EQ(u_date_stem(jan_1_2000, "", out), 7);
    EXPECT_STREQ(out, "1000101");
    // The returned length includes the prefix: 8 characters of path and 6 digits make 14.
    EXPECT_EQ(u_date_stem(march_15_1991, "D:\\DATA\\", out), 14);
    EXPECT_STREQ(out, "D:\\DATA\\910315");
}

TEST(CalendarNumbers, TimesPastTheLastThirtyTwoBitSecond) {
    // 2038-01-19 03:14:07 is the last second a signed 32-bit count holds.
    struct {
        // The fractions are exact in binary, so cutting to milliseconds cannot lose a digit.
        double t;
        const char* log_line;
        const char* listing_line;
        int32_t date;
    } cases[] = {
        {2147483647.875, "Tue Jan 19 03:14:07.875 2038\n", "Jan 19 2038 03:14:07.875", 1380119},
        {2147483648.125, "Tue Jan 19 03:14:08.125 2038\n", "Jan 19 2038 03:14:08.125", 1380119},
        {4107542399.5, "Sun Feb 28 23:59:59.500 2100\n", "Feb 28 2100 23:59:59.500", 2000228},
        {4107542400.0, "Mon Mar  1 00:00:00.000 2100\n", "Mar  1 2100 00:00:00.000", 2000301},  // no 29 February
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.listing_line);
        EXPECT_EQ(timeline(c.t, 0), c.log_line);
        // The first 24 characters end with the space after the milliseconds; GMT then replaces the
        // year and newline.
        EXPECT_EQ(timeline(c.t, 1), std::string(c.log_line).substr(0, 24) + "GMT");
        EXPECT_EQ(timeline(c.t, 2), c.listing_line);
        EXPECT_EQ(u_date_number(c.t), c.date);
        char out[64];
        EXPECT_EQ(u_date_stem(c.t, "C:", out), 9);
        EXPECT_EQ(std::string(out), "C:" + std::to_string(c.date));
    }
}

TEST(Clock, DataClockAndRecordFieldsPastTheLastThirtyTwoBitSecond) {
    platform::settings().clock.calendar = platform::clock_kind::data;
    struct {
        // The fraction is dropped and the seconds wrap modulo 2^32: 4102444800 - 4294967296 =
        // -192522496. A second that would land on the no-data value is stored one higher, so it
        // reads back one second late.
        double clock;
        int32_t field;         // as a 32-bit time field stores it
        double field_seconds;  // what the field reads back as
    } cases[] = {
        {2147483647.5, 2147483647, 2147483647.0},
        {2147483648.25, INT32_MIN, 2147483648.0},
        {2147495296.0, no_data_seconds + 1, 2147495297.0},  // never the no-data value
        {4102444800.125, -192522496, 4102444800.0},          // 2100-01-01 00:00:00
        {669040496.75, 669040496, 669040496.0},              // 1991 as ever
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.clock);
        dos_set_data_clock(c.clock);
        EXPECT_EQ(u_now(), c.clock);
        EXPECT_EQ(u_now_field(), c.field);
        EXPECT_EQ(static_cast<double>(time_field_seconds(c.field)), c.field_seconds);
    }
    // The settings outlive this test, so the system clock is put back for later ones.
    platform::settings().clock.calendar = platform::clock_kind::system;
}

TEST(Clock, TimeFieldTakesItsEraFromAReference) {
    struct {
        // Each expected value is the field plus a multiple of 2^32 that lands near the reference:
        // -1331816092 + 2 * 4294967296 = 7258118500.
        int32_t field;
        double reference;
        int64_t seconds;
    } cases[] = {
        {669040600, 669040496.25, 669040600},                  // a 1991 file
        {-192522396, 4102444800.0, 4102444900},                // a 2100 file
        {-1331816092, 7258118400.0, 7258118500},               // a 2200 file, past the default years
        {-1, 0.0, -1},                                         // a second before 1970, read near 1970
        {123, std::numeric_limits<double>::quiet_NaN(), 123},  // no usable reference: 1970 .. 2106
    };
    for (const auto& c : cases) EXPECT_EQ(time_field_seconds(c.field, c.reference), c.seconds) << c.field;
}

TEST(Spans, SplitIntoDaysToMilliseconds) {
    span_parts p{};
    // 90061.25 = 86400 + 3600 + 60 + 1 + 0.25, one of each unit.
    u_split_span(90061.25, &p);
    EXPECT_EQ(p.days, 1);
    EXPECT_EQ(p.hours, 1);
    EXPECT_EQ(p.minutes, 1);
    EXPECT_EQ(p.seconds, 1);
    EXPECT_EQ(p.milliseconds, 250);
    u_split_span(93784.0, &p);
    EXPECT_EQ(p.days, 1);
    EXPECT_EQ(p.hours, 2);
    EXPECT_EQ(p.minutes, 3);
    EXPECT_EQ(p.seconds, 4);
}

TEST(SmallRoutines, PowerOfTwoAndLog) {
    struct {
        uint32_t n;
        int16_t power;
    } cases[] = {{0, 0}, {1, 1}, {2, 1}, {16, 1}, {24, 0}, {100, 0}, {32768, 1}, {65535, 0}, {65536, 1}};
    // 65536 would become 0, and fail, if the argument were narrowed to 16 bits.
    for (const auto& c : cases) EXPECT_EQ(u_is_power_of_two(c.n), c.power) << c.n;
    EXPECT_EQ(u_log2(0), 0.0);
    // The cast truncates, so a logarithm even slightly under 6 would show up as 5.
    EXPECT_EQ(static_cast<int>(u_log2(64)), 6);
    EXPECT_EQ(static_cast<int>(u_log2(256)), 8);
}

TEST(SmallRoutines, FieldCopyAndCompare) {
    char field[4] = {'x', 'x', 'x', 'x'};
    u_copy_field(field, "OBSV", 4);
    EXPECT_EQ(std::memcmp(field, "OBSV", 4), 0);  // full: no terminator written
    char small[6] = {'x', 'x', 'x', 'x', 'x', 'x'};
    u_copy_field(small, "AB", 5);
    EXPECT_EQ(std::memcmp(small, "AB\0xx", 5), 0);  // never pads after the NUL
    EXPECT_EQ(u_field_length(field, 4), 4);
    EXPECT_EQ(u_field_length(small, 5), 2);
    EXPECT_EQ(u_compare_field(field, "OBSV", 4), 0);
    EXPECT_EQ(u_compare_field(field, "OBS", 4), 1);  // a shorter name is another name
    EXPECT_EQ(u_compare_field(small, "ABC", 5), -1);  // and so is a longer one
    EXPECT_EQ(u_compare_field(field, "OBSVX", 4), 0);  // beyond the field's width nothing counts
    EXPECT_EQ(u_compare_field(field, "OBSW", 4), -1);
    EXPECT_EQ(u_compare_field(field, "OBSA", 4), 1);
}

TEST(Stamps, ElapsedFromStartToStop) {
    u_reset_stamps();
    u_stamp_start(2);
    u_stamp_stop(2);
    double e = u_stamp_elapsed(2);
    EXPECT_GE(e, 0.0);
    EXPECT_LT(e, 1.0);
}

TEST(FreeSpace, DrivesAndFaults) {
    testing_support::scratch_directory dir;
    auto& s = platform::settings();
    s.drives.directory['D' - 'A'] = dir.path();
    // Neither a drive index nor a default, so the check for 3 proves the call wrote it; drives
    // count from A = 0.
    int16_t drive = -5;
    int32_t p = u_disk_free_percent("D:\\DATA", &drive);
    EXPECT_GE(p, 0);
    EXPECT_LE(p, 100);
    EXPECT_EQ(drive, 3);
    EXPECT_EQ(u_disk_free_percent("E:", &drive), -1);  // not mapped
    u_disk_free_percent("H:\\X", &drive);              // beyond G: means the current drive
    EXPECT_EQ(drive, 2);
    u_disk_free_percent("", &drive);
    EXPECT_EQ(drive, 2);
    // Zero has to act as a forced value here, not as "no fault set".
    s.faults.free_disk_percent = 0;
    EXPECT_EQ(u_disk_free_percent("C:", nullptr), 0);
    s.faults.free_disk_percent = 37;
    EXPECT_EQ(u_disk_free_percent("c:", nullptr), 37);
}

}  // namespace

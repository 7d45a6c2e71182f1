/*
 * Checks the text that l_print_location writes: a fixed notice without a valid location, otherwise
 * a header and one line of columns. The fixture builds a network of four stations, and locate()
 * sends triggers through the picker and the locator to get a genuine location. The tests then
 * overwrite that record in place and compare the printed text byte for byte, which works because
 * the listing takes its values from the same record.
 */
#include "location/listing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "acquisition/board.h"
#include "detection/trigger.h"
#include "foundation/stations.h"
#include "foundation/time_utils.h"
#include "location/locator.h"
#include "location/log_file.h"
#include "location/picker.h"
#include "platform/dos/dos.h"
#include "platform/dos/heap.h"
#include "platform/settings/settings.h"
#include "session/session.h"
#include "station_file_builder.h"
#include "test_support.h"

namespace {

constexpr double clock_start = 669040496.0;  // 15 March 1991 12:34:56
constexpr const char* header = "DATE        ORIGIN        LAT       LONG       DEPTH   MAG  NO RMS  ERH  ERZ QM\n";

std::string printed() {
    // The listing needs a FILE, so the text goes through a temporary file that vanishes when
    // closed. It is read with an int, which keeps EOF apart from a 0xFF byte.
    FILE* stream = std::tmpfile();
    l_print_location(stream);
    std::string text;
    std::rewind(stream);
    for (int c = std::fgetc(stream); c != EOF; c = std::fgetc(stream)) text += static_cast<char>(c);
    std::fclose(stream);
    return text;
}

// One real location of four stations, whose record the tests then set to the
// values they print.
class Listing : public ::testing::Test {
protected:
    // The order counts: the station file is written before the station table is set up, each
    // channel gets its station before its trigger is set, and the geometry is prepared once all
    // four stations are known.
    void SetUp() override {
        u_set_gmt();
        platform::settings().clock.calendar = platform::clock_kind::data;
        dos_set_data_clock(clock_start);
        verbose = 0;
        l_clear_log_path();
        const char* names[] = {"ONE", "TWO", "THREE", "FOUR"};
        std::vector<stationfile::station_input> file;
        for (int c = 0; c < 4; ++c) {
            stationfile::station_input s;
            s.network = "OBSV";
            s.station = names[c];
            s.component = 'Z';
            // The stations form the corners of a square of 0.1 degree, from (38.0, -122.0) to
            // (38.1, -122.1). Stations on one line would give no location.
            s.latitude = 38.0 + 0.1 * (c % 2);
            s.longitude = -122.0 - 0.1 * (c / 2);
            s.source = "test";
            file.push_back(s);
        }
        stationfile::write_station_file("STATION.@@@", stationfile::build_entries(file), true);
        dt_reset_command_line();
        dt_initialize_board();
        st_init();
        t_init_event_params();
        t_init_trigger_params();
        pk_initialize();
        l_initialize();
        for (int16_t c = 0; c < 4; ++c) {
            dt_add_channel(c, 0);
            st_add_station(names[c], 'Z', c);
            t_set_trigger(c, 1);
        }
        st_prepare_geometry();
    }

    void TearDown() override {
        // Picks and locations live outside the fixture, so they are emptied for the next test.
        pk_clear_picks();
        l_initialize();
    }

    static location_rec& locate() {
        // The times only have to yield some solution; its values are overwritten later.
        const double times[] = {1.25, 2.0, 2.5, 3.75};
        for (int16_t c = 0; c < 4; ++c) {
            channel_trigger_entry* e = t_find_channel(c);
            e->record.state = 1;
            e->record.trigger_time = clock_start + times[c];
        }
        pk_pick_event();
        EXPECT_EQ(l_locate_event(), 1);
        return l_latest_location()->record;
    }

    testing_support::scratch_directory scratch;
};

TEST_F(Listing, NoValidLocation) {
    EXPECT_EQ(printed(), "\n*** Unable to locate event ***\n");
    locate();
    // Clearing the flag is enough to bring the notice back, although the location was made.
    l_clear_location_flag();
    EXPECT_EQ(printed(), "\n*** Unable to locate event ***\n");
}

TEST_F(Listing, SolutionLines) {
    constexpr float no_magnitude = -32767.0F;
    struct line_case {
        double latitude, longitude;
        float depth, magnitude;
        int16_t arrivals;
        float rms;
        const char* line;
    };
    // The sign turns into a letter: -5.5 prints as 5.500 S and -122.456 as 122.456 W. An rms of
    // 0.25 is an exact tie and goes to the even digit, 0.2.
    const line_case cases[] = {
        {-5.5, 12.25, 0.0F, no_magnitude, 12, 0.04F,
         "Mar 15 1991 12:34:56.789   5.500 S   12.250 E     0.00     12  0.0\n"},
        {37.123, -122.456, 8.12F, 1.7F, 6, 0.1F,
         "Mar 15 1991 12:34:56.789  37.123 N  122.456 W     8.12  1.7 6  0.1\n"},
        // Exactly 0.0 is north and east; so is -0.0, which is not below 0.0.
        {0.0, 0.0, 1.0F, no_magnitude, 4, 0.0F,
         "Mar 15 1991 12:34:56.789   0.000 N    0.000 E     1.00      4  0.0\n"},
        {-0.0, -0.0, 1.0F, no_magnitude, 4, 0.0F,
         "Mar 15 1991 12:34:56.789   0.000 N    0.000 E     1.00      4  0.0\n"},
        // A magnitude of 0.0 is a magnitude; only the no-data value leaves blanks.
        {-89.5, -179.25, 700.5F, 0.0F, 5, 12.34F,
         "Mar 15 1991 12:34:56.789  89.500 S  179.250 W   700.50  0.0 5 12.3\n"},
        // 100 arrivals or more widen the line.
        {1.5, 2.5, 3.25F, 2.5F, 123, 0.25F,
         "Mar 15 1991 12:34:56.789   1.500 N    2.500 E     3.25  2.5123  0.2\n"},
    };
    // A reference into the stored entry, so each assignment below changes what is printed.
    location_rec& r = locate();
    for (const auto& c : cases) {
        // The fourth decimal does not carry: .7895 prints as .789.
        r.origin_time = clock_start + 0.7895;
        r.latitude = c.latitude;
        r.longitude = c.longitude;
        r.depth = c.depth;
        r.magnitude = c.magnitude;
        r.arrivals68 = c.arrivals;
        r.rms = c.rms;
        size_t blocks = heap_blocks_in_use();
        EXPECT_EQ(printed(), std::string(header) + c.line);
        EXPECT_EQ(heap_blocks_in_use(), blocks);  // the time line is freed
    }
}

}  // namespace

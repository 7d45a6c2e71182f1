/*
 * Checks the half-space locator, from its settings up to the history of finished locations. Tests
 * write arrival times into the channels' trigger records, pk_pick_event turns them into picks in
 * order of time, and hs_locate_event solves for the source in a record of the caller.
 * l_locate_event wraps that call, stores the result in a new entry and files it in the history.
 * Most arrivals are computed from a known source, which the solution must give back. Stations,
 * triggers, picks, history and clock are shared by the whole program, so the fixtures set them up
 * anew.
 */
#include "location/locator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "acquisition/board.h"
#include "acquisition/buffer_manager.h"
#include "detection/trigger.h"
#include "display/status.h"
#include "foundation/stations.h"
#include "foundation/time_utils.h"
#include "location/geo.h"
#include "location/log_file.h"
#include "location/picker.h"
#include "platform/atlab/virtual_board.h"
#include "platform/dos/dos.h"
#include "platform/dos/heap.h"
#include "platform/settings/settings.h"
#include "recording/event_writer.h"
#include "session/session.h"
#include "acquisition_stack.h"
#include "station_file_builder.h"
#include "scripted_source.h"
#include "test_support.h"

namespace {

constexpr double clock_start = 669040496.0;  // 15 March 1991 12:34:56

class LocatorSettings : public ::testing::Test {
protected:
    void SetUp() override {
        platform::settings().clock.calendar = platform::clock_kind::data;
        // The data clock fixes the date, so warnings go to 910315.LOG, where a test can find them.
        dos_set_data_clock(669040496.0);
        u_set_gmt();
        l_clear_log_path();
        l_initialize();
    }
    testing_support::scratch_directory scratch;
};

TEST_F(LocatorSettings, InitialiserSetsTheDefaults) {
    // The settings are first moved away from their defaults, so the initialiser has to restore
    // each of them rather than find it in place.
    l_set_location_enabled(0);
    hs_set_velocity(5.0);
    hs_set_min_picks(7);
    l_initialize();
    EXPECT_EQ(l_location_enabled(), 1);
    EXPECT_EQ(l_location_valid(), 0);
    EXPECT_EQ(l_history_count(), 0);
    EXPECT_EQ(hs_velocity(), 6.5);
    EXPECT_EQ(hs_velocity_squared(), 42.25);
    EXPECT_EQ(hs_reciprocal_velocity(), 0.15384615384615385);
    EXPECT_EQ(hs_min_picks(), 4);
}

TEST_F(LocatorSettings, VelocityDerivesItsSquareAndReciprocal) {
    hs_set_velocity(8.0);
    // 64 and 1/8 are exact in binary, so the results can be compared for equality.
    EXPECT_EQ(hs_velocity(), 8.0);
    EXPECT_EQ(hs_velocity_squared(), 64.0);
    EXPECT_EQ(hs_reciprocal_velocity(), 0.125);
}

TEST_F(LocatorSettings, VelocityOfZeroOrBelowIsRefusedWithAWarning) {
    // A starting value other than the default of 6.5 shows that a refused velocity leaves the old
    // one in force rather than resetting it.
    hs_set_velocity(5.0);
    testing::internal::CaptureStdout();
    hs_set_velocity(0.0);
    hs_set_velocity(-2.5);
    std::string screen = testing::internal::GetCapturedStdout();
    EXPECT_EQ(screen,
              "WARNING: Invalid half-space velocity 0 ignored.\n"
              "WARNING: Invalid half-space velocity -2.5 ignored.\n");
    std::string log = testing_support::read_file(scratch.file("910315.LOG"));
    // The warning goes to the log as well as to the screen. The log is only searched for it, as it
    // may hold other text.
    EXPECT_NE(log.find("WARNING: Invalid half-space velocity -2.5 ignored.\n"), std::string::npos);
    EXPECT_EQ(hs_velocity(), 5.0);
    EXPECT_EQ(hs_velocity_squared(), 25.0);
    EXPECT_EQ(hs_reciprocal_velocity(), 0.2);
}

TEST_F(LocatorSettings, MinimumPicksIsUnsigned) {
    // In 16 unsigned bits -1 wraps to 65535, so a negative minimum becomes a very high one, not
    // none.
    hs_set_min_picks(-1);
    EXPECT_EQ(hs_min_picks(), 65535);
}

TEST_F(LocatorSettings, LocationFlags) {
    l_toggle_location();
    EXPECT_EQ(l_location_enabled(), 0);
    l_toggle_location();
    EXPECT_EQ(l_location_enabled(), 1);
    // Any value other than 0 means on, so toggling 3 must give 0.
    l_set_location_enabled(3);
    l_toggle_location();
    EXPECT_EQ(l_location_enabled(), 0);
    l_clear_location_flag();
    EXPECT_EQ(l_location_valid(), 0);
}

TEST_F(LocatorSettings, DeterminantOfThreeChosenRows) {
    const double n[4][4] = {
        {2.0, 0.0, 1.0, 9.0},
        {1.0, 3.0, 2.0, 9.0},
        {0.0, 1.0, 1.0, 9.0},
        {4.0, 6.0, 4.0, 9.0},
    };
    struct det_case {
        int a, b, c;
        double expected;
    };
    // Expected values by cofactor expansion along the first row; column 3 is never used.
    const det_case cases[] = {
        {0, 1, 2, 3.0},
        {1, 0, 2, -3.0},  // two rows swapped: the sign turns
        {0, 1, 3, -6.0},
        {1, 2, 3, 2.0},
        {0, 0, 1, 0.0},
    };
    // Rows 0, 1 and 3, for example: 2 * (3*4 - 2*6) - 0 + 1 * (1*6 - 3*4) = -6. All terms are
    // small whole numbers, so equality is exact. A row taken twice gives 0.
    for (const auto& c : cases) EXPECT_EQ(hs_determinant3(n, c.a, c.b, c.c), c.expected) << c.a << c.b << c.c;
}

// The terms are added in one fixed order, which decides the last bit.
TEST_F(LocatorSettings, DeterminantEvaluationOrder) {
    // Doubles near 1e16 are 2 apart, so 1e16 + 1 lies halfway between two of them and goes to the
    // even one, 1e16.
    const double n[4][4] = {
        {1e16, 1.0, 0.0, 0.0},
        {0.0, 1.0, 1.0, 0.0},
        {1.0, 0.0, 1.0, 0.0},
        {0.0, 0.0, 0.0, 0.0},
    };
    // (1*1 - 1*0)*1e16 + (1*1 - 1*0)*1 - (1*1 - 0*0)*0 = 1e16 + 1, rounded to 1e16.
    EXPECT_EQ(hs_determinant3(n, 0, 1, 2), 1e16);
    const double m[4][4] = {
        {3.0, 1.0, 0.0, 0.0},
        {1e16, 1.0, 1.0, 0.0},
        {1.0, 0.0, 1.0, 0.0},
        {0.0, 0.0, 0.0, 0.0},
    };
    // (1 - 0)*3 + (1 - 0)*1 = 4, then - (1 - 0)*1e16: 4 - 1e16 = -9999999999999996.
    EXPECT_EQ(hs_determinant3(m, 0, 1, 2), 4.0 - 1e16);
}

// Stations with known positions and picks made from their channels' triggers,
// as an event leaves them. The station file gives the network reference point;
// the plane positions are then set by hand so that the geometry is plain.
class Locator : public ::testing::Test {
protected:
    static constexpr uint16_t channels = 6;
    static constexpr double v = 6.5;

    void SetUp() override {
        u_set_gmt();
        platform::settings().clock.calendar = platform::clock_kind::data;
        platform::settings().board.pacing = platform::pacing_kind::fast;
        platform::settings().board.multiplexer = 255;
        platform::board_reset();
        verbose = 0;
        dos_set_data_clock(clock_start);
        l_clear_log_path();
        std::vector<stationfile::station_input> file;
        for (uint16_t c = 0; c < channels; ++c)
            file.push_back(located_station(names[c], 38.0 + 0.05 * c, -122.0 - 0.03 * c));
        stationfile::write_station_file("STATION.@@@", stationfile::build_entries(file), true);
        dt_reset_command_line();
        s_status_init();
        dt_initialize_board();
        st_init();
        st_set_authority_code(77);
        t_init_event_params();
        t_init_trigger_params();
        pk_initialize();
        l_initialize();
        dm_set_defaults();
        for (uint16_t c = 0; c < channels; ++c) {
            auto channel = static_cast<int16_t>(c);
            dt_add_channel(channel, 0);
            st_add_station(names[c], 'Z', channel);
            t_set_trigger(channel, 1);
        }
        st_prepare_geometry();
        // As filed, the stations lie on one straight line, which could not be solved. The
        // positions are therefore replaced here, after st_prepare_geometry, which would otherwise
        // overwrite them.
        for (uint16_t c = 0; c < channels; ++c) place(static_cast<int16_t>(c), spread[c].x, spread[c].y);
    }

    void TearDown() override {
        verbose = 0;
        pk_clear_picks();
        l_initialize();
        // Most tests never start the acquisition. Where one did, it is stopped before its buffers
        // are released.
        if (started_) {
            dt_stop_acquisition();
            dm_release_all();
        }
    }

    struct point {
        double x, y;
    };
    static constexpr const char* names[channels] = {"ALPHA", "BRAVO", "CHAR", "DELTA", "ECHO", "FOX"};
    // The positions are in kilometres. The first four already surround the source at (10, -7), so
    // four or more arrivals fix it well.
    static constexpr point spread[channels] = {{0.0, 0.0}, {25.0, 3.0}, {-12.0, 18.0}, {8.0, -30.0}, {30.0, -20.0},
                                               {-20.0, -15.0}};

    static stationfile::station_input located_station(const char* name, double latitude, double longitude) {
        stationfile::station_input s;
        s.network = "OBSV";
        s.station = name;
        s.component = 'Z';
        s.latitude = latitude;
        s.longitude = longitude;
        s.source = "test";
        return s;
    }

    static void place(int16_t channel, double x, double y) {
        station_entry* s = st_find_by_channel(channel);
        s->plane_x = x;
        s->plane_y = y;
        // The entry keeps the squares beside the coordinates. They must change together, or the
        // entry would contradict itself.
        s->plane_x2 = x * x;
        s->plane_y2 = y * y;
    }

    static void arrive(int16_t channel, epoch_time t) {
        channel_trigger_entry* e = t_find_channel(channel);
        // Only a channel in state 1 counts as triggered, so the state is set along with the time.
        e->record.state = 1;
        e->record.trigger_time = t;
    }

    // Travel time from a source at (x, y, depth) in the half-space.
    static double travel_time(int16_t channel, double x, double y, double depth) {
        const station_entry* s = st_find_by_channel(channel);
        double dx = s->plane_x - x;
        double dy = s->plane_y - y;
        return std::sqrt(dx * dx + dy * dy + depth * depth) / v;
    }

    // Exact arrivals on the first `count` channels from the source of the tests.
    static void exact_arrivals(int count) {
        // Channel 0 at (0, 0) is sqrt(100 + 49 + 64) = 14.59 km from the source, so its arrival
        // comes 2.245 s after the origin. The plane positions are read here, so place() has to
        // come first.
        for (int16_t c = 0; c < count; ++c) arrive(c, origin + travel_time(c, source.x, source.y, source_depth));
    }

    static network_origin reference() { return st_find_by_channel(0)->reference; }

    static constexpr point source = {10.0, -7.0};
    static constexpr double source_depth = 8.0;
    static constexpr double origin = clock_start + 3.375;

    // Checks that the record places the epicentre at (x, y) km, to within what
    // arrival times of about 1e-7 s resolution allow (a few millimetres).
    static void expect_epicentre(const location_rec& r, double x, double y) {
        // The geographic functions count longitude positive to the west, the record positive to
        // the east, hence the changed signs. The first takes (y, -x), the second gives back (x,
        // y). The tolerance of 1e-7 degrees is about 1 cm of latitude.
        geo_pair expected = hs_xy_to_latlon(y, -x, reference());
        EXPECT_NEAR(r.latitude, expected.first, 1e-7);
        EXPECT_NEAR(r.longitude, -expected.second, 1e-7);
        geo_pair back = hs_latlon_to_xy(r.latitude, -r.longitude, reference());
        EXPECT_NEAR(back.first, x, 1e-5);
        EXPECT_NEAR(back.second, y, 1e-5);
    }

    using code_function = testing_support::code_function;

    // The acquisition stack with a code per channel and sample, for the coda
    // durations.
    void start_acquisition(code_function code) {
        // The source is handed over before the acquisition starts, and its first sample falls at
        // clock_start.
        platform::board_use_source(std::make_unique<testing_support::scripted_source>(std::move(code), clock_start));
        // The scan takes a power of two of channels: two more without stations.
        dt_add_channel(6, 0);
        dt_add_channel(7, 0);
        dt_set_channel_blocksize(256);
        testing_support::start_acquisition_stack();
        // Tells TearDown that there is an acquisition to stop.
        started_ = true;
    }

    static data_buffer* cycle() {
        testing_support::take_next_buffer();
        return dm_first_new_buffer();
    }


    testing_support::scratch_directory scratch;
    bool started_ = false;
};

location_rec default_location() {
    location_rec r;
    // Zeros first, then the defaults: bytes that no default covers are then equal in two records,
    // which lets the tests compare them as plain bytes.
    std::memset(&r, 0, sizeof r);
    fill_record_defaults(location_rec_id, &r);
    return r;
}

// The explicit size keeps zero bytes, where a C string would end at the first.
std::string bytes_of(const void* data, size_t size) { return std::string(static_cast<const char*>(data), size); }

TEST_F(Locator, FiveStationsGiveTheSourceBack) {
    exact_arrivals(5);
    pk_pick_event();
    // The clock moves on between picking and locating, so the creation time can be told from the
    // event's own time.
    dos_set_data_clock(clock_start + 40.5);
    ASSERT_EQ(l_locate_event(), 1);
    EXPECT_EQ(l_location_valid(), 1);
    EXPECT_EQ(l_history_count(), 1);
    const location_entry* e = l_latest_location();
    ASSERT_NE(e, nullptr);
    const location_rec& r = e->record;
    expect_epicentre(r, source.x, source.y);
    EXPECT_NEAR(r.depth, source_depth, 1e-5);
    EXPECT_NEAR(r.origin_time, origin, 1e-6);
    // The unary plus passes a copy of the field, because the comparison macros take their
    // arguments by reference.
    EXPECT_LT(+r.rms, 1e-5F);

    // Everything else is as designed, and every other field keeps its no-data value.
    location_rec expected = default_location();
    expected.event_id = f_current_event_id();
    expected.authority = 77;
    expected.char6 = '0';
    expected.char7 = 'a';
    expected.char9 = 's';
    // The solved values were checked above and are copied over, so the byte comparison tests
    // everything else in the record.
    expected.origin_time = r.origin_time;
    expected.latitude = r.latitude;
    expected.longitude = r.longitude;
    expected.depth = r.depth;
    expected.rms = r.rms;
    expected.arrivals68 = expected.arrivals70 = expected.arrivals72 = 5;
    expected.zero74 = expected.zero76 = 0;
    // The creation time is cut to whole seconds: 40.5 s after the start becomes 40.
    expected.created = static_cast<int32_t>(clock_start + 40.5);
    EXPECT_EQ(bytes_of(&r, sizeof r), bytes_of(&expected, sizeof expected));
    EXPECT_EQ(+e->tag.record_id, location_rec_id);
    EXPECT_EQ(+e->tag.record_length, 100);
}

TEST_F(Locator, ExactlyTheMinimumNumberOfArrivalsSolves) {
    // Four arrivals for four unknowns, the two coordinates, the depth and the origin time, so
    // there is no surplus to average over.
    exact_arrivals(4);
    pk_pick_event();
    location_rec r = default_location();
    ASSERT_EQ(hs_locate_event(&r), 1);
    expect_epicentre(r, source.x, source.y);
    EXPECT_NEAR(r.depth, source_depth, 1e-5);
    EXPECT_NEAR(r.origin_time, origin, 1e-6);
    EXPECT_EQ(+r.arrivals68, 4);
}

TEST_F(Locator, FewerArrivalsThanTheMinimumGiveNoLocationAndTouchNothing) {
    exact_arrivals(3);
    pk_pick_event();
    location_rec r = default_location();
    // An unchanged allocation count shows that the solver gives up before it asks for any storage.
    uint64_t allocations = heap_allocation_count();
    EXPECT_EQ(hs_locate_event(&r), 0);
    EXPECT_EQ(heap_allocation_count(), allocations);
    const location_rec untouched = default_location();
    EXPECT_EQ(bytes_of(&r, sizeof r), bytes_of(&untouched, sizeof r));

    // l_locate_event allocates its entry before it solves. So the number of blocks in use is
    // compared here, not the number of allocations: the entry must be freed again.
    size_t blocks = heap_blocks_in_use();
    EXPECT_EQ(l_locate_event(), 0);
    EXPECT_EQ(heap_blocks_in_use(), blocks);
    EXPECT_EQ(l_location_valid(), 0);
    EXPECT_EQ(l_history_count(), 0);
    EXPECT_EQ(l_latest_location(), nullptr);

    pk_clear_picks();
    pk_pick_event();  // no arrival at all
    EXPECT_EQ(hs_locate_event(&r), 0);
    // A minimum of 0 lets an event without picks past the count check, and even then the answer
    // must be no location.
    hs_set_min_picks(0);
    EXPECT_EQ(hs_locate_event(&r), 0);
}

// With times that fit no source exactly the solution depends on the reference
// station. Channels 2 and 4 share the latest time: the answer must be the one
// in which channel 4, the second of them in list order, is the reference, that
// is the one obtained when channel 2 is moved an instant earlier.
TEST_F(Locator, ReferenceIsTheLastOfEqualLatestArrivals) {
    const double noise[4] = {0.04, -0.11, 0.0, 0.07};
    auto locate = [&](double shift2, double shift4) {
        pk_clear_picks();
        // Both late channels get the arrival time of channel 2 plus 0.05 s. For channel 4, which
        // is nearer, that is about 1.45 s too late, so no source can fit all five times.
        double latest = origin + travel_time(2, source.x, source.y, source_depth) + 0.05;
        for (int16_t c : {0, 1, 3}) arrive(c, origin + travel_time(c, source.x, source.y, source_depth) + noise[c]);
        arrive(2, latest + shift2);
        arrive(4, latest + shift4);
        pk_pick_event();
        location_rec r = default_location();
        EXPECT_EQ(hs_locate_event(&r), 1);
        return r;
    };
    location_rec tied = locate(0.0, 0.0);
    ASSERT_EQ(pk_last_pick()->channel, 4);
    // One microsecond is enough to change the order of the picks but hardly moves the solution. A
    // large difference can therefore only come from the choice of reference.
    location_rec second_latest = locate(-1e-6, 0.0);
    ASSERT_EQ(pk_last_pick()->channel, 4);
    location_rec first_latest = locate(0.0, -1e-6);
    ASSERT_EQ(pk_last_pick()->channel, 2);

    EXPECT_NEAR(tied.latitude, second_latest.latitude, 1e-6);
    EXPECT_NEAR(tied.longitude, second_latest.longitude, 1e-6);
    EXPECT_NEAR(tied.origin_time, second_latest.origin_time, 1e-4);
    EXPECT_NEAR(tied.depth, second_latest.depth, 1e-3);
    // The other reference gives a visibly different answer.
    EXPECT_GT(std::fabs(tied.latitude - first_latest.latitude) + std::fabs(tied.longitude - first_latest.longitude),
              1e-4);
}

// A network across the date line, with arrival times from great-circle
// distances: the reference point lies among the stations, not on the far side
// of the earth, and the quake is located where it was.
TEST_F(Locator, QuakeInsideANetworkAcrossTheDateLineIsLocatedWhereItWas) {
    // The plain mean of these longitudes is about 0.02, half the earth away from the stations.
    const double latitudes[channels] = {-17.0, -17.3, -16.8, -17.2, -16.9, -17.4};
    const double longitudes[channels] = {179.7, -179.8, 179.9, -179.6, -179.9, 179.8};
    std::vector<stationfile::station_input> file;
    for (uint16_t c = 0; c < channels; ++c) file.push_back(located_station(names[c], latitudes[c], longitudes[c]));
    stationfile::write_station_file("STATION.@@@", stationfile::build_entries(file), true);
    // Starting the station table anew drops the positions set by hand. This test uses the ones
    // that st_prepare_geometry derives from the coordinates.
    st_init();
    for (uint16_t c = 0; c < channels; ++c) st_add_station(names[c], 'Z', static_cast<int16_t>(c));
    st_prepare_geometry();

    auto great_circle_km = [](double lat1, double lon1, double lat2, double lon2) {
        const double rad = M_PI / 180.0;
        double a = std::sin((lat2 - lat1) * rad / 2.0);
        // The square of this sine repeats every 360 degrees of longitude difference, so 179.7 and
        // -179.95 come out 0.35 degrees apart without special handling.
        double b = std::sin((lon2 - lon1) * rad / 2.0);
        return 2.0 * 6371.0 * std::asin(std::sqrt(a * a + std::cos(lat1 * rad) * std::cos(lat2 * rad) * b * b));
    };
    const double quake_latitude = -17.1, quake_longitude = -179.95, depth = 12.0;
    for (uint16_t c = 0; c < channels; ++c) {
        double d = great_circle_km(latitudes[c], longitudes[c], quake_latitude, quake_longitude);
        arrive(static_cast<int16_t>(c), origin + std::sqrt(d * d + depth * depth) / v);
    }
    pk_pick_event();
    location_rec r = default_location();
    ASSERT_EQ(hs_locate_event(&r), 1);
    // The times come from a sphere and the locator works on a plane, so the tolerances are wider
    // than for exact arrivals.
    EXPECT_LT(great_circle_km(r.latitude, r.longitude, quake_latitude, quake_longitude), 0.5)
        << r.latitude << " " << r.longitude;
    EXPECT_NEAR(r.depth, depth, 1.0);
    EXPECT_NEAR(r.origin_time, origin, 0.05);
}

TEST_F(Locator, StationsOnOneLineGiveNoLocation) {
    // All five points satisfy y = x / 2 + 1. Times at such stations cannot tell a source from its
    // mirror image across the line. The stations move before the arrivals are computed, as those
    // depend on the positions.
    for (int16_t c = 0; c < 5; ++c) place(c, 4.0 * c - 6.0, 2.0 * c - 2.0);
    exact_arrivals(5);
    pk_pick_event();
    size_t blocks = heap_blocks_in_use();
    EXPECT_EQ(l_locate_event(), 0);
    EXPECT_EQ(heap_blocks_in_use(), blocks);  // the work storage and the entry are freed
    EXPECT_EQ(l_location_valid(), 0);
    EXPECT_EQ(l_history_count(), 0);
}

// Times that would need the square of the depth to be -25 km²: the depth is 0
// and the residuals are the travel-time differences at depth 0.
TEST_F(Locator, NegativeDepthSquareGivesDepthZero) {
    double sum = 0.0;
    for (int16_t c = 0; c < 5; ++c) {
        const station_entry* s = st_find_by_channel(c);
        double dx = s->plane_x - source.x;
        double dy = s->plane_y - source.y;
        double d2 = dx * dx + dy * dy;
        // Taking 25 from every squared distance acts like a depth square of -25. For channel 0, d2
        // is 149: the observed time is sqrt(124) / 6.5 = 1.713 s against 1.878 s at depth 0, a
        // residual of -0.165 s.
        double observed = std::sqrt(d2 - 25.0) / v;
        arrive(c, origin + observed);
        double residual = observed - std::sqrt(d2) / v;
        sum += residual * residual;
    }
    pk_pick_event();
    location_rec r = default_location();
    ASSERT_EQ(hs_locate_event(&r), 1);
    EXPECT_EQ(+r.depth, 0.0F);
    // The epicentre and the origin time stay exact, because the shift is the same for every
    // station and is absorbed by the depth alone.
    expect_epicentre(r, source.x, source.y);
    EXPECT_NEAR(r.origin_time, origin, 1e-6);
    EXPECT_NEAR(r.rms, std::sqrt(sum / 5), 1e-6);
    EXPECT_GT(+r.rms, 0.01F);
}

// Coda durations of 10 s (channel 0, quiet in the first buffer), 20 s
// (channel 1, loud through the first buffer) and 15 s (channel 2, loud through
// two), measured in that order; channels 3 and 4 never become quiet.
TEST_F(Locator, MagnitudeFromTheLargestCodaDuration) {
    // Amplitude 5 against a quiet level of 10 once quiet.
    start_acquisition([](uint16_t c, uint64_t s) {
        // The sample index counts from the start of the acquisition and a buffer holds 256 per
        // channel, so 256 and 512 are the ends of the first and second buffer. 2048 is the zero
        // line.
        bool loud = (c == 1 && s < 256) || (c == 2 && s < 512);
        return static_cast<int16_t>(2048 + (loud ? 500 : 5));
    });
    data_buffer* first = cycle();
    ASSERT_EQ(+first->header.samples_per_channel, 256);
    const epoch_time s1 = first->header.start_time;
    const epoch_time s2 = s1 + first->duration;
    const epoch_time s3 = s2 + first->duration;
    // A duration runs from the pick to the start of the first quiet buffer. Channel 0 is quiet in
    // the first, so s1 - (s1 - 10) = 10; channel 1 in the second, channel 2 in the third.
    arrive(0, s1 - 10.0);
    arrive(1, s2 - 20.0);
    arrive(2, s3 - 15.0);
    // These two arrive after the start of the last buffer, so they add arrivals for the solution
    // but no duration.
    arrive(3, s3 + 30.0);
    arrive(4, s3 + 33.0);
    // The quiet level is set by hand, so the test does not depend on one learned from the samples.
    for (channel_trigger_entry* t = t_first_channel(); t != nullptr; t = t_next_channel()) t->quiet_level = 10;
    pk_pick_event();
    // Durations are measured once for each buffer, before cycle() moves on to the next.
    pk_measure_durations();
    cycle();
    pk_measure_durations();
    cycle();
    pk_measure_durations();
    ASSERT_EQ(pk_duration_count(), 3);
    const double expected_durations[] = {10.0, 20.0, 15.0};
    const duration_entry* d = pk_first_duration();
    for (double expected : expected_durations) {
        ASSERT_NE(d, nullptr);
        EXPECT_NEAR(d->pick.time, expected, 1e-6);
        d = pk_next_duration();
    }

    location_rec r = default_location();
    ASSERT_EQ(hs_locate_event(&r), 1);
    // 2 * log10(20) - 0.87 = 1.732. The last duration and the mean of the three are both 15 s and
    // would give 1.48, so only the largest fits.
    EXPECT_NEAR(r.magnitude, 2.0 * std::log10(20.0) - 0.87, 1e-5);
    EXPECT_NEAR(r.magnitude, 1.73, 0.005);
    EXPECT_EQ(+r.magnitude_flag, 99);
    EXPECT_EQ(+r.durations80, 3);
    EXPECT_EQ(+r.durations82, 3);
}

TEST_F(Locator, HistoryKeepsTheNewestTen) {
    exact_arrivals(5);
    pk_pick_event();
    size_t blocks = heap_blocks_in_use();
    for (int i = 1; i <= 12; ++i) {
        // Each round gets its own creation time, which shows below that the latest entry is the
        // new one.
        dos_set_data_clock(clock_start + 100.0 * i);
        ASSERT_EQ(l_locate_event(), 1);
        EXPECT_EQ(l_history_count(), std::min(i, 10));
        // An entry and its queue node per location, until the oldest goes.
        EXPECT_EQ(heap_blocks_in_use(), blocks + 2 * std::min(i, 10)) << i;
        EXPECT_EQ(+l_latest_location()->record.created, static_cast<int32_t>(clock_start + 100.0 * i));
    }
    // Clearing the flag hides the latest location but leaves the ten entries in the history.
    l_clear_location_flag();
    EXPECT_EQ(l_latest_location(), nullptr);
    EXPECT_EQ(l_history_count(), 10);
}

TEST_F(Locator, AutomaticLocationOffDoesNothing) {
    exact_arrivals(5);
    pk_pick_event();
    ASSERT_EQ(l_locate_event(), 1);
    // The earlier location must survive, as the same entry and still valid, when a later request
    // is refused.
    const location_entry* made = l_latest_location();
    l_set_location_enabled(0);
    size_t blocks = heap_blocks_in_use();
    // The allocation count would also reveal an entry that was allocated and freed again, which
    // the blocks in use would not.
    uint64_t allocations = heap_allocation_count();
    EXPECT_EQ(l_locate_event(), 0);
    EXPECT_EQ(heap_allocation_count(), allocations);
    EXPECT_EQ(heap_blocks_in_use(), blocks);
    EXPECT_EQ(l_location_valid(), 1);
    EXPECT_EQ(l_history_count(), 1);
    EXPECT_EQ(l_latest_location(), made);
}

TEST_F(Locator, VerboseResidualLines) {
    exact_arrivals(4);
    pk_pick_event();
    location_rec quiet = default_location();
    testing::internal::CaptureStdout();
    ASSERT_EQ(hs_locate_event(&quiet), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    verbose = 1;
    location_rec r = default_location();
    testing::internal::CaptureStdout();
    ASSERT_EQ(hs_locate_event(&r), 1);
    std::string screen = testing::internal::GetCapturedStdout();
    std::istringstream lines(screen);
    std::string line;
    // Each pick prints these four lines in this order, numbered from 0, and one line with the rms
    // follows the last pick.
    const char* prefixes[] = {"i, res calc1 = ", "i, res calc2 = ", "i, res calc3 = ", "i, rms calc1 = "};
    for (int i = 0; i < 4; ++i) {
        for (const char* prefix : prefixes) {
            ASSERT_TRUE(std::getline(lines, line));
            // rfind from position 0 finds the text only at the very start, so this tests for a
            // prefix.
            EXPECT_EQ(line.rfind(prefix + std::to_string(i) + ", ", 0), 0U) << line;
        }
    }
    ASSERT_TRUE(std::getline(lines, line));
    char expected[64];
    std::snprintf(expected, sizeof expected, "res_rms = %f", static_cast<double>(r.rms));
    EXPECT_EQ(line, expected);
    EXPECT_FALSE(std::getline(lines, line));
    // The first line is the squared distance from the earliest arrival's station to the source.
    const station_entry* s = st_find_by_channel(pk_first_pick()->channel);
    double d2 = (s->plane_x - source.x) * (s->plane_x - source.x) + (s->plane_y - source.y) * (s->plane_y - source.y) +
                source_depth * source_depth;
    // The number is read just behind the fixed text of the first line. Channel 0 arrives first, so
    // it should be 10² + 7² + 8² = 213.
    EXPECT_NEAR(std::strtod(screen.c_str() + std::strlen("i, res calc1 = 0, "), nullptr), d2, 1e-4) << screen;
}

TEST_F(Locator, AllocationFailuresStop) {
    exact_arrivals(5);
    pk_pick_event();
    struct failure_case {
        uint64_t nth;
        const char* message;
    };
    // The number says which allocation from now on fails. The first is the entry of
    // l_locate_event; the later ones are work storage of the solver, each with a failure check of
    // its own.
    const failure_case cases[] = {
        {1, "ERROR 123: Unable to allocate storage in L_LOCATE_EVENT."},
        {2, "ERROR 122: Unable to allocate storage in HS_LOCATE_EVENT."},
        {4, "ERROR 122: Unable to allocate storage in HS_LOCATE_EVENT."},
        {6, "ERROR 122: Unable to allocate storage in HS_LOCATE_EVENT."},
    };
    for (const auto& c : cases) {
        heap_fail_allocation(c.nth);
        // A death test runs the call in a child process and matches its standard error, so the
        // message printed on standard output is redirected there.
        EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR(l_locate_event()), ::testing::ExitedWithCode(1), c.message) << c.nth;
        // The parent process never used up the planned failure, so it is cancelled here before
        // anything else allocates.
        heap_fail_allocation(0);
    }
}

}  // namespace

/*
 * Drives the picker against the real acquisition stack, with a scripted source that supplies
 * sample codes by channel and sample number. Tests mark channels as triggered in the trigger list,
 * pk_pick_event turns those entries into arrivals in time order, and pk_measure_durations then
 * looks at the current buffer for channels whose signal has fallen quiet. Arrivals must therefore
 * exist before durations can be measured, and each buffer has to be measured before the next cycle
 * replaces it. Both lists live inside the picker and are walked with first/next calls that share
 * one position per list.
 */
#include "location/picker.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "acquisition/board.h"
#include "acquisition/buffer_manager.h"
#include "detection/trigger.h"
#include "display/status.h"
#include "foundation/stations.h"
#include "foundation/time_utils.h"
#include "platform/atlab/source.h"
#include "platform/atlab/virtual_board.h"
#include "platform/dos/dos.h"
#include "platform/dos/heap.h"
#include "platform/settings/settings.h"
#include "session/session.h"
#include "acquisition_stack.h"
#include "station_file_builder.h"
#include "scripted_source.h"
#include "test_support.h"

namespace {

constexpr double data_start = 669040496.0;  // 15 March 1991 12:34:56
// Tests write each sample as this code plus a deviation, and the picker's peaks are sizes of that
// deviation: 2048 + 29 and 2048 - 29 both count as 29.
constexpr int16_t zero_code = 2048;

using testing_support::code_function;

stationfile::station_input station(const char* name, double latitude, double longitude) {
    stationfile::station_input s;
    s.network = "OBSV";
    s.station = name;
    s.component = 'Z';
    s.latitude = latitude;
    s.longitude = longitude;
    s.source = "test";
    return s;
}

// Four channels at 100 samples per second, 256 samples per channel in each
// buffer: stations AAA, BBB and CCC are in the station file, NOPOS is not.
// The signal of every channel is set per test; the acquisition stack is the
// real one, driven one buffer per cycle.
class Picker : public ::testing::Test {
protected:
    static constexpr uint16_t channels = 4;
    // At 100 samples per second a buffer spans 2.56 s. Scripted signals use multiples of this to
    // change exactly at a buffer edge.
    static constexpr int32_t block = 256;

    // Puts settings, clock and station file in place before the modules that depend on them are
    // initialized. Acquisition is not started here: tests of list order alone need no buffers, and
    // the others call start with their signal.
    void SetUp() override {
        u_set_gmt();
        platform::settings().clock.calendar = platform::clock_kind::data;
        platform::settings().board.pacing = platform::pacing_kind::fast;
        platform::settings().board.multiplexer = 255;
        platform::board_reset();
        verbose = 0;
        // Creation times in picks come from this clock, so a test moves it to a known time before
        // calling the picker.
        dos_set_data_clock(data_start);
        stationfile::write_station_file(
            "STATION.@@@",
            stationfile::build_entries({station("AAA", 38.0, -122.0), station("BBB", 38.1, -122.1),
                                        station("CCC", 38.05, -121.9)}),
            true);
        dt_reset_command_line();
        s_status_init();
        dt_initialize_board();
        st_init();
        st_set_authority_code(77);
        t_init_event_params();
        t_init_trigger_params();
        pk_initialize();
        dm_set_defaults();
        const char* names[channels] = {"AAA", "BBB", "CCC", "NOPOS"};
        // One index serves as board channel, station and trigger number, so AAA is 0, BBB 1, CCC 2
        // and NOPOS 3 throughout the tests. It also fixes the trigger list order that decides
        // between equal arrival times.
        for (uint16_t c = 0; c < channels; ++c) {
            auto channel = static_cast<int16_t>(c);
            dt_add_channel(channel, 0);
            st_add_station(names[c], 'Z', channel);
            t_set_trigger(channel, 1);
        }
    }

    // Picks are cleared even when acquisition was not started, because the list tests also
    // allocate entries. The board is stopped before the buffers are released.
    void TearDown() override {
        pk_clear_picks();
        if (started_) {
            dt_stop_acquisition();
            dm_release_all();
        }
    }

    // Installs the signal and block size before the stack starts. The function's second argument
    // counts samples per channel from the start of acquisition, not from the start of a buffer, so
    // 2 * block + 80 is sample 80 of the third buffer.
    void start(code_function code) {
        platform::board_use_source(std::make_unique<testing_support::scripted_source>(std::move(code), data_start));
        dt_set_channel_blocksize(block);
        testing_support::start_acquisition_stack();
        st_prepare_geometry();
        started_ = true;
    }

    // Takes the next buffer and returns it (one kept buffer per cycle here).
    static data_buffer* cycle() {
        testing_support::take_next_buffer();
        data_buffer* k = dm_first_new_buffer();
        EXPECT_NE(k, nullptr);
        // The unary plus makes a temporary value, so EXPECT_EQ does not bind a reference to the
        // record's own field. The same form is used for other record fields below.
        EXPECT_EQ(+k->header.samples_per_channel, block);
        EXPECT_EQ(dm_next_buffer(), nullptr);
        return k;
    }

    // The channel triggered at time t, with its quiet level.
    static void trigger(int16_t channel, epoch_time t, int16_t quiet_level = 1) {
        // Writes the trigger entry directly, without running detection, so a test can choose the
        // exact arrival time and quiet level. A failed ASSERT_NE leaves this helper but not the
        // test that called it.
        channel_trigger_entry* e = t_find_channel(channel);
        ASSERT_NE(e, nullptr);
        e->record.state = 1;
        e->record.trigger_time = t;
        // The quiet level divides the peak in the quiet test. With the default of 1, a steady
        // deviation of 1 gives a ratio of 1 and passes.
        e->quiet_level = quiet_level;
    }

    // Walking the list moves the picker's own position, so do not call this inside a pk_next_pick
    // loop. Start again from pk_first_pick afterwards.
    static std::vector<int16_t> arrival_channels() {
        std::vector<int16_t> out;
        for (arrival_entry* a = pk_first_pick(); a != nullptr; a = pk_next_pick()) out.push_back(a->channel);
        return out;
    }

    struct duration_seen {
        int16_t channel;
        // A duration entry reuses the pick record, but its time field holds seconds since the
        // arrival instead of an epoch time.
        double seconds;
    };
    static std::vector<duration_seen> durations() {
        std::vector<duration_seen> out;
        for (duration_entry* d = pk_first_duration(); d != nullptr; d = pk_next_duration())
            out.push_back({d->channel, d->pick.time});
        return out;
    }

    testing_support::scratch_directory dir;
    bool started_ = false;
};

pick_rec default_pick() {
    pick_rec p;
    // Records are compared byte by byte, so any byte that the defaults leave alone must start as
    // zero on the expected side.
    std::memset(&p, 0, sizeof p);
    fill_record_defaults(pick_rec_id, &p);
    p.source_r = 'r';
    p.source_4 = '4';
    return p;
}

// The explicit size keeps zero bytes in the comparison; building the string from a bare pointer
// would stop at the first one.
std::string bytes_of(const void* data, size_t size) { return std::string(static_cast<const char*>(data), size); }

TEST_F(Picker, ArrivalsInTimeOrderWithEqualTimesInTriggerListOrder) {
    // CCC and AAA share the latest time; AAA's trigger entry comes first.
    trigger(2, data_start + 5.25, 12);
    trigger(0, data_start + 5.25, 7);
    trigger(1, data_start + 3.5, 9);
    dos_set_data_clock(data_start + 20.75);
    pk_pick_event();

    EXPECT_EQ(pk_pick_count(), 3);
    EXPECT_EQ(arrival_channels(), (std::vector<int16_t>{1, 0, 2}));
    EXPECT_EQ(pk_last_pick()->channel, 2);

    // Seconds after the earliest arrival: 5.25 - 3.5 = 1.75. Quarters of a second are exact in a
    // double at this magnitude, so exact comparison works.
    const double relative[] = {0.0, 1.75, 1.75};
    const int16_t quiet[] = {9, 7, 12};
    int i = 0;
    for (arrival_entry* a = pk_first_pick(); a != nullptr; a = pk_next_pick(), ++i) {
        SCOPED_TRACE(a->channel);
        EXPECT_EQ(a->relative_time, relative[i]);
        EXPECT_EQ(a->quiet_level, quiet[i]);
        EXPECT_EQ(a->coda_peak, 0);
        EXPECT_EQ(+a->tag.sync, 'S');
        EXPECT_EQ(+a->tag.machine, '6');
        EXPECT_EQ(+a->tag.record_id, pick_rec_id);
        EXPECT_EQ(+a->tag.record_length, 48);
        pick_rec expected = default_pick();
        expected.id = t_find_channel(a->channel)->record.id;
        expected.kind = 50;
        expected.time = t_find_channel(a->channel)->record.trigger_time;
        // The creation time is whole seconds with the fraction dropped: 20.75 s after the start is
        // stored as 20 s after it.
        expected.created = static_cast<int32_t>(data_start + 20.75);
        expected.authority = 77;
        EXPECT_EQ(bytes_of(&a->pick, sizeof a->pick), bytes_of(&expected, sizeof expected));
        EXPECT_EQ(std::string(a->pick.id.station, 3), std::string("AAABBBCCC").substr(3 * a->channel, 3));
    }
}

TEST_F(Picker, InsertionPlacesEachPickBeforeTheFirstStrictlyLaterOne) {
    // (time, label) in insertion order; equal times keep insertion order.
    const double times[] = {5.0, 3.0, 5.0, 1.0, 3.0, 9.0, 0.5};
    // The list grows as 0; 1 0; 1 0 2; 3 1 0 2; 3 1 4 0 2; then label 5 goes to the end and label
    // 6 to the front. Label 4, at 3.0, passes label 1 with the same time and stops before label 0
    // at 5.0.
    for (int16_t label = 0; label < 7; ++label) {
        // Entries come from the same heap the picker frees to. Once inserted they belong to the
        // list, and TearDown releases them through pk_clear_picks.
        auto* a = static_cast<arrival_entry*>(heap_alloc(sizeof(arrival_entry)));
        a->channel = label;
        a->pick.time = times[label];
        pk_insert_pick(a);
    }
    EXPECT_EQ(arrival_channels(), (std::vector<int16_t>{6, 3, 1, 4, 0, 2, 5}));
    EXPECT_EQ(pk_last_pick()->channel, 5);
}

TEST_F(Picker, StationsWithoutCoordinatesAndUntriggeredChannelsGetNoPicks) {
    // A steady deviation of 1 against quiet level 10 is quiet at once, so a channel without a
    // duration here is one that got no arrival.
    start([](uint16_t, uint64_t) { return static_cast<int16_t>(zero_code + 1); });
    data_buffer* first = cycle();
    // NOPOS triggered but has no position; channels 0 and 2 did not trigger.
    trigger(3, first->header.start_time - 1.0, 10);
    trigger(1, first->header.start_time - 2.0, 10);
    pk_pick_event();
    pk_measure_durations();
    EXPECT_EQ(arrival_channels(), (std::vector<int16_t>{1}));
    ASSERT_EQ(pk_duration_count(), 1);
    EXPECT_EQ(pk_first_duration()->channel, 1);
}

TEST_F(Picker, NoArrivalsMeansNoDurations) {
    start([](uint16_t, uint64_t) { return static_cast<int16_t>(zero_code + 1); });
    data_buffer* first = cycle();
    // The buffer is quiet and a trigger is set, so the missing position of NOPOS is what leaves
    // both lists empty.
    trigger(3, first->header.start_time - 1.0, 10);
    pk_pick_event();
    pk_measure_durations();
    EXPECT_EQ(pk_pick_count(), 0);
    EXPECT_EQ(pk_first_pick(), nullptr);
    EXPECT_EQ(pk_duration_count(), 0);
}

// With quiet level 10 the running peak may reach 29 (29 / 10 = 2) but not 30,
// whichever side of the zero code the signal lies on.
TEST_F(Picker, QuietTestIsOnTheIntegerRatio) {
    const int16_t deviation[channels] = {29, -29, -30, 30};
    start([&](uint16_t c, uint64_t) { return static_cast<int16_t>(zero_code + deviation[c]); });
    data_buffer* first = cycle();
    epoch_time arrival = first->header.start_time - 4.0;
    trigger(0, arrival, 10);
    trigger(1, arrival, 10);
    trigger(2, arrival, 10);
    pk_pick_event();
    pk_measure_durations();
    std::vector<duration_seen> d = durations();
    ASSERT_EQ(d.size(), 2U);
    EXPECT_EQ(d[0].channel, 0);
    EXPECT_EQ(d[1].channel, 1);
    // In a constant signal the first sample stays the peak, as an equal one does not replace it.
    // The coda thus ends at the buffer start, 4 s after the arrival, for channel 1 as well, whose
    // samples lie further into the buffer.
    for (const auto& seen : d) EXPECT_EQ(seen.seconds, first->header.start_time - arrival);
    EXPECT_EQ(pk_first_pick()->coda_peak, 29);
}

TEST_F(Picker, LoudSampleAnywhereInTheScanRejectsTheBuffer) {
    // One sample of 30 in channel 0's block, everything else at 5.
    start([](uint16_t c, uint64_t s) { return static_cast<int16_t>(zero_code + (c == 0 && s == 150 ? 30 : 5)); });
    data_buffer* first = cycle();
    trigger(0, first->header.start_time - 1.0, 10);
    trigger(1, first->header.start_time - 1.0, 10);
    pk_pick_event();
    pk_measure_durations();
    std::vector<duration_seen> d = durations();
    ASSERT_EQ(d.size(), 1U);
    EXPECT_EQ(d[0].channel, 1);
}

TEST_F(Picker, BufferEndingBeforeTheArrivalGivesANegativeResult) {
    start([](uint16_t, uint64_t) { return static_cast<int16_t>(zero_code + 1); });
    data_buffer* first = cycle();
    epoch_time end = first->header.start_time + first->duration;
    trigger(0, end + 0.5, 10);
    trigger(1, end + 0.5, 10);
    pk_pick_event();
    for (arrival_entry* a = pk_first_pick(); a != nullptr; a = pk_next_pick()) {
        // Calling pk_coda_duration directly shows the raw result. pk_measure_durations makes no
        // entry from a negative one, as the count of 0 below confirms.
        double seconds = pk_coda_duration(a, first);
        EXPECT_LT(seconds, 0.0) << a->channel;
    }
    // Channel 0's block starts the buffer: only the time difference remains.
    EXPECT_EQ(pk_coda_duration(pk_first_pick(), first), first->header.start_time - (end + 0.5));
    pk_measure_durations();
    EXPECT_EQ(pk_duration_count(), 0);
}

// Loud until the arrival's buffer ends; the next buffer decays from its first
// sample, so that sample is the largest of the first quiet buffer.
TEST_F(Picker, DurationEndsAtTheLargestSampleOfTheFirstQuietBuffer) {
    start([](uint16_t c, uint64_t s) {
        if (s < block) return static_cast<int16_t>(zero_code + 500);
        // Starts at 25, which passes as 25 / 10 = 2, and drops by one every ten samples to reach 0
        // at sample 250. The first buffer's 500 / 10 = 50 is far too loud.
        if (s < 2 * block) return static_cast<int16_t>(zero_code + 25 - static_cast<int>((s - block) / 10));
        return static_cast<int16_t>(zero_code + 3 + c);
    });
    data_buffer* first = cycle();
    // The arrival lies at sample 50 of the first buffer, so the expected duration is about 2.56 -
    // 0.505 = 2.055 s.
    epoch_time arrival = first->header.start_time + 0.505;
    trigger(0, arrival, 10);
    pk_pick_event();
    dos_set_data_clock(data_start + 100.0);  // the measurement keeps its own creation time
    pk_measure_durations();
    EXPECT_EQ(pk_duration_count(), 0);

    data_buffer* second = cycle();
    epoch_time second_start = second->header.start_time;
    dos_set_data_clock(data_start + 123.9);
    pk_measure_durations();
    ASSERT_EQ(pk_duration_count(), 1);
    const duration_entry* d = pk_first_duration();
    EXPECT_EQ(+d->pick.time, second_start - arrival);
    EXPECT_EQ(d->channel, 0);

    pick_rec expected = default_pick();
    // A duration carries the station id of its arrival and the same record type; kind 2 tells it
    // from an arrival, which has kind 50.
    expected.id = pk_first_pick()->pick.id;
    expected.kind = 2;
    expected.time = second_start - arrival;
    expected.created = static_cast<int32_t>(data_start + 123.9);
    expected.authority = 77;
    EXPECT_EQ(bytes_of(&d->pick, sizeof d->pick), bytes_of(&expected, sizeof expected));
    EXPECT_EQ(+d->tag.record_id, pick_rec_id);
    EXPECT_EQ(+d->tag.record_length, 48);

    // A channel with a duration is not measured again.
    cycle();
    pk_measure_durations();
    EXPECT_EQ(pk_duration_count(), 1);
}

TEST_F(Picker, DurationMeasuredToAPeakInsideALaterBuffer) {
    start([](uint16_t c, uint64_t s) {
        // Channel 1 stays loud for two buffers, then peaks at sample 80 of the third with 29 / 10
        // = 2. From an arrival 1 s into the first buffer that makes 5.12 - 1.0 + 0.8 = 4.92 s.
        if (c == 1 && s < 2 * block) return static_cast<int16_t>(zero_code - 700);
        if (c == 1 && s == 2 * block + 80) return static_cast<int16_t>(zero_code - 29);
        return static_cast<int16_t>(zero_code + 3);
    });
    epoch_time arrival = cycle()->header.start_time + 1.0;
    trigger(1, arrival, 10);
    pk_pick_event();
    pk_measure_durations();
    cycle();
    pk_measure_durations();
    EXPECT_EQ(pk_duration_count(), 0);
    data_buffer* third = cycle();
    pk_measure_durations();
    ASSERT_EQ(pk_duration_count(), 1);
    // The offset is rounded to float before it is added. EXPECT_EQ compares exactly, so an offset
    // kept in double could differ in the last bits.
    float past_start = 80.0F / third->header.rate;
    EXPECT_EQ(+pk_first_duration()->pick.time, (third->header.start_time - arrival) + past_start);
}

// The trigger and the picker together. AAA's onset comes a buffer before
// BBB's and CCC's, and all three ring until the same sample of buffer 4, then
// fall back to the background: AAA keeps the quiet level it triggered with
// (the other two's), not one raised by its ringing, so its coda ends where
// theirs does, at the start of buffer 5.
TEST_F(Picker, ChannelTriggeredABufferBeforeTheEventMeasuresItsCodaAgainstItsPreEventLevel) {
    start([](uint16_t c, uint64_t s) {
        // AAA starts ringing at sample 356 and the other two at 612, each 100 samples into a
        // buffer counted from 0. The ringing stops at sample 1124, inside buffer 4.
        const uint64_t onset = (c == 0 ? 1 : 2) * block + 100;
        const bool ringing = c < 3 && s >= onset && s < 4 * block + 100;
        // The background swings between +10 and -10, which gives the trigger a level above 1 to
        // learn while the mean stays at the zero code.
        return static_cast<int16_t>(zero_code + (ringing ? 1500 : (s % 2 == 0 ? 10 : -10)));
    });
    cycle();
    ASSERT_EQ(t_detect(), 0);
    cycle();
    ASSERT_EQ(t_detect(), 0);
    ASSERT_EQ(t_find_channel(0)->record.state, 1);
    cycle();
    // AAA alone has triggered after buffer 1 and that is not yet an event; the event is declared
    // once BBB and CCC ring in buffer 2.
    ASSERT_EQ(t_detect(), 1);
    pk_pick_event();
    pk_measure_durations();
    data_buffer* last = nullptr;
    // Buffers 3 and 4 still contain ringing, buffer 4 for its first 100 samples, so buffer 5 is
    // the first that can pass the quiet test.
    for (int k = 3; k <= 5; ++k) {
        last = cycle();
        pk_measure_durations();
    }
    ASSERT_EQ(arrival_channels(), (std::vector<int16_t>{0, 1, 2}));
    const int16_t level = pk_first_pick()->quiet_level;
    EXPECT_GT(level, 1);
    // The walk goes on from AAA, which pk_first_pick returned above, so BBB and CCC are each
    // compared with its level.
    for (arrival_entry* a = pk_next_pick(); a != nullptr; a = pk_next_pick())
        EXPECT_EQ(a->quiet_level, level) << a->channel;
    ASSERT_EQ(pk_duration_count(), 3);
    for (const duration_seen& d : durations()) {
        const epoch_time arrival = t_find_channel(d.channel)->record.trigger_time;
        // Adding the duration back to the arrival rounds again. Doubles near 6.7e8 are about
        // 1.2e-7 apart, so the tolerance allows for a few such steps.
        EXPECT_NEAR(arrival + d.seconds, last->header.start_time, 1e-6) << d.channel;
    }
}

// In the arrival's own buffer the scan starts at the arrival's sample, the
// offset truncated: what comes before it does not count.
TEST_F(Picker, ScanOfTheArrivalsBufferStartsAtTheArrivalsSample) {
    start([](uint16_t c, uint64_t s) {
        if (c != 0) return static_cast<int16_t>(zero_code + 900);
        if (s < 120) return static_cast<int16_t>(zero_code + 900);  // before the arrival
        // The peak of 20 passes as 20 / 10 = 2. A scan that began one sample early would meet 900
        // and reject the buffer.
        return static_cast<int16_t>(zero_code + (s == 150 ? 20 : 4));
    });
    data_buffer* first = cycle();
    // 120.7 samples after the buffer start: the scan starts at sample 120.
    epoch_time arrival = first->header.start_time + 1.207;
    trigger(0, arrival, 10);
    pk_pick_event();
    double seconds = pk_coda_duration(pk_first_pick(), first);
    EXPECT_EQ(pk_first_pick()->coda_peak, 20);
    // The peak's offset counts from the buffer start, not from where the scan began: 1.50 - 1.207
    // = 0.293 s.
    EXPECT_EQ(seconds, (first->header.start_time - arrival) + 150.0F / first->header.rate);
    EXPECT_NEAR(seconds, 0.293, 1e-6);
}

TEST_F(Picker, FirstScannedSampleAsThePeakGivesNoDuration) {
    start([](uint16_t c, uint64_t s) {
        if (c != 0 || s < 120) return static_cast<int16_t>(zero_code + 900);
        return static_cast<int16_t>(zero_code + (s == 120 ? 20 : 4));
    });
    data_buffer* first = cycle();
    trigger(0, first->header.start_time + 1.207, 10);
    pk_pick_event();
    double seconds = pk_coda_duration(pk_first_pick(), first);
    // Truncating the arrival to sample 120 puts the peak just before the arrival itself: 1.20 -
    // 1.207 = -0.007 s, which is not a positive duration.
    EXPECT_LE(seconds, 0.0);
    EXPECT_GT(seconds, -0.01);
    pk_measure_durations();
    EXPECT_EQ(pk_duration_count(), 0);
}

// Nothing above the zero code: no sample becomes the peak, and such a buffer
// gives no duration (for channel 1 the design would otherwise measure to a
// sample of channel 0's block).
TEST_F(Picker, BufferAtTheZeroCodeGivesNoDuration) {
    start([](uint16_t c, uint64_t) { return static_cast<int16_t>(c == 1 ? zero_code : zero_code + 2); });
    data_buffer* first = cycle();
    trigger(0, first->header.start_time - 3.0, 10);
    trigger(1, first->header.start_time - 3.0, 10);
    pk_pick_event();
    // Both arrivals have the same time, so channel 0 comes first. This call is needed to set the
    // list position that pk_next_pick advances from.
    arrival_entry* second = pk_first_pick();
    second = pk_next_pick();
    ASSERT_EQ(second->channel, 1);
    // The result is 0.0 and not the 3 s back to the arrival, which is what keeps the channel out
    // of the duration list.
    EXPECT_EQ(pk_coda_duration(second, first), 0.0);
    pk_measure_durations();
    std::vector<duration_seen> d = durations();
    ASSERT_EQ(d.size(), 1U);
    EXPECT_EQ(d[0].channel, 0);
}

TEST_F(Picker, ClearEmptiesBothListsAndFreesTheEntries) {
    start([](uint16_t, uint64_t) { return static_cast<int16_t>(zero_code + 1); });
    data_buffer* first = cycle();
    // Counted after the buffer is taken and before any pick is made, so the buffer's own blocks
    // are in the baseline and the final comparison sees just the list entries.
    size_t with_buffer = heap_blocks_in_use();
    trigger(0, first->header.start_time - 1.0);
    trigger(2, first->header.start_time - 2.0);
    pk_pick_event();
    pk_measure_durations();
    EXPECT_EQ(pk_pick_count(), 2);
    EXPECT_EQ(pk_duration_count(), 2);
    pk_clear_picks();
    EXPECT_EQ(pk_pick_count(), 0);
    EXPECT_EQ(pk_duration_count(), 0);
    EXPECT_EQ(pk_first_pick(), nullptr);
    EXPECT_EQ(pk_next_pick(), nullptr);
    EXPECT_EQ(pk_last_pick(), nullptr);
    EXPECT_EQ(pk_first_duration(), nullptr);
    EXPECT_EQ(pk_next_duration(), nullptr);
    EXPECT_EQ(heap_blocks_in_use(), with_buffer);
}

TEST_F(Picker, AllocationFailuresStop) {
    trigger(0, data_start);
    // Makes the next allocation fail. EXPECT_EXIT runs its statement in a child process, so the
    // failure stays armed in this one until it is set back to 0.
    heap_fail_allocation(1);
    // Death tests match the text on standard error, so the macro redirects the message there from
    // standard output.
    EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR(pk_pick_event()), ::testing::ExitedWithCode(1),
                "ERROR 127: Unable to allocate storage in PK_PICK_EVENT.");
    heap_fail_allocation(0);

    start([](uint16_t, uint64_t) { return static_cast<int16_t>(zero_code + 1); });
    data_buffer* first = cycle();
    trigger(0, first->header.start_time - 1.0);
    // Runs with allocation working, so that the arrival exists and the failure armed next hits the
    // duration entry. Both cases stop with the same message.
    pk_pick_event();
    heap_fail_allocation(1);
    EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR(pk_measure_durations()), ::testing::ExitedWithCode(1),
                "ERROR 127: Unable to allocate storage in PK_PICK_EVENT.");
    heap_fail_allocation(0);
}

}  // namespace

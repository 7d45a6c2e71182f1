/*
 * Drives the station table against station files written into a scratch directory: key
 * calculation, lookup by key and name, the record built for an added station, the walkers, the
 * geometry and the stops on damaged files. A test writes STATION.@@@, calls st_init, then
 * st_add_station for the current network; st_prepare_geometry comes after the lookups because it
 * closes the file. The table, the network code, the board and the clock are global state, which
 * the fixture and st_init set up again. Large files come from fixed-seed generators, and unique
 * latitudes tell which entry a lookup found.
 */
#include "foundation/stations.h"

#include <dirent.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "acquisition/board.h"
#include "detection/trigger.h"
#include "foundation/time_utils.h"
#include "platform/dos/dos.h"
#include "platform/dos/heap.h"
#include "platform/settings/settings.h"
#include "station_file_builder.h"
#include "test_support.h"

namespace {

using stationfile::station_file_entry;
using stationfile::station_input;

// The whole seconds turn up as the creation time of new records, and the day as the log file name
// 910315.LOG.
constexpr double clock_start = 669040496.789;  // 15 March 1991 12:34:56.789

station_input make_station(const std::string& network, const std::string& station, char component, double latitude,
                           double longitude, double gain = 1.0) {
    station_input s;
    s.network = network;
    s.station = station;
    s.component = component;
    s.latitude = latitude;
    s.longitude = longitude;
    s.gain_factor = gain;
    s.source = "test";
    return s;
}

// Returns the entries in file order, sorted by key with their run positions, which need not be the
// order of the input. An existing file is replaced, so a test can write several in turn.
std::vector<station_file_entry> write_stations(const std::vector<station_input>& stations) {
    std::vector<station_file_entry> entries = stationfile::build_entries(stations);
    stationfile::write_station_file("STATION.@@@", entries, true);
    return entries;
}

// Writes the bytes of the entries as they stand, for contents changed after build_entries. The
// struct in memory is the file format, 88 bytes an entry.
void write_raw(const std::vector<station_file_entry>& entries) {
    std::string bytes(reinterpret_cast<const char*>(entries.data()), entries.size() * sizeof(station_file_entry));
    testing_support::write_file("STATION.@@@", bytes);
}

// Blanks separate groups of four bytes and a newline starts a new row after sixteen, so a failed
// comparison shows the offset: 20 bytes give one full row and a second row with one group.
std::string hex(const void* data, size_t size) {
    std::string out;
    const auto* p = static_cast<const unsigned char*>(data);
    char buf[8];
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(buf, sizeof buf, "%s%02X", i % 4 == 0 ? (i % 16 == 0 ? (i ? "\n" : "") : " ") : "", p[i]);
        out += buf;
    }
    return out;
}

// The record before any station is filled in. Zeroing first gives fixed values to bytes without a
// default, since whole records are compared.
station_rec defaults_record() {
    station_rec r;
    std::memset(&r, 0, sizeof r);
    fill_record_defaults(station_rec_id, &r);
    return r;
}

// Descriptors open on the station file (others, such as the lock a log line
// takes on its directory, come and stay as they will).
size_t station_file_descriptors() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(d)) {
            char target[4096];
            // readlink adds no terminating NUL, so the string is cut by the returned length. "."
            // and ".." are no links and give -1, which the length check drops.
            ssize_t length = readlink((std::string("/proc/self/fd/") + entry->d_name).c_str(), target, sizeof target);
            if (length > 0 && std::string(target, static_cast<size_t>(length)).ends_with("/STATION.@@@")) ++n;
        }
        closedir(d);
    }
    return n;
}

class StationTable : public ::testing::Test {
protected:
    // The calendar runs on the data clock, so creation times and the log name are the same in each
    // run. The trigger and event records are initialised because st_set_network_name writes into
    // them.
    void SetUp() override {
        u_set_gmt();
        platform::settings().clock.calendar = platform::clock_kind::data;
        dt_initialize_board();
        t_init_trigger_params();
        t_init_event_params();
        dos_set_data_clock(clock_start);
    }
    testing_support::scratch_directory dir;
};

TEST(StationKey, BitLayoutAndWrapAround) {
    // Each character adds (c - '0') & 0x7F at its own shift; the component adds c << 10.
    EXPECT_EQ(st_key("", "", '\0'), 0u);
    // '1' adds 1 and '0' adds nothing, so zeros serve as filler that moves the 1 to the position
    // under test; the result is then the bare shift of that position.
    EXPECT_EQ(st_key("1", "", '\0'), 1u << 25);
    EXPECT_EQ(st_key("01", "", '\0'), 1u << 16);
    EXPECT_EQ(st_key("001", "", '\0'), 1u << 23);
    EXPECT_EQ(st_key("0001", "", '\0'), 1u << 18);
    EXPECT_EQ(st_key("", "1", '\0'), 1u << 12);
    EXPECT_EQ(st_key("", "01", '\0'), 1u);
    EXPECT_EQ(st_key("", "001", '\0'), 1u << 5);
    EXPECT_EQ(st_key("", "0001", '\0'), 1u << 7);
    EXPECT_EQ(st_key("", "00001", '\0'), 1u << 2);
    EXPECT_EQ(st_key("", "", 'Z'), 90u << 10);
    // Only four network and five station characters count, and a NUL ends each.
    EXPECT_EQ(st_key("OBSVX", "ABCDEF", 'Z'), st_key("OBSV", "ABCDE", 'Z'));
    EXPECT_EQ(st_key("AB\0Q", "C\0QQQ", 'Z'), st_key("AB", "C", 'Z'));
    // Characters below '0' are masked to 7 bits, and the sum wraps at 32 bits.
    EXPECT_EQ(st_key(" ", "", '\0'), 112u << 25);
    EXPECT_EQ(st_key("/", "", '\0'), 127u << 25);
    EXPECT_EQ(st_key("/0/", "", '\0'), (127u << 25) + (127u << 23));
    // The full sum is 5326766080; less 2^32 it is 1031798784, smaller than its first term.
    EXPECT_LT(st_key("/0/", "", '\0'), 127u << 25);
    // A component above 0x7F is sign-extended before the shift.
    EXPECT_EQ(st_key("", "", '\xC8'), static_cast<uint32_t>(-56) << 10);
    EXPECT_EQ(st_key("OBSV", "ABC", 'Z'),
              (31u << 25) + (18u << 16) + (35u << 23) + (38u << 18) + (17u << 12) + 18u + (19u << 5) + (90u << 10));
}

TEST_F(StationTable, InitialisesCodesAndOpensTheFile) {
    write_stations({make_station("OBSV", "AAA", 'Z', 1.0, 2.0)});
    // Set before st_init to show that it puts back 101 and OBSV; a code set afterwards stays.
    st_set_authority_code(7);
    st_set_network_name("XY");
    st_init();
    EXPECT_EQ(st_authority_code(), 101);
    EXPECT_EQ(std::string(st_network_code(), 4), "OBSV");
    EXPECT_EQ(st_first(), nullptr);
    st_set_authority_code(-3);
    EXPECT_EQ(st_authority_code(), -3);
}

TEST_F(StationTable, StationNotInTheFileIsBuiltFromDefaults) {
    write_stations({make_station("OBSV", "AAA", 'Z', 1.0, 2.0)});
    st_init();
    // A gain of 0 leaves the channel at the board's default gain, 4, as the expected record shows.
    for (int16_t c = 0; c < 3; ++c) dt_add_channel(c, 0);

    struct {
        const char* name;
        const char* stored;
    } cases[] = {{"ZZZ", "ZZZ\0\0"}, {"ABCDE", "ABCDE"}, {"ABCDEF", "ABCDE"}};
    int16_t channel = 0;
    for (const auto& c : cases) {
        station_entry* e = st_add_station(c.name, 'N', channel);
        ASSERT_NE(e, nullptr);
        station_rec expected = defaults_record();
        std::memcpy(expected.id.network, "OBSV", 4);
        std::memcpy(expected.id.station, c.stored, 5);
        expected.id.component = 'N';
        expected.file_field43 = 't';
        expected.run_position = 's';
        expected.kind_d = 'd';
        expected.file_field46 = 'n';
        expected.gain = 4.0f;                                      // the board's default gain
        expected.full_scale_counts = 2048.0f;                      // 4096 codes less the zero at 2048
        // 20 V over gain 4 is 5 V, or 5000 mV, across 4096 codes: about 1.22 mV a count.
        expected.mv_per_count = 20.0f / 4.0f * 1000.0f / 4096.0f;  // 20 V span
        expected.channel = channel;
        expected.gain_code = 4;
        // The fraction .789 is cut off, not rounded up.
        expected.created = 669040496;
        EXPECT_EQ(hex(&e->record, sizeof e->record), hex(&expected, sizeof expected)) << c.name;
        EXPECT_EQ(e->in_station_file, 0);
        EXPECT_EQ(e->tag.sync, 'S');
        EXPECT_EQ(e->tag.machine, '6');
        EXPECT_EQ(e->tag.record_id, 5);
        EXPECT_EQ(e->tag.record_length, 76);
        EXPECT_EQ(e->tag.data_length, 0);
        EXPECT_EQ(reinterpret_cast<char*>(&e->record) - reinterpret_cast<char*>(&e->tag), 12);
        ++channel;
    }
}

TEST_F(StationTable, StationInTheFileKeepsItsFileFields) {
    std::vector<station_file_entry> entries =
        stationfile::build_entries({make_station("OBSV", "FOUND", 'Z', 33.25, -116.5, 2.5)});
    station_rec& file = entries[0].record;
    // Every field the program carries gets a value of its own.
    file.id.spare = 0x1234;
    file.file_field12 = 12;
    file.file_field14 = -14;
    file.file_field32 = 32.5f;
    file.file_field36 = 'a';
    file.file_field37 = 37;
    file.file_field38 = 'b';
    file.file_field39 = 'c';
    file.file_field40 = 40;
    file.file_field42 = 'e';
    file.file_field43 = 'f';
    file.kind_d = 'g';
    file.file_field46 = 'h';
    file.file_field47 = -47;
    file.full_scale_counts = 52.0f;
    file.mv_per_count = 56.0f;
    file.created = 123456789;
    file.file_field68 = 68.5f;
    file.file_field72 = 72.5f;
    // The names, the key and the run position were left alone, so st_init still accepts the file.
    write_raw(entries);

    st_init();
    dt_add_channel(0, 8);
    station_entry* e = st_add_station("FOUND", 'Z', 0);
    // Starts from the file record; the lines below set the fields that the lookup overwrites. The
    // others, including the creation time and file_field43, stay as the file has them.
    station_rec expected = file;
    expected.run_position = 's';
    expected.kind_d = 'd';
    expected.gain = 20.0f;  // 2.5 from the file times the channel's gain 8
    expected.full_scale_counts = 2048.0f;
    // Gain 20 leaves 1 V, or 1000 mV, across 4096 codes: about 0.244 mV a count.
    expected.mv_per_count = 20.0f / 20.0f * 1000.0f / 4096.0f;
    // The file keeps the key at this place; in the table the channel number takes it over.
    expected.channel = 0;
    expected.gain_code = 8;
    EXPECT_EQ(hex(&e->record, sizeof e->record), hex(&expected, sizeof expected));
    EXPECT_EQ(e->in_station_file, 1);
}

// Three stations of one network whose names and components give the same key.
const station_input run_members[] = {make_station("OBSV", "BX", 'Z', 10.0, 20.0),
                                     make_station("OBSV", "CX", 'V', 11.0, 21.0),
                                     make_station("OBSV", "DX", 'R', 12.0, 22.0)};
const station_input run_stranger = make_station("OBSV", "EX", 'N', 13.0, 23.0);  // same key, not in the file

TEST_F(StationTable, RunsOfEqualKeysAreScannedFromTheirFirstEntry) {
    uint32_t key = st_key("OBSV", "BX", 'Z');
    for (const auto& m : run_members) ASSERT_EQ(st_key("OBSV", m.station.c_str(), m.component), key);
    ASSERT_EQ(st_key("OBSV", "EX", 'N'), key);

    // Lower and higher neighbours chosen so that the first probe of the search,
    // entry (count - 1) / 2, lands on run member 0, 1 or 2; the runs at the end
    // and at the start of the file come with it.
    struct layout {
        int lower;
        int higher;
        int landing;
    };
    // Two lower and none higher: 5 entries, first probe 2, the run's first member. None on either
    // side: 3 entries, probe 1, the second member. None lower and two higher: probe 2, the third.
    // Three and three: 9 entries, probe 4, again the second member but with neighbours on both
    // sides.
    for (layout l : {layout{2, 0, 0}, layout{0, 0, 1}, layout{0, 2, 2}, layout{3, 3, 1}}) {
        std::vector<station_input> stations(std::begin(run_members), std::end(run_members));
        for (int i = 0; i < l.lower; ++i)
            stations.push_back(make_station("OBSV", "A" + std::to_string(i), 'Z', -1.0, -1.0));
        for (int i = 0; i < l.higher; ++i)
            stations.push_back(make_station("OBSV", "Q" + std::to_string(i), 'Z', -2.0, -2.0));
        std::vector<station_file_entry> entries = write_stations(stations);
        int count = static_cast<int>(entries.size());
        ASSERT_EQ(stationfile::entry_key(entries[l.lower]), key);
        ASSERT_EQ((count - 1) / 2, l.lower + l.landing);
        for (int m = 0; m < 3; ++m) ASSERT_EQ(entries[l.lower + m].record.run_position, m);

        st_init();
        int16_t channel = 100;
        for (const auto& m : run_members) {
            station_entry* e = st_add_station(m.station.c_str(), m.component, channel++);
            EXPECT_EQ(e->in_station_file, 1) << m.station << " landing " << l.landing;
            EXPECT_EQ(+e->record.latitude, m.latitude) << m.station << " landing " << l.landing;
            EXPECT_EQ(std::string(e->record.id.station, 2), m.station);
        }
        // Same key as the run, so the search reaches the run and must reject its three members by
        // name and component.
        station_entry* e = st_add_station("EX", 'N', channel++);
        EXPECT_EQ(e->in_station_file, 0) << "landing " << l.landing;
        EXPECT_EQ(+e->record.file_field43, 't');
    }
}

TEST_F(StationTable, RunAtTheVeryEndOfTheFileWithoutTheName) {
    std::vector<station_input> stations = {make_station("OBSV", "A1", 'Z', 0.0, 0.0), run_members[0], run_members[1]};
    std::vector<station_file_entry> entries = write_stations(stations);
    ASSERT_EQ(stationfile::entry_key(entries.back()), st_key("OBSV", "BX", 'Z'));
    st_init();
    // The scan passes the last entry and stops at the end of the file.
    EXPECT_EQ(st_add_station("DX", 'R', 100)->in_station_file, 0);
    EXPECT_EQ(st_add_station("EX", 'N', 101)->in_station_file, 0);
    // CX is the last entry; finding it after two misses shows that a scan to the end of the file
    // leaves later lookups intact.
    EXPECT_EQ(st_add_station("CX", 'V', 102)->in_station_file, 1);
}

TEST_F(StationTable, ScanStopsAtTheEndOfTheRun) {
    // BXQ/Z follows the run of CX/V and DX/R; BX, not in the file, is not
    // looked for beyond the run.
    std::vector<station_file_entry> entries =
        write_stations({run_members[1], run_members[2], make_station("OBSV", "BXQ", 'Z', 30.0, 40.0)});
    ASSERT_EQ(std::string(entries[2].record.id.station, 3), "BXQ");
    ASSERT_EQ(entries[1].record.run_position, 1);  // the first probe lands here
    st_init();
    EXPECT_EQ(st_add_station("BX", 'Z', 100)->in_station_file, 0);
    EXPECT_EQ(st_add_station("BXQ", 'Z', 101)->in_station_file, 1);
}

TEST_F(StationTable, LongerNameFindsTheEntryOfItsFirstFiveCharacters) {
    // The key and the record's name field count only five characters.
    write_stations({make_station("OBSV", "ABCDE", 'Z', 5.0, 6.0)});
    st_init();
    station_entry* e = st_add_station("ABCDEF", 'Z', 100);
    EXPECT_EQ(e->in_station_file, 1);
    EXPECT_EQ(+e->record.latitude, 5.0);
    EXPECT_EQ(st_add_station("ABCDE", 'N', 101)->in_station_file, 0);  // component must match
}

TEST_F(StationTable, ThousandsOfEntriesBuiltByTheToolAreAllFound) {
    // Five-character names and four-character networks, so that no two names
    // of different length can stand for each other.
    const char* networks[] = {"OBSV", "XNET", "AB12"};
    const char components[] = {'Z', 'N', 'E'};
    // Fixed seed: the same names come up in each run, so a failure can be repeated. The upper bits
    // are taken because the low bits of such a generator repeat with short periods.
    uint32_t seed = 12345;
    auto next = [&](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    std::set<std::tuple<std::string, std::string, char>> taken;
    std::vector<station_input> stations;
    // Refuses a station already taken, so that a lookup has one right answer. The latitude grows
    // by 0.03 with each station added and so identifies the entry.
    auto add = [&](const std::string& net, const std::string& name, char comp) {
        if (!taken.insert({net, name, comp}).second) return false;
        double lat = -60.0 + 0.03 * static_cast<double>(stations.size());
        stations.push_back(make_station(net, name, comp, lat, -lat / 2.0));
        return true;
    };
    // A second name with the same key: character 1 up by 4, character 4 down by 1.
    auto sibling = [](std::string name, int times) {
        name[1] = static_cast<char>(name[1] + 4 * times);
        name[4] = static_cast<char>(name[4] - times);
        return name;
    };
    while (stations.size() < 4000) {
        std::string name(5, 'A');
        name[0] = static_cast<char>('A' + next(26));
        name[1] = static_cast<char>('A' + next(16));  // room for two siblings
        name[2] = static_cast<char>('0' + next(43));
        name[3] = static_cast<char>('0' + next(43));
        // At least 'C', so that two steps down still give 'A'.
        name[4] = static_cast<char>('C' + next(24));
        std::string net = networks[next(3)];
        char comp = components[next(3)];
        if (!add(net, name, comp)) continue;
        // About a tenth of the names get a second member and one in forty the other sibling, which
        // may come without the first.
        if (next(10) == 0) add(net, sibling(name, 1), comp);
        if (next(40) == 0) add(net, sibling(name, 2), comp);
    }
    // Runs at either end of the file.
    auto key_of = [](const station_input& s) { return st_key(s.network.c_str(), s.station.c_str(), s.component); };
    auto [lowest, highest] = std::minmax_element(stations.begin(), stations.end(),
                                                 [&](const auto& a, const auto& b) { return key_of(a) < key_of(b); });
    // Copies, because add appends to stations and may move its elements, which would leave the
    // iterators dangling.
    station_input low = *lowest, high = *highest;
    // The second sibling is tried only if the first is already in the list; one of them must be
    // new.
    ASSERT_TRUE(add(low.network, sibling(low.station, 1), low.component) ||
                add(low.network, sibling(low.station, 2), low.component));
    ASSERT_TRUE(add(high.network, sibling(high.station, 1), high.component) ||
                add(high.network, sibling(high.station, 2), high.component));

    std::vector<station_file_entry> entries = write_stations(stations);
    ASSERT_EQ(entries.size(), stations.size());
    ASSERT_EQ(stationfile::entry_key(entries[0]), stationfile::entry_key(entries[1]));
    ASSERT_EQ(stationfile::entry_key(entries.back()), stationfile::entry_key(entries[entries.size() - 2]));
    size_t in_runs = 0;
    for (const auto& e : entries) in_runs += e.record.run_position != 0;
    ASSERT_GT(in_runs, 300u);

    st_init();
    int16_t channel = 100;
    std::string network;
    for (const station_input& s : stations) {
        // st_add_station takes no network, so the current one has to be switched before the
        // lookup.
        if (s.network != network) {
            network = s.network;
            st_set_network_name(network.c_str());
        }
        station_entry* e = st_add_station(s.station.c_str(), s.component, channel++);
        ASSERT_EQ(e->in_station_file, 1) << s.network << " " << s.station << " " << s.component;
        ASSERT_EQ(+e->record.latitude, s.latitude) << s.network << " " << s.station << " " << s.component;
        ASSERT_EQ(+e->record.longitude, s.longitude);
    }
    // Names that share a key with an entry but are not in the file, and names
    // that share nothing, are not found.
    int absent = 0;
    for (size_t i = 0; i < stations.size(); i += 7) {
        const station_input& s = stations[i];
        // Taking a step back from a sibling can lead to a name that is in the file; such twins are
        // skipped.
        std::string twin = sibling(s.station, -1);
        if (taken.count({s.network, twin, s.component}) != 0) continue;
        st_set_network_name(s.network.c_str());
        EXPECT_EQ(st_add_station(twin.c_str(), s.component, channel++)->in_station_file, 0) << s.network << " " << twin;
        EXPECT_EQ(st_add_station(s.station.c_str(), 'X', channel++)->in_station_file, 0);
        ++absent;
    }
    EXPECT_GT(absent, 400);
}

TEST_F(StationTable, LargeFileGivesEachStationItsOwnRecordOnly) {
    // Names of different length that share a key: a trailing '0' adds nothing
    // to the key, YUH2 adds up to YUP and MoQ to MOR, and MPR0's key follows
    // MOR's, so that the run of MPR0 comes right after the single MOR.
    struct lookup_case {
        const char* network;
        const char* name;
        double latitude;  // of the entry it must find; 0.0: not in the file
    } cases[] = {
        {"OBSV", "YUP", 1.0},    {"OBSV", "YUH2", 2.0},  {"XNET", "YUP", 3.0},     {"XNET", "YUH2", 0.0},
        {"OBSV", "KEL00", 4.0},  {"OBSV", "KEL0", 5.0},  {"OBSV", "KEL", 6.0},     {"OBSV", "KEL000", 4.0},
        {"OBSV", "MOR", 7.0},    {"OBSV", "MPR0", 8.0},  {"OBSV", "MoQ", 0.0},     {"OBSV", "MOR0", 0.0},
        {"OBSV", "MPR", 0.0},    {"OBSV", "YUH20", 0.0},
    };
    ASSERT_EQ(st_key("OBSV", "YUH2", 'Z'), st_key("OBSV", "YUP", 'Z'));
    ASSERT_EQ(st_key("OBSV", "MoQ", 'Z'), st_key("OBSV", "MOR", 'Z'));
    ASSERT_EQ(st_key("OBSV", "MPR0", 'Z'), st_key("OBSV", "MOR", 'Z') + 1);

    std::set<uint32_t> case_keys;
    std::vector<station_input> stations;
    for (const auto& c : cases) {
        case_keys.insert(st_key(c.network, c.name, 'Z'));
        // KEL000 gets no entry of its own, as it is longer than the name field.
        if (c.latitude != 0.0 && std::strlen(c.name) <= 5)
            stations.push_back(make_station(c.network, c.name, 'Z', c.latitude, 0.0));
    }
    // Thousands of others, of every name length, none of them on the keys above.
    const char* networks[] = {"OBSV", "XNET"};
    const std::string letters = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    uint32_t seed = 4711;
    auto next = [&](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    std::set<std::tuple<std::string, std::string, char>> taken;
    const size_t with_cases = stations.size();
    while (stations.size() < 5000) {
        std::string name(1 + next(5), ' ');
        for (char& ch : name) ch = letters[next(static_cast<uint32_t>(letters.size()))];
        std::string network = networks[next(2)];
        char component = "ZNE"[next(3)];
        // Names on the keys of the cases are dropped, or the runs there would hold more than the
        // table above says.
        if (case_keys.count(st_key(network.c_str(), name.c_str(), component)) != 0) continue;
        if (!taken.insert({network, name, component}).second) continue;
        // Starts above 10, clear of the latitudes 1 to 8 of the cases.
        double latitude = 10.0 + 0.01 * static_cast<double>(stations.size());
        stations.push_back(make_station(network, name, component, latitude, -latitude));
    }
    std::vector<station_file_entry> entries = write_stations(stations);
    size_t in_runs = 0;
    for (const auto& e : entries) in_runs += e.record.run_position != 0;
    ASSERT_GT(in_runs, 100u);

    st_init();
    int16_t channel = 0;
    for (const auto& c : cases) {
        st_set_network_name(c.network);
        station_entry* e = st_add_station(c.name, 'Z', channel++);
        EXPECT_EQ(e->in_station_file, c.latitude != 0.0 ? 1 : 0) << c.network << " " << c.name;
        // A station that is not in the file keeps the latitude of the default record.
        EXPECT_EQ(+e->record.latitude, c.latitude != 0.0 ? c.latitude : defaults_record().latitude) << c.network << " " << c.name;
    }
    for (size_t i = with_cases; i < stations.size(); ++i) {
        const station_input& s = stations[i];
        st_set_network_name(s.network.c_str());
        station_entry* e = st_add_station(s.station.c_str(), s.component, channel++);
        // Latitudes are unique, so a lookup that took another entry of the run shows here.
        ASSERT_EQ(+e->record.latitude, s.latitude) << s.network << " " << s.station << " " << s.component;
    }
}

TEST_F(StationTable, ListLineShowsChannelAndFourCharacters) {
    write_stations({make_station("OBSV", "AAA", 'Z', 1.0, 2.0)});
    st_init();
    for (int16_t c = 0; c < 8; ++c) dt_add_channel(c, 0);
    st_add_station("ABCDE", 'Z', 7);
    st_add_station("AB", 'Z', 3);
    // A line has eight characters: the channel in three columns, a blank and four characters of
    // the name, cut or padded with blanks. Channel 5 is on the board but has no station, so the
    // result is 0 and the buffer, filled with '#', still begins with '#'.
    char out[32];
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(st_list_line(7, out), 8);
    EXPECT_STREQ(out, "  7 ABCD");
    EXPECT_EQ(st_list_line(3, out), 8);
    EXPECT_STREQ(out, "  3 AB  ");
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(st_list_line(5, out), 0);
    EXPECT_EQ(out[0], '#');
}

TEST_F(StationTable, NetworkNameKeepsFourCharactersOrPadsWithNuls) {
    // The same station name in both networks, so the latitude tells which network code the lookup
    // used.
    write_stations({make_station("XY", "AAA", 'Z', 1.5, 2.5), make_station("ABCD", "AAA", 'Z', 3.5, 4.5)});
    st_init();
    st_set_network_name("ABCDEF");
    EXPECT_EQ(std::string(st_network_code(), 4), "ABCD");
    EXPECT_EQ(std::string(t_trigger_params()->record.network, 4), "ABCD");
    EXPECT_EQ(std::string(t_event_params()->record.network, 4), "ABCD");
    station_entry* abcd = st_add_station("AAA", 'Z', 100);
    EXPECT_EQ(+abcd->record.latitude, 3.5);

    st_set_network_name("XY");
    // The length is given because the literal would otherwise end at the first NUL.
    EXPECT_EQ(std::string(st_network_code(), 4), std::string("XY\0\0", 4));
    EXPECT_EQ(std::string(t_trigger_params()->record.network, 4), std::string("XY\0\0", 4));
    station_entry* xy = st_add_station("AAA", 'Z', 101);
    EXPECT_EQ(+xy->record.latitude, 1.5);
    station_entry* missing = st_add_station("BBB", 'Z', 102);
    EXPECT_EQ(std::string(missing->record.id.network, 4), std::string("XY\0\0", 4));
}

TEST_F(StationTable, WalkersAndChannelLookupFollowTableOrder) {
    write_stations({make_station("OBSV", "AAA", 'Z', 1.0, 2.0)});
    st_init();
    EXPECT_EQ(st_first(), nullptr);
    EXPECT_EQ(st_next(), nullptr);
    // Channels out of order, so that table order, here the order of adding, cannot be confused
    // with channel order.
    station_entry* a = st_add_station("S1", 'Z', 20);
    station_entry* b = st_add_station("S2", 'Z', 18);
    station_entry* c = st_add_station("S3", 'Z', 19);
    EXPECT_EQ(st_first(), a);
    EXPECT_EQ(st_next(), b);
    EXPECT_EQ(st_next(), c);
    EXPECT_EQ(st_next(), nullptr);
    // st_first starts the walk again; the position is shared state kept between calls.
    EXPECT_EQ(st_first(), a);
    EXPECT_EQ(st_find_by_channel(18), b);
    EXPECT_EQ(st_find_by_channel(19), c);
    EXPECT_EQ(st_find_by_channel(21), nullptr);
}

TEST_F(StationTable, GeometryAboutTheMeanOfTheFoundStations) {
    write_stations({make_station("OBSV", "WEST", 'Z', 33.0, -116.0), make_station("OBSV", "EAST", 'Z', 34.0, -115.0)});
    st_init();
    ASSERT_EQ(station_file_descriptors(), 1u);
    station_entry* west = st_add_station("WEST", 'Z', 100);
    station_entry* lost = st_add_station("LOST", 'Z', 101);
    station_entry* east = st_add_station("EAST", 'Z', 102);
    st_prepare_geometry();
    EXPECT_EQ(station_file_descriptors(), 0u);

    // The mean of 33 and 34 degrees north and of 116 and 115 degrees west. The geometry routines
    // take west longitude as positive, hence the sign change. LOST is not in the file and does not
    // enter the mean.
    geo_pair origin = hs_geographic_to_geocentric(33.5, 115.5);
    for (station_entry* e : {west, east}) {
        EXPECT_EQ(e->reference.latitude, origin.first);
        EXPECT_EQ(e->reference.longitude, origin.second);
        geo_pair xy = hs_latlon_to_xy(e->record.latitude, -e->record.longitude, {origin.first, origin.second});
        EXPECT_EQ(e->plane_x, xy.first);
        EXPECT_EQ(e->plane_y, xy.second);
        EXPECT_EQ(e->plane_x2, xy.first * xy.first);
        EXPECT_EQ(e->plane_y2, xy.second * xy.second);
    }
    // Half a degree from the origin is about 46 km in longitude at this latitude and 55 km in
    // latitude; x grows to the east and y to the north.
    EXPECT_LT(west->plane_x, -40.0);
    EXPECT_LT(west->plane_y, -50.0);
    EXPECT_GT(east->plane_x, 40.0);
    EXPECT_GT(east->plane_y, 50.0);
    EXPECT_EQ(lost->plane_x, 0.0);
    EXPECT_EQ(lost->plane_y, 0.0);
    EXPECT_EQ(lost->reference.latitude, 0.0);
    EXPECT_EQ(lost->reference.longitude, 0.0);
}

TEST_F(StationTable, GeometryWithoutFoundStationsStillClosesTheFile) {
    write_stations({make_station("OBSV", "AAA", 'Z', 1.0, 2.0)});
    st_init();
    ASSERT_EQ(station_file_descriptors(), 1u);
    // With no station found there is no mean to take; the entry stays at zero and the file is
    // closed all the same.
    station_entry* e = st_add_station("BBB", 'Z', 100);
    st_prepare_geometry();
    EXPECT_EQ(station_file_descriptors(), 0u);
    EXPECT_EQ(e->plane_x, 0.0);
    EXPECT_EQ(e->reference.latitude, 0.0);
}

using StationTableDeathTest = StationTable;

// EXPECT_EXIT runs the statement in a child process and matches the pattern against its stderr, so
// standard output is redirected there.
TEST_F(StationTableDeathTest, MissingFileStopsAtInit) {
    EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR(st_init()), ::testing::ExitedWithCode(1), "ERROR 133: Invalid station file.");
}

TEST_F(StationTableDeathTest, EmptyFileStopsAtTheFirstLookup) {
    testing_support::write_file("STATION.@@@", "");
    // Passes, since an empty file has no entry to check; the stop comes only when an entry is
    // looked for.
    st_init();
    EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR(st_add_station("AAA", 'Z', 100)), ::testing::ExitedWithCode(1),
                "ERROR 133: Invalid station file.");
}

// The characters a POSIX extended expression gives a meaning, escaped.
std::string literal(const std::string& text) {
    std::string out;
    for (char c : text) {
        // Needed because the messages hold brackets, dots and a question mark, as in (OBSV Q? Z).
        if (std::strchr(".[]()*+?{}|^$\\", c) != nullptr) out += '\\';
        out += c;
    }
    return out;
}

std::string key_text(uint32_t key) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", key);
    return text;
}

TEST_F(StationTableDeathTest, DamagedFileStopsAtInitNamingItsFirstBadEntry) {
    // Sorted: A1 (0), A2 (1), the run of BX, CX, DX (2, 3, 4), Q1 (5).
    const std::vector<station_file_entry> sound = stationfile::build_entries(
        {make_station("OBSV", "A1", 'Z', 0.0, 0.0), make_station("OBSV", "A2", 'Z', 0.0, 0.0), run_members[0],
         run_members[1], run_members[2], make_station("OBSV", "Q1", 'Z', 0.0, 0.0)});
    ASSERT_EQ(std::string(sound[1].record.id.station, 2), "A2");
    ASSERT_EQ(sound[4].record.run_position, 2);
    ASSERT_EQ(std::string(sound[5].record.id.station, 2), "Q1");
    const uint32_t a1 = stationfile::entry_key(sound[0]);
    const uint32_t a2 = stationfile::entry_key(sound[1]);
    const uint32_t q1 = stationfile::entry_key(sound[5]);
    // 528 bytes, 6 entries of 88. One byte less ends 87 bytes into entry 5; 70 less leaves 458,
    // which is 18 bytes into it, 12 of tag and 6 of record, so the names are incomplete and the
    // message leaves them out.
    const size_t whole = sound.size() * sizeof(station_file_entry);
    struct damage {
        const char* what;
        std::function<void(std::vector<station_file_entry>&)> change;
        size_t length;  // bytes of the file kept
        std::string message;
    };
    // Swapping puts A2 before A1, whose key is lower by 1. The control character \x1b is shown as
    // '?' in the message, while the key is calculated from the real byte.
    const damage cases[] = {
        {"two entries swapped", [](auto& e) { std::swap(e[0], e[1]); }, whole,
         "Entry 1 of STATION.@@@ (OBSV A1 Z) is out of order: its key " + key_text(a1) + " is below the key " +
             key_text(a2) + " of the entry before it."},
        {"a run counted from 1", [](auto& e) { e[2].record.run_position = 1; }, whole,
         "Entry 2 of STATION.@@@ (OBSV BX Z) has run position 1 where 0 belongs."},
        {"a member without its position", [](auto& e) { e[4].record.run_position = 0; }, whole,
         "Entry 4 of STATION.@@@ (OBSV DX R) has run position 0 where 2 belongs."},
        {"a name that is not of its key", [](auto& e) { e[5].record.id.station[1] = '\x1b'; }, whole,
         "Entry 5 of STATION.@@@ (OBSV Q? Z) carries the key " + key_text(q1) + ", not the key " +
             key_text(st_key("OBSV", "Q\x1b", 'Z')) + " of its names."},
        {"another record's tag", [](auto& e) { e[3].tag.record_id = 6; }, whole,
         "Entry 3 of STATION.@@@ (OBSV CX V) is not a station record (record identifier 6)."},
        {"the last byte lost", [](auto&) {}, whole - 1,
         "Entry 5 of STATION.@@@ (OBSV Q1 Z) is cut short: the file ends 87 bytes into it."},
        {"cut inside the names", [](auto&) {}, whole - 70,
         "Entry 5 of STATION.@@@ is cut short: the file ends 18 bytes into it."},
    };
    for (const damage& c : cases) {
        // A fresh copy, so that damage does not add up from case to case.
        std::vector<station_file_entry> entries = sound;
        c.change(entries);
        std::string bytes(reinterpret_cast<const char*>(entries.data()), c.length);
        testing_support::write_file("STATION.@@@", bytes);
        ::unlink("910315.LOG");
        const std::string shown = c.message + "\nERROR 133: Invalid station file.\n";
        EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR(st_init()), ::testing::ExitedWithCode(1), literal(shown)) << c.what;
        // Written by the child process; the name is the date of the data clock. The old log is
        // removed before each case, so the text can only come from this one.
        std::string log = testing_support::read_file("910315.LOG");
        EXPECT_NE(log.find(c.message + "\n"), std::string::npos) << c.what << "\n" << log;
        EXPECT_LT(log.find(c.message), log.find("ERROR 133: Invalid station file.\n")) << c.what;
    }
}

TEST_F(StationTableDeathTest, NoMemoryForAnEntryStops) {
    write_stations({make_station("OBSV", "AAA", 'Z', 1.0, 2.0)});
    st_init();
    // The failure is armed inside the statement, so it affects the child process only.
    EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR({
                    heap_fail_allocation(1);
                    st_add_station("AAA", 'Z', 100);
                }),
                ::testing::ExitedWithCode(1), "ERROR 134: Unable to allocate storage in ST_ADD_STATION.");
}

}  // namespace

/*
 * Builds binary station files from station list text or FDSN channel text, reads them back and
 * checks the entries, their order and the messages for bad input. Input text is parsed into
 * station_input values, build_entries turns these into sorted and numbered file entries, and the
 * writer puts them on disk. Tests work in scratch directories, and some count the files there to
 * see that no temporary stays behind. The last test hands a built file to the station table and
 * looks up its channels there.
 */
#include "station_file_builder.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "acquisition/board.h"
#include "detection/trigger.h"
#include "foundation/stations.h"
#include "foundation/time_utils.h"
#include "platform/dos/dos.h"
#include "platform/settings/settings.h"
#include "test_support.h"

namespace {

using stationfile::build_error;
using stationfile::build_options;
using stationfile::station_file_entry;
using stationfile::station_input;
using testing_support::file_exists;
using testing_support::list_directory;
using testing_support::read_file;
using testing_support::write_file;

const char* const fdsn_header =
    "#Network|Station|Location|Channel|Latitude|Longitude|Elevation|Depth|Azimuth|Dip|SensorDescription|Scale|"
    "ScaleFreq|ScaleUnits|SampleRate|StartTime|EndTime\n";

// Gives one line with the 17 columns of the header; the fixed seventh column, -54, is the
// elevation that the selection test expects. An empty end stands for an epoch that is still open.
std::string fdsn_line(const std::string& net, const std::string& sta, const std::string& loc, const std::string& cha,
                      const std::string& lat, const std::string& lon,
                      const std::string& start = "2010-01-01T00:00:00.0000", const std::string& end = "") {
    return net + "|" + sta + "|" + loc + "|" + cha + "|" + lat + "|" + lon +
           "|-54|1.8|0|-90|Velocity Sensor|6.2E8|1.0|m/s|1E02|" + start + "|" + end + "\n";
}

// Elevation and gain factor keep the defaults of station_input, which are 0 and 1 according to the
// record compared in the sort test.
station_input make_station(const std::string& network, const std::string& station, char component, double latitude,
                           double longitude) {
    station_input s;
    s.network = network;
    s.station = station;
    s.component = component;
    s.latitude = latitude;
    s.longitude = longitude;
    s.source = "list " + station;
    return s;
}

// The build runs for real, so besides the message the callers can check what is left on disk. Only
// build_error is caught; another exception type fails the test.
std::string message_of(const build_options& options) {
    try {
        stationfile::build_station_file(options);
    } catch (const build_error& e) {
        return e.what();
    }
    return "(no error)";
}

class StationFileBuilder : public ::testing::Test {
protected:
    // Writes the input at once but only names the output, so the output does not exist until a
    // build succeeds.
    build_options options_for(const std::string& input_name, const std::string& text) {
        write_file(dir.file(input_name), text);
        build_options o;
        o.input = dir.file(input_name);
        o.output = dir.file("STATION.@@@");
        return o;
    }
    testing_support::scratch_directory dir;
};

// BX/Z and CX/V tie because the first station letter weighs 1 << 12 and the component 1 << 10: one
// letter up adds 4096, and Z to V, four letters down, takes 4096 away. Such ties must stay in
// input order, since the run positions are counted along it.
TEST_F(StationFileBuilder, SortsByUnsignedKeyAndNumbersRuns) {
    // BX/Z, CX/V and DX/R share one key; the network code "~" puts a key above 2^31.
    std::vector<station_input> input = {
        make_station("OBSV", "Q1", 'Z', 1.0, 1.0),  make_station("OBSV", "DX", 'R', 2.0, 2.0),
        make_station("~", "AB", 'Z', 3.0, 3.0),     make_station("OBSV", "BX", 'Z', 4.0, 4.0),
        make_station("OBSV", "A1", 'Z', 5.0, 5.0),  make_station("OBSV", "CX", 'V', 6.0, 6.0),
        make_station("AB", "CDE", 'N', 7.0, -170.0)};
    // '~' is 126, less '0' gives 78, and 78 << 25 exceeds 2^31. A signed comparison would sort
    // this entry first instead of last.
    ASSERT_GT(st_key("~", "AB", 'Z'), 0x80000000u);
    std::vector<station_file_entry> entries = stationfile::build_entries(input);
    ASSERT_EQ(entries.size(), input.size());
    for (size_t i = 1; i < entries.size(); ++i)
        EXPECT_LE(stationfile::entry_key(entries[i - 1]), stationfile::entry_key(entries[i])) << i;
    EXPECT_EQ(std::string(entries.back().record.id.network, 1), "~");

    // The run keeps input order: DX, BX, CX.
    std::string run;
    std::vector<int> positions;
    uint32_t key = st_key("OBSV", "BX", 'Z');
    for (const auto& e : entries) {
        // None of the other stations shares a key, so each is a run of one with position 0.
        if (stationfile::entry_key(e) != key) {
            EXPECT_EQ(e.record.run_position, 0);
            continue;
        }
        run += std::string(e.record.id.station, 2);
        positions.push_back(e.record.run_position);
    }
    EXPECT_EQ(run, "DXBXCX");
    EXPECT_EQ(positions, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(stationfile::check_entries(entries).empty());

    // One entry in full: tag, defaults, names, position, gain factor, key.
    const station_file_entry* cde = nullptr;
    for (const auto& e : entries)
        if (std::memcmp(e.record.id.station, "CDE", 4) == 0) cde = &e;
    ASSERT_NE(cde, nullptr);
    EXPECT_EQ(cde->tag.sync, 'S');
    EXPECT_EQ(cde->tag.machine, '6');
    EXPECT_EQ(cde->tag.record_id, 5);
    EXPECT_EQ(cde->tag.record_length, 76);
    EXPECT_EQ(cde->tag.data_length, 0);
    station_rec expected;
    // Zeroed first because the whole record is compared byte by byte below; bytes without a
    // default would otherwise hold leftovers.
    std::memset(&expected, 0, sizeof expected);
    fill_record_defaults(station_rec_id, &expected);
    std::memcpy(expected.id.network, "AB\0\0", 4);
    std::memcpy(expected.id.station, "CDE\0\0", 5);
    expected.id.component = 'N';
    expected.latitude = 7.0;
    expected.longitude = -170.0;
    expected.gain = 1.0f;
    expected.file_field32 = 0.0f;  // the elevation
    expected.run_position = 0;
    uint32_t cde_key = st_key("AB", "CDE", 'N');
    // In the file the four bytes starting at channel hold the sort key, so it is copied there as
    // raw bytes.
    std::memcpy(&expected.channel, &cde_key, 4);
    EXPECT_EQ(std::memcmp(&cde->record, &expected, sizeof expected), 0);
}

// Follows optional fields from the text through the file and back: given ones arrive, omitted ones
// keep the record default.
TEST_F(StationFileBuilder, StationListCarriesItsFieldsIntoTheFile) {
    build_options o = options_for("stations.csv",
                                  "# network,station,component,latitude,longitude,elevation_m,gain_factor\n"
                                  "OBSV,ABC,Z,34.05,-118.25,250,1.0\n"
                                  "OBSV,ABD,Z,34.12,-118.1,410,2.5,f12=3,f36=v,f72=-1.5,spare=9,f47=-4\n");
    EXPECT_EQ(stationfile::build_station_file(o), 2u);
    std::vector<station_file_entry> entries = stationfile::read_station_file(o.output);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_TRUE(stationfile::check_entries(entries).empty());
    // The entries come back in key order, not input order, so ABD is picked by name.
    const station_rec& abd =
        std::memcmp(entries[0].record.id.station, "ABD", 3) == 0 ? entries[0].record : entries[1].record;
    // The unary plus makes a plain value, so EXPECT_EQ, which takes references, does not bind to a
    // member of the record.
    EXPECT_EQ(+abd.gain, 2.5f);
    EXPECT_EQ(+abd.file_field12, 3);
    EXPECT_EQ(+abd.file_field36, 'v');
    EXPECT_EQ(+abd.file_field72, -1.5f);
    EXPECT_EQ(+abd.id.spare, 9);
    EXPECT_EQ(+abd.file_field47, -4);
    EXPECT_EQ(+abd.file_field14, -32767);  // not given: the no-data default
    EXPECT_EQ(+abd.file_field32, 410.0f);  // the elevation, in metres
    EXPECT_EQ(+abd.file_field38, '_');
    EXPECT_EQ(+abd.latitude, 34.12);
    EXPECT_EQ(+abd.longitude, -118.1);

    station_file_entry one;
    std::memcpy(&one.record, &abd, sizeof abd);
    std::memcpy(&one.tag, &entries[0].tag, sizeof one.tag);
    // The line shows the key as eight hex digits, the run position, the names, the coordinates and
    // then the fields that were set; f14 and f38, still at their defaults, do not appear.
    EXPECT_EQ(
        stationfile::format_entry(one), "0x" + [&] {
            char k[16];
            std::snprintf(k, sizeof k, "%08X", st_key("OBSV", "ABD", 'Z'));
            return std::string(k);
        }() + "   0  OBSV ABD   Z  34.12       -118.1       gain=2.5 spare=9 f12=3 f32=410 f36=v f47=-4 f72=-1.5");
}

TEST_F(StationFileBuilder, WritesNothingOverAnExistingFileWithoutForce) {
    build_options o = options_for("stations.csv", "OBSV,ABC,Z,34.05,-118.25,250,1.0\n");
    write_file(o.output, "old");
    EXPECT_NE(message_of(o).find("already exists (use --force to replace it)"), std::string::npos);
    EXPECT_EQ(read_file(o.output), "old");
    o.replace = true;
    EXPECT_EQ(stationfile::build_station_file(o), 1u);
    // One entry is a 12-byte tag and a 76-byte record, 88 bytes.
    EXPECT_EQ(read_file(o.output).size(), 88u);
    EXPECT_EQ(list_directory(dir.path()).size(), 2u);  // the list and the station file, no temporary left
}

TEST_F(StationFileBuilder, BadInputNamesItsLineAndWritesNothing) {
    const std::string ok_csv = "OBSV,ABC,Z,34.05,-118.25,250,1.0\n";
    const std::string ok_fdsn = fdsn_line("CI", "BOM", "", "HHZ", "33.36", "-115.72");
    struct bad_case {
        const char* what;
        std::string name;
        std::string text;
        std::string expected;  // part of the message
    } cases[] = {
        {"csv missing columns", "s.csv", ok_csv + "OBSV,ABD,Z,34.0\n", "line 2: expected network,station"},
        {"csv latitude", "s.csv", "# c\n" + ok_csv + "OBSV,ABD,Z,3x4,-118,0,1\n",
         "line 3: the latitude \"3x4\" is not a number"},
        {"csv gain", "s.csv", ok_csv + "OBSV,ABD,Z,34,-118,0,fast\n",
         "line 2: the gain factor \"fast\" is not a number"},
        {"csv long name", "s.csv", ok_csv + "OBSV,ABCDEF,Z,34,-118,0,1\n",
         "line 2: the station name \"ABCDEF\" is longer than 5 characters"},
        {"csv twice", "s.csv", ok_csv + "\n" + ok_csv, "line 3: OBSV ABC Z is already listed on line 1"},
        {"fdsn missing columns", "s.txt", fdsn_header + ok_fdsn + "CI|COA||HHZ|32.8|-115.1|36\n",
         "line 3: expected 17 columns"},
        {"fdsn latitude", "s.txt", fdsn_header + fdsn_line("CI", "COA", "", "HHZ", "north", "-115.1"),
         "line 2: the latitude \"north\" is not a number"},
        {"fdsn longitude", "s.txt", fdsn_header + ok_fdsn + fdsn_line("CI", "COA", "", "HHZ", "32.8", "-115.1.2"),
         "line 3: the longitude \"-115.1.2\" is not a number"},
        {"fdsn range", "s.txt", fdsn_header + fdsn_line("CI", "COA", "", "HHZ", "91", "0"),
         "line 2: the latitude 91 is outside -90..90"},
        {"fdsn long name", "s.txt", fdsn_header + fdsn_line("CI", "COAXXX", "", "HHZ", "32.8", "-115.1"),
         "line 2: the station name \"COAXXX\" is longer than 5 characters"},
        {"fdsn long network", "s.txt", fdsn_header + fdsn_line("CIABC", "COA", "", "HHZ", "32.8", "-115.1"),
         "line 2: the network code \"CIABC\" is longer than 4 characters"},
        {"fdsn no channel", "s.txt", fdsn_header + fdsn_line("CI", "COA", "", "", "32.8", "-115.1"),
         "line 2: the channel code is empty"},
        {"fdsn twice", "s.txt", fdsn_header + ok_fdsn + fdsn_line("CI", "BOM", "10", "EHZ", "33.36", "-115.72"),
         "line 3: CI BOM component Z (10.EHZ) is already given on line 2 (HHZ)"},
        {"fdsn station level", "s.txt",
         "#Network | Station | Latitude | Longitude | Elevation | SiteName | StartTime | EndTime\n"
         "CI|BOM|33.36|-115.72|-54|Bombay Beach|2011-04-27T16:50:00|\n",
         "line 1: not the channel level"},
    };
    for (const bad_case& c : cases) {
        // A directory per case, so the file counts below see only this case.
        testing_support::scratch_directory fresh;
        write_file(fresh.file(c.name), c.text);
        build_options o;
        o.input = fresh.file(c.name);
        o.output = fresh.file("STATION.@@@");
        std::string message = message_of(o);
        EXPECT_NE(message.find(c.expected), std::string::npos) << c.what << ": " << message;
        EXPECT_NE(message.find(c.name), std::string::npos) << c.what << ": " << message;
        EXPECT_FALSE(file_exists(o.output)) << c.what;
        // Only the input may be left: neither an output nor a temporary.
        EXPECT_EQ(list_directory(fresh.path()).size(), 1u) << c.what;

        // Nor is an existing file replaced when forced.
        write_file(o.output, "old");
        o.replace = true;
        // The message was checked above; this run matters only for its effect on the old file,
        // which must survive bad input.
        message_of(o);
        EXPECT_EQ(read_file(o.output), "old") << c.what;
        EXPECT_EQ(list_directory(fresh.path()).size(), 2u) << c.what;
    }
}

TEST_F(StationFileBuilder, FdsnSelectionChoosesAmongChannelsAndEpochs) {
    std::string text =
        std::string(fdsn_header) +
        fdsn_line("CI", "BOM", "", "HHZ", "33.0", "-115.0", "2011-04-27T16:50:00.0000", "2015-01-01T00:00:00.0000") +
        fdsn_line("CI", "BOM", "", "HHZ", "33.5", "-115.5", "2015-01-01T00:00:00.0000", "") +
        fdsn_line("CI", "BOM", "00", "EHZ", "34.0", "-116.0") +
        fdsn_line("CI", "BOM", "", "HHE", "33.5", "-115.5", "2015-01-01T00:00:00.0000", "");
    EXPECT_THROW(stationfile::parse_fdsn_text(text, "t"), build_error);

    stationfile::fdsn_selection sel;
    sel.channel = "HH?";
    sel.at = "2020-10-01T00:00";
    std::vector<station_input> s = stationfile::parse_fdsn_text(text, "t", sel);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].component, 'Z');
    EXPECT_EQ(s[0].latitude, 33.5);
    EXPECT_EQ(s[0].elevation_m, -54.0);
    EXPECT_EQ(s[0].source, "station text t, line 3");
    EXPECT_EQ(s[1].component, 'E');

    sel.at = "2012-06-01";
    s = stationfile::parse_fdsn_text(text, "t", sel);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].latitude, 33.0);

    stationfile::fdsn_selection by_location;
    by_location.location = "00";
    s = stationfile::parse_fdsn_text(text, "t", by_location);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].latitude, 34.0);
    by_location.location = "--";
    by_location.channel = "HHE";
    EXPECT_EQ(stationfile::parse_fdsn_text(text, "t", by_location).size(), 1u);

    // A time that cannot be read is an error, not a selection that matches nothing.
    sel.at = "yesterday";
    EXPECT_THROW(stationfile::parse_fdsn_text(text, "t", sel), build_error);

    // Choosing channels means nothing for a station list.
    build_options o = options_for("stations.csv", "OBSV,ABC,Z,34.05,-118.25,250,1.0\n");
    o.selection.channel = "HH?";
    EXPECT_NE(message_of(o).find("not of a station list"), std::string::npos);
    EXPECT_FALSE(file_exists(o.output));
}

// Blank lines are skipped before the format is decided: columns split by '|' mean FDSN even
// without a header, and a '#' line with commas is a station list. Empty text falls back to the
// list format.
TEST_F(StationFileBuilder, FormatFollowsTheFirstLine) {
    EXPECT_EQ(stationfile::detect_format(std::string(fdsn_header)), stationfile::input_format::fdsn);
    EXPECT_EQ(stationfile::detect_format("\n  \nCI|BOM||HHZ|1|2|3|4|5|6|7|8|9|10|11|12|\n"),
              stationfile::input_format::fdsn);
    EXPECT_EQ(stationfile::detect_format("# network,station\nOBSV,ABC,Z,1,2,3,1\n"), stationfile::input_format::csv);
    EXPECT_EQ(stationfile::detect_format(""), stationfile::input_format::csv);
}

TEST_F(StationFileBuilder, ReadingBackFindsFaults) {
    // The sorted order is A1 (0), BX (1), CX (2), Q1 (3); BX and CX share a key and have run
    // positions 0 and 1.
    std::vector<station_file_entry> entries = stationfile::build_entries(
        {make_station("OBSV", "A1", 'Z', 0.0, 0.0), make_station("OBSV", "BX", 'Z', 0.0, 0.0),
         make_station("OBSV", "CX", 'V', 0.0, 0.0), make_station("OBSV", "Q1", 'Z', 0.0, 0.0)});
    ASSERT_TRUE(stationfile::check_entries(entries).empty());

    std::vector<station_file_entry> swapped = entries;
    // Puts Q1 first, so entry 1, BX, is the first one with a key below its predecessor.
    std::swap(swapped[0], swapped[3]);
    std::vector<std::string> problems = stationfile::check_entries(swapped);
    ASSERT_FALSE(problems.empty());
    EXPECT_NE(problems[0].find("entry 1: key"), std::string::npos) << problems[0];

    std::vector<station_file_entry> renumbered = entries;
    renumbered[2].record.run_position = 0;
    // Only the name changes; the stored key is still that of Q1. strncpy also fills the rest of
    // the five bytes with NULs.
    std::strncpy(renumbered[3].record.id.station, "Q2", 5);
    problems = stationfile::check_entries(renumbered);
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_EQ(problems[0], "entry 2: run position 0, expected 1");
    EXPECT_NE(problems[1].find("entry 3: key"), std::string::npos);
    EXPECT_NE(problems[1].find("of its names"), std::string::npos);

    const std::string path = dir.file("S.@@@");
    stationfile::write_station_file(path, entries, false);
    EXPECT_EQ(stationfile::read_station_file(path).size(), 4u);
    EXPECT_THROW(stationfile::write_station_file(path, entries, false), build_error);
    // 353 bytes are not a whole number of 88-byte entries.
    write_file(path, read_file(path) + "x");
    EXPECT_THROW(stationfile::read_station_file(path), build_error);
    entries[1].tag.record_id = 6;
    // The writer stores the wrong identifier as it is; the reader finds it. Entry 1 starts right
    // after the first 88 bytes.
    stationfile::write_station_file(path, entries, true);
    try {
        stationfile::read_station_file(path);
        ADD_FAILURE() << "no error";
    } catch (const build_error& e) {
        EXPECT_NE(std::string(e.what()).find("entry 1 (byte 88)"), std::string::npos) << e.what();
    }
}

// The FDSN text of the Westmorland recordings, built and then looked up
// channel by channel through the station table.
class WestmorlandStations : public ::testing::Test {
protected:
    // Setting the network name also writes it into the trigger and event parameter records, and
    // the default gain comes from the board, so these are initialised before the test body runs.
    void SetUp() override {
        u_set_gmt();
        dt_initialize_board();
        t_init_trigger_params();
        t_init_event_params();
    }
    testing_support::scratch_directory dir;
};

TEST_F(WestmorlandStations, EveryChannelIsFoundByTheStationTable) {
    const std::string text_path = QUAKREC_SHARED_DATA "/westmorland-2020/stations.txt";
    build_options o;
    o.input = text_path;
    o.output = dir.file("STATION.@@@");
    EXPECT_EQ(stationfile::build_station_file(o), 48u);
    EXPECT_TRUE(stationfile::check_entries(stationfile::read_station_file(o.output)).empty());

    // st_init takes no path, so the file has to be built under the name STATION.@@@ before this
    // call.
    st_init();
    st_set_network_name("CI");
    std::istringstream text(read_file(text_path));
    std::string line;
    // No channel is added to the board here, so the default gain applies to these numbers.
    int16_t channel = 100;
    int found = 0;
    while (std::getline(text, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> col;
        std::stringstream split(line);
        // getline yields no last piece when the line ends in '|', so a row with an empty end time
        // gives 16 pieces; only the first six are needed.
        for (std::string c; std::getline(split, c, '|');) col.push_back(c);
        ASSERT_GE(col.size(), 6u);
        double lat = 0.0, lon = 0.0;
        // from_chars gives the double nearest to the text, so the stored coordinates can be
        // compared exactly.
        std::from_chars(col[4].data(), col[4].data() + col[4].size(), lat);
        std::from_chars(col[5].data(), col[5].data() + col[5].size(), lon);
        // The component is the last letter of the channel code. back() needs a non-empty code, and
        // the build above refuses an empty one.
        station_entry* e = st_add_station(col[1].c_str(), col[3].back(), channel++);
        ASSERT_EQ(e->in_station_file, 1) << line;
        EXPECT_EQ(+e->record.latitude, lat) << line;
        EXPECT_EQ(+e->record.longitude, lon) << line;
        EXPECT_EQ(+e->record.gain, 4.0f) << line;  // gain factor 1 times the default gain
        ++found;
    }
    EXPECT_EQ(found, 48);
    st_prepare_geometry();
    station_entry* wmd = nullptr;
    // Four bytes take in the NUL, so only the exact name WMD matches.
    for (station_entry* e = st_first(); e != nullptr; e = st_next())
        if (std::memcmp(e->record.id.station, "WMD", 4) == 0) wmd = e;
    ASSERT_NE(wmd, nullptr);
    EXPECT_LT(std::fabs(wmd->plane_x), 60.0);  // the network spans about 100 km
    EXPECT_LT(std::fabs(wmd->plane_y), 60.0);
}

}  // namespace

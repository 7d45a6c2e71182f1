/*
 * Feeds station list text to the parser and compares the entries, or the error text, that come
 * back. error_of turns a thrown runtime_error into a string, so a table of bad lines can be
 * checked by searching for message parts. The last test goes through read_station_list and a real
 * file in a scratch directory; the others parse strings under a made-up source name, which the
 * error messages repeat.
 */
#include "platform/stations/station_list.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "test_support.h"

namespace {

using platform::parse_station_list;
using platform::read_station_list;
using platform::station_list_entry;

// Only std::runtime_error is caught; an exception of another type escapes and fails the calling
// test. Text that parses gives "(no error)", which contains none of the searched message parts, so
// a bad line that is accepted fails too.
std::string error_of(const std::string& text) {
    try {
        parse_station_list(text, "net.csv");
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(StationList, ReadsColumnsTrimsBlanksAndSkipsComments) {
    const std::string text =
        "# network,station,component,lat,lon,elev,gain\n"
        "\n"
        "OBSV,ABC,Z,34.05,-118.25,250,1.0\n"
        "   # an indented comment\n"
        "  XX , ABCDE , n , -33.5 , +151.25 , -12.5 , 2.5 , f12=3 , f36=v, f32=1.5e2,spare=-7,f47=-128\r\n"
        "\t\n"
        "OBSV,ABC,E,34.05,-118.25,250,1.0,f43=t,f68=0.25,f72=-1,f14=32767,f40=-32768,f37=127\n";
    auto list = parse_station_list(text, "net.csv");
    ASSERT_EQ(list.size(), 3u);

    const station_list_entry& a = list[0];
    EXPECT_EQ(a.network, "OBSV");
    EXPECT_EQ(a.station, "ABC");
    EXPECT_EQ(a.component, 'Z');
    EXPECT_DOUBLE_EQ(a.latitude, 34.05);
    EXPECT_DOUBLE_EQ(a.longitude, -118.25);
    EXPECT_DOUBLE_EQ(a.elevation_m, 250.0);
    EXPECT_DOUBLE_EQ(a.gain_factor, 1.0);
    EXPECT_EQ(a.line, 3);
    EXPECT_FALSE(a.fields.f12.has_value());
    EXPECT_FALSE(a.fields.f36.has_value());

    const station_list_entry& b = list[1];
    EXPECT_EQ(b.network, "XX");
    EXPECT_EQ(b.station, "ABCDE");
    EXPECT_EQ(b.component, 'n');
    EXPECT_DOUBLE_EQ(b.latitude, -33.5);
    EXPECT_DOUBLE_EQ(b.longitude, 151.25);
    EXPECT_DOUBLE_EQ(b.elevation_m, -12.5);
    EXPECT_DOUBLE_EQ(b.gain_factor, 2.5);
    EXPECT_EQ(b.line, 5);
    // An empty optional never equals a plain value, so these comparisons also prove that the field
    // was given.
    EXPECT_EQ(b.fields.f12, int16_t{3});
    EXPECT_EQ(b.fields.f36, 'v');
    EXPECT_EQ(b.fields.f32, 150.0f);
    EXPECT_EQ(b.fields.spare, int16_t{-7});
    EXPECT_EQ(b.fields.f47, int8_t{-128});

    const station_list_entry& c = list[2];
    EXPECT_EQ(c.component, 'E');
    EXPECT_EQ(c.fields.f43, 't');
    EXPECT_EQ(c.fields.f68, 0.25f);
    EXPECT_EQ(c.fields.f72, -1.0f);
    // The ends of the 16-bit and 8-bit ranges are still accepted.
    EXPECT_EQ(c.fields.f14, int16_t{32767});
    EXPECT_EQ(c.fields.f40, int16_t{-32768});
    EXPECT_EQ(c.fields.f37, int8_t{127});
}

TEST(StationList, EmptyTextIsAnEmptyList) {
    EXPECT_TRUE(parse_station_list("", "x").empty());
    // Text with no data line is an empty list, not an error.
    EXPECT_TRUE(parse_station_list("# only\n\n   \n", "x").empty());
}

TEST(StationList, BadLinesAreNamedWithWhatIsWrong) {
    const std::string good = "OBSV,ABC,Z,34.0,-118.0,100,1.0\n";
    struct bad_case {
        const char* line;
        const char* message;
    };
    // Messages quote the value as written, so 91.0 keeps its decimal. 1e99 is refused because it
    // does not fit a float. The last case has other coordinates than the good line and is still a
    // duplicate: network, station and component alone identify an entry.
    const bad_case cases[] = {
        {"OBSV,ABC,Z,34.0,-118.0,100",
         "expected network,station,component,latitude,longitude,elevation_m,gain_factor but found 6 fields"},
        {"OBSV", "found 1 field"},
        {"OBSV,ABCDEF,Z,34.0,-118.0,100,1.0", "the station name \"ABCDEF\" is longer than 5 characters"},
        {"OBSVX,ABC,Z,34.0,-118.0,100,1.0", "the network code \"OBSVX\" is longer than 4 characters"},
        {",ABC,Z,34.0,-118.0,100,1.0", "the network code is empty"},
        {"OBSV,,Z,34.0,-118.0,100,1.0", "the station name is empty"},
        {"OBSV,AB C,Z,34.0,-118.0,100,1.0", "contains a blank"},
        {"OBSV,ABC,ZZ,34.0,-118.0,100,1.0", "the component \"ZZ\" is not a single character"},
        {"OBSV,ABC,Z,34.0x,-118.0,100,1.0", "the latitude \"34.0x\" is not a number"},
        {"OBSV,ABC,Z,34.0,,100,1.0", "the longitude \"\" is not a number"},
        {"OBSV,ABC,Z,34.0,-118.0,high,1.0", "the elevation \"high\" is not a number"},
        {"OBSV,ABC,Z,34.0,-118.0,100,nan", "the gain factor \"nan\" is not a number"},
        {"OBSV,ABC,Z,91.0,-118.0,100,1.0", "the latitude 91.0 is outside -90..90"},
        {"OBSV,ABC,Z,34.0,-180.5,100,1.0", "the longitude -180.5 is outside -180..180"},
        {"OBSV,ABC,Z,34.0,-118.0,100,1.0,f12", "field 8 \"f12\" is not key=value"},
        {"OBSV,ABC,Z,34.0,-118.0,100,1.0,f99=1", "unknown field \"f99\""},
        {"OBSV,ABC,Z,34.0,-118.0,100,1.0,f12=40000",
         "the value of f12 \"40000\" is not an integer from -32768 to 32767"},
        {"OBSV,ABC,Z,34.0,-118.0,100,1.0,f37=1.5", "the value of f37 \"1.5\" is not an integer from -128 to 127"},
        {"OBSV,ABC,Z,34.0,-118.0,100,1.0,f36=ab", "the value of f36 \"ab\" is not a single character"},
        {"OBSV,ABC,Z,34.0,-118.0,100,1.0,f32=1e99", "the value of f32 \"1e99\" is not a number"},
        {"OBSV,ABC,Z,34.0,-118.0,100,1.0,f12=1,f12=2", "field \"f12\" is given twice"},
        {"OBSV,ABC,Z,34.0,-118.0,100,1.0,", "field 8 \"\" is not key=value"},
        {"OBSV,ABC,Z,35.0,-117.0,100,1.0", "OBSV ABC Z is already listed on line 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::string message = error_of("# header\n" + good + c.line + "\n" + good.substr(0, 5) + "DEF,Z,1,1,1,1\n");
        EXPECT_NE(message.find("station list net.csv, line 3: "), std::string::npos) << message;
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
}

TEST(StationList, ReadsAFileAndNamesAMissingOne) {
    testing_support::scratch_directory dir;
    testing_support::write_file(dir.file("stations.csv"),
                                "OBSV,ABC,Z,34.0,-118.0,100,1.0\nOBSV,ABD,Z,34.1,-118.1,0,1\n");
    auto list = read_station_list(dir.file("stations.csv"));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].station, "ABD");
    try {
        read_station_list(dir.file("missing.csv"));
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        // The whole message is compared: a file that cannot be read has no line number to name.
        EXPECT_EQ(std::string(e.what()), "station list " + dir.file("missing.csv") + ": cannot be read");
    }
}

}  // namespace

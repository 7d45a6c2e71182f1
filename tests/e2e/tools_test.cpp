// Whole runs of the programs beside QUAKREC: the file reader on a session's
// event file and on damaged copies of it, the station-file builder on the
// demo list and on faulty lists, and the QuakeML export of two recorders' day.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "eventfile_reader.h"
#include "session_run.h"

namespace {

using testing_support::file_exists;
using testing_support::find_program;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::write_file;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// One session's event file, recorded once for all the reader's tests.
class EventFileTool : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string failure;
        event_file = new std::string(e2e::record_one_earthquake(failure));
        ASSERT_FALSE(event_file->empty()) << failure;
    }
    static void TearDownTestSuite() {
        delete event_file;
        event_file = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(event_file, nullptr);
        ASSERT_FALSE(event_file->empty());
    }

    testing_support::run_result read_tool(const std::string& contents, std::vector<std::string> options = {}) {
        write_file(dir.file("EVENT.WVM"), contents);
        options.push_back("EVENT.WVM");
        return run_program(QUAKREC_READ_TOOL, options, dir.path());
    }

    static std::string* event_file;
    testing_support::scratch_directory dir;
};

std::string* EventFileTool::event_file = nullptr;

TEST_F(EventFileTool, ReadPrintsEveryRecordOfTheFileInOrder) {
    qkfile::read_result file =
        qkfile::read_bytes(std::span(reinterpret_cast<const uint8_t*>(event_file->data()), event_file->size()));
    ASSERT_TRUE(file.ok());
    auto r = read_tool(*event_file);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string& out = r.out;
    EXPECT_EQ(out.rfind("@0 tag 'S' '6' record 28 (recorder_rec), length 24, data 0\n", 0), 0u) << out.substr(0, 200);
    EXPECT_TRUE(has(out, "    kind                       'e' (event)\n"));
    // Every record has its tag line, at its own offset, in file order.
    size_t at = 0;
    int data_records = 0;
    for (const auto& record : file.records) {
        std::ostringstream line;
        line << "@" << record.offset << " tag 'S' '6' record " << record.id() << " (";
        size_t found = out.find(line.str(), at);
        ASSERT_NE(found, std::string::npos) << line.str();
        at = found + 1;
        if (record.id() == mux_data_rec_id) ++data_records;
    }
    EXPECT_EQ(count_of(out, " record 6 (mux_data_rec)"), data_records);
    EXPECT_EQ(count_of(out, " record 14 (location_rec)"), 1);
    EXPECT_TRUE(has(out, "\n" + std::to_string(file.records.size()) + " records, " +
                             std::to_string(event_file->size()) + " bytes, structure sound\n"));

    auto quiet = read_tool(*event_file, {"-q"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out, std::to_string(file.records.size()) + " records, " + std::to_string(event_file->size()) +
                             " bytes, structure sound\n");
}

TEST_F(EventFileTool, ReadReportsTheOffsetOfTheDamagedRecord) {
    qkfile::read_result file =
        qkfile::read_bytes(std::span(reinterpret_cast<const uint8_t*>(event_file->data()), event_file->size()));
    ASSERT_TRUE(file.ok());
    // The third data record: where it starts and where its samples begin.
    size_t data_index = 0;
    for (int seen = 0; data_index < file.records.size(); ++data_index)
        if (file.records[data_index].id() == mux_data_rec_id && ++seen == 3) break;
    ASSERT_LT(data_index, file.records.size());
    const size_t offset = file.records[data_index].offset;
    const size_t samples = offset + 12 + sizeof(mux_data_rec);

    std::string bad_sync = *event_file;
    bad_sync[offset] = 'A';
    struct damage_case {
        const char* name;
        std::string contents;
        std::string fault;
    } cases[] = {
        {"cut in the samples", event_file->substr(0, samples + 1000),
         "file ends inside the data of the mux_data_rec (1000 of 8192 bytes)"},
        {"cut in the tag", event_file->substr(0, offset + 5), "file ends inside a tag (5 of 12 bytes)"},
        {"bad sync", bad_sync, "tag sync is 'A', not 'S'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = read_tool(c.contents);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "quakrec-read: EVENT.WVM: fault at offset " + std::to_string(offset) + ": " + c.fault + "\n");
        // The sound records before it are still printed.
        EXPECT_TRUE(has(r.out, std::to_string(data_index) + " records before the fault\n")) << r.out;
    }

    auto missing = run_program(QUAKREC_READ_TOOL, {"NOFILE.WVM"}, dir.path());
    EXPECT_EQ(missing.status, 2);
    EXPECT_TRUE(has(missing.err, "NOFILE.WVM")) << missing.err;
}

// Station files ---------------------------------------------------------------

std::string demo_list() { return read_file(std::string(QUAKREC_SOURCE_DIR) + "/examples/demo/stations.csv"); }

TEST(StationTool, BuildsAndListsTheDemoList) {
    testing_support::scratch_directory dir;
    write_file(dir.file("stations.csv"), demo_list());
    auto built = run_program(QUAKREC_STATIONS_TOOL, {"build", "-o", "ST.@@@", "stations.csv"}, dir.path());
    ASSERT_EQ(built.status, 0) << built.err;
    EXPECT_EQ(built.out, "16 entries written to ST.@@@\n");
    EXPECT_EQ(testing_support::read_bytes(dir.file("ST.@@@")).size(), 16u * 88u);

    auto listed = run_program(QUAKREC_STATIONS_TOOL, {"list", "ST.@@@"}, dir.path());
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.err, "");
    // Every station of the list comes back with its position.
    std::istringstream lines(demo_list());
    std::string line;
    int stations = 0;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> fields;
        std::istringstream words(line);
        for (std::string f; std::getline(words, f, ',');) fields.push_back(f);
        ASSERT_GE(fields.size(), 5u) << line;
        std::regex entry(fields[0] + " +" + fields[1] + " +" + fields[2] + " +" + fields[3] + " +" + fields[4] + " ");
        EXPECT_TRUE(std::regex_search(listed.out, entry)) << line << "\n" << listed.out;
        ++stations;
    }
    EXPECT_EQ(stations, 16);

    // An existing station file is not replaced without --force.
    write_file(dir.file("other.csv"), "OBSV,ALDR,Z,33.7159,-118.3649,766,1.0\n");
    const std::string before = read_file(dir.file("ST.@@@"));
    auto again = run_program(QUAKREC_STATIONS_TOOL, {"build", "-o", "ST.@@@", "other.csv"}, dir.path());
    EXPECT_EQ(again.status, 1);
    EXPECT_TRUE(has(again.err, "ST.@@@ already exists")) << again.err;
    EXPECT_EQ(read_file(dir.file("ST.@@@")), before);

    // A damaged station file is reported, not listed as sound.
    write_file(dir.file("CUT.@@@"), before.substr(0, 100));
    auto cut = run_program(QUAKREC_STATIONS_TOOL, {"list", "CUT.@@@"}, dir.path());
    EXPECT_EQ(cut.status, 1);
    EXPECT_TRUE(has(cut.err, "CUT.@@@")) << cut.err;
}

TEST(StationTool, BuildWarnsOfStationsThatShareAKey) {
    testing_support::scratch_directory dir;
    // YUP and YUH2 add up to one key, and so do KEL, KEL0 and KEL00 (a '0' adds nothing).
    write_file(dir.file("stations.csv"),
               "OBSV,YUP,Z,1.0,2.0,0,1.0\nOBSV,KEL0,Z,3.0,4.0,0,1.0\nOBSV,ALDR,Z,5.0,6.0,0,1.0\n"
               "OBSV,YUH2,Z,7.0,8.0,0,1.0\nOBSV,KEL,Z,9.0,10.0,0,1.0\nOBSV,KEL00,Z,11.0,12.0,0,1.0\n");
    auto built = run_program(QUAKREC_STATIONS_TOOL, {"build", "-o", "ST.@@@", "stations.csv"}, dir.path());
    EXPECT_EQ(built.status, 0);
    EXPECT_EQ(built.out, "6 entries written to ST.@@@\n");
    EXPECT_TRUE(std::regex_match(built.err, std::regex("quakrec-stations: warning: OBSV KEL0 Z, OBSV KEL Z and OBSV "
                                                       "KEL00 Z share the key 0x[0-9A-F]{8}\n"
                                                       "quakrec-stations: warning: OBSV YUP Z and OBSV YUH2 Z share "
                                                       "the key 0x[0-9A-F]{8}\n")))
        << built.err;
    EXPECT_EQ(testing_support::read_bytes(dir.file("ST.@@@")).size(), 6u * 88u);
}

TEST(StationTool, BadListIsRefusedNamingItsLineAndNothingIsWritten) {
    std::string demo = demo_list();
    std::string last_entry = demo.substr(demo.rfind('\n', demo.size() - 2) + 1);
    struct bad_list_case {
        const char* name;
        std::string list;
        std::string message;
    } cases[] = {
        {"latitude not a number", "# header\nOBSV,ALDR,Z,33.7,-118.3,766,1.0\nOBSV,BRCK,Z,north,-118.0,196,1.0\n",
         "station list bad.csv, line 3: the latitude \"north\" is not a number"},
        {"fields missing", "OBSV,ALDR,Z,33.7,-118.3\n", "station list bad.csv, line 1: expected network,station,"},
        {"latitude out of range", "OBSV,ALDR,Z,95.7,-118.3,766,1.0\n",
         "station list bad.csv, line 1: the latitude 95.7 is outside -90..90"},
        {"station twice", demo + last_entry, "station list bad.csv, line 19: OBSV PINE Z is already listed on line 18"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::scratch_directory dir;
        write_file(dir.file("bad.csv"), c.list);
        auto r = run_program(QUAKREC_STATIONS_TOOL, {"build", "-o", "ST.@@@", "bad.csv"}, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(has(r.err, "quakrec-stations: " + c.message)) << r.err;
        EXPECT_FALSE(file_exists(dir.file("ST.@@@")));
    }
}

#ifdef QUAKREC_EXPORT_TOOL

std::vector<std::string> matches(const std::string& text, const std::string& pattern) {
    std::vector<std::string> found;
    const std::regex re(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
        found.push_back((*it)[1].str());
    return found;
}

// The demo's day (two earthquakes, a calibration tone, a free run) recorded by
// two recorders, nodes M and N, locating with 5.8 km/s; the files of both in
// one directory make one QuakeML of the four earthquakes, valid against the
// official schema, whose residuals give back the RMS each location holds.
TEST(ExportTool, DayOfTwoRecordersGivesTheirEarthquakesWithTheLocatorsResiduals) {
    const std::string xmllint = find_program("xmllint");
    if (xmllint.empty()) GTEST_SKIP() << "xmllint is not installed (Debian package libxml2-utils)";
    const std::string demo = std::string(QUAKREC_SOURCE_DIR) + "/examples/demo/";
    std::string control = std::regex_replace(read_file(demo + "QUAKREC.INP"), std::regex("HalfspaceVelocity = 6.5;"),
                                             "HalfspaceVelocity = 5.8;");
    e2e::session_setup setup;
    setup.scenario = read_file(demo + "scenario.txt");
    setup.keys = "700 CTRL_F\n760 CTRL_F\n";
    setup.control = control;
    e2e::session_run m(setup);
    setup.control = std::regex_replace(control, std::regex("NetworkNodeId = M;"), "NetworkNodeId = N;");
    e2e::session_run n(setup);
    ASSERT_EQ(m.result().status, 1) << m.result().err;
    ASSERT_EQ(n.result().status, 1) << n.result().err;
    for (const auto& entry : std::filesystem::directory_iterator(n.path())) {
        const std::string name = entry.path().filename().string();
        if (std::regex_match(name, std::regex(".*\\.(WV|CL)N"))) std::filesystem::copy_file(entry.path(), m.file(name));
    }

    auto exported = run_program(QUAKREC_EXPORT_TOOL, {"quakeml", "--all", ".", "-o", "day.xml", "--velocity", "5.8"},
                                m.path());
    ASSERT_EQ(exported.status, 0) << exported.err;
    EXPECT_EQ(exported.out, "wrote day.xml: 4 events\n");
    EXPECT_TRUE(has(exported.err, "skipped ./91031502.WVM: a free-run recording, not an event\n")) << exported.err;
    EXPECT_TRUE(has(exported.err, "skipped ./91031502.WVN: a free-run recording, not an event\n")) << exported.err;
    EXPECT_FALSE(has(exported.err, "warning")) << exported.err;

    const std::string xml = read_file(m.file("day.xml"));
    EXPECT_EQ(matches(xml, "<event publicID=\"([^\"]*)\""),
              (std::vector<std::string>{"smi:local/quakrec/OBSV/M/910315000/event",
                                        "smi:local/quakrec/OBSV/N/910315000/event",
                                        "smi:local/quakrec/OBSV/M/910315001/event",
                                        "smi:local/quakrec/OBSV/N/910315001/event"}));
    const std::vector<std::string> origins = matches(xml, "(<origin [\\s\\S]*?</origin>)");
    ASSERT_EQ(origins.size(), 4u);
    for (const std::string& origin : origins) {
        double squares = 0.0;
        const std::vector<std::string> residuals = matches(origin, "<timeResidual>([^<]*)<");
        for (const std::string& r : residuals) squares += std::pow(std::stod(r), 2);
        ASSERT_GE(residuals.size(), 4u);
        const double rms = std::stod(matches(origin, "<standardError>([^<]*)<").at(0));
        EXPECT_NEAR(std::sqrt(squares / static_cast<double>(residuals.size())), rms, 1e-5 + 1e-3 * rms);
    }
    auto valid = run_program(xmllint, {"--noout", "--schema", std::string(QUAKREC_STANDARDS) + "/QuakeML-1.2.xsd",
                                       "day.xml"}, m.path());
    EXPECT_EQ(valid.status, 0) << valid.err;

    // At the default velocity the residuals no longer fit, and the export says so.
    auto default_velocity = run_program(QUAKREC_EXPORT_TOOL, {"quakeml", "91031501.WVM", "-o", "one.xml"}, m.path());
    EXPECT_EQ(default_velocity.status, 0) << default_velocity.err;
    EXPECT_TRUE(has(default_velocity.err, "warning: 91031501.WVM: the residuals at 6.5 km/s give an RMS of "))
        << default_velocity.err;
}

#endif  // QUAKREC_EXPORT_TOOL

}  // namespace

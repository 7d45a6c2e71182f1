// A recorded session's event file exported by quakrec-export and read back by
// seisplotjs, a reader that seismologists use (tests/interop/read-exports.mjs
// under node): every pick, the origin and the magnitude of the QuakeML, and
// every trace of the miniSEED sample for sample in each record length and
// encoding, against what the event reader finds in the file.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "eventfile_reader.h"
#include "session_run.h"

#ifdef QUAKREC_EXPORT_TOOL

namespace {

using testing_support::file_exists;
using testing_support::find_program;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::write_file;

// Takes one event file two ways and compares the results: qkfile decodes its bytes into a
// recorded_event, while the exporter turns the same bytes into QuakeML and miniSEED that a node
// script reads back as JSON. The suite records and decodes the session once, and the tests share
// that through static members. SetUp writes the file into each test's scratch directory, where
// read_back runs the exporter twice and then the script. All of it is built only where
// QUAKREC_EXPORT_TOOL is defined.
const std::string interop_dir = std::string(QUAKREC_SOURCE_DIR) + "/tests/interop";
// Starts with a semicolon because it is streamed onto the end of a failure message.
const std::string install_hint =
    "; run scripts/install-deps.sh (it installs node and npm and then the reader's packages with "
    "npm ci --prefix tests/interop)";

using json = nlohmann::json;

// The cast to unsigned char matters: toupper is undefined for negative values, which a plain char
// can hold.
std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The records' text fields have a fixed width and may fill it without a terminating zero, so the
// length is bounded by the width.
std::string field(const char* text, std::size_t width) { return std::string(text, strnlen(text, width)); }

// What the event file holds, read with the event reader.
struct recorded_trace {
    std::string codes;  // NET.STA.LOC.CHA
    // In seconds since 1970; times 1000 it is compared with the reader's epochMs.
    double start = 0.0;
    double rate = 0.0;
    // Wider than the 16-bit samples in the file, because taking off the zero level can leave the
    // 16-bit range.
    std::vector<int32_t> samples;  // counts minus the record's zero level
};

struct recorded_event {
    std::vector<pick_rec> arrivals;  // file order
    // The number of pick records of kind 2, compared with the count of amplitudes in the QuakeML.
    std::size_t durations = 0;
    location_rec location{};
    std::vector<recorded_trace> traces;  // station-table order
};

// The session's recording is one unbroken stretch, so each channel is one
// trace. Stream codes: the station record's network cut to two characters,
// its name, no location, and band 'E' (80 to 250 samples per second), 'H'
// and the component.
recorded_event recorded(const std::string& bytes) {
    const auto file = qkfile::read_bytes({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    // A throw here or below leaves the fixture's event null, since it is assigned after this
    // function returns, and SetUp then fails every test.
    if (!file.ok()) throw std::runtime_error("event file: " + file.error->message);
    recorded_event event;
    std::vector<station_rec> stations;
    bool located = false;
    for (const auto& r : file.records) {
        if (auto s = r.station()) stations.push_back(*s);
        if (auto p = r.pick(); p && p->kind == 50) event.arrivals.push_back(*p);
        if (auto p = r.pick(); p && p->kind == 2) ++event.durations;
        if (auto l = r.location()) {
            // Should a file hold several locations, the last one counts.
            event.location = *l;
            located = true;
        }
    }
    if (!located) throw std::runtime_error("event file: no location");
    for (const station_rec& s : stations) {
        recorded_trace trace;
        // Every data record holds all channels interleaved, so each station goes through the whole
        // file and takes its own channel.
        for (const auto& r : file.records) {
            const auto mux = r.mux_data();
            if (!mux) continue;
            // The first block sets start and rate, and each later one must begin where the samples
            // so far end, within half a sample. At 100 samples per second, 256 samples put the
            // next block 2.56 s after the start, give or take 5 ms.
            if (trace.samples.empty()) {
                trace.start = mux->start_time;
                trace.rate = mux->rate;
            } else if (mux->rate != trace.rate ||
                       std::fabs(mux->start_time - (trace.start + trace.samples.size() / trace.rate)) >
                           0.5 / trace.rate) {
                throw std::runtime_error("event file: the recording has a break");
            }
            for (int16_t value : r.channel(s.channel)) trace.samples.push_back(int32_t{value} - mux->zero_offset);
        }
        // Written as a negated range so that a NaN fails as well. A station without data still has
        // rate 0 and is refused here too.
        if (!(trace.rate >= 80.0 && trace.rate < 250.0)) throw std::runtime_error("event file: rate outside band E");
        // The empty location leaves two dots in a row, as in XX.ALDR..EHZ.
        trace.codes = upper(field(s.id.network, sizeof s.id.network).substr(0, 2)) + "." +
                      upper(field(s.id.station, sizeof s.id.station)) + "..EH" +
                      static_cast<char>(std::toupper(static_cast<unsigned char>(s.id.component)));
        event.traces.push_back(std::move(trace));
    }
    return event;
}

// One session with one located earthquake, recorded once for every test.
class SeisplotjsReader : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string failure;
        event_file = std::make_unique<std::string>(e2e::record_one_earthquake(failure));
        // An empty string means that the recording failed, with the reason in failure. The return
        // leaves event null.
        ASSERT_FALSE(event_file->empty()) << failure;
        event = std::make_unique<recorded_event>(recorded(*event_file));
    }
    static void TearDownTestSuite() {
        event.reset();
        event_file.reset();
    }

    // A missing reader is a failure, never a skip: the check would vanish silently.
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so the tests may use event
        // without a check.
        ASSERT_NE(event, nullptr);
        node = find_program("node");
        ASSERT_FALSE(node.empty()) << "node is not on PATH" << install_hint;
        const json pinned = json::parse(read_file(interop_dir + "/package.json")).at("dependencies");
        for (const auto& [package, version] : pinned.items()) {
            const std::string installed = interop_dir + "/node_modules/" + package + "/package.json";
            ASSERT_TRUE(file_exists(installed))
                << "the reader's package " << package << " is not installed in tests/interop/node_modules"
                << install_hint;
            // The versions are compared as text, so package.json must name exact ones; a range
            // such as one starting with ^ would never match.
            ASSERT_EQ(json::parse(read_file(installed)).at("version").get<std::string>(), version.get<std::string>())
                << "tests/interop/node_modules holds another version of " << package << install_hint;
        }
        // Each test gets its own copy, and the relative names in the export commands refer to this
        // directory.
        write_file(dir.file(event_name), *event_file);
    }

    void export_to(const std::vector<std::string>& args) {
        const auto result = run_program(QUAKREC_EXPORT_TOOL, args, dir.path());
        // ASSERT returns from this function alone; callers have to look at HasFatalFailure to
        // stop.
        ASSERT_EQ(result.status, 0) << result.out << result.err;
    }

    // The event exported as QuakeML and, with the given options, as miniSEED,
    // and what seisplotjs read from the two.
    json read_back(const std::vector<std::string>& mseed_options = {}) {
        // Needs --force because a test may call read_back repeatedly in one directory, and each
        // call replaces the exports of the one before.
        std::vector<std::string> mseed = {"mseed", event_name, "-o", "EVENT.mseed", "--force"};
        mseed.insert(mseed.end(), mseed_options.begin(), mseed_options.end());
        export_to(mseed);
        export_to({"quakeml", event_name, "-o", "EVENT.xml", "--force"});
        // Without this the script could read an export left over from an earlier call.
        if (HasFatalFailure()) return {};
        const auto result = run_program(node, {interop_dir + "/read-exports.mjs", "EVENT.xml", "EVENT.mseed"},
                                        dir.path());
        // Not fatal, so the output is still parsed and a parse error adds its own message.
        EXPECT_EQ(result.status, 0) << result.err;
        try {
            return json::parse(result.out);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what() << "\n" << result.err;
            // A null value: the caller's first at() on it throws, which ends the test as failed.
            return {};
        }
    }

    static constexpr const char* event_name = "91031500.WVM";
    // Static because SetUpTestSuite fills them before any fixture object exists.
    static std::unique_ptr<std::string> event_file;
    static std::unique_ptr<recorded_event> event;
    testing_support::scratch_directory dir;
    std::string node;
};

std::unique_ptr<std::string> SeisplotjsReader::event_file;
std::unique_ptr<recorded_event> SeisplotjsReader::event;

// QuakeML times carry microseconds; the reader keeps milliseconds, cut
// rather than rounded, so a time reads up to 1 ms early.
void expect_time_to_the_ms(const json& time, double seconds, const std::string& what) {
    ASSERT_FALSE(time.at("epochMs").is_null()) << what << ": no valid time";
    const double ms = time.at("epochMs").get<double>();
    // For 12.3456 s, or 12345.6 ms, the reader gives 12345, which lies above 12344.6 and below
    // 12345.601. The extra 0.001 ms allows for a time rounded up to the next microsecond.
    EXPECT_LE(ms, seconds * 1000.0 + 0.001) << what << " read as " << time.at("iso").get<std::string>();
    EXPECT_GT(ms, seconds * 1000.0 - 1.0) << what << " read as " << time.at("iso").get<std::string>();
}

TEST_F(SeisplotjsReader, ReadsEveryPickTheOriginAndTheMagnitude) {
    const json read = read_back();
    ASSERT_EQ(read.at("events").size(), 1u);
    const json& quake = read.at("events").at(0);
    // The prefix shared by the public ids: the first pick is this followed by pick/1. Its last
    // number is the event id of 91031500.WVM.
    const std::string base = "smi:local/quakrec/OBSV/M/910315000/";

    const auto& arrivals = event->arrivals;
    ASSERT_GE(arrivals.size(), 4u);
    // Fatal, because the loop indexes both lists side by side; picks are exported in file order
    // and numbered from 1.
    ASSERT_EQ(quake.at("picks").size(), arrivals.size());
    for (std::size_t i = 0; i < arrivals.size(); ++i) {
        SCOPED_TRACE("pick " + std::to_string(i + 1));
        const json& pick = quake.at("picks").at(i);
        const pick_rec& truth = arrivals[i];
        EXPECT_EQ(pick.at("publicId").get<std::string>(), base + "pick/" + std::to_string(i + 1));
        EXPECT_EQ(pick.at("network").get<std::string>(), upper(field(truth.id.network, sizeof truth.id.network).substr(0, 2)));
        EXPECT_EQ(pick.at("station").get<std::string>(), upper(field(truth.id.station, sizeof truth.id.station)));
        EXPECT_EQ(pick.at("channel").get<std::string>(), "EH" + upper(std::string(1, truth.id.component)));
        // The half-space locator takes every arrival as P.
        EXPECT_EQ(pick.at("phaseHint").get<std::string>(), "P");
        // On the sample grid of the miniSEED, whose record starts hold 0.1 ms,
        // so the reader's whole milliseconds lose nothing.
        ASSERT_FALSE(pick.at("time").at("epochMs").is_null());
        EXPECT_NEAR(pick.at("time").at("epochMs").get<double>(), truth.time * 1000.0, 0.1)
            << pick.at("time").at("iso").get<std::string>();
        EXPECT_EQ(pick.at("evaluationMode").get<std::string>(), "automatic");
    }

    const location_rec& l = event->location;
    const json& origin = quake.at("origin");
    ASSERT_FALSE(origin.is_null());
    EXPECT_TRUE(origin.at("preferred").get<bool>());
    expect_time_to_the_ms(origin.at("time"), l.origin_time, "origin time");
    EXPECT_DOUBLE_EQ(origin.at("latitude").get<double>(), l.latitude);
    EXPECT_DOUBLE_EQ(origin.at("longitude").get<double>(), l.longitude);
    // The location record holds kilometres.
    EXPECT_DOUBLE_EQ(origin.at("depth").get<double>(), static_cast<double>(l.depth) * 1000.0);  // metres
    EXPECT_EQ(origin.at("depthType").get<std::string>(), "from location");
    ASSERT_EQ(origin.at("arrivalCount").get<double>(), static_cast<double>(arrivals.size()));
    // The arrivals' residuals are those the locator's RMS was made of.
    double squares = 0.0;
    for (std::size_t i = 0; i < arrivals.size(); ++i) {
        const json& arrival = origin.at("arrivals").at(i);
        EXPECT_EQ(arrival.at("phase").get<std::string>(), "P");
        EXPECT_EQ(arrival.at("pickId").get<std::string>(), base + "pick/" + std::to_string(i + 1));
        ASSERT_FALSE(arrival.at("timeResidual").is_null());
        // The residuals are squared, averaged and rooted: 0.03 and -0.04 s would give the root of
        // 0.00125, about 0.0354 s.
        squares += std::pow(arrival.at("timeResidual").get<double>(), 2);
        EXPECT_GT(arrival.at("distance").get<double>(), 0.0);
    }
    EXPECT_NEAR(std::sqrt(squares / static_cast<double>(arrivals.size())), l.rms, 1e-5);
    EXPECT_EQ(origin.at("usedPhaseCount").get<double>(), l.arrivals68);
    // Holds because each arrival comes from a different station.
    EXPECT_EQ(origin.at("usedStationCount").get<double>(), static_cast<double>(arrivals.size()));
    // Narrowed to the record's float before comparing: a decimal such as 0.1 read as a double
    // differs from the same value stored as a float.
    EXPECT_EQ(static_cast<float>(origin.at("standardError").get<double>()), l.rms);
    EXPECT_GT(origin.at("azimuthalGap").get<double>(), 0.0);
    EXPECT_LE(origin.at("azimuthalGap").get<double>(), 360.0);
    EXPECT_GT(origin.at("minimumDistance").get<double>(), 0.0);

    // The comparisons below rely on a magnitude having been found, so this is checked first.
    ASSERT_EQ(l.magnitude_flag, 99);
    const json& magnitude = quake.at("magnitude");
    ASSERT_FALSE(magnitude.is_null());
    EXPECT_TRUE(magnitude.at("preferred").get<bool>());
    EXPECT_EQ(static_cast<float>(magnitude.at("value").get<double>()), l.magnitude);
    EXPECT_EQ(magnitude.at("type").get<std::string>(), "Md");
    EXPECT_EQ(magnitude.at("stationCount").get<double>(), l.durations80);
    EXPECT_EQ(magnitude.at("originId").get<std::string>(), base + "origin");
    // Both sides count duration picks, one from the QuakeML and one from the records of kind 2.
    EXPECT_EQ(quake.at("amplitudeCount").get<double>(), static_cast<double>(event->durations));
}

TEST_F(SeisplotjsReader, ReadsEveryTraceSampleForSampleInEachRecordLengthAndEncoding) {
    struct layout_case {
        std::vector<std::string> options;
        int record_size;
        int encoding;  // SEED data encoding: 11 Steim-2, 3 32-bit integers
    };
    // The first case passes no options and so pins the exporter's defaults: records of 4096 bytes
    // in Steim-2.
    const layout_case cases[] = {
        {{}, 4096, 11},
        {{"--record-length", "512"}, 512, 11},
        {{"--encoding", "int32"}, 4096, 3},
        {{"--record-length", "512", "--encoding", "int32"}, 512, 3},
    };
    for (const layout_case& c : cases) {
        std::string name = "options:";
        for (const auto& o : c.options) name += " " + o;
        SCOPED_TRACE(name);
        const json read = read_back(c.options);
        const json& records = read.at("miniseed").at("records");
        // More records than traces means that at least one trace spans several records, so joining
        // them is tested too.
        ASSERT_GT(records.size(), event->traces.size());
        for (std::size_t i = 0; i < records.size(); ++i) {
            SCOPED_TRACE("record " + std::to_string(i + 1));
            char sequence[24];
            // Sequence numbers run through the whole file from 000001 and do not start again with
            // each trace. The buffer has room for the 20 digits of the largest 64-bit value.
            std::snprintf(sequence, sizeof sequence, "%06zu", i + 1);
            EXPECT_EQ(records.at(i).at("sequence").get<std::string>(), sequence);
            EXPECT_EQ(records.at(i).at("quality").get<std::string>(), "D");
            EXPECT_EQ(records.at(i).at("recordSize").get<double>(), c.record_size);
            EXPECT_EQ(records.at(i).at("encoding").get<double>(), c.encoding);
        }

        const json& traces = read.at("miniseed").at("traces");
        // Traces are matched by position, so the export has to keep the order of the station
        // table.
        ASSERT_EQ(traces.size(), event->traces.size());
        for (std::size_t t = 0; t < traces.size(); ++t) {
            const recorded_trace& truth = event->traces[t];
            SCOPED_TRACE(truth.codes);
            const json& trace = traces.at(t);
            EXPECT_EQ(trace.at("codes").get<std::string>(), truth.codes);
            // Record start times keep a tenth of a millisecond, the reader whole milliseconds.
            EXPECT_NEAR(trace.at("start").at("epochMs").get<double>(), truth.start * 1000.0, 0.6) << trace.at("start").at("iso").get<std::string>();
            EXPECT_DOUBLE_EQ(trace.at("sampleRate").get<double>(), truth.rate);
            ASSERT_EQ(trace.at("sampleCount").get<double>(), static_cast<double>(truth.samples.size()));
            // The lengths must agree before the loop below indexes both arrays.
            ASSERT_EQ(trace.at("samples").size(), truth.samples.size());
            std::size_t wrong = 0, first_wrong = 0;
            for (std::size_t i = 0; i < truth.samples.size(); ++i) {
                // Counts the mismatches and remembers the first, so a shifted trace gives one
                // failure instead of thousands. The comparison is exact, as a double holds every
                // 32-bit integer.
                if (trace.at("samples").at(i).get<double>() != truth.samples[i] && wrong++ == 0) first_wrong = i;
            }
            EXPECT_EQ(wrong, 0u) << "first at sample " << first_wrong << ": read "
                                 << (wrong ? trace.at("samples").at(first_wrong).get<double>() : 0) << ", recorded "
                                 << (wrong ? truth.samples[first_wrong] : 0);
        }
    }
}

}  // namespace

#endif  // QUAKREC_EXPORT_TOOL

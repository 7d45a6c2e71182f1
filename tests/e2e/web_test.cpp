// The web pages and FDSN services over the files of a whole run: quakrec-web
// serving the run's folder, and the recorder serving itself while it runs.
// Every answer is checked against the files and against what the offline
// tools make of them.
#include <gtest/gtest.h>

#include <libmseed.h>
#include <png.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "event_data.h"
#include "quakeml_export.h"
#include "session_run.h"
#include "web_client.h"

namespace {

using e2e::session_run;
using e2e::session_setup;
using testing_support::http_answer;
using testing_support::http_get;
using testing_support::http_post;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::url_encoded;
using testing_support::web_tool;

const char* const event_name = "91031500.WVM";

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

session_setup one_quake() {
    session_setup setup;
    setup.scenario = "start 1991-03-15T12:00:00\nend +150\nnoise 20\nquake 1991-03-15T12:01:00.0 34.00 -118.00 8.0 2.0\n";
    setup.platform_extra = "[archive]\ndirectory = archive\n";
    return setup;
}

// The samples of each stream of a miniSEED answer, joined in record order.
std::map<std::string, std::pair<double, std::vector<int32_t>>> decode(const std::string& bytes) {
    std::map<std::string, std::pair<double, std::vector<int32_t>>> streams;
    size_t at = 0;
    while (at < bytes.size()) {
        MSRecord* msr = nullptr;
        if (msr_parse(const_cast<char*>(bytes.data()) + at, static_cast<int>(bytes.size() - at), &msr, 0, 1, 0) !=
            MS_NOERROR) {
            ADD_FAILURE() << "no miniSEED record at byte " << at;
            break;
        }
        const std::string id = std::string(msr->network) + "." + msr->station + "." + msr->location + "." + msr->channel;
        auto [it, fresh] = streams.try_emplace(id, static_cast<double>(msr->starttime) / HPTMODULUS, std::vector<int32_t>{});
        const auto* samples = static_cast<const int32_t*>(msr->datasamples);
        it->second.second.insert(it->second.second.end(), samples, samples + msr->numsamples);
        at += static_cast<size_t>(msr->reclen);
        msr_free(&msr);
    }
    return streams;
}

class WebOverARun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        run_ = std::make_unique<session_run>(one_quake());
        event_ = std::make_unique<qkexport::event_data>(qkexport::load_event(run_->file(event_name)));
    }
    static void TearDownTestSuite() {
        event_.reset();
        run_.reset();
    }
    void SetUp() override {
        ASSERT_EQ(run_->result().status, 0) << run_->result().err;
        ASSERT_TRUE(event_->location.has_value());
        tool_ = std::make_unique<web_tool>(QUAKREC_WEB_TOOL, std::vector<std::string>{run_->path(), "--archive",
                                                                                       run_->file("archive")});
        ASSERT_NE(tool_->port(), 0) << tool_->output();
    }
    http_answer get(const std::string& target) const { return http_get(tool_->port(), target); }

    static std::unique_ptr<session_run> run_;
    static std::unique_ptr<qkexport::event_data> event_;
    std::unique_ptr<web_tool> tool_;
};

std::unique_ptr<session_run> WebOverARun::run_;
std::unique_ptr<qkexport::event_data> WebOverARun::event_;

TEST_F(WebOverARun, EventServiceGivesTheLocationOfTheFileAndTheExportsQuakeML) {
    const location_rec& l = *event_->location;
    const http_answer text = get("/fdsnws/event/1/query?format=text");
    ASSERT_EQ(text.status, 200) << text.body;
    const std::string line = text.body.substr(text.body.find('\n') + 1);
    char expected[200];
    std::snprintf(expected, sizeof expected, "%s|%s|%.5f|%.5f|%.3f|", qkexport::event_key(*event_).c_str(),
                  qkexport::iso_time(l.origin_time).substr(0, 26).c_str(), l.latitude, l.longitude,
                  static_cast<double>(l.depth));
    EXPECT_EQ(line.rfind(expected, 0), 0u) << line;
    char magnitude[32];
    std::snprintf(magnitude, sizeof magnitude, "|Md|%.2f|", static_cast<double>(l.magnitude));
    EXPECT_TRUE(has(line, magnitude)) << line;

    const auto tool = run_program(QUAKREC_EXPORT_TOOL, {"quakeml", event_name, "-o", "tool.xml", "--force"}, run_->path());
    ASSERT_EQ(tool.status, 0) << tool.err;
    const http_answer xml = get("/fdsnws/event/1/query");
    ASSERT_EQ(xml.status, 200);
    EXPECT_EQ(xml.header("Content-Type"), "application/xml");
    EXPECT_EQ(xml.body, read_file(run_->file("tool.xml")));
}

TEST_F(WebOverARun, EventSelectionsKeepOrDropTheEvent) {
    const location_rec& l = *event_->location;
    const std::string origin = qkexport::iso_time(l.origin_time).substr(0, 19);
    const std::string after = qkexport::iso_time(l.origin_time + 1).substr(0, 19);
    const struct {
        std::string query;
        int status;
    } cases[] = {
        {"starttime=1991-03-15&endtime=1991-03-16", 200},
        {"start=" + after, 204},
        {"endtime=" + origin, 204},
        {"minlat=33.5&maxlat=34.5&minlon=-118.5&maxlon=-117.5", 200},
        {"minlatitude=34.5", 204},
        {"latitude=34&longitude=-118&maxradius=0.5", 200},
        {"latitude=36&longitude=-118&maxradius=0.5", 204},
        {"minmag=" + std::to_string(l.magnitude - 0.1), 200},
        {"minmagnitude=" + std::to_string(l.magnitude + 0.1), 204},
        {"magnitudetype=ML&minmag=0", 204},
        {"mindepth=0&maxdepth=20", 200},
        {"maxdepth=1", 204},
        {"eventid=" + url_encoded(qkexport::event_key(*event_)), 200},
        {"eventid=" + std::string(event_name), 200},
        {"eventid=OBSV/M/1", 204},
        {"offset=2", 204},
        {"limit=1&orderby=magnitude-asc", 200},
        {"starttime=2000-01-01&nodata=404", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(get("/fdsnws/event/1/query?format=text&" + c.query).status, c.status);
    }
}

TEST_F(WebOverARun, EachServiceTellsItsVersionAndDescribesItsParameters) {
    const struct {
        std::string service, version;
        std::vector<std::string> parameters;
    } services[] = {{"event", "1.2.0\n", {"starttime", "minlatitude", "maxradius", "eventid", "orderby", "nodata"}},
                    {"station", "1.1.0\n", {"network", "level", "startbefore", "format"}},
                    {"dataselect", "1.1.0\n", {"channel", "quality", "longestonly"}}};
    for (const auto& s : services) {
        SCOPED_TRACE(s.service);
        EXPECT_EQ(get("/fdsnws/" + s.service + "/1/version").body, s.version);
        const http_answer wadl = get("/fdsnws/" + s.service + "/1/application.wadl");
        EXPECT_EQ(wadl.header("Content-Type"), "application/xml");
        for (const std::string& p : s.parameters) EXPECT_TRUE(has(wadl.body, "<param name=\"" + p + "\"")) << p;
        EXPECT_EQ(get("/fdsnws/" + s.service + "/1/catalogs").status, 404);
    }
}

// Each refused the way the FDSN services refuse: 400 and the parameter named.
TEST_F(WebOverARun, BadParametersAreRefusedByName) {
    const struct {
        std::string target;
        std::string named;
    } cases[] = {
        {"/fdsnws/event/1/query?minlat=north", "minlatitude"},
        {"/fdsnws/event/1/query?minlatitude=91", "minlatitude"},
        {"/fdsnws/event/1/query?maxlon=1e2", "maxlongitude"},
        {"/fdsnws/event/1/query?start=1991-02-30", "starttime"},
        {"/fdsnws/event/1/query?endtime=yesterday", "endtime"},
        {"/fdsnws/event/1/query?starttime=1991-03-16&endtime=1991-03-15", "starttime"},
        {"/fdsnws/event/1/query?limit=0", "limit"},
        {"/fdsnws/event/1/query?offset=-1", "offset"},
        {"/fdsnws/event/1/query?orderby=size", "orderby"},
        {"/fdsnws/event/1/query?format=json", "format"},
        {"/fdsnws/event/1/query?nodata=500", "nodata"},
        {"/fdsnws/event/1/query?includearrivals=maybe", "includearrivals"},
        {"/fdsnws/event/1/query?catalog=ISC", "catalog"},
        {"/fdsnws/event/1/query?minmag=1&minmagnitude=2", "minmagnitude"},
        {"/fdsnws/event/1/query?minlat=1&minlat=2", "minlat"},
        {"/fdsnws/event/1/query?minlat", "minlat"},
        {"/fdsnws/event/1/query?minlat=%zz", "'%'"},
        {"/fdsnws/station/1/query?level=everything", "level"},
        {"/fdsnws/station/1/query?network=O%26B", "network"},
        {"/fdsnws/station/1/query?level=response&format=text", "level"},
        {"/fdsnws/dataselect/1/query?starttime=1991-03-15T12:00:00", "endtime"},
        {"/fdsnws/dataselect/1/query?endtime=1991-03-15T12:00:00", "starttime"},
        {"/fdsnws/dataselect/1/query?start=1991-03-15&end=1991-03-16&quality=X", "quality"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const http_answer a = get(c.target);
        EXPECT_EQ(a.status, 400);
        EXPECT_EQ(a.body.rfind("Error 400: Bad Request\n\n", 0), 0u) << a.body;
        EXPECT_TRUE(has(a.body.substr(0, a.body.find("\n\nUsage")), c.named)) << a.body;
    }
}

// No path a request names reaches the file system: only the index's files are served.
TEST_F(WebOverARun, PathsOutsideTheIndexAreRefused) {
    const std::string control = read_file(run_->file("QUAKREC.INP"));
    for (const std::string target :
         {"/files/../QUAKREC.INP", "/files/%2e%2e/QUAKREC.INP", "/files/..%2fQUAKREC.INP", "/files/%2E%2E%2FQUAKREC.INP",
          "/files/%252e%252e%252fQUAKREC.INP", "/files/%2e%2e%5cQUAKREC.INP", "/files/./91031500.WVM", "/files//etc/passwd", "/files/%2fetc%2fpasswd",
          "/files/..\\QUAKREC.INP", "/files/QUAKREC.INP", "/files/STATION.@@@", "/files/INDEX.@@@",
          "/../../etc/passwd", "/events/../QUAKREC.INP", "/files/91031500.WVM/"}) {
        SCOPED_TRACE(target);
        const http_answer a = get(target);
        EXPECT_TRUE(a.status == 400 || a.status == 404) << a.status;
        EXPECT_FALSE(has(a.body, "root:")) << a.body;
        EXPECT_FALSE(has(a.body, control.substr(0, 20)));
    }
    EXPECT_EQ(get("/files/91031500.WVM").body, read_file(run_->file(event_name)));
}

TEST_F(WebOverARun, DownloadsAreTheBytesOfTheOfflineTools) {
    for (const std::string command : {"mseed", "quakeml", "plot"}) {
        SCOPED_TRACE(command);
        const std::string extension = command == "mseed" ? ".mseed" : command == "plot" ? ".png" : ".xml";
        const auto made =
            run_program(QUAKREC_EXPORT_TOOL, {command, event_name, "-o", "tool" + extension, "--force"}, run_->path());
        ASSERT_EQ(made.status, 0) << made.err;
        const http_answer a = get("/files/" + std::string(event_name) + extension);
        ASSERT_EQ(a.status, 200);
        EXPECT_EQ(a.body, read_file(run_->file("tool" + extension)));
    }
    const http_answer page = get("/events/" + std::string(event_name));
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(has(page.body, "name=\"viewport\""));
}

TEST_F(WebOverARun, StationServiceListsTheChannelsWhereTheStationFilePutsThem) {
    const http_answer text = get("/fdsnws/station/1/query?level=channel&format=text");
    ASSERT_EQ(text.status, 200);
    int lines = 0;
    for (const qkexport::channel_data& c : event_->channels) {
        char line[160];
        std::snprintf(line, sizeof line, "\n%s|%s||%s|%.6f|%.6f|", c.codes.network.c_str(), c.codes.station.c_str(),
                      c.codes.channel.c_str(), c.station.latitude, c.station.longitude);
        EXPECT_TRUE(has(text.body, line)) << line;
        ++lines;
    }
    EXPECT_EQ(lines, 16);
    EXPECT_EQ(get("/fdsnws/station/1/query?station=ALDR&level=network&format=text").body,
              "#Network|Description|StartTime|EndTime|TotalStations\nOB||1991-03-15T12:00:00.000000||1\n");
    EXPECT_EQ(get("/fdsnws/station/1/query?station=NONE").status, 204);
    EXPECT_EQ(get("/fdsnws/station/1/query?minlat=80").status, 204);

    const std::string xmllint = testing_support::find_program("xmllint");
    if (xmllint.empty()) GTEST_SKIP() << "xmllint is not installed (scripts/install-deps.sh installs it)";
    for (const std::string level : {"network", "station", "channel", "response"}) {
        SCOPED_TRACE(level);
        const http_answer xml = get("/fdsnws/station/1/query?level=" + level);
        ASSERT_EQ(xml.status, 200);
        testing_support::write_file(run_->file("stations.xml"), xml.body);
        const auto valid = run_program(
            xmllint, {"--noout", "--schema", std::string(QUAKREC_STANDARDS) + "/fdsn-station-1.2.xsd", "stations.xml"},
            run_->path());
        EXPECT_EQ(valid.status, 0) << valid.out << valid.err;
    }
}

// A window inside the event file gives its samples; one beyond it those of the
// archive; GET and POST the same.
TEST_F(WebOverARun, DataselectCutsAnyWindowFromTheEventFileOrTheArchive) {
    const qkexport::channel_data& channel = event_->channels.front();
    const qkexport::trace_run& run = channel.runs.front();
    const double from = run.grid_start() + 2.0, to = from + 5.0;
    const std::string window = "&starttime=" + qkexport::iso_time(from).substr(0, 26) +
                               "&endtime=" + qkexport::iso_time(to).substr(0, 26);
    const http_answer get_answer = get("/fdsnws/dataselect/1/query?net=" + channel.codes.network +
                                       "&sta=" + channel.codes.station + "&loc=--&cha=" + channel.codes.channel + window);
    ASSERT_EQ(get_answer.status, 200) << get_answer.body;
    EXPECT_EQ(get_answer.header("Content-Type"), "application/vnd.fdsn.mseed");
    const auto streams = decode(get_answer.body);
    ASSERT_EQ(streams.size(), 1u);
    const auto& [start, samples] = streams.begin()->second;
    EXPECT_NEAR(start, from, 1e-4);
    const size_t first = static_cast<size_t>(std::lround(2.0 * run.rate));
    ASSERT_EQ(samples.size(), static_cast<size_t>(std::lround(5.0 * run.rate)) + 1);
    EXPECT_TRUE(std::equal(samples.begin(), samples.end(), run.samples.begin() + static_cast<long>(first)));

    const std::string body = "quality=B\n" + channel.codes.network + " " + channel.codes.station + " -- " +
                             channel.codes.channel + " " + qkexport::iso_time(from).substr(0, 26) + " " +
                             qkexport::iso_time(to).substr(0, 26) + "\n";
    EXPECT_EQ(http_post(tool_->port(), "/fdsnws/dataselect/1/query", body).body, get_answer.body);

    // The first seconds of the run, long before the event file begins.
    const http_answer early = get("/fdsnws/dataselect/1/query?sta=" + channel.codes.station +
                                  "&starttime=1991-03-15T12:00:01&endtime=1991-03-15T12:00:11");
    ASSERT_EQ(early.status, 200);
    const auto archived = decode(early.body);
    ASSERT_EQ(archived.size(), 1u);
    EXPECT_NEAR(archived.begin()->second.first, 669038401.0, 0.011);  // 1991-03-15T12:00:01
    EXPECT_EQ(archived.begin()->second.second.size(), static_cast<size_t>(std::lround(10 * run.rate)) + 1);
    EXPECT_EQ(get("/fdsnws/dataselect/1/query?starttime=1992-01-01&endtime=1992-01-02").status, 204);
}

TEST(WebAccess, BeyondTheLoopbackNeedsATokenThatEveryRequestCarries) {
    testing_support::scratch_directory dir;
    const auto refused = run_program(QUAKREC_WEB_TOOL, {".", "--listen", "0.0.0.0:0"}, dir.path());
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(has(refused.err, "--access")) << refused.err;

    const std::string token = "s3cret-token-for-tests";
    testing_support::write_file(dir.file("token"), token + "\n");
    web_tool tool(QUAKREC_WEB_TOOL, {dir.path(), "--access", dir.file("token")});
    ASSERT_NE(tool.port(), 0) << tool.output();
    const std::string target = "/fdsnws/event/1/version";
    EXPECT_EQ(http_get(tool.port(), target).status, 401);
    EXPECT_EQ(http_get(tool.port(), target, {"Authorization: Bearer s3cret-token-for-tesTS"}).status, 403);
    EXPECT_EQ(http_get(tool.port(), target, {"Authorization: Bearer " + token}).status, 200);
    EXPECT_EQ(http_get(tool.port(), target, {"Cookie: quakrec_token=wrong"}).status, 403);
    const http_answer first = http_get(tool.port(), target + "?token=" + token);
    ASSERT_EQ(first.status, 200);
    const std::string cookie = first.header("Set-Cookie");
    ASSERT_EQ(cookie.rfind("quakrec_token=" + token + ";", 0), 0u) << cookie;
    EXPECT_EQ(http_get(tool.port(), target, {"Cookie: other=1; " + cookie.substr(0, cookie.find(';'))}).status, 200);
}

// The port the recorder's web (or other) server reported in the log, 0 until it has.
uint16_t logged_port(const std::string& directory, const std::string& server = "web") {
    const std::string log = read_file(directory + "/910315.LOG");
    const std::string mark = server + ": listening on 127.0.0.1:";
    const size_t at = log.find(mark);
    return at == std::string::npos ? 0 : static_cast<uint16_t>(std::atoi(log.c_str() + at + mark.size()));
}

double maximum_cycle_time(const std::string& out) {
    const size_t at = out.find("Maximum time               = ");
    return at == std::string::npos ? -1 : std::atof(out.c_str() + at + 29);
}

template <typename Condition>
bool wait_until(Condition condition, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The grey levels of a PNG, row by row; empty when it is none.
std::vector<uint8_t> png_pixels(const std::string& bytes, png_uint_32& width, png_uint_32& height) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    std::vector<uint8_t> pixels;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return pixels;
    image.format = PNG_FORMAT_GRAY;
    pixels.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) pixels.clear();
    width = image.width;
    height = image.height;
    return pixels;
}

// The pixel rows in which two pictures differ.
std::vector<int> rows_that_differ(const std::string& a, const std::string& b) {
    png_uint_32 wa = 0, ha = 0, wb = 0, hb = 0;
    const auto pa = png_pixels(a, wa, ha), pb = png_pixels(b, wb, hb);
    if (pa.empty() || wa != wb || ha != hb || pa.size() != pb.size()) return {-1};
    std::vector<int> rows;
    for (png_uint_32 y = 0; y < ha; ++y)
        if (!std::equal(pa.begin() + y * wa, pa.begin() + (y + 1) * wa, pb.begin() + y * wa)) rows.push_back(static_cast<int>(y));
    return rows;
}

// The uptime of the second status line, its 8 pixel rows from 18, goes on
// while the help screen stands.
bool only_the_uptime_differs(const std::string& a, const std::string& b) {
    const std::vector<int> rows = rows_that_differ(a, b);
    return std::all_of(rows.begin(), rows.end(), [](int row) { return row >= 18 && row < 26; });
}

// Headless Chromium (Debian's chromium) on a page: what its DOM holds once
// the page's scripts have run for a few seconds, and a screenshot of it kept
// in the build's test artefacts as NAME.png, at a desktop's or a phone's size.
class browser {
public:
    // Run in directory, with a profile of its own there.
    explicit browser(std::string directory) : directory_(std::move(directory)) {}
    static std::string program() { return testing_support::find_program("chromium"); }

    std::string dom(uint16_t port, const std::string& path) const {
        return run({"--dump-dom", url(port, path)}).out;
    }
    // The DOM once it shows what shown looks for, or the last one dumped: a
    // loaded machine may give the browser too few turns for the page's scripts.
    template <typename Shown>
    std::string dom_showing(uint16_t port, const std::string& path, Shown shown, double seconds) const {
        std::string last;
        wait_until([&] { return shown(last = dom(port, path)); }, seconds);
        return last;
    }
    void screenshot(uint16_t port, const std::string& path, const std::string& name, bool phone) const {
        const std::string directory = QUAKREC_TEST_ARTEFACTS;
        std::filesystem::create_directories(directory);
        run({"--window-size=" + std::string(phone ? "390,844" : "1200,1000"),
             "--screenshot=" + directory + "/" + name + ".png", url(port, path)});
    }

private:
    static std::string url(uint16_t port, const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
    testing_support::run_result run(std::vector<std::string> args) const {
        // No sandbox: it needs more than a test may have.
        std::vector<std::string> all = {"--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                                        "--no-first-run", "--user-data-dir=" + directory_ + "/chromium",
                                        "--virtual-time-budget=4000"};
        all.insert(all.end(), args.begin(), args.end());
        return run_program(program(), all, directory_);
    }
    std::string directory_;
};

// With --refine the event service writes the refined origin as quakrec-export
// quakeml --refine does, the text line and the lists take it as the preferred
// origin, and the event page shows it beside the recorder's own.
TEST_F(WebOverARun, WithRefiningTheServiceAndThePagesGiveTheRefinedOrigin) {
    const web_tool refining(QUAKREC_WEB_TOOL, {run_->path(), "--refine"});
    ASSERT_NE(refining.port(), 0) << refining.output();
    const qkexport::refined_origin refined = qkexport::refine_event(*event_, {vm_halfspace(6.5), {}});
    ASSERT_TRUE(refined.converged);

    const auto tool = run_program(QUAKREC_EXPORT_TOOL, {"quakeml", event_name, "--refine", "-o", "refined.xml", "--force"},
                                  run_->path());
    ASSERT_EQ(tool.status, 0) << tool.err;
    const std::string exported = read_file(run_->file("refined.xml"));
    ASSERT_TRUE(has(exported, "/origin/refined</preferredOriginID>"));
    const http_answer xml = http_get(refining.port(), "/fdsnws/event/1/query");
    ASSERT_EQ(xml.status, 200);
    EXPECT_EQ(xml.body, exported);
    // Asked again, from what was made the first time.
    EXPECT_EQ(http_get(refining.port(), "/fdsnws/event/1/query?eventid=" + std::string(event_name)).body, exported);
    EXPECT_EQ(http_get(refining.port(), "/files/" + std::string(event_name) + ".xml").body, exported);
    const std::string xmllint = testing_support::find_program("xmllint");
    if (!xmllint.empty()) {
        testing_support::write_file(run_->file("served.xml"), xml.body);
        const auto valid = run_program(
            xmllint, {"--noout", "--schema", std::string(QUAKREC_STANDARDS) + "/QuakeML-1.2.xsd", "served.xml"}, run_->path());
        EXPECT_EQ(valid.status, 0) << valid.out << valid.err;
    }

    const std::string text = http_get(refining.port(), "/fdsnws/event/1/query?format=text").body;
    char expected[200];
    std::snprintf(expected, sizeof expected, "%s|%s|%.5f|%.5f|%.3f|", qkexport::event_key(*event_).c_str(),
                  qkexport::iso_time(refined.origin_time).substr(0, 26).c_str(), refined.latitude, refined.longitude,
                  refined.depth);
    EXPECT_EQ(text.substr(text.find('\n') + 1).rfind(expected, 0), 0u) << text;

    const auto list = nlohmann::json::parse(http_get(refining.port(), "/api/events").body);
    ASSERT_EQ(list.size(), 1u);
    const auto& r = list[0].at("refined");
    EXPECT_TRUE(r.at("converged").get<bool>());
    EXPECT_NEAR(r.at("latitude").get<double>(), refined.latitude, 1e-5);
    EXPECT_NEAR(r.at("longitude").get<double>(), refined.longitude, 1e-5);
    EXPECT_NEAR(r.at("depth").get<double>(), refined.depth, 1e-3);
    EXPECT_NEAR(r.at("rms").get<double>(), refined.solution.rms, 1e-3);
    EXPECT_NEAR(list[0].at("latitude").get<double>(), event_->location->latitude, 1e-5);
    EXPECT_FALSE(nlohmann::json::parse(get("/api/events").body)[0].contains("refined"));

    if (browser::program().empty()) GTEST_SKIP() << "chromium is not installed; run scripts/install-deps.sh";
    const browser chromium(run_->path());
    const std::string page = chromium.dom_showing(
        refining.port(), "/events/" + std::string(event_name), [](const std::string& d) { return has(d, "Refined: "); }, 30);
    char position[64];
    std::snprintf(position, sizeof position, "%.3f N %.3f E", refined.latitude, refined.longitude);
    EXPECT_TRUE(has(page, "Refined: " + qkexport::iso_time(refined.origin_time).substr(0, 19))) << page;
    EXPECT_TRUE(has(page, position)) << page;
    std::snprintf(position, sizeof position, "%.3f N %.3f E", event_->location->latitude, event_->location->longitude);
    EXPECT_TRUE(has(page, position)) << page;
    const std::string events = chromium.dom_showing(
        refining.port(), "/events", [](const std::string& d) { return has(d, "id=\"event-"); }, 30);
    std::snprintf(position, sizeof position, "%.3f, %.3f, %.1f km", refined.latitude, refined.longitude, refined.depth);
    EXPECT_TRUE(has(events, position)) << events;
}

// With refining, the event service selects by the refined origin that its
// QuakeML prefers: limits that lie between the recorder's origin and the
// refined one take the event in with refining and leave it out without.
TEST_F(WebOverARun, WithRefiningTheServiceSelectsByThePreferredOrigin) {
    const web_tool refining(QUAKREC_WEB_TOOL, {run_->path(), "--refine"});
    ASSERT_NE(refining.port(), 0) << refining.output();
    const qkexport::refined_origin refined = qkexport::refine_event(*event_, {vm_halfspace(6.5), {}});
    ASSERT_TRUE(refined.converged);
    const location_rec& l = *event_->location;
    // A lower or upper limit halfway between the two, on the refined one's side.
    const auto between = [](const char* low, const char* high, double recorder, double preferred, int decimals) {
        char text[96];
        std::snprintf(text, sizeof text, "%s=%.*f", preferred > recorder ? low : high, decimals, (recorder + preferred) / 2);
        return std::string(text);
    };
    ASSERT_GT(std::fabs(refined.depth - l.depth), 0.01);
    ASSERT_GT(std::fabs(refined.origin_time - l.origin_time), 0.002);
    const std::string middle_time = qkexport::iso_time((l.origin_time + refined.origin_time) / 2).substr(0, 23);
    const std::string limits[] = {
        between("minlatitude", "maxlatitude", l.latitude, refined.latitude, 6),
        between("minlongitude", "maxlongitude", l.longitude, refined.longitude, 6),
        between("mindepth", "maxdepth", l.depth, refined.depth, 4),
        (refined.origin_time > l.origin_time ? "starttime=" : "endtime=") + middle_time,
    };
    for (const std::string& limit : limits) {
        SCOPED_TRACE(limit);
        EXPECT_EQ(http_get(refining.port(), "/fdsnws/event/1/query?format=text&" + limit).status, 200);
        EXPECT_EQ(get("/fdsnws/event/1/query?format=text&" + limit).status, 204);
    }
}

// Magnitude limits test the magnitude a query names (Md or the refined ML),
// else the preferred one; orderby=magnitude orders by the preferred one.
TEST(WebOverQuakesWithResponses, MagnitudeLimitsTestTheNamedOrThePreferredMagnitude) {
    session_setup setup;
    setup.scenario = "start 1991-03-15T12:00:00\nend +500\nnoise 20\nquake +30 34.00 -118.00 8.0 2.5\n"
                     "quake +180 33.90 -118.10 6.0 1.9\nquake +330 34.05 -117.90 10.0 2.2\n";
    setup.files = {{"stations.xml", e2e::demo_station_xml()}};
    setup.platform_extra = e2e::sixteen_bit_board;
    const session_run run(setup);
    ASSERT_EQ(run.result().status, 0) << run.result().err;
    const web_tool refining(QUAKREC_WEB_TOOL, {run.path(), "--refine", "--stationxml", run.file("stations.xml")});
    ASSERT_NE(refining.port(), 0) << refining.output();

    // Each file's names, Md and ML, and the one its QuakeML prefers.
    struct magnitudes {
        std::string name;
        std::optional<double> md, ml, preferred;
    };
    std::vector<magnitudes> events;
    const qkexport::refine_options options{vm_halfspace(6.5), qkexport::read_stationxml(run.file("stations.xml"))};
    for (const std::string& file : qkexport::event_files(run.path())) {
        const qkexport::event_data event = qkexport::load_event(file);
        const qkexport::refined_origin refined = qkexport::refine_event(event, options);
        magnitudes m;
        m.name = event.name;
        if (event.has_magnitude()) m.md = event.location->magnitude;
        if (refined.magnitude.known) m.ml = refined.magnitude.magnitude;
        const auto choice = qkexport::preferred_of(event.located(), event.has_magnitude(), &refined);
        m.preferred = choice.magnitude == qkexport::preferred_magnitude::md   ? m.md
                      : choice.magnitude == qkexport::preferred_magnitude::ml ? m.ml
                                                                              : std::nullopt;
        events.push_back(m);
    }
    ASSERT_EQ(events.size(), 3U);
    // The names the service lists for a query, in its order.
    const auto listed = [&](const std::string& query) {
        std::vector<std::string> names;
        const http_answer answer = http_get(refining.port(), "/fdsnws/event/1/query?format=text&" + query);
        std::istringstream lines(answer.status == 200 ? answer.body : "");
        std::string line;
        std::getline(lines, line);
        while (std::getline(lines, line)) {
            // The file's name is the ContributorID, the ninth field.
            std::istringstream fields(line);
            std::string field;
            for (int i = 0; i < 9; ++i) std::getline(fields, field, '|');
            names.push_back(field);
        }
        return names;
    };
    // The names whose magnitude of a kind reaches 2.1, by name.
    const auto reaching = [&](std::optional<double> magnitudes::*kind) {
        std::vector<std::string> names;
        for (const magnitudes& m : events)
            if (m.*kind && *(m.*kind) >= 2.1) names.push_back(m.name);
        return names;
    };
    const auto sorted = [](std::vector<std::string> names) {
        std::sort(names.begin(), names.end());
        return names;
    };
    ASSERT_FALSE(reaching(&magnitudes::ml).empty());
    EXPECT_EQ(sorted(listed("magnitudetype=ML&minmagnitude=2.1")), reaching(&magnitudes::ml));
    EXPECT_EQ(sorted(listed("magnitudetype=md&minmagnitude=2.1")), reaching(&magnitudes::md));
    EXPECT_EQ(sorted(listed("minmagnitude=2.1")), reaching(&magnitudes::preferred));
    std::vector<magnitudes> ascending = events;
    std::stable_sort(ascending.begin(), ascending.end(), [](const magnitudes& a, const magnitudes& b) {
        return a.preferred.value_or(-1e30) < b.preferred.value_or(-1e30);
    });
    std::vector<std::string> expected;
    for (const magnitudes& m : ascending) expected.push_back(m.name);
    EXPECT_EQ(listed("orderby=magnitude-asc"), expected);
}

// A file's refined origin is made again only when its size or time changes:
// bytes changed under the same size and time still give the origin made first.
TEST_F(WebOverARun, RefinedOriginsAreMadeAgainOnlyWhenTheFileChanges) {
    const testing_support::scratch_directory folder;
    const std::string file = folder.file(event_name);
    std::filesystem::copy_file(run_->file(event_name), file);
    const web_tool refining(QUAKREC_WEB_TOOL, {folder.path(), "--refine"});
    ASSERT_NE(refining.port(), 0) << refining.output();
    const auto refined = [&] {
        const auto list = nlohmann::json::parse(http_get(refining.port(), "/api/events").body);
        return list.size() == 1 && list[0].contains("refined") ? list[0].at("refined").dump() : std::string();
    };
    const std::string first = refined();
    ASSERT_FALSE(first.empty());
    const auto time = std::filesystem::last_write_time(file);
    testing_support::write_file(file, std::string(std::filesystem::file_size(file), '\0'));
    std::filesystem::last_write_time(file, time);
    EXPECT_EQ(refined(), first);
    std::filesystem::last_write_time(file, time + std::chrono::seconds(1));
    EXPECT_EQ(refined(), "");
}

// The status page shows the recorder's screen, the picture of its own
// snapshot (the help screen, which stands still but for the uptime) and its
// status lines as text; the event list gains the
// event and its epicentre on the map while the quake is recorded; the event
// page links the downloads, which are the bytes of the offline tools.
TEST(WebInTheBrowser, PagesFollowTheRecorder) {
    ASSERT_FALSE(browser::program().empty()) << "chromium is not installed; run scripts/install-deps.sh";
    session_setup setup = one_quake();
    // Half a minute of wall time: long enough for the browser's turns after the event.
    setup.scenario = "start 1991-03-15T12:00:00\nend +300\nnoise 20\nquake 1991-03-15T12:01:00.0 34.00 -118.00 8.0 2.0\n";
    setup.platform_extra = "[board]\npacing = 10\n[web]\nlisten = 127.0.0.1:0\n";
    setup.keys = "20 F1\n22 snapshot help.png\n";
    std::vector<std::string> failures;
    const auto fail = [&](const std::string& what) { failures.push_back(what); };
    std::string before, status_dom, screen;
    setup.while_running = [&](int, const std::string& directory) {
        const browser chromium(directory);
        uint16_t port = 0;
        if (!wait_until([&] { return (port = logged_port(directory)) != 0; }, 30)) return fail("no port in the log");
        before = chromium.dom(port, "/events");
        chromium.screenshot(port, "/events", "events-before", false);
        if (!wait_until([&] { return testing_support::file_exists(directory + "/help.png"); }, 30))
            return fail("no snapshot of the help screen");
        // A copy of the screen is shared once a second: wait for the help screen's.
        const std::string help = read_file(directory + "/help.png");
        wait_until([&] { return only_the_uptime_differs(screen = http_get(port, "/api/screen.png").body, help); }, 30);
        status_dom = chromium.dom_showing(
            port, "/", [](const std::string& d) { return has(d, "QUAKREC201 F1=help") && has(d, "data-width=\"720\""); },
            30);
        chromium.screenshot(port, "/", "status", false);
        chromium.screenshot(port, "/", "status-phone", true);
        if (!wait_until([&] { return has(http_get(port, "/api/map.svg").body, "data-event=\"91031500.WVM\""); }, 60))
            return fail("the event was not located while the recorder ran");
        const std::string after = chromium.dom(port, "/events");
        chromium.screenshot(port, "/events", "events-after", false);
        chromium.screenshot(port, "/events", "events-phone", true);
        if (!has(after, "id=\"event-91031500.WVM\"")) fail("the event list did not gain the event:\n" + after);
        if (!has(after, "class=\"epicentre\" data-event=\"91031500.WVM\"")) fail("the map has no point of the event");
        const std::string page = chromium.dom_showing(
            port, "/events/91031500.WVM", [](const std::string& d) { return has(d, "href=\"/files/91031500.WVM.xml\""); },
            30);
        chromium.screenshot(port, "/events/91031500.WVM", "event", false);
        for (const std::string link : {"/files/91031500.WVM\"", "/files/91031500.WVM.mseed\"", "/files/91031500.WVM.xml\""})
            if (!has(page, "href=\"" + link)) fail("the event page does not link " + link);
    };
    const session_run run(setup);
    ASSERT_EQ(run.result().status, 0) << run.result().err;
    for (const std::string& f : failures) ADD_FAILURE() << f;
    EXPECT_FALSE(has(before, "id=\"event-")) << before;
    EXPECT_TRUE(has(status_dom, "data-width=\"720\"")) << status_dom;
    EXPECT_TRUE(has(status_dom, "Recording (screen ")) << status_dom;
    EXPECT_TRUE(only_the_uptime_differs(screen, read_file(run.file("help.png"))))
        << testing::PrintToString(rows_that_differ(screen, read_file(run.file("help.png"))));
    EXPECT_TRUE(has(status_dom, "QUAKREC201 F1=help")) << status_dom;
}

// The live traces' page learns where the SeedLink server listens, on the port
// it was given by the system, and gains a mark at the event's declaration.
TEST(WebInTheRecorder, LiveTracesHaveTheSeedLinkPortAndAMarkOfEachEvent) {
    session_setup setup = one_quake();
    setup.platform_extra = "[board]\npacing = 10\n[web]\nlisten = 127.0.0.1:0\n[seedlink]\nlisten = 127.0.0.1:0\n";
    std::string before, after;
    uint16_t seedlink = 0;
    setup.while_running = [&](int, const std::string& directory) {
        uint16_t port = 0;
        if (!wait_until([&] { return (port = logged_port(directory)) && (seedlink = logged_port(directory, "seedlink")); }, 30))
            return;
        wait_until([&] { return has(before = http_get(port, "/api/live.json").body, "\"port\""); }, 10);
        wait_until([&] { return has(after = http_get(port, "/api/live.json").body, "\"marks\":[\""); }, 60);
    };
    const session_run run(setup);
    ASSERT_EQ(run.result().status, 0) << run.result().err;
    ASSERT_NE(seedlink, 0) << "no ports in the log";
    const std::string address = "\"seedlink\":{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(seedlink) + "}";
    EXPECT_TRUE(has(before, address + ",\"marks\":[]")) << before;
    // Declared a few seconds after the quake's origin, once its triggers complete it.
    EXPECT_TRUE(has(after, address + ",\"marks\":[\"1991-03-15T12:01:")) << after;
}

// The live page in headless Chromium, driven over the DevTools protocol
// (tests/interop/watch-live-page.mjs): seisplotjs's traces of the recorder's
// own SeedLink server move as records come, the minutes before the page
// opened are fetched from the server's ring, and the quake's declaration is
// marked on them; of a board of 128 channels sixteen are drawn, with a choice
// of the others. Its screenshots are kept with the others.
struct live_board {
    int channels;
    size_t groups;  // of sixteen channels, to choose from
    const char* shots;
};

class LivePage : public ::testing::TestWithParam<live_board> {};

TEST_P(LivePage, TracesMoveAndMarkTheQuake) {
    const live_board& board = GetParam();
    if (browser::program().empty()) GTEST_SKIP() << "chromium is not installed; run scripts/install-deps.sh";
    const std::string node = testing_support::find_program("node");
    if (node.empty()) GTEST_SKIP() << "node is not on PATH; run scripts/install-deps.sh";
    {
        const testing_support::scratch_directory folder;
        const web_tool tool(QUAKREC_WEB_TOOL, {folder.path()});
        ASSERT_NE(tool.port(), 0) << tool.output();
        if (http_get(tool.port(), "/viewer/seisplotjs.mjs").status != 200)
            GTEST_SKIP() << "the waveform viewer is not bundled: run npm ci --prefix web, then cmake again";
    }
    const std::string interop = std::string(QUAKREC_SOURCE_DIR) + "/tests/interop";
    std::vector<std::string> args = testing_support::node_websocket_flags(node);
    args.push_back(interop + "/watch-live-page.mjs");

    session_setup setup = one_quake();
    setup.channels = board.channels;
    setup.files = {{"stations.csv", e2e::station_list(board.channels)}};
    setup.station_file = false;
    setup.before_run = [](const std::string& directory) {
        const auto built = run_program(QUAKREC_STATIONS_TOOL, {"build", "-o", "STATION.@@@", "stations.csv"}, directory);
        EXPECT_EQ(built.status, 0) << built.err;
    };
    // Forty seconds of wall time, the quake a third of the way in: the page
    // has its first records before the quake comes.
    setup.scenario = "start 1991-03-15T12:00:00\nend +400\nnoise 20\nquake 1991-03-15T12:02:00.0 34.00 -118.00 8.0 2.0\n";
    setup.platform_extra = "[board]\npacing = 10\nmultiplexer = " + std::string(board.channels > 16 ? "1" : "none") +
                           "\n[web]\nlisten = 127.0.0.1:0\n[seedlink]\nlisten = 127.0.0.1:0\n";
    testing_support::run_result watched{-1, "", "the recorder's servers did not start"};
    std::string live;
    setup.while_running = [&](int, const std::string& directory) {
        uint16_t port = 0;
        if (!wait_until([&] { return (port = logged_port(directory)) && logged_port(directory, "seedlink"); }, 30)) return;
        std::filesystem::create_directories(QUAKREC_TEST_ARTEFACTS);
        // Half a minute of data before the page opens, for it to fetch from the server's ring.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        args.insert(args.end(), {browser::program(), "http://127.0.0.1:" + std::to_string(port) + "/live", directory,
                                 std::string(QUAKREC_TEST_ARTEFACTS) + "/" + board.shots, "35"});
        watched = run_program(node, args, directory);
        live = http_get(port, "/api/live.json").body;
    };
    const session_run run(setup);
    ASSERT_EQ(run.result().status, 0) << run.result().err;
    ASSERT_EQ(watched.status, 0) << watched.out << watched.err;
    const auto seen = nlohmann::json::parse(watched.out);
    EXPECT_EQ(seen["first"]["viewer"], "loaded");
    EXPECT_EQ(seen["first"]["protocol"], "4.0");
    EXPECT_GT(seen["moved"]["newest"].get<std::string>(), seen["first"]["newest"].get<std::string>());
    EXPECT_GT(seen["marked"]["marks"].get<int>(), 0);
    EXPECT_EQ(seen["marked"]["graphs"].size(), 16u);
    EXPECT_EQ(seen["marked"]["groups"].get<size_t>(), board.groups);
    // The minutes before the page opened came from the ring, from the run's first sample on.
    EXPECT_EQ(seen["marked"]["oldest"], "1991-03-15T12:00:00.000Z");
    EXPECT_TRUE(seen["messages"].empty()) << watched.out;
    // The mark is the declaration the recorder tells the page of.
    EXPECT_TRUE(has(live, "\"marks\":[\"1991-03-15T12:02:")) << live;
}

INSTANTIATE_TEST_SUITE_P(Boards, LivePage,
                         ::testing::Values(live_board{16, 1, "live"}, live_board{128, 8, "live-128"}),
                         [](const auto& info) { return std::to_string(info.param.channels) + "Channels"; });

// Without its bundled viewer (a copy of quakrec-web away from the build
// tree) the live page says so and how to install it.
TEST(WebInTheBrowser, LivePageSaysWhenTheViewerIsNotInstalled) {
    if (browser::program().empty()) GTEST_SKIP() << "chromium is not installed; run scripts/install-deps.sh";
    const testing_support::scratch_directory folder;
    const std::string program = folder.file("quakrec-web");
    std::filesystem::copy_file(QUAKREC_WEB_TOOL, program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
    const web_tool tool(program, {folder.path()});
    ASSERT_NE(tool.port(), 0) << tool.output();
    EXPECT_EQ(http_get(tool.port(), "/viewer/seisplotjs.mjs").status, 404);
    const std::string dom = browser(folder.path()).dom_showing(
        tool.port(), "/live", [](const std::string& d) { return has(d, "data-viewer="); }, 30);
    EXPECT_TRUE(has(dom, "The waveform viewer is not installed")) << dom;
    EXPECT_TRUE(has(dom, "npm ci --prefix web")) << dom;
}

// Beyond the loopback only with a token: without one, or with a file that
// holds none, the recorder does not start and says which setting is missing.
TEST(WebInTheRecorder, BeyondTheLoopbackItDoesNotStartWithoutAToken) {
    const struct {
        std::string settings, message;
    } cases[] = {
        {"[web]\nlisten = 0.0.0.0:0\n", "key web.listen: 0.0.0.0 is beyond the loopback and needs an access token"},
        {"[web]\nlisten = 0.0.0.0:0\naccess = short.txt\n", "key web.access: the access file short.txt holds no token"},
        {"[web]\nlisten = 127.0.0.1:0\naccess = missing.txt\n", "key web.access: the access file missing.txt cannot be read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        session_setup setup = one_quake();
        setup.platform_extra = c.settings;
        setup.files = {{"short.txt", "abc\n"}};
        const session_run run(setup);
        EXPECT_EQ(run.result().status, 2);
        EXPECT_TRUE(has(run.result().err, "quakrec: platform settings PLATFORM.INI, " + c.message)) << run.result().err;
        EXPECT_FALSE(testing_support::file_exists(run.file(event_name)));
    }
}

// seisplotjs's own FDSN clients under node (tests/interop/read-services.mjs)
// read the three services of a running recorder, once its event is located,
// and find the event, the channels and the samples of its file.
TEST(WebInTheRecorder, SeisplotjsClientsReadTheEventStationsAndSamplesOfTheFiles) {
    const std::string interop = std::string(QUAKREC_SOURCE_DIR) + "/tests/interop";
    const std::string node = testing_support::find_program("node");
    ASSERT_FALSE(node.empty()) << "node is not on PATH; run scripts/install-deps.sh";
    ASSERT_TRUE(testing_support::file_exists(interop + "/node_modules/seisplotjs/package.json"))
        << "seisplotjs is not installed: npm ci --prefix tests/interop";

    session_setup setup = one_quake();
    setup.scenario = "start 1991-03-15T12:00:00\nend +300\nnoise 20\nquake 1991-03-15T12:01:00.0 34.00 -118.00 8.0 2.0\n";
    setup.platform_extra = "[board]\npacing = 10\n[web]\nlisten = 127.0.0.1:0\n";
    testing_support::run_result read;
    setup.while_running = [&](int, const std::string& directory) {
        uint16_t port = 0;
        if (!wait_until([&] { return (port = logged_port(directory)) != 0; }, 30)) return;
        if (!wait_until([&] { return has(http_get(port, "/api/map.svg").body, "data-event=\"91031500.WVM\""); }, 60))
            return;
        read = run_program(node, {interop + "/read-services.mjs", std::to_string(port), "1991-03-15T12:01:00",
                                  "1991-03-15T12:01:10"},
                           directory);
    };
    const session_run run(setup);
    ASSERT_EQ(run.result().status, 0) << run.result().err;
    ASSERT_EQ(read.status, 0) << read.out << read.err;
    const auto answer = nlohmann::json::parse(read.out);
    const qkexport::event_data event = qkexport::load_event(run.file(event_name));
    const location_rec& l = *event.location;

    ASSERT_EQ(answer["events"].size(), 1u);
    const auto& quake = answer["events"][0];
    EXPECT_EQ(quake["publicId"], "smi:local/quakrec/" + qkexport::event_key(event) + "/event");
    EXPECT_NEAR(quake["time"].get<double>() / 1000, l.origin_time, 0.001);
    EXPECT_NEAR(quake["latitude"].get<double>(), l.latitude, 1e-9);
    EXPECT_NEAR(quake["longitude"].get<double>(), l.longitude, 1e-9);
    EXPECT_NEAR(quake["depthKm"].get<double>(), l.depth, 1e-4);
    EXPECT_NEAR(quake["magnitude"].get<double>(), l.magnitude, 1e-5);
    EXPECT_EQ(quake["magnitudeType"], "Md");
    EXPECT_EQ(quake["picks"].get<size_t>(), event.arrivals.size());

    ASSERT_EQ(answer["channels"].size(), event.channels.size());
    ASSERT_EQ(answer["traces"].size(), event.channels.size());
    for (const qkexport::channel_data& c : event.channels) {
        SCOPED_TRACE(c.codes.text());
        bool listed = false;
        for (const auto& channel : answer["channels"])
            if (channel["id"] == c.codes.text()) {
                listed = true;
                EXPECT_NEAR(channel["latitude"].get<double>(), c.station.latitude, 1e-6);
                EXPECT_NEAR(channel["longitude"].get<double>(), c.station.longitude, 1e-6);
                EXPECT_EQ(channel["sampleRate"].get<double>(), c.rate());
            }
        EXPECT_TRUE(listed);
        const qkexport::trace_run& samples = c.runs.front();
        for (const auto& trace : answer["traces"]) {
            if (trace["id"] != c.codes.text()) continue;
            const double start = trace["start"].get<double>() / 1000;
            const long offset = std::lround((start - samples.grid_start()) * samples.rate);
            ASSERT_GE(offset, 0);
            const auto values = trace["samples"].get<std::vector<int32_t>>();
            EXPECT_EQ(values.size(), static_cast<size_t>(10 * samples.rate) + 1);
            ASSERT_LE(static_cast<size_t>(offset) + values.size(), samples.samples.size());
            EXPECT_TRUE(std::equal(values.begin(), values.end(), samples.samples.begin() + offset));
        }
    }
}

// While the recorder runs at ten times real time its pages follow it, and a
// storm of bad requests, a header of a megabyte and a thousand connections get
// their answers without touching the recording: it is the byte for byte the
// recording of a run without the web, and no cycle took longer than in it by
// more than a buffer could bear.
// With [refine] on, the recorder's event service holds the refined origin of
// a closed file as quakrec-export quakeml --refine writes it afterwards.
TEST(WebInTheRecorder, WithRefiningTheEventServiceHoldsTheRefinedOrigin) {
    session_setup setup = one_quake();
    setup.platform_extra = "[board]\npacing = 10\n[web]\nlisten = 127.0.0.1:0\n[refine]\nenabled = yes\n";
    std::string served, events;
    std::vector<std::string> failures;
    setup.while_running = [&](int, const std::string& directory) {
        uint16_t port = 0;
        if (!wait_until([&] { return (port = logged_port(directory)) != 0; }, 30))
            return failures.push_back("no port in the log");
        // The location record comes after the file is listed.
        if (!wait_until([&] {
                events = http_get(port, "/api/events").body;
                return has(events, "\"located\":true") && has(events, "\"refined\":");
            }, 60))
            return failures.push_back("the event list has no refined origin of the located event: " + events);
        const http_answer answer = http_get(port, "/fdsnws/event/1/query");
        if (answer.status != 200) failures.push_back("the event service answered " + std::to_string(answer.status) + ": " + answer.body);
        served = answer.body;
    };
    const session_run run(setup);
    ASSERT_EQ(run.result().status, 0) << run.result().err;
    for (const std::string& f : failures) ADD_FAILURE() << f;
    const auto tool = run_program(QUAKREC_EXPORT_TOOL, {"quakeml", event_name, "--refine", "-o", "tool.xml"}, run.path());
    ASSERT_EQ(tool.status, 0) << tool.err;
    EXPECT_TRUE(has(served, "/origin/refined</preferredOriginID>")) << served;
    EXPECT_EQ(served, read_file(run.file("tool.xml")));
    EXPECT_FALSE(has(run.log(), "WARNING")) << run.log();
}

TEST(WebInTheRecorder, FollowsTheRunAndLeavesTheRecordingAsItIs) {
    session_setup quiet = one_quake();
    quiet.platform_extra = "";
    const session_run reference(quiet);
    ASSERT_EQ(reference.result().status, 0) << reference.result().err;

    session_setup setup = one_quake();
    setup.platform_extra = "[board]\npacing = 10\n[web]\nlisten = 127.0.0.1:0\n";
    std::vector<std::string> failures;
    const auto fail = [&](const std::string& what) { failures.push_back(what); };
    setup.while_running = [&](int, const std::string& directory) {
        uint16_t port = 0;
        if (!wait_until([&] { return (port = logged_port(directory)) != 0; }, 30)) return fail("no port in the log");
        if (!wait_until([&] { return has(http_get(port, "/api/status").body, "\"running\":true,\"screen\":2"); }, 10))
            return fail("the status does not follow the screen: " + http_get(port, "/api/status").body);
        const http_answer png = http_get(port, "/api/screen.png");
        if (png.status != 200 || png.body.compare(1, 3, "PNG") != 0 || png.body.compare(16, 8, std::string("\0\0\x02\xd0\0\0\x01\x5c", 8)) != 0)
            fail("the screen is no 720 x 348 PNG");

        for (const std::string target : {"/fdsnws/event/1/query?minlat=x", "/files/..%2fQUAKREC.INP",
                                         "/fdsnws/dataselect/1/query?start=1991-03-15", "/%2e%2e/%2e%2e/etc/passwd"}) {
            const int status = http_get(port, target).status;
            if (status != 400) fail(target + " answered " + std::to_string(status));
        }
        const int big = testing_support::http_exchange(port, "GET / HTTP/1.0\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n").status;
        if (big != 400 && big != 413 && big != 431) fail("a header of a megabyte answered " + std::to_string(big));
        std::vector<int> sockets;
        for (int i = 0; i < 1000; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) break;
            const std::string request = "GET /fdsnws/event/1/query?limit=0 HTTP/1.0\r\n\r\n";
            if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) break;
            sockets.push_back(fd);
        }
        int refused = 0;
        for (int fd : sockets) {
            char head[12] = {};
            timeval timeout{30, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            if (recv(fd, head, sizeof head, MSG_WAITALL) == 12 && std::string(head, 12) == "HTTP/1.1 400") ++refused;
            close(fd);
        }
        if (refused != 1000) fail(std::to_string(refused) + " of 1000 connections got their 400");

        if (!wait_until([&] { return has(http_get(port, "/api/events").body, "\"name\":\"91031500.WVM\""); }, 60))
            fail("the event list did not gain the event");
        if (const std::string live = http_get(port, "/api/live.json").body; !has(live, "\"seedlink\":null"))
            fail("without a SeedLink server the live traces have one: " + live);
        // Once located, it has its epicentre on the map.
        if (!wait_until([&] { return has(http_get(port, "/api/map.svg").body, "data-event=\"91031500.WVM\""); }, 60))
            fail("the map has no epicentre of the event");
    };
    const session_run run(setup);
    ASSERT_EQ(run.result().status, 0) << run.result().err;
    for (const std::string& f : failures) ADD_FAILURE() << f;
    EXPECT_EQ(read_file(run.file(event_name)), read_file(reference.file(event_name)));
    // At ten times real time a buffer of 2.56 s comes every 0.256 s: no cycle came near that.
    const double buffer_seconds = 2.56;
    EXPECT_LT(maximum_cycle_time(run.result().out), buffer_seconds / 10 / 2) << run.result().out;
    EXPECT_FALSE(has(run.log(), "WARNING")) << run.log();
}

}  // namespace

// The SeedLink client behind the board, against the tests' own server on the
// loopback: the packets it frames, what it records compared with the replay
// of the same records, and how it lives through cut connections, late data,
// bad input and a restart.
#include "platform/atlab/seedlink_source.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/atlab/mseed_replay.h"
#include "platform/atlab/seedlink_packet.h"
#include "seedlink_server.h"
#include "test_support.h"

namespace {

using platform::code_format;
using platform::seedlink_settings;
using platform::seedlink_source;
using testing_support::seedlink_test_server;
namespace seedlink = platform::seedlink;

const std::string westmorland = std::string(QUAKREC_SHARED_DATA) + "/westmorland-2020/mseed";
const char* const stations[] = {"BOM", "COA", "CRR", "DRE", "ERR", "FRK", "IMP", "RXH",
                                "SAL", "SGL", "SLV", "SNR", "SWS", "WES", "WMD", "YUH2"};
constexpr uint32_t recorded_samples = 18000;
constexpr hptime_t grid_start = 1601510400008300;  // 2020-10-01 00:00:00.0083, the streams' latest start
const code_format twelve_bit{12, 0, false};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

const std::vector<std::string>& hhz_records() {
    static const std::vector<std::string> records = testing_support::westmorland_records("HHZ");
    return records;
}

// The example's scaling and filter over the sixteen HHZ streams.
template <typename Settings>
Settings with_westmorland_scaling(Settings s) {
    for (const char* station : stations) s.channels.push_back(std::string("CI.") + station + "..HHZ");
    s.auto_scale = true;
    s.noise_level = 40.0;
    s.calibration_seconds = 60.0;
    s.highpass = 2.0;
    return s;
}

seedlink_settings client_of(const seedlink_test_server& server) {
    seedlink_settings s = with_westmorland_scaling(seedlink_settings{});
    s.host = "127.0.0.1";
    s.port = server.port();
    s.end_after = 180.0;
    return s;
}

// The file replay of the same recording, every scan.
const std::vector<int16_t>& replayed_codes() {
    static const std::vector<int16_t> codes = [] {
        platform::mseed_replay_settings r = with_westmorland_scaling(platform::mseed_replay_settings{});
        for (const char* station : stations) r.files.push_back(westmorland + "/CI." + station + ".2020-10-01T00:00.mseed");
        platform::mseed_source replay(r);
        replay.configure(16, 100.0, twelve_bit);
        std::vector<int16_t> out(static_cast<size_t>(recorded_samples) * 16);
        replay.fill(0, recorded_samples, out.data());
        return out;
    }();
    return codes;
}

// Scans first .. first + count - 1, as the board takes them: each piece once it is ready.
std::vector<int16_t> record(seedlink_source& source, uint64_t first, uint32_t count, std::string& report,
                            double patience = 30.0) {
    std::vector<int16_t> out(static_cast<size_t>(count) * 16);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::duration<double>(patience);
    for (uint32_t done = 0; done < count;) {
        const uint32_t piece = std::min<uint32_t>(256, count - done);
        const uint64_t ready = source.scans_ready(first + done + piece, 0.05);
        if (ready < first + done + piece) {
            if (std::chrono::steady_clock::now() > give_up) {
                ADD_FAILURE() << "only " << ready << " scans ready after " << patience << " s";
                break;
            }
            continue;
        }
        source.fill(first + done, piece, out.data() + static_cast<size_t>(done) * 16);
        done += piece;
        report += source.take_report();
    }
    report += source.take_report();
    return out;
}

size_t differing_scans(const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
    size_t n = 0;
    for (size_t k = 0; k * 16 < std::min(a.size(), b.size()); ++k)
        if (!std::equal(a.begin() + static_cast<std::ptrdiff_t>(k * 16), a.begin() + static_cast<std::ptrdiff_t>(k * 16 + 16),
                        b.begin() + static_cast<std::ptrdiff_t>(k * 16)))
            ++n;
    return n;
}

// Every (station, sequence) the server sent, at most once.
void expect_no_packet_twice(const seedlink_test_server& server) {
    std::set<std::pair<std::string, uint64_t>> seen;
    for (const auto& p : server.sent())
        EXPECT_TRUE(seen.insert({p.station, p.sequence}).second) << p.station << " " << p.sequence << " sent twice";
}

TEST(SeedLinkPacket, FramesProtocolThreeAndFourPackets) {
    const std::string record(512, 'r');
    std::string v4 = "SE2D";
    const uint32_t length = 512;
    v4.append(reinterpret_cast<const char*>(&length), 4);
    const uint64_t sequence = 0x0102030405ULL;
    v4.append(reinterpret_cast<const char*>(&sequence), 8);
    v4 += static_cast<char>(6);
    v4 += "CI_BOM" + record;
    std::string huge = v4;
    huge[6] = 0x20;  // 2 MiB of payload
    std::string v4_info = v4;
    v4_info[2] = 'J';
    v4_info[3] = 'I';
    struct {
        int version;
        std::string bytes;
        seedlink::frame_status status;
        uint64_t sequence;
        bool info;
    } cases[] = {
        {3, "SL00002A" + record, seedlink::frame_status::complete, 42, false},
        {3, "SLfffFFF" + record + "SL", seedlink::frame_status::complete, 0xFFFFFF, false},
        {3, "SLINFO *" + record, seedlink::frame_status::complete, 0, true},
        {3, "SL0000", seedlink::frame_status::incomplete, 0, false},
        {3, "SLI", seedlink::frame_status::incomplete, 0, false},
        {3, "SL00G02A" + record, seedlink::frame_status::malformed, 0, false},
        {3, "SLIP", seedlink::frame_status::malformed, 0, false},
        {3, "XX", seedlink::frame_status::malformed, 0, false},
        {3, "ERROR\r\n", seedlink::frame_status::malformed, 0, false},
        {4, v4, seedlink::frame_status::complete, sequence, false},
        {4, v4_info, seedlink::frame_status::complete, sequence, true},
        {4, v4.substr(0, 20), seedlink::frame_status::incomplete, 0, false},
        {4, v4.substr(0, v4.size() - 1), seedlink::frame_status::incomplete, 0, false},
        {4, "SL2D", seedlink::frame_status::malformed, 0, false},
        {4, "SE2d", seedlink::frame_status::malformed, 0, false},
        {4, huge, seedlink::frame_status::malformed, 0, false},
        {4, v4.substr(0, 17) + "CI BOM", seedlink::frame_status::malformed, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes.substr(0, 24));
        const seedlink::packet p =
            seedlink::parse_packet(c.version, reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
        EXPECT_EQ(p.status, c.status) << p.fault;
        if (p.status != seedlink::frame_status::complete) continue;
        EXPECT_EQ(p.sequence, c.sequence);
        EXPECT_EQ(p.info, c.info);
        EXPECT_EQ(p.payload_size, 512u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.payload), 512), record);
        EXPECT_EQ(p.size, c.version == 3 ? 520u : 17u + 6 + 512);
        if (c.version == 4) {
            EXPECT_EQ(p.station, "CI_BOM");
        }
    }
    EXPECT_EQ(seedlink::stream_id("", "HHZ"), "_H_H_Z");
    EXPECT_EQ(seedlink::stream_id("00", "BHN"), "00_B_H_N");
}

// The same record as the server sends it in protocol 4 as miniSEED 2 and 3:
// the same samples, and a miniSEED 3 record with a byte changed is refused.
TEST(SeedLinkPacket, DecodesMiniSeedTwoAndThree) {
    const std::vector<int32_t> counts = {5, -3, 100000, 7, 0, -250000, 12};
    const hptime_t start = grid_start + 120000;
    seedlink_test_server::options o;
    o.v4_format = '3';
    seedlink_test_server server(o);
    server.add_record(testing_support::make_record("CI.BOM..HHZ", start, 100.0, counts));

    // The server's miniSEED 3 form is in its packets: take it off the wire.
    seedlink_settings s;
    s.host = "127.0.0.1";
    s.port = server.port();
    s.channels = {"CI.BOM..HHZ"};
    s.latency = 0.5;
    {
        seedlink_source source(s);
        EXPECT_NEAR(source.start_time(), static_cast<double>(start) / 1e6, 1e-6);
        source.configure(1, 100.0, code_format{16, 2, false});
        ASSERT_GE(source.scans_ready(counts.size(), 2.0), counts.size());
        std::vector<int16_t> out(counts.size());
        source.fill(0, static_cast<uint32_t>(counts.size()), out.data());
        const code_format sixteen_bit{16, 2, false};
        for (size_t i = 0; i < counts.size(); ++i) EXPECT_EQ(out[i], sixteen_bit.clip(counts[i])) << i;
    }

    const std::string m2 = testing_support::make_record("CI.BOM..HHZ", start, 100.0, counts);
    platform::seedlink_record r;
    ASSERT_EQ(platform::decode_seedlink_payload('2', reinterpret_cast<const uint8_t*>(m2.data()), m2.size(), r), "");
    EXPECT_EQ(r.stream, "CI.BOM..HHZ");
    EXPECT_EQ(r.start, start);
    EXPECT_EQ(r.samples, std::vector<double>(counts.begin(), counts.end()));
    EXPECT_NE(platform::decode_seedlink_payload('2', reinterpret_cast<const uint8_t*>(m2.data()), 40, r), "");
    EXPECT_NE(platform::decode_seedlink_payload('J', reinterpret_cast<const uint8_t*>(m2.data()), m2.size(), r), "");
}

struct feed_case {
    const char* name;
    int version;
    char v4_format;
    const char* protocol;
};

class SeedLinkFeed : public ::testing::TestWithParam<feed_case> {};

// The whole recording, served at once: every scan the same code as the
// replay's, the same factors, and nothing to report but the connection.
TEST_P(SeedLinkFeed, RecordsWhatTheReplayRecords) {
    seedlink_test_server::options o;
    o.version = GetParam().version;
    o.v4_format = GetParam().v4_format;
    seedlink_test_server server(o);
    for (const std::string& r : hhz_records()) server.add_record(r);

    seedlink_source source(client_of(server));
    EXPECT_NEAR(source.start_time(), static_cast<double>(grid_start) / 1e6, 1e-6);
    source.configure(16, 100.0, twelve_bit);
    std::string report;
    const std::vector<int16_t> codes = record(source, 0, recorded_samples, report);
    EXPECT_EQ(differing_scans(codes, replayed_codes()), 0u);
    EXPECT_TRUE(source.ended(recorded_samples));
    EXPECT_FALSE(source.ended(recorded_samples - 1));
    EXPECT_TRUE(has(report, std::string("connected, protocol ") + GetParam().protocol + ", 16 of 16 stations.\n"))
        << report;
    EXPECT_FALSE(has(report, "WARNING")) << report;
    expect_no_packet_twice(server);

    const std::vector<std::string> commands = server.commands();
    auto said = [&](const std::string& line) { return std::find(commands.begin(), commands.end(), "1: " + line) != commands.end(); };
    EXPECT_EQ(said("SLPROTO 4.0"), GetParam().version == 4);
    if (std::string(GetParam().protocol) == "4.0") {
        EXPECT_TRUE(said("STATION CI_YUH2"));
        EXPECT_TRUE(said("SELECT _H_H_Z.?D"));
    } else {
        EXPECT_TRUE(said("STATION YUH2 CI"));
        EXPECT_TRUE(said("SELECT HHZ.D"));
    }
    EXPECT_TRUE(said("DATA"));
    EXPECT_TRUE(said("END"));
}

INSTANTIATE_TEST_SUITE_P(Protocols, SeedLinkFeed,
                         ::testing::Values(feed_case{"V3", 3, '2', "3.1"}, feed_case{"V4MiniSeed2", 4, '2', "4.0"},
                                           feed_case{"V4MiniSeed3", 4, '3', "4.0"}),
                         [](const auto& info) { return std::string(info.param.name); });

// An earthquake whose coda fills most of the calibration minute: the client's
// automatic factor is the replay's, measured on the noise around the
// earthquake (a mean absolute deviation of 100 counts), not on the shaking,
// and every code is the replay's.
TEST(SeedLinkScale, AutomaticFactorIsTheReplaysAroundAnEarthquake) {
    std::mt19937 generator(7);
    std::normal_distribution<double> normal(0.0, 125.0);
    std::vector<int32_t> quake(12000);
    for (size_t i = 0; i < quake.size(); ++i) {
        const double t = static_cast<double>(i) / 100.0;
        const double shaking = t > 2.0 ? 40000.0 * std::exp(-(t - 2.0) / 6.0) * std::sin(2 * M_PI * 3.0 * t) : 0.0;
        quake[i] = static_cast<int32_t>(std::lround(5000.0 + normal(generator) + shaking));
    }
    seedlink_test_server server({});
    std::string file;
    for (size_t first = 0; first < quake.size(); first += 100) {
        const std::vector<int32_t> piece(quake.begin() + static_cast<std::ptrdiff_t>(first),
                                         quake.begin() + static_cast<std::ptrdiff_t>(first + 100));
        const std::string r = testing_support::make_record(
            "XX.QUAKE..HHZ", grid_start + static_cast<hptime_t>(first) * 10000, 100.0, piece);
        server.add_record(r);
        file += r;
    }
    testing_support::scratch_directory dir;
    testing_support::write_file(dir.file("quake.mseed"), file);
    auto scaled = [](auto s) {
        s.channels = {"XX.QUAKE..HHZ"};
        s.auto_scale = true;
        s.noise_level = 20.0;
        return s;
    };
    platform::mseed_replay_settings r = scaled(platform::mseed_replay_settings{});
    r.files = {dir.file("quake.mseed")};
    platform::mseed_source replay(r);
    replay.configure(1, 100.0, twelve_bit);
    std::vector<int16_t> replayed(quake.size());
    replay.fill(0, static_cast<uint32_t>(quake.size()), replayed.data());

    seedlink_settings s = scaled(seedlink_settings{});
    s.host = "127.0.0.1";
    s.port = server.port();
    s.end_after = 120.0;
    seedlink_source source(s);
    source.configure(1, 100.0, twelve_bit);
    ASSERT_GE(source.scans_ready(quake.size(), 10.0), quake.size());
    std::vector<int16_t> recorded(quake.size());
    source.fill(0, static_cast<uint32_t>(quake.size()), recorded.data());
    EXPECT_NEAR(source.channel_scale(0), 20.0 / 100.0, 0.2 * 20.0 / 100.0);
    EXPECT_DOUBLE_EQ(source.channel_scale(0), replay.channel_scale(0));
    EXPECT_TRUE(recorded == replayed);
    EXPECT_FALSE(has(source.take_report(), "WARNING"));
}

// The connection cut once the server's clock passes 00:00:50: with a ring
// that holds everything the client resumes from the next packet of each
// station and records what the replay records; with a ring of 10 s what was
// lost reads as zero volts and is reported as a gap of every stream.
TEST(SeedLinkConnection, ResumesAfterACutWithoutDuplicatesAndReportsWhatWasLost) {
    for (const double ring : {0.0, 10.0}) {
        SCOPED_TRACE(ring);
        seedlink_test_server::options o;
        o.speed = 60.0;
        o.ring_seconds = ring;
        seedlink_test_server server(o);
        for (const std::string& r : hhz_records()) server.add_record(r);
        server.cut(0.3, grid_start + 50000000);

        seedlink_source source(client_of(server));
        source.configure(16, 100.0, twelve_bit);
        std::string report;
        const std::vector<int16_t> codes = record(source, 0, recorded_samples, report);
        expect_no_packet_twice(server);
        EXPECT_EQ(server.connections(), 2);
        EXPECT_TRUE(has(report, "connection lost (closed by the server), connecting again in 1 s.\n")) << report;
        EXPECT_EQ(count_of(report, "connected, protocol 4.0"), 2) << report;
        // The second connection asks each station for the packet after its last.
        int resumed = 0;
        for (const std::string& line : server.commands()) resumed += line.rfind("2: DATA ", 0) == 0;
        EXPECT_EQ(resumed, 16);
        if (ring == 0.0) {
            EXPECT_EQ(differing_scans(codes, replayed_codes()), 0u);
            EXPECT_FALSE(has(report, "WARNING: Gap")) << report;
        } else {
            EXPECT_EQ(count_of(report, "WARNING: Gap in CI."), 16) << report;
            EXPECT_GT(differing_scans(codes, replayed_codes()), 1000u);
            // Zero volts through the hole, on every channel.
            const size_t hole = 75 * 100;
            for (size_t c = 0; c < 16; ++c) EXPECT_EQ(codes[hole * 16 + c], 2048) << stations[c];
        }
    }
}

// A server that sends bytes that are no packets, or nothing at all, or one
// that is not there: each is reported, and the client connects again with a
// growing delay; the board is never held up for longer than the latency.
TEST(SeedLinkConnection, BadServersAreReportedAndTriedAgain) {
    struct {
        const char* name;
        int garbage, silent;
        bool listening;
        const char* reported;
    } cases[] = {
        {"garbage", 1, 0, true, "connection lost (malformed packet: no \"SE\" signature), connecting again in 1 s.\n"},
        {"silent", 0, 5, true, "connection lost (silent for 1 s), connecting again in 1 s.\n"},
        {"absent", 0, 0, false, "cannot connect (Connection refused), trying again in 2 s.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seedlink_test_server::options o;
        o.garbage_connections = c.garbage;
        o.silent_connections = c.silent;
        auto server = std::make_unique<seedlink_test_server>(o);
        for (const std::string& r : hhz_records()) server->add_record(r);
        seedlink_settings s = client_of(*server);
        s.latency = 0.5;
        s.timeout = 1.0;
        s.auto_scale = false;
        if (!c.listening) server.reset();

        seedlink_source source(s);
        source.configure(16, 100.0, twelve_bit);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        std::string report;
        uint64_t ready = 0;
        // Given up on after the latency, the board goes on at the pace of the clock.
        const bool given_up = !c.listening || c.silent > 0;
        auto seen = [&] {
            return has(report, c.reported) && (!given_up || ready > 50) && (!server || server->connections() >= 2);
        };
        while (std::chrono::steady_clock::now() < until && !seen()) {
            ready = source.scans_ready(UINT64_MAX, 0.1);
            report += source.take_report();
        }
        EXPECT_TRUE(has(report, c.reported)) << report;
        if (server) {
            EXPECT_GE(server->connections(), 2);
        }
        if (given_up) {
            EXPECT_GT(ready, 50u) << report;
        }
    }
}

// A server with nothing to send for longer than the time-out that answers
// the INFO ID the client asks after half of it keeps the connection.
TEST(SeedLinkConnection, AQuietServerThatAnswersInfoKeepsTheConnection) {
    seedlink_test_server::options o;
    o.silent_connections = 5;
    o.answer_info = true;
    seedlink_test_server server(o);
    for (const std::string& r : hhz_records()) server.add_record(r);
    seedlink_settings s = client_of(server);
    s.latency = 0.5;
    s.timeout = 1.0;
    s.auto_scale = false;
    seedlink_source source(s);
    source.configure(16, 100.0, twelve_bit);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    std::string report;
    while (std::chrono::steady_clock::now() < until) {
        source.scans_ready(UINT64_MAX, 0.1);
        report += source.take_report();
    }
    EXPECT_FALSE(has(report, "connection lost")) << report;
    EXPECT_EQ(server.connections(), 1);
    int asked = 0;
    for (const std::string& line : server.commands()) asked += line == "1: INFO ID";
    EXPECT_GE(asked, 4);
}

// One station's packets held back: after the latency its channel reads zero
// volts and is reported late; what then arrives for buffers already released
// is dropped and counted, never inserted, and the stream goes on after a gap.
TEST(SeedLinkConnection, LateDataAreFilledReportedAndDroppedWhenTheyCome) {
    seedlink_test_server server({});
    for (const std::string& r : hhz_records()) server.add_record(r);
    server.hold("CI_BOM", true);
    seedlink_settings s = client_of(server);
    s.latency = 0.5;
    s.auto_scale = false;
    s.scale = 0.05;

    seedlink_source source(s);
    source.configure(16, 100.0, twelve_bit);
    std::string report = source.take_report();
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    const uint64_t given_up = source.scans_ready(UINT64_MAX, 0.0);
    ASSERT_GT(given_up, 40u);
    ASSERT_LT(given_up, 200u);
    std::vector<int16_t> early(given_up * 16);
    source.fill(0, static_cast<uint32_t>(given_up), early.data());
    report += source.take_report();
    for (uint64_t k = 0; k < given_up; ++k) EXPECT_EQ(early[k * 16], 2048) << k;
    EXPECT_TRUE(has(report, "WARNING: Data of CI.BOM..HHZ are late at 2020-10-01 00:00:00.008 UTC, filled with zero volts.\n"))
        << report;

    server.hold("CI_BOM", false);
    const std::vector<int16_t> rest = record(source, given_up, 1000, report);
    char dropped[160];
    std::snprintf(dropped, sizeof dropped,
                  "WARNING: %llu samples of CI.BOM..HHZ arrived after their buffers were released, dropped.\n",
                  static_cast<unsigned long long>(given_up));
    EXPECT_TRUE(has(report, dropped)) << report;
    EXPECT_TRUE(has(report, "WARNING: Gap in CI.BOM..HHZ at 2020-10-01 00:00:00.008 UTC")) << report;
    int moving = 0;
    for (size_t k = 500; k < 1000; ++k) moving += rest[k * 16] != 2048;
    EXPECT_GT(moving, 100);
}

// Records the client cannot use are reported and skipped, the stream goes on.
TEST(SeedLinkConnection, BadInputIsReportedAndSkipped) {
    seedlink_test_server::options o;
    o.select_everything = true;
    seedlink_test_server server(o);
    const std::vector<int32_t> ramp = [] {
        std::vector<int32_t> v(100);
        for (int i = 0; i < 100; ++i) v[static_cast<size_t>(i)] = i * 10;
        return v;
    }();
    server.add_record(testing_support::make_record("XX.AAA..HHZ", grid_start, 100.0, ramp));
    server.add_record(testing_support::make_record("XX.AAA..HHE", grid_start, 100.0, ramp));        // no channel carries it
    server.add_record(testing_support::make_record("XX.AAA..HHE", grid_start + 1000000, 100.0, ramp));
    server.add_record(testing_support::make_record("XX.AAA..HHZ", grid_start + 1000000, 50.0, ramp));   // another rate
    server.add_record(testing_support::make_record("XX.AAA..HHZ", grid_start + 500000, 100.0, ramp));   // back by 50 samples
    std::string broken = testing_support::make_record("XX.AAA..HHZ", grid_start + 1500000, 100.0, ramp);
    broken[6] = '#';  // no data quality code: not a record
    server.add_record(broken);
    server.add_record(testing_support::make_record("XX.AAA..HHZ", grid_start + 1500000, 100.0, ramp));

    seedlink_settings s;
    s.host = "127.0.0.1";
    s.port = server.port();
    s.channels = {"XX.AAA..HHZ"};
    s.latency = 0.5;
    seedlink_source source(s);
    source.configure(1, 100.0, code_format{16, 2, false});
    ASSERT_GE(source.scans_ready(250, 3.0), 250u);
    std::vector<int16_t> out(250);
    source.fill(0, 250, out.data());
    const std::string report = source.take_report();
    EXPECT_EQ(count_of(report, "WARNING: SeedLink stream XX.AAA..HHE is carried by no board channel, skipped.\n"), 1)
        << report;
    EXPECT_TRUE(has(report, "WARNING: SeedLink stream XX.AAA..HHZ is sampled at 50 per second, the board at 100 per "
                            "channel: its records are skipped.\n"))
        << report;
    EXPECT_TRUE(has(report, "WARNING: SeedLink stream XX.AAA..HHZ goes back to 2020-10-01 00:00:00.508 UTC, 50 repeated "
                            "samples dropped.\n"))
        << report;
    EXPECT_TRUE(has(report, "WARNING: SeedLink packet 6 of XX_AAA: not a miniSEED record that can be decoded, skipped.\n"))
        << report;
    EXPECT_FALSE(has(report, "Gap")) << report;
    // The first record, the new half of the one that went back, the last record.
    for (int k = 0; k < 250; ++k) {
        const int expected = k < 100 ? k * 10 : k < 150 ? (k - 50) * 10 : (k - 150) * 10;
        EXPECT_EQ(out[static_cast<size_t>(k)], expected) << k;
    }
}

// A run that ends after 90 s leaves a state file; the next run resumes every
// station where the board's data ended, on the same grid, without a gap.
TEST(SeedLinkConnection, RestartResumesFromTheStateFile) {
    testing_support::scratch_directory dir;
    seedlink_test_server server({});
    for (const std::string& r : hhz_records()) server.add_record(r);
    seedlink_settings s = client_of(server);
    s.state_file = dir.file("seedlink.state");
    s.end_after = 90.0;
    std::string report;
    {
        seedlink_source first(s);
        first.configure(16, 100.0, twelve_bit);
        record(first, 0, 9000, report);
    }
    const std::string state = testing_support::read_file(s.state_file);
    EXPECT_TRUE(has(state, "\nend 2020-10-01T00:01:30.008300\n")) << state;
    EXPECT_EQ(count_of(state, "\nCI_"), 16) << state;

    seedlink_source second(s);
    EXPECT_NEAR(second.start_time(), static_cast<double>(grid_start) / 1e6 + 90.0, 1e-6);
    second.configure(16, 100.0, twelve_bit);
    std::string resumed;
    record(second, 0, 9000, resumed);
    EXPECT_TRUE(has(resumed, "data from 2020-10-01 00:01:30.008 UTC on, where the last run's ended.\n")) << resumed;
    EXPECT_FALSE(has(resumed, "WARNING")) << resumed;
    int asked = 0;
    for (const std::string& line : server.commands()) asked += line.rfind("2: DATA ", 0) == 0;
    EXPECT_EQ(asked, 16);
}

}  // namespace

// The recorder's SeedLink server in whole runs of the demo session: read
// over WebSocket by seisplotjs's clients of protocol 3 and 4 (under node,
// tests/interop/read-seedlink.mjs), whose INFO answers hold to the SeedLink
// INFO schema and whose every record libmseed decodes to the codes the
// archive of the same run holds; and clients that send garbage, a megabyte
// without a line end, or come fifty at once (and one more than max_clients),
// none of which delays the recording.
#include <arpa/inet.h>
#include <libmseed.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "session_run.h"
#include "test_support.h"

namespace {

using json = nlohmann::json;
using testing_support::find_program;
using testing_support::mseed_trace;
using testing_support::read_file;
using testing_support::read_mseed_traces;
using testing_support::run_program;

const std::string interop_dir = std::string(QUAKREC_SOURCE_DIR) + "/tests/interop";
const std::string info_schema = std::string(QUAKREC_STANDARDS) + "/seedlink-info.schema.json";
// 1991-03-15 12:00:00, where the demo's data start, in hundredths of a second:
// the first sequence number of every station.
constexpr uint64_t first_sequence = 66903840000ULL;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A plain connection to the server on the loopback.
class connection {
public:
    explicit connection(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~connection() {
        if (fd_ >= 0) ::close(fd_);
    }
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    bool open() const { return fd_ >= 0; }
    // False when the server no longer takes what is sent.
    bool send(const std::string& bytes) {
        size_t done = 0;
        while (fd_ >= 0 && done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return fd_ >= 0;
    }
    // Reads until the text holds `part`, the server closes or the time is up.
    std::string read_until(const std::string& part, double seconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!has(got_, part) && !closed_ && std::chrono::steady_clock::now() < deadline) read_some(20);
        return got_;
    }
    // Reads what has come, waiting at most `milliseconds`.
    void read_some(int milliseconds) {
        pollfd p{fd_, POLLIN, 0};
        if (fd_ < 0 || poll(&p, 1, milliseconds) <= 0) return;
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) closed_ = true;
        else got_.append(chunk, static_cast<size_t>(n));
    }
    bool closed() const { return closed_; }
    const std::string& received() const { return got_; }

private:
    int fd_;
    std::string got_;
    bool closed_ = false;
};

// The samples of every stream of the archive, by stream.
std::map<std::string, std::vector<mseed_trace>> archived(const std::string& directory) {
    std::map<std::string, std::vector<mseed_trace>> traces;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory))
        if (entry.is_regular_file())
            for (mseed_trace& t : read_mseed_traces(entry.path().string())) traces[t.stream].push_back(std::move(t));
    return traces;
}

// Decodes every 512-byte record of the file and compares its samples with
// the archive's at the same time; the number of records that agree.
size_t records_as_archived(const std::string& path, const std::map<std::string, std::vector<mseed_trace>>& archive) {
    const std::string bytes = read_file(path);
    size_t agreeing = 0;
    for (size_t at = 0; at + 512 <= bytes.size(); at += 512) {
        MSRecord* msr = nullptr;
        std::string record = bytes.substr(at, 512);
        if (msr_parse(record.data(), 512, &msr, 512, 1, 0) != MS_NOERROR) {
            ADD_FAILURE() << "record " << at / 512 << " of " << path << " does not decode";
            continue;
        }
        const std::string stream =
            std::string(msr->network) + "." + msr->station + "." + msr->location + "." + msr->channel;
        bool found = false;
        for (const mseed_trace& t : archive.count(stream) ? archive.at(stream) : std::vector<mseed_trace>{}) {
            const auto first = std::llround(static_cast<double>(msr->starttime - t.start) * t.rate / 1e6);
            if (first < 0 || first + msr->numsamples > static_cast<int64_t>(t.samples.size())) continue;
            found = true;
            const auto* samples = static_cast<const int32_t*>(msr->datasamples);
            const std::vector<int32_t> served(samples, samples + msr->numsamples);
            const std::vector<int32_t> kept(t.samples.begin() + first, t.samples.begin() + first + msr->numsamples);
            EXPECT_EQ(served, kept) << stream << " record " << at / 512 << " of " << path;
            agreeing += served == kept;
        }
        EXPECT_TRUE(found) << stream << " record " << at / 512 << " of " << path << " is not in the archive";
        msr_free(&msr);
    }
    return agreeing;
}

TEST(SeedLinkServer, SeisplotjsReadsItOverWebSocketAndEveryRecordDecodesToTheArchivedCodes) {
    const std::string node = find_program("node");
    ASSERT_FALSE(node.empty()) << "node is not on PATH; run scripts/install-deps.sh";
    ASSERT_TRUE(testing_support::file_exists(interop_dir + "/node_modules/seisplotjs/package.json"))
        << "run npm ci --prefix tests/interop";
    std::vector<std::string> args = testing_support::node_websocket_flags(node);
    args.push_back(interop_dir + "/read-seedlink.mjs");
    constexpr int packets = 64;
    e2e::session_setup setup;
    setup.scenario = "start 1991-03-15T12:00:00\nend +90\n";
    setup.platform_extra = "[board]\npacing = 10\n[archive]\ndirectory = archive\n[seedlink]\nlisten = 127.0.0.1:0\n";
    testing_support::run_result read{-1, "", ""};
    setup.while_running = [&](int, const std::string& directory) {
        const int port = e2e::seedlink_server_port(directory, 20.0);
        if (port == 0) return;
        std::vector<std::string> all = args;
        all.insert(all.end(),
                   {std::to_string(port), info_schema, "1991-03-15T12:00:00Z", std::to_string(packets), directory});
        read = run_program(node, all, directory);
    };
    e2e::session_run run(setup);
    ASSERT_EQ(read.status, 0) << read.err << run.log();
    const json got = json::parse(read.out);

    EXPECT_TRUE(has(got.at("hello").get<std::string>(), "SLPROTO:3.1 SLPROTO:4.0")) << got.at("hello");
    for (const auto& [item, answer] : got.at("info").items()) {
        EXPECT_TRUE(answer.at("valid").get<bool>()) << item << ": " << answer.at("faults");
        EXPECT_EQ(answer.at("format"), item == "GAPS" ? "JE" : "JI") << item;
    }
    EXPECT_EQ(got.at("info").at("STATIONS").at("stations"), 16);
    EXPECT_EQ(got.at("info").at("STREAMS").at("streams"), 16);
    EXPECT_EQ(got.at("info").at("GAPS").at("error"), "ARGUMENTS");

    // Both clients start with the ring's oldest packets: every station's
    // numbers from the first on, one by one.
    for (const char* version : {"v3", "v4"}) {
        SCOPED_TRACE(version);
        std::map<std::string, uint64_t> next;
        for (const json& p : got.at(version)) {
            const std::string station = p.at("station");
            const uint64_t sequence = p.at("sequence");
            const uint64_t expected = next.count(station) ? next[station] : first_sequence;
            EXPECT_EQ(sequence, std::string(version) == "v3" ? expected % (1u << 24) : expected) << station;
            next[station] = expected + 1;
            EXPECT_GT(p.at("samples").get<int>(), 0);
        }
        EXPECT_EQ(next.size(), 16u);
    }

    const auto archive = archived(run.file("archive"));
    EXPECT_EQ(records_as_archived(run.file("v3.mseed"), archive), static_cast<size_t>(packets));
    EXPECT_EQ(records_as_archived(run.file("v4.mseed"), archive), static_cast<size_t>(packets));
}

double maximum_cycle_time(const std::string& out) {
    std::smatch m;
    const std::regex line("Maximum time += ([0-9.]+) sec\\.");
    return std::regex_search(out, m, line) ? std::stod(m[1].str()) : -1.0;
}

// A demo session at five times real time with the server, and what the
// clients do while it runs.
e2e::session_setup served_demo(const std::function<void(int port)>& clients) {
    e2e::session_setup setup;
    setup.scenario = "start 1991-03-15T12:00:00\nend +40\n";
    setup.platform_extra = "[board]\npacing = 5\n[seedlink]\nlisten = 127.0.0.1:0\nmax_clients = 50\n";
    setup.while_running = [clients](int, const std::string& directory) {
        const int port = e2e::seedlink_server_port(directory, 20.0);
        ASSERT_NE(port, 0);
        clients(port);
    };
    return setup;
}

TEST(SeedLinkServer, AnswersGarbageRefusesEndlessLinesAndServesFiftyClientsWithoutDelayingTheRecording) {
    e2e::session_run quiet(served_demo([](int) {}));
    ASSERT_EQ(quiet.result().status, 0) << quiet.result().out;

    std::vector<std::string> received;
    std::string garbage_answers, endless_answer, refusal;
    bool endless_closed = false, refused_closed = false;
    e2e::session_run busy(served_demo([&](int port) {
        {
            connection garbage(port);
            garbage.send(std::string("\x01\x02\xff\xfe garbage\r\nHELLO\nNO SUCH COMMAND\r") + std::string(40, '\0') +
                         "\nSLPROTO 4.0\r\nSTATION\r\nBYE\r\n");
            garbage_answers = garbage.read_until("never", 5.0);
        }
        {
            connection endless(port);
            endless.send(std::string(1 << 20, 'A'));
            endless_answer = endless.read_until("never", 10.0);
            endless_closed = endless.closed();
        }
        // The server counts a connection until it has seen this end close it
        // too: give it that moment before filling every place.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::vector<std::unique_ptr<connection>> clients;
        for (int i = 0; i < 50; ++i) {
            clients.push_back(std::make_unique<connection>(port));
            clients.back()->send(i % 2 == 0 ? "HELLO\r\nSTATION * *\r\nSELECT ???.D\r\nDATA\r\nEND\r\n"
                                            : "SLPROTO 4.0\r\nSTATION *\r\nSELECT *\r\nDATA ALL\r\nEND\r\n");
        }
        for (size_t i = 0; i < clients.size(); ++i)
            clients[i]->read_until(i % 2 == 0 ? "OK\r\nOK\r\nOK\r\n" : "OK\r\nOK\r\nOK\r\nOK\r\n", 5.0);
        connection one_more(port);
        refusal = one_more.read_until("never", 5.0);
        refused_closed = one_more.closed();
        // Four seconds of data transfer: about twenty of the recording's.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
        while (std::chrono::steady_clock::now() < until) {
            for (auto& c : clients) c->read_some(0);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        for (auto& c : clients) received.push_back(c->received());
    }));
    ASSERT_EQ(busy.result().status, 0) << busy.result().out;

    const std::string hello = "SeedLink v4.0 (QUAKREC/2.01) :: SLPROTO:3.1 SLPROTO:4.0 CAP TIME\r\nQUAKREC\r\n";
    EXPECT_EQ(garbage_answers, "ERROR\r\n" + hello + "ERROR\r\nERROR\r\nERROR\r\nERROR\r\n");
    EXPECT_EQ(endless_answer, "ERROR\r\n");
    EXPECT_TRUE(endless_closed);
    EXPECT_EQ(refusal, "ERROR LIMIT too many connections, max_clients = 50\r\n");
    EXPECT_TRUE(refused_closed);
    ASSERT_EQ(received.size(), 50u);
    for (size_t i = 0; i < received.size(); ++i) {
        const std::string& r = received[i];
        const std::string signature = i % 2 == 0 ? "SL" : "SE";
        const std::string handshake = i % 2 == 0 ? hello + "OK\r\nOK\r\nOK\r\n" : "OK\r\nOK\r\nOK\r\nOK\r\n";
        EXPECT_EQ(r.substr(0, handshake.size()), handshake) << "client " << i;
        EXPECT_TRUE(has(r, signature)) << "client " << i << " got no packet";
    }
    const std::string log = busy.log();
    EXPECT_TRUE(has(log, "sent a command line longer than 255 characters, closed\n")) << log;
    EXPECT_TRUE(has(log, "WARNING: seedlink: refused 1 connection (the last from 127.0.0.1:")) << log;

    // The clients are served beside the recording, never by it.
    const double without = maximum_cycle_time(quiet.result().out);
    const double with = maximum_cycle_time(busy.result().out);
    ASSERT_GE(without, 0.0) << quiet.result().out;
    EXPECT_LE(with, std::max(4.0 * without, 0.05)) << "without clients " << without;
}

}  // namespace

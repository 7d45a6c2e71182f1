// The webhook in whole runs: a listener on the loopback records what is
// posted to it. A located event brings its three stages in order, each as
// JSON with the facts of its event file; a post that is answered 500, not
// answered or refused at first is reported and tried again until it gets
// through, and the recording goes on.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "event_data.h"
#include "quakeml_export.h"
#include "session_run.h"

namespace {

using e2e::session_run;
using e2e::session_setup;
using json = nlohmann::json;
using testing_support::read_file;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// What the first request gets; every later one is answered 200, but with
// every_500 every one is answered 500.
enum class first_answer { status_500, none, refused, every_500 };

struct request {
    std::string head;  // request line and headers
    std::string body;
};

// An HTTP listener on 127.0.0.1. Bound at once; it accepts only from
// start_listening() on, so that until then a connection is refused.
class http_listener {
public:
    // The port field stays 0 from the zeroed address, so the kernel picks a free port and
    // getsockname reads back which one. Binding already fixes the port, so address() can go into
    // the settings before anyone listens.
    explicit http_listener(first_answer first) : first_(first) {
        socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (bind(socket_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("no loopback port");
        port_ = ntohs(address.sin_port);
    }
    // The serving thread uses the socket and the held connections, so it is stopped and joined
    // before any of them is closed. It is not joinable if start_listening() never ran.
    ~http_listener() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        for (int held : held_) ::close(held);
        ::close(socket_);
    }
    http_listener(const http_listener&) = delete;
    http_listener& operator=(const http_listener&) = delete;

    // Once listen() has returned, the kernel queues connections by itself, so a client can connect
    // even before the thread reaches its first poll.
    void start_listening() {
        if (::listen(socket_, 8) != 0) throw std::runtime_error("cannot listen");
        thread_ = std::thread([this] { serve(); });
    }
    std::string address() const { return "http://127.0.0.1:" + std::to_string(port_) + "/quakes?net=OB"; }
    // Hands out a copy made under the lock, since the serving thread may still be adding requests.
    std::vector<request> requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    // Serves one connection at a time. The request is recorded before the reply is written, so a
    // client that has its answer can rely on the request being in the list.
    void serve() {
        while (!stopping_) {
            pollfd p{socket_, POLLIN, 0};
            // The wait is kept to 20 ms so that the loop soon looks at stopping_ again when nobody
            // connects.
            if (poll(&p, 1, 20) <= 0) continue;
            const int connection = accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            request r = read_request(connection);
            bool first;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Whether this is the first request has to be settled before the push, which makes
                // the list non-empty.
                first = requests_.empty();
                requests_.push_back(std::move(r));
            }
            if (first && first_ == first_answer::none) {
                // The connection is kept open without a reply. Closing it would let the client see
                // an end of stream at once instead of running into its timeout.
                held_.push_back(connection);
                continue;
            }
            const std::string answer = (first && first_ == first_answer::status_500) || first_ == first_answer::every_500
                                           ? "HTTP/1.1 500 Internal Server Error\r\n"
                                           : "HTTP/1.1 200 OK\r\n";
            const std::string reply = answer + "Content-Length: 2\r\nConnection: close\r\n\r\nok";
            if (::write(connection, reply.data(), reply.size()) < 0) ADD_FAILURE() << "no reply sent";
            ::close(connection);
        }
    }

    // Reads until the head and the announced body are in. An end of stream, a read error or five
    // seconds of silence ends the reading early, and whatever came by then is returned.
    static request read_request(int connection) {
        std::string text;
        char chunk[4096];
        // The length is unknown until the blank line after the headers is found; the largest
        // size_t keeps the loop going until then.
        size_t wanted = std::string::npos;
        while (text.size() < wanted) {
            pollfd p{connection, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) break;
            const ssize_t n = ::read(connection, chunk, sizeof chunk);
            if (n <= 0) break;
            text.append(chunk, static_cast<size_t>(n));
            const size_t end = text.find("\r\n\r\n");
            if (end == std::string::npos || wanted != std::string::npos) continue;
            const size_t length = text.find("Content-Length: ");
            // With the blank line at 200 and "Content-Length: 50", 254 bytes are wanted: 200, the
            // 4 of the blank line and 50. A missing header gives npos, which is not below end, and
            // so a body length of 0; the same test ignores a match inside the body. 16 is the
            // length of "Content-Length: ".
            wanted = end + 4 + (length < end ? std::stoul(text.substr(length + 16)) : 0);
        }
        const size_t end = text.find("\r\n\r\n");
        if (end == std::string::npos) return {text, ""};
        // The head keeps the line end of its last header, so a search for a header between two
        // line ends also finds the last one.
        return {text.substr(0, end + 2), text.substr(end + 4)};
    }

    first_answer first_;
    int socket_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    // Touched by the serving thread alone until the destructor has joined it, so it needs no lock.
    std::vector<int> held_;
    std::mutex mutex_;
    std::vector<request> requests_;
};

// A directory whose name JSON must escape.
const std::string quoted = "ev \"q\" x";

// The quake comes 60 s after the start of the data. Drive D is mapped to the quoted directory, so
// the event file's path holds quotation marks. The settings are appended while the [alert] section
// is still open: their first lines belong to it, and they may open further sections after it.
session_setup located_quake(const http_listener& listener, const std::string& settings) {
    session_setup setup;
    setup.scenario = "start 1991-03-15T12:00:00\nend +150\nquake 1991-03-15T12:01:00.0 34.00 -118.00 8.0 2.0\n";
    setup.control_extra = "PathName = \"D:\";";
    setup.directories = {quoted};
    setup.platform_extra = "[drives]\nD = " + quoted + "\n[alert]\nwebhook = " + listener.address() + "\n" + settings;
    return setup;
}

struct webhook_fault {
    const char* name;
    first_answer first;
    const char* warning;  // after "WARNING: webhook: ADDRESS (declared D:91031500.WVM) "
};

class WebhookRun : public ::testing::TestWithParam<webhook_fault> {};

TEST_P(WebhookRun, PostsTheThreeStagesOfALocatedEventAndRetriesTheOneThatFailed) {
    const webhook_fault& fault = GetParam();
    http_listener listener(fault.first);
    if (fault.first != first_answer::refused) listener.start_listening();
    const std::string declared_what = listener.address() + " (declared D:91031500.WVM)";
    // Holds the whole line with its end, so that a warning with anything more behind it does not
    // match.
    const std::string warning = "WARNING: webhook: " + declared_what + " " + fault.warning + "\n";
    // Twenty seconds of data a second, so that the refused post is reported
    // while the run goes on.
    session_setup setup =
        located_quake(listener, "timeout_seconds = 0.5\n[board]\npacing = 20\nextended_buffers = 32\n");
    // For the refused case the listener opens only once the log shows the warning, which proves
    // that the first try met a closed port. After 60 s it opens anyway, so a missing warning shows
    // up in the checks below and not as a hang.
    if (fault.first == first_answer::refused)
        setup.while_running = [&](int, const std::string& directory) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!has(read_file(directory + "/910315.LOG"), warning) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            listener.start_listening();
        };
    session_run run(setup);
    ASSERT_EQ(run.result().status, 0) << run.result().out;
    const std::string log = run.log();
    EXPECT_TRUE(has(log, "Event saved in: D:91031500.WVM")) << log;
    // Only the first try of the first stage fails, so a second warning would mean that a retry or
    // a later stage failed too.
    EXPECT_EQ(occurrences(log, "WARNING: webhook: "), 1u) << log;
    EXPECT_TRUE(has(log, warning)) << log;
    EXPECT_TRUE(has(run.result().out, warning)) << run.result().out;

    const std::string event_file = run.path() + "/" + quoted + "/91031500.WVM";
    const qkexport::event_data event = qkexport::load_event(event_file);
    // The loop below dereferences the location and compares its magnitude, so both must be there
    // before it starts.
    ASSERT_TRUE(event.located());
    ASSERT_TRUE(event.has_magnitude());
    std::vector<request> requests = listener.requests();
    // The failed post, as it was sent the first time.
    if (fault.first != first_answer::refused) {
        ASSERT_FALSE(requests.empty());
        // This has to be a copy, because the erase moves the next request into the front place.
        // The retry must carry the same body as the failed try. With that one removed, three
        // requests remain in every case; a refused try never reached the listener and left none.
        const request failed = requests.front();
        requests.erase(requests.begin());
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(failed.body, requests.front().body);
    }
    ASSERT_EQ(requests.size(), 3u);
    const char* const stages[] = {"declared", "located", "closed"};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(stages[i]);
        const request& r = requests[i];
        // rfind from position 0 can match only at the very start, so this tests for a prefix.
        EXPECT_EQ(r.head.rfind("POST /quakes?net=OB HTTP/1.1\r\n", 0), 0u) << r.head;
        EXPECT_TRUE(has(r.head, "\r\nContent-Type: application/json\r\n")) << r.head;
        const json facts = json::parse(r.body);
        EXPECT_EQ(facts.size(), 16u) << r.body;  // the refined origin's eight are null: refining is off
        EXPECT_EQ(facts.at("stage"), stages[i]);
        // The parsed value equals the real path only if the quotation marks in the directory name
        // were escaped properly.
        EXPECT_EQ(facts.at("event_file"), event_file);
        const int arrivals = facts.at("arrivals").get<int>();
        EXPECT_GE(arrivals, 1);
        EXPECT_TRUE(has(log, "webhook: " + listener.address() + " (" + stages[i] + " D:91031500.WVM) answered 200\n"))
            << log;
        // The declared stage is posted before there is a location, so these facts must be present
        // but null; at() throws if a key is missing.
        if (i == 0) {
            for (const char* unknown : {"origin_time", "latitude", "longitude", "depth_km", "magnitude"})
                EXPECT_TRUE(facts.at(unknown).is_null()) << unknown;
            continue;
        }
        const location_rec& l = *event.location;
        EXPECT_EQ(facts.at("origin_time"), qkexport::iso_time(l.origin_time));
        // The tolerances are half a unit of the last decimal posted: 34.123456 may arrive as
        // 34.12346, which is 0.000004 off. Depth is allowed three decimals and magnitude two.
        EXPECT_NEAR(facts.at("latitude").get<double>(), l.latitude, 0.5e-5);
        EXPECT_NEAR(facts.at("longitude").get<double>(), l.longitude, 0.5e-5);
        EXPECT_NEAR(facts.at("depth_km").get<double>(), l.depth, 0.5e-3);
        EXPECT_NEAR(facts.at("magnitude").get<double>(), l.magnitude, 0.5e-2);
        EXPECT_EQ(arrivals, static_cast<int>(event.arrivals.size()));
    }
}

// Each warning ends in the delay before the second try, 1 s. The 0.5 s in the second one is the
// timeout_seconds set by the test. The last argument names the cases after their fault.
INSTANTIATE_TEST_SUITE_P(
    FirstAnswers, WebhookRun,
    ::testing::Values(webhook_fault{"Status500", first_answer::status_500, "answered 500; again in 1 s"},
                      webhook_fault{"NoAnswer", first_answer::none, "failed: no answer within 0.5 s; again in 1 s"},
                      webhook_fault{"Refused", first_answer::refused,
                                    "failed: cannot connect: Connection refused; again in 1 s"}),
    [](const ::testing::TestParamInfo<webhook_fault>& info) { return std::string(info.param.name); });

// Each try of a post that is never answered 200 is reported, after longer
// and longer delays, until it is given up; the next stage is posted then.
TEST(Webhook, GivesAPostUpAfterItsAttempts) {
    http_listener listener(first_answer::every_500);
    listener.start_listening();
    session_run run(located_quake(listener, "webhook_attempts = 3\n"));
    ASSERT_EQ(run.result().status, 0) << run.result().out;
    const std::string log = run.log();
    EXPECT_TRUE(has(log, "Event saved in: D:91031500.WVM")) << log;
    // Three stages with three attempts each make nine requests, and each is answered 500 and so
    // brings one warning.
    EXPECT_EQ(listener.requests().size(), 9u);
    EXPECT_EQ(occurrences(log, "WARNING: webhook: "), 9u) << log;
    for (const char* stage : {"declared", "located", "closed"}) {
        const std::string what = "WARNING: webhook: " + listener.address() + " (" + stage + " D:91031500.WVM) ";
        // The delay doubles from 1 s to 2 s, and the third failure announces no further try.
        for (const char* outcome : {"answered 500; again in 1 s\n", "answered 500; again in 2 s\n",
                                    "answered 500; given up after 3 attempts\n"})
            EXPECT_TRUE(has(log, what + outcome)) << what + outcome << log;
    }
}

}  // namespace

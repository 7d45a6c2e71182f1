// The SeedLink server run through the publish point over real sockets on the
// loopback: SeedLink over WebSocket on the same port; a client that asks for
// the whole ring gets it at once, not at the pace new data come in; dial-up
// transfers and time windows end with END; a client that stops reading is
// disconnected and reported once the ring has dropped what it had not taken,
// or once it has asked for a megabyte of answers it did not read.
#include "outputs/seedlink_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <libmseed.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/atlab/seedlink_packet.h"
#include "test_support.h"

namespace {

constexpr double t0 = 1601510400.0;  // 2020-10-01 00:00:00
constexpr uint16_t channels = 16;
constexpr uint32_t per_channel = 100;
constexpr int16_t zero = 2048;

uint16_t free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    ::close(fd);
    return ntohs(a.sin_port);
}

// The server listens once its consumer thread has begun: a few tries.
int connect_to(uint16_t port, int receive_buffer = 0) {
    for (int tries = 0; tries < 500; ++tries) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "nothing listens on port " << port;
    return -1;
}

// Reads into `got` until it holds `bytes` bytes, the peer closes or the time is up.
bool read_to(int fd, std::string& got, size_t bytes, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    char chunk[65536];
    while (got.size() < bytes && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        got.append(chunk, static_cast<size_t>(n));
    }
    return got.size() >= bytes;
}

// The next sequence number of every station, as INFO STATIONS of protocol 4 says.
std::map<std::string, uint64_t> next_numbers(int fd) {
    const std::string ask = "INFO STATIONS\r\n";
    EXPECT_EQ(send(fd, ask.data(), ask.size(), 0), static_cast<ssize_t>(ask.size()));
    std::string got;
    if (!read_to(fd, got, 17, 5.0)) return {};
    const size_t length =
        static_cast<uint8_t>(got[4]) | static_cast<uint8_t>(got[5]) << 8 | static_cast<uint8_t>(got[6]) << 16;
    if (!read_to(fd, got, 17 + length, 5.0)) return {};
    const nlohmann::json stations = nlohmann::json::parse(got.substr(17, length));
    std::map<std::string, uint64_t> next;
    for (const auto& st : stations.at("station"))
        next[st.at("id").get<std::string>()] = st.at("end_seq").get<uint64_t>();
    return next;
}

class SeedLinkServer : public ::testing::Test {
protected:
    void SetUp() override {
        testing_support::use_data_clock(t0);
        settings.listen_host = "127.0.0.1";
        start();
    }
    // A server of sixteen stations of a channel each, on a port of its own.
    void start() {
        settings.listen_port = free_port();
        outputs::recording_facts facts;
        facts.channels = channels;
        facts.samples_per_channel = per_channel;
        facts.rate = 100.0;
        facts.zero_offset = zero;
        for (uint16_t c = 0; c < channels; ++c)
            facts.streams.push_back({"XX", "S" + std::to_string(c + 10), "", "EHZ"});
        outputs::add_consumer(outputs::make_seedlink_server(settings));
        outputs::start_with(facts, true);
    }
    void TearDown() override { outputs::stop(); }

    // Waits until the packing has caught up with what was published (then
    // nothing new wakes the server): the next numbers of every station.
    std::map<std::string, uint64_t> settle() {
        const int fd = connect_to(settings.listen_port);
        const std::string protocol = "SLPROTO 4.0\r\n";
        EXPECT_EQ(send(fd, protocol.data(), protocol.size(), 0), static_cast<ssize_t>(protocol.size()));
        std::string got;
        EXPECT_TRUE(read_to(fd, got, 4, 5.0));
        std::map<std::string, uint64_t> next = next_numbers(fd), before;
        for (int tries = 0; tries < 50 && next != before; ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            before = next;
            next = next_numbers(fd);
        }
        close(fd);
        return next;
    }

    // `seconds` buffers of a second of noise, after those published before.
    void publish(int seconds) {
        std::vector<int16_t> codes(static_cast<size_t>(channels) * per_channel);
        for (int k = 0; k < seconds; ++k, ++published_) {
            for (int16_t& code : codes) {
                noise_ = noise_ * 1664525u + 1013904223u;
                code = static_cast<int16_t>(zero + static_cast<int>(noise_ >> 23) % 301 - 150);
            }
            data_buffer b{};
            b.data = codes.data();
            b.sample_count = static_cast<uint16_t>(codes.size());
            b.header.start_time = t0 + published_;
            outputs::publish_buffer(b);
        }
    }

    std::string log() const {
        std::string all;
        for (const auto& name : testing_support::list_directory(dir.path()))
            if (name.size() > 4 && name.substr(name.size() - 4) == ".LOG")
                all += testing_support::read_file(dir.file(name));
        return all;
    }

    testing_support::scratch_directory dir;
    platform::seedlink_server_settings settings;
    int published_ = 0;
    uint32_t noise_ = 12345;
};

TEST_F(SeedLinkServer, HandsAClientTheWholeRingAtOnce) {
    publish(600);
    const std::map<std::string, uint64_t> end_seq = settle();
    ASSERT_EQ(end_seq.size(), channels);
    const int fd = connect_to(settings.listen_port);
    const std::string protocol = "SLPROTO 4.0\r\n";
    ASSERT_EQ(send(fd, protocol.data(), protocol.size(), 0), static_cast<ssize_t>(protocol.size()));
    std::string got;
    ASSERT_TRUE(read_to(fd, got, 4, 5.0));

    const std::string data = "STATION *\r\nDATA ALL\r\nEND\r\n";
    ASSERT_EQ(send(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    got.clear();
    ASSERT_TRUE(read_to(fd, got, 8, 5.0));
    ASSERT_EQ(got.substr(0, 8), "OK\r\nOK\r\n");
    got.erase(0, 8);
    std::map<std::string, uint64_t> last;
    const auto taken = [&] {
        for (const auto& [station, end] : end_seq)
            if (last[station] < end) return false;
        return true;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    size_t at = 0;
    while (!taken() && std::chrono::steady_clock::now() < deadline) {
        read_to(fd, got, got.size() + 1, 0.05);
        for (;;) {
            const auto p =
                platform::seedlink::parse_packet(4, reinterpret_cast<const uint8_t*>(got.data()) + at, got.size() - at);
            if (p.status != platform::seedlink::frame_status::complete) break;
            ASSERT_EQ(p.payload_size, 512u);
            EXPECT_EQ(p.sequence, last[p.station] != 0 ? last[p.station] : 160151040000ULL) << p.station;
            last[p.station] = p.sequence + 1;
            at += p.size;
        }
    }
    EXPECT_TRUE(taken());
    close(fd);
}

// Dial-up (ENDFETCH, FETCH) ends with what the ring held at END; a time
// window once the data have passed its end: both with "END" after the last
// packet, and the server closes.
TEST_F(SeedLinkServer, EndsATransferOfWhatWasQueuedOrOfATimeWindowWithEnd) {
    publish(100);
    settle();
    struct transfer_case {
        const char* commands;
        const char* answers;
        double from, to;  // what the packets cover
    };
    const transfer_case cases[] = {
        {"SLPROTO 4.0\r\nSTATION XX_S10\r\nDATA ALL\r\nENDFETCH\r\n", "OK\r\nOK\r\nOK\r\n", 0, 90},
        // BEF000: 160151040000 (the first number) in 24 bits.
        {"STATION S11 XX\r\nFETCH BEF000\r\nEND\r\n", "OK\r\nOK\r\n", 0, 90},
        {"SLPROTO 4.0\r\nSTATION XX_S12\r\nDATA ALL 2020-10-01T00:00:30Z 2020-10-01T00:00:40Z\r\nEND\r\n",
         "OK\r\nOK\r\nOK\r\n", 30, 40},
        {"STATION S13 XX\r\nTIME 2020,10,01,00,00,30 2020,10,01,00,00,40\r\nEND\r\n", "OK\r\nOK\r\n", 30, 40},
    };
    for (const transfer_case& c : cases) {
        SCOPED_TRACE(c.commands);
        const int fd = connect_to(settings.listen_port);
        const std::string commands = c.commands;
        ASSERT_EQ(send(fd, commands.data(), commands.size(), 0), static_cast<ssize_t>(commands.size()));
        std::string got;
        EXPECT_FALSE(read_to(fd, got, SIZE_MAX, 10.0)) << "still open";
        const std::string answers = c.answers;
        ASSERT_EQ(got.substr(0, answers.size()), answers);
        ASSERT_GE(got.size(), answers.size() + 3);
        EXPECT_EQ(got.substr(got.size() - 3), "END");
        const int version = answers.size() == 12 ? 4 : 3;
        double first = 1e300, last = 0;
        size_t packets = 0;
        for (size_t at = answers.size(); at < got.size() - 3;) {
            const auto p = platform::seedlink::parse_packet(version, reinterpret_cast<const uint8_t*>(got.data()) + at,
                                                            got.size() - 3 - at);
            ASSERT_EQ(p.status, platform::seedlink::frame_status::complete);
            const std::string record(reinterpret_cast<const char*>(p.payload), p.payload_size);
            MSRecord* msr = nullptr;
            std::string bytes = record;
            ASSERT_EQ(msr_parse(bytes.data(), 512, &msr, 512, 0, 0), MS_NOERROR);
            first = std::min(first, static_cast<double>(msr->starttime) / HPTMODULUS - t0);
            last = std::max(last, static_cast<double>(msr_endtime(msr)) / HPTMODULUS - t0);
            msr_free(&msr);
            ++packets;
            at += p.size;
        }
        EXPECT_GT(packets, 1u);
        EXPECT_LE(first, c.from);
        EXPECT_GE(last + 0.01, c.to);
        if (c.to < 90) {
            EXPECT_GT(first, c.from - 20);
            EXPECT_LT(last, c.to + 20);
        }
        close(fd);
    }
}

// An HTTP GET opens SeedLink over WebSocket on the same port when it asks
// for the upgrade and offers a SeedLink subprotocol; else it is refused.
TEST_F(SeedLinkServer, OpensWebSocketForAGetThatAsksForItAndRefusesOthers) {
    const std::string head =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    struct upgrade_case {
        std::string request;
        std::string answer_start;
    };
    const upgrade_case cases[] = {
        {head + "Sec-WebSocket-Protocol: chat, SeedLink3.1\r\n\r\n",
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nSec-WebSocket-Protocol: SeedLink3.1\r\n\r\n"},
        {head + "Sec-WebSocket-Protocol: chat\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
    };
    for (const upgrade_case& c : cases) {
        SCOPED_TRACE(c.request);
        const int fd = connect_to(settings.listen_port);
        ASSERT_EQ(send(fd, c.request.data(), c.request.size(), 0), static_cast<ssize_t>(c.request.size()));
        std::string got;
        read_to(fd, got, c.answer_start.size(), 5.0);
        EXPECT_EQ(got.substr(0, c.answer_start.size()), c.answer_start);
        if (c.answer_start.find(" 101 ") != std::string::npos) {
            // HELLO in a masked text frame; the answer in one binary frame.
            const std::string hello = "HELLO\r\n";
            std::string frame = {static_cast<char>(0x81), static_cast<char>(0x80 | hello.size()), 1, 2, 3, 4};
            for (size_t i = 0; i < hello.size(); ++i) frame += static_cast<char>(hello[i] ^ (1 + i % 4));
            ASSERT_EQ(send(fd, frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()));
            got.erase(0, c.answer_start.size());
            ASSERT_TRUE(read_to(fd, got, 2, 5.0));
            ASSERT_EQ(static_cast<uint8_t>(got[0]), 0x82);
            const size_t length = static_cast<uint8_t>(got[1]);
            ASSERT_TRUE(read_to(fd, got, 2 + length, 5.0));
            EXPECT_EQ(got.substr(2, length),
                      "SeedLink v4.0 (QUAKREC/2.01) :: SLPROTO:3.1 SLPROTO:4.0 CAP TIME\r\nQUAKREC\r\n");
        } else {
            EXPECT_FALSE(read_to(fd, got, SIZE_MAX, 5.0)) << "still open";
        }
        close(fd);
    }
}

TEST_F(SeedLinkServer, ClosesAClientThatAsksWithoutReadingTheAnswers) {
    const int fd = connect_to(settings.listen_port, 4096);
    std::string flood;
    for (int i = 0; i < 2000; ++i) flood += "INFO STREAMS\r\n";
    std::ignore = send(fd, flood.data(), flood.size(), MSG_NOSIGNAL);
    std::string got;
    EXPECT_FALSE(read_to(fd, got, SIZE_MAX, 10.0)) << "still open";
    outputs::stop();
    EXPECT_NE(log().find(" does not read its answers, closed\n"), std::string::npos) << log();
    close(fd);
}

TEST_F(SeedLinkServer, DisconnectsAClientThatFallsARingBehind) {
    outputs::stop();
    settings.ring_minutes = 0.5;
    start();

    publish(1);
    const int fd = connect_to(settings.listen_port, 4096);
    const std::string data = "STATION * *\r\nDATA\r\nEND\r\n";
    ASSERT_EQ(send(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    std::string got;
    ASSERT_TRUE(read_to(fd, got, 8, 5.0));
    // Ten thousand seconds of data while the client reads nothing: far more
    // than the ring of 30 s and the sockets hold.
    publish(10000);
    outputs::stop();
    EXPECT_NE(log().find("WARNING: seedlink: 127.0.0.1:"), std::string::npos) << log();
    EXPECT_NE(log().find(" fell a ring behind ("), std::string::npos) << log();
    EXPECT_NE(log().find(" dropped before it took them) and is disconnected\n"), std::string::npos);
    got.clear();
    EXPECT_FALSE(read_to(fd, got, SIZE_MAX, 30.0));
    close(fd);
}

}  // namespace

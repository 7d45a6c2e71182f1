#pragma once
// A small SeedLink server for the tests, written from the protocol's bytes and
// sharing nothing with the program: it listens on the loopback at a port the
// system chose, answers HELLO as a server of protocol 3.1 (and 4.0 unless told
// otherwise), takes STATION, SELECT, DATA and END in multi-station mode, and
// streams the miniSEED 2 records it was given (512 bytes each) as protocol 3
// packets, or as protocol 4 packets of miniSEED 2 or of miniSEED 3 made from
// them. Sequence numbers count per station from 1.
//
// Records are published in the order they were added, each once the server's
// data clock has passed its end: the clock starts at the first END a client
// sends and runs `speed` data seconds per wall second (0: everything at once).
// The ring keeps what was published within the last `ring_seconds` of data
// (0: everything). DATA without a sequence number starts with what is
// published next.
#include <libmseed.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class seedlink_test_server {
public:
    struct options {
        int version = 4;             // highest protocol offered: 3 or 4
        char v4_format = '2';        // what protocol 4 packets carry: '2' or '3'
        double speed = 0.0;
        double ring_seconds = 0.0;
        int garbage_connections = 0; // the first N connections send bytes that are no packets after END
        int silent_connections = 0;  // the next N connections send nothing after END
        bool select_everything = false;  // SELECT is answered but ignored
        bool answer_info = false;    // INFO in data transfer of protocol 4 is answered (INFO ID)
    };

    explicit seedlink_test_server(options o);
    ~seedlink_test_server();
    seedlink_test_server(const seedlink_test_server&) = delete;
    seedlink_test_server& operator=(const seedlink_test_server&) = delete;

    uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    // A miniSEED 2 record of 512 bytes, published after those added before.
    void add_record(const std::string& record);

    // Drops every connection and refuses new ones (the port is closed) for
    // `seconds`; with `at` set, once the data clock has passed that time
    // (cuts at later times may follow).
    void cut(double seconds, hptime_t at = 0);
    // Holds back the packets of a station (NET_STA) until released.
    void hold(const std::string& station, bool held);

    struct sent_packet {
        int connection;
        std::string station;
        uint64_t sequence;
    };
    std::vector<sent_packet> sent() const;
    // The command lines of every connection, in order ("3: DATA 17").
    std::vector<std::string> commands() const;
    int connections() const;
    // Waits until every record has been published and sent to a client in data
    // transfer, or `seconds` pass; true when they have.
    bool wait_until_sent(double seconds) const;

private:
    struct packet;
    struct client;
    void run();
    void open_listener();
    void accept_client();
    void serve(client& c);
    void handle_command(client& c, const std::string& line);
    void stream_to(client& c);
    bool publishable(const packet& p) const;
    bool in_ring(const packet& p) const;

    options options_;
    uint16_t port_ = 0;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    mutable std::mutex m_;
    mutable std::condition_variable progress_;
    std::vector<packet> packets_;
    std::map<std::string, uint64_t> last_sequence_;
    std::vector<client> clients_;
    std::vector<sent_packet> sent_;
    std::vector<std::string> commands_;
    std::map<std::string, bool> held_;
    int connections_ = 0;
    bool clock_started_ = false;
    double clock_start_wall_ = 0.0;
    hptime_t clock_start_data_ = 0;
    double refuse_until_ = 0.0;
    std::vector<std::pair<hptime_t, double>> cuts_;  // when (1: now) and for how long
    bool stopping_ = false;
    std::thread thread_;
};

// The Westmorland recording's streams as 512-byte Steim-2 records, in the
// order of their end times: what a server of the swarm's stations would have
// published. `channel` picks the channel (HHZ), empty takes all three.
std::vector<std::string> westmorland_records(const std::string& channel);

// One 512-byte Steim-2 record of a stream (NET.STA.LOC.CHA) with the given
// counts, start and rate.
std::string make_record(const std::string& stream, hptime_t start, double rate, const std::vector<int32_t>& counts);

}  // namespace testing_support

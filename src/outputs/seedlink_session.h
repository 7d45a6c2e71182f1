#pragma once
// One SeedLink connection as the server sees it, apart from its socket: the
// command lines it takes during the handshake (protocol 3.1, and 4.0 once
// the client says SLPROTO 4.0), the answers, and afterwards which packets of
// the server's ring the client is to get.
//
// Commands: HELLO, SLPROTO, USERAGENT, CAPABILITIES, BATCH, CAT (protocol 3),
// STATION, SELECT, DATA, FETCH and TIME (protocol 3), END, ENDFETCH, INFO ID
// / FORMATS / CAPABILITIES / STATIONS / STREAMS / CONNECTIONS, BYE; AUTH is
// refused as unsupported. Without STATION a protocol 3 client is in
// uni-station mode: its SELECT applies to every station and DATA, FETCH and
// TIME end the handshake. In data transfer only INFO and BYE are taken.
//
// Answers: "OK" or "ERROR" (protocol 3), "ERROR CODE description" (protocol
// 4); INFO as XML in miniSEED log records ("SLINFO" packets, protocol 3) or
// as one JSON packet (format J, protocol 4).
//
// Sequence numbers count per station. DATA with a number starts there, or
// where the ring begins when that is gone, or with the next packet when the
// number lies ahead; a protocol 3 number (24 bits) is taken for the latest
// packet that ends in those digits.
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace outputs {

// What the server holds of a stream (LOC_B_S_SS) and of a station (NET_STA).
struct seedlink_stream {
    std::string location;
    std::string channel;
    std::string id;
    double start_time = 0.0;  // of the oldest packet in the ring
    double end_time = 0.0;    // after the newest; both 0 while the ring holds none
};

struct seedlink_station {
    std::string network;
    std::string station;
    std::string id;
    uint64_t first_sequence = 0;  // of the oldest packet in the ring
    uint64_t next_sequence = 0;   // of the packet that comes next
    std::vector<seedlink_stream> streams;
};

struct seedlink_connection {
    std::string host;
    uint16_t port = 0;
    double connected = 0.0;  // system time
    std::string agent;       // USERAGENT, if it said
    int version = 3;
    bool transferring = false;
    bool websocket = false;
    uint64_t packets = 0;
    uint64_t bytes = 0;
};

// What the server says of itself in HELLO and INFO.
struct seedlink_identity {
    std::string software;      // "QUAKREC/2.01"
    std::string organization;  // the second line of HELLO
    double started = 0.0;      // system time
};

// What the server has at the moment of a command.
struct seedlink_view {
    const std::vector<seedlink_station>& stations;
    std::function<std::vector<seedlink_connection>()> connections;
};

// Which packets of a station a client gets.
struct seedlink_wish {
    bool wanted = false;
    std::vector<bool> streams;  // by stream of the station
    uint64_t from_sequence = 0;
    double from_time = -std::numeric_limits<double>::infinity();
    double to_time = std::numeric_limits<double>::infinity();
};

class seedlink_session {
public:
    enum class phase { handshake, realtime, dialup, closed };

    // Maximum length of a command line, its terminator included.
    static constexpr size_t max_line = 255;

    explicit seedlink_session(seedlink_identity identity) : identity_(std::move(identity)) {}

    // One command line without its terminator; what the server answers is
    // appended to `answer`, one message (a reply or a packet) an entry.
    void command(const std::string& line, const seedlink_view& view, std::vector<std::string>& answer);
    // The answer to a command line longer than max_line; the connection closes.
    std::string refuse_long_line();

    phase current() const { return phase_; }
    int version() const { return version_; }
    const std::string& agent() const { return agent_; }
    // In data transfer: whether a packet of the ring goes to the client.
    bool wants(size_t station, size_t stream, uint64_t sequence, double start, double end) const;
    // Every wanted station has a time window that ends.
    bool windows_end() const;
    const std::vector<seedlink_wish>& wishes() const { return wishes_; }
    // What ends a dial-up transfer once everything queued has been sent.
    static const char* end_of_transfer() { return "END"; }

private:
    struct selector {
        bool exclude = false;
        std::string stream;  // protocol 4: LOC_B_S_SS pattern; protocol 3: the channel, location apart
        std::string location;
        bool any_location = true;
        std::string format;  // protocol 4: of "2D"; protocol 3: the type, "D"
    };
    enum class start_kind { next, all, sequence };
    struct request {
        std::string station_pattern;  // over NET_STA
        std::vector<selector> selectors;
        start_kind start = start_kind::next;
        uint64_t sequence = 0;
        double from_time = -std::numeric_limits<double>::infinity();
        double to_time = std::numeric_limits<double>::infinity();
        bool fetch = false;
        bool given = false;  // DATA, FETCH or TIME was said for it
    };

    void ok(std::vector<std::string>& answer);
    void error(std::vector<std::string>& answer, const char* code, const std::string& description);
    void hello(std::vector<std::string>& answer);
    void station(const std::vector<std::string>& words, std::vector<std::string>& answer);
    void select(const std::vector<std::string>& words, std::vector<std::string>& answer);
    void data(const std::vector<std::string>& words, bool fetch, const seedlink_view& view,
              std::vector<std::string>& answer);
    void time_window(const std::vector<std::string>& words, const seedlink_view& view,
                     std::vector<std::string>& answer);
    void info(const std::vector<std::string>& words, const seedlink_view& view, std::vector<std::string>& answer);
    void begin_transfer(bool dialup, const seedlink_view& view);
    request& current_request();
    bool selected(const request& r, const seedlink_stream& s) const;
    uint64_t first_sequence(const request& r, const seedlink_station& st) const;

    std::string info_v3(const std::string& item, const seedlink_view& view) const;
    std::string info_v4(const std::vector<std::string>& words, const seedlink_view& view, bool& failed) const;

    const seedlink_identity identity_;
    phase phase_ = phase::handshake;
    int version_ = 3;
    bool spoken_ = false;  // a command other than HELLO came
    bool batch_ = false;
    bool multi_station_ = false;
    std::string agent_;
    std::vector<request> requests_;  // in multi-station mode one a STATION; else the one of every station
    std::vector<seedlink_wish> wishes_;
};

// "*" and "?" over the whole text, letters of either case alike.
bool seedlink_matches(const std::string& pattern, const std::string& text);

}  // namespace outputs

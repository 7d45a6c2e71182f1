/*
 * Runs a SeedLink server on one thread, which owns the sockets and does all the sending, while the
 * test's thread adds records, schedules cuts and reads logs under the same mutex. A record is
 * turned into a packet once, in both formats, and then waits in a shared list. Each pass of the
 * loop applies due cuts, polls, takes in command lines, and moves published packets that a client
 * selected into its output buffer. Clients walk the list independently, and the data clock they
 * share starts at the first END. The functions at the end produce the records that tests feed in.
 */
#include "seedlink_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace testing_support {
namespace {

// Steady time, so a change of the system clock cannot move the data clock. Its zero point is
// arbitrary; only differences mean anything.
double wall_now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

unsigned big16(const std::string& r, size_t at) {
    // The casts to uint8_t keep bytes above 0x7F from being sign-extended where char is signed:
    // 0x07 0xE4 must give 2020.
    return static_cast<unsigned>(static_cast<uint8_t>(r[at])) << 8 | static_cast<uint8_t>(r[at + 1]);
}

std::string field(const std::string& r, size_t at, size_t length) {
    std::string s = r.substr(at, length);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

void put_little(std::string& out, uint64_t v, int bytes) {
    // Lowest byte first, whatever the host's byte order: 512 in 4 bytes becomes 00 02 00 00.
    for (int i = 0; i < bytes; ++i) {
        out += static_cast<char>(v & 0xFF);
        v >>= 8;
    }
}

uint32_t crc32c(const std::string& bytes) {
    // CRC-32C bit by bit with the reflected polynomial, starting from all ones and complemented at
    // the end, as miniSEED 3 requires.
    uint32_t crc = 0xFFFFFFFFu;
    for (char ch : bytes) {
        crc ^= static_cast<uint8_t>(ch);
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
    }
    return ~crc;
}

// Shell-style matching with * and ?, anchored at both ends.
bool glob(const char* pattern, const char* text) {
    if (*pattern == '\0') return *text == '\0';
    // A star either matches nothing more, or swallows one character and stays in force.
    if (*pattern == '*') return glob(pattern + 1, text) || (*text != '\0' && glob(pattern, text + 1));
    if (*text == '\0') return false;
    return (*pattern == '?' || *pattern == *text) && glob(pattern + 1, text + 1);
}

// Start and end of a miniSEED 2 record from its fixed header (big-endian).
void record_times(const std::string& record, hptime_t& start, hptime_t& end, double& rate) {
    std::tm tm{};
    tm.tm_year = static_cast<int>(big16(record, 20)) - 1900;
    // The header gives a day of the year, not a month and day, so the base is 1 January and the
    // day, counted from 1, is added as seconds.
    tm.tm_mday = 1;
    const int64_t seconds = static_cast<int64_t>(timegm(&tm)) + (big16(record, 22) - 1) * 86400LL +
                            static_cast<uint8_t>(record[24]) * 3600 + static_cast<uint8_t>(record[25]) * 60 +
                            static_cast<uint8_t>(record[26]);
    // The header's fraction counts units of 0.1 ms, hence 100 microseconds each.
    start = seconds * 1000000 + big16(record, 28) * 100LL;
    const double factor = static_cast<int16_t>(big16(record, 32));
    const double multiplier = static_cast<int16_t>(big16(record, 34));
    // A positive value multiplies and a negative one divides: factor 100 with multiplier 1 is 100
    // Hz, factor -10 with multiplier 1 is 0.1 Hz.
    rate = factor > 0 && multiplier > 0 ? factor * multiplier
           : factor > 0                 ? -factor / multiplier
           : multiplier > 0             ? -multiplier / factor
                                        : 1.0 / (factor * multiplier);
    // The end lies one sample period after the last sample: 400 samples at 100 Hz end 4,000,000
    // microseconds after the start.
    end = start + std::llround(big16(record, 30) * 1e6 / rate);
}

std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    return w;
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// Built complete by add_record() and not changed once it is in the list. Its index there is the
// publishing order; the sequence number counts within its station only.
struct seedlink_test_server::packet {
    std::string station;  // NET_STA
    std::string network, name, location, channel;
    uint64_t sequence = 0;
    hptime_t start = 0, end = 0;
    std::string record;      // miniSEED 2, 512 bytes
    std::string miniseed3;
};

// One connection's state, touched only by the server thread while it holds the mutex. Bytes of an
// unfinished command stay in `in`, and bytes the socket has not yet taken stay in `out`.
struct seedlink_test_server::client {
    struct selection {
        std::string station;  // pattern of NET_STA
        std::vector<std::string> streams;
        // When set, this decides where the selection starts; otherwise from_index does.
        std::optional<uint64_t> from_sequence;
        size_t from_index = 0;
    };
    int fd = -1;
    int number = 0;
    std::string in, out;
    int version = 3;
    bool streaming = false;
    bool garbage = false;
    bool silent = false;
    std::vector<selection> selections;
    // One flag per packet, set once the packet is sent or passed over for good. `position` is the
    // first index not yet done, so everything before it is settled even when a held station leaves
    // gaps after it.
    std::vector<bool> done;
    size_t position = 0;
};

seedlink_test_server::seedlink_test_server(options o) : options_(o) {
    // The pipe and the listener must exist before the thread starts, since its loop polls both; it
    // also means the port is known when the constructor returns.
    if (pipe(wake_) != 0) throw std::runtime_error("no pipe");
    open_listener();
    thread_ = std::thread([this] { run(); });
}

seedlink_test_server::~seedlink_test_server() {
    {
        std::lock_guard<std::mutex> lock(m_);
        stopping_ = true;
    }
    const char byte = 0;
    // The byte makes a waiting poll return at once. The descriptors are closed only after the
    // join, when the thread can no longer use them.
    if (write(wake_[1], &byte, 1) < 0) std::abort();
    thread_.join();
    for (client& c : clients_) close(c.fd);
    if (listener_ >= 0) close(listener_);
    close(wake_[0]);
    close(wake_[1]);
}

void seedlink_test_server::open_listener() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int yes = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Zero the first time, so the system picks a port. The port found below is kept, and reopening
    // after a cut binds the same one, so clients can reconnect to the address they know.
    address.sin_port = htons(port_);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 8) != 0)
        throw std::runtime_error(std::string("test server cannot listen: ") + std::strerror(errno));
    socklen_t size = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
}

void seedlink_test_server::add_record(const std::string& record) {
    // Protocol 3 packets carry no length: a client counts on 512 bytes after the 8-byte header.
    if (record.size() != 512) throw std::runtime_error("records are 512 bytes");
    packet p;
    p.name = field(record, 8, 5);
    p.location = field(record, 13, 2);
    p.channel = field(record, 15, 3);
    p.network = field(record, 18, 2);
    p.station = p.network + "_" + p.name;
    double rate = 0.0;
    record_times(record, p.start, p.end, rate);
    const unsigned samples = big16(record, 30);

    // The same samples as miniSEED 3: a new header, the Steim frames as they are.
    const unsigned data_offset = big16(record, 44);
    const std::string payload = record.substr(data_offset);
    // The channel code is split into its three letters: HHZ of CI_WES with an empty location gives
    // FDSN:CI_WES__H_H_Z.
    const std::string id = "FDSN:" + p.network + "_" + p.name + "_" + p.location + "_" + p.channel.substr(0, 1) + "_" +
                           p.channel.substr(1, 1) + "_" + p.channel.substr(2, 1);
    std::tm start_tm{};
    const std::time_t whole = static_cast<std::time_t>(p.start / 1000000);
    gmtime_r(&whole, &start_tm);
    std::string m3 = "MS";
    m3 += static_cast<char>(3);
    m3 += static_cast<char>(0);
    // The remainder in microseconds becomes nanoseconds: a quarter second is 250000 and is written
    // as 250000000.
    put_little(m3, static_cast<uint64_t>(p.start % 1000000) * 1000, 4);
    put_little(m3, static_cast<uint64_t>(start_tm.tm_year + 1900), 2);
    put_little(m3, static_cast<uint64_t>(start_tm.tm_yday + 1), 2);
    m3 += static_cast<char>(start_tm.tm_hour);
    m3 += static_cast<char>(start_tm.tm_min);
    m3 += static_cast<char>(start_tm.tm_sec);
    m3 += record[52];  // the encoding of blockette 1000
    uint64_t rate_bits;
    // Copies the bits of the double, so the header holds its IEEE form rather than a rounded
    // integer.
    std::memcpy(&rate_bits, &rate, sizeof rate);
    put_little(m3, rate_bits, 8);
    put_little(m3, samples, 4);
    put_little(m3, 0, 4);  // CRC, below
    m3 += static_cast<char>(1);
    m3 += static_cast<char>(id.size());
    put_little(m3, 0, 2);
    put_little(m3, payload.size(), 4);
    m3 += id + payload;
    // The checksum covers the whole record with its own field still zero, so it is computed first
    // and then written over bytes 28 to 31.
    const uint32_t crc = crc32c(m3);
    for (int i = 0; i < 4; ++i) m3[28 + static_cast<size_t>(i)] = static_cast<char>(crc >> (8 * i) & 0xFF);
    p.miniseed3 = m3;
    p.record = record;

    std::lock_guard<std::mutex> lock(m_);
    // Numbering and appending happen under one lock, so a station's sequence numbers rise in list
    // order.
    p.sequence = ++last_sequence_[p.station];
    packets_.push_back(std::move(p));
}

void seedlink_test_server::cut(double seconds, hptime_t at) {
    std::lock_guard<std::mutex> lock(m_);
    // A cut without a time is stored as 1, which run() treats as due at once, though no cut is
    // carried out before the data clock has started.
    cuts_.emplace_back(at == 0 ? 1 : at, seconds);
}

void seedlink_test_server::hold(const std::string& station, bool held) {
    std::lock_guard<std::mutex> lock(m_);
    held_[station] = held;
}

std::vector<seedlink_test_server::sent_packet> seedlink_test_server::sent() const {
    std::lock_guard<std::mutex> lock(m_);
    return sent_;
}

std::vector<std::string> seedlink_test_server::commands() const {
    std::lock_guard<std::mutex> lock(m_);
    return commands_;
}

int seedlink_test_server::connections() const {
    std::lock_guard<std::mutex> lock(m_);
    return connections_;
}

bool seedlink_test_server::wait_until_sent(double seconds) const {
    std::unique_lock<std::mutex> lock(m_);
    // Waiting releases the mutex, so the server thread can go on; it signals after every pass and
    // the condition is then checked anew.
    return progress_.wait_for(lock, std::chrono::duration<double>(seconds), [this] {
        if (!clock_started_) return false;
        for (const packet& p : packets_)
            if (!publishable(p)) return false;
        bool any = false;
        for (const client& c : clients_) {
            // Clients that are meant to get no packets would never finish and are left out, but at
            // least one ordinary client must be streaming for the wait to succeed.
            if (!c.streaming || c.garbage || c.silent) continue;
            any = true;
            // Packets a client did not select count as settled too, while those of a held station
            // keep the wait going. An empty buffer means the socket took the bytes, not that the
            // client has read them.
            if (c.position < packets_.size() || !c.out.empty()) return false;
        }
        return any;
    });
}

bool seedlink_test_server::publishable(const packet& p) const {
    if (!clock_started_) return false;
    if (options_.speed <= 0.0) return true;
    // At speed 10, two wall seconds after the first END the clock is 20 data seconds past the
    // first record's end.
    const double data_seconds = (wall_now() - clock_start_wall_) * options_.speed;
    return p.end <= clock_start_data_ + static_cast<hptime_t>(data_seconds * 1e6);
}

bool seedlink_test_server::in_ring(const packet& p) const {
    if (options_.ring_seconds <= 0.0) return true;
    hptime_t clock = packets_.empty() ? 0 : packets_.back().end;
    // Records added ahead of time must not age the ring, so the newest end counts only as far as
    // the data clock has come. With a ring of 60 s and the clock at 100 s, records ending at 40 s
    // or later remain.
    if (options_.speed > 0.0)
        clock = std::min(clock, clock_start_data_ +
                                    static_cast<hptime_t>((wall_now() - clock_start_wall_) * options_.speed * 1e6));
    return p.end >= clock - static_cast<hptime_t>(options_.ring_seconds * 1e6);
}

void seedlink_test_server::accept_client() {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    client c;
    c.fd = fd;
    c.number = ++connections_;
    c.garbage = c.number <= options_.garbage_connections;
    // With one garbage and two silent connections, number 1 is garbage, 2 and 3 are silent, and 4
    // onwards are served normally.
    c.silent = !c.garbage && c.number <= options_.garbage_connections + options_.silent_connections;
    clients_.push_back(std::move(c));
}

void seedlink_test_server::handle_command(client& c, const std::string& line) {
    // Logged before it is parsed, so commands that are refused or ignored appear as well.
    commands_.push_back(std::to_string(c.number) + ": " + line);
    const std::vector<std::string> w = words(line);
    if (w.empty()) return;
    const std::string command = upper(w[0]);
    auto error = [&](const char* code, const char* text) {
        // Only protocol 4 has a code and a text after ERROR.
        c.out += c.version == 4 ? std::string("ERROR ") + code + " " + text + "\r\n" : "ERROR\r\n";
    };
    if (c.streaming) {
        // Only INFO and BYE would be taken now.
        if (command == "INFO" && options_.answer_info && c.version == 4) {
            const std::string id = R"json({"software":"SeedLink v4.0 (TestLink/1.0)","organization":"Test ring"})json";
            std::string header = "SEJI";
            for (int i = 0; i < 4; ++i) header += static_cast<char>(id.size() >> (8 * i) & 0xFF);
            header += std::string(9, '\0');  // sequence number 0, no station ID
            c.out += header + id;
        }
        return;
    }
    if (command == "HELLO") {
        c.out += options_.version >= 4 ? "SeedLink v4.0 (TestLink/1.0) :: SLPROTO:3.1 SLPROTO:4.0\r\n"
                                       : "SeedLink v3.1 (TestLink/1.0) :: CAP EXTREPLY\r\n";
        c.out += "Test ring\r\n";
    } else if (command == "SLPROTO") {
        if (options_.version >= 4 && w.size() == 2 && w[1].rfind("4.", 0) == 0) {
            // From here on this connection's commands, errors and packets follow protocol 4;
            // without SLPROTO it stays at 3.
            c.version = 4;
            c.out += "OK\r\n";
        } else {
            error("UNSUPPORTED", "protocol not supported");
        }
    } else if (command == "USERAGENT" && c.version == 4) {
        c.out += "OK\r\n";
    } else if (command == "STATION" && ((c.version == 4 && w.size() == 2) || (c.version == 3 && w.size() == 3))) {
        // Protocol 3 sends station then network, so "STATION WES CI" becomes CI_WES, the form
        // protocol 4 sends already. The SELECT and DATA that follow apply to this newest entry.
        c.selections.push_back({c.version == 4 ? w[1] : w[2] + "_" + w[1], {}, std::nullopt, 0});
        c.out += "OK\r\n";
    } else if (command == "SELECT" && !c.selections.empty() && w.size() == 2) {
        c.selections.back().streams.push_back(w[1]);
        c.out += "OK\r\n";
    } else if (command == "DATA" && !c.selections.empty() && w.size() <= 2) {
        client::selection& s = c.selections.back();
        if (w.size() == 2) {
            char* end = nullptr;
            // Protocol 3 numbers are hexadecimal and protocol 4 numbers decimal: "DATA 11" asks
            // for 17 in the one and 11 in the other. The packet with that number is itself
            // included.
            s.from_sequence = std::strtoull(w[1].c_str(), &end, c.version == 4 ? 10 : 16);
        } else {
            // Start at the first packet not yet published, or past the end if all are. Before the
            // clock has started nothing is published, so this gives 0 and the client gets
            // everything.
            s.from_index = packets_.size();
            for (size_t i = 0; i < packets_.size(); ++i)
                if (!publishable(packets_[i])) {
                    s.from_index = i;
                    break;
                }
        }
        c.out += "OK\r\n";
    } else if (command == "END") {
        c.streaming = true;
        c.done.assign(packets_.size(), false);
        // Only the first END of any connection starts the clock; a client that reconnects finds it
        // still running.
        if (!clock_started_) {
            clock_started_ = true;
            clock_start_wall_ = wall_now();
            // Starting at the first record's end makes that record publishable immediately.
            clock_start_data_ = packets_.empty() ? 0 : packets_.front().end;
        }
        if (c.garbage) c.out += std::string(600, 'x');
    } else {
        error("UNSUPPORTED", "command not understood");
    }
}

namespace {

// Whether a stream selection of the connection's protocol takes a packet.
bool selected(int version, const std::string& pattern, const std::string& location, const std::string& channel) {
    const size_t dot = pattern.find('.');
    const std::string streams = pattern.substr(0, dot);
    const std::string type = dot == std::string::npos ? "" : pattern.substr(dot + 1);
    if (version == 4) {
        // Protocol 4 patterns are matched against the location and the split channel, such as
        // 00_H_H_Z.
        const std::string id = location + "_" + channel.substr(0, 1) + "_" + channel.substr(1, 1) + "_" + channel.substr(2, 1);
        return glob(streams.c_str(), id.c_str()) && (type.empty() || glob((type + "*").c_str(), "2D"));
    }
    // LLCCC.T, where LL and .T may be left out.
    if (!type.empty() && type != "D") return false;
    // Five characters hold a location and a channel: 00HHZ means location 00 and channel HHZ,
    // while HHZ alone takes any location.
    const std::string wanted_location = streams.size() == 5 ? streams.substr(0, 2) : "??";
    const std::string wanted_channel = streams.size() == 5 ? streams.substr(2) : streams;
    std::string padded = location;
    // An empty location is two spaces in a protocol 3 selector, so the stripped one is padded
    // again before comparing.
    padded.resize(2, ' ');
    return glob(wanted_channel.c_str(), channel.c_str()) && (wanted_location == "??" || wanted_location == padded);
}

}  // namespace

void seedlink_test_server::stream_to(client& c) {
    if (!c.streaming || c.garbage || c.silent) return;
    // Records may have been added since END; their flags start as not done.
    c.done.resize(packets_.size(), false);
    // Stops queueing once 64 KiB are waiting, so a slow reader does not pile up the whole list in
    // memory.
    for (size_t i = c.position; i < packets_.size() && c.out.size() < 65536; ++i) {
        if (c.done[i]) continue;
        const packet& p = packets_[i];
        // Publishing follows list order, so nothing after the first unpublished packet may go out,
        // even if it ends earlier.
        if (!publishable(p)) break;
        // Left not done, so the packet is sent on a later pass once its station is released,
        // behind other stations' newer packets.
        if (held_[p.station]) continue;
        // Set before the checks below, so whatever they decide is final for this client: a packet
        // that has left the ring is not looked at again.
        c.done[i] = true;
        if (!in_ring(p)) continue;
        // The first STATION entry that matches decides alone; a later entry matching the same
        // station has no effect.
        auto s = std::find_if(c.selections.begin(), c.selections.end(),
                              [&](const client::selection& sel) { return glob(sel.station.c_str(), p.station.c_str()); });
        if (s == c.selections.end()) continue;
        bool wanted = s->streams.empty() || options_.select_everything;
        for (const std::string& pattern : s->streams) wanted = wanted || selected(c.version, pattern, p.location, p.channel);
        // A requested sequence number is compared within the station, a start without one by
        // position in the whole list.
        if (!wanted || (s->from_sequence ? p.sequence < *s->from_sequence : i < s->from_index)) continue;
        if (c.version == 4) {
            const std::string& payload = options_.v4_format == '3' ? p.miniseed3 : p.record;
            std::string header = "SE";
            header += options_.v4_format;
            header += 'D';
            put_little(header, payload.size(), 4);
            put_little(header, p.sequence, 8);
            header += static_cast<char>(p.station.size());
            c.out += header + p.station + payload;
        } else {
            char header[9];
            // Six hexadecimal digits, so the number wraps at 24 bits: 17 is written SL000011. The
            // ninth byte of the buffer is for the terminator and is not sent.
            std::snprintf(header, sizeof header, "SL%06llX", static_cast<unsigned long long>(p.sequence & 0xFFFFFF));
            c.out += std::string(header, 8) + p.record;
        }
        // Recorded when the packet is queued, which may be before the socket takes its bytes.
        sent_.push_back({c.number, p.station, p.sequence});
    }
    while (c.position < c.done.size() && c.done[c.position]) ++c.position;
}

void seedlink_test_server::serve(client& c) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            c.in.append(buffer, static_cast<size_t>(n));
            continue;
        }
        // Zero means the peer has closed. Setting the descriptor to -1 marks the client for
        // removal by run(), which must not erase it while looping over the list.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            close(c.fd);
            c.fd = -1;
            return;
        }
        break;
    }
    // CR and LF each end a line, so a CR LF pair yields an empty second line, which is skipped. An
    // unfinished line stays for the next read.
    for (size_t end; (end = c.in.find_first_of("\r\n")) != std::string::npos;) {
        const std::string line = c.in.substr(0, end);
        c.in.erase(0, end + 1);
        if (!line.empty()) handle_command(c, line);
    }
}

void seedlink_test_server::run() {
    // Held for the whole pass except during poll, so the test's calls get in there. They never
    // touch the client list, and its order therefore still matches the poll list afterwards.
    std::unique_lock<std::mutex> lock(m_);
    while (!stopping_) {
        const double now = wall_now();
        // Only the front entry is looked at, so a cut is not carried out before those requested
        // ahead of it.
        if (!cuts_.empty() && clock_started_ &&
            (cuts_.front().first == 1 ||
             clock_start_data_ + static_cast<hptime_t>((now - clock_start_wall_) * options_.speed * 1e6) >= cuts_.front().first)) {
            for (client& c : clients_) close(c.fd);
            clients_.clear();
            if (listener_ >= 0) close(listener_);
            // The listener is closed too, so that connection attempts are refused until the time
            // set here has passed.
            listener_ = -1;
            refuse_until_ = now + cuts_.front().second;
            cuts_.erase(cuts_.begin());
        }
        if (listener_ < 0 && now >= refuse_until_) open_listener();

        std::vector<pollfd> fds;
        fds.push_back({wake_[0], POLLIN, 0});
        // poll ignores a negative descriptor; the entry stays in place while the port is closed so
        // that client i is at i + 2.
        fds.push_back({listener_, static_cast<short>(listener_ >= 0 ? POLLIN : 0), 0});
        // Write readiness is asked for only when bytes are waiting, otherwise poll would return at
        // once on every idle connection.
        for (const client& c : clients_) fds.push_back({c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
        lock.unlock();
        // The 5 ms limit lets the loop notice what no descriptor reports: the data clock moving
        // on, new records, a released station or a due cut.
        poll(fds.data(), fds.size(), 5);
        lock.lock();
        if (fds[1].revents & POLLIN) accept_client();
        // A client accepted just above has no poll entry yet, so the second bound leaves it for
        // the next pass.
        for (size_t i = 0; i < clients_.size() && i + 2 < fds.size(); ++i) {
            client& c = clients_[i];
            if (fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) serve(c);
            if (c.fd < 0) continue;
            stream_to(c);
            if (!c.out.empty()) {
                // The socket may take only part of the bytes, and the rest stays queued.
                // MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE that would
                // end the test.
                const ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
                if (n > 0) c.out.erase(0, static_cast<size_t>(n));
                else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                    close(c.fd);
                    c.fd = -1;
                }
            }
        }
        clients_.erase(std::remove_if(clients_.begin(), clients_.end(), [](const client& c) { return c.fd < 0; }),
                       clients_.end());
        progress_.notify_all();
    }
}

namespace {

void collect_record(char* record, int length, void* into) {
    // The library hands over its own packing buffer, so the bytes are copied into the vector
    // passed through the untyped pointer.
    static_cast<std::vector<std::string>*>(into)->emplace_back(record, static_cast<size_t>(length));
}

hptime_t record_end(const std::string& record) {
    hptime_t start = 0, end = 0;
    double rate = 0.0;
    record_times(record, start, end, rate);
    return end;
}

}  // namespace

std::vector<std::string> westmorland_records(const std::string& channel) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(QUAKREC_SHARED_DATA) + "/westmorland-2020/mseed"))
        files.push_back(entry.path().string());
    // Directory order is unspecified; sorting the names makes the result the same on every
    // machine.
    std::sort(files.begin(), files.end());
    std::vector<std::string> records;
    for (const std::string& file : files) {
        MSTraceGroup* group = nullptr;
        if (ms_readtraces(&group, const_cast<char*>(file.c_str()), 0, -1.0, -1.0, 1, 1, 1, 0) != MS_NOERROR)
            throw std::runtime_error("cannot read " + file);
        for (MSTrace* trace = group->traces; trace != nullptr; trace = trace->next) {
            if (!channel.empty() && channel != trace->channel) continue;
            int64_t packed = 0;
            // Packs with the flush flag set, so the last, partly filled record of a trace is
            // written as well.
            mst_pack(trace, collect_record, &records, 512, DE_STEIM2, 1, &packed, 1, 0, nullptr);
        }
        mst_freegroup(&group);
    }
    // Being stable, the sort keeps records with equal end times in file and trace order.
    std::stable_sort(records.begin(), records.end(),
                     [](const std::string& a, const std::string& b) { return record_end(a) < record_end(b); });
    return records;
}

std::string make_record(const std::string& stream, hptime_t start, double rate, const std::vector<int32_t>& counts) {
    // Splitting keeps empty parts, so "CI.WES..HHZ" has an empty location. Fewer than four parts
    // make at() throw below.
    std::vector<std::string> parts(1);
    for (char c : stream) {
        if (c == '.') parts.emplace_back();
        else parts.back() += c;
    }
    MSRecord* msr = msr_init(nullptr);
    std::strncpy(msr->network, parts.at(0).c_str(), sizeof msr->network - 1);
    std::strncpy(msr->station, parts.at(1).c_str(), sizeof msr->station - 1);
    std::strncpy(msr->location, parts.at(2).c_str(), sizeof msr->location - 1);
    std::strncpy(msr->channel, parts.at(3).c_str(), sizeof msr->channel - 1);
    msr->starttime = start;
    msr->samprate = rate;
    msr->reclen = 512;
    msr->encoding = DE_STEIM2;
    msr->byteorder = 1;
    msr->sampletype = 'i';
    msr->numsamples = static_cast<int64_t>(counts.size());
    // Allocated with malloc because msr_free() releases the samples together with the record.
    msr->datasamples = std::malloc(counts.size() * sizeof(int32_t));
    std::memcpy(msr->datasamples, counts.data(), counts.size() * sizeof(int32_t));
    std::vector<std::string> records;
    int64_t packed = 0;
    msr_pack(msr, collect_record, &records, &packed, 1, 0);
    msr_free(&msr);
    // Counts too many for one record come back as several, and returning only the first would
    // silently lose samples.
    if (records.size() != 1) throw std::runtime_error("the counts do not fit one record");
    return records[0];
}

}  // namespace testing_support

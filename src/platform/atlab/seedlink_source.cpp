/*
 * Feeds live SeedLink data to a board that asks for scans on a fixed sample grid. A thread in link
 * connects, subscribes and puts data packets into the mailbox, which both sides share under its
 * mutex. On the board's side drain decodes them, take and append filter the samples into segments
 * per stream, and fill reads these at the grid times and scales them. configure must come before
 * data can flow: it fixes the start and rate of the grid, and records decoded earlier are held
 * until then. scans_ready tells how far the grid can be filled.
 */
#include "platform/atlab/seedlink_source.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/atlab/miniseed3.h"
#include "platform/atlab/seedlink_packet.h"
#include "platform/settings/settings.h"

namespace platform {
namespace {

// The pause between attempts doubles from the first value up to the last: 1, 2, 4, 8, 16, 32, then
// 60 s. A connection that delivered data starts over at 1 s.
constexpr double first_retry_seconds = 1.0;
constexpr double last_retry_seconds = 60.0;
constexpr double state_interval_seconds = 10.0;
constexpr size_t max_queued_packets = 20000;  // beyond this the connection is not read until the board catches up
constexpr size_t max_line = 1024;
// The smallest time there is, so that std::max over several times passes over an unset one without
// a test. fix_start and take rely on this.
constexpr hptime_t unset = std::numeric_limits<hptime_t>::min();
const char* const user_agent = "quakrec/2.01";

// Time-outs and ages are measured on this clock because setting the system time does not move it.
// utc_now serves where a calendar time is needed.
double steady_now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

hptime_t utc_now() {
    using namespace std::chrono;
    return duration_cast<std::chrono::microseconds>(system_clock::now().time_since_epoch()).count();
}

std::string number_text(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// For fixed-width fields that need not end in a zero byte: reading stops at size or at an earlier
// zero byte, then the padding goes, so "ABC  " gives "ABC".
std::string trimmed(const char* text, size_t size) {
    std::string s(text, strnlen(text, size));
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Empty parts are kept, so "XX.ABC..BHZ" still has the four parts of a stream name, the location
// being empty.
std::vector<std::string> split(const std::string& text, char at) {
    std::vector<std::string> parts(1);
    for (char c : text) {
        if (c == at) parts.emplace_back();
        else parts.back() += c;
    }
    return parts;
}

// ---- what the connection's thread hands the board

struct arrival {
    std::string station;  // NET_STA
    uint64_t sequence = 0;
    char format = '2';
    std::vector<uint8_t> payload;
    double wall = 0.0;  // steady clock when it arrived
};

// The mutex guards the packets, the report and the stop flag. The connection's thread signals
// arrived after adding a packet; the board signals room after emptying the queue, which lets a
// thread blocked on a full queue go on.
struct mailbox {
    std::mutex m;
    std::condition_variable arrived;
    std::condition_variable room;
    std::deque<arrival> packets;
    std::string report;
    bool stopping = false;
};

struct station_request {
    std::string id;  // NET_STA
    std::string network, station;
    std::vector<std::pair<std::string, std::string>> streams;  // location, channel
};

// ---- the connection, on a thread of its own

class link {
public:
    // The box is held by reference and must outlive the link. The thread starts as the last step,
    // because run uses the pipe and the name. A host with a colon in it is taken for an IPv6
    // address and put in brackets, to keep its colons apart from the one before the port.
    link(std::string host, uint16_t port, double timeout, std::vector<station_request> stations,
         std::map<std::string, uint64_t> resume, mailbox& box)
        : host_(std::move(host)), port_(port), timeout_(timeout), stations_(std::move(stations)),
          next_(std::move(resume)), box_(box) {
        if (pipe(wake_) != 0) throw std::runtime_error(std::string("SeedLink: no pipe (") + std::strerror(errno) + ")");
        name_ = (host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
        thread_ = std::thread([this] { run(); });
    }

    // Three things can hold the thread up: the full queue, a poll, or the pause before a retry.
    // The flag and room end the first, the byte in the pipe the other two. The byte is not read
    // back, so each later wait returns at once as well. The pipe is closed only after the join,
    // since the thread polls it until it ends.
    ~link() {
        {
            std::lock_guard<std::mutex> lock(box_.m);
            box_.stopping = true;
        }
        box_.room.notify_all();
        const char byte = 0;
        if (write(wake_[1], &byte, 1) < 0) {
            // The thread also sees the stop flag at its next timeout.
        }
        thread_.join();
        close(wake_[0]);
        close(wake_[1]);
    }
    link(const link&) = delete;
    link& operator=(const link&) = delete;

    const std::string& name() const { return name_; }

private:
    bool stopping() {
        std::lock_guard<std::mutex> lock(box_.m);
        return box_.stopping;
    }

    void say(const std::string& line) {
        std::lock_guard<std::mutex> lock(box_.m);
        box_.report += line;
    }

    // Waits until fd can be read (or written), the source stops, or `seconds` pass.
    bool wait_for(int fd, short events, double seconds) {
        pollfd fds[2] = {{fd, events, 0}, {wake_[0], POLLIN, 0}};
        // Rounded up, so that a remainder of 0.4 ms waits 1 ms instead of polling with zero again
        // and again.
        const int ms = static_cast<int>(std::ceil(std::max(0.0, seconds) * 1000.0));
        const int n = poll(fds, 2, ms);
        // A stop wins over a ready connection. An error or hang-up on fd also counts as ready: the
        // caller's next call on the socket then tells what happened.
        if (n <= 0 || (fds[1].revents & POLLIN)) return false;
        return fds[0].revents != 0;
    }

    // Sleeps, unless the source stops first.
    bool pause(double seconds) {
        pollfd fd = {wake_[0], POLLIN, 0};
        poll(&fd, 1, static_cast<int>(seconds * 1000.0));
        return !stopping();
    }

    // Tries the addresses of the host in turn and returns the first socket that connects, or -1
    // with the reason of the last failure. The sockets do not block, so that a connection attempt
    // can be given up after the time-out or when the source stops; each address gets the full
    // time-out.
    int connect_once(std::string& why) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const int status = getaddrinfo(host_.c_str(), std::to_string(port_).c_str(), &hints, &found);
        if (status != 0) {
            why = gai_strerror(status);
            return -1;
        }
        int fd = -1;
        why = "no address";
        for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
            fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
            if (fd < 0) {
                why = std::strerror(errno);
                continue;
            }
            int error = 0;
            if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
                error = errno;
                if (error == EINPROGRESS) {
                    // Stands unless the wait succeeds; then SO_ERROR overwrites it with the
                    // outcome of the attempt, 0 when connected.
                    error = ETIMEDOUT;
                    if (wait_for(fd, POLLOUT, timeout_)) {
                        socklen_t size = sizeof error;
                        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
                    }
                }
            }
            if (error != 0) {
                why = std::strerror(error);
                close(fd);
                fd = -1;
            }
        }
        freeaddrinfo(found);
        return fd;
    }

    bool send_line(int fd, const std::string& command, std::string& why) {
        const std::string line = command + "\r\n";
        size_t sent = 0;
        while (sent < line.size()) {
            // send may take only part of the line, hence the loop. MSG_NOSIGNAL turns a write to a
            // closed connection into an error return; without it SIGPIPE would end the process.
            const ssize_t n = send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<size_t>(n);
            } else if (n < 0 && errno == EAGAIN) {
                if (!wait_for(fd, POLLOUT, timeout_)) {
                    why = "cannot send " + command;
                    return false;
                }
            } else {
                why = std::strerror(errno);
                return false;
            }
        }
        return true;
    }

    // Reads more of the connection into in_: false when it ends, fails or stays silent for `seconds`.
    bool receive_more(int fd, double seconds, std::string& why) {
        if (!wait_for(fd, POLLIN, seconds)) {
            why = stopping() ? "stopped" : "silent for " + number_text(timeout_) + " s";
            return false;
        }
        uint8_t buffer[65536];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n == 0) {
            why = "closed by the server";
            return false;
        }
        if (n < 0) {
            // Nothing was read, but the connection is not at fault: the caller finds in_ unchanged
            // and waits again.
            if (errno == EAGAIN || errno == EINTR) return true;
            why = std::strerror(errno);
            return false;
        }
        in_.insert(in_.end(), buffer, buffer + n);
        return true;
    }

    // Takes one line off the front of in_ and leaves what follows it, since one read may bring
    // several answers. The deadline is set once for the whole line, so a server that sends a byte
    // now and then does not extend it.
    bool read_line(int fd, std::string& line, std::string& why) {
        const double deadline = steady_now() + timeout_;
        for (;;) {
            auto end = std::find(in_.begin(), in_.end(), '\n');
            if (end != in_.end()) {
                line.assign(in_.begin(), end);
                in_.erase(in_.begin(), end + 1);
                while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
                return true;
            }
            // Tested only when no line end has been found: binary data or another service's output
            // would otherwise pile up until the time-out.
            if (in_.size() > max_line) {
                why = "an answer that is no line of text";
                return false;
            }
            if (!receive_more(fd, deadline - steady_now(), why)) return false;
        }
    }

    // A command and its answer; false when the connection failed.
    bool ask(int fd, const std::string& command, std::string& answer, std::string& why) {
        return send_line(fd, command, why) && read_line(fd, answer, why);
    }

    // Subscribes to the requested stations, one command and one answer at a time, as the answers
    // carry no mark of the command they belong to. A refused station or stream is reported and
    // passed over; the handshake fails only when the connection does, the server is of another
    // kind, or every station is refused.
    bool handshake(int fd, int& version, std::string& why) {
        std::string first, second, answer;
        // HELLO is answered by two lines. The second is not used but must be read, or it would be
        // taken for the answer to the next command.
        if (!ask(fd, "HELLO", first, why) || !read_line(fd, second, why)) return false;
        if (first.compare(0, 8, "SeedLink") != 0) {
            why = "not a SeedLink server (\"" + first.substr(0, 60) + "\")";
            return false;
        }
        version = 3;
        // Protocol 4 is used only if the server offers it and then accepts it; otherwise the
        // session goes on in protocol 3.
        if (first.find("SLPROTO:4.") != std::string::npos) {
            if (!ask(fd, "SLPROTO 4.0", answer, why)) return false;
            if (answer == "OK") version = 4;
        }
        if (version == 4 && !ask(fd, std::string("USERAGENT ") + user_agent, answer, why)) return false;
        size_t accepted = 0;
        for (const station_request& st : stations_) {
            // The order differs: protocol 4 takes "STATION XX_ABC", protocol 3 "STATION ABC XX".
            const std::string command = version == 4 ? "STATION " + st.id : "STATION " + st.station + " " + st.network;
            if (!ask(fd, command, answer, why)) return false;
            if (answer != "OK") {
                say("WARNING: SeedLink " + name_ + ": station " + st.id + " refused (" + answer + ").\n");
                continue;
            }
            ++accepted;
            for (const auto& [location, channel] : st.streams) {
                std::string pattern;
                if (version == 4) {
                    const std::string id = seedlink::stream_id(location, channel);
                    // Location "00" and channel "BHZ" give "00_B_H_Z.?D", data in whatever format;
                    // take later drops what is not miniSEED. A channel code that is not three
                    // characters long has no stream ID, so all streams of the station are asked
                    // for.
                    pattern = id.empty() ? "*" : id + ".?D";
                } else {
                    pattern = location + channel + ".D";
                }
                if (!ask(fd, "SELECT " + pattern, answer, why)) return false;
                if (answer != "OK")
                    say("WARNING: SeedLink " + name_ + ": SELECT " + pattern + " of " + st.id + " refused (" + answer +
                        ").\n");
            }
            std::string data = "DATA";
            // next_ holds the number after the last packet taken, from the state file or from an
            // earlier connection, so a reconnection continues where the last one broke off. The
            // number is written in decimal for protocol 4 and as six hexadecimal digits for
            // protocol 3: 300 becomes " 300" or " 00012C".
            if (auto it = next_.find(st.id); it != next_.end()) {
                char number[32];
                if (version == 4) std::snprintf(number, sizeof number, " %llu", static_cast<unsigned long long>(it->second));
                else std::snprintf(number, sizeof number, " %06llX", static_cast<unsigned long long>(it->second % seedlink::v3_sequence_modulus));
                data += number;
            }
            if (!ask(fd, data, answer, why)) return false;
            if (answer != "OK" && data != "DATA") {
                say("WARNING: SeedLink " + name_ + ": " + data + " of " + st.id + " refused (" + answer +
                    "), taking what comes next.\n");
                // The server may no longer have that packet. Without a number it sends what comes
                // next, which loses data but keeps the station.
                if (!ask(fd, "DATA", answer, why)) return false;
            }
            if (answer != "OK") say("WARNING: SeedLink " + name_ + ": DATA of " + st.id + " refused (" + answer + ").\n");
        }
        if (accepted == 0) {
            why = "every station refused";
            return false;
        }
        // No answer is read here: what follows END is already the packet stream, and stream parses
        // it from in_.
        if (!send_line(fd, "END", why)) return false;
        say("SeedLink " + name_ + ": connected, protocol " + (version == 4 ? "4.0" : "3.1") + ", " +
            std::to_string(accepted) + " of " + std::to_string(stations_.size()) + " stations.\n");
        return true;
    }

    // Protocol 3 numbers wrap at 2^24, so "newer" means less than half the range ahead. With
    // 16777210 expected, packet 3 is 9 ahead and newer; packet 16777209 is 16777215 ahead and so
    // an old one. The unsigned subtraction may wrap as well, which does no harm because 2^64 is a
    // multiple of 2^24.
    static bool is_newer(int version, uint64_t sequence, uint64_t expected) {
        if (version == 4) return sequence >= expected;
        const uint64_t ahead = (sequence - expected) % seedlink::v3_sequence_modulus;
        return ahead < seedlink::v3_sequence_modulus / 2;
    }

    // Passes a data packet on to the board, unless it is an INFO answer, not miniSEED data, or a
    // repeat of what the station already sent. Repeats can occur after a reconnection.
    void take(int version, const seedlink::packet& p) {
        if (p.info) return;
        if (version == 4 && ((p.format != '2' && p.format != '3') || p.subformat != 'D')) return;
        std::string station = p.station;
        if (version < 4) {
            // The station comes from the record's fixed header.
            const char* record = reinterpret_cast<const char*>(p.payload);
            station = seedlink::station_id(trimmed(record + 18, 2), trimmed(record + 8, 5));
        }
        auto it = next_.find(station);
        if (it != next_.end() && !is_newer(version, p.sequence, it->second)) {
            say("WARNING: SeedLink " + name_ + ": packet " + std::to_string(p.sequence) + " of " + station +
                " repeats an earlier one, dropped.\n");
            return;
        }
        // Moved on before the packet is queued: from here on the packet counts as received, and a
        // reconnection asks for the one after it.
        next_[station] = version == 4 ? p.sequence + 1 : (p.sequence + 1) % seedlink::v3_sequence_modulus;
        arrival a;
        a.station = station;
        a.sequence = p.sequence;
        a.format = p.format;
        // A copy, because the packet points into in_, which stream erases afterwards.
        a.payload.assign(p.payload, p.payload + p.payload_size);
        // Stamped before the wait for room, so that time spent waiting there counts as age when
        // given_up measures a stream's silence.
        a.wall = steady_now();
        std::unique_lock<std::mutex> lock(box_.m);
        // Blocking here stops the reading of the socket, so the server is slowed down by TCP
        // instead of the queue growing without limit. A stop ends the wait even if the queue is
        // still full.
        box_.room.wait(lock, [this] { return box_.packets.size() < max_queued_packets || box_.stopping; });
        box_.packets.push_back(std::move(a));
        lock.unlock();
        box_.arrived.notify_all();
    }

    // The data phase; false when the connection ends, with why.
    bool stream(int fd, int version, bool& delivered, std::string& why) {
        double last_packet = steady_now();
        bool asked = false;  // INFO ID since the last packet
        for (;;) {
            size_t used = 0;
            for (;;) {
                const seedlink::packet p = seedlink::parse_packet(version, in_.data() + used, in_.size() - used);
                if (p.status == seedlink::frame_status::incomplete) break;
                if (p.status == seedlink::frame_status::malformed) {
                    why = "malformed packet: " + p.fault;
                    return false;
                }
                used += p.size;
                last_packet = steady_now();
                asked = false;
                delivered = delivered || !p.info;
                take(version, p);
            }
            // Erased once after the inner loop rather than per packet, which would move the
            // remaining bytes each time. The start of an incomplete packet stays for the next
            // round.
            in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(used));
            const double left = last_packet + timeout_ - steady_now();
            if (left <= 0.0) {
                why = "silent for " + number_text(timeout_) + " s";
                return false;
            }
            // Half the time-out without a packet: INFO ID, whose answer shows
            // that a quiet server is still there (and keeps the way to it open).
            const double ask_at = last_packet + timeout_ / 2.0;
            if (!asked && steady_now() >= ask_at) {
                if (!send_line(fd, "INFO ID", why)) return false;
                asked = true;
            }
            // With a time-out of 60 s the first wait ends after 30 s, INFO ID goes out, and the
            // second wait has the remaining 30 s.
            const double wait = asked ? left : std::min(left, ask_at - steady_now());
            // A wait that only ran up to the moment of asking also fails with "silent", but the
            // time-out is not over yet, so the loop goes on. The test depends on the wording of
            // receive_more.
            if (!receive_more(fd, wait, why) && (stopping() || last_packet + timeout_ <= steady_now() ||
                                                 why.compare(0, 6, "silent") != 0))
                return false;
        }
    }

    // Connects, subscribes and streams until the source stops, pausing after each failure.
    // Problems go into the mailbox's report; the board picks them up with drain or take_report.
    void run() {
        double delay = first_retry_seconds;
        while (!stopping()) {
            std::string why;
            const int fd = connect_once(why);
            if (fd < 0) {
                if (stopping()) return;
                say("WARNING: SeedLink " + name_ + ": cannot connect (" + why + "), trying again in " +
                    number_text(delay) + " s.\n");
            } else {
                // Bytes left from the previous connection would be read as the first answer of the
                // new one.
                in_.clear();
                int version = 3;
                bool delivered = false;
                // The data phase ends only by a failure, so its result is dropped; up records that
                // the handshake had succeeded and selects the wording of the warning.
                const bool up = handshake(fd, version, why) && (stream(fd, version, delivered, why), true);
                close(fd);
                if (stopping()) return;
                // Only received data reset the delay. A server that accepts the handshake and then
                // hangs up is still asked less and less often.
                if (delivered) delay = first_retry_seconds;
                say("WARNING: SeedLink " + name_ + ": " + (up ? "connection lost (" + why + ")" : why) +
                    ", connecting again in " + number_text(delay) + " s.\n");
            }
            if (!pause(delay)) return;
            delay = std::min(delay * 2.0, last_retry_seconds);
        }
    }

    std::string host_;
    uint16_t port_;
    double timeout_;
    std::vector<station_request> stations_;
    std::map<std::string, uint64_t> next_;  // sequence number to ask for, per station
    mailbox& box_;
    std::string name_;
    int wake_[2] = {-1, -1};
    std::vector<uint8_t> in_;
    std::thread thread_;
};

// ---- the board's side: the streams on the grid

struct live_segment {
    hptime_t start;
    double rate;
    int64_t base = 0;            // index of the first sample still kept
    std::deque<double> samples;  // filtered
    // Counts dropped samples too, so it is also the index the next sample will get.
    int64_t count() const { return base + static_cast<int64_t>(samples.size()); }
    hptime_t time_of(double sample) const { return start + std::llround(sample * microseconds / rate); }
    // The fractional index in this segment of grid sample k. For a segment at 100 per second
    // starting 0.5 s after a grid of the same rate, k = 0 gives -50 and k = 50 gives 0. The
    // position is computed from the start for each k, so rounding does not add up over a long
    // recording.
    double position(hptime_t grid_start, uint64_t k, double grid_rate) const {
        return static_cast<double>(grid_start - start) / microseconds * rate +
               static_cast<double>(k) * (rate / grid_rate);
    }
    // Valid only for base <= i < count(); earlier samples are gone.
    double sample(int64_t i) const { return samples[static_cast<size_t>(i - base)]; }
};

// A stretch without data, found when the record after it arrives but reported only when the board
// gets there. reached is the first grid sample in it.
struct hole {
    hptime_t start;
    double seconds;
    uint64_t reached;
    bool reported = false;
};

// One stream, which may feed several board channels. The segments are in order of arrival and
// separated by gaps, rate changes or late data; the filter runs through a segment and restarts
// with the next.
struct live_stream {
    std::string name;
    std::string station;
    uint16_t first_channel = 0;
    std::vector<live_segment> segments;
    size_t cursor = 0;  // segment of the next grid sample
    filter_setting conditioning;
    std::optional<signal_filter> filter;
    hptime_t first_start = unset;
    hptime_t next_due = unset;  // when the sample after its last one was due
    double last_arrival = 0.0;
    std::vector<hole> holes;
    double scale = 1.0;
    bool rate_reported = false;
    bool late_reported = false;
    bool tail_reported = false;
};

// What is needed to resume a station. A packet stays in unconsumed until the board has had its
// last sample; the oldest one left there is where the next run must begin, or its samples would be
// missing from both recordings.
struct station_track {
    std::deque<std::pair<uint64_t, hptime_t>> unconsumed;  // sequence number and last sample of its packets on their way to the board
    std::optional<uint64_t> next;                          // after its last packet
    hptime_t last_end = unset;                             // end of its last record
};

struct held_record {
    arrival meta;
    seedlink_record record;
};

// Decodes one miniSEED 2 record and returns an empty string, or the reason it cannot. A record
// without samples succeeds with an empty sample vector, which drain recognises. out is filled only
// on success.
std::string decode_miniseed2(const uint8_t* payload, size_t size, seedlink_record& out) {
    if (size < 48) return "shorter than a miniSEED record";
    // libmseed takes a pointer to writable characters, so it works on a copy.
    std::vector<char> bytes(payload, payload + size);
    int length = ms_detect(bytes.data(), static_cast<int>(std::min<size_t>(size, INT32_MAX)));
    // If the length cannot be detected, or claims more than was received, the whole payload is
    // tried as one record.
    if (length <= 0 || static_cast<size_t>(length) > size) length = static_cast<int>(size);
    MSRecord* msr = nullptr;
    std::string why;
    // A record without samples (log, event, timing) is passed over without a word.
    const bool empty = msr_unpack(bytes.data(), length, &msr, 0, 0) == MS_NOERROR && msr->samplecnt == 0;
    // The first unpacking read the header only; this one decodes the samples, into the same record
    // structure, which is freed once below.
    const int64_t n = empty ? 0 : unpack_record(bytes.data(), length, &msr);
    if (!empty && n <= 0) {
        why = "not a miniSEED record that can be decoded";
    } else {
        out.stream = stream_of(*msr);
        out.start = msr->starttime;
        out.rate = msr_samprate(msr);
        out.samples.resize(static_cast<size_t>(std::max<int64_t>(n, 0)));
        for (int64_t j = 0; j < n; ++j) out.samples[static_cast<size_t>(j)] = record_sample(*msr, j);
    }
    msr_free(&msr);
    return why;
}

// Handed to libmseed as its printer of diagnostics and errors, so the library writes nothing of
// its own: failures reach the user as the reasons returned by the decoders.
void gather_library_message(char*) {}

}  // namespace

// Decodes either miniSEED format. A version 3 record is rewritten as version 2 so that one decoder
// serves both, but only the samples are taken from that detour: stream, start and rate come from
// the original header.
std::string decode_seedlink_payload(char format, const uint8_t* payload, size_t size, seedlink_record& out) {
    out = {};
    if (format == '2') return decode_miniseed2(payload, size, out);
    if (format != '3') return std::string("format ") + format + " is not miniSEED";
    miniseed3_record header;
    if (std::string why = read_miniseed3(payload, size, header); !why.empty()) return why;
    const std::vector<char> framed = as_miniseed2(header);
    if (framed.empty()) return "miniSEED 3 encoding " + std::to_string(header.encoding) + " or sample count not read";
    seedlink_record samples;
    if (std::string why = decode_miniseed2(reinterpret_cast<const uint8_t*>(framed.data()), framed.size(), samples);
        !why.empty())
        return why;
    // A decoder that stops early would otherwise shorten the record unnoticed and shift the
    // samples after it.
    if (samples.samples.size() != header.samples) return "samples do not match the header's count";
    out.stream = header.stream;
    out.start = header.start;
    out.rate = header.rate;
    out.samples = std::move(samples.samples);
    return {};
}

// The board's side of the source. Apart from box, which the connection's thread shares, the fields
// are used without a lock by whoever calls the source's methods. connection is declared after box
// and therefore destroyed before it, as the link refers to the box.
struct seedlink_source::state {
    seedlink_settings settings;
    mailbox box;
    std::unique_ptr<link> connection;
    std::string server;
    std::vector<live_stream> streams;
    std::map<std::string, int> stream_index;
    std::vector<int> channel_stream;  // index into streams per board channel, -1 = none
    std::map<std::string, station_track> stations;
    std::map<std::string, bool> unknown_reported;
    std::vector<held_record> held;  // decoded before the grid is set up
    std::string report;

    double created = steady_now();
    hptime_t saved_end = unset;  // where the last run's data ended (state file)
    bool start_fixed = false;
    hptime_t start = 0;
    double start_wall = 0.0;

    bool configured = false;
    uint16_t channels = 0;
    double rate = 0.0;
    code_format format;
    uint64_t end = 0;  // grid samples of data, 0 = endless
    std::vector<int> used;
    bool calibrated = false;
    uint64_t released = 0;  // scans handed to the board
    double last_status = 0.0;
    double last_state_write = 0.0;

    // Computed from the start for each k, not by adding up intervals, so the rounding to a
    // microsecond does not accumulate.
    hptime_t grid_time(uint64_t k) const { return start + std::llround(static_cast<double>(k) * microseconds / rate); }
    uint64_t grid_at_or_after(hptime_t t) const {
        // The small allowance keeps a time that lies on the grid from being rounded up to the next
        // sample. At 100 per second, 1 s after the start gives 100 and 1.001 s gives 101. Times
        // before the start give 0.
        const double g = std::ceil(static_cast<double>(t - start) / microseconds * rate - 1e-6);
        return g <= 0.0 ? 0 : static_cast<uint64_t>(g);
    }
    // Scans with a grid time at or before t.
    uint64_t scans_until(hptime_t t) const {
        if (t < start) return 0;
        // A count, not an index: at 100 per second, 1 s after the start gives 101 scans, numbered
        // 0 to 100.
        return static_cast<uint64_t>(std::floor(static_cast<double>(t - start) / microseconds * rate + 1e-6)) + 1;
    }

    void read_state_file();
    void write_state_file();
    void drain();
    void hold_or_take(arrival& a, seedlink_record& r);
    void take(const arrival& a, seedlink_record& r);
    void append(live_stream& s, const seedlink_record& r);
    void fix_start();
    void calibrate();
    uint64_t settled(const live_stream& s) const;
    uint64_t given_up(const live_stream& s, double now) const;
    uint64_t ready(double now) const;
    double value(live_stream& s, uint64_t k, hptime_t grid_start, double grid_rate, size_t& cursor) const;
    void forget_consumed();
    void report_status(double now);
};

// Restores the end of the last run and each station's sequence number. It has to run before the
// link is made, which takes the numbers to resume from. A single line that is not understood
// discards everything, since half a state would resume some stations and not others.
void seedlink_source::state::read_state_file() {
    if (settings.state_file.empty()) return;
    std::ifstream in(settings.state_file);
    if (!in) return;  // the first run
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string key, value;
        words >> key >> value;
        bool good = !value.empty();
        if (good && key == "end") {
            saved_end = ms_timestr2hptime(value.data());
            good = saved_end != HPTERROR;
        } else if (good) {
            char* rest = nullptr;
            // strtoull reports an overflow only through errno and does not clear it beforehand.
            errno = 0;
            const unsigned long long sequence = std::strtoull(value.c_str(), &rest, 10);
            good = errno == 0 && *rest == '\0' && key.find('_') != std::string::npos;
            if (good) stations[key].next = sequence;
        }
        if (!good) {
            report += "WARNING: SeedLink state file " + settings.state_file + ", line " + std::to_string(number) +
                      ": not understood, the file is ignored.\n";
            saved_end = unset;
            stations.clear();
            return;
        }
    }
}

// Called from fill now and then and once at the end. The text goes to a second file that is then
// renamed over the first, so an interruption leaves the old state or the new one, not a part.
void seedlink_source::state::write_state_file() {
    // Before the board has had data there is nothing to record, and writing would destroy the
    // state of the last run.
    if (settings.state_file.empty() || !configured || released == 0) return;
    const std::string temporary = settings.state_file + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        char time[40];
        // The time of the first scan not yet handed out, which is where the next run should start.
        ms_hptime2isotimestr(grid_time(released), time, 1);
        out << "# SeedLink state of a recording: where the board's data ended, then each station's\n"
               "# sequence number to resume from.\n"
            << "end " << time << "\n";
        for (const auto& [id, track] : stations) {
            // The oldest packet the board has not used up, or else the one after the last.
            // Stations known only from the file keep their number this way too.
            std::optional<uint64_t> resume = track.unconsumed.empty() ? track.next : track.unconsumed.front().first;
            if (resume) out << id << " " << *resume << "\n";
        }
        if (!out) {
            report += "WARNING: SeedLink state file " + settings.state_file + ": cannot be written.\n";
            return;
        }
    }
    if (std::rename(temporary.c_str(), settings.state_file.c_str()) != 0)
        report += "WARNING: SeedLink state file " + settings.state_file + ": cannot be replaced (" +
                  std::strerror(errno) + ").\n";
}

// Takes over what the connection's thread has left and decodes it. The queue is swapped out under
// the lock, so the thread can go on receiving while the records are decoded.
void seedlink_source::state::drain() {
    std::deque<arrival> packets;
    {
        std::lock_guard<std::mutex> lock(box.m);
        packets.swap(box.packets);
        report += box.report;
        box.report.clear();
    }
    if (!packets.empty()) box.room.notify_all();
    for (arrival& a : packets) {
        station_track& track = stations[a.station];
        // Set before the packet is judged: one that cannot be decoded or belongs to no channel
        // counts as done and is not asked for again in the next run.
        track.next = a.sequence + 1;
        seedlink_record r;
        if (std::string why = decode_seedlink_payload(a.format, a.payload.data(), a.payload.size(), r); !why.empty()) {
            report += "WARNING: SeedLink packet " + std::to_string(a.sequence) + " of " + a.station + ": " + why +
                      ", skipped.\n";
            continue;
        }
        if (r.samples.empty()) continue;  // a record without data (log, event, timing)
        if (!stream_index.count(r.stream)) {
            if (!unknown_reported[r.stream])
                report += "WARNING: SeedLink stream " + r.stream + " is carried by no board channel, skipped.\n";
            unknown_reported[r.stream] = true;
            continue;
        }
        hold_or_take(a, r);
    }
}

// Until configure has set the board's rate, a record can be neither checked nor placed on the
// grid, so it is only held. The first start of each stream is noted right away because fix_start
// is waiting for it.
void seedlink_source::state::hold_or_take(arrival& a, seedlink_record& r) {
    live_stream& s = streams[static_cast<size_t>(stream_index[r.stream])];
    if (s.first_start == unset) s.first_start = r.start;
    if (!configured) {
        held.push_back({std::move(a), std::move(r)});
        return;
    }
    take(a, r);
}

void seedlink_source::state::take(const arrival& a, seedlink_record& r) {
    live_stream& s = streams[static_cast<size_t>(stream_index[r.stream])];
    // Written as a negation so that a rate that is not a number is refused too.
    if (!(r.rate > 0.0) || std::fabs(r.rate / rate - 1.0) > rate_tolerance) {
        if (!s.rate_reported)
            report += "WARNING: SeedLink stream " + s.name + " is sampled at " + number_text(r.rate) +
                      " per second, the board at " + number_text(rate) + " per channel: its records are skipped.\n";
        s.rate_reported = true;
        return;
    }
    // A stream that changes to a wrong rate again later gets a new warning.
    s.rate_reported = false;
    s.last_arrival = a.wall;
    station_track& track = stations[s.station];
    const hptime_t end = r.start + std::llround(static_cast<double>(r.samples.size()) * microseconds / r.rate);
    track.last_end = std::max(track.last_end, end);
    // Marks the packet with the time of its last sample, one interval before the end of the
    // record: 100 samples at 100 per second end 1 s after the start, the last one is at 0.99 s.
    track.unconsumed.push_back(
        {a.sequence, r.start + std::llround(static_cast<double>(r.samples.size() - 1) * microseconds / r.rate)});
    append(s, r);
}

// Joins a record to the stream's last segment or opens a new one, after cutting off samples that
// are repeated or too late. skip counts the repeated ones, kept is the index of the first sample
// that is used.
void seedlink_source::state::append(live_stream& s, const seedlink_record& r) {
    const auto n = static_cast<int64_t>(r.samples.size());
    int64_t skip = 0;
    bool continues = false;
    if (!s.segments.empty()) {
        const live_segment& seg = s.segments.back();
        // The distance in samples from where the next one was due. With 500 samples at 100 per
        // second, a record starting 5 s after the segment gives 0, one at 4.9 s gives -10 and has
        // 10 repeated samples, one at 5.5 s gives 50, a gap.
        const double off = static_cast<double>(r.start - seg.start) * seg.rate / microseconds -
                           static_cast<double>(seg.count());
        if (std::fabs(r.rate / seg.rate - 1.0) < 1e-9 && off <= continuity_tolerance) {
            continues = true;
            if (off < -continuity_tolerance) {
                skip = std::llround(-off);
                report += "WARNING: SeedLink stream " + s.name + " goes back to " + utc_text(r.start) + ", " +
                          std::to_string(std::min(skip, n)) + " repeated samples dropped.\n";
            }
        }
    }
    if (skip >= n) return;
    // Samples for buffers the board has had are late: they are not inserted.
    int64_t kept = skip;
    if (released > 0) {
        const hptime_t last_released = grid_time(released - 1);
        auto time_of = [&](int64_t j) { return r.start + std::llround(static_cast<double>(j) * microseconds / r.rate); };
        // A first guess from the division, then moved by single steps until it agrees with the
        // rounded sample times. A record at 100 per second that starts 0.1 s before the last
        // released scan gives 10; sample 10 coincides with that scan and is late too, so 11 are
        // dropped.
        kept = std::max<int64_t>(
            skip, static_cast<int64_t>(std::floor(static_cast<double>(last_released - r.start) / microseconds * r.rate)));
        while (kept > skip && time_of(kept - 1) > last_released) --kept;
        while (kept < n && time_of(kept) <= last_released) ++kept;
        if (kept > skip) {
            report += "WARNING: " + std::to_string(kept - skip) + " samples of " + s.name +
                      " arrived after their buffers were released, dropped.\n";
            // The dropped samples leave a break, so what remains must not be joined to the segment
            // before it.
            continues = false;
        }
    }
    if (kept >= n) return;
    if (!continues) {
        live_segment seg{r.start + std::llround(static_cast<double>(kept) * microseconds / r.rate), r.rate, 0, {}};
        if (!s.filter) s.filter.emplace(s.conditioning, r.rate);
        // The filter's memory belongs to the samples before the break; carried across, it would
        // disturb the start of the new segment.
        s.filter->restart();
        // configure sets next_due before the first record is taken, so data missing at the very
        // beginning is found as a hole like any other.
        if (s.next_due != unset) {
            const double seconds = static_cast<double>(seg.start - s.next_due) / microseconds;
            if (seconds * r.rate > continuity_tolerance)
                s.holes.push_back({s.next_due, seconds, grid_at_or_after(s.next_due)});
        }
        s.segments.push_back(std::move(seg));
    }
    live_segment& seg = s.segments.back();
    for (int64_t j = kept; j < n; ++j) seg.samples.push_back(s.filter->step(r.samples[static_cast<size_t>(j)]));
    s.next_due = seg.time_of(static_cast<double>(seg.count()));
}

// Chooses the time of grid sample 0, once: both configure and start_time call it, whichever comes
// first, and later calls return at once. It waits until each stream has shown its first record or
// the latency has passed, counted from the creation of the source.
void seedlink_source::state::fix_start() {
    if (start_fixed) return;
    const double deadline = created + settings.latency;
    for (;;) {
        drain();
        bool all = true;
        for (const live_stream& s : streams) all = all && s.first_start != unset;
        const double now = steady_now();
        if (all || now >= deadline) break;
        std::unique_lock<std::mutex> lock(box.m);
        box.arrived.wait_for(lock, std::chrono::duration<double>(deadline - now),
                             [this] { return !box.packets.empty(); });
    }
    hptime_t latest = unset;
    // The latest of the first starts, so that all streams seen so far have data from the first
    // scan on: streams beginning at 12:00:03 and 12:00:07 give 12:00:07.
    for (const live_stream& s : streams) latest = std::max(latest, s.first_start);
    if (latest == unset) {
        latest = utc_now();
        report += "WARNING: SeedLink " + server + ": no data within " + number_text(settings.latency) +
                  " s, the recording starts without.\n";
    }
    // Not before the end of the last run, or resumed packets would be recorded twice.
    start = std::max(latest, saved_end);
    start_wall = steady_now();
    last_status = start_wall;
    start_fixed = true;
    report += "SeedLink " + server + ": data from " + utc_text(start) +
              (saved_end != unset && start == saved_end ? " on, where the last run's ended.\n" : " on.\n");
}

// The sample of a stream at grid position k, or not_a_sample if it has none. The cursor remembers
// the segment and only moves forward, so k must not decrease from call to call with the same
// cursor. It is a parameter because calibrate reads ahead with one of its own.
double seedlink_source::state::value(live_stream& s, uint64_t k, hptime_t grid_start, double grid_rate,
                                     size_t& cursor) const {
    if (s.segments.empty()) return not_a_sample;
    size_t index = std::min(cursor, s.segments.size() - 1);
    double p = s.segments[index].position(grid_start, k, grid_rate);
    // A segment is left half a sample after its last one if another follows. With 500 samples,
    // position 499.4 still belongs to it and 499.6 goes to the next.
    while (p > static_cast<double>(s.segments[index].count() - 1) + 0.5 && index + 1 < s.segments.size()) {
        ++index;
        p = s.segments[index].position(grid_start, k, grid_rate);
    }
    cursor = index;
    const live_segment& seg = s.segments[index];
    return value_on_grid(p, seg.count() - 1, [&seg](int64_t i) { return seg.sample(i); });
}

// The number of grid samples, counted from 0, that later data can no longer change. Only the last
// segment matters: once it has begun, a gap before it is final.
uint64_t seedlink_source::state::settled(const live_stream& s) const {
    if (s.segments.empty()) return 0;
    const live_segment& seg = s.segments.back();
    const double limit = static_cast<double>(seg.count() - 1) + coincidence;
    const double offset = seg.position(start, 0, rate);
    const double step = seg.rate / rate;
    double k = std::floor((limit - offset) / step);
    if (k < 0.0) return 0;
    // The division may be off by one through rounding. The count is corrected with position
    // itself, so that it agrees with what value computes.
    auto count = static_cast<uint64_t>(k) + 1;
    while (seg.position(start, count, rate) <= limit) ++count;
    while (count > 0 && seg.position(start, count - 1, rate) > limit) --count;
    return count;
}

// How far the grid may go without the stream's data. Nothing is given up until the latency has
// passed since the last arrival; after that the limit moves on with the clock. With a latency of
// 30 s and the last record 42 s ago, scans up to 12 s after its last sample are given up.
uint64_t seedlink_source::state::given_up(const live_stream& s, double now) const {
    const bool data = !s.segments.empty();
    const hptime_t reached = data ? s.segments.back().time_of(static_cast<double>(s.segments.back().count() - 1)) : start;
    const double silent = now - (data ? s.last_arrival : start_wall) - settings.latency;
    if (silent < 0.0) return 0;
    return scans_until(reached + std::llround(silent * microseconds));
}

// The slowest stream in use decides, each counting as far as its data reach or have been given up.
uint64_t seedlink_source::state::ready(double now) const {
    uint64_t n = UINT64_MAX;
    for (int u : used) {
        const live_stream& s = streams[static_cast<size_t>(u)];
        n = std::min(n, std::max(settled(s), given_up(s, now)));
    }
    // Beyond the end of the data fill writes zeros and needs no stream, so any number of scans is
    // ready.
    if (end > 0 && n >= end) return UINT64_MAX;
    return n;
}

// Sets each used stream's factor from samples to output, either the fixed one or the one that
// brings its noise to the wanted level: noise 200 and level 0.5 give 0.0025. It reads from the
// start of the grid, so it must run before samples are forgotten.
void seedlink_source::state::calibrate() {
    for (int u : used) {
        live_stream& s = streams[static_cast<size_t>(u)];
        if (!settings.auto_scale) {
            s.scale = settings.scale;
            continue;
        }
        double noise = 0.0;
        if (!s.segments.empty()) {
            const double stream_rate = s.segments.front().rate;
            const auto samples = static_cast<uint64_t>(std::llround(settings.calibration_seconds * stream_rate));
            noise = window_noise(samples, [&](const std::function<void(uint64_t, double)>& take) {
                size_t cursor = 0;
                // Read at the stream's own rate and with a separate cursor, so that the board's
                // position in the stream stays untouched.
                for (uint64_t k = 0; k < samples; ++k) take(k, value(s, k, start, stream_rate, cursor));
            });
        }
        if (noise > 0.0) {
            s.scale = settings.noise_level / noise;
        } else {
            s.scale = 1.0;
            report += "WARNING: SeedLink stream " + s.name + ": no signal in the first " +
                      number_text(settings.calibration_seconds) + " s to set its scale from, scaled by 1.\n";
        }
    }
    calibrated = true;
}

// Drops what the board has had, so memory stays bounded in an endless recording, and marks packets
// as used up for the state file.
void seedlink_source::state::forget_consumed() {
    if (released == 0) return;
    const hptime_t last_released = grid_time(released - 1);
    for (auto& [id, track] : stations)
        while (!track.unconsumed.empty() && track.unconsumed.front().second <= last_released) track.unconsumed.pop_front();
    // calibrate still needs the samples from the start.
    if (!calibrated) return;
    for (int u : used) {
        live_stream& s = streams[static_cast<size_t>(u)];
        if (s.segments.empty()) continue;
        s.cursor = std::min(s.cursor, s.segments.size() - 1);
        // Segments before the one in use go; so do its samples two before the next position.
        s.segments.erase(s.segments.begin(), s.segments.begin() + static_cast<std::ptrdiff_t>(s.cursor));
        s.cursor = 0;
        live_segment& seg = s.segments.front();
        const double p = seg.position(start, released, rate);
        // Next position 1000.25 keeps samples from 998 on, leaving neighbours for value_on_grid.
        // At least the newest sample stays, so a segment does not become empty.
        const int64_t keep = std::min<int64_t>(static_cast<int64_t>(std::floor(p)) - 2, seg.count() - 1);
        while (seg.base < keep) {
            seg.samples.pop_front();
            ++seg.base;
        }
    }
}

void seedlink_source::state::report_status(double now) {
    if (settings.status_interval <= 0.0 || now - last_status < settings.status_interval) return;
    last_status = now;
    const hptime_t utc = utc_now();
    for (const auto& [id, track] : stations) {
        bool requested = false;
        // Stations can also come from the state file of an earlier run with other channels; those
        // are not reported.
        for (const live_stream& s : streams) requested = requested || s.station == id;
        if (!requested) continue;
        if (track.last_end == unset) {
            report += "SeedLink " + server + ": station " + id + ": no data yet.\n";
            continue;
        }
        char text[160];
        std::snprintf(text, sizeof text, "SeedLink %s: station %s: latency %.1f s.\n", server.c_str(), id.c_str(),
                      static_cast<double>(utc - track.last_end) / microseconds);
        report += text;
    }
}

// Checks the channel mapping, groups the streams by station and starts the connection. The link
// comes last because its thread begins at once, with the requests and resume numbers already
// complete. A channel with an empty name is kept as -1, so that positions in channel_stream match
// the board's channels.
seedlink_source::seedlink_source(const seedlink_settings& settings) : state_(std::make_unique<state>()) {
    state& st = *state_;
    st.settings = settings;
    if (settings.host.empty()) throw std::runtime_error("SeedLink: no server given (source.server = host:port)");
    for (size_t c = 0; c < settings.channels.size(); ++c) {
        const std::string name = upper(settings.channels[c]);
        if (name.empty()) {
            st.channel_stream.push_back(-1);
            continue;
        }
        const std::vector<std::string> parts = split(name, '.');
        if (parts.size() != 4) throw std::runtime_error("SeedLink: stream " + name + " is not NET.STA.LOC.CHA");
        auto [it, added] = st.stream_index.emplace(name, static_cast<int>(st.streams.size()));
        if (added) {
            live_stream s;
            s.name = name;
            s.station = seedlink::station_id(parts[0], parts[1]);
            s.first_channel = static_cast<uint16_t>(c);
            s.conditioning = settings.filter_of(c);
            // Channels that name the same stream share one live_stream and its single filter,
            // hence the refusal of different filters below.
            st.streams.push_back(std::move(s));
        } else if (!(st.streams[static_cast<size_t>(it->second)].conditioning == settings.filter_of(c))) {
            throw std::runtime_error("SeedLink: stream " + name + ": board channels " +
                                     std::to_string(st.streams[static_cast<size_t>(it->second)].first_channel) +
                                     " and " + std::to_string(c) + " carry it through different filters");
        }
        st.channel_stream.push_back(it->second);
    }
    if (st.streams.empty()) throw std::runtime_error("SeedLink: no board channel is mapped to a stream");

    std::vector<station_request> requests;
    for (const live_stream& s : st.streams) {
        const std::vector<std::string> parts = split(s.name, '.');
        auto at = std::find_if(requests.begin(), requests.end(), [&](const station_request& r) { return r.id == s.station; });
        if (at == requests.end()) {
            requests.push_back({s.station, parts[0], parts[1], {}});
            // push_back may have moved the vector, so the iterator is taken anew.
            at = requests.end() - 1;
        }
        at->streams.emplace_back(parts[2], parts[3]);
    }
    st.read_state_file();
    std::map<std::string, uint64_t> resume;
    for (const auto& [id, track] : st.stations)
        if (track.next) resume[id] = *track.next;
    ms_loginit(nullptr, nullptr, gather_library_message, nullptr);
    st.connection = std::make_unique<link>(settings.host, settings.port, settings.timeout, std::move(requests),
                                           std::move(resume), st.box);
    st.server = st.connection->name();
}

// The thread is joined before the state is written. Packets still in the mailbox are lost here but
// not skipped: a station's number moves on only in drain, so the next run asks for them again.
seedlink_source::~seedlink_source() {
    state_->connection.reset();
    state_->write_state_file();
}

// Sets up the grid and then takes the records held so far. A repeated call updates the channels,
// rate and format but does not place the records again.
void seedlink_source::configure(uint16_t channels, double rate, const code_format& format) {
    state& st = *state_;
    st.fix_start();
    for (const live_stream& s : st.streams) {
        double corner = 0.0;
        if (const char* which = corner_above_half_rate(s.conditioning, rate, &corner))
            throw std::runtime_error("SeedLink: the " + std::string(which) + " corner of " + number_text(corner) +
                                     " Hz is not below half the board's rate of " + number_text(rate) + " per second");
    }
    st.channels = channels;
    st.rate = rate;
    st.format = format;
    st.used = streams_in_use(st.channel_stream, channels);
    st.end = st.settings.end_after > 0.0 ? static_cast<uint64_t>(std::llround(st.settings.end_after * rate)) : 0;
    if (st.configured) return;
    st.configured = true;
    // If the last run ended at 12:00:00 and the data now begin at 12:00:05, the 5 s between are
    // reported as a hole.
    for (live_stream& s : st.streams) s.next_due = st.saved_end != unset ? std::min(st.saved_end, st.start) : st.start;
    std::vector<held_record> held;
    held.swap(st.held);
    for (held_record& h : held) st.take(h.meta, h.record);
    // A fixed scale can be set now; an automatic one waits until scans_ready sees enough data.
    st.calibrated = !st.settings.auto_scale;
    if (st.calibrated) st.calibrate();
}

double seedlink_source::start_time() const {
    state_->fix_start();
    return static_cast<double>(state_->start) / microseconds;
}

// Waits up to the given time for the wanted number of scans and returns how many can be filled
// from the start of the grid, which may be fewer or more than wanted. It is 0 until the scales are
// known.
uint64_t seedlink_source::scans_ready(uint64_t wanted, double wait) {
    state& st = *state_;
    if (!st.configured) return 0;
    const double deadline = steady_now() + wait;
    for (;;) {
        st.drain();
        const double now = steady_now();
        st.report_status(now);
        uint64_t n = st.ready(now);
        if (!st.calibrated) {
            // The calibration window is counted in samples of the stream, whose rate may lie
            // slightly below the board's, so more scans than seconds times rate are needed to
            // cover it.
            const auto needed = static_cast<uint64_t>(
                std::ceil(st.settings.calibration_seconds * st.rate * (1.0 + 2.0 * rate_tolerance))) + 2;
            // If the data end before the window is full, the scale is set from what there is.
            if (n < needed && (st.end == 0 || n < st.end)) n = 0;
            else st.calibrate();
        }
        if (n >= wanted || now >= deadline) return n;
        std::unique_lock<std::mutex> lock(st.box.m);
        // Woken at least every 0.05 s even without packets, because given_up advances with the
        // clock alone.
        st.box.arrived.wait_for(lock, std::chrono::duration<double>(std::min(deadline - now, 0.05)),
                                [&st] { return !st.box.packets.empty(); });
    }
}

// Writes count scans, interleaved by channel, without waiting: what is not there yet is zero volts
// and is lost to this recording, as released moves past it. Callers that want the data ask
// scans_ready first.
void seedlink_source::fill(uint64_t first, uint32_t count, int16_t* out) {
    state& st = *state_;
    const uint16_t channels = st.channels;
    // Unmapped channels, gaps and scans after the end keep this value, since only real samples are
    // written over it.
    std::fill(out, out + static_cast<size_t>(count) * channels, st.format.zero_code());
    if (!st.configured) return;
    if (!st.calibrated) st.calibrate();
    st.drain();
    const double now = steady_now();
    std::vector<double> values(count);
    for (int u : st.used) {
        live_stream& s = st.streams[static_cast<size_t>(u)];
        const uint64_t settled = st.settled(s);
        for (uint32_t i = 0; i < count; ++i) {
            const uint64_t k = first + i;
            values[i] = (st.end == 0 || k < st.end) ? st.value(s, k, st.start, st.rate, s.cursor) : not_a_sample;
        }
        // The values are computed once per stream and copied to each channel that carries it.
        for (size_t c = 0; c < std::min<size_t>(channels, st.channel_stream.size()); ++c) {
            if (st.channel_stream[c] != u) continue;
            for (uint32_t i = 0; i < count; ++i)
                if (!std::isnan(values[i]))
                    out[static_cast<size_t>(i) * channels + c] = st.format.clip(values[i] * s.scale);
        }
        const uint64_t through = st.end > 0 ? std::min<uint64_t>(first + count, st.end) : first + count;
        // For scans 1000 to 1099 with 1040 settled, the data are late from scan 1040 on. The
        // warning comes once and can come again only after the stream has caught up.
        if (settled < through && !s.late_reported) {
            st.report += "WARNING: Data of " + s.name + " are late at " + utc_text(st.grid_time(std::max(settled, first))) +
                         ", filled with zero volts.\n";
            s.late_reported = true;
        } else if (settled >= through) {
            s.late_reported = false;
        }
        for (hole& h : s.holes) {
            // A hole may be known long before the board gets to it; it is reported with the buffer
            // that contains its first scan.
            if (h.reported || h.reached >= first + count || (st.end > 0 && h.reached >= st.end)) continue;
            h.reported = true;
            st.report += gap_warning(s.name, h.start, h.seconds);
        }
        if (st.end > 0 && first + count >= st.end && !s.tail_reported) {
            s.tail_reported = true;
            const hptime_t data_end = st.grid_time(st.end);
            // A stream that stopped before the end has no later record to reveal the gap, so it is
            // reported here.
            if (s.next_due != unset && st.grid_at_or_after(s.next_due) < st.end)
                st.report += gap_warning(s.name, s.next_due, static_cast<double>(data_end - s.next_due) / microseconds);
        }
    }
    // From here on append drops samples at or before this point. The maximum keeps the mark from
    // going back if an earlier range is filled again.
    st.released = std::max<uint64_t>(st.released, first + count);
    st.forget_consumed();
    if (now - st.last_state_write >= state_interval_seconds) {
        st.last_state_write = now;
        st.write_state_file();
    }
}

bool seedlink_source::ended(uint64_t sample) const {
    return state_->configured && state_->end > 0 && sample >= state_->end;
}

// Adds the thread's messages directly, so they come out even when nothing is draining the packets.
std::string seedlink_source::take_report() {
    state& st = *state_;
    {
        std::lock_guard<std::mutex> lock(st.box.m);
        st.report += st.box.report;
        st.box.report.clear();
    }
    std::string r;
    r.swap(st.report);
    return r;
}

// 0 marks a channel without a stream. With automatic scaling the value is 1 until the calibration
// has run.
double seedlink_source::channel_scale(uint16_t channel) const {
    if (channel >= state_->channel_stream.size() || state_->channel_stream[channel] < 0) return 0.0;
    return state_->streams[static_cast<size_t>(state_->channel_stream[channel])].scale;
}

// Builds the source from the program's settings; the connection starts with it, before configure
// is called.
std::unique_ptr<signal_source> make_seedlink_source() {
    const source_settings& s = settings().source;
    seedlink_settings r;
    r.host = s.server_host;
    r.port = s.server_port;
    take_stream_mapping(s, r);
    r.state_file = s.state;
    r.latency = s.latency;
    r.timeout = s.timeout;
    r.status_interval = s.status_interval;
    r.end_after = s.end_after;
    return std::make_unique<seedlink_source>(r);
}

}  // namespace platform

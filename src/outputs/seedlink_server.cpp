/*
 * Packs a recording's samples into 512-byte miniSEED records, keeps the recent ones in a ring and
 * sends them to SeedLink clients, over plain TCP or WebSocket. The caller of buffer() packs and
 * hands over records, while serve() runs an epoll loop on its own thread that accepts clients,
 * answers commands and copies packets from the ring to their output. ring_mutex_ guards what both
 * threads use of the ring and the stations, and an eventfd rouses the loop. begin() comes first;
 * end() flushes the last samples and gives clients a limited time to drain.
 */
#include "outputs/seedlink_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <set>
#include <thread>

#include "outputs/miniseed_records.h"
#include "outputs/seedlink_session.h"
#include "outputs/websocket.h"
#include "platform/atlab/seedlink_packet.h"
#include "session/session.h"

namespace outputs {

namespace {

namespace packets = platform::seedlink;
using clock_type = std::chrono::steady_clock;

// Also the step by which pack() walks the packer's output and the payload length given in a
// version 4 header, so ring_packet holds exactly one record.
constexpr int record_length = 512;
// A client's output is topped up from the ring while less than this waits.
constexpr size_t output_high_water = 64 * 1024;
constexpr size_t read_chunk = 4096;
// Counted from the last bytes received, not from the connection, so a client that keeps sending
// stays. One in data transfer is exempt.
constexpr auto handshake_limit = std::chrono::seconds(60);
constexpr auto end_of_run_linger = std::chrono::seconds(10);
// How long a closing connection stays for the client to read the last answer.
constexpr auto closing_grace = std::chrono::seconds(2);
constexpr auto refusal_report_interval = std::chrono::seconds(60);
// A client that asks more than this without reading the answers is closed.
constexpr size_t most_unread_answers = 1 << 20;
// WebSocket messages carry single command lines.
constexpr size_t max_websocket_message = 1024;
// Compared without regard to case with what the client offers; the upgrade answer carries the
// spelling given here.
constexpr const char* websocket_protocols[] = {"SeedLink3.1", "SeedLink4.0"};

// Wall-clock seconds for times that are shown to clients. Time limits use clock_type instead,
// which does not jump when the system clock is set.
double system_now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The casts to uint8_t matter where char is signed: the bytes 01 F4 give 500, but F4 taken as a
// negative char would set all the higher bits.
uint16_t be16(const char* p) {
    return static_cast<uint16_t>(static_cast<uint8_t>(p[0]) << 8 | static_cast<uint8_t>(p[1]));
}

// One record with the facts a client's selection is checked against, so the record itself need not
// be read again. station and stream are indexes into stations_ and that station's streams, whose
// order stays fixed once begin() has arranged them. end lies one sample after the last, so it
// equals the start of a record that follows without a gap.
struct ring_packet {
    uint16_t station = 0;
    uint16_t stream = 0;  // of the station
    // Counts within one station and is given in hand_over(). A client's cursor counts over the
    // packets of all stations instead, so the two must not be mixed.
    uint64_t sequence = 0;
    double start = 0.0;
    double end = 0.0;
    std::array<char, record_length> record{};
};

// A board channel as it is served: its stream's place and the run of samples
// being packed, sample n of the run at run_start + n / rate.
struct served_channel {
    bool served = false;
    seed_stream stream;
    uint16_t station = 0;
    uint16_t stream_index = 0;
    bool run_open = false;
    double run_start = 0.0;
    int64_t run_packed = 0;
    // Carries on from run to run: buffer() does not reset it when a gap starts a new one.
    int32_t record_number = 1;
    // Samples of the run not yet in a record; the first of them is sample run_packed of the run.
    std::vector<int32_t> pending;
};

// Leaves undecided at the first four bytes or the first line end. http lasts until the upgrade
// request is complete and then becomes websocket; raw stays raw.
enum class transport { undecided, raw, http, websocket };

// One connection, touched by the serving thread. epoll holds its address as the tag, so it lives
// behind a unique_ptr and is erased at the end of a loop pass, when the events of that pass have
// been dealt with. Until then fd < 0 marks it as closed.
struct client {
    int fd = -1;
    std::string host;
    uint16_t port = 0;
    double connected = 0.0;
    clock_type::time_point last_heard;
    seedlink_session session;
    transport via = transport::undecided;
    std::string in;
    std::string message;  // of WebSocket frames still to be continued
    std::string out;
    // Bytes of out before this offset are already sent. What still waits is out.size() - out_at,
    // the figure held against the output limits.
    size_t out_at = 0;
    bool transferring = false;
    uint64_t cursor = 0;      // index of the next ring packet to look at
    uint64_t dialup_end = 0;  // ring index where a dial-up transfer ends
    bool behind = false;      // the ring holds more for it than its output took
    bool closing = false;     // closes once the output is written
    bool shut = false;        // for writing
    clock_type::time_point close_by;
    // Mirrors whether EPOLLOUT is registered, so that epoll_ctl is called when this changes and
    // not on each send.
    bool writable_wanted = false;
    uint64_t packets = 0;
    // Headers and records as they are queued, without the WebSocket framing.
    uint64_t bytes = 0;
    explicit client(seedlink_identity identity) : session(std::move(identity)) {}
    std::string name() const { return host + ":" + std::to_string(port); }
};

// For another address family the text is "?" and port keeps the value it came with;
// open_listener() relies on this to fall back on the configured port.
std::string host_text(const sockaddr_storage& address, uint16_t& port) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (address.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&address);
        inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        port = ntohs(a->sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&address);
        inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        port = ntohs(a->sin6_port);
    }
    return text;
}

// The members the serving thread needs are filled in before it starts. channels_, packed_ and
// waiting_ belong to the caller of begin(), buffer() and end() and need no lock; a record crosses
// to the serving thread through the ring.
class seedlink_server final : public consumer {
public:
    explicit seedlink_server(const platform::seedlink_server_settings& settings) : settings_(settings) {}

    // Covers a run that did not reach end(); after end() there is nothing left to stop or close.
    ~seedlink_server() override { stop_serving(); }

    const char* name() const override { return "seedlink"; }

    void begin(const recording_facts& facts) override {
        facts_ = facts;
        char software[32];
        std::snprintf(software, sizeof software, "QUAKREC/%.2f", version_number);
        identity_ = {software, "QUAKREC", system_now()};
        // Must precede open_listener(), which reports the number of streams and stations, and the
        // thread, since the station table is built here without the lock.
        arrange_streams();
        // Without a listener no thread starts, and serving() then turns buffer() and end() into
        // no-ops.
        if (!open_listener()) return;
        // Non-blocking, so that a read in serve() cannot hold up the loop when the counter is
        // already zero.
        wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        if (wake_ < 0 || epoll_ < 0) throw std::runtime_error(std::string("cannot poll: ") + std::strerror(errno));
        watch(listener_, &listener_, EPOLLIN);
        watch(wake_, &wake_, EPOLLIN);
        thread_ = std::thread([this] { serve(); });
    }

    void buffer(const buffer_view& view) override {
        if (!serving()) return;
        if (!numbered_) {
            // Sequence numbers start at the first buffer's time in hundredths of a second: a start
            // of 1000.25 gives 100025. A later run therefore starts above the numbers of an
            // earlier one as long as a station averages fewer than 100 packets a second. Times
            // before zero are clamped, as the number is unsigned.
            const auto first = static_cast<uint64_t>(std::max(0.0, std::floor(view.start * 100.0)));
            std::lock_guard<std::mutex> lock(ring_mutex_);
            for (seedlink_station& st : stations_) st.first_sequence = st.next_sequence = first;
            numbered_ = true;
        }
        for (uint16_t c = 0; c < facts_.channels; ++c) {
            served_channel& ch = channels_[c];
            if (!ch.served) continue;
            // Compares the buffer's start with where the run's next sample is due. At 100 samples
            // a second, with run_start 1000, 400 packed and 100 pending, that is 1005.0: a buffer
            // at 1005.004 is 0.4 sample off and continues the run, one at 1005.006 is 0.6 off, so
            // the old run is flushed and a new one begins.
            if (ch.run_open) {
                const double expected =
                    ch.run_start +
                    static_cast<double>(ch.run_packed + static_cast<int64_t>(ch.pending.size())) / facts_.rate;
                if (std::fabs(view.start - expected) * facts_.rate > 0.5) pack(ch, true);
            }
            if (!ch.run_open) {
                ch.run_open = true;
                ch.run_start = view.start;
                ch.run_packed = 0;
            }
            const int16_t* codes = view.channel(c);
            for (uint32_t i = 0; i < view.samples_per_channel; ++i)
                ch.pending.push_back(sample_value(codes[i], facts_.zero_offset));
            // Whole records go out now; the remainder stays in pending for the next buffer.
            pack(ch, false);
        }
        hand_over();
    }

    // Nothing to repair here: the jump in the next buffer's start makes buffer() flush the run and
    // open another, so the gap shows in the record times.
    void lost(uint64_t buffers) override {
        report(report_kind::warning, name(),
               "fell behind: " + std::to_string(buffers) + (buffers == 1 ? " buffer was" : " buffers were") +
                   " not served\n");
    }

    void end() override {
        if (!serving()) return;
        // Flushing sends the last samples even where they do not fill a record.
        for (served_channel& ch : channels_)
            if (ch.served) pack(ch, true);
        hand_over();
        {
            // ending_ is set under the lock that check_drained() takes, and the predicate is
            // checked before waiting, so a drain reported early is not missed. The wait releases
            // the lock, without which the serving thread could not go on.
            std::unique_lock<std::mutex> lock(ring_mutex_);
            ending_ = true;
            wake();
            drained_.wait_for(lock, end_of_run_linger, [this] { return clients_drained_; });
        }
        stop_serving();
    }

private:
    // A joinable thread is the sign of a running server: it is false before begin(), after a
    // failed listener and after stop_serving().
    bool serving() const { return thread_.joinable(); }

    void arrange_streams() {
        channels_.resize(facts_.channels);
        std::set<std::string> seen;
        for (uint16_t c = 0; c < facts_.channels; ++c) {
            served_channel& ch = channels_[c];
            ch.stream = facts_.streams[c];
            // A channel without a station code or with a channel code that is not three characters
            // long is left out silently; a duplicate below gets a warning.
            ch.served = !ch.stream.station.empty() && ch.stream.channel.size() == 3;
            // The first channel with a given stream keeps it. Two channels under one stream would
            // mix their samples in the clients' data.
            if (ch.served && !seen.insert(ch.stream.text()).second) {
                ch.served = false;
                report(report_kind::warning, name(),
                       "channel " + std::to_string(c) + " has the stream " + ch.stream.text() +
                           " of an earlier channel and is not served\n");
            }
            if (!ch.served) continue;
            const std::string id = packets::station_id(ch.stream.network, ch.stream.station);
            auto st =
                std::find_if(stations_.begin(), stations_.end(), [&](const seedlink_station& s) { return s.id == id; });
            if (st == stations_.end()) {
                stations_.push_back({ch.stream.network, ch.stream.station, id, 0, 0, {}});
                // push_back may move the vector's storage, so the iterator is taken afresh before
                // the index is computed from it.
                st = stations_.end() - 1;
            }
            ch.station = static_cast<uint16_t>(st - stations_.begin());
            ch.stream_index = static_cast<uint16_t>(st->streams.size());
            st->streams.push_back({ch.stream.location, ch.stream.channel,
                                   packets::stream_id(ch.stream.location, ch.stream.channel), 0.0, 0.0});
            ch.pending.reserve(facts_.samples_per_channel + 2 * static_cast<size_t>(record_length));
        }
    }

    // Tries the resolved addresses in turn and keeps the first that can be bound and listened on,
    // so one address is served even if the host name has several. On failure the warning gives the
    // reason of the last attempt.
    bool open_listener() {
        const std::string where = settings_.listen_host + ":" + std::to_string(settings_.listen_port);
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
        addrinfo* found = nullptr;
        const std::string port = std::to_string(settings_.listen_port);
        if (const int e = getaddrinfo(settings_.listen_host.c_str(), port.c_str(), &hints, &found); e != 0) {
            report(report_kind::warning, name(),
                   "cannot listen on " + where + " (" + gai_strerror(e) + "); not serving\n");
            return false;
        }
        std::string why = "no address";
        for (addrinfo* a = found; a != nullptr && listener_ < 0; a = a->ai_next) {
            const int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
            if (fd < 0) {
                why = std::strerror(errno);
                continue;
            }
            const int on = 1;
            // Lets a restarted server bind the port while connections of the previous one are
            // still in TIME_WAIT.
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, SOMAXCONN) == 0) {
                listener_ = fd;
            } else {
                why = std::strerror(errno);
                ::close(fd);
            }
        }
        freeaddrinfo(found);
        if (listener_ < 0) {
            report(report_kind::warning, name(), "cannot listen on " + where + " (" + why + "); not serving\n");
            return false;
        }
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        // With a configured port of 0 the system picks one, so the real port is read back from the
        // socket before it is shared and reported. The host text returned is not needed here.
        uint16_t bound_port = settings_.listen_port;
        if (getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &length) == 0) host_text(bound, bound_port);
        share_seedlink_address({settings_.listen_host, bound_port});
        char minutes[32];
        std::snprintf(minutes, sizeof minutes, "%g", settings_.ring_minutes);
        size_t streams = 0;
        for (const seedlink_station& st : stations_) streams += st.streams.size();
        report(report_kind::note, name(),
               "listening on " + settings_.listen_host + ":" + std::to_string(bound_port) + " for " +
                   std::to_string(streams) + " streams of " + std::to_string(stations_.size()) +
                   " stations, a ring of " + minutes + " minutes\n");
        return true;
    }

    // Packs a channel's waiting samples (whole records, or with flush all of
    // them) and queues the records for the ring.
    void pack(served_channel& ch, bool flush) {
        packed_.clear();
        // The time of the first pending sample, reckoned from the start of the run and not from
        // the previous record, so that rounding does not add up over a long run.
        const double start = ch.run_start + static_cast<double>(ch.run_packed) / facts_.rate;
        const int64_t count =
            packer_.pack(ch.stream, start, facts_.rate, record_length, ch.record_number, ch.pending, flush, packed_);
        // Comes before the early return: a flush ends the run even when no samples were waiting.
        if (flush) ch.run_open = false;
        if (count == 0) return;
        ch.pending.erase(ch.pending.begin(), ch.pending.begin() + count);
        int64_t samples_before = 0;
        for (size_t at = 0; at + record_length <= packed_.size(); at += record_length) {
            ring_packet p;
            p.station = ch.station;
            p.stream = ch.stream_index;
            std::memcpy(p.record.data(), packed_.data() + at, record_length);
            // The number of samples stands big-endian at byte 30 of the miniSEED fixed header.
            // Compressed records hold varying numbers of samples, so each record's times must come
            // from its own count. At 100 samples a second, with run_start 1000 and 200 samples
            // packed, a record of 300 runs from 1002.0 to 1005.0.
            const uint16_t samples = be16(p.record.data() + 30);
            p.start = ch.run_start + static_cast<double>(ch.run_packed + samples_before) / facts_.rate;
            samples_before += samples;
            p.end = ch.run_start + static_cast<double>(ch.run_packed + samples_before) / facts_.rate;
            waiting_.push_back(p);
        }
        // Moves on after the loop, whose times are counted from the old value.
        ch.run_packed += count;
    }

    // The records packed since the last call go into the ring, the oldest
    // beyond ring_minutes out of it.
    void hand_over() {
        if (waiting_.empty()) return;
        {
            std::lock_guard<std::mutex> lock(ring_mutex_);
            for (ring_packet& p : waiting_) {
                seedlink_station& st = stations_[p.station];
                // Numbered here, under the lock and in ring order, so a station's numbers rise
                // without gaps along the ring.
                p.sequence = st.next_sequence++;
                seedlink_stream& s = st.streams[p.stream];
                // An end time of zero means the stream has had no packet yet.
                if (s.end_time == 0.0) s.start_time = p.start;
                s.end_time = std::max(s.end_time, p.end);
                newest_end_ = std::max(newest_end_, p.end);
                ring_.push_back(p);
            }
            // A station's packets are numbered one by one, so the one after
            // a dropped packet is the next of its station and its stream.
            const double oldest_kept = newest_end_ - settings_.ring_minutes * 60.0;
            // Age is measured against the newest end over all stations, not the clock. With a ring
            // of 10 minutes and a newest end of 5000, a packet that ended at 4399 goes and one at
            // 4400 stays. Removal stops at the first packet young enough, even if an older one
            // stands behind it.
            while (!ring_.empty() && ring_.front().end < oldest_kept) {
                const ring_packet& oldest = ring_.front();
                seedlink_station& st = stations_[oldest.station];
                st.first_sequence = oldest.sequence + 1;
                st.streams[oldest.stream].start_time = oldest.end;
                ring_.pop_front();
                // Must keep step with pop_front(): a client finds its packet at cursor -
                // ring_first_, and a cursor below ring_first_ tells that packets were lost to it.
                ++ring_first_;
            }
        }
        waiting_.clear();
        wake();
    }

    void wake() {
        // An eventfd takes eight bytes and adds them to its counter, so several wakes before the
        // loop reads it merge into one.
        const uint64_t one = 1;
        std::ignore = ::write(wake_, &one, sizeof one);
    }

    void watch(int fd, void* tag, uint32_t events) {
        epoll_event e{};
        e.events = events;
        e.data.ptr = tag;
        epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e);
    }

    // The thread is joined first, since it uses the clients and descriptors closed below.
    // Descriptors are set to -1 and the client list is emptied, so a second call does nothing.
    void stop_serving() {
        if (thread_.joinable()) {
            stop_.store(true);
            wake();
            thread_.join();
        }
        for (auto& c : clients_) ::close(c->fd);
        clients_.clear();
        for (int* fd : {&listener_, &wake_, &epoll_})
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
    }

    // The server's own thread.
    void serve() {
        // A pass takes in events, fills the outputs from the ring, sends, and then removes closed
        // clients. Removal must come last, because the epoll events of the pass hold plain
        // pointers to the clients.
        std::array<epoll_event, 64> events;
        bool more = false;  // a client has caught up with its output but not with the ring
        while (!stop_.load()) {
            // The one-second timeout keeps the handshake limit, the closing grace and the refusal
            // report running when nothing happens. An interrupted wait returns -1 and the pass
            // simply has no events.
            const int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), more ? 0 : 1000);
            for (int i = 0; i < n; ++i) {
                void* tag = events[static_cast<size_t>(i)].data.ptr;
                if (tag == &listener_) {
                    accept_clients();
                } else if (tag == &wake_) {
                    uint64_t count;
                    std::ignore = ::read(wake_, &count, sizeof count);
                } else {
                    auto* c = static_cast<client*>(tag);
                    const uint32_t what = events[static_cast<size_t>(i)].events;
                    // EPOLLOUT needs no branch of its own: waking the loop is enough, as each pass
                    // tries to send for all clients.
                    if ((what & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) receive(*c);
                }
            }
            const auto now = clock_type::now();
            for (auto& c : clients_) {
                if (c->closing) continue;
                if (!c->transferring && now - c->last_heard > handshake_limit) {
                    report(report_kind::note, name(),
                           c->name() + " said nothing for a minute in its handshake, closed\n");
                    finish(*c);
                }
                if (c->transferring) top_up(*c);
            }
            more = false;
            for (auto& c : clients_) {
                send_waiting(*c);
                // Such a client has an empty output, so no EPOLLOUT will come for it; without the
                // zero timeout its next packets would wait for another event or for the second to
                // pass.
                more = more || (c->fd >= 0 && !c->closing && c->behind && c->out.empty());
            }
            close_finished(now);
            report_refusals(now);
            check_drained();
        }
    }

    // The connections refused since the last report, at most once a refusal
    // interval.
    void report_refusals(clock_type::time_point now) {
        // Refusals inside the interval are counted and come out together in a later pass of
        // serve().
        if (refused_ == 0 || now - last_refusal_report_ < refusal_report_interval) return;
        report(report_kind::warning, name(),
               "refused " + std::to_string(refused_) + (refused_ == 1 ? " connection" : " connections") +
                   " (the last from " + last_refused_ + "): max_clients = " + std::to_string(settings_.max_clients) +
                   " are connected\n");
        refused_ = 0;
        last_refusal_report_ = now;
    }

    void accept_clients() {
        // Accepts until accept4() fails, normally because the queue is empty. Other errors end the
        // loop too, and the listener is polled again in the next pass.
        for (;;) {
            sockaddr_storage address{};
            socklen_t length = sizeof address;
            const int fd =
                accept4(listener_, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return;
            uint16_t port = 0;
            const std::string host = host_text(address, port);
            // Closing connections count as well until close_finished() has removed them.
            if (clients_.size() >= static_cast<size_t>(settings_.max_clients)) {
                const std::string refusal =
                    "ERROR LIMIT too many connections, max_clients = " + std::to_string(settings_.max_clients) + "\r\n";
                // Sent as a plain line before the transport is known, and without waiting: the
                // result is ignored since the socket is closed at once. MSG_NOSIGNAL keeps a
                // vanished peer from raising SIGPIPE.
                std::ignore = ::send(fd, refusal.data(), refusal.size(), MSG_NOSIGNAL);
                ::close(fd);
                ++refused_;
                last_refused_ = host + ":" + std::to_string(port);
                report_refusals(clock_type::now());
                continue;
            }
            auto c = std::make_unique<client>(identity_);
            c->fd = fd;
            c->host = host;
            c->port = port;
            c->connected = system_now();
            c->last_heard = clock_type::now();
            // The client's address does not change when the pointer moves into clients_ or when
            // that vector grows, so it can serve as the tag.
            watch(fd, c.get(), EPOLLIN);
            clients_.push_back(std::move(c));
        }
    }

    // Reads until the socket is empty, the client is gone or it starts closing. A return with
    // input left is harmless, as epoll reports a readable socket again.
    void receive(client& c) {
        char chunk[read_chunk];
        for (;;) {
            const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
            if (n == 0) {
                close_now(c, "closed by the client");
                return;
            }
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) close_now(c, std::strerror(errno));
                return;
            }
            c.last_heard = clock_type::now();
            if (c.closing) continue;  // what comes after the end is not read
            c.in.append(chunk, static_cast<size_t>(n));
            take_input(c);
            // A command may have closed the client or put it into closing; recv() on a descriptor
            // of -1 would fail.
            if (c.fd < 0 || c.closing) return;
        }
    }

    void take_input(client& c) {
        if (c.via == transport::undecided) {
            const bool line_ended = c.in.find_first_of("\r\n") != std::string::npos;
            // "GE" alone could still become "GET ", so it waits; "BYE" with a line end is shorter
            // than four bytes but already decided as raw.
            if (c.in.size() < 4 && !line_ended) return;
            c.via = c.in.compare(0, 4, "GET ") == 0 ? transport::http : transport::raw;
        }
        if (c.via == transport::http) {
            const websocket::upgrade_request r = websocket::parse_upgrade(c.in);
            if (r.state == websocket::status::incomplete) return;
            if (r.state == websocket::status::malformed) {
                refuse_http(c, "400 Bad Request", r.fault);
                return;
            }
            std::string protocol;
            // The client's order decides: its first offer that is known here is taken. A client
            // that offers no subprotocol at all is accepted without one.
            for (const std::string& offered : r.protocols)
                for (const char* known : websocket_protocols)
                    if (protocol.empty() && strcasecmp(offered.c_str(), known) == 0) protocol = known;
            if (protocol.empty() && !r.protocols.empty()) {
                refuse_http(c, "400 Bad Request", "no SeedLink subprotocol offered (SeedLink3.1, SeedLink4.0)");
                return;
            }
            c.out += websocket::upgrade_answer(r.key, protocol);
            // Bytes behind the request stay in the buffer and are read as frames in this same
            // call.
            c.in.erase(0, r.size);
            c.via = transport::websocket;
        }
        if (c.via == transport::websocket) take_frames(c);
        else take_lines(c);
    }

    void refuse_http(client& c, const std::string& status, const std::string& why) {
        c.out += websocket::refusal(status, why);
        finish(c);
    }

    void take_lines(client& c) {
        for (;;) {
            const size_t end = c.in.find_first_of("\r\n");
            if (end == std::string::npos) {
                // Refusing an unfinished line too keeps a client that sends no line end from
                // filling memory.
                if (c.in.size() > seedlink_session::max_line - 2) refuse_long_line(c);
                return;
            }
            if (end > seedlink_session::max_line - 2) {
                refuse_long_line(c);
                return;
            }
            const std::string line = c.in.substr(0, end);
            // Removes one ending character, so CR LF yields the command and then an empty line,
            // which the session is given as well.
            c.in.erase(0, end + 1);
            run_command(c, line);
            if (c.closing) return;
        }
    }

    void take_frames(client& c) {
        for (;;) {
            const websocket::frame f = websocket::parse_frame(reinterpret_cast<const uint8_t*>(c.in.data()),
                                                              c.in.size(), max_websocket_message);
            if (f.state == websocket::status::incomplete) return;
            if (f.state == websocket::status::malformed) {
                report(report_kind::note, name(), c.name() + ": " + f.fault + ", closed\n");
                // The bytes 03 EA are 1002, the WebSocket close code for a protocol error. Control
                // frames are already encoded, so queue() must not wrap them again.
                queue(c, websocket::encode_frame(websocket::opcode::close, std::string("\x03\xEA", 2)), false);
                finish(c);
                return;
            }
            c.in.erase(0, f.size);
            switch (f.op) {
                case websocket::opcode::ping:
                    queue(c, websocket::encode_frame(websocket::opcode::pong, f.payload), false);
                    break;
                case websocket::opcode::pong: break;
                case websocket::opcode::close:
                    queue(c, websocket::encode_frame(websocket::opcode::close, f.payload.substr(0, 2)), false);
                    finish(c);
                    return;
                default:
                    c.message += f.payload;
                    // parse_frame() is given the limit for a single frame; this one holds for a
                    // message put together from several.
                    if (c.message.size() > max_websocket_message) {
                        refuse_long_line(c);
                        return;
                    }
                    if (!f.final) break;
                    std::string text;
                    text.swap(c.message);
                    // A message may carry several lines, and its last needs no line end. "A\r\nB"
                    // gives "A", an empty line and "B". The <= lets an empty message through as
                    // one empty line.
                    for (size_t from = 0; from <= text.size();) {
                        const size_t to = std::min(text.find_first_of("\r\n", from), text.size());
                        const std::string line = text.substr(from, to - from);
                        if (line.size() > seedlink_session::max_line - 2) {
                            refuse_long_line(c);
                            return;
                        }
                        run_command(c, line);
                        if (c.closing) return;
                        from = to + 1;
                    }
            }
        }
    }

    void refuse_long_line(client& c) {
        report(report_kind::note, name(), c.name() + " sent a command line longer than 255 characters, closed\n");
        queue(c, c.session.refuse_long_line(), true);
        finish(c);
    }

    // Closes the connection once what is queued has gone out.
    void finish(client& c) {
        // Only marks the connection: send_waiting() still sends what is queued, and
        // close_finished() closes it at the latest when close_by has passed, even with output
        // left.
        c.closing = true;
        c.close_by = clock_type::now() + closing_grace;
        c.in.clear();
    }

    // Bytes to the client, as a binary WebSocket message where it speaks WebSocket.
    void queue(client& c, const std::string& bytes, bool message) {
        if (message && c.via == transport::websocket)
            c.out += websocket::encode_frame(websocket::opcode::binary, bytes);
        else c.out += bytes;
    }

    void run_command(client& c, const std::string& line) {
        // The session works on a copy, so the packing thread is not held up while a command is
        // answered.
        std::vector<seedlink_station> stations;
        {
            std::lock_guard<std::mutex> lock(ring_mutex_);
            stations = stations_;
        }
        // The list of connections is made when the session asks for it. It reads clients_ without
        // a lock, which is right because commands run on the serving thread.
        const seedlink_view view{stations, [this] { return connections(); }};
        std::vector<std::string> answer;
        c.session.command(line, view, answer);
        for (const std::string& message : answer) queue(c, message, true);
        if (c.out.size() - c.out_at > most_unread_answers) {
            report(report_kind::note, name(), c.name() + " does not read its answers, closed\n");
            finish(c);
            return;
        }
        switch (c.session.current()) {
            case seedlink_session::phase::closed: finish(c); return;
            case seedlink_session::phase::handshake: return;
            case seedlink_session::phase::realtime:
            case seedlink_session::phase::dialup: break;
        }
        // Later commands during a transfer must not set the cursor back, or packets would be sent
        // twice.
        if (c.transferring) return;
        c.transferring = true;
        std::lock_guard<std::mutex> lock(ring_mutex_);
        // Starts at the oldest packet held; wants() then picks out what the client asked for. A
        // dial-up transfer ends at the ring's present end, so packets that arrive meanwhile do not
        // prolong it.
        c.cursor = ring_first_;
        c.dialup_end = ring_first_ + ring_.size();
        size_t wanted = 0;
        for (const seedlink_wish& w : c.session.wishes()) wanted += w.wanted;
        report(report_kind::note, name(),
               c.name() + (c.session.agent().empty() ? "" : " (" + c.session.agent() + ")") + " receives " +
                   std::to_string(wanted) + (wanted == 1 ? " station" : " stations") + ", protocol " +
                   (c.session.version() >= 4 ? "4.0" : "3.1") +
                   (c.via == transport::websocket ? " over WebSocket" : "") + "\n");
    }

    std::vector<seedlink_connection> connections() const {
        std::vector<seedlink_connection> list;
        for (const auto& c : clients_)
            list.push_back({c->host, c->port, c->connected, c->session.agent(), c->session.version(), c->transferring,
                            c->via == transport::websocket, c->packets, c->bytes});
        return list;
    }

    // More packets from the ring while the client's output runs low.
    void top_up(client& c) {
        if (c.fd < 0 || c.closing) return;
        const seedlink_session::phase phase = c.session.current();
        std::unique_lock<std::mutex> lock(ring_mutex_);
        // Whether its output is full or not: a client that does not read
        // falls behind all the same.
        if (c.cursor < ring_first_) {
            // With ring_first_ at 500 and a cursor at 480, 20 packets are gone. They are counted
            // over all stations, whether or not the client wanted them.
            const uint64_t dropped = ring_first_ - c.cursor;
            lock.unlock();
            report(report_kind::warning, name(),
                   c.name() + " fell a ring behind (" + std::to_string(dropped) +
                       (dropped == 1 ? " packet was" : " packets were") +
                       " dropped before it took them) and is disconnected\n");
            close_now(c, "");
            return;
        }
        const uint64_t ring_end = ring_first_ + ring_.size();
        const bool v4 = c.session.version() >= 4;
        // The limit is tested before a packet is added, so the output can pass it by one packet.
        // Unwanted packets move the cursor but add nothing.
        while (c.cursor < ring_end && c.out.size() - c.out_at < output_high_water) {
            if (phase == seedlink_session::phase::dialup && c.cursor >= c.dialup_end) break;
            const ring_packet& p = ring_[static_cast<size_t>(c.cursor - ring_first_)];
            ++c.cursor;
            if (!c.session.wants(p.station, p.stream, p.sequence, p.start, p.end)) continue;
            // A version 4 header names the station, a version 3 header carries just the sequence
            // number.
            const std::string header =
                v4 ? packets::v4_header('2', 'D', record_length, p.sequence, stations_[p.station].id)
                   : packets::v3_header(p.sequence);
            std::string packet = header;
            packet.append(p.record.data(), record_length);
            queue(c, packet, true);
            ++c.packets;
            c.bytes += packet.size();
        }
        // Real time has no end of its own; reaching the ring's end there means waiting for the
        // next hand-over, unless the client's time windows are over.
        const bool at_end = phase == seedlink_session::phase::dialup ? c.cursor >= c.dialup_end : c.cursor >= ring_end;
        c.behind = !at_end;
        if (at_end && (phase == seedlink_session::phase::dialup || windows_complete(c))) {
            lock.unlock();
            queue(c, seedlink_session::end_of_transfer(), true);
            finish(c);
        }
    }

    // Every window the client asked for is over in the data (under the lock).
    bool windows_complete(const client& c) const {
        // Indexes in wishes match those in stations_. A wanted station is done when its newest
        // stream has reached to_time: with to_time 2000 and a newest end of 1990 the transfer
        // stays open. Once the run is ending no more data will come, so the window counts as over.
        if (!c.session.windows_end()) return false;
        const std::vector<seedlink_wish>& wishes = c.session.wishes();
        for (size_t s = 0; s < wishes.size() && s < stations_.size(); ++s) {
            if (!wishes[s].wanted) continue;
            double newest = 0.0;
            for (const seedlink_stream& stream : stations_[s].streams) newest = std::max(newest, stream.end_time);
            if (newest < wishes[s].to_time && !ending_) return false;
        }
        return true;
    }

    void send_waiting(client& c) {
        if (c.fd < 0) return;
        // Sends until the output is empty or the socket takes no more. A full socket is no fault:
        // the rest stays and EPOLLOUT is asked for below.
        while (c.out_at < c.out.size()) {
            const ssize_t n = ::send(c.fd, c.out.data() + c.out_at, c.out.size() - c.out_at, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (n <= 0) {
                close_now(c, n < 0 ? std::strerror(errno) : "");
                return;
            }
            c.out_at += static_cast<size_t>(n);
        }
        // The sent part is cut off when it exceeds 64 KiB, not after each send, since erasing
        // moves all that remains. With 200000 bytes of output and 70000 sent, 130000 are moved to
        // the front.
        if (c.out_at >= c.out.size()) {
            c.out.clear();
            c.out_at = 0;
        } else if (c.out_at > output_high_water) {
            c.out.erase(0, c.out_at);
            c.out_at = 0;
        }
        // EPOLLOUT is registered only while output waits. A socket is writable nearly all the
        // time, so leaving it on would make the loop spin.
        const bool want = !c.out.empty();
        if (want != c.writable_wanted) {
            c.writable_wanted = want;
            epoll_event e{};
            e.events = EPOLLIN | (want ? EPOLLOUT : 0u);
            e.data.ptr = &c;
            epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &e);
        }
    }

    void close_now(client& c, const std::string& why) {
        // May be called again for the same client; the descriptor is closed once and the object
        // stays until close_finished() erases it.
        if (c.fd < 0) return;
        epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
        ::close(c.fd);
        c.fd = -1;
        // Clients that never reached data transfer go without a note here.
        if (c.transferring)
            report(report_kind::note, name(),
                   c.name() + " disconnected" + (why.empty() ? "" : " (" + why + ")") + " after " +
                       std::to_string(c.packets) + (c.packets == 1 ? " packet" : " packets") + "\n");
    }

    // A closing connection is shut for writing once its output is out, and
    // closed when the client closes too or the grace is over: closing it with
    // input unread would reset it and could lose the last answer.
    void close_finished(clock_type::time_point now) {
        for (auto& c : clients_) {
            if (c->fd < 0 || !c->closing) continue;
            if (c->out.empty() && !c->shut) {
                ::shutdown(c->fd, SHUT_WR);
                c->shut = true;
            }
            // Holds whether or not the output got out, so a client that does not read cannot keep
            // its place.
            if (now >= c->close_by) close_now(*c, "");
        }
        clients_.erase(std::remove_if(clients_.begin(), clients_.end(), [](const auto& c) { return c->fd < 0; }),
                       clients_.end());
    }

    // At the end of the run: whether every client in data transfer has been
    // sent all the ring holds.
    void check_drained() {
        std::lock_guard<std::mutex> lock(ring_mutex_);
        if (!ending_ || clients_drained_) return;
        const uint64_t ring_end = ring_first_ + ring_.size();
        // Clients still in the handshake do not hold up the end, nor do closing ones. An empty
        // output means the system has taken the bytes, not that the client has received them.
        for (const auto& c : clients_)
            if (c->transferring && !c->closing && (c->cursor < ring_end || !c->out.empty())) return;
        clients_drained_ = true;
        drained_.notify_all();
    }

    const platform::seedlink_server_settings settings_;
    recording_facts facts_;
    seedlink_identity identity_;
    record_packer packer_;
    std::vector<served_channel> channels_;
    // Scratch space for the packer's output, kept between calls so its storage is used again.
    std::vector<char> packed_;
    // Gathered over all channels of a buffer, so that hand_over() takes the lock once.
    std::vector<ring_packet> waiting_;
    bool numbered_ = false;  // the stations' sequence numbers start at the first buffer's time

    // Shared by the packing and the serving thread.
    std::mutex ring_mutex_;
    std::condition_variable drained_;
    std::deque<ring_packet> ring_;
    uint64_t ring_first_ = 0;  // index of the ring's oldest packet among all ever held
    // Does not go back when a late packet comes in, so neither does the age limit.
    double newest_end_ = 0.0;
    std::vector<seedlink_station> stations_;
    bool ending_ = false;
    bool clients_drained_ = false;

    // The serving thread's.
    int listener_ = -1;
    int wake_ = -1;
    int epoll_ = -1;
    // Atomic because it is set by the stopping thread and read by the loop without ring_mutex_.
    std::atomic<bool> stop_{false};
    std::vector<std::unique_ptr<client>> clients_;
    uint64_t refused_ = 0;
    std::string last_refused_;  // HOST:PORT
    clock_type::time_point last_refusal_report_{};
    std::thread thread_;
};

}  // namespace

std::unique_ptr<consumer> make_seedlink_server(const platform::seedlink_server_settings& settings) {
    return std::make_unique<seedlink_server>(settings);
}

}  // namespace outputs

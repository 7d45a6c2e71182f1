/*
 * Turns file notices into HTTP posts and delivers them one at a time. file() puts a post for each
 * alert stage at the back of waiting_; send_due() works on the front alone, so a failing post
 * holds back those behind it and the order stays. file(), tick() and end() all drive send_due(),
 * and a try runs inside that call, holding up its caller. Each try opens a fresh connection, whose
 * connect, send and receive share one deadline. begin() has to come before file(), which uses the
 * refine options it sets.
 */
#include "outputs/webhook.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <thread>

#include "outputs/alert_facts.h"
#include "outputs/refine.h"

namespace outputs {

namespace {

using clock_type = std::chrono::steady_clock;

constexpr std::chrono::seconds first_delay{1};
constexpr std::chrono::seconds longest_delay{60};
constexpr std::chrono::seconds end_limit{20};
// Posts waiting behind one that does not get through; beyond them the oldest
// is given up.
constexpr size_t most_waiting = 256;
constexpr size_t longest_status_line = 1024;

// The request text is built once, so a later try sends the same bytes; attempts, delay and due
// carry the retry state from one send_due() to the next.
struct post {
    std::string what;  // ADDRESS (STAGE NAME), as the reports name it
    std::string request;
    int attempts = 0;
    std::chrono::seconds delay = first_delay;
    clock_type::time_point due{};
};

// Until the socket is ready for the events or the deadline has come.
bool wait_for(int fd, short events, clock_type::time_point deadline) {
    for (;;) {
        // Rounded up, so that a last fraction of a millisecond still waits 1 ms instead of
        // counting as 0 and ending early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock_type::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        // The cap of 1000 ms keeps the value within poll's int; a longer wait takes several rounds
        // of the loop.
        const int ready = poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1000)));
        // Error and hang-up events count as ready too; the caller's next call on the socket brings
        // out the error.
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

class connection {
public:
    ~connection() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Empty when connected, else what went wrong.
    std::string open(const platform::web_address& address, clock_type::time_point deadline) {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICSERV;
        addrinfo* found = nullptr;
        const int resolved = getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &found);
        if (resolved != 0) return address.host + ": " + gai_strerror(resolved);
        std::string failure;
        // The addresses are tried in turn until one connects. They share the deadline, and when
        // none connects the failure of the last one is returned.
        for (addrinfo* a = found; a != nullptr && fd_ < 0; a = a->ai_next) {
            // Non-blocking, so that connect, send and recv return at once and the waiting is left
            // to wait_for, which knows the deadline.
            fd_ = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
            if (fd_ < 0) {
                failure = std::string("cannot connect: ") + std::strerror(errno);
                continue;
            }
            int error = connect(fd_, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
            if (error == EINPROGRESS) {
                if (!wait_for(fd_, POLLOUT, deadline)) {
                    error = ETIMEDOUT;
                } else {
                    // Writable only means that the attempt is over; SO_ERROR tells how it ended, 0
                    // for connected.
                    socklen_t size = sizeof error;
                    getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size);
                }
            }
            if (error == 0) break;
            // send() compares with the exact text "no answer", so the two have to change together.
            failure = error == ETIMEDOUT ? "no answer" : std::string("cannot connect: ") + std::strerror(error);
            ::close(fd_);
            // Lets the loop go on to the next address and keeps the destructor from closing the
            // same descriptor again.
            fd_ = -1;
        }
        freeaddrinfo(found);
        return fd_ >= 0 ? "" : failure;
    }
    bool send_all(const std::string& data, clock_type::time_point deadline) {
        for (size_t sent = 0; sent < data.size();) {
            // With MSG_NOSIGNAL a peer that has closed gives an error here; otherwise SIGPIPE
            // would by default end the whole process.
            const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
            if (!wait_for(fd_, POLLOUT, deadline)) return false;
        }
        return true;
    }
    // The answer's first line, or what there was of it by the deadline.
    std::string status_line(clock_type::time_point deadline) {
        std::string answer;
        // The size is checked before each read, so the text can pass the limit by less than a
        // chunk: at most 1023 + 512 = 1535 bytes.
        while (answer.find("\r\n") == std::string::npos && answer.size() < longest_status_line) {
            char chunk[512];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n > 0) {
                answer.append(chunk, static_cast<size_t>(n));
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) break;
            if (!wait_for(fd_, POLLIN, deadline)) break;
        }
        // Without a line end find gives npos, and substr then returns all that came.
        return answer.substr(0, answer.find("\r\n"));
    }

private:
    int fd_ = -1;
};

class webhook final : public consumer {
public:
    webhook(const platform::alert_settings& settings, platform::web_address address)
        : settings_(settings), address_(std::move(address)) {}

    const char* name() const override { return "webhook"; }
    bool wants_buffers() const override { return false; }
    // Bounds how late a retry is noticed when no file() call comes in between.
    std::chrono::milliseconds tick_interval() const override { return std::chrono::milliseconds(100); }
    void begin(const recording_facts& facts) override {
        std::string fault;
        refine_ = refine_configuration_.options(facts.p_velocity, &fault);
        if (!fault.empty()) report(report_kind::warning, name(), fault + "\n");
    }

    void file(const file_notice& notice) override {
        for (const char* stage : alert_stages(notice)) {
            std::optional<qkexport::refined_origin> refined;
            // Only the "closed" stage gets a refined origin; the others pass a null pointer. A
            // fault in refining is reported, but the post still goes out.
            if (std::strcmp(stage, "closed") == 0) {
                std::string fault;
                refined = refined_event(refine_, notice, &fault);
                if (!fault.empty()) report(report_kind::warning, name(), fault + "\n");
            }
            wait_in_line(stage, notice, refined ? &*refined : nullptr);
        }
        send_due();
    }

    void tick() override { send_due(); }

    void end() override {
        const auto limit = clock_type::now() + end_limit;
        // The limit is held against the time the front post falls due, not against the length of a
        // try. With quick failures from a first try at 0 s, the next come at 1, 3, 7 and 15 s; the
        // one due at 31 s lies beyond 20 and ends the loop.
        while (!waiting_.empty() && waiting_.front().due <= limit) {
            std::this_thread::sleep_until(waiting_.front().due);
            send_due();
        }
        for (const post& p : waiting_) report(report_kind::warning, name(), p.what + " is given up at the end\n");
        waiting_.clear();
    }

private:
    void wait_in_line(const char* stage, const file_notice& notice, const qkexport::refined_origin* refined) {
        // The front is the oldest post and may already have been tried; dropping it keeps the
        // queue at 256 at most.
        if (waiting_.size() >= most_waiting) {
            report(report_kind::warning, name(), waiting_.front().what + " is given up: too many posts wait\n");
            waiting_.pop_front();
        }
        const std::string body = alert_json(alert_facts(stage, notice, refined));
        const bool default_port = address_.port == "80";
        // A colon in the host means an IPv6 address, which needs brackets in the Host header to
        // set it apart from the port.
        const std::string host = address_.host.find(':') != std::string::npos ? "[" + address_.host + "]" : address_.host;
        post p;
        p.what = settings_.webhook + " (" + stage + " " + notice.name + ")";
        p.request = "POST " + address_.target + " HTTP/1.1\r\nHost: " + host + (default_port ? "" : ":" + address_.port) +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body;
        p.due = clock_type::now();
        waiting_.push_back(std::move(p));
    }

    void send_due() {
        // A failed post stays at the front with a due time in the future, which ends this loop and
        // makes the later posts wait.
        while (!waiting_.empty() && waiting_.front().due <= clock_type::now()) {
            post& p = waiting_.front();
            ++p.attempts;
            std::string status;
            const std::string failure = send(p.request, status);
            if (failure.empty()) {
                // p refers into the deque, so the report has to come before pop_front().
                report(report_kind::note, name(), p.what + " answered " + status + "\n");
                waiting_.pop_front();
                continue;
            }
            if (p.attempts >= settings_.webhook_attempts) {
                report(report_kind::warning, name(),
                       p.what + " " + failure + "; given up after " + std::to_string(p.attempts) +
                           (p.attempts == 1 ? " attempt\n" : " attempts\n"));
                waiting_.pop_front();
                continue;
            }
            report(report_kind::warning, name(),
                   p.what + " " + failure + "; again in " + std::to_string(p.delay.count()) + " s\n");
            // Counted from the end of the failed try, so the time the try took is not part of the
            // delay.
            p.due = clock_type::now() + p.delay;
            // Doubles up to the cap: 1, 2, 4, 8, 16, 32, then 60 instead of 64.
            p.delay = std::min(p.delay * 2, longest_delay);
        }
    }

    // Empty when the post was answered with 2xx (its status), else what went wrong.
    std::string send(const std::string& request, std::string& status) {
        // timeout_seconds may hold a fraction, and a duration in double converts to the clock's
        // integer ticks only by an explicit cast.
        const auto deadline = clock_type::now() + std::chrono::duration_cast<clock_type::duration>(
                                                      std::chrono::duration<double>(settings_.timeout_seconds));
        char limit[32];
        std::snprintf(limit, sizeof limit, "%g", settings_.timeout_seconds);
        const std::string no_answer = std::string("failed: no answer within ") + limit + " s";
        connection c;
        const std::string failure = c.open(address_, deadline);
        if (failure == "no answer") return no_answer;
        if (!failure.empty()) return "failed: " + failure;
        if (!c.send_all(request, deadline)) return no_answer;
        const std::string line = c.status_line(deadline);
        // HTTP/1.1 200 OK
        if (line.size() < 12 || line.compare(0, 7, "HTTP/1.") != 0 || line[8] != ' ') return no_answer;
        // Characters 9 to 11 are the status code, which is why the line needs at least 12.
        status = line.substr(9, 3);
        // Redirects are not followed: a 301 counts as a failure and is retried like a 500, while a
        // 204 is a success.
        if (status[0] != '2') return "answered " + status;
        return "";
    }

    const platform::alert_settings settings_;
    const platform::web_address address_;
    const refine_configuration refine_configuration_;
    std::optional<qkexport::refine_options> refine_;
    std::deque<post> waiting_;
};

}  // namespace

std::unique_ptr<consumer> make_webhook(const platform::alert_settings& settings) {
    platform::web_address address;
    platform::parse_web_address(settings.webhook, address);
    return std::make_unique<webhook>(settings, std::move(address));
}

}  // namespace outputs

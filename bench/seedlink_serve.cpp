// What the SeedLink server costs: ten minutes of 128 channels at 100 sps
// (noise of 150 counts) published as fast as the server takes them, through
// the publish point as the recorder publishes, to clients of protocol 4 in a
// process of their own that read everything. The time is the wall time from
// the first buffer to the last packet taken; items are the packets the
// clients took. Counters: the recorder process's CPU seconds (packing and
// serving), and with clients the CPU that each client adds, in percent of one
// core at real time (against a pass without clients in the same iteration).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "outputs/publish.h"
#include "outputs/seedlink_server.h"

namespace {

constexpr uint16_t channels = 128;
constexpr uint32_t per_channel = 100;  // one second a buffer
constexpr double rate = 100.0;
constexpr int buffers = 600;
constexpr double data_seconds = buffers * per_channel / rate;
constexpr int16_t zero = 2048;
// "SE", header, the station ID XX_Snnn, the record.
constexpr size_t packet_size = 17 + 7 + 512;

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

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

// The clients' process: connects them, says when every handshake is done,
// reads until the server closes and writes the bytes it took.
[[noreturn]] void run_clients(int count, uint16_t port, int ready, int total) {
    std::vector<pollfd> fds;
    for (int i = 0; i < count; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int tries = 0; connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && tries < 500; ++tries)
            usleep(10000);
        const char handshake[] = "SLPROTO 4.0\r\nSTATION *\r\nDATA\r\nEND\r\n";
        std::ignore = ::send(fd, handshake, sizeof handshake - 1, MSG_NOSIGNAL);
        fds.push_back({fd, POLLIN, 0});
    }
    // Three OKs each before the packets.
    static char chunk[1 << 16];
    for (pollfd& p : fds)
        for (size_t got = 0; got < 12;) {
            const ssize_t n = ::recv(p.fd, chunk, 12 - got, 0);
            if (n <= 0) _exit(1);
            got += static_cast<size_t>(n);
        }
    std::ignore = ::write(ready, "r", 1);
    unsigned long long bytes = 0;
    for (size_t open = fds.size(); open > 0;) {
        poll(fds.data(), fds.size(), 1000);
        for (pollfd& p : fds) {
            if (p.fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            const ssize_t n = ::recv(p.fd, chunk, sizeof chunk, 0);
            if (n > 0) {
                bytes += static_cast<unsigned long long>(n);
                continue;
            }
            ::close(p.fd);
            p.fd = -1;
            --open;
        }
    }
    std::ignore = ::write(total, &bytes, sizeof bytes);
    _exit(0);
}

struct pass {
    double wall = 0.0;
    double cpu = 0.0;
    double packets = 0.0;
};

pass serve(int clients) {
    outputs::recording_facts facts;
    facts.channels = channels;
    facts.samples_per_channel = per_channel;
    facts.rate = rate;
    facts.zero_offset = zero;
    for (uint16_t c = 0; c < channels; ++c) {
        char station[8];
        std::snprintf(station, sizeof station, "S%03u", c);
        facts.streams.push_back({"XX", station, "", "EHZ"});
    }
    platform::seedlink_server_settings settings;
    settings.listen_host = "127.0.0.1";
    settings.listen_port = free_port();
    int ready[2], total[2];
    if (pipe(ready) != 0 || pipe(total) != 0) return {};
    const pid_t child = clients > 0 ? fork() : 0;
    if (clients > 0 && child == 0) run_clients(clients, settings.listen_port, ready[1], total[1]);

    outputs::add_consumer(outputs::make_seedlink_server(settings));
    outputs::start_with(facts, true);
    char byte;
    if (clients > 0) std::ignore = ::read(ready[0], &byte, 1);

    std::vector<int16_t> codes(static_cast<size_t>(channels) * per_channel);
    uint32_t noise = 12345;
    const double cpu_before = cpu_seconds();
    const auto wall_before = std::chrono::steady_clock::now();
    for (int k = 0; k < buffers; ++k) {
        for (int16_t& code : codes) {
            noise = noise * 1664525u + 1013904223u;
            code = static_cast<int16_t>(zero + static_cast<int>(noise >> 23) % 301 - 150);
        }
        data_buffer b{};
        b.data = codes.data();
        b.sample_count = static_cast<uint16_t>(codes.size());
        b.header.start_time = 1601510400.0 + k * (per_channel / rate);
        outputs::publish_buffer(b);
    }
    outputs::stop();
    pass p;
    p.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    p.cpu = cpu_seconds() - cpu_before;
    if (clients > 0) {
        unsigned long long bytes = 0;
        std::ignore = ::read(total[0], &bytes, sizeof bytes);
        waitpid(child, nullptr, 0);
        p.packets = static_cast<double>(bytes / packet_size);
    }
    for (int fd : {ready[0], ready[1], total[0], total[1]}) ::close(fd);
    return p;
}

// The log the server's reports go to is made in the current directory: a
// scratch one, for the time of the benchmark.
class scratch_directory {
public:
    scratch_directory() : previous_(std::filesystem::current_path()) {
        std::string pattern = (std::filesystem::temp_directory_path() / "quakrec-bench-seedlink-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) return;
        path_ = pattern;
        std::filesystem::current_path(path_);
    }
    ~scratch_directory() {
        if (path_.empty()) return;
        std::filesystem::current_path(previous_);
        std::error_code error;
        std::filesystem::remove_all(path_, error);
    }
    scratch_directory(const scratch_directory&) = delete;
    scratch_directory& operator=(const scratch_directory&) = delete;

private:
    std::filesystem::path previous_;
    std::filesystem::path path_;
};

void SeedLinkServe(benchmark::State& state) {
    const auto clients = static_cast<int>(state.range(0));
    const scratch_directory scratch;
    for (auto _ : state) {
        const pass alone = serve(0);
        const pass served = serve(clients);
        state.SetIterationTime(served.wall);
        state.SetItemsProcessed(static_cast<int64_t>(served.packets));
        state.counters["cpu_s"] = served.cpu;
        state.counters["cpu_s_without_clients"] = alone.cpu;
        state.counters["cpu_pct_per_client"] = (served.cpu - alone.cpu) / clients / data_seconds * 100.0;
    }
    state.SetLabel("128 channels x 100 sps, 10 min, " + std::to_string(clients) + " clients");
}
BENCHMARK(SeedLinkServe)->ArgName("clients")->Arg(1)->Arg(10)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

/*
 * Runs the web server as a child process and talks to it over the loopback, one connection for
 * each request. The GET and POST helpers only build request text; http_exchange sends it, reads
 * until the server closes or time runs out, and splits the bytes at the blank line. The port to
 * pass in comes from web_tool, whose constructor waits for the server's first output line.
 */
#include "web_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <strings.h>

namespace testing_support {

std::string http_answer::header(const std::string& name) const {
    size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
        const size_t end = head.find("\r\n", at + 2);
        // The head was cut before its final line break, so the last header finds no end; the
        // length is then huge and substr clamps it to the rest.
        const std::string line = head.substr(at + 2, end - at - 2);
        const size_t colon = line.find(':');
        if (colon != std::string::npos && strcasecmp(line.substr(0, colon).c_str(), name.c_str()) == 0) {
            const size_t value = line.find_first_not_of(' ', colon + 1);
            return value == std::string::npos ? "" : line.substr(value);
        }
        at = end;
    }
    return {};
}

http_answer http_exchange(uint16_t port, const std::string& request, double seconds) {
    http_answer answer;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return answer;
    }
    size_t sent = 0;
    while (sent < request.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would end the
        // test process.
        const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the server may refuse before it has read everything
        sent += static_cast<size_t>(n);
    }
    std::string bytes;
    // One limit covers the whole answer, so a server that sends slowly cannot extend it. What
    // arrived by then is still parsed, and the body may be partial.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char chunk[65536];
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        bytes.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    const size_t end = bytes.find("\r\n\r\n");
    if (end == std::string::npos || bytes.compare(0, 5, "HTTP/") != 0) return answer;
    answer.head = bytes.substr(0, end);
    answer.body = bytes.substr(end + 4);
    // In "HTTP/1.0 404 Not Found" the first space is at 8, so atoi starts at 9, gives 404 and
    // stops at the next space.
    answer.status = std::atoi(bytes.c_str() + bytes.find(' ') + 1);
    return answer;
}

http_answer http_get(uint16_t port, const std::string& target, const std::vector<std::string>& headers) {
    std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
    for (const std::string& h : headers) request += h + "\r\n";
    return http_exchange(port, request + "\r\n");
}

http_answer http_post(uint16_t port, const std::string& target, const std::string& body) {
    return http_exchange(port, "POST " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body);
}

std::string url_encoded(const std::string& text) {
    std::string out;
    // Unsigned, so bytes from 0x80 up are valid for isalnum and print as two digits: a UTF-8 e
    // acute becomes %C3%A9.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            char escape[4];
            std::snprintf(escape, sizeof escape, "%%%02X", c);
            out += escape;
        }
    }
    return out;
}

web_tool::web_tool(const std::string& program, const std::vector<std::string>& args) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        close(out[0]);
        close(out[1]);
        std::vector<std::string> words = {program};
        words.insert(words.end(), args.begin(), args.end());
        words.push_back("--listen");
        // Port 0 has the system pick a free port, so tests running side by side do not collide.
        words.push_back("127.0.0.1:0");
        std::vector<char*> argv;
        // Taken only once words is complete: a later push_back could move the strings and leave
        // these pointers dangling.
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    // With the parent's write end open, the read below would wait forever if the child died before
    // printing a line.
    close(out[1]);
    // The first line says where it listens, or why it does not.
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') output_ += c;
    close(out[0]);
    const size_t colon = output_.rfind(':');
    if (output_.rfind("quakrec-web: listening on ", 0) == 0 && colon != std::string::npos)
        port_ = static_cast<uint16_t>(std::atoi(output_.c_str() + colon + 1));
}

web_tool::~web_tool() {
    // Covers a failed pipe or fork; kill with -1 would signal all processes this user may signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
}

}  // namespace testing_support

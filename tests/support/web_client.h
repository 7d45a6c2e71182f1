#pragma once
// A plain HTTP/1.0 client over the loopback for the web tests, and
// quakrec-web run in the background.
#include <sys/types.h>

#include <string>
#include <vector>

namespace testing_support {

struct http_answer {
    int status = 0;  // 0: no answer (the connection closed or timed out)
    std::string head;
    std::string body;
    std::string header(const std::string& name) const;  // empty when not there
};

// Sends the request bytes as they are and reads the answer until the server closes.
http_answer http_exchange(uint16_t port, const std::string& request, double seconds = 30);
http_answer http_get(uint16_t port, const std::string& target, const std::vector<std::string>& headers = {});
http_answer http_post(uint16_t port, const std::string& target, const std::string& body);

// %XX for every character but letters, digits and -._~
std::string url_encoded(const std::string& text);

// quakrec-web ARGS --listen 127.0.0.1:0, stopped (SIGTERM) when it goes.
class web_tool {
public:
    web_tool(const std::string& program, const std::vector<std::string>& args);
    ~web_tool();
    web_tool(const web_tool&) = delete;
    web_tool& operator=(const web_tool&) = delete;
    uint16_t port() const { return port_; }  // 0 when it did not start
    const std::string& output() const { return output_; }

private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    std::string output_;
};

}  // namespace testing_support

#pragma once
// The HTTP server under the web pages and the FDSN services (civetweb, which
// also speaks WebSocket). Read-only: GET and HEAD, POST only where a handler
// takes a body (dataselect); every other method is refused with 405.
//
// Bounds: `threads` connections are served at a time, `queued` more wait for
// a thread and the rest in the system's listen queue; a request whose line and headers pass 16 KiB is refused
// (413), a body past max_body_bytes too; a connection is closed after every
// answer and when a read or a write takes longer than timeout_ms.
//
// Access: with a token, every request must carry it, as "Authorization:
// Bearer TOKEN", as the cookie quakrec_token, or once as ?token=TOKEN, which
// answers with that cookie set; without it the answer is 401, with another
// token 403. The token is compared in constant time and never handed on.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "services/web/request.h"

struct mg_context;
struct mg_connection;

namespace web {

struct http_request {
    std::string method;   // GET, HEAD or POST
    std::string path;     // decoded and checked (check_path)
    std::string target;   // the request line's path and query, for messages
    std::vector<parameter> parameters;  // of the query string, the token taken out
    std::string body;     // of a POST
    double received = 0;  // wall clock, seconds since 1970
};

struct http_response {
    int status = 200;
    std::string content_type = "text/plain; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

using http_handler = std::function<http_response(const http_request&)>;

struct server_options {
    std::string host = "127.0.0.1";
    uint16_t port = 8080;  // 0: one the system picks (port() tells it)
    std::string token;     // empty: no access check
    int threads = 32;
    int queued = 256;
    int timeout_ms = 5000;
};

// The answer of a refused request, in the FDSN services' form:
// "Error 400: Bad Request\n\nWHAT\n\nUsage details ...".
http_response error_response(int status, const std::string& what, const http_request& request);

class http_server {
public:
    // Throws std::runtime_error when it cannot listen.
    http_server(const server_options& options, http_handler handler);
    ~http_server();
    http_server(const http_server&) = delete;
    http_server& operator=(const http_server&) = delete;

    uint16_t port() const { return port_; }

private:
    static int on_request(mg_connection* connection, void* self);
    void answer(mg_connection* connection);

    server_options options_;
    http_handler handler_;
    mg_context* context_ = nullptr;
    uint16_t port_ = 0;
};

// Whether a host name or address is the loopback (127.0.0.0/8, ::1, localhost).
bool is_loopback(const std::string& host);

}  // namespace web

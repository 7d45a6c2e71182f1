/*
 * Puts civetweb behind a single C++ callback. The constructor starts it, and each request then
 * runs on one of its worker threads through on_request() into answer(), which checks method, path,
 * query and token in this order, reads a POST body and calls the handler. The handler therefore
 * has to stand concurrent calls. A refusal on the way is thrown as request_error and turned into
 * an error page, so one send() writes whatever came out.
 */
#include "services/web/server.h"

#include <civetweb.h>
#include <strings.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "services/web/fdsn_query.h"

namespace web {

namespace {

constexpr const char* token_cookie = "quakrec_token";

double wall_clock() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string header_of(mg_connection* connection, const char* name) {
    const char* value = mg_get_header(connection, name);
    return value != nullptr ? value : "";
}

void send(mg_connection* connection, const http_response& response, bool with_body) {
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " +
                       mg_get_response_code_text(connection, response.status) + "\r\n";
    head += "Content-Type: " + response.content_type + "\r\n";
    // A 204 or 304 has no body and so gets no length. A HEAD still gets the length its GET would
    // have, since with_body only holds the body itself back.
    if (response.status != 204 && response.status != 304)
        head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    head += "Connection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
    head += "Access-Control-Allow-Origin: *\r\n";
    for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
    head += "\r\n";
    mg_write(connection, head.data(), head.size());
    if (with_body && response.status != 204 && !response.body.empty())
        mg_write(connection, response.body.data(), response.body.size());
}

}  // namespace

// Needs target and received, which answer() fills before its first check. When the method or the
// path was refused, request.path is still empty and the version line falls to 1.1.0.
http_response error_response(int status, const std::string& what, const http_request& request) {
    http_response r;
    r.status = status;
    const char* title = mg_get_response_code_text(nullptr, status);
    r.body = "Error " + std::to_string(status) + ": " + title + "\n\n" + what +
             "\n\nUsage details are available from /fdsnws/event/1/application.wadl, "
             "/fdsnws/station/1/application.wadl and /fdsnws/dataselect/1/application.wadl\n\nRequest:\n" +
             request.target + "\n\nRequest Submitted:\n" + fdsn_time_text(request.received) +
             "\n\nService version:\n" + (request.path.rfind("/fdsnws/event/", 0) == 0 ? "1.2.0" : "1.1.0") + "\n";
    return r;
}

bool is_loopback(const std::string& host) {
    return host == "localhost" || host == "::1" || host == "[::1]" || host.rfind("127.", 0) == 0;
}

http_server::http_server(const server_options& options, http_handler handler)
    : options_(options), handler_(std::move(handler)) {
    // The brackets keep the colons of an IPv6 address apart from the one before the port: host ::1
    // and port 8080 give [::1]:8080.
    const std::string host = options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
    const std::string ports = host + ":" + std::to_string(options.port);
    const std::string threads = std::to_string(options.threads);
    const std::string queued = std::to_string(options.queued);
    const std::string timeout = std::to_string(options.timeout_ms);
    // Name and value alternate up to the closing nullptr. The entries point into the strings
    // above, which therefore have to outlive mg_start().
    const char* settings[] = {"listening_ports", ports.c_str(),
                              "num_threads", threads.c_str(),
                              "connection_queue", queued.c_str(),
                              "listen_backlog", "1024",
                              "request_timeout_ms", timeout.c_str(),
                              "enable_keep_alive", "no",
                              "max_request_size", "16384",
                              "enable_directory_listing", "no",
                              "enable_auth_domain_check", "no",
                              nullptr};
    mg_callbacks callbacks{};
    // civetweb's own messages would go to the screen; a failed start is told by the exception.
    callbacks.log_message = [](const mg_connection*, const char*) { return 1; };
    mg_init_library(0);
    context_ = mg_start(&callbacks, this, settings);
    if (context_ == nullptr) {
        // The destructor does not run for a constructor that throws, so the library is released
        // here.
        mg_exit_library();
        throw std::runtime_error("cannot listen on " + ports);
    }
    mg_server_port bound[4];
    if (mg_get_server_ports(context_, 4, bound) > 0) port_ = static_cast<uint16_t>(bound[0].port);
    // civetweb keeps this object as a bare pointer, so its address must not change while the
    // server runs; copying is deleted.
    mg_set_request_handler(context_, "/", &http_server::on_request, this);
}

http_server::~http_server() {
    // mg_stop() waits for the worker threads, so no answer() still uses the members when they are
    // destroyed after this.
    mg_stop(context_);
    mg_exit_library();
}

int http_server::on_request(mg_connection* connection, void* self) {
    static_cast<http_server*>(self)->answer(connection);
    return 1;
}

void http_server::answer(mg_connection* connection) {
    const mg_request_info* info = mg_get_request_info(connection);
    http_request request;
    request.received = wall_clock();
    request.method = info->request_method != nullptr ? info->request_method : "";
    // civetweb hands the path decoded (a %00 ends it), the query string as it came.
    request.target = info->local_uri_raw != nullptr ? info->local_uri_raw : "";
    if (info->query_string != nullptr) request.target += std::string("?") + info->query_string;
    const bool with_body = request.method != "HEAD";
    http_response response;
    try {
        if (request.method != "GET" && request.method != "HEAD" && request.method != "POST")
            throw request_error(405, "method " + request.method + " is not served");
        request.path = check_path(info->local_uri_raw != nullptr ? info->local_uri_raw : "");
        request.parameters = parse_query(info->query_string != nullptr ? info->query_string : "");
        std::string token;
        // Taken out even when no token is configured, so handlers do not meet this parameter. One
        // removal is enough because parse_query() refuses a name given twice, and the break is
        // needed because erase() invalidates p.
        for (auto p = request.parameters.begin(); p != request.parameters.end(); ++p)
            if (p->name == "token") {
                token = p->value;
                request.parameters.erase(p);
                break;
            }
        if (!options_.token.empty()) {
            const bool from_query = !token.empty();
            // The first source that is not empty decides, in the order query, Authorization,
            // cookie: a wrong ?token= gives 403 even beside a valid cookie.
            if (token.empty()) token = bearer_token(header_of(connection, "Authorization"));
            if (token.empty()) token = cookie_value(header_of(connection, "Cookie"), token_cookie);
            if (token.empty()) throw request_error(401, "this server needs its access token");
            if (!same_secret(token, options_.token)) throw request_error(403, "the access token is not this server's");
            if (from_query)
                response.headers.emplace_back("Set-Cookie", std::string(token_cookie) + "=" + token +
                                                                "; Path=/; HttpOnly; SameSite=Strict");
        }
        // Read only after the token check. The limit is tested after each chunk, so at most 65536
        // + 4096 bytes are held; a body of exactly 65536 passes.
        if (request.method == "POST") {
            char chunk[4096];
            int n;
            while ((n = mg_read(connection, chunk, sizeof chunk)) > 0) {
                request.body.append(chunk, static_cast<size_t>(n));
                if (request.body.size() > max_body_bytes)
                    throw request_error(413, "the request body is longer than " + std::to_string(max_body_bytes) +
                                                 " bytes");
            }
        }
        // The handler's response replaces the whole object, so a cookie set above is put aside and
        // added again.
        auto headers = std::move(response.headers);
        response = handler_(request);
        response.headers.insert(response.headers.end(), headers.begin(), headers.end());
    } catch (const request_error& e) {
        // This handler must stand before the one for std::exception, from which request_error
        // derives; behind it every refusal would turn into a 500.
        response = error_response(e.status(), e.what(), request);
        if (e.status() == 401) response.headers.emplace_back("WWW-Authenticate", "Bearer");
        if (e.status() == 405) response.headers.emplace_back("Allow", "GET, HEAD, POST");
    } catch (const std::exception& e) {
        response = error_response(500, e.what(), request);
    }
    send(connection, response, with_body);
}

}  // namespace web

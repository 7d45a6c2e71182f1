#pragma once
// WebSocket (RFC 6455) for the servers of the recorder: the opening handshake
// an HTTP GET asks for, and the frames of the connection afterwards. Nothing
// here touches a socket; the server that speaks through it does.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace outputs::websocket {

enum class status { complete, incomplete, malformed };

// The HTTP request that opens a connection, up to its blank line.
struct upgrade_request {
    status state = status::incomplete;
    size_t size = 0;  // bytes of the request, when complete
    std::string path;
    std::string key;                     // Sec-WebSocket-Key
    std::vector<std::string> protocols;  // Sec-WebSocket-Protocol, in the client's order
    std::string fault;                   // why it opens no WebSocket, when malformed
};

// A request longer than this is refused.
constexpr size_t max_request_size = 8192;

upgrade_request parse_upgrade(const std::string& bytes);
// The Sec-WebSocket-Accept of a key.
std::string accept_key(const std::string& key);
// "101 Switching Protocols", with the subprotocol when one was agreed on.
std::string upgrade_answer(const std::string& key, const std::string& protocol);
// An HTTP error answer that ends the connection ("400 Bad Request").
std::string refusal(const std::string& status_line, const std::string& text);

enum class opcode : uint8_t { continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };

struct frame {
    status state = status::incomplete;
    size_t size = 0;  // bytes of the whole frame, when complete
    opcode op = opcode::continuation;
    bool final = true;
    std::string payload;  // unmasked
    std::string fault;
};

// The frame at the start of `size` bytes from a client: clients mask every
// frame; a payload above max_payload is malformed.
frame parse_frame(const uint8_t* data, size_t size, size_t max_payload);
// A frame from the server (unmasked, final).
std::string encode_frame(opcode op, const std::string& payload);

}  // namespace outputs::websocket

/*
 * Reads and writes the bytes of a WebSocket connection on the server's side, without keeping state
 * between calls. parse_upgrade() judges the opening request; upgrade_answer() accepts it with the
 * value from accept_key(), and refusal() builds the HTTP answer that turns it down. After that
 * parse_frame() takes client frames off the front of a buffer and encode_frame() builds the
 * server's. Both parsers report incomplete until enough bytes are there, so the caller repeats the
 * call with the same bytes and more; once complete, size says how many to drop.
 */
#include "outputs/websocket.h"

#include <nettle/base64.h>
#include <nettle/sha1.h>

#include <algorithm>
#include <cctype>
#include <sstream>

namespace outputs::websocket {

namespace {

// Fixed by RFC 6455; the client computes with the same text, so a change here would make every
// handshake fail.
constexpr const char* handshake_guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string trimmed(const std::string& text) {
    const size_t from = text.find_first_not_of(" \t");
    if (from == std::string::npos) return "";
    // '\r' is cut at the end because getline splits at '\n' and leaves it on each header line.
    return text.substr(from, text.find_last_not_of(" \t\r") - from + 1);
}

// The comma-separated items of a header value.
std::vector<std::string> items_of(const std::string& value) {
    std::vector<std::string> items;
    std::istringstream in(value);
    std::string item;
    while (std::getline(in, item, ','))
        if (!trimmed(item).empty()) items.push_back(trimmed(item));
    return items;
}

upgrade_request refused(const std::string& why) {
    upgrade_request r;
    r.state = status::malformed;
    r.fault = why;
    return r;
}

}  // namespace

upgrade_request parse_upgrade(const std::string& bytes) {
    const size_t end = bytes.find("\r\n\r\n");
    if (end == std::string::npos) {
        // Stops a client that never sends the blank line from growing the caller's buffer without
        // end.
        if (bytes.size() > max_request_size) return refused("request too long");
        return {};
    }
    // The same limit for a request that arrives whole, its blank line counted in.
    if (end + 4 > max_request_size) return refused("request too long");
    // Keeps the line end of the last header and leaves out the blank line.
    std::istringstream in(bytes.substr(0, end + 2));
    std::string line;
    std::getline(in, line);
    std::istringstream request_line(line);
    std::string method, path, version;
    request_line >> method >> path >> version;
    if (method != "GET" || path.empty() || version.rfind("HTTP/1.", 0) != 0) return refused("not an HTTP GET");
    upgrade_request r;
    r.path = path;
    bool upgrade = false, connection_upgrade = false, version_13 = false;
    while (std::getline(in, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        // Header names are compared in lower case, as HTTP ignores their case; the key's value
        // stays as sent, since base64 depends on case.
        const std::string name = lower(trimmed(line.substr(0, colon)));
        const std::string value = trimmed(line.substr(colon + 1));
        if (name == "upgrade") upgrade = lower(value) == "websocket";
        else if (name == "connection") {
            // Connection may be a list, such as "keep-alive, Upgrade", so one matching item is
            // enough.
            for (const std::string& item : items_of(value))
                connection_upgrade = connection_upgrade || lower(item) == "upgrade";
        } else if (name == "sec-websocket-key") r.key = value;
        else if (name == "sec-websocket-version") version_13 = value == "13";
        else if (name == "sec-websocket-protocol") {
            // Appending lets a repeated header add to the list instead of replacing it.
            for (const std::string& item : items_of(value)) r.protocols.push_back(item);
        }
    }
    if (!upgrade || !connection_upgrade) return refused("no WebSocket upgrade asked for");
    if (!version_13) return refused("WebSocket version 13 only");
    if (r.key.empty()) return refused("no Sec-WebSocket-Key");
    r.state = status::complete;
    r.size = end + 4;
    return r;
}

std::string accept_key(const std::string& key) {
    const std::string text = key + handshake_guid;
    sha1_ctx ctx;
    sha1_init(&ctx);
    sha1_update(&ctx, text.size(), reinterpret_cast<const uint8_t*>(text.data()));
    uint8_t digest[SHA1_DIGEST_SIZE];
    sha1_digest(&ctx, sizeof digest, digest);
    char encoded[BASE64_ENCODE_RAW_LENGTH(SHA1_DIGEST_SIZE) + 1];
    base64_encode_raw(encoded, sizeof digest, digest);
    // base64_encode_raw writes no terminator, so the length is given: 20 digest bytes make 28
    // characters.
    return std::string(encoded, BASE64_ENCODE_RAW_LENGTH(SHA1_DIGEST_SIZE));
}

std::string upgrade_answer(const std::string& key, const std::string& protocol) {
    std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        accept_key(key) + "\r\n";
    // A client fails the connection when the answer names a subprotocol it did not offer, so pass
    // one from its list or an empty string.
    if (!protocol.empty()) answer += "Sec-WebSocket-Protocol: " + protocol + "\r\n";
    return answer + "\r\n";
}

std::string refusal(const std::string& status_line, const std::string& text) {
    // The 1 added to the length is for the newline after the text.
    return "HTTP/1.1 " + status_line +
           "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(text.size() + 1) +
           "\r\nConnection: close\r\n\r\n" + text + "\n";
}

frame parse_frame(const uint8_t* data, size_t size, size_t max_payload) {
    frame f;
    if (size < 2) return f;
    const auto fail = [&f](const char* why) {
        f.state = status::malformed;
        f.fault = why;
        return f;
    };
    // These bits belong to extensions, and upgrade_answer() agrees to none.
    if ((data[0] & 0x70) != 0) return fail("reserved bits set");
    f.final = (data[0] & 0x80) != 0;
    f.op = static_cast<opcode>(data[0] & 0x0F);
    switch (f.op) {
        case opcode::continuation:
        case opcode::text:
        case opcode::binary: break;
        case opcode::close:
        case opcode::ping:
        case opcode::pong:
            // Control frames may come between the fragments of a message but may not be split
            // themselves.
            if (!f.final) return fail("fragmented control frame");
            break;
        default: return fail("unknown opcode");
    }
    if ((data[1] & 0x80) == 0) return fail("unmasked frame from a client");
    uint64_t length = data[1] & 0x7F;
    size_t at = 2;
    if (length >= 126) {
        // 126 announces a 16-bit length and 127 a 64-bit one, high byte first: 126, 0x01, 0x00
        // means 256.
        const size_t bytes = length == 126 ? 2 : 8;
        if (size < at + bytes) return f;
        length = 0;
        for (size_t i = 0; i < bytes; ++i) length = length << 8 | data[at + i];
        at += bytes;
    }
    // Comes before the sum below, which a 64-bit length near its maximum would wrap around; it
    // also refuses a large frame before its payload has arrived.
    if (length > max_payload) return fail("frame too large");
    if (size < at + 4 + length) return f;
    const uint8_t* mask = data + at;
    at += 4;
    f.payload.resize(static_cast<size_t>(length));
    // The four mask bytes repeat over the payload: byte 5 is XORed with mask[1].
    for (size_t i = 0; i < length; ++i) f.payload[i] = static_cast<char>(data[at + i] ^ mask[i % 4]);
    f.size = at + static_cast<size_t>(length);
    f.state = status::complete;
    return f;
}

std::string encode_frame(opcode op, const std::string& payload) {
    std::string out(1, static_cast<char>(0x80 | static_cast<uint8_t>(op)));
    const uint64_t length = payload.size();
    // The shortest length form has to be used: 125 fits in the second byte, 300 becomes 126, 0x01,
    // 0x2C, and 65536 takes 127 and eight bytes.
    if (length < 126) {
        out += static_cast<char>(length);
    } else if (length <= 0xFFFF) {
        out += static_cast<char>(126);
        out += static_cast<char>(length >> 8);
        out += static_cast<char>(length & 0xFF);
    } else {
        out += static_cast<char>(127);
        for (int i = 7; i >= 0; --i) out += static_cast<char>(length >> (8 * i) & 0xFF);
    }
    return out + payload;
}

}  // namespace outputs::websocket

/*
 * Frames and unframes SeedLink packets in memory, without touching a connection. parse_packet
 * hands the bytes to the parser of the protocol version, which judges whatever has arrived: the
 * answer stays incomplete until the packet is whole, and the caller parses again from the same
 * start once it has more bytes. Broken bytes are reported as soon as they show, even in a partial
 * packet. The header functions go the other way and build what precedes a payload.
 */
#include "platform/atlab/seedlink_packet.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace platform::seedlink {
namespace {

bool code_character(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }

int hex_digit(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

packet malformed(const std::string& why) {
    packet p;
    p.status = frame_status::malformed;
    p.fault = why;
    return p;
}

packet parse_v3(const uint8_t* data, size_t size) {
    packet p;
    // With one byte only the 'S' is compared: a wrong first byte fails at once, a right one stays
    // incomplete.
    const size_t signature = std::min<size_t>(size, 2);
    if (std::memcmp(data, "SL", signature) != 0) return malformed("no \"SL\" signature");
    // 'I' is no hexadecimal digit, so the third byte tells an INFO answer from a sequence number.
    if (size > 2 && data[2] == 'I') {
        if (std::memcmp(data, "SLINFO", std::min<size_t>(size, 6)) != 0) return malformed("neither data nor INFO");
        p.info = true;
    } else {
        for (size_t i = 2; i < std::min(size, v3_header_size); ++i) {
            const int digit = hex_digit(data[i]);
            if (digit < 0) return malformed("sequence number is not hexadecimal");
            // Each digit shifts the number by four bits: "00001F" ends as 1 * 16 + 15 = 31.
            p.sequence = p.sequence << 4 | static_cast<uint64_t>(digit);
        }
    }
    if (size < v3_header_size + v3_record_size) return p;
    p.status = frame_status::complete;
    p.size = v3_header_size + v3_record_size;
    // The payload is not copied: the pointer holds only while the caller's bytes stay where they
    // are.
    p.payload = data + v3_header_size;
    p.payload_size = v3_record_size;
    return p;
}

packet parse_v4(const uint8_t* data, size_t size) {
    packet p;
    const size_t signature = std::min<size_t>(size, 2);
    if (std::memcmp(data, "SE", signature) != 0) return malformed("no \"SE\" signature");
    if (size > 2 && !code_character(data[2])) return malformed("bad format code");
    if (size > 3 && !code_character(data[3])) return malformed("bad subformat code");
    if (size < v4_fixed_header_size) return p;
    uint32_t length = 0;
    // The lowest byte comes first, so the bytes are taken from the last back: 00 02 00 00 gives
    // 512.
    for (int i = 3; i >= 0; --i) length = length << 8 | data[4 + i];
    for (int i = 7; i >= 0; --i) p.sequence = p.sequence << 8 | data[8 + i];
    if (length > max_payload_size) return malformed("payload of " + std::to_string(length) + " bytes");
    const size_t id_length = data[16];
    p.format = static_cast<char>(data[2]);
    p.subformat = static_cast<char>(data[3]);
    p.info = p.format == 'J';
    const size_t header = v4_fixed_header_size + id_length;
    // Checks as much of the ID as has arrived.
    for (size_t i = v4_fixed_header_size; i < std::min(size, header); ++i)
        if (data[i] <= ' ' || data[i] >= 0x7F) return malformed("station ID is not printable ASCII");
    if (size < header + length) return p;
    p.station.assign(reinterpret_cast<const char*>(data) + v4_fixed_header_size, id_length);
    p.status = frame_status::complete;
    p.size = header + length;
    p.payload = data + header;
    p.payload_size = length;
    return p;
}

}  // namespace

packet parse_packet(int version, const uint8_t* data, size_t size) {
    if (size == 0) return {};
    return version >= 4 ? parse_v4(data, size) : parse_v3(data, size);
}

std::string v3_header(uint64_t sequence) {
    char header[v3_header_size + 1];
    // The modulo keeps the number to six digits, which the buffer is sized for: 2^24 + 1 gives
    // "SL000001".
    std::snprintf(header, sizeof header, "SL%06llX", static_cast<unsigned long long>(sequence % v3_sequence_modulus));
    return header;
}

std::string v3_info_header(bool more_follow) { return more_follow ? "SLINFO *" : "SLINFO  "; }

std::string v4_header(char format, char subformat, uint32_t payload_size, uint64_t sequence,
                      const std::string& station) {
    // The length field is one byte, so a longer ID is cut to what it can state.
    const size_t id_length = std::min<size_t>(station.size(), 255);
    std::string header(v4_fixed_header_size, '\0');
    header[0] = 'S';
    header[1] = 'E';
    header[2] = format;
    header[3] = subformat;
    for (int i = 0; i < 4; ++i) header[4 + i] = static_cast<char>(payload_size >> (8 * i) & 0xFF);
    for (int i = 0; i < 8; ++i) header[8 + i] = static_cast<char>(sequence >> (8 * i) & 0xFF);
    header[16] = static_cast<char>(id_length);
    return header + station.substr(0, id_length);
}

std::string station_id(const std::string& network, const std::string& station) { return network + "_" + station; }

// "00" and "BHZ" give "00_B_H_Z"; with an empty location the leading underscore stays.
std::string stream_id(const std::string& location, const std::string& channel) {
    if (channel.size() != 3) return {};
    return location + "_" + channel[0] + "_" + channel[1] + "_" + channel[2];
}

}  // namespace platform::seedlink

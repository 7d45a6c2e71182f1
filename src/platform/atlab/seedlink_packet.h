#pragma once
// SeedLink packet framing, protocol 3 and 4, as both ends of a connection see
// it: nothing here belongs to a client or a server.
//
// Protocol 3: "SL" and six hexadecimal digits of the sequence number (24 bits),
// then one miniSEED 2 record of 512 bytes; an INFO answer comes as "SLINFO"
// followed by " *" (more follow) or "  " (the last), then 512 bytes.
// Protocol 4: "SE", the format and the subformat code (one of 0-9 A-Z each),
// the payload length (32 bits) and the sequence number (64 bits), both
// little-endian, the length of the station ID (8 bits), the station ID, then
// the payload. Format 2 is miniSEED 2, 3 miniSEED 3, J JSON (INFO), X XML.
//
// Station IDs are NET_STA; stream IDs LOC_B_S_SS (band, source and subsource
// of a channel code).
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::seedlink {

constexpr size_t v3_header_size = 8;
constexpr size_t v3_record_size = 512;
constexpr size_t v4_fixed_header_size = 17;
// A larger payload is taken for a broken header rather than waited for.
constexpr uint32_t max_payload_size = 1u << 20;
constexpr uint32_t v3_sequence_modulus = 1u << 24;

enum class frame_status { complete, incomplete, malformed };

struct packet {
    frame_status status = frame_status::incomplete;
    size_t size = 0;          // bytes of the whole packet, when complete
    char format = '2';        // protocol 3 data packets are miniSEED 2
    char subformat = 'D';
    bool info = false;        // an INFO answer (protocol 3 SLINFO, protocol 4 format J)
    uint64_t sequence = 0;
    std::string station;      // protocol 4 station ID; empty in protocol 3
    const uint8_t* payload = nullptr;
    size_t payload_size = 0;
    std::string fault;        // why the bytes are no packet, when malformed
};

// The packet at the start of `size` bytes of a connection in protocol
// `version` (3 or 4): complete, not complete yet, or not a packet at all.
packet parse_packet(int version, const uint8_t* data, size_t size);

// The header that goes before a payload: of a protocol 3 data packet (the
// sequence number modulo 2^24) or INFO packet, and of a protocol 4 packet
// (the station ID at most 255 characters).
std::string v3_header(uint64_t sequence);
std::string v3_info_header(bool more_follow);
std::string v4_header(char format, char subformat, uint32_t payload_size, uint64_t sequence,
                      const std::string& station);

std::string station_id(const std::string& network, const std::string& station);
// LOC_B_S_SS of a three-letter channel code; empty for other channel codes.
std::string stream_id(const std::string& location, const std::string& channel);

}  // namespace platform::seedlink

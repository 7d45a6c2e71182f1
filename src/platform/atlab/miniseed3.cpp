/*
 * Checks and decodes one miniSEED 3 record, then wraps its payload in a version 2 frame that
 * libmseed can decode. read_miniseed3 fills the record with the real start, rate and stream name,
 * while its payload stays a pointer into the caller's bytes. as_miniseed2 copies that payload, so
 * the packet must live until then; start and rate in the frame are fillers and must be taken from
 * the record.
 */
#include "platform/atlab/miniseed3.h"

#include <cmath>
#include <cstring>
#include <ctime>

#include "platform/atlab/stream_grid.h"

namespace platform {
namespace {

// Starts at the last byte, the highest: 34 12 in hex gives 0x1234.
uint64_t little(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

void put_big(std::vector<char>& out, size_t at, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        out[at + static_cast<size_t>(i)] = static_cast<char>(v & 0xFF);
        v >>= 8;
    }
}

// FDSN:NET_STA_LOC_B_S_SS -> NET.STA.LOC.BSSS
std::string stream_of_identifier(const std::string& id) {
    const std::string prefix = "FDSN:";
    if (id.compare(0, prefix.size(), prefix) != 0) return id;
    // Starts with one empty part and adds one at each underscore, so an empty location still
    // counts: XX_ABC__H_H_Z has six parts and becomes XX.ABC..HHZ.
    std::vector<std::string> parts(1);
    for (char c : id.substr(prefix.size())) {
        if (c == '_') parts.emplace_back();
        else parts.back() += c;
    }
    if (parts.size() != 6) return id;
    return upper(parts[0] + "." + parts[1] + "." + parts[2] + "." + parts[3] + parts[4] + parts[5]);
}

// CRC-32C (Castagnoli), reflected, on a running value that starts at ~0 and is inverted at the end.
uint32_t crc32c_update(uint32_t crc, const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        // The mask is all ones when the low bit is set and zero otherwise, so the polynomial is
        // applied without a branch.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1u)));
    }
    return crc;
}

}  // namespace

// out is written only after the last check, so a refused record leaves it unchanged.
std::string read_miniseed3(const uint8_t* data, size_t size, miniseed3_record& out) {
    if (size < miniseed3_fixed_header_size) return "shorter than a miniSEED 3 header";
    if (data[0] != 'M' || data[1] != 'S' || data[2] != 3) return "not a miniSEED 3 record";
    const size_t id_length = data[33];
    const size_t extra_length = little(data + 34, 2);
    const size_t payload_length = little(data + 36, 4);
    const size_t length = miniseed3_fixed_header_size + id_length + extra_length + payload_length;
    // Bytes after the record are allowed; they are neither read nor part of the CRC.
    if (length > size) return "longer than its packet";
    // Four zero bytes take the place of the stored CRC, so the packet need not be altered.
    const uint8_t zero_crc[4] = {};
    uint32_t crc = crc32c_update(~0u, data, 28);
    crc = crc32c_update(crc, zero_crc, sizeof zero_crc);
    crc = ~crc32c_update(crc, data + 32, length - 32);
    if (crc != little(data + 28, 4)) return "CRC mismatch";

    const uint64_t year = little(data + 8, 2), day = little(data + 10, 2);
    const uint64_t nanoseconds = little(data + 4, 4);
    if (year < 1900 || year > 2500 || day < 1 || day > 366 || data[12] > 23 || data[13] > 59 || data[14] > 60 ||
        nanoseconds >= 1000000000)
        return "bad start time";
    std::tm tm{};
    tm.tm_year = static_cast<int>(year) - 1900;
    tm.tm_mday = 1;
    // Days are added to 1 January, so day 32 is 1 February, and second 60 or day 366 of a common
    // year runs on into the next minute or year.
    const int64_t seconds = static_cast<int64_t>(timegm(&tm)) + static_cast<int64_t>(day - 1) * 86400 +
                            data[12] * 3600 + data[13] * 60 + data[14];
    // In microseconds, rounded: 1500 ns count as 2. Rounding up to a full second carries over by
    // itself.
    out.start = seconds * 1000000 + std::llround(static_cast<double>(nanoseconds) / 1000.0);

    double rate;
    const uint64_t bits = little(data + 16, 8);
    std::memcpy(&rate, &bits, sizeof rate);
    // A negative value is a period: -10 becomes 0.1 Hz.
    if (rate < 0.0) rate = -1.0 / rate;
    if (!std::isfinite(rate)) rate = 0.0;
    out.rate = rate;
    out.samples = static_cast<uint32_t>(little(data + 24, 4));
    out.encoding = data[15];
    out.stream = stream_of_identifier(std::string(reinterpret_cast<const char*>(data) + 40, id_length));
    out.payload = data + miniseed3_fixed_header_size + id_length + extra_length;
    out.payload_size = payload_length;
    return {};
}

std::vector<char> as_miniseed2(const miniseed3_record& record) {
    // The Steim encodings are big-endian in both versions, the others
    // little-endian in version 3.
    int word_order;
    switch (record.encoding) {
        case DE_INT16: case DE_INT32: case DE_FLOAT32: case DE_FLOAT64: word_order = 0; break;
        case DE_STEIM1: case DE_STEIM2: word_order = 1; break;
        default: return {};
    }
    // The version 2 header counts samples in 16 bits.
    if (record.samples > 0xFFFF) return {};
    constexpr size_t data_offset = 64;
    // Finds the smallest power of two, from 128 bytes up, that holds header and payload: 448
    // payload bytes fit 512, one more needs 1024.
    int exponent = 7;
    while ((size_t{1} << exponent) < data_offset + record.payload_size) ++exponent;
    if (exponent > 20) return {};
    std::vector<char> out(size_t{1} << exponent, 0);
    std::memcpy(out.data(), "000001D ", 8);
    std::memset(out.data() + 8, ' ', 12);  // station, location, channel and network: not needed here
    put_big(out, 20, 2000, 2);             // a start time the library accepts; the real one is the header's
    put_big(out, 22, 1, 2);
    put_big(out, 30, record.samples, 2);
    put_big(out, 32, 1, 2);                // rate factor and multiplier
    put_big(out, 34, 1, 2);
    out[39] = 1;                           // blockettes that follow
    put_big(out, 44, data_offset, 2);
    // Points to the blockette 1000 at byte 48, which tells the library encoding, byte order and
    // record length. Bytes 50 and 51 stay zero, so no further blockette follows.
    put_big(out, 46, 48, 2);
    put_big(out, 48, 1000, 2);
    out[52] = static_cast<char>(record.encoding);
    out[53] = static_cast<char>(word_order);
    out[54] = static_cast<char>(exponent);
    std::memcpy(out.data() + data_offset, record.payload, record.payload_size);
    return out;
}

}  // namespace platform

#pragma once
// miniSEED 3 records (FDSN source identifiers), as SeedLink 4 servers send
// them. The libmseed of the platform (2.19) reads miniSEED 2 only, so a
// version 3 record's header is read here and its payload, whose encodings are
// those of version 2, is handed to the library framed as a version 2 record.
//
// Fixed header, little-endian: "MS", version 3, flags, nanoseconds (32 bits),
// year (16), day of year (16), hour, minute, second, encoding, sample rate in
// Hz or, when negative, its period in seconds (64-bit float), sample count
// (32), CRC-32C of the whole record with this field zero (32), publication
// version, identifier length (8), extra-header length (16), payload length
// (32); then the identifier, the extra headers and the payload.
#include <libmseed.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

constexpr size_t miniseed3_fixed_header_size = 40;

struct miniseed3_record {
    std::string stream;  // NET.STA.LOC.CHA of an FDSN source identifier, else the identifier itself
    hptime_t start = 0;
    double rate = 0.0;
    uint32_t samples = 0;
    uint8_t encoding = 0;
    const uint8_t* payload = nullptr;
    size_t payload_size = 0;
};

// Reads the record at the start of `size` bytes: empty when it is one, else
// what is wrong with it.
std::string read_miniseed3(const uint8_t* data, size_t size, miniseed3_record& out);

// The record's samples framed as a miniSEED 2 record that the library
// decodes; empty when its encoding or sample count has no version 2 form.
std::vector<char> as_miniseed2(const miniseed3_record& record);

}  // namespace platform

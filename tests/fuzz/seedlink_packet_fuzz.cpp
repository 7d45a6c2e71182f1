// SeedLink client input: the bytes a server sends after END, in protocol 3
// (first byte even) or 4 (odd), framed packet by packet as the client frames
// them, and the payload of every data packet decoded as miniSEED 2 or 3. A
// packet lies within the bytes it was framed from, framing stops at the first
// malformed one, and a decoded record has as many samples as its payload can
// hold, at a finite rate.
#include <cmath>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "platform/atlab/seedlink_packet.h"
#include "platform/atlab/seedlink_source.h"

namespace seedlink = platform::seedlink;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int version = data[0] % 2 == 0 ? 3 : 4;
    const uint8_t* bytes = data + 1;
    size_t left = size - 1;
    while (left > 0) {
        const seedlink::packet p = seedlink::parse_packet(version, bytes, left);
        if (p.status == seedlink::frame_status::incomplete) break;
        if (p.status == seedlink::frame_status::malformed) {
            fuzz::require(!p.fault.empty(), "a malformed packet without a reason");
            break;
        }
        fuzz::require(p.size > 0 && p.size <= left, "a packet larger than the bytes it came from");
        fuzz::require(p.payload >= bytes && p.payload + p.payload_size <= bytes + p.size,
                      "a payload outside its packet");
        if (!p.info) {
            platform::seedlink_record r;
            const std::string why = platform::decode_seedlink_payload(p.format, p.payload, p.payload_size, r);
            if (why.empty()) {
                fuzz::require(r.samples.size() <= p.payload_size * 8, "more samples than the payload could hold");
                fuzz::require(r.samples.empty() || std::isfinite(r.rate), "a record without a finite rate");
            }
        }
        bytes += p.size;
        left -= p.size;
    }
    return 0;
}

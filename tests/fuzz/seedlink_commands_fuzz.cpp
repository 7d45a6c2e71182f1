// SeedLink server input: the command lines a client sends, one a line (any
// terminator), handed to a server session with two stations in its ring
// (the server refuses longer lines before they get here). Every answer is a
// reply line ended by CR LF, an INFO packet that frames whole in the session's
// protocol, or a CAT list; in data transfer only INFO is answered; and the
// packets the session then wants are of stations and streams the server has.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "outputs/seedlink_session.h"
#include "platform/atlab/seedlink_packet.h"

namespace {

namespace packets = platform::seedlink;

std::vector<outputs::seedlink_station> ring() {
    constexpr double t0 = 1601510400.0;
    return {
        {"XX", "ABC", "XX_ABC", 3, 10, {{"", "EHZ", "_E_H_Z", t0, t0 + 60}, {"00", "BHN", "00_B_H_N", t0, t0 + 60}}},
        {"YY", "DEF", "YY_DEF", 0xFFFFFE, 0x1000004, {{"", "EHZ", "_E_H_Z", t0 + 5, t0 + 30}}}};
}

void check_answer(const std::string& message, int version) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(message.data());
    if (message.compare(0, 6, "SLINFO") == 0 || message.compare(0, 2, "SE") == 0) {
        const packets::packet p = packets::parse_packet(version, bytes, message.size());
        fuzz::require(p.status == packets::frame_status::complete && p.size == message.size() && p.info,
                      "an INFO answer that is no whole INFO packet");
        return;
    }
    fuzz::require(message.size() >= 2 && message.compare(message.size() - 2, 2, "\r\n") == 0,
                  "a reply that does not end in CR LF");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<outputs::seedlink_station> stations = ring();
    const outputs::seedlink_view view{stations, [] {
                                          return std::vector<outputs::seedlink_connection>{
                                              {"127.0.0.1", 4000, 1601510400.0, "a/1", 4, true, true, 7, 3640}};
                                      }};
    outputs::seedlink_session session({"QUAKREC/2.01", "QUAKREC", 1601510400.0});
    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t from = 0;
    while (from < input.size()) {
        size_t to = input.find_first_of("\r\n", from);
        if (to == std::string::npos) to = input.size();
        const std::string line = input.substr(from, std::min(to - from, outputs::seedlink_session::max_line));
        from = to + 1;
        const bool transferring = session.current() != outputs::seedlink_session::phase::handshake;
        std::vector<std::string> answer;
        session.command(line, view, answer);
        for (const std::string& message : answer) {
            if (transferring)
                fuzz::require(message.compare(0, 6, "SLINFO") == 0 || message.compare(0, 2, "SE") == 0,
                              "a reply in data transfer that is no INFO packet");
            check_answer(message, session.version());
        }
    }
    if (session.current() != outputs::seedlink_session::phase::handshake &&
        session.current() != outputs::seedlink_session::phase::closed) {
        fuzz::require(session.wishes().size() == stations.size(), "wishes for stations the server does not have");
        for (size_t s = 0; s < stations.size(); ++s)
            fuzz::require(!session.wants(s, stations[s].streams.size(), UINT64_MAX, 0.0, 1e12),
                          "a packet of a stream the station does not have");
    }
    return 0;
}

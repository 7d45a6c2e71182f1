// The SeedLink server's side of a connection without its socket: which
// streams a handshake of protocol 3 or 4 selects, where DATA starts in the
// ring (numbers of 24 bits included), time windows, the answers to commands
// it refuses, INFO of protocol 3 as XML in miniSEED log records; and the
// WebSocket handshake and frames the server speaks them over.
#include "outputs/seedlink_session.h"

#include <gtest/gtest.h>
#include <libmseed.h>

#include <string>
#include <vector>

#include "outputs/websocket.h"
#include "platform/atlab/seedlink_packet.h"

namespace {

using outputs::seedlink_session;
using outputs::seedlink_station;
using outputs::seedlink_stream;

// Seconds since 1970 in UTC, as a double. The streams start here and the sessions take it as the
// server's start, so a window written as 2020,10,01,00,00,10 begins at t0 + 10.
constexpr double t0 = 1601510400.0;  // 2020-10-01 00:00:00

// The two numbers after each station's id bound its ring: the first is the oldest packet, the
// second is where a plain DATA starts. ABC has small numbers, 3 to 10. DEF starts at 0x1000000,
// just past 24 bits, so six hexadecimal digits can't hold its numbers. The sequence cases depend
// on both ranges, and the tests address stations and streams by their position here.
std::vector<seedlink_station> catalogue() {
    return {{"XX",
             "ABC",
             "XX_ABC",
             3,
             10,
             {{"", "EHZ", "_E_H_Z", t0, t0 + 60},
              {"", "EHN", "_E_H_N", t0, t0 + 60},
              {"00", "BHZ", "00_B_H_Z", t0, t0 + 60}}},
            {"YY", "DEF", "YY_DEF", 0x1000000, 0x1000005, {{"", "EHZ", "_E_H_Z", t0, t0 + 60}}}};
}

// Runs a whole handshake on construction: the member initializers build the session and its
// stations first, then the constructor body feeds the lines in order. A test then looks at the
// session's state and at the answers, which pile up over all lines.
struct handshake {
    seedlink_session session{{"QUAKREC/2.01", "QUAKREC", t0}};
    std::vector<seedlink_station> stations = catalogue();
    std::vector<std::string> answers;

    explicit handshake(const std::vector<std::string>& lines) {
        // The second member supplies the list of connections; these tests have none to show, so it
        // returns an empty list.
        const outputs::seedlink_view view{stations, [] { return std::vector<outputs::seedlink_connection>{}; }};
        for (const std::string& line : lines) session.command(line, view, answers);
    }
    // "ABC:EHZ,EHN DEF:EHZ", the streams each station gets.
    std::string selected() const {
        std::string text;
        for (size_t s = 0; s < stations.size(); ++s) {
            std::string streams;
            // The highest possible sequence number lies past any starting point, so where DATA
            // begins can't hide a stream and the selectors alone decide. This holds for handshakes
            // without a time window, as in the cases below.
            for (size_t k = 0; k < stations[s].streams.size(); ++k)
                if (session.wants(s, k, UINT64_MAX, t0, t0 + 1))
                    streams += (streams.empty() ? "" : ",") + stations[s].streams[k].channel;
            // A station without a chosen stream adds nothing, so an empty text means that the
            // handshake selected nothing at all.
            if (!streams.empty()) text += (text.empty() ? "" : " ") + stations[s].station + ":" + streams;
        }
        return text;
    }
};

TEST(SeedLinkSession, SelectsTheStreamsTheHandshakeAsksFor) {
    struct selection_case {
        std::vector<std::string> lines;
        std::string selected;
    };
    // Protocol 3 names the station before the network and matches location plus channel: "--"
    // stands for an empty location, so --EH? takes EHZ and EHN but not 00 BHZ. A lone "!" selector
    // starts from all streams and takes some away, which leaves BHZ. The suffix .E asks for
    // another packet type than data and matches nothing, and "?" is exactly one character, so no
    // station fits it. Protocol 4 matches whole ids such as 00_B_H_Z, and the case of a station id
    // doesn't matter.
    const std::vector<selection_case> cases = {
        {{"STATION ABC XX", "SELECT EHZ.D", "DATA", "END"}, "ABC:EHZ"},
        {{"STATION ABC XX", "SELECT 00BHZ", "END"}, "ABC:BHZ"},
        {{"STATION ABC XX", "SELECT --EH?", "END"}, "ABC:EHZ,EHN"},
        {{"STATION ABC XX", "SELECT !EH?", "END"}, "ABC:BHZ"},
        {{"STATION ABC XX", "SELECT EHZ.E", "END"}, ""},
        {{"STATION ? *", "END"}, ""},
        {{"STATION * *", "END"}, "ABC:EHZ,EHN,BHZ DEF:EHZ"},
        {{"STATION ABC", "END"}, "ABC:EHZ,EHN,BHZ"},
        // Protocol 3 without STATION: every station, and DATA starts the transfer.
        {{"SELECT EHZ", "DATA"}, "ABC:EHZ DEF:EHZ"},
        {{"SLPROTO 4.0", "STATION XX_*", "SELECT *_E_H_?", "END"}, "ABC:EHZ,EHN"},
        {{"SLPROTO 4.0", "STATION xx_abc", "SELECT 00_*", "END"}, "ABC:BHZ"},
        {{"SLPROTO 4.0", "STATION *", "SELECT *", "SELECT !*_N", "END"}, "ABC:EHZ,BHZ DEF:EHZ"},
        {{"SLPROTO 4.0", "STATION *", "SELECT *.2D:native", "END"}, "ABC:EHZ,EHN,BHZ DEF:EHZ"},
        {{"SLPROTO 4.0", "STATION *", "SELECT *.3", "END"}, ""},
        // A station matched already is left out of later STATION patterns.
        {{"SLPROTO 4.0", "STATION XX_ABC", "SELECT *_E_H_Z", "STATION *", "SELECT *_E_H_N", "END"}, "ABC:EHZ"},
        {{"SLPROTO 4.0", "END"}, ""},
    };
    for (const selection_case& c : cases) {
        handshake h(c.lines);
        SCOPED_TRACE(c.lines.back() + " after " + c.lines.front());
        // Holds for the empty selections too: a handshake that matches nothing still ends in the
        // transfer phase and is not an error.
        EXPECT_EQ(h.session.current(), seedlink_session::phase::realtime);
        EXPECT_EQ(h.selected(), c.selected);
    }
}

TEST(SeedLinkSession, DataStartsAtTheNumberTheRingStillHoldsOrTheNextPacket) {
    struct start_case {
        std::vector<std::string> lines;
        uint64_t abc;  // first sequence number ABC gets
        uint64_t def;
    };
    // Without a number DATA starts at the next packet, 10 for ABC. Protocol 3 sends the low 24
    // bits in hexadecimal: 000003 becomes 0x1000003 for DEF, while FFFFFF becomes 0xFFFFFF, the
    // latest match not above 0x1000005. ABC has no number up to 10 that ends in FFFFFF, so it
    // starts from 0, which means all the ring holds. Protocol 4 sends the full number in decimal:
    // 16777216 is 0x1000000, and 50, beyond ABC's ring, falls back to 10.
    const std::vector<start_case> cases = {
        {{"STATION ABC XX", "DATA", "STATION DEF YY", "DATA", "END"}, 10, 0x1000005},
        {{"STATION ABC XX", "DATA 5", "STATION DEF YY", "DATA 000003", "END"}, 5, 0x1000003},
        // 24 bits: the latest number that ends in the digits.
        {{"STATION ABC XX", "DATA 00000A", "STATION DEF YY", "DATA FFFFFF", "END"}, 10, 0xFFFFFF},
        {{"STATION ABC XX", "DATA FFFFFF", "END"}, 0, 0},
        {{"SLPROTO 4.0", "STATION XX_ABC", "DATA 50", "STATION YY_DEF", "DATA 16777216", "END"}, 10, 0x1000000},
        {{"SLPROTO 4.0", "STATION *", "DATA ALL", "END"}, 0, 0},
    };
    for (const start_case& c : cases) {
        handshake h(c.lines);
        // The last line is END in each case, so the line before it tells the cases apart.
        SCOPED_TRACE(c.lines[c.lines.size() - 2]);
        // There is one wish per station of the catalogue, in its order, also for stations the
        // client never named.
        ASSERT_EQ(h.session.wishes().size(), 2u);
        EXPECT_EQ(h.session.wishes()[0].from_sequence, c.abc);
        // Where the handshake leaves DEF out, the 0 in the table is only a filler and is not
        // compared.
        if (h.session.wishes()[1].wanted) {
            EXPECT_EQ(h.session.wishes()[1].from_sequence, c.def);
        }
    }
}

TEST(SeedLinkSession, TimeWindowsTakeThePacketsThatOverlapThem) {
    // The same window from 10 to 20 s in both protocols: TIME in protocol 3, arguments of DATA in
    // protocol 4.
    for (const auto& lines : std::vector<std::vector<std::string>>{
             {"STATION ABC XX", "SELECT EHZ", "TIME 2020,10,01,00,00,10 2020,10,01,00,00,20", "END"},
             {"SLPROTO 4.0", "STATION XX_ABC", "SELECT *_Z", "DATA ALL 2020-10-01T00:00:10Z 2020-10-01T00:00:20.000Z",
              "END"}}) {
        handshake h(lines);
        SCOPED_TRACE(lines[2]);
        EXPECT_TRUE(h.session.windows_end());
        // Both edges are exclusive: a packet that ends exactly at 10 s or starts exactly at 20 s
        // is left out, while an overlap of 0.01 s is enough. Number 3 is the oldest in ABC's ring,
        // so this also shows that a window reaches back into the ring instead of starting at the
        // next packet.
        EXPECT_FALSE(h.session.wants(0, 0, 3, t0, t0 + 10));
        EXPECT_TRUE(h.session.wants(0, 0, 3, t0 + 5, t0 + 10.01));
        EXPECT_TRUE(h.session.wants(0, 0, 3, t0 + 19.99, t0 + 25));
        EXPECT_FALSE(h.session.wants(0, 0, 3, t0 + 20, t0 + 25));
    }
    // Without an end time the stream never runs out of its window, so windows_end() must stay
    // false.
    handshake open_ended({"SLPROTO 4.0", "STATION *", "DATA ALL 2020-10-01T00:00:10Z", "END"});
    EXPECT_FALSE(open_ended.session.windows_end());
    handshake fetch({"STATION ABC XX", "FETCH", "END"});
    EXPECT_EQ(fetch.session.current(), seedlink_session::phase::dialup);
}

TEST(SeedLinkSession, AnswersWhatItRefusesWithTheErrorOfItsProtocol) {
    struct answer_case {
        std::vector<std::string> lines;
        std::string last_answer;
    };
    // Protocol 3 answers a bare ERROR, protocol 4 adds a code and a text. Among the refused
    // arguments are a selector of seven characters, a sequence number of seven digits where 24
    // bits need six, and a window that ends before it starts. SLPROTO is refused once STATION has
    // been given, and CAT exists in protocol 3 but not in 4. The last two rows are commands that
    // succeed.
    const std::vector<answer_case> cases = {
        {{"FROBNICATE"}, "ERROR\r\n"},
        {{"STATION"}, "ERROR\r\n"},
        {{"STATION ABC XX", "SELECT ABCDEFG"}, "ERROR\r\n"},
        {{"STATION ABC XX", "DATA 1234567"}, "ERROR\r\n"},
        {{"TIME 2020,10,01,00,00,20 2020,10,01,00,00,10"}, "ERROR\r\n"},
        {{"SLPROTO 4.0", "FROBNICATE"}, "ERROR UNSUPPORTED command not recognized\r\n"},
        {{"SLPROTO 4.0", "CAT"}, "ERROR UNSUPPORTED command not recognized\r\n"},
        {{"SLPROTO 4.0", "AUTH USERPASS a b"}, "ERROR UNSUPPORTED authentication is not supported\r\n"},
        {{"SLPROTO 4.0", "SELECT"}, "ERROR ARGUMENTS empty SELECT is not allowed in v4\r\n"},
        {{"SLPROTO 4.0", "STATION XX_*", "DATA 3929540"},
         "ERROR ARGUMENTS using sequence number with station wildcard is not supported\r\n"},
        {{"SLPROTO 4.0", "STATION *", "SELECT *:mseed4"}, "ERROR ARGUMENTS filter MSEED4 not supported\r\n"},
        {{"SLPROTO 4.0", "DATA ALL 2020-10-01"}, "ERROR ARGUMENTS bad time 2020-10-01\r\n"},
        {{"SLPROTO 9.0"}, "ERROR\r\n"},
        {{"STATION ABC XX", "SLPROTO 4.0"}, "ERROR\r\n"},
        {{"USERAGENT slinktool/4.3", "STATION ABC XX"}, "OK\r\n"},
        {{"CAT"}, "XX ABC   ABC\r\nYY DEF   DEF\r\nEND\r\n"},
    };
    for (const answer_case& c : cases) {
        handshake h(c.lines);
        SCOPED_TRACE(c.lines.back());
        // One answer per command, so a client can pair them by counting. A refusal leaves the
        // session in the handshake, ready for another command.
        ASSERT_EQ(h.answers.size(), c.lines.size());
        EXPECT_EQ(h.answers.back(), c.last_answer);
        EXPECT_EQ(h.session.current(), seedlink_session::phase::handshake);
    }
    // After its own OK, BATCH silences the answers that follow, the error for the unknown command
    // included.
    handshake batch({"BATCH", "STATION ABC XX", "FROBNICATE", "DATA"});
    EXPECT_EQ(batch.answers, std::vector<std::string>{"OK\r\n"});
    // BYE gets no answer and closes the session, so the second HELLO is ignored: one answer for
    // three commands.
    handshake bye({"HELLO", "BYE", "HELLO"});
    EXPECT_EQ(bye.answers.size(), 1u);
    EXPECT_EQ(bye.session.current(), seedlink_session::phase::closed);
    // The single answer is the first STATION's OK. END is not answered, and neither are the
    // commands that come after it.
    handshake streaming({"STATION ABC XX", "END", "STATION DEF YY", "HELLO"});
    EXPECT_EQ(streaming.answers.size(), 1u);
}

// Protocol 3 INFO: the XML in ASCII log records, every packet but the last
// flagged as followed by more.
TEST(SeedLinkSession, InfoOfProtocolThreeIsXmlInMiniseedRecords) {
    // Forty stations make the XML too long for one or two records, so the splitting and the
    // continuation flag are really exercised.
    std::vector<seedlink_station> many;
    for (int i = 0; i < 40; ++i) {
        std::vector<seedlink_stream> streams = catalogue()[0].streams;
        many.push_back({"XX", "S" + std::to_string(i), "XX_S" + std::to_string(i), 1, 2, streams});
    }
    seedlink_session session({"QUAKREC/2.01", "QUAKREC", t0});
    std::vector<std::string> packets;
    session.command("INFO STREAMS", {many, [] { return std::vector<outputs::seedlink_connection>{}; }}, packets);
    ASSERT_GT(packets.size(), 2u);
    std::string xml;
    for (size_t i = 0; i < packets.size(); ++i) {
        // A header of 8 bytes plus a record of 512.
        ASSERT_EQ(packets[i].size(), 520u);
        EXPECT_EQ(packets[i].substr(0, 8), i + 1 < packets.size() ? "SLINFO *" : "SLINFO  ");
        const auto p = platform::seedlink::parse_packet(3, reinterpret_cast<const uint8_t*>(packets[i].data()), 520);
        ASSERT_EQ(p.status, platform::seedlink::frame_status::complete);
        EXPECT_TRUE(p.info);
        MSRecord* msr = nullptr;
        // A copy, because msr_parse takes a pointer to non-const characters.
        std::string record = packets[i].substr(8);
        // The 1 asks for the samples to be unpacked; without it datasamples would hold no text to
        // append.
        ASSERT_EQ(msr_parse(record.data(), 512, &msr, 512, 1, 0), MS_NOERROR);
        // ASCII samples are one byte each, so the sample count is the length of the text and the
        // record's padding stays out of the XML.
        xml.append(static_cast<const char*>(msr->datasamples), static_cast<size_t>(msr->numsamples));
        msr_free(&msr);
    }
    EXPECT_EQ(
        xml.rfind(
            "<?xml version=\"1.0\"?>\n<seedlink software=\"SeedLink v3.1 (QUAKREC/2.01)\" organization=\"QUAKREC\" "
            "started=\"2020/10/01 00:00:00.0000\">\n",
            0),
        0u)
        << xml.substr(0, 200);
    // S39 is the last station, so finding it shows that the text survives being joined across
    // records.
    EXPECT_NE(
        xml.find("<station name=\"S39\" network=\"XX\" description=\"S39\" begin_seq=\"000001\" end_seq=\"000002\""),
        std::string::npos);
    EXPECT_NE(xml.find("<stream location=\"00\" seedname=\"BHZ\" type=\"D\" begin_time=\"2020/10/01 00:00:00.0000\" "
                       "end_time=\"2020/10/01 00:01:00.0000\""),
              std::string::npos);
    EXPECT_EQ(xml.substr(xml.size() - 12), "</seedlink>\n");
}

TEST(SeedLinkPackets, HeadersFrameAsTheClientReadsThem) {
    const std::string record(512, 'r');
    // The number needs 25 bits and the header has room for six hexadecimal digits, so 0x1234567
    // comes back as 0x234567.
    const std::string v3 = platform::seedlink::v3_header(0x1234567) + record;
    auto p = platform::seedlink::parse_packet(3, reinterpret_cast<const uint8_t*>(v3.data()), v3.size());
    ASSERT_EQ(p.status, platform::seedlink::frame_status::complete);
    EXPECT_EQ(p.sequence, 0x234567u);
    // 66903840000 doesn't fit in 32 bits, so a truncated sequence number would show up here.
    const std::string v4 = platform::seedlink::v4_header('2', 'D', 512, 66903840000ULL, "XX_ABC") + record;
    p = platform::seedlink::parse_packet(4, reinterpret_cast<const uint8_t*>(v4.data()), v4.size());
    ASSERT_EQ(p.status, platform::seedlink::frame_status::complete);
    EXPECT_EQ(p.size, v4.size());
    EXPECT_EQ(p.sequence, 66903840000ULL);
    EXPECT_EQ(p.station, "XX_ABC");
    EXPECT_EQ(p.payload_size, 512u);
}

namespace websocket = outputs::websocket;

// A frame as a client sends it, masked.
std::string client_frame(websocket::opcode op, const std::string& payload, bool final = true) {
    std::string frame = websocket::encode_frame(op, payload);
    if (!final) frame[0] = static_cast<char>(frame[0] & 0x7F);
    // Measured before the mask goes in, because the header's length varies with the payload's.
    const size_t header = frame.size() - payload.size();
    // The top bit of the second byte announces a mask; the four mask bytes then go between header
    // and payload, and each payload byte is XORed with them in turn.
    frame[1] = static_cast<char>(frame[1] | 0x80);
    const std::string mask = "\x11\x22\x33\x44";
    std::string masked = frame.substr(0, header) + mask;
    for (size_t i = 0; i < payload.size(); ++i) masked += static_cast<char>(payload[i] ^ mask[i % 4]);
    return masked;
}

TEST(WebSocket, OpensWithTheAcceptKeyAndTheSubprotocolAskedFor) {
    const std::string request =
        "GET / HTTP/1.1\r\nHost: localhost:18000\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Protocol: SeedLink4.0, SeedLink3.1\r\n\r\nHELLO";
    EXPECT_EQ(websocket::parse_upgrade(request.substr(0, 60)).state, websocket::status::incomplete);
    const websocket::upgrade_request r = websocket::parse_upgrade(request);
    ASSERT_EQ(r.state, websocket::status::complete) << r.fault;
    // The request ends at the blank line. The five bytes of HELLO behind it are not counted, so a
    // caller can go on reading from r.size.
    EXPECT_EQ(r.size, request.size() - 5);
    EXPECT_EQ(r.protocols, (std::vector<std::string>{"SeedLink4.0", "SeedLink3.1"}));
    // The example of RFC 6455.
    EXPECT_EQ(websocket::accept_key(r.key), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_EQ(websocket::upgrade_answer(r.key, "SeedLink4.0"),
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nSec-WebSocket-Protocol: SeedLink4.0\r\n\r\n");
    // A wrong method, no upgrade asked for, a wrong key and version, and a request over the size
    // limit. The last has no blank line either, yet it must be malformed and not incomplete, or a
    // reader would go on buffering it.
    for (const std::string& bad :
         {std::string("POST / HTTP/1.1\r\n\r\n"), std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n"),
          std::string("GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: a\r\nSec-WebSocket-Version: 8\r\n\r\n"),
          std::string(websocket::max_request_size + 1, 'x')})
        EXPECT_EQ(websocket::parse_upgrade(bad).state, websocket::status::malformed) << bad.substr(0, 40);
}

TEST(WebSocket, FramesOfEveryLengthFormRoundTrip) {
    // The lengths sit on both sides of each change of form: up to 125 in the second byte itself,
    // up to 65535 in two more bytes, beyond that in eight more.
    for (const size_t length : {0ul, 5ul, 125ul, 126ul, 65535ul, 65536ul}) {
        SCOPED_TRACE(length);
        const std::string payload(length, 'p');
        const std::string sent = client_frame(websocket::opcode::binary, payload);
        // One byte short must read as incomplete, even for the empty payload, where the missing
        // byte belongs to the mask.
        EXPECT_EQ(websocket::parse_frame(reinterpret_cast<const uint8_t*>(sent.data()), sent.size() - 1, 1 << 20).state,
                  websocket::status::incomplete);
        const websocket::frame f =
            websocket::parse_frame(reinterpret_cast<const uint8_t*>(sent.data()), sent.size(), 1 << 20);
        ASSERT_EQ(f.state, websocket::status::complete) << f.fault;
        EXPECT_EQ(f.size, sent.size());
        EXPECT_EQ(f.payload, payload);
        const size_t server_header = length < 126 ? 2 : length <= 65535 ? 4 : 10;
        EXPECT_EQ(websocket::encode_frame(websocket::opcode::binary, payload).size(), server_header + length);
    }
    // Client frames have to be masked, so a frame as the server encodes it is refused when it
    // comes in.
    const std::string unmasked = websocket::encode_frame(websocket::opcode::text, "HELLO");
    EXPECT_EQ(websocket::parse_frame(reinterpret_cast<const uint8_t*>(unmasked.data()), unmasked.size(), 1024).state,
              websocket::status::malformed);
    // 2000 bytes against a limit of 1024: the limit is the caller's argument, and the loop above
    // passes 1 MiB instead.
    const std::string large = client_frame(websocket::opcode::text, std::string(2000, 'x'));
    EXPECT_EQ(websocket::parse_frame(reinterpret_cast<const uint8_t*>(large.data()), large.size(), 1024).state,
              websocket::status::malformed);
    // Control frames such as ping may not be split, so one without the final bit is an error, not
    // the start of a longer message.
    const std::string fragmented_ping = client_frame(websocket::opcode::ping, "x", false);
    EXPECT_EQ(
        websocket::parse_frame(reinterpret_cast<const uint8_t*>(fragmented_ping.data()), fragmented_ping.size(), 1024)
            .state,
        websocket::status::malformed);
}

}  // namespace

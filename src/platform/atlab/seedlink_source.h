#pragma once
// A SeedLink client behind the virtual board: the streams of a SeedLink
// server, received live, put on the board's sample grid, scaled and clipped to
// its codes exactly as the miniSEED replay does with recorded files
// (platform/atlab/mseed_replay.h: the interpolation onto the grid, the
// high-pass filter, the scale and the reports of gaps are the same).
//
// Platform settings used (group source, see platform/settings/settings.h):
// server, state, latency, timeout, status_interval, end_after, channel0 ..
// channel127, scale, noise_level, calibration_seconds, highpass.
//
// Connection: a thread of the source's own connects to the server, says HELLO
// and speaks protocol 4 when the server offers it (SLPROTO:4.x in its answer),
// else 3.1, asking in multi-station mode for every station of the mapped
// streams (STATION, SELECT of each of its streams, DATA) and then END. A
// refused, dropped or silent connection (no packet for `timeout` seconds; after
// half of it without one the client asks INFO ID, whose answer counts), a
// handshake the server does not complete and a packet that cannot be framed
// end the connection; it is made again after 1 s, then after twice as long
// each time up to a minute, and after a connection that delivered data after
// 1 s again. On reconnection every station resumes after the last packet
// received from it, so that what the server still holds is neither lost nor
// received twice; packets whose sequence number is not above the last one of
// their station are dropped. Payloads: miniSEED 2 (protocol 3, and format 2
// of protocol 4) and miniSEED 3 (format 3, see platform/atlab/miniseed3.h);
// INFO answers and other formats are passed over.
//
// Pacing: the feed paces the board, whatever board.pacing says. Buffers are
// released as the data for them have arrived from every mapped stream. A
// stream whose data are late (nothing received for `latency` seconds beyond
// what its data so far would have reached in real time) is given up on up to
// there: its samples read as the zero code, "WARNING: Data of NET.STA.LOC.CHA
// are late at TIME, filled with zero volts.\n" is reported once, and its data
// that arrive for buffers already released are dropped and counted:
// "WARNING: N samples of NET.STA.LOC.CHA arrived after their buffers were
// released, dropped.\n". A stream's data are never inserted out of order.
//
// Grid: sample 0 is the first sample of the stream that starts last (where
// the streams start within one sample interval of each other, the replay's
// sample 0 too); the source waits for the first record of every mapped
// stream, at most `latency` seconds (then the streams without data start with
// a gap; without any data at all the grid starts at the system clock). With a state
// file the grid goes on from where the last run's data ended, unless the data
// now start later. With scale = auto the first buffers wait until
// calibration_seconds of data have arrived, or are given up on, to measure the
// factors on (a stream without signal then gets the factor 1, with a warning).
//
// Gaps (a stream's data resume later than its last record ended, data given up
// on, a stream without data at the end) read as the zero code and are
// reported as the replay reports them, once the board has reached them and
// their length is known. The data end after end_after seconds (0: never).
//
// Bad input is reported and skipped: a record that cannot be decoded, of a
// stream that no channel carries (once per stream), of another rate than the
// board's per-channel rate (more than 0.5 %), or whose time lies before the
// data its stream already has (its repeated samples are dropped).
//
// Reports: connection state ("SeedLink HOST:PORT: connected, protocol 4.0,
// N stations.\n", and "WARNING: SeedLink HOST:PORT: ..." when it is lost or
// cannot be made) and, every status_interval seconds, each station's latency
// (the system clock less the end of its last record).
//
// State file (state = FILE): written every ten seconds and when the source
// ends, replaced whole: "end" and the UTC time at which the board's data
// ended, then each station's ID and the sequence number to resume from (its
// oldest packet not yet wholly on the board). A state file that cannot be read
// is reported and ignored.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/atlab/source.h"
#include "platform/atlab/stream_grid.h"

namespace platform {

struct seedlink_settings : stream_mapping {
    std::string host;
    uint16_t port = 18000;
    std::string state_file;             // empty: none
    double latency = 30.0;              // seconds a late stream is waited for
    double timeout = 60.0;              // seconds without a packet before the connection is made anew
    double status_interval = 600.0;     // seconds between latency reports, 0 = none
    double end_after = 0.0;             // seconds of data, 0 = endless
};

// The samples of one record of a SeedLink packet.
struct seedlink_record {
    std::string stream;  // NET.STA.LOC.CHA
    hptime_t start = 0;
    double rate = 0.0;
    std::vector<double> samples;
};

// Decodes the payload of a data packet (format '2' or '3'): empty when it
// could, else why not.
std::string decode_seedlink_payload(char format, const uint8_t* payload, size_t size, seedlink_record& out);

class seedlink_source : public signal_source {
public:
    explicit seedlink_source(const seedlink_settings& settings);
    ~seedlink_source() override;
    seedlink_source(const seedlink_source&) = delete;
    seedlink_source& operator=(const seedlink_source&) = delete;

    void configure(uint16_t channels, double rate, const code_format& format) override;
    double start_time() const override;
    void fill(uint64_t first, uint32_t count, int16_t* out) override;
    bool ended(uint64_t sample) const override;
    std::string take_report() override;
    bool live() const override { return true; }
    uint64_t scans_ready(uint64_t wanted, double wait) override;

    // The factor a board channel's filtered counts are multiplied by; 0 for a
    // channel without a stream.
    double channel_scale(uint16_t channel) const;

private:
    struct state;
    std::unique_ptr<state> state_;
};

// The client as the platform settings describe it.
std::unique_ptr<signal_source> make_seedlink_source();

}  // namespace platform

#pragma once
// The miniSEED replay behind the virtual board: recorded streams, read through
// libmseed, put on the board's sample grid, scaled and clipped to its codes.
//
// Platform settings used (group source, see platform/settings/settings.h):
// files, directory, pattern, channel0 .. channel127, scale, noise_level,
// calibration_seconds, highpass; and clock.start.
//
// Streams are named NET.STA.LOC.CHA (an empty location gives CI.BOM..HHZ).
// A board channel carries the stream its channelN setting names; a channel
// without one carries the zero code. Records of other streams are ignored.
//
// Grid: sample 0 lies at clock.start when it is given; else at the first
// sample of the stream that starts first or, where other streams start less
// than one of their sample intervals after it, at the latest of those first
// samples (so that the sub-sample offsets between stations cost no gap).
// Sample k lies k / rate after it, with the rate the board achieved per
// channel. A stream whose samples lie off the grid (the sub-sample offsets
// between stations) is interpolated linearly between its two neighbouring
// samples; grid points that coincide with a recorded sample take it as it is.
// Within half a sample before a stream's first or after its last sample the
// edge sample is held.
//
// Counts: each stream's samples go through the high-pass filter (highpass > 0:
// a 2-pole Butterworth, bilinear transform, corner frequency in Hz, at the
// stream's own rate, started at rest on the first sample of every contiguous
// piece so that the recording's offset does not ring), then are multiplied by
// the stream's factor and clipped to the board's codes (code_format::clip).
// The factor is the scale setting, or with scale = auto, per stream:
// noise_level / the noise of its filtered counts (at the stream's own rate)
// over its first calibration_seconds in the replay. The noise is the mean
// absolute deviation over the tenths of that window (each about its own mean)
// that are at most twice as loud as the quietest, so that an earthquake and
// its coda count for nothing however much of the window they fill.
// Each board channel's factor is reported (not a warning: the screen shows it
// only with /D) as
//   "Replay scale of channel C, NET.STA.LOC.CHA: F A/D counts per count, noise N counts in TIME + S.SSS s.\n"
// with the window's start and length.
//
// Continuity: a record that starts within half a sample of where the stream's
// previous one ended continues it; one that starts earlier repeats samples,
// which are dropped; one that starts later leaves a gap. Missing data (gaps,
// the start of a stream that begins after the replay, and the end of one that
// ends before the longest one) read as the zero code, and each gap is reported
// once, when the replay reaches it:
//   "WARNING: Gap in NET.STA.LOC.CHA at YYYY-MM-DD HH:MM:SS.mmm UTC for S.SSS s, filled with zero volts.\n"
// with the time the first missing sample was due (at the earliest the
// replay's start) and the length of the hole.
// A record whose header announces more samples than its length can hold is
// left out (its time then reads as a gap), reported as
//   "WARNING: Record in NET.STA.LOC.CHA at TIME announces N samples, more than its L bytes hold; skipped.\n"
// A record that libmseed cannot decode reads as the zero code, reported as
// "WARNING: Bad record in NET.STA.LOC.CHA at TIME, N samples filled with zero volts.\n".
// The data end after the last sample of the longest stream.
//
// Faults, as std::runtime_error with a message naming the culprit: at
// creation a file that cannot be opened or holds no miniSEED, a mapped stream
// that is in none of the files, a start after the end of every stream,
// automatic scaling without a signal to measure, a corner frequency at or
// above half a stream's rate; at configure a mapped stream whose rate differs
// from the board's per-channel rate by more than 0.5 %.
//
// Memory: creation reads the headers of every record once and keeps, per
// mapped stream, one entry for each run of records in a file that continue
// each other at equal steps (one per file and gap in a recording of ordered
// records, whether the file holds one stream or several in turn), never one
// per record. Samples are decoded record by record as the replay advances,
// each stream keeping one record's bytes and about two records of samples, so
// a day of many channels replays in flat memory. Requests may come in any
// sizes and order; going back starts the streams over, and the same sample
// always gets the same code.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/atlab/source.h"
#include "platform/atlab/stream_grid.h"
#include "platform/settings/settings.h"

namespace platform {

struct mseed_replay_settings : stream_mapping {
    std::vector<std::string> files;
    double start = 0.0;                 // sample 0, seconds since 1970, when start_given
    bool start_given = false;
};

class mseed_source : public signal_source {
public:
    explicit mseed_source(const mseed_replay_settings& settings);
    ~mseed_source() override;
    mseed_source(const mseed_source&) = delete;
    mseed_source& operator=(const mseed_source&) = delete;

    void configure(uint16_t channels, double rate, const code_format& format) override;
    double start_time() const override;
    void fill(uint64_t first, uint32_t count, int16_t* out) override;
    bool ended(uint64_t sample) const override;
    std::string take_report() override;

    // The factor a board channel's filtered counts are multiplied by; 0 for a
    // channel without a stream.
    double channel_scale(uint16_t channel) const;
    // What creation kept of the files: the number of runs of records indexed.
    size_t index_entries() const;

private:
    struct state;
    std::unique_ptr<state> state_;
};

// The files of the settings: those of source.files in their order, then the
// files of source.directory whose names match source.pattern, sorted by name.
std::vector<std::string> mseed_replay_files(const source_settings& source);

// The replay as the platform settings describe it.
std::unique_ptr<signal_source> make_mseed_source();

}  // namespace platform

#pragma once
// The publish point: what the recording hands to the outputs beside it (the
// continuous archive, the exports at event close, the alerts, and whatever
// serves the data later). The recorder stays single-threaded: its cycle
// publishes each new kept buffer and each file it opens and closes, without
// waiting, and returns. Every consumer registers, gets a ring of its own
// (fixed-size, allocated at start-up) and runs on a thread of its own; it sees
// only what was published and the files on disk, and never calls into the
// program. When a consumer's ring is full the buffer is dropped for it and
// counted, and the consumer is told before the next item it gets. Only with
// pacing = fast, where no real time can be lost, does the cycle wait for room.
//
// Consumers report their faults and notes through report(); the cycle shows
// and logs them (deliver_reports), so that no thread but the recorder's
// writes to the screen or the log.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "acquisition/buffers.h"
#include "location/locator.h"
#include "outputs/streams.h"
#include "recording/records.h"

namespace outputs {

// What every buffer of the run shares, worked out once at start-up.
struct recording_facts {
    uint16_t channels = 0;
    uint32_t samples_per_channel = 0;  // of every buffer
    double rate = 0.0;                 // samples per second per channel, as the data records hold it
    int16_t zero_offset = 0;           // the code of zero volts
    double p_velocity = 0.0;           // km/s of the half-space locator
    std::vector<seed_stream> streams;  // by channel (block of a buffer)
};

// A published buffer, valid during the call that gets it.
struct buffer_view {
    uint64_t number = 0;               // buffers published before it
    epoch_time start = 0.0;            // time of its first sample
    uint32_t samples_per_channel = 0;
    const int16_t* codes = nullptr;    // channel-major: channel c from c * samples_per_channel
    const int16_t* channel(uint16_t c) const { return codes + static_cast<size_t>(c) * samples_per_channel; }
};

enum class file_stage : uint8_t { opened, closed };

struct file_notice {
    file_stage stage = file_stage::opened;
    char kind = 0;          // 'e' event, 'c' calibration, 'f' free run
    char name[96] = {};     // as the recorder names it, "C:91031500.WVM"
    char path[4096] = {};   // the file on the host, absolute; empty when its drive is not mapped
    int32_t event_id = 0;
    epoch_time start = 0.0; // an event's declaration time (the trigger that completed it), else the first sample
    uint16_t arrivals = 0;  // arrival picks so far
    bool located = false;   // when closed with a location
    location_rec location{};
};

class consumer {
public:
    virtual ~consumer() = default;
    virtual const char* name() const = 0;  // in its reports: "archive"
    virtual bool wants_buffers() const { return true; }
    // Bytes of samples its ring holds, within 8 and 256 buffers.
    virtual size_t ring_bytes() const { return size_t{8} << 20; }
    // How often tick() runs at the least (it also runs when items keep coming).
    virtual std::chrono::milliseconds tick_interval() const { return std::chrono::milliseconds(1000); }

    // On the consumer's thread, in publishing order.
    virtual void begin(const recording_facts& facts) = 0;
    virtual void buffer(const buffer_view&) {}
    virtual void file(const file_notice&) {}
    virtual void lost(uint64_t buffers) { (void)buffers; }  // dropped just before the next item
    virtual void tick() {}
    virtual void end() {}  // everything published has been handed over
};

// Before start(); the publish point owns it from then on.
void add_consumer(std::unique_ptr<consumer> c);
bool active();

// Start-up, once the channels, the station table and the clock are set; the
// orderly end (and, registered with atexit, every other exit) stops them after
// everything published has been handed over.
void start();
void stop();
// start() with facts of its own, waiting for room or not (for tests).
void start_with(const recording_facts& facts, bool wait_for_room);

// The recorder's hooks.
void publish_buffer(const data_buffer& buffer);
void publish_file_opened(char kind, const char* name, int32_t event_id, epoch_time start, uint16_t arrivals);
// The file opened last; the location when it was located.
void publish_file_closed(uint16_t arrivals, const location_entry* latest);

// Any thread. A warning is shown on the screen and logged as "WARNING: NAME:
// TEXT"; a note is only logged, as "NAME: TEXT". The text ends in a newline.
enum class report_kind { warning, note };
void report(report_kind kind, const char* name, const std::string& text);
// The cycle: shows and logs what was reported since the last call.
void deliver_reports();

// Where the SeedLink server of this process listens (its host as set, the
// port as bound, for a listen port of 0), shared by the server for the web's
// live traces: port 0 until it listens, or without a server.
struct seedlink_address {
    std::string host;
    uint16_t port = 0;
};
void share_seedlink_address(const seedlink_address& address);
seedlink_address seedlink_listening();

}  // namespace outputs

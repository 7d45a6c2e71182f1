#pragma once
// The index of the files the recorder wrote that the web serves: the event
// files of its event directories, the day files of the continuous archive
// (SDS) and the station file. Nothing a request names reaches the file
// system but through this index: a request picks an entry of it (an event
// by its file name, a stream by its codes) and the entry gives the path.
//
// The index is built from the directories as they stand and looked over
// again when a view is asked for and a second has passed since the last look;
// a file whose size and modification time are unchanged is not read again.
// A file that cannot be read (damaged, being written) is left out until it
// can be.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "event_data.h"
#include "outputs/streams.h"
#include "recording/records.h"

namespace web {

struct channel_info {
    outputs::seed_stream codes;
    double rate = 0.0;
    std::optional<std::pair<double, double>> position;  // latitude, longitude
    double first = 0.0;  // first sample
    double end = 0.0;    // just after the last
};

struct event_info {
    std::string name;  // "91031500.WVM"
    std::string path;
    std::string key;   // "<network>/<node>/<event id>", as the QuakeML identifiers hold it
    std::optional<location_rec> location;
    bool has_magnitude = false;
    int arrivals = 0;
    double time = 0.0;  // origin time when located, else the first arrival, else the first sample
    double first = 0.0, end = 0.0;
    std::vector<channel_info> channels;
};

struct day_file {
    outputs::seed_stream stream;
    double rate = 0.0;
    double first = 0.0, end = 0.0;  // of its first record and just after its last
    std::string path;
};

struct station_position {
    outputs::seed_stream codes;  // network and station as the streams name them
    char component = 0;
    double latitude = 0.0, longitude = 0.0;
};

struct recordings_view {
    std::vector<event_info> events;  // by time
    std::vector<day_file> days;      // by stream, then time
    std::vector<station_position> stations;
    std::vector<channel_info> live;  // the streams a running recorder records now

    const event_info* event_named(const std::string& name) const;
};

struct recording_places {
    std::vector<std::string> event_directories;
    std::string archive;       // empty: none
    std::string station_file;  // empty: none
};

class recordings {
public:
    explicit recordings(recording_places places);
    void add_event_directory(const std::string& directory);
    void set_live(std::vector<channel_info> live);
    std::shared_ptr<const recordings_view> view();

private:
    void rescan();

    std::mutex mutex_;
    recording_places places_;
    std::vector<channel_info> live_;
    std::shared_ptr<const recordings_view> view_;
    double scanned_at_ = -1e300;
    struct known_file {
        std::string path;
        long long size = 0;
        long long modified = 0;
        std::optional<event_info> event;
        std::optional<day_file> day;
    };
    std::vector<known_file> known_;
};

// The samples of one stream within [from, to], from the archive's day files
// and the event files, joined and with what two sources both hold taken once.
std::vector<qkexport::trace_run> stream_samples(const recordings_view& view, const outputs::seed_stream& stream,
                                                double from, double to);

}  // namespace web

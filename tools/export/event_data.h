#pragma once
// An event, calibration or free-run file read into the form the exports need:
// every channel with its station record, its SEED stream codes and its samples
// (zero level removed) joined into continuous runs; the arrival picks and coda
// durations with the channel each belongs to; the location.
//
// SEED stream codes of a channel: the rule of outputs/streams.h, with a
// network code given by the user in place of the station record's.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "outputs/streams.h"
#include "recording/records.h"

namespace qkexport {

// Every fault that stops an export; the message says what and where.
class export_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A file with nothing in it to export: it cannot be opened, or it ends before
// its first whole record.
class unreadable_file : public export_error {
public:
    using export_error::export_error;
};

constexpr int32_t no_data_number = -32767;
constexpr double no_data_time = -2147472000.0;

using outputs::band_code;
using stream_codes = outputs::seed_stream;

// A fixed-width character field up to its first NUL.
std::string field_text(const char* field, std::size_t width);

// One stretch of samples without a break.
struct trace_run {
    double start = 0.0;  // epoch time of the first sample
    double rate = 0.0;   // samples per second
    std::vector<int32_t> samples;
    double end() const;  // time just after the last sample
    // The start to the 100 microseconds a miniSEED record's start time holds:
    // every export puts the samples at this start plus whole sample intervals.
    double grid_start() const;
};

// Whether a station record holds a position (a station made without the
// station file keeps the no-data values).
bool has_coordinates(const station_rec& station);

struct channel_data {
    int channel = 0;  // block in the data records, the station record's channel
    station_rec station{};
    stream_codes codes;
    std::vector<trace_run> runs;
    double rate() const;  // of the first run, 0 without data
    // The time of the sample nearest t on the grid of the run that holds it;
    // t itself when no run does.
    double sample_time(double t) const;
};

struct arrival_pick {
    pick_rec pick{};
    int channel_index = -1;  // into event_data::channels, -1 without a station record
    stream_codes codes;
};

struct coda_duration {
    pick_rec pick{};
    int channel_index = -1;
    int arrival_index = -1;  // the arrival of the same station, -1 when none
    stream_codes codes;
};

struct event_data {
    std::string path;
    std::string name;  // file name without its directory
    std::optional<recorder_rec> recorder;
    // The recorder's network name: of the event parameter record, else of the
    // trigger parameter record; empty without either.
    std::string network_name;
    std::vector<channel_data> channels;  // station-table order
    std::vector<arrival_pick> arrivals;  // file order (time order)
    std::vector<coda_duration> durations;
    std::optional<location_rec> location;
    int data_records = 0;
    std::vector<std::string> warnings;

    // What the recorder wrote the file as: 'e' event, 'c' calibration, 'f'
    // free run, from its recorder record; a file without one is taken for an event.
    char kind() const { return recorder ? recorder->kind : 'e'; }
    bool located() const { return location.has_value(); }
    bool has_magnitude() const { return location && location->magnitude_flag == 99; }
    // Event identifier of the recorder record, else of the location, else 0.
    int32_t event_id() const;
    // Time of the first sample of the file; nullopt without samples.
    std::optional<double> first_sample_time() const;
    // End of the last sample of the file; nullopt without samples.
    std::optional<double> last_sample_end() const;
};

struct load_options {
    std::string network;  // replaces the network code of every stream when not empty
};

// Reads and interprets a file; throws unreadable_file for a file with nothing
// to read, export_error for a damaged record (with its byte offset) or a value
// no recording can have (a time, position, depth, magnitude, rate or count out
// of range, NaN included; the message names the record, its offset and the
// field). A file cut short is read up to the cut, with a warning that gives
// its offset.
event_data load_event(const std::string& path, const load_options& options = {});

// Checks a network code given by the user: one or two letters or digits.
void check_network_code(const std::string& code);

}  // namespace qkexport

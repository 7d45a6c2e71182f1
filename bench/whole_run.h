#pragma once
// Whole runs of the quakrec binary: a session directory prepared as an
// operator would (control file, station list and its STATION.@@@, rsam.fft, a
// synthetic scenario of the field input or recordings to replay, the platform
// settings), the run as a child process, and what it cost: wall time, CPU time
// and peak resident memory of the child, and the part of its CPU time the
// synthetic source took.
#include <string>

#include "field.h"

namespace bench {

struct whole_run_tools {
    std::string quakrec;        // the program
    std::string stations_tool;  // the station-file builder
    std::string demo;           // the demo's directory: rsam.fft
    std::string westmorland;    // the replay example's directory: QUAKREC.INP, PLATFORM.INI, rsam.fft
    std::string recordings;     // the Westmorland recordings: mseed/, stations.txt
};

struct whole_run_options {
    int channels = 128;            // 100 samples per second each, a station on each
    double data_seconds = 21600.0;
    bool realtime = false;         // board pacing realtime, else fast
    field_input input;             // with a tone calibration
    bool keep = false;             // leave the session directory in place
    std::string platform_extra;    // more platform settings, each line with its [group] (an output's)
};

struct whole_run_result {
    bool ok = false;
    std::string failure;         // why not ok
    std::string directory;       // kept session directory, else empty
    int exit_status = -1;
    double data_seconds = 0.0;
    double wall_seconds = 0.0;
    double user_seconds = 0.0;
    double system_seconds = 0.0;
    double peak_rss_mb = 0.0;    // ru_maxrss of the child
    double source_seconds = 0.0; // CPU time the synthetic source takes for the same data
    int channels = 0;
    int event_files = 0;
    int calibration_files = 0;
    int band_files = 0;          // hourly .fft band files
    double input_mb = 0.0;       // miniSEED replayed; 0 for the synthetic network

    double cpu_seconds() const { return user_seconds + system_seconds; }
    // What the recorder itself took: the run without its synthetic source.
    double recorder_seconds() const { return cpu_seconds() - source_seconds; }
    double samples() const { return channels * 100.0 * data_seconds; }
    // Hours of data one core gets through in an hour, by CPU time (on a shared
    // machine the wall time also holds the waits for a core).
    double times_real_time() const { return cpu_seconds() > 0.0 ? data_seconds / cpu_seconds() : 0.0; }
    double recorder_times_real_time() const { return recorder_seconds() > 0.0 ? data_seconds / recorder_seconds() : 0.0; }
    double share_of_core() const { return wall_seconds > 0.0 ? cpu_seconds() / wall_seconds : 0.0; }
};

whole_run_result run_whole_session(const whole_run_tools& tools, const whole_run_options& options);
// The run of median CPU time of `repetitions` runs; the first that failed, if any did.
whole_run_result median_whole_session(const whole_run_tools& tools, const whole_run_options& options, int repetitions);

// A whole replay: the Westmorland recordings repeated into one file per
// channel (bench/replay_day.h), replayed with the settings and the trigger of
// examples/westmorland, the channels past its sixteen added in the same way
// and CriticalNu scaled with them.
struct replay_run_options {
    int channels = 128;
    double data_seconds = 86400.0;
    bool keep = false;  // leave the session directory (and its miniSEED) in place
};

whole_run_result run_replay_session(const whole_run_tools& tools, const replay_run_options& options);

}  // namespace bench

#pragma once
// Whole runs of the quakrec binary: a session directory prepared as an
// operator would (control file, station list and its STATION.@@@, rsam.fft, a
// synthetic scenario or recordings to replay, the platform settings), the run
// as a child process, and what it cost: wall time, CPU time and peak resident
// memory of the child.
#include <string>

namespace bench {

struct whole_run_tools {
    std::string quakrec;        // the program
    std::string stations_tool;  // the station-file builder
    std::string demo;           // the demo's directory: stations.csv, rsam.fft
    std::string westmorland;    // the replay example's directory: QUAKREC.INP, PLATFORM.INI, rsam.fft
    std::string recordings;     // the Westmorland recordings: mseed/, stations.txt
};

struct whole_run_options {
    int channels = 128;            // 100 samples per second each
    double data_seconds = 21600.0;
    double speed = 0.0;            // board pacing: 0 fast, else a speed factor
    bool earthquakes = true;       // one every 10 minutes, and a tone calibration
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
    int channels = 0;
    int event_files = 0;
    int calibration_files = 0;
    int band_files = 0;          // hourly .fft band files
    double input_mb = 0.0;       // miniSEED replayed; 0 for the synthetic network

    double cpu_seconds() const { return user_seconds + system_seconds; }
    double times_real_time() const { return wall_seconds > 0.0 ? data_seconds / wall_seconds : 0.0; }
    double samples_per_second() const { return wall_seconds > 0.0 ? channels * 100.0 * data_seconds / wall_seconds : 0.0; }
};

whole_run_result run_whole_session(const whole_run_tools& tools, const whole_run_options& options);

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

// A live run estimated from a paced one: the same data in fast pacing gives
// the work, and the paced run shows how much of the time between buffers the
// program spends looking for the next one rather than waiting for it.
struct live_estimate {
    whole_run_result fast;
    whole_run_result paced;
    double speed = 0.0;
    double busy_share = 0.0;      // CPU / wall of the paced run
    double idle_polling = 0.0;    // share of the idle time spent polling (0 waiting, 1 spinning)
    double realtime_share = 0.0;  // of one core, projected for realtime pacing
};

live_estimate estimate_live_run(const whole_run_tools& tools, int channels, double data_seconds, double speed);

}  // namespace bench

#pragma once
// A running session inside the benchmark process: a fresh directory, the
// platform settings of a fast-paced virtual board that replays ten minutes of
// the field input made beforehand (so that the board's own work stays small),
// a control file read by the program's own dispatcher and the program's own
// start-up, so that every kernel runs on the state the recorder really builds.
#include <cstdint>
#include <string>

#include "field.h"

namespace bench {

// A fresh temporary directory that is the current directory and drive C:
// while it lives.
class scratch_directory {
public:
    scratch_directory();
    ~scratch_directory();
    scratch_directory(const scratch_directory&) = delete;
    scratch_directory& operator=(const scratch_directory&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::string previous_;
};

// Standard output is held back while one of these lives: the start-up
// prints its parameter table, which would break up the benchmark report.
class quiet_stdout {
public:
    quiet_stdout();
    ~quiet_stdout();
    quiet_stdout(const quiet_stdout&) = delete;
    quiet_stdout& operator=(const quiet_stdout&) = delete;

private:
    int saved_;
};

struct rig_options {
    int channels = 16;              // a power of two; beyond 16 behind a 128-channel multiplexer
    double pre_event_time = 11.0;   // seconds
    bool calibration_recording = false;
    bool band_recording = false;
    field_input input{};            // what the board's channels carry
};

class session_rig {
public:
    explicit session_rig(const rig_options& options);
    ~session_rig();
    session_rig(const session_rig&) = delete;
    session_rig& operator=(const session_rig&) = delete;

    // One completed buffer taken in, as the acquisition cycle does.
    static void next_buffer();
    // Buffers until the pre-event queue is full and every older buffer is stored.
    void settle();

    const rig_options& options() const { return options_; }
    // Bytes of one aggregate buffer (channels x 256 samples x 2).
    uint32_t aggregate_bytes() const;

private:
    rig_options options_;
    scratch_directory directory_;
};

}  // namespace bench

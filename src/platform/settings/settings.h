#pragma once
// The platform settings: how the layers that stand in for the PC's cards and
// services are configured, as a driver would be. One file of their own, named
// by the environment variable QUAKREC_PLATFORM, else PLATFORM.INI in the
// current directory, else the built-in defaults (a live session on a virtual
// board). The program's own code never reads this; only the platform layers do.
#include <cstdint>
#include <string>

namespace platform {

enum class pacing_kind { realtime, speed, fast };
enum class clock_kind { system, data };
enum class presenter_kind { automatic, headless, window, terminal };
enum class key_source_kind { terminal, script, none };
enum class restart_kind { exit, program, system };

struct board_settings {
    std::string model = "DT2821";
    int multiplexer = 255;        // 0, 1, 8, or 255 for none
    int extended_buffers = 4;     // how often ALAXMB succeeds
    pacing_kind pacing = pacing_kind::realtime;
    double speed = 1.0;           // data seconds per wall second with pacing = speed
    int base_address = 0x240;
    bool unipolar = false;        // range jumper: board.range = bipolar (default) or unipolar
    int coding = -1;              // coding jumper: board.coding = model (default, -1), offset_binary (0),
                                  // straight_binary (1) or twos_complement (2)
    std::string kind = "virtual"; // the hardware under the board: virtual (default) or comedi, a real
                                  // board (platform/atlab/comedi_hardware.h); model and the jumpers
                                  // above are the virtual board's
};

struct source_settings {
    std::string kind = "synthetic";  // synthetic or mseed
    std::string scenario;            // scenario file of the synthetic source; empty: noise only
    std::string stations;            // station list (CSV) the scenario's positions come from
    uint32_t seed = 1;
    double end_after = 0.0;          // seconds of data, 0 = endless
    double noise = 20.0;             // synthetic noise, mean absolute counts, unless the scenario sets it
    double velocity = 6.5;           // synthetic P velocity, km/s, unless the scenario sets it
    std::string truth;               // file the synthetic source writes its truth to; empty: none
    // miniSEED replay (kind = mseed), see platform/atlab/mseed_replay.h.
    std::string files;               // files to replay, separated by blanks or commas, on a line of any length,
                                     // continuation lines or several files keys; empty (default): none
    std::string directory;           // also every file of this directory (empty, default: none) ...
    std::string pattern = "*";       // ... whose name matches this glob (default: all)
    std::string channel_stream[128]; // channel0 .. channel127 = NET.STA.LOC.CHA; empty (default): zero code
    double scale = 1.0;              // A/D counts per recorded count (default 1), or "auto": scale_auto
    bool scale_auto = false;
    double noise_level = 20.0;       // scale = auto: mean absolute counts after scaling (default 20)
    double calibration_seconds = 60.0;  // scale = auto: measured over the replay's first seconds (default 60)
    double highpass = 0.0;           // corner of the 2-pole Butterworth high-pass in Hz; 0 (default) = off
};

struct drive_settings {
    std::string directory[26];  // A: .. Z:; empty = not mapped (C: defaults to ".")
};

struct clock_settings {
    clock_kind calendar = clock_kind::system;
    double start = 0.0;  // start of the data clock, seconds since 1970; where a replay starts
    bool start_given = false;
};

struct screen_settings {
    // auto (default): the window when a display can be had, else the terminal
    // view when standard output is a terminal (TERM not dumb), else headless;
    // headless; window; or terminal: the status lines and the header line kept
    // at the bottom of the terminal, the log's texts printed above them as
    // they come (platform/hercules/presenter.h).
    presenter_kind presenter = presenter_kind::automatic;
    std::string snapshot;            // PNG file name pattern for snapshots
    double snapshot_interval = 0.0;  // data seconds between snapshots, 0 = only on request
    int window_height = 540;         // pixels; the window is 4/3 as wide (default 720 x 540)
};

struct key_settings {
    key_source_kind source = key_source_kind::terminal;
    std::string script;
};

struct printer_settings {
    std::string file;  // file the printer's bytes are appended to; empty (default) = no printer ready
};

struct restart_settings {
    // What the warm restart does: program (default: the program starts again
    // with its command line, no privileges needed and the host stays up),
    // system (the host reboots), or exit (status 3). See platform/bios/restart.h.
    restart_kind action = restart_kind::program;
};

// A running report of the process's resources, for long-run tests
// (platform/diagnostics/diagnostics.h).
struct diagnostics_settings {
    std::string report;         // file the lines are appended to; empty: no report
    uint32_t report_every = 0;  // buffers between lines; 0: no report
};

// A real board through Comedi (board.kind = comedi, platform/atlab/comedi_hardware.h).
struct comedi_settings {
    std::string device = "/dev/comedi0";  // the device file (default /dev/comedi0)
    int subdevice = -1;                   // analog-input subdevice; -1 (default): the first there is
    int range = 0;                        // index of the input range, the one gain 1 converts in (default 0)
    int aref = 0;                         // analog reference: ground (default, 0), common (1) or diff (2)
};

struct fault_settings {
    bool driver_missing = false;
    bool board_missing = false;
    bool board_info_failure = false;
    uint32_t overflow_after = 0;     // buffers, 0 = never
    uint32_t timeout_after = 0;
    uint32_t bank_switch_every = 0;
    uint64_t fail_allocation = 0;    // the Nth allocation fails, 0 = never
    int free_disk_percent = -1;      // reported free space, -1 = the real one
    uint32_t disk_full_after = 0;    // free-space queries after which the disk reads full
    int store_status = 0;            // status the store returns ...
    std::string store_operation;     // ... from this operation
    uint32_t store_after = 0;        // ... after this many successful calls of it
};

struct settings_t {
    board_settings board;
    source_settings source;
    drive_settings drives;
    clock_settings clock;
    screen_settings screen;
    key_settings keys;
    printer_settings printer;
    restart_settings restart;
    fault_settings faults;
    diagnostics_settings diagnostics;
    comedi_settings comedi;
    std::string file;  // where they were read from; empty for the built-in defaults
};

settings_t& settings();

// Reads the settings file (see above). Returns an empty string on success, else
// the message naming the file, the line and the key.
std::string load_settings();
std::string load_settings_from(const std::string& file);
void reset_settings();

}  // namespace platform

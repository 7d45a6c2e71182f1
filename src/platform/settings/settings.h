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
enum class restart_kind { exit, program, system, service };
enum class log_copy_kind { none, stderr_lines, journal };

// The speed factors the virtual board keeps. Slower, and the next buffer,
// with which a quit is honoured, can be minutes of waiting away (at a tenth of
// real time a 2.56 s buffer already takes 25.6 s); faster, and its sample
// clock outruns what any machine takes in (fast is for as fast as it goes),
// until the count of its samples no longer fits.
constexpr double min_speed = 0.1;
constexpr double max_speed = 10000.0;

struct board_settings {
    std::string model = "DT2821";
    int multiplexer = 255;        // 0, 1, 8, or 255 for none
    int extended_buffers = 4;     // how often ALAXMB succeeds
    pacing_kind pacing = pacing_kind::realtime;
    double speed = 1.0;           // data seconds per wall second with pacing = speed, min_speed to max_speed
    int base_address = 0x240;
    bool unipolar = false;        // range jumper: board.range = bipolar (default) or unipolar
    int coding = -1;              // coding jumper: board.coding = model (default, -1), offset_binary (0),
                                  // straight_binary (1) or twos_complement (2)
    std::string kind = "virtual"; // the hardware under the board: virtual (default) or comedi, a real
                                  // board (platform/atlab/comedi_hardware.h); model and the jumpers
                                  // above are the virtual board's
};

// A filter in front of the board: causal Butterworth corners of `poles` poles
// each (an even number, 2 to 8), cascaded biquads at the stream's own rate.
struct filter_setting {
    enum class form { none, highpass, lowpass, bandpass };
    form shape = form::none;
    double low = 0.0;   // high-pass corner in Hz (highpass, bandpass)
    double high = 0.0;  // low-pass corner in Hz (lowpass, bandpass)
    int poles = 2;
    bool given = false;  // set by a filter key (`none` too), not by highpass
    bool operator==(const filter_setting&) const = default;
};

struct source_settings {
    std::string kind = "synthetic";  // synthetic, mseed or seedlink
    std::string scenario;            // scenario file of the synthetic source; empty: noise only
    std::string stations;            // station list (CSV) the scenario's positions come from
    uint32_t seed = 1;
    double end_after = 0.0;          // seconds of data, 0 = endless (synthetic and seedlink)
    double noise = 20.0;             // synthetic noise, mean absolute counts, unless the scenario sets it
    double velocity = 6.5;           // synthetic P velocity, km/s, unless the scenario sets it
    std::string truth;               // file the synthetic source writes its truth to; empty: none
    std::string stationxml;          // instrument responses (FDSN StationXML) for the refined origin's ML; empty: none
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
    filter_setting filter;           // filter = highpass F [POLES] | lowpass F [POLES] | bandpass F1 F2 [POLES]
                                     // | none, for every channel (not with highpass)
    filter_setting channel_filter[128];  // filter0 .. filter127: the same for one channel, before filter
    // SeedLink client (kind = seedlink), see platform/atlab/seedlink_source.h; it takes
    // channel0 .. channel127, scale, noise_level, calibration_seconds, highpass and the filters as the
    // replay does, and end_after.
    std::string server_host;         // server = host:port of the server (port 18000 when left out,
    uint16_t server_port = 18000;    // [address]:port for IPv6); required
    std::string state;               // state file: where a restart resumes; empty (default): none
    double latency = 30.0;           // seconds a late stream is waited for before its gap is filled (default 30)
    double timeout = 60.0;           // seconds without a packet before the connection is made anew (default 60)
    double status_interval = 600.0;  // seconds between reports of each station's latency; 0 = none (default 600)
};

struct drive_settings {
    std::string directory[26];  // A: .. Z:; empty = not mapped (C: defaults to "."). A mapping is
                                // the drive's directory as it stands (absolute or from the current
                                // directory); the program's names never climb out of it.
    // Permissions of the files the program creates (octal, default 0644), less
    // what the umask takes away; the owner must be able to read and write them,
    // and others may never write to them.
    int file_mode = 0644;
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
    std::string snapshot;            // PNG file name pattern for snapshots: absolute, or in the current
                                     // directory without climbing out of it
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
    // system (the host reboots), exit (status 3), or service (status 3 after
    // telling the service manager). See platform/bios/restart.h.
    restart_kind action = restart_kind::program;
};

// Where each line written to the daily log also goes: none (default), stderr
// (line for line), or journal (standard error with the journal's priority
// prefix). See platform/service/log_copy.h.
struct log_settings {
    log_copy_kind copy = log_copy_kind::none;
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

// The outputs beside the recording (outputs/publish.h): each is off unless its
// group names where it goes.

// The continuous archive (outputs/archive.h): every channel as miniSEED in the
// SDS layout under directory.
struct archive_settings {
    std::string directory;        // empty (default): no archive
    int record_length = 512;      // bytes: 512 (default) or 4096
    double flush_seconds = 10.0;  // longest a sample waits before it is on the disk (default 10 s of wall time)
    int keep_days = 0;            // days of data kept, the oldest removed beyond them; 0 (default): all
    int min_free_percent = 5;     // below this much free space the archive pauses (default 5)
};

// Exports as each event file closes (outputs/event_export.h): its miniSEED,
// QuakeML and plot, and the day's QuakeML catalogue, as quakrec-export makes them.
struct export_settings {
    std::string directory;    // empty (default): no exports
    int record_length = 4096; // bytes of the miniSEED records: 4096 (default) or 512
};

// Alerts (outputs/alert.h): a program run when an event is declared, located
// and closed, with the facts in its environment, and a webhook.
struct alert_settings {
    std::string command;           // the program (no shell, no arguments; a name without a slash is looked
                                   // up in PATH); empty (default): no alerts
    double timeout_seconds = 30.0; // it is stopped when it runs longer (default 30)
    // An http:// address the same facts are posted to as JSON
    // (outputs/webhook.h); empty (default): none.
    std::string webhook;
    int webhook_attempts = 5;      // tries of each post before it is given up (default 5)
};

// The SeedLink server (outputs/seedlink_server.h): every channel served live
// to SeedLink clients.
struct seedlink_server_settings {
    std::string listen_host;      // listen = [HOST][:PORT]; empty (default): no server
    uint16_t listen_port = 18000; // 0: a port the system chooses
    double ring_minutes = 60.0;   // minutes of records kept for clients that catch up (default 60)
    int max_clients = 100;        // connections served at once, more are refused (default 100)
};

// The web pages and FDSN services (services/web/web_service.h).
struct web_settings {
    std::string host;          // listen = host:port (port 8080 when left out, 0: any free one, which the
    uint16_t port = 8080;      // log names); empty host (default): no web server
    std::string access;        // file holding the access token; required for a host beyond the loopback
};

// The parts of an http://HOST[:PORT][/PATH] address; false when it is not one.
struct web_address {
    std::string host;    // without the brackets of an IPv6 address
    std::string port;    // "80" when not given
    std::string target;  // the path and query, "/" when not given
};
bool parse_web_address(const std::string& text, web_address& address);

// The refined origin of each event (outputs/refine.h): re-picked onsets and
// an iterative location, in the log, the exports and the alerts.
struct refine_settings {
    bool enabled = false;  // default off
    std::string model;     // velocity model file; empty (default): the half-space of HalfspaceVelocity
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
    log_settings log;
    fault_settings faults;
    diagnostics_settings diagnostics;
    comedi_settings comedi;
    archive_settings archive;
    export_settings exports;
    alert_settings alert;
    seedlink_server_settings seedlink;
    web_settings web;
    refine_settings refine;
    std::string file;  // where they were read from; empty for the built-in defaults
};

settings_t& settings();

// Reads the settings file (see above). Returns an empty string on success, else
// the message naming the file, the line and the key.
std::string load_settings();
std::string load_settings_from(const std::string& file);
void reset_settings();

}  // namespace platform

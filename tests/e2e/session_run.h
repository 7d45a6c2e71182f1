#pragma once
// A whole QUAKREC session in a fresh directory: the control file, the station
// list and its STATION.@@@ (built by the station-file tool), a scenario for
// the synthetic source, a key script and the platform settings, then the run
// of the real binary.
#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace e2e {

struct session_setup {
    int channels = 16;                     // Ch statements over the demo stations
    std::string control_extra;             // statements after the defaults
    std::string scenario = "start 1991-03-15T12:00:00\nend +120\n";
    std::string keys;                      // key script; empty: none (the data end brings CTRL Q)
    std::string platform_extra;            // extra INI lines, each with its [group]
    std::vector<std::string> args = {"QUAKREC.INP"};
    bool station_file = true;
    // Files written into the directory before the run: name and contents
    // (binary, for example a stored INDEX.@@@).
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> directories;  // made in the directory before the run (a drive's, a PathName's)
    // Called with the directory once everything is in place, just before the
    // program starts (to mount a small file system in it, for example).
    std::function<void(const std::string& directory)> before_run;
    // When set, the program runs in the background and this is called with its
    // process id as soon as it has started (to signal it, for example); the run
    // then waits for the program to end.
    std::function<void(int pid, const std::string& directory)> while_running;
    // Wall seconds after which a program still running is killed (SIGKILL, so
    // that the result says 128 + 9); 0: no limit.
    double time_limit = 0.0;
    bool stdout_closed = false;  // standard output a pipe whose reader has gone (nothing of it is kept)
    long file_size_limit = 0;    // bytes a file of the program may grow to (RLIMIT_FSIZE); 0: no limit
    // When set, runs the program in place of the plain run (in a terminal, for
    // example) with its arguments, in the directory, with the environment
    // entries, and says how it ended.
    std::function<testing_support::run_result(const std::string& program, const std::vector<std::string>& args,
                                              const std::string& directory,
                                              const std::vector<std::string>& environment)>
        runner;
    std::string control;                   // the whole control file instead of the one of channels and control_extra
    std::vector<std::string> environment;  // extra environment entries of the program ("NAME=value")
};

class session_run {
public:
    explicit session_run(const session_setup& setup);
    // Runs the program again in the same directory with new inputs, as a
    // restart would: whatever the earlier runs wrote stays (the station file
    // is built only once).
    void run_again(const session_setup& setup);
    const testing_support::run_result& result() const { return result_; }
    std::string log() const;  // every day's log, in date order
    std::string file(const std::string& name) const { return dir_.file(name); }
    const std::string& path() const { return dir_.path(); }

private:
    void run(const session_setup& setup);

    testing_support::scratch_directory dir_;
    testing_support::run_result result_;
};

// One entry of the log: the time of day of its stamp line and the text after it.
struct log_entry {
    double time_of_day;
    std::string text;
};

std::vector<log_entry> log_entries(const std::string& log);
// Position of the first entry from `from` on whose text holds part; -1 if none.
int find_entry(const std::vector<log_entry>& entries, const std::string& part, int from = 0);

// A session of the 16 demo channels with one M2 earthquake inside the network
// at 12:01 on 15 March 1991: its event file 91031500.WVM, or empty when the
// run did not end as it should (then `failure` says how).
std::string record_one_earthquake(std::string& failure);

// The demo stations on channels 0 to 15 and again, as other components, on
// the rest up to n, as control_file names them: a station on every channel,
// in channel order (a list for quakrec-stations).
std::string station_list(int channels);
// The control file of a session of n channels over the demo stations.
std::string control_file(int channels, const std::string& extra);

// StationXML of the synthetic source's instrument at the demo stations.
std::string demo_station_xml();

// Platform settings of a 16-bit board: a 12-bit one clips every channel of an
// M2 inside the demo network, and a clipped trace gives no ML.
constexpr const char* sixteen_bit_board = "[board]\nmodel = DT2823\nmultiplexer = 8\n";

// The quakes of the truth file the synthetic source writes (source.truth), in
// the order of the scenario.
struct quake_truth {
    double origin = 0, latitude = 0, longitude = 0, depth = 0, magnitude = 0;
};
std::vector<quake_truth> read_truth(const std::string& path);

// Waits (in wall-clock time) until the file exists and has reached the size.
bool wait_for_file(const std::string& path, off_t bytes, double seconds);

// Waits (in wall-clock time) until a run in the directory logs that its
// SeedLink server listens: the port, or 0 when it did not within `seconds`.
int seedlink_server_port(const std::string& directory, double seconds);

// A tmpfs of its own, mounted in a session directory (for the event path, an
// output), unmounted when it goes.
class small_file_system {
public:
    static bool can_mount(std::string& why);
    static bool mount_at(const std::string& path, size_t bytes);
    // Read-only or writable again; a file open for writing holds it up for a moment.
    static bool remount(const std::string& path, bool read_only);
    explicit small_file_system(std::string path) : path_(std::move(path)) {}
    ~small_file_system();
    small_file_system(const small_file_system&) = delete;
    small_file_system& operator=(const small_file_system&) = delete;

private:
    std::string path_;
};

}  // namespace e2e

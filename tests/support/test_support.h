#pragma once
// Shared helpers of the unit and end-to-end tests: a fresh temporary directory
// per test, file reading and writing, and running a program.
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace testing_support {

// Creates a fresh directory under the system's temporary directory, makes it
// the current directory and maps drive C: to it; the destructor goes back and
// removes it.
class scratch_directory {
public:
    scratch_directory();
    ~scratch_directory();
    scratch_directory(const scratch_directory&) = delete;
    scratch_directory& operator=(const scratch_directory&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
    std::string previous_;
};

// Sets the process's umask, which the programs a test runs inherit, for the
// life of the object.
class scoped_umask {
public:
    explicit scoped_umask(mode_t mask) : saved_(umask(mask)) {}
    ~scoped_umask() { umask(saved_); }
    scoped_umask(const scoped_umask&) = delete;
    scoped_umask& operator=(const scoped_umask&) = delete;

private:
    mode_t saved_;
};

std::string read_file(const std::string& path);
std::vector<uint8_t> read_bytes(const std::string& path);
void write_file(const std::string& path, const std::string& contents);
bool file_exists(const std::string& path);
// An executable of the search path (PATH), or empty.
std::string find_program(const std::string& name);
// What node must be given before a script that uses its WebSocket: nothing
// from node 22 on, --experimental-websocket in 20 and 21.
std::vector<std::string> node_websocket_flags(const std::string& node);
std::vector<std::string> list_directory(const std::string& path);
// The smallest whole recorded file: a recorder record alone.
std::string recorder_record_only();

struct run_result {
    int status;  // exit status, or 128 + signal
    std::string out;
    std::string err;
    long peak_rss_kb = 0;  // the program's peak resident memory (ru_maxrss)
};

// Runs a program with arguments in a directory, with extra environment
// entries ("NAME=value") and the given standard input.
run_result run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::string& directory, const std::vector<std::string>& environment = {},
                       const std::string& input = "");

// Resets the platform settings and runs the calendar clock on the data clock
// from start, with the log in the current directory: its names and stamps
// then follow the test's times.
void use_data_clock(double start);

// A SAC file as mseed2sac writes it: its sample count and samples.
struct sac_file {
    int32_t npts = 0;
    std::vector<float> samples;
};
sac_file read_sac(const std::string& path);

// A miniSEED file read with libmseed: its traces as libmseed joins its
// records (within half a sample), in the order libmseed gives them.
struct mseed_trace {
    std::string stream;  // NET.STA.LOC.CHA
    int64_t start = 0;   // microseconds since 1970
    double rate = 0.0;
    std::vector<int32_t> samples;
};
std::vector<mseed_trace> read_mseed_traces(const std::string& path);

// A PNG file read with libpng as 8-bit RGB; empty when it cannot be read.
struct rgb_image {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;
    const uint8_t* at(int x, int y) const { return &pixels[(static_cast<std::size_t>(y) * width + x) * 3]; }
    bool is(int x, int y, uint8_t r, uint8_t g, uint8_t b) const {
        const uint8_t* p = at(x, y);
        return p[0] == r && p[1] == g && p[2] == b;
    }
};
rgb_image read_png(const std::string& path);

}  // namespace testing_support

// Runs a statement that ends the process, with its standard output sent to
// standard error so that a death test can match what it printed.
#define QUAKREC_STDOUT_TO_STDERR(statement) \
    do {                                    \
        fflush(stdout);                     \
        dup2(2, 1);                         \
        statement;                          \
    } while (0)

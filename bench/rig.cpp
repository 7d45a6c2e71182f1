/*
 * Brings a recording session up inside the calling process, steps it one buffer at a time and
 * takes it down again. The scratch directory comes first, because the control file, the station
 * file and the session's own files are all written by relative name. The session then starts with
 * standard output held back, on a board fed from a looped stretch of field input. Current
 * directory, file descriptor 1, the platform settings and the session's modules belong to the
 * whole process, so two rigs cannot live side by side. File-level variables let exit handlers
 * finish what a destructor did not reach.
 */
#include "rig.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "acquisition/board.h"
#include "acquisition/buffer_manager.h"
#include "acquisition/buffers.h"
#include "display/waveform.h"
#include "platform/atlab/source.h"
#include "platform/atlab/virtual_board.h"
#include "platform/hercules/card.h"
#include "platform/settings/settings.h"
#include "session/session.h"
#include "station_file_builder.h"

namespace bench {

namespace {

// The directory of the rig alive now; removed at exit as well, for a program
// that ends the process in the middle of a benchmark (a fatal error).
std::string active_directory;

// Does nothing after an orderly end, since the destructor has emptied the name by then.
void remove_active_directory() {
    if (active_directory.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(active_directory, ignored);
}

}  // namespace

scratch_directory::scratch_directory() {
    // A static, so that the handler is registered once however many directories a run makes.
    static const bool registered = std::atexit(remove_active_directory) == 0;
    (void)registered;
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base ? base : "/tmp") + "/quakrec-bench-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("cannot make a temporary directory");
    path_ = name.data();
    char cwd[4096];
    previous_ = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/";
    if (chdir(path_.c_str()) != 0) throw std::runtime_error("cannot enter " + path_);
    active_directory = path_;
    // The reset has to come before drive C: is mapped, or it would wipe the mapping.
    platform::reset_settings();
    platform::settings().drives.directory['C' - 'A'] = path_;
}

scratch_directory::~scratch_directory() {
    // Leaves the directory before removing it, so that the process does not stay in a deleted one.
    if (chdir(previous_.c_str()) != 0) std::perror("chdir");
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    active_directory.clear();
    platform::reset_settings();
}

namespace {

// What the program printed while standard output was held back; shown on
// standard error if the program ends the process meanwhile (a fatal error in
// the set-up, say), so that its message is not lost.
FILE* held_output = nullptr;
// Copy of the object's saved descriptor, because an exit handler has no object to ask.
int held_saved = -1;

void show_held_output() {
    if (held_output == nullptr) return;
    // Text still in the stdio buffer must reach the held file before descriptor 1 points
    // elsewhere.
    std::fflush(stdout);
    dup2(held_saved, 1);
    std::rewind(held_output);
    char line[512];
    while (std::fgets(line, sizeof line, held_output) != nullptr) std::fputs(line, stderr);
}

}  // namespace

quiet_stdout::quiet_stdout() {
    static const bool registered = std::atexit(show_held_output) == 0;
    (void)registered;
    // Text printed earlier goes out to the real output first; otherwise it would land in the held
    // file.
    std::fflush(stdout);
    saved_ = dup(1);
    held_output = std::tmpfile();
    held_saved = saved_;
    if (held_output != nullptr) dup2(fileno(held_output), 1);
}

quiet_stdout::~quiet_stdout() {
    // The flush sends the last held text to the temporary file, which is then closed and dropped,
    // so that none of it gets into the report.
    std::fflush(stdout);
    if (saved_ >= 0) {
        dup2(saved_, 1);
        close(saved_);
    }
    if (held_output != nullptr) std::fclose(held_output);
    held_output = nullptr;
}

namespace {

// The field input, made once for ten minutes and replayed over and over.
class field_source : public platform::signal_source {
public:
    explicit field_source(const field_input& input) : input_(input) {}
    // Must run before fill, which reads through this pointer. The stretch is referred to, not
    // copied, and has to outlive the source.
    void configure(uint16_t channels, double, const platform::code_format&) override {
        stretch_ = &stretch_of(input_, channels);
    }
    double start_time() const override { return field_start; }
    // Copies in runs that stop at the end of the stretch and go on from its start. With 1000
    // scans, first 990 and count 20, it copies 10 scans from 990 and then 10 from 0.
    void fill(uint64_t first, uint32_t count, int16_t* out) override {
        const size_t channels = stretch_->channels;
        while (count > 0) {
            const uint64_t at = first % stretch_->scans;
            const auto run = static_cast<uint32_t>(std::min<uint64_t>(count, stretch_->scans - at));
            std::memcpy(out, stretch_->codes.data() + at * channels, run * channels * sizeof(int16_t));
            out += run * channels;
            first += run;
            count -= run;
        }
    }
    bool ended(uint64_t) const override { return false; }

private:
    field_input input_;
    const field_stretch* stretch_ = nullptr;
};

void write_text(const std::string& name, const std::string& text) {
    std::ofstream out(name, std::ios::binary);
    out << text;
}

// The list is written first because the builder reads it back from the current directory.
void write_station_file(int channels) {
    write_text("stations.csv", station_list_text(channels));
    stationfile::build_options o;
    o.input = "stations.csv";
    o.replace = true;
    stationfile::build_station_file(o);
}

// 256 samples at 100 per second make a buffer of 2.56 s; settle and aggregate_bytes count on these
// two values.
std::string control_file(const rig_options& o) {
    std::ostringstream out;
    out << "NetworkName = OBSV;\nPathName = \"C:\";\nDigitizationRate = 100.0;\nChannelBlocksize = 256;\n"
        << "PreEventTime = " << o.pre_event_time << ";\nEventAlertBell = OFF;\n"
        << "CriticalAlpha = " << critical_alpha(o.input) << ";\n"
        << "CalibrationRecording = " << (o.calibration_recording ? "ON" : "OFF") << ";\nMaxCalibrationTime = 30.0;\n"
        << "BandRecording = " << (o.band_recording ? "ON" : "OFF")
        << ", BandLimits = {(0.5, 2.0), (2.0, 5.0), (5.0, 10.0), (10.0, 20.0)};\nBuffersToAverage = 64;\n";
    out << channel_statements(o.channels);
    return out.str();
}

}  // namespace

// The member directory_ is already built here, so its reset of the settings cannot undo the ones
// made below.
session_rig::session_rig(const rig_options& options) : options_(options) {
    platform::settings_t& s = platform::settings();
    s.clock.calendar = platform::clock_kind::data;
    s.board.pacing = platform::pacing_kind::fast;
    s.board.multiplexer = options.channels > 16 ? 1 : 255;
    s.screen.presenter = platform::presenter_kind::headless;
    s.keys.source = platform::key_source_kind::none;
    platform::board_reset();
    platform::card_reset();
    platform::board_use_source(std::make_unique<field_source>(options.input));

    write_text("QUAKREC.INP", control_file(options));
    write_station_file(options.channels);
    write_text("rsam.fft", "1.0 5.0\n2 100\n");

    // Holds output from here to the end of the constructor; the input files must all exist by now.
    quiet_stdout quiet;
    verbose = 0;
    quit_requested = 0;
    dt_reset_command_line();
    initialize_modules();
    open_session("QUAKREC.INP");
    check_output_paths();
    start_modules();
}

// Acquisition stops before its buffers are released. The directory goes last, as a member, after
// this body has run.
session_rig::~session_rig() {
    quiet_stdout quiet;
    dt_stop_acquisition();
    s_text_on();
    dm_release_all();
    platform::board_reset();
}

void session_rig::next_buffer() {
    while (dt_buffer_ready() == 0) {
    }
    dm_get_new_buffer();
}

// At 11.0 s before the event, 11.0 / 2.56 is cut to 4, and 4 more make 8 buffers.
void session_rig::settle() {
    const int cycles = static_cast<int>(options_.pre_event_time / 2.56) + 4;
    for (int i = 0; i < cycles; ++i) next_buffer();
}

// 16 channels give 8192 bytes, 128 give 65536.
uint32_t session_rig::aggregate_bytes() const { return static_cast<uint32_t>(options_.channels) * 256 * 2; }

}  // namespace bench

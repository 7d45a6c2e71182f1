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

namespace bench {

scratch_directory::scratch_directory() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base ? base : "/tmp") + "/quakrec-bench-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("cannot make a temporary directory");
    path_ = name.data();
    char cwd[4096];
    previous_ = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/";
    if (chdir(path_.c_str()) != 0) throw std::runtime_error("cannot enter " + path_);
    platform::reset_settings();
    platform::settings().drives.directory['C' - 'A'] = path_;
}

scratch_directory::~scratch_directory() {
    if (chdir(previous_.c_str()) != 0) std::perror("chdir");
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    platform::reset_settings();
}

quiet_stdout::quiet_stdout() {
    std::fflush(stdout);
    saved_ = dup(1);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
        dup2(null, 1);
        close(null);
    }
}

quiet_stdout::~quiet_stdout() {
    std::fflush(stdout);
    if (saved_ >= 0) {
        dup2(saved_, 1);
        close(saved_);
    }
}

int16_t background_code(int channel, uint64_t scan, double amplitude) {
    constexpr double two_pi = 6.283185307179586;
    const double t = static_cast<double>(scan) / 100.0;
    const double phase = 0.7 * channel;
    const double swell = 0.8 + 0.2 * std::sin(two_pi * 0.05 * t + phase);
    const double v = amplitude * (swell * std::sin(two_pi * 3.1 * t + phase) + 0.4 * std::sin(two_pi * 6.3 * t + 2.0 * phase));
    return static_cast<int16_t>(2048 + std::lround(v));
}

namespace {

constexpr double data_start = 669038400.0;  // 1991-03-15 12:00:00

// The background signal, computed once for a stretch of scans and replayed,
// so that the board's own work stays small beside the program's.
class background_source : public platform::signal_source {
public:
    explicit background_source(double amplitude) : amplitude_(amplitude) {}
    void configure(uint16_t channels, double, const platform::code_format&) override {
        channels_ = channels;
        table_.resize(static_cast<size_t>(table_scans) * channels_);
        for (uint64_t s = 0; s < table_scans; ++s)
            for (uint16_t c = 0; c < channels_; ++c) table_[s * channels_ + c] = background_code(c, s, amplitude_);
    }
    double start_time() const override { return data_start; }
    void fill(uint64_t first, uint32_t count, int16_t* out) override {
        while (count > 0) {
            const uint64_t at = first % table_scans;
            const auto run = static_cast<uint32_t>(std::min<uint64_t>(count, table_scans - at));
            std::memcpy(out, table_.data() + at * channels_, size_t{run} * channels_ * sizeof(int16_t));
            out += size_t{run} * channels_;
            first += run;
            count -= run;
        }
    }
    bool ended(uint64_t) const override { return false; }

private:
    static constexpr uint64_t table_scans = 4096;
    double amplitude_;
    uint16_t channels_ = 1;
    std::vector<int16_t> table_;
};

void write_text(const std::string& name, const std::string& text) {
    std::ofstream out(name, std::ios::binary);
    out << text;
}

std::string control_file(const rig_options& o) {
    std::ostringstream out;
    out << "NetworkName = OBSV;\nPathName = \"C:\";\nDigitizationRate = 100.0;\nChannelBlocksize = 256;\n"
        << "PreEventTime = " << o.pre_event_time << ";\nEventAlertBell = OFF;\n"
        << "CalibrationRecording = " << (o.calibration_recording ? "ON" : "OFF") << ";\nMaxCalibrationTime = 30.0;\n"
        << "BandRecording = " << (o.band_recording ? "ON" : "OFF")
        << ", BandLimits = {(0.5, 2.0), (2.0, 5.0), (5.0, 10.0), (10.0, 20.0)};\nBuffersToAverage = 64;\n";
    for (int c = 0; c < o.channels; ++c)
        out << "Ch = " << c << ", StName = S" << c << ", Component = 'Z', Display = ON;\n";
    return out.str();
}

}  // namespace

session_rig::session_rig(const rig_options& options) : options_(options) {
    platform::settings_t& s = platform::settings();
    s.clock.calendar = platform::clock_kind::data;
    s.board.pacing = platform::pacing_kind::fast;
    s.board.multiplexer = options.channels > 16 ? 1 : 255;
    s.screen.presenter = platform::presenter_kind::headless;
    s.keys.source = platform::key_source_kind::none;
    platform::board_reset();
    platform::card_reset();
    platform::board_use_source(std::make_unique<background_source>(options.amplitude));

    write_text("QUAKREC.INP", control_file(options));
    write_text("STATION.@@@", "");
    write_text("rsam.fft", "1.0 5.0\n2 100\n");

    quiet_stdout quiet;
    verbose = 0;
    quit_requested = 0;
    dt_reset_command_line();
    initialize_modules();
    open_session("QUAKREC.INP");
    check_output_paths();
    start_modules();
}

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

void session_rig::settle() {
    const int cycles = static_cast<int>(options_.pre_event_time / 2.56) + 4;
    for (int i = 0; i < cycles; ++i) next_buffer();
}

uint32_t session_rig::aggregate_bytes() const { return static_cast<uint32_t>(options_.channels) * 256 * 2; }

}  // namespace bench

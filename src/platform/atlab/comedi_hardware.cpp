/*
 * Turns a Comedi analog-input subdevice into the board's stream of codes. The free functions
 * translate widths, ranges and samples; the class holds the device and runs the conversion. open
 * comes first, then facts, which finds the subdevice and its ranges that prepare needs for later
 * set_rate and start calls. While a scan runs, available and read pull bytes through drain and
 * take into staged_, from which read hands codes out. There is no thread, so samples leave the
 * device just when one of those two is called. Without QUAKREC_WITH_COMEDI, a class of the same
 * name fails to open.
 */
#include "platform/atlab/comedi_hardware.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "platform/atlab/board_models.h"
#include "platform/settings/settings.h"

#ifdef QUAKREC_WITH_COMEDI
#include <comedilib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#endif

namespace platform {

// Counts up to the first power of two above maxdata: for 4095, 2048 still fits and 4096 does not,
// so 12. The shift is done in 64 bits and stops at 32, so a full 32-bit maxdata ends the loop; 0
// gives 0.
int comedi_bits(uint32_t maxdata) {
    int bits = 0;
    while (bits < 32 && (uint64_t{1} << bits) <= maxdata) ++bits;
    return bits;
}

hardware_facts facts_from_comedi(const comedi_subdevice_facts& comedi) {
    const bool wide = comedi_bits(comedi.maxdata) > 12;
    // Width is decided before wiring, so a 16-bit board takes the DT2827 entry whether
    // differential or not. The result is used without a null check: these three names must stay in
    // the model table.
    const board_model* model = find_board_model(wide ? "DT2827" : comedi.differential ? "DT2821-F-8DI" : "DT2821");
    hardware_facts f;
    f.model_bit = model->bit;
    // Limited first, because a larger channel count would wrap in the 16-bit field.
    f.inputs = static_cast<uint16_t>(std::min(comedi.channels, 65535u));
    f.differential = comedi.differential;
    f.resolution = model->resolution;
    f.unipolar = comedi.range_min >= 0.0;
    f.coding = f.unipolar ? 1 : 0;  // Comedi's codes run from the range's minimum up
    f.transfer = 1;
    f.max_aggregate_hz = comedi.fastest_aggregate_hz;
    std::copy(std::begin(model->gains), std::end(model->gains), std::begin(f.gains));
    return f;
}

int16_t code_from_comedi(uint32_t sample, int bits, int resolution) {
    // Scales by shifting, so full scale stays near full scale: a 16-bit sample loses its low 4
    // bits for 12-bit codes, and a 14-bit sample of 16383 becomes 65532 in 16 bits.
    uint32_t code = bits > resolution ? sample >> (bits - resolution) : sample << (resolution - bits);
    code = std::min(code, (uint32_t{1} << resolution) - 1);
    // Keeps the bit pattern, not the value: the 16-bit code 65535 is stored as -1, and readers
    // must take it back as unsigned.
    return static_cast<int16_t>(static_cast<uint16_t>(code));
}

int comedi_range_for_gain(const std::vector<comedi_range_limits>& ranges, int base, uint16_t gain) {
    if (base < 0 || base >= static_cast<int>(ranges.size()) || gain == 0) return -1;
    if (gain == 1) return base;
    const bool unipolar = ranges[static_cast<size_t>(base)].min >= 0.0;
    // With a base of -5 to 5 and gain 2 the wanted span is 5, so a range from -2.5 to 2.5 matches.
    // Only polarity and span are compared, and the first match wins.
    const double span = (ranges[static_cast<size_t>(base)].max - ranges[static_cast<size_t>(base)].min) / gain;
    for (size_t i = 0; i < ranges.size(); ++i) {
        const comedi_range_limits& r = ranges[i];
        if ((r.min >= 0.0) == unipolar && std::fabs((r.max - r.min) - span) <= 0.01 * span) return static_cast<int>(i);
    }
    return -1;
}

namespace {

void complain(const std::string& what) { std::fprintf(stderr, "A/D board: %s\n", what.c_str()); }

#ifdef QUAKREC_WITH_COMEDI

// Scans of one command; a driver may settle for fewer. The next command
// follows when they are done.
constexpr unsigned command_scans = 1u << 30;

double wall_clock() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Used for read's deadline, since the wall clock can be set forward or back during a wait.
double monotonic_clock() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string last_error() { return comedi_strerror(comedi_errno()); }

class comedi_hardware final : public acquisition_hardware {
public:
    explicit comedi_hardware(const comedi_settings& s) : settings_(s) {}
    // The running command is cancelled while the device is still open; after a failed open there
    // is nothing to undo.
    ~comedi_hardware() override {
        if (device_ == nullptr) return;
        stop();
        comedi_close(device_);
    }
    comedi_hardware(const comedi_hardware&) = delete;
    comedi_hardware& operator=(const comedi_hardware&) = delete;

    bool open() override {
        device_ = comedi_open(settings_.device.c_str());
        if (device_ == nullptr) {
            complain("cannot open " + settings_.device + ": " + last_error());
            return false;
        }
        // Polled from the board's entry points: reads never block.
        const int fd = comedi_fileno(device_);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        // Gives start_time an answer before the first scan; start replaces it.
        started_at_ = wall_clock();
        return true;
    }

    // Needs an open device. Checks go from finding the subdevice to what it can do, and the first
    // one that fails is printed and ends the call without facts.
    std::optional<hardware_facts> facts() override {
        const std::string name = settings_.device;
        int sub = settings_.subdevice;
        if (sub < 0) {
            sub = comedi_find_subdevice_by_type(device_, COMEDI_SUBD_AI, 0);
            if (sub < 0) return refuse(name + " has no analog input subdevice");
        } else if (comedi_get_subdevice_type(device_, static_cast<unsigned>(sub)) != COMEDI_SUBD_AI) {
            return refuse("subdevice " + std::to_string(sub) + " of " + name + " is no analog input");
        }
        const auto s = static_cast<unsigned>(sub);
        const std::string what = "the analog input (subdevice " + std::to_string(sub) + ") of " + name;
        const int flags = comedi_get_subdevice_flags(device_, s);
        if (flags < 0 || !(flags & SDF_CMD_READ)) return refuse(what + " cannot convert continuously");
        static const int aref_flags[] = {SDF_GROUND, SDF_COMMON, SDF_DIFF};
        static const char* const aref_names[] = {"ground", "common", "diff"};
        if (!(flags & aref_flags[settings_.aref]))
            return refuse(what + " has no " + aref_names[settings_.aref] + " reference");
        // Reading the device's file delivers the samples of its read subdevice, so that must be
        // the chosen one before drain can work.
        if (comedi_get_read_subdevice(device_) != sub && comedi_set_read_subdevice(device_, s) < 0)
            return refuse(what + " cannot be streamed: " + last_error());
        const int channels = comedi_get_n_channels(device_, s);
        // Channel 0 speaks for the whole subdevice here: its maxdata and ranges are applied to the
        // other channels as well.
        const lsampl_t maxdata = comedi_get_maxdata(device_, s, 0);
        const int n_ranges = comedi_get_n_ranges(device_, s, 0);
        if (channels <= 0 || maxdata == 0 || n_ranges <= 0) return refuse(what + " does not describe itself");
        if (settings_.range >= n_ranges)
            return refuse(what + " has no range " + std::to_string(settings_.range) + " (it has 0 to " +
                          std::to_string(n_ranges - 1) + ")");
        ranges_.clear();
        for (int r = 0; r < n_ranges; ++r) {
            const comedi_range* range = comedi_get_range(device_, s, 0, static_cast<unsigned>(r));
            if (range == nullptr) return refuse(what + " does not describe its range " + std::to_string(r));
            ranges_.push_back({range->min, range->max});
        }
        // Must be set before the prepare call below, which builds its command for subdevice_.
        subdevice_ = sub;
        long_samples_ = (flags & SDF_LSAMPL) != 0;
        bits_ = comedi_bits(maxdata);

        comedi_subdevice_facts c;
        c.channels = static_cast<unsigned>(channels);
        c.maxdata = maxdata;
        c.range_min = ranges_[static_cast<size_t>(settings_.range)].min;
        c.range_max = ranges_[static_cast<size_t>(settings_.range)].max;
        c.differential = settings_.aref == AREF_DIFF;
        // The fastest: one channel timed at a nanosecond, as the driver corrects it.
        scan_setup fastest;
        // With an empty list prepare times one channel, so this asks for a period of 1 ns, the
        // shortest it lets through.
        fastest.aggregate_hz = 1e9;
        c.fastest_aggregate_hz = prepare(fastest, false);
        if (!(c.fastest_aggregate_hz > 0.0)) return refuse(what + " cannot pace its conversions");
        facts_ = facts_from_comedi(c);

        // The more the device's own buffer holds, the longer the program may
        // fall behind before samples are lost.
        const int most = comedi_get_max_buffer_size(device_, s);
        if (most > comedi_get_buffer_size(device_, s)) comedi_set_buffer_size(device_, s, static_cast<unsigned>(most));
        return facts_;
    }

    double start_time() const override { return started_at_; }

    // Tries the command without issuing it. Gain warnings are held back here, so asking for rates
    // does not fill the report; start gives them.
    double set_rate(const scan_setup& scan) override { return prepare(scan, false); }

    bool start(const scan_setup& scan) override {
        stop();
        // Prepared after stop, so that the driver tests the command on an idle subdevice.
        aggregate_hz_ = prepare(scan, true);
        if (!(aggregate_hz_ > 0.0)) {
            complain("the device refuses the scan at " + std::to_string(scan.aggregate_hz) + " samples per second");
            return false;
        }
        // Copies what prepare built, because a later set_rate overwrites chanlist_ and command_
        // while this scan may still have to be renewed.
        running_chanlist_ = chanlist_;
        running_command_ = command_;
        // The copied command still points into chanlist_, which the next prepare refills, so it is
        // pointed at the copy of the list.
        running_command_.chanlist = running_chanlist_.data();
        scan_length_ = running_command_.chanlist_len;
        bytes_.clear();
        staged_.clear();
        produced_ = 0;
        command_start_ = 0;
        fault_ = 0;
        if (!issue()) return false;
        started_at_ = wall_clock();
        return true;
    }

    int64_t available() override {
        drain();
        // A fault takes precedence over samples still staged, here and in read.
        return fault_ != 0 ? fault_ : static_cast<int64_t>(staged_.size());
    }

    // Drains and waits in turn until enough codes are staged, the time is up or conversion has
    // stopped. It then hands out what there is, which may be fewer than asked for or none.
    int64_t read(uint32_t samples, int16_t* out, double timeout) override {
        const double deadline = monotonic_clock() + timeout;
        for (;;) {
            drain();
            if (fault_ != 0) return fault_;
            if (staged_.size() >= samples) break;
            const double left = deadline - monotonic_clock();
            if (left <= 0.0 || !running_) break;
            // The wait is rounded up to whole milliseconds, so a rest of 0.2 ms does not become a
            // zero wait that spins. The cap of an hour keeps the value within an int; the loop
            // then waits again for what is left.
            pollfd p{comedi_fileno(device_), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::ceil(std::min(left, 3600.0) * 1000.0)));
        }
        const size_t n = std::min<size_t>(samples, staged_.size());
        std::copy_n(staged_.begin(), n, out);
        staged_.erase(staged_.begin(), staged_.begin() + static_cast<std::ptrdiff_t>(n));
        return static_cast<int64_t>(n);
    }

    // A command that failed keeps the subdevice busy until cancelled, too.
    void stop() override {
        if (issued_) comedi_cancel(device_, static_cast<unsigned>(subdevice_));
        issued_ = false;
        running_ = false;
        // Unread samples are dropped, but fault_ stays, so available and read go on answering it
        // until start clears it.
        bytes_.clear();
        staged_.clear();
    }

    std::string take_report() override {
        std::string r;
        // The swap leaves report_ empty, so each line is handed out once.
        r.swap(report_);
        return r;
    }

private:
    std::optional<hardware_facts> refuse(const std::string& why) {
        complain(why);
        return std::nullopt;
    }

    // Builds the timed command of the scan into command_: the aggregate rate
    // the driver settles for, 0 when it takes no such command.
    double prepare(const scan_setup& scan, bool report_gains) {
        // An empty list still makes a one-entry command, on channel 0 in the configured range,
        // which lets a rate be asked for before the list exists.
        const unsigned n = std::max<unsigned>(scan.list_length, 1);
        chanlist_.assign(n, CR_PACK(0, settings_.range, settings_.aref));
        for (unsigned i = 0; i < scan.list_length; ++i) {
            int range = comedi_range_for_gain(ranges_, settings_.range, scan.gains[i]);
            if (range < 0) {
                range = settings_.range;
                if (report_gains) {
                    char line[120];
                    std::snprintf(line, sizeof line, "WARNING: No input range for gain %u on channel %u, converted at gain 1.\n",
                                  scan.gains[i], scan.channels[i]);
                    report_ += line;
                }
            }
            chanlist_[i] = CR_PACK(scan.channels[i], static_cast<unsigned>(range), settings_.aref);
        }
        // Scan period in nanoseconds: 4 channels at 1000 samples per second give 4000000. The test
        // is written so that a rate of zero, a negative one or NaN fails it too, and so that the
        // period fits the unsigned argument, about 4.29 s at most.
        const double period = n * 1e9 / scan.aggregate_hz;
        if (!(period >= 1.0 && period <= static_cast<double>(UINT_MAX))) return 0.0;
        std::memset(&command_, 0, sizeof command_);
        if (comedi_get_cmd_generic_timed(device_, static_cast<unsigned>(subdevice_), &command_, n,
                                         static_cast<unsigned>(std::lround(period))) < 0)
            return 0.0;
        // Set before the test, which judges the channel list along with the timing.
        command_.chanlist = chanlist_.data();
        command_.chanlist_len = n;
        // When the driver chose another stop source, its argument is left alone.
        if (command_.stop_src == TRIG_COUNT) command_.stop_arg = command_scans;
        // A test that corrects arguments (3) is repeated until they stand.
        int verdict = 3;
        // Five passes bound the loop should the driver keep correcting; any verdict but 0 after
        // that refuses the scan.
        for (int pass = 0; pass < 5 && verdict == 3; ++pass) verdict = comedi_command_test(device_, &command_);
        if (verdict != 0) return 0.0;
        double scan_ns = 0.0;
        // scan_begin_arg covers a whole scan, convert_arg one conversion. With 4 channels and a
        // convert_arg of 250000 ns the scan takes 1 ms, which makes 4000 samples per second.
        if (command_.scan_begin_src == TRIG_TIMER) scan_ns = command_.scan_begin_arg;
        else if (command_.convert_src == TRIG_TIMER) scan_ns = static_cast<double>(command_.convert_arg) * n;
        return scan_ns > 0.0 ? n * 1e9 / scan_ns : 0.0;
    }

    // Called by start and by renew. comedi_command gets a copy, so anything it writes there leaves
    // running_command_ as start made it. A failure is recorded in fault_, which ends the stream.
    bool issue() {
        comedi_cmd command = running_command_;
        if (comedi_command(device_, &command) < 0) {
            complain("cannot start the conversion: " + last_error());
            fault_ = hardware_fault;
            running_ = false;
            return false;
        }
        running_ = true;
        issued_ = true;
        return true;
    }

    // Takes what the device holds into the staged codes; an ended command is
    // followed by the next.
    void drain() {
        // After a fault the device is not read again until start has cleared it.
        if (!running_ || fault_ != 0) return;
        const int fd = comedi_fileno(device_);
        char chunk[65536];
        for (;;) {
            // Reads until the non-blocking file has no more for now. A partly filled chunk does
            // not end the loop, since a read of 0, the end of a command, must also be noticed.
            const ssize_t got = ::read(fd, chunk, sizeof chunk);
            if (got > 0) {
                take(chunk, static_cast<size_t>(got));
            } else if (got == 0) {
                // On failure issue has already set the fault.
                if (!renew()) return;
            } else if (errno == EINTR) {
                continue;
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return;
            } else {
                fault_ = errno == EPIPE ? hardware_overrun : hardware_fault;
                if (fault_ == hardware_fault) complain(std::string("conversion failed: ") + std::strerror(errno));
                // issued_ stays set, so that stop still cancels the failed command.
                running_ = false;
                return;
            }
        }
    }

    // A read may end in the middle of a sample. With 2-byte samples, 5 bytes give two codes and
    // leave one byte in bytes_ to be joined with the next chunk.
    void take(const char* chunk, size_t size) {
        bytes_.insert(bytes_.end(), chunk, chunk + size);
        const size_t width = long_samples_ ? sizeof(lsampl_t) : sizeof(sampl_t);
        size_t at = 0;
        for (; at + width <= bytes_.size(); at += width) {
            uint32_t sample;
            if (long_samples_) {
                lsampl_t v;
                // Copied out bytewise, as the buffer promises no alignment for a sample.
                std::memcpy(&v, &bytes_[at], sizeof v);
                sample = v;
            } else {
                sampl_t v;
                std::memcpy(&v, &bytes_[at], sizeof v);
                sample = v;
            }
            staged_.push_back(code_from_comedi(sample, bits_, facts_.resolution));
            ++produced_;
        }
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(at));
    }

    // Runs when the device reports the end of a command. The counts go on across the restart, so
    // the time in the warning is that of the data received and does not include the gap.
    bool renew() {
        // Taken before command_start_ moves on: 8000 samples since then in scans of 4 make 2000
        // scans.
        const uint64_t scans = (produced_ - command_start_) / scan_length_;
        if (!issue()) return false;
        command_start_ = produced_;
        char line[160];
        std::snprintf(line, sizeof line,
                      "WARNING: A/D conversion renewed after %u scans at %.3f s of data; the scans of the restart are missing.\n",
                      static_cast<unsigned>(scans), static_cast<double>(produced_) / aggregate_hz_);
        report_ += line;
        return true;
    }

    comedi_settings settings_;
    comedi_t* device_ = nullptr;
    int subdevice_ = 0;
    bool long_samples_ = false;
    // Width of the device's samples, which may differ from facts_.resolution, the width of the
    // codes delivered.
    int bits_ = 12;
    // Indexed by Comedi's range number, so a position found here can go straight into CR_PACK.
    std::vector<comedi_range_limits> ranges_;
    hardware_facts facts_;
    double started_at_ = 0.0;

    // Working copies that every prepare rebuilds; command_.chanlist points into chanlist_.
    comedi_cmd command_{};
    std::vector<unsigned> chanlist_;
    comedi_cmd running_command_{};
    std::vector<unsigned> running_chanlist_;
    // Divisor in renew; prepare makes the list at least one entry long.
    unsigned scan_length_ = 1;
    double aggregate_hz_ = 0.0;
    bool running_ = false;  // converting, as far as the board knows
    bool issued_ = false;   // a command was given and not cancelled
    // 0 while all is well, else the negative code that available and read return.
    int64_t fault_ = 0;

    std::vector<char> bytes_;    // of a sample not yet complete
    std::deque<int16_t> staged_;
    uint64_t produced_ = 0;       // samples of the stream taken from the device
    uint64_t command_start_ = 0;  // stream sample at which the running command began
    std::string report_;
};

#else

// This build has no Comedi: the driver never loads.
class comedi_hardware final : public acquisition_hardware {
public:
    explicit comedi_hardware(const comedi_settings&) {}
    bool open() override {
        complain("this build has no Comedi support (comedilib was not found when it was built)");
        return false;
    }
    std::optional<hardware_facts> facts() override { return std::nullopt; }
    double start_time() const override { return 0.0; }
    double set_rate(const scan_setup&) override { return 0.0; }
    bool start(const scan_setup&) override { return false; }
    // A fault, because 0 would mean a stream with nothing ready yet.
    int64_t available() override { return hardware_fault; }
    int64_t read(uint32_t, int16_t*, double) override { return hardware_fault; }
    void stop() override {}
};

#endif

}  // namespace

std::unique_ptr<acquisition_hardware> make_comedi_hardware() {
    // Building the object touches no device; that waits for open.
    return std::make_unique<comedi_hardware>(settings().comedi);
}

}  // namespace platform

#include "platform/atlab/virtual_board.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <immintrin.h>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>

#include "platform/atlab/atlab.h"
#include "platform/atlab/comedi_hardware.h"
#include "platform/atlab/hardware.h"
#include "platform/atlab/mseed_replay.h"
#include "platform/atlab/seedlink_source.h"
#include "platform/atlab/synthetic.h"
#include "platform/diagnostics/diagnostics.h"
#include "platform/dos/dos.h"
#include "platform/hercules/presenter.h"
#include "platform/settings/settings.h"

namespace platform {

int16_t code_format::zero_code() const {
    if (coding == 0) return static_cast<int16_t>(static_cast<uint16_t>(1u << (resolution - 1)));
    return 0;
}

namespace {

// Zero volts and the lowest and highest code of a format, as doubles in both
// lanes of a register, with the range widened by one code on each side.
struct code_range {
    __m128d zero, lo, hi, below, above;
};

code_range range_of(const code_format& f) {
    const int32_t full = int32_t{1} << f.resolution;
    int32_t zero = 0, lo = 0, hi = 0;
    if (f.coding == 2) {
        lo = -full / 2;
        hi = full / 2 - 1;
    } else {
        zero = f.coding == 0 ? full / 2 : 0;
        hi = full - 1;
    }
    if (f.unipolar) lo = zero;  // the input stage passes no negative voltage
    return {_mm_set1_pd(zero), _mm_set1_pd(lo), _mm_set1_pd(hi), _mm_set1_pd(lo - 1.0), _mm_set1_pd(hi + 1.0)};
}

// Two values to their codes: the nearest code (ties to even, the rounding mode
// in force), held to the range; a NaN reads as zero volts. Values far outside
// are brought within one code of the range first, which leaves the result as
// it was and keeps the conversion within 32 bits. The codes come back in the
// low 16 bits of the two low 32-bit lanes; codes above 32767 (16-bit binary)
// travel as their bit pattern.
__m128i clipped(const code_range& r, __m128d counts_from_zero) {
    const __m128d number = _mm_cmpord_pd(counts_from_zero, counts_from_zero);
    __m128d y = _mm_add_pd(r.zero, counts_from_zero);
    y = _mm_or_pd(_mm_and_pd(number, y), _mm_andnot_pd(number, r.zero));
    y = _mm_min_pd(_mm_max_pd(y, r.below), r.above);
    const __m128d rounded = _mm_cvtepi32_pd(_mm_cvtpd_epi32(y));
    return _mm_cvttpd_epi32(_mm_min_pd(_mm_max_pd(rounded, r.lo), r.hi));
}

int16_t low_code(__m128i codes) { return static_cast<int16_t>(_mm_cvtsi128_si32(codes) & 0xFFFF); }

// Four channels' runs into scans four samples at a time, as clipped() makes
// each code: held to the range before rounding rather than after, which gives
// the same code for every value, the bounds being whole codes. Returns the
// samples done (n rounded down to a multiple of four).
__attribute__((target("avx2"))) size_t clip_four_channels_avx2(const code_range& r, const double* const channel[4],
                                                               size_t n, int16_t* out, size_t stride) {
    const __m256d zero = _mm256_set1_pd(_mm_cvtsd_f64(r.zero));
    const __m256d lo = _mm256_set1_pd(_mm_cvtsd_f64(r.lo));
    const __m256d hi = _mm256_set1_pd(_mm_cvtsd_f64(r.hi));
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        __m128i codes[4];  // channel k's codes at samples i .. i + 3
        for (int k = 0; k < 4; ++k) {
            const __m256d v = _mm256_loadu_pd(channel[k] + i);
            const __m256d number = _mm256_cmp_pd(v, v, _CMP_ORD_Q);
            const __m256d y = _mm256_blendv_pd(zero, _mm256_add_pd(zero, v), number);
            codes[k] = _mm256_cvtpd_epi32(_mm256_min_pd(_mm256_max_pd(y, lo), hi));
        }
        const __m128i t0 = _mm_unpacklo_epi32(codes[0], codes[1]);  // samples i, i + 1 of channels 0, 1
        const __m128i t1 = _mm_unpacklo_epi32(codes[2], codes[3]);
        const __m128i t2 = _mm_unpackhi_epi32(codes[0], codes[1]);  // samples i + 2, i + 3
        const __m128i t3 = _mm_unpackhi_epi32(codes[2], codes[3]);
        __m128i scan[4] = {_mm_unpacklo_epi64(t0, t1), _mm_unpackhi_epi64(t0, t1), _mm_unpacklo_epi64(t2, t3),
                           _mm_unpackhi_epi64(t2, t3)};
        for (int s = 0; s < 4; ++s) {
            // The low 16 bits of each code, sign-extended so that the pack is exact.
            const __m128i low = _mm_srai_epi32(_mm_slli_epi32(scan[s], 16), 16);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + (i + static_cast<size_t>(s)) * stride),
                             _mm_packs_epi32(low, low));
        }
    }
    return i;
}

}  // namespace

int16_t code_format::clip(double counts_from_zero) const {
    return low_code(clipped(range_of(*this), _mm_set1_pd(counts_from_zero)));
}

void code_format::clip_run(const double* counts_from_zero, size_t n, int16_t* out, size_t stride) const {
    const code_range r = range_of(*this);
    size_t i = 0;
    for (; i + 2 <= n; i += 2) {
        const __m128i codes = clipped(r, _mm_loadu_pd(counts_from_zero + i));
        out[i * stride] = low_code(codes);
        out[(i + 1) * stride] = low_code(_mm_srli_si128(codes, 4));
    }
    if (i < n) out[i * stride] = clip(counts_from_zero[i]);
}

void code_format::clip_four_channels(const double* counts_from_zero, size_t n, int16_t* out, size_t stride) const {
    const code_range r = range_of(*this);
    const double* channel[4] = {counts_from_zero, counts_from_zero + n, counts_from_zero + 2 * n,
                                counts_from_zero + 3 * n};
    static const bool avx2 = __builtin_cpu_supports("avx2");
    size_t i = avx2 ? clip_four_channels_avx2(r, channel, n, out, stride) : 0;
    for (; i + 2 <= n; i += 2) {
        __m128i codes[4];
        for (int k = 0; k < 4; ++k) codes[k] = clipped(r, _mm_loadu_pd(channel[k] + i));
        const __m128i low = _mm_unpacklo_epi32(codes[0], codes[1]);   // 0 and 1 at i, then at i + 1
        const __m128i high = _mm_unpacklo_epi32(codes[2], codes[3]);  // 2 and 3 likewise
        __m128i first = _mm_unpacklo_epi64(low, high);
        __m128i second = _mm_unpackhi_epi64(low, high);
        // Keep the low 16 bits of each code, sign-extended so that the pack is exact.
        first = _mm_srai_epi32(_mm_slli_epi32(first, 16), 16);
        second = _mm_srai_epi32(_mm_slli_epi32(second, 16), 16);
        const __m128i scans = _mm_packs_epi32(first, second);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i * stride), scans);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + (i + 1) * stride), _mm_srli_si128(scans, 8));
    }
    for (; i < n; ++i)
        for (int k = 0; k < 4; ++k) out[i * stride + static_cast<size_t>(k)] = clip(channel[k][i]);
}

std::unique_ptr<signal_source> make_configured_source() {
    const std::string& kind = settings().source.kind;
    if (kind == "synthetic") return make_synthetic_source();
    if (kind == "mseed") return make_mseed_source();
    if (kind == "seedlink") return make_seedlink_source();
    throw std::runtime_error("unknown signal source \"" + kind + "\"");
}

code_format hardware_facts::format() const {
    code_format f;
    f.resolution = resolution;
    f.coding = coding;
    f.unipolar = unipolar;
    return f;
}

void fill_board_info(const hardware_facts& f, uint16_t base_address, void* block) {
    uint16_t words[16] = {};
    words[0] = base_address;
    words[1] = f.model_bit;
    words[2] = static_cast<uint16_t>(f.transfer | (f.differential ? 1 << 2 : 0) | (f.unipolar ? 1 << 3 : 0) |
                                     f.coding << 4 | (f.coding == 2 && f.resolution < 16 ? 1 << 6 : 0));
    words[3] = static_cast<uint16_t>(f.resolution);
    words[4] = f.inputs;
    words[5] = 2;
    std::memcpy(block, words, sizeof words);
}

namespace {

constexpr int32_t pacer_count_limit = 65535;
constexpr int32_t pacer_prescalers[] = {1, 10, 100, 1000};
constexpr uint16_t none = 255;

enum class buffer_place { allocated, listed, completed, held };

struct extended_buffer {
    int32_t samples = 0;
    buffer_place place = buffer_place::allocated;
    std::vector<int16_t> data;
    bool reaches_end = false;  // holds the last of the source's data, or none of it
};

struct program_buffer {
    int16_t* memory;
    uint16_t samples;
};

struct board_state {
    bool open = false;
    std::unique_ptr<acquisition_hardware> hardware;  // made at ALINIT
    std::optional<hardware_facts> facts;             // set by ALSB
    uint16_t list_length = 0;
    std::vector<uint16_t> channels;
    std::vector<uint16_t> gains;
    int32_t divider = board_power_on_divider;
    double requested_hz = board_clock_hz / board_power_on_divider;  // the divider's rate, asked of the hardware
    int16_t timeout = 0;

    int16_t next_number = 1;
    int extended_allocated = 0;
    std::map<int16_t, extended_buffer> extended;
    std::map<int16_t, program_buffer> program;
    std::deque<int16_t> list;  // free buffers in order; the front fills while converting
    std::deque<int16_t> completed;

    bool converting = false;
    bool overrun = false;
    bool stalled = false;
    uint16_t scan_channels = 0;
    double aggregate_hz = 0.0;
    uint64_t fill_start = 0;    // stream sample at which the front buffer began
    int32_t front_filled = 0;   // samples of the stream already in the front buffer
    uint32_t delivered = 0;     // buffers ALRELB handed out since ALCAD

    std::unique_ptr<signal_source> injected;
    std::unique_ptr<acquisition_hardware> injected_hardware;
    bool source_ended = false;
    std::string report;
};

struct port_state {
    uint16_t written = 0;
    uint16_t direction = 0;
    uint16_t previous_lines = 0xFFFF;
    bool identifying = false;
    int latch_step = 0;
    uint16_t latch_data = 0;
    uint16_t bank_bits = 0;
    int latches = 0;
    int resets = 0;
    std::vector<port_write> writes;
};

// How long an empty ALTB waits on the real clock when it cannot tell when the
// next buffer is due; and at most while a window is open, whose events are
// read at the end of every cycle and which is redrawn every 50 ms.
constexpr double idle_poll_seconds = 0.005;
constexpr double window_frame_seconds = 0.05;

double real_clock() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void real_wait(double until) {
    double now = real_clock();
    if (until > now) std::this_thread::sleep_for(std::chrono::duration<double>(until - now));
}

board_state board;
port_state port;
std::function<double()> clock_now = real_clock;
std::function<void(double)> clock_wait = real_wait;
bool real_board_clock = true;
double manual_time = 0.0;

// The multiplexer hangs on the virtual board's port; a real board has none.
int multiplexer_type() {
    if (settings().board.kind != "virtual") return none;
    int type = settings().board.multiplexer;
    return type == 0 || type == 1 || type == 8 ? type : none;
}

// Banks the multiplexer steps through, from the bits the program latched.
uint16_t multiplexer_banks() {
    int type = multiplexer_type();
    if (type == none) return 1;
    int banks = type == 1 ? std::max<int>(port.bank_bits, 1) : port.bank_bits + 1;
    return static_cast<uint16_t>(std::min(banks, type == 8 ? 16 : 8));
}

// ---- the virtual hardware: the model table and a signal source on the board clock

class virtual_hardware final : public acquisition_hardware {
public:
    bool open() override { return obtain_source(); }

    std::optional<hardware_facts> facts() override {
        const board_model* m = find_board_model(settings().board.model);
        if (m == nullptr) return std::nullopt;
        hardware_facts f;
        f.model_bit = m->bit;
        f.inputs = m->inputs;
        f.differential = m->differential;
        f.resolution = m->resolution;
        f.coding = settings().board.coding >= 0 ? settings().board.coding : m->coding;
        f.unipolar = settings().board.unipolar;
        f.transfer = m->transfer;
        f.max_aggregate_hz = m->max_aggregate_hz;
        std::copy(std::begin(m->gains), std::end(m->gains), std::begin(f.gains));
        chosen_ = f;
        return f;
    }

    double start_time() const override { return source_->start_time(); }

    // The pacer of the board clock runs at exactly the rate of its divider.
    double set_rate(const scan_setup& scan) override { return scan.aggregate_hz; }

    bool start(const scan_setup& scan) override {
        if (!obtain_source()) return false;
        channels_ = scan.scan_channels;
        aggregate_hz_ = scan.aggregate_hz;
        format_ = chosen_.format();
        // A source that cannot follow this set-up (a replay at another rate)
        // keeps the conversion from starting.
        try {
            source_->configure(channels_, aggregate_hz_ / channels_, format_);
        } catch (const std::exception& e) {
            complain(e.what());
            return false;
        }
        pacing_ = settings().board.pacing;
        speed_ = pacing_ == pacing_kind::speed ? settings().board.speed : 1.0;
        consumed_ = 0;
        start_clock_ = clock_now();
        return true;
    }

    int64_t available() override {
        if (on_demand()) return 0;
        return static_cast<int64_t>(converted() - consumed_);
    }

    // The board never waits for longer than until the samples are due; for a
    // live feed, until they have arrived, a little at a time, so that the
    // program's poll does not spin.
    int64_t read(uint32_t samples, int16_t* out, double timeout) override {
        uint64_t n = samples;
        if (source_->live()) {
            const uint64_t wanted = (consumed_ + n + channels_ - 1) / channels_;
            const uint64_t ready = source_->scans_ready(wanted, std::max(timeout, idle_poll_seconds));
            const uint64_t have = ready >= UINT64_MAX / channels_ ? UINT64_MAX : ready * channels_;
            n = have > consumed_ ? std::min<uint64_t>(n, have - consumed_) : 0;
        } else if (pacing_ != pacing_kind::fast) {
            if (timeout > 0.0 && converted() < consumed_ + n) clock_wait(clock_at_sample(consumed_ + n));
            n = std::min(n, converted() - consumed_);
        }
        if (n == 0) return 0;
        fill(out, consumed_, n);
        consumed_ += n;
        return static_cast<int64_t>(n);
    }

    void stop() override {}

    // A live feed paces the board itself: a buffer completes once its data are there.
    bool on_demand() const override { return pacing_ == pacing_kind::fast || (source_ && source_->live()); }

    bool ended(uint64_t sample) const override { return source_->ended(sample / channels_); }

    std::string take_report() override {
        std::string report;
        report.swap(complaint_);
        if (source_) report += source_->take_report();
        return report;
    }

private:
    bool obtain_source() {
        if (board.injected) {
            source_ = std::move(board.injected);
            return true;
        }
        if (source_) return true;
        try {
            source_ = make_configured_source();
        } catch (const std::exception& e) {
            complain(e.what());
            return false;
        }
        return true;
    }

    // Why the source cannot be used reaches the program through ALMSG, so that
    // it is shown and logged before the error it leads to.
    void complain(const char* why) { complaint_ += std::string("A/D board: ") + why + "\n"; }

    uint64_t converted() const {
        double t = (clock_now() - start_clock_) * speed_ * aggregate_hz_;
        return t <= 0.0 ? 0 : static_cast<uint64_t>(std::floor(t + 1e-6));
    }

    double clock_at_sample(uint64_t sample) const {
        return start_clock_ + static_cast<double>(sample) / (aggregate_hz_ * speed_);
    }

    // Stream samples first .. first + count - 1; zero volts after the data end.
    void fill(int16_t* out, uint64_t first_sample, uint64_t count) {
        const uint64_t c = channels_;
        const uint64_t first_scan = first_sample / c;
        const uint64_t last_scan = (first_sample + count - 1) / c;
        uint64_t end_scan = last_scan + 1;  // first scan without data
        if (source_->ended(last_scan)) {
            uint64_t lo = first_scan, hi = last_scan;
            while (lo < hi) {
                uint64_t mid = lo + (hi - lo) / 2;
                if (source_->ended(mid)) hi = mid;
                else lo = mid + 1;
            }
            end_scan = lo;
        }
        scratch_.assign((last_scan - first_scan + 1) * c, format_.zero_code());
        if (end_scan > first_scan)
            source_->fill(first_scan, static_cast<uint32_t>(end_scan - first_scan), scratch_.data());
        auto from = scratch_.begin() + static_cast<std::ptrdiff_t>(first_sample - first_scan * c);
        std::copy(from, from + static_cast<std::ptrdiff_t>(count), out);
    }

    std::unique_ptr<signal_source> source_;
    std::string complaint_;
    hardware_facts chosen_;
    code_format format_;
    uint16_t channels_ = 1;
    double aggregate_hz_ = 0.0;
    pacing_kind pacing_ = pacing_kind::realtime;
    double speed_ = 1.0;
    double start_clock_ = 0.0;
    uint64_t consumed_ = 0;
    std::vector<int16_t> scratch_;
};

// ---- multiplexer on the digital port

uint16_t port_lines() {
    uint16_t low = (port.direction & 1) ? (port.written & 0xFF) : 0xFF;
    uint16_t high = (port.direction & 2) ? (port.written >> 8) : 0xFF;
    return static_cast<uint16_t>(high << 8 | low);
}

void multiplexer_command(uint16_t command, uint16_t data) {
    int type = multiplexer_type();
    port.identifying = command == 0x22;
    if (type != 0 && type != 8) return;
    if (command == 0x01) {
        port.latch_step = 1;
        port.latch_data = data;
    } else if (command == 0x21 && port.latch_step == 1) {
        port.latch_step = 2;
    } else if (command == 0x20 && port.latch_step == 2) {
        port.bank_bits = port.latch_data;
        ++port.latches;
        port.latch_step = 0;
    } else {
        port.latch_step = 0;
    }
}

void multiplexer_hears(uint16_t lines) {
    uint16_t previous = port.previous_lines;
    port.previous_lines = lines;
    if (multiplexer_type() == none) return;
    if ((previous & 0xFF) == 0xA0 && (lines & 0xFF) == 0xE0) {
        ++port.resets;
        port.identifying = false;
        port.latch_step = 0;
    } else if ((previous & 0xC0) == 0x40 && lines == (previous | 0x80)) {
        multiplexer_command(previous & 0x3F, static_cast<uint16_t>(lines >> 8));
    }
}

// ---- the Buffer Transfer List, filled from the hardware's stream

void follow_data_clock() {
    if (dos_data_clock_active() && board.hardware)
        dos_set_data_clock(board.hardware->start_time() + static_cast<double>(board.fill_start) / board.aggregate_hz);
}

scan_setup scan_at(double aggregate_hz) {
    scan_setup s;
    s.channels = board.channels.data();
    s.gains = board.gains.data();
    s.list_length = board.list_length;
    s.scan_channels = static_cast<uint16_t>(std::max<int>(board.list_length, 1) * multiplexer_banks());
    s.aggregate_hz = aggregate_hz;
    return s;
}

// How long the board waits for the rest of the front buffer: the time its
// samples take, and the ALST setting (tenths of a second, at least a second)
// on top.
double wait_limit(int32_t samples) {
    return samples / board.aggregate_hz + std::max(1.0, board.timeout / 10.0);
}

// Reads the stream into the front buffer of the list; once it is full it
// leaves the list for the completed queue. True when it completed.
bool fill_front(double timeout) {
    const int16_t number = board.list.front();
    extended_buffer& b = board.extended[number];
    const int64_t got =
        board.hardware->read(static_cast<uint32_t>(b.samples - board.front_filled), b.data.data() + board.front_filled, timeout);
    board.report += board.hardware->take_report();
    if (got < 0) {
        board.overrun = true;  // whatever the stream's fault, the program learns of an overflow
        return false;
    }
    board.front_filled += static_cast<int32_t>(got);
    if (board.front_filled < b.samples) return false;
    board.list.pop_front();
    b.place = buffer_place::completed;
    b.reaches_end = board.hardware->ended(board.fill_start + static_cast<uint64_t>(b.samples) - 1);
    board.completed.push_back(number);
    board.fill_start += static_cast<uint64_t>(b.samples);
    board.front_filled = 0;
    follow_data_clock();
    return true;
}

// With samples on demand: the next buffer completes now.
void complete_front() {
    if (board.list.empty()) {
        board.overrun = true;
        return;
    }
    fill_front(0.0);
}

// What the hardware has converted since the last call.
void advance() {
    if (!board.converting || board.overrun || board.stalled || board.hardware->on_demand()) return;
    while (!board.overrun) {
        const int64_t ready = board.hardware->available();
        if (ready < 0) {
            board.overrun = true;
            return;
        }
        if (board.list.empty()) {
            if (ready > 0) board.overrun = true;  // samples with nowhere to go
            return;
        }
        if (ready < board.extended[board.list.front()].samples - board.front_filled) return;
        if (!fill_front(0.0)) return;
    }
}

bool fault_due(uint32_t after) { return after != 0 && board.delivered >= after; }

void check_injected_faults() {
    if (fault_due(settings().faults.overflow_after)) board.overrun = true;
    if (fault_due(settings().faults.timeout_after)) board.stalled = true;
}

// Everything the driver keeps goes, except what a test has put in.
void close_driver() {
    std::unique_ptr<signal_source> injected = std::move(board.injected);
    std::unique_ptr<acquisition_hardware> injected_hardware = std::move(board.injected_hardware);
    board = board_state{};
    board.injected = std::move(injected);
    board.injected_hardware = std::move(injected_hardware);
}

extended_buffer* extended_in(int16_t number, buffer_place place) {
    auto it = board.extended.find(number);
    return it != board.extended.end() && it->second.place == place ? &it->second : nullptr;
}

}  // namespace

std::unique_ptr<acquisition_hardware> make_configured_hardware() {
    if (settings().board.kind == "comedi") return make_comedi_hardware();
    return std::make_unique<virtual_hardware>();
}

bool board_source_ended() { return board.source_ended; }

double board_data_seconds() {
    return board.aggregate_hz > 0.0 ? static_cast<double>(board.fill_start) / board.aggregate_hz : 0.0;
}

}  // namespace platform

int16_t ALMSG(char* text, int16_t size) {
    using platform::board;
    if (size <= 0) return 0;
    text[0] = '\0';
    if (board.report.empty()) return 0;
    size_t end = board.report.find('\n');
    end = end == std::string::npos ? board.report.size() : end + 1;
    size_t n = std::min(end, static_cast<size_t>(size - 1));
    board.report.copy(text, n);
    text[n] = '\0';
    board.report.erase(0, n);
    return static_cast<int16_t>(n);
}

namespace platform {

std::string board_take_report() {
    std::string r;
    r.swap(board.report);
    return r;
}

void board_reset() {
    board = board_state{};
    port = port_state{};
    set_board_clock(nullptr, nullptr);
}

void board_use_source(std::unique_ptr<signal_source> source) {
    board.injected = std::move(source);
}

void board_use_hardware(std::unique_ptr<acquisition_hardware> hardware) {
    board.injected_hardware = std::move(hardware);
}

void set_board_clock(std::function<double()> now, std::function<void(double)> wait_until) {
    real_board_clock = !now;
    if (!now) {
        clock_now = real_clock;
        clock_wait = real_wait;
        return;
    }
    clock_now = std::move(now);
    clock_wait = wait_until ? std::move(wait_until) : [](double) {};
}

void use_test_board_clock(double start) {
    manual_time = start;
    set_board_clock([] { return manual_time; },
                    [](double until) { manual_time = std::max(manual_time, until); });
}

void advance_test_board_clock(double seconds) { manual_time += seconds; }

double test_board_clock() { return manual_time; }

const std::vector<port_write>& board_port_writes() { return port.writes; }

void board_clear_port_writes() { port.writes.clear(); }

multiplexer_state board_multiplexer() {
    return {multiplexer_type(), port.bank_bits, port.latches, port.resets, port.identifying, port.direction};
}

uint16_t board_scan_channels() { return board.converting ? board.scan_channels : 0; }

int16_t board_timeout_setting() { return board.timeout; }

}  // namespace platform

using namespace platform;

void al_port_write(uint16_t address, uint16_t value) {
    port.writes.push_back({address, value});
    const auto base = static_cast<uint16_t>(settings().board.base_address);
    if (address == static_cast<uint16_t>(base + 6)) {
        port.direction = value;
        uint16_t low = port.written & 0xFF;
        if (value == 1 && multiplexer_type() == 1 && low < 0x20) {
            port.bank_bits = low;
            ++port.latches;
        }
    } else if (address == static_cast<uint16_t>(base + 10)) {
        port.written = value;
        multiplexer_hears(port_lines());
    }
}

uint16_t al_port_read(uint16_t address) {
    const auto base = static_cast<uint16_t>(settings().board.base_address);
    if (address == static_cast<uint16_t>(base + 6)) return port.direction;
    if (address != static_cast<uint16_t>(base + 10)) return 0xFFFF;
    uint16_t low = (port.direction & 1) ? (port.written & 0xFF) : 0xFF;
    uint16_t high = 0xFF;
    if (port.direction & 2) high = port.written >> 8;
    else if (port.identifying && multiplexer_type() != none) high = static_cast<uint16_t>(multiplexer_type());
    return static_cast<uint16_t>(high << 8 | low);
}

// The driver has no messages of its own to switch.
int16_t ALSECW(int16_t) { return 0; }

int16_t ALINIT() {
    if (settings().faults.driver_missing) return al_driver_missing;
    close_driver();
    board.hardware = board.injected_hardware ? std::move(board.injected_hardware) : make_configured_hardware();
    if (!board.hardware->open()) {
        board.report += board.hardware->take_report();
        board.hardware.reset();
        return al_driver_missing;
    }
    if (dos_data_clock_active()) dos_set_data_clock(board.hardware->start_time());
    board.open = true;
    return 0;
}

int16_t ALSB(int16_t number) {
    if (!board.open) return al_not_open;
    if (number != 1 || settings().faults.board_missing) return al_no_such_board;
    board.facts = board.hardware->facts();
    return board.facts ? 0 : al_no_such_board;
}

int16_t ALGC(void* board_info) {
    if (!board.open || !board.facts) return al_not_open;
    if (board_info == nullptr) return al_invalid_argument;
    if (settings().faults.board_info_failure) return al_board_info_failure;
    fill_board_info(*board.facts, static_cast<uint16_t>(settings().board.base_address), board_info);
    return 0;
}

int16_t ALRSET() {
    if (!board.open) return al_not_open;
    if (board.converting) board.hardware->stop();
    board.converting = false;
    board.list_length = 0;
    board.channels.clear();
    board.gains.clear();
    board.divider = board_power_on_divider;
    board.requested_hz = board_clock_hz / board_power_on_divider;
    return 0;
}

int16_t ALSETA(int16_t mode, int16_t list_length, const uint16_t* channels, const uint16_t* gains) {
    if (!board.open || !board.facts) return al_not_open;
    const hardware_facts& f = *board.facts;
    if (list_length < 1 || list_length > f.inputs || channels == nullptr || gains == nullptr || mode < 0 || mode > 3)
        return al_invalid_argument;
    for (int i = 0; i < list_length; ++i) {
        if (channels[i] >= f.inputs) return al_invalid_argument;
        if (std::find(std::begin(f.gains), std::end(f.gains), gains[i]) == std::end(f.gains) || gains[i] == 0)
            return al_invalid_argument;
    }
    board.list_length = static_cast<uint16_t>(list_length);
    board.channels.assign(channels, channels + list_length);
    board.gains.assign(gains, gains + list_length);
    return 0;
}

int16_t ALSC(int32_t divider) {
    if (!board.open || !board.facts) return al_not_open;
    if (divider <= 0) return al_clock_too_fast;
    for (int32_t prescaler : pacer_prescalers) {
        if (divider / prescaler > pacer_count_limit) continue;
        const int32_t set = divider / prescaler * prescaler;
        const double wanted = board_clock_hz / set;
        if (wanted > board.facts->max_aggregate_hz) return al_clock_too_fast;
        // The read-back follows what the hardware makes of the rate.
        const double achieved = board.hardware->set_rate(scan_at(wanted));
        if (!(achieved > 0.0)) return al_clock_too_slow;
        board.divider = achieved == wanted ? set
                                           : static_cast<int32_t>(std::clamp(std::lround(board_clock_hz / achieved), 1L,
                                                                             static_cast<long>(INT32_MAX)));
        board.requested_hz = wanted;
        return 0;
    }
    return al_clock_too_slow;
}

int16_t ALRC(int32_t* divider) {
    if (!board.open) return al_not_open;
    if (divider == nullptr) return al_invalid_argument;
    *divider = board.divider;
    return 0;
}

int16_t ALST(int16_t timeout) {
    if (!board.open) return al_not_open;
    board.timeout = timeout;
    return 0;
}

int16_t ALDB(int16_t* buffer_number, int16_t* buffer, uint16_t samples) {
    if (!board.open) return al_not_open;
    if (buffer_number == nullptr || buffer == nullptr || samples == 0) return al_invalid_argument;
    *buffer_number = board.next_number++;
    board.program[*buffer_number] = {buffer, samples};
    return 0;
}

int16_t ALAXMB(int16_t* buffer_number, int32_t samples) {
    if (!board.open) return al_not_open;
    if (buffer_number == nullptr || samples < 1 || samples > board_max_buffer_samples) return al_invalid_argument;
    if (board.extended_allocated >= settings().board.extended_buffers) return al_no_extended_memory;
    ++board.extended_allocated;
    *buffer_number = board.next_number++;
    extended_buffer& b = board.extended[*buffer_number];
    b.samples = samples;
    b.data.assign(static_cast<size_t>(samples), 0);
    return 0;
}

int16_t ALLB(int16_t buffer_number) {
    if (!board.open) return al_not_open;
    advance();
    extended_buffer* b = extended_in(buffer_number, buffer_place::allocated);
    if (b == nullptr) return al_invalid_buffer;
    b->place = buffer_place::listed;
    board.list.push_back(buffer_number);
    return 0;
}

int16_t ALCAD() {
    if (!board.open || !board.facts) return al_not_open;
    if (board.converting) return al_already_running;
    if (board.list_length == 0) return al_no_channel_list;
    for (int16_t number : board.completed) {
        board.extended[number].place = buffer_place::listed;
        board.list.push_back(number);
    }
    board.completed.clear();
    const scan_setup scan = scan_at(board.requested_hz);
    const double achieved = board.hardware->set_rate(scan);
    // Without a conversion the program finds no input in progress.
    if (!(achieved > 0.0) || !board.hardware->start(scan)) {
        board.report += board.hardware->take_report();
        return al_driver_missing;
    }
    board.scan_channels = scan.scan_channels;
    board.aggregate_hz = achieved;
    board.converting = true;
    board.overrun = false;
    board.stalled = false;
    board.fill_start = 0;
    board.front_filled = 0;
    board.delivered = 0;
    follow_data_clock();
    return 0;
}

namespace {

// Real seconds until the front buffer of the list is full.
double seconds_to_front_buffer() {
    const int64_t ready = board.hardware->available();
    if (board.list.empty() || ready < 0 || !(board.aggregate_hz > 0.0)) return idle_poll_seconds;
    const int64_t missing = board.extended[board.list.front()].samples - board.front_filled - ready;
    const board_settings& b = settings().board;
    const double speed = b.pacing == pacing_kind::speed ? b.speed : 1.0;
    return static_cast<double>(std::max<int64_t>(missing, 0)) / (board.aggregate_hz * speed);
}

// Sleeps for `seconds`, or less with a window open. A signal ends the sleep at
// once (SIGINT and SIGTERM are the quit request), and so does a key on the
// terminal when keys come from there.
void idle_wait(double seconds) {
    if (window_is_open()) seconds = std::min(seconds, window_frame_seconds);
    const double whole = std::floor(seconds);
    const timespec timeout{static_cast<time_t>(whole), static_cast<long>((seconds - whole) * 1e9)};
    pollfd terminal{0, POLLIN, 0};
    const nfds_t watched = settings().keys.source == key_source_kind::terminal && isatty(0) ? 1 : 0;
    // A terminal that has hung up answers at once and forever: then just sleep.
    if (ppoll(&terminal, watched, &timeout, nullptr) > 0 && (terminal.revents & POLLIN) == 0)
        ppoll(nullptr, 0, &timeout, nullptr);
}

}  // namespace

int16_t ALTB(int16_t* status, int16_t* pending) {
    if (status == nullptr || pending == nullptr) return al_invalid_argument;
    if (!board.converting) {
        *pending = 1;
        return al_no_io_in_progress;
    }
    advance();
    check_injected_faults();
    if (board.hardware->on_demand() && board.completed.empty() && !board.overrun && !board.stalled) complete_front();
    *status = static_cast<int16_t>(board.completed.size());
    *pending = board.completed.empty() && !board.overrun && !board.stalled ? 1 : 0;
    // The program asks again at once when nothing is complete; on the real clock
    // the board sleeps until the next buffer is due, so that a live run wakes
    // once a buffer rather than spinning.
    if (*pending && real_board_clock && !board.hardware->on_demand()) idle_wait(seconds_to_front_buffer());
    return 0;
}

int16_t ALRELB(int16_t* wait, int16_t* buffer_number) {
    if (!board.open) return al_not_open;
    if (wait == nullptr || buffer_number == nullptr) return al_invalid_argument;
    advance();
    if (board.converting) check_injected_faults();
    if (board.overrun) return al_overflow;
    if (board.stalled) return al_input_timeout;
    if (board.completed.empty()) {
        // Waiting would be in vain with nothing converting, or no buffer to convert into.
        if (!board.converting || *wait == 0 || board.list.empty()) return al_input_timeout;
        if (board.hardware->on_demand()) {
            complete_front();
        } else {
            const int32_t rest = board.extended[board.list.front()].samples - board.front_filled;
            fill_front(wait_limit(rest));
            advance();
        }
        if (board.overrun) return al_overflow;
        if (board.completed.empty()) return al_input_timeout;
    }
    const int16_t number = board.completed.front();
    board.completed.pop_front();
    extended_buffer& b = board.extended[number];
    b.place = buffer_place::held;
    if (b.reaches_end) board.source_ended = true;
    *buffer_number = number;
    ++board.delivered;
    diagnostics_buffer_delivered(board.delivered);
    const uint32_t every = settings().faults.bank_switch_every;
    if (every != 0 && board.delivered % every == 0) return al_bank_switch;
    return 0;
}

int16_t ALCB(int16_t source, int16_t destination, int32_t offset, uint16_t samples) {
    if (!board.open) return al_not_open;
    const extended_buffer* from = extended_in(source, buffer_place::held);
    auto to = board.program.find(destination);
    if (from == nullptr || to == board.program.end()) return al_invalid_buffer;
    if (offset < 0 || samples > to->second.samples || int64_t{offset} + samples > from->samples)
        return al_invalid_argument;
    std::copy_n(from->data.begin() + offset, samples, to->second.memory);
    return 0;
}

int16_t ALRETB(int16_t buffer_number) {
    if (!board.open) return al_not_open;
    advance();
    extended_buffer* b = extended_in(buffer_number, buffer_place::held);
    if (b == nullptr) return al_invalid_buffer;
    b->place = buffer_place::listed;
    board.list.push_back(buffer_number);
    return 0;
}

int16_t ALSTOP() {
    if (!board.open) return al_not_open;
    advance();
    if (board.converting) board.hardware->stop();
    board.converting = false;
    return 0;
}

int16_t ALTERM() {
    if (!board.open) return al_not_open;
    close_driver();
    return 0;
}

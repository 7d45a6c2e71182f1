#include "platform/atlab/virtual_board.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <stdexcept>
#include <thread>

#include "platform/atlab/atlab.h"
#include "platform/atlab/mseed_replay.h"
#include "platform/atlab/synthetic.h"
#include "platform/diagnostics/diagnostics.h"
#include "platform/dos/dos.h"
#include "platform/settings/settings.h"

namespace platform {

int16_t code_format::zero_code() const {
    if (coding == 0) return static_cast<int16_t>(static_cast<uint16_t>(1u << (resolution - 1)));
    return 0;
}

int16_t code_format::clip(double counts_from_zero) const {
    const double full = std::ldexp(1.0, resolution);
    double lo, hi, zero;
    if (coding == 2) {
        zero = 0.0;
        lo = -full / 2;
        hi = full / 2 - 1;
    } else {
        zero = coding == 0 ? full / 2 : 0.0;
        lo = 0.0;
        hi = full - 1;
    }
    if (unipolar) lo = zero;  // the input stage passes no negative voltage
    const double code = std::isnan(counts_from_zero) ? zero : std::clamp(std::nearbyint(zero + counts_from_zero), lo, hi);
    // Codes above 32767 (16-bit binary) travel as their bit pattern.
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<int32_t>(code) & 0xFFFF));
}

std::unique_ptr<signal_source> make_configured_source() {
    const std::string& kind = settings().source.kind;
    if (kind == "synthetic") return make_synthetic_source();
    if (kind == "mseed") return make_mseed_source();
    throw std::runtime_error("unknown signal source \"" + kind + "\"");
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
    const board_model* model = nullptr;  // set by ALSB
    uint16_t list_length = 0;
    int32_t divider = board_power_on_divider;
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
    pacing_kind pacing = pacing_kind::realtime;
    double speed = 1.0;
    uint16_t scan_channels = 0;
    double aggregate_hz = 0.0;
    double start_clock = 0.0;
    uint64_t fill_start = 0;  // stream sample at which the front buffer began
    uint32_t delivered = 0;   // buffers ALRELB handed out since ALCAD
    code_format format;
    std::vector<int16_t> scratch;

    std::unique_ptr<signal_source> source;
    std::unique_ptr<signal_source> injected;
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
double manual_time = 0.0;

int multiplexer_type() {
    int type = settings().board.multiplexer;
    return type == 0 || type == 1 || type == 8 ? type : none;
}

code_format current_format(const board_model& m) {
    code_format f;
    f.resolution = m.resolution;
    f.coding = settings().board.coding >= 0 ? settings().board.coding : m.coding;
    f.unipolar = settings().board.unipolar;
    return f;
}

// Banks the multiplexer steps through, from the bits the program latched.
uint16_t multiplexer_banks() {
    int type = multiplexer_type();
    if (type == none) return 1;
    int banks = type == 1 ? std::max<int>(port.bank_bits, 1) : port.bank_bits + 1;
    return static_cast<uint16_t>(std::min(banks, type == 8 ? 16 : 8));
}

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

// ---- the sample clock and the Buffer Transfer List

uint64_t samples_converted() {
    double t = (clock_now() - board.start_clock) * board.speed * board.aggregate_hz;
    return t <= 0.0 ? 0 : static_cast<uint64_t>(std::floor(t + 1e-6));
}

double clock_at_sample(uint64_t sample) {
    return board.start_clock + static_cast<double>(sample) / (board.aggregate_hz * board.speed);
}

void follow_data_clock() {
    if (dos_data_clock_active() && board.source)
        dos_set_data_clock(board.source->start_time() + static_cast<double>(board.fill_start) / board.aggregate_hz);
}

void fill_from_source(extended_buffer& b, uint64_t first_sample) {
    const uint64_t c = board.scan_channels;
    const int16_t zero = board.format.zero_code();
    const uint64_t first_scan = first_sample / c;
    const uint64_t last_scan = (first_sample + static_cast<uint64_t>(b.samples) - 1) / c;
    uint64_t end_scan = last_scan + 1;  // first scan without data
    if (board.source->ended(last_scan)) {
        uint64_t lo = first_scan, hi = last_scan;
        while (lo < hi) {
            uint64_t mid = lo + (hi - lo) / 2;
            if (board.source->ended(mid)) hi = mid;
            else lo = mid + 1;
        }
        end_scan = lo;
    }
    board.scratch.assign((last_scan - first_scan + 1) * c, zero);
    if (end_scan > first_scan)
        board.source->fill(first_scan, static_cast<uint32_t>(end_scan - first_scan), board.scratch.data());
    auto from = board.scratch.begin() + static_cast<std::ptrdiff_t>(first_sample - first_scan * c);
    b.data.assign(from, from + b.samples);
    b.reaches_end = end_scan <= last_scan;
    board.report += board.source->take_report();
}

// The front buffer of the list is full: it leaves the list for the completed queue.
void complete_front() {
    if (board.list.empty()) {
        board.overrun = true;
        return;
    }
    int16_t number = board.list.front();
    board.list.pop_front();
    extended_buffer& b = board.extended[number];
    fill_from_source(b, board.fill_start);
    b.place = buffer_place::completed;
    board.completed.push_back(number);
    board.fill_start += static_cast<uint64_t>(b.samples);
    follow_data_clock();
}

// What the board has converted since the last call.
void advance() {
    if (!board.converting || board.overrun || board.stalled || board.pacing == pacing_kind::fast) return;
    const uint64_t converted = samples_converted();
    while (!board.overrun) {
        if (board.list.empty()) {
            if (converted > board.fill_start) board.overrun = true;  // samples with nowhere to go
            return;
        }
        const auto size = static_cast<uint64_t>(board.extended[board.list.front()].samples);
        if (converted < board.fill_start + size) return;
        complete_front();
    }
}

bool fault_due(uint32_t after) { return after != 0 && board.delivered >= after; }

void check_injected_faults() {
    if (fault_due(settings().faults.overflow_after)) board.overrun = true;
    if (fault_due(settings().faults.timeout_after)) board.stalled = true;
}

bool obtain_source() {
    if (board.injected) {
        board.source = std::move(board.injected);
        return true;
    }
    if (board.source) return true;
    try {
        board.source = make_configured_source();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "A/D board: %s\n", e.what());
        return false;
    }
    return true;
}

// Everything the driver keeps goes, except a source a test has put in.
void close_driver() {
    std::unique_ptr<signal_source> injected = std::move(board.injected);
    board = board_state{};
    board.injected = std::move(injected);
}

extended_buffer* extended_in(int16_t number, buffer_place place) {
    auto it = board.extended.find(number);
    return it != board.extended.end() && it->second.place == place ? &it->second : nullptr;
}

}  // namespace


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

void set_board_clock(std::function<double()> now, std::function<void(double)> wait_until) {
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

// The virtual driver has no messages of its own to switch.
int16_t ALSECW(int16_t) { return 0; }

int16_t ALINIT() {
    if (settings().faults.driver_missing) return al_driver_missing;
    close_driver();
    if (!obtain_source()) return al_driver_missing;
    if (dos_data_clock_active()) dos_set_data_clock(board.source->start_time());
    board.open = true;
    return 0;
}

int16_t ALSB(int16_t number) {
    if (!board.open) return al_not_open;
    const board_model* m = find_board_model(settings().board.model);
    if (number != 1 || m == nullptr || settings().faults.board_missing) return al_no_such_board;
    board.model = m;
    return 0;
}

int16_t ALGC(void* board_info) {
    if (!board.open || board.model == nullptr) return al_not_open;
    if (board_info == nullptr) return al_invalid_argument;
    if (settings().faults.board_info_failure) return al_board_info_failure;
    const board_model& m = *board.model;
    const code_format f = current_format(m);
    uint16_t words[16] = {};
    words[0] = static_cast<uint16_t>(settings().board.base_address);
    words[1] = m.bit;
    words[2] = static_cast<uint16_t>(m.transfer | (m.differential ? 1 << 2 : 0) | (f.unipolar ? 1 << 3 : 0) |
                                     f.coding << 4 | (f.coding == 2 && f.resolution < 16 ? 1 << 6 : 0));
    words[3] = static_cast<uint16_t>(m.resolution);
    words[4] = m.inputs;
    words[5] = 2;
    std::memcpy(board_info, words, sizeof words);
    return 0;
}

int16_t ALRSET() {
    if (!board.open) return al_not_open;
    board.converting = false;
    board.list_length = 0;
    board.divider = board_power_on_divider;
    return 0;
}

int16_t ALSETA(int16_t mode, int16_t list_length, const uint16_t* channels, const uint16_t* gains) {
    if (!board.open || board.model == nullptr) return al_not_open;
    const board_model& m = *board.model;
    if (list_length < 1 || list_length > m.inputs || channels == nullptr || gains == nullptr || mode < 0 || mode > 3)
        return al_invalid_argument;
    for (int i = 0; i < list_length; ++i) {
        if (channels[i] >= m.inputs) return al_invalid_argument;
        if (std::find(std::begin(m.gains), std::end(m.gains), gains[i]) == std::end(m.gains) || gains[i] == 0)
            return al_invalid_argument;
    }
    board.list_length = static_cast<uint16_t>(list_length);
    return 0;
}

int16_t ALSC(int32_t divider) {
    if (!board.open || board.model == nullptr) return al_not_open;
    if (divider <= 0) return al_clock_too_fast;
    for (int32_t prescaler : pacer_prescalers) {
        if (divider / prescaler > pacer_count_limit) continue;
        const int32_t set = divider / prescaler * prescaler;
        if (board_clock_hz / set > board.model->max_aggregate_hz) return al_clock_too_fast;
        board.divider = set;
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
    board.extended[*buffer_number].samples = samples;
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
    if (!board.open || board.model == nullptr) return al_not_open;
    if (board.converting) return al_already_running;
    if (board.list_length == 0) return al_no_channel_list;
    if (!obtain_source()) return al_driver_missing;
    for (int16_t number : board.completed) {
        board.extended[number].place = buffer_place::listed;
        board.list.push_back(number);
    }
    board.completed.clear();
    board.scan_channels = static_cast<uint16_t>(board.list_length * multiplexer_banks());
    board.aggregate_hz = board_clock_hz / board.divider;
    board.format = current_format(*board.model);
    // A source that cannot follow this set-up (a replay at another rate) keeps
    // the conversion from starting: the program then finds no input in progress.
    try {
        board.source->configure(board.scan_channels, board.aggregate_hz / board.scan_channels, board.format);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "A/D board: %s\n", e.what());
        return al_driver_missing;
    }
    board.pacing = settings().board.pacing;
    board.speed = board.pacing == pacing_kind::speed ? settings().board.speed : 1.0;
    board.converting = true;
    board.overrun = false;
    board.stalled = false;
    board.fill_start = 0;
    board.delivered = 0;
    board.start_clock = clock_now();
    follow_data_clock();
    return 0;
}

int16_t ALTB(int16_t* status, int16_t* pending) {
    if (status == nullptr || pending == nullptr) return al_invalid_argument;
    if (!board.converting) {
        *pending = 1;
        return al_no_io_in_progress;
    }
    advance();
    check_injected_faults();
    if (board.pacing == pacing_kind::fast && board.completed.empty() && !board.overrun && !board.stalled)
        complete_front();
    *status = static_cast<int16_t>(board.completed.size());
    *pending = board.completed.empty() && !board.overrun && !board.stalled ? 1 : 0;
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
        if (board.pacing == pacing_kind::fast) {
            complete_front();
        } else {
            const auto size = static_cast<uint64_t>(board.extended[board.list.front()].samples);
            clock_wait(clock_at_sample(board.fill_start + size));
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
    board.converting = false;
    return 0;
}

int16_t ALTERM() {
    if (!board.open) return al_not_open;
    close_driver();
    return 0;
}

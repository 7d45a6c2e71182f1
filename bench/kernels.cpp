// The hot paths of one acquisition cycle, each on the state the program's own
// start-up builds (see rig.h) and on the field input (field.h: noise 150 and a
// quake every 10 minutes, where the arguments do not say otherwise): the
// trigger scans, the demultiplexing copy with the board's side and plain
// memcpy beside it, the memory store, the walkers over a full pre-event queue,
// the waveform redraw, the spectral pass and the event-file append.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "acquisition/buffer_manager.h"
#include "acquisition/buffers.h"
#include "detection/trigger.h"
#include "display/screen.h"
#include "display/waveform.h"
#include "platform/dos/dos.h"
#include "platform/powerstor/powerstor.h"
#include "recording/event_writer.h"
#include "rig.h"
#include "spectral/monitor.h"

namespace {

constexpr int16_t zero_code = 2048;  // of the field input's 12-bit offset-binary board

// The field input in kept buffers as the data-buffer manager makes them: 16384
// samples at most, channel-major, so 128 samples per channel at 128 channels
// and 256 (a whole ChannelBlocksize) at 64 channels and fewer.
struct kept_stretch {
    kept_stretch(const bench::field_input& input, int channel_count)
        : channels(channel_count), per_channel(std::min(256, 16384 / channel_count)) {
        const bench::field_stretch& s = bench::stretch_of(input, channels);
        buffers = static_cast<int>(s.scans / static_cast<uint32_t>(per_channel));
        samples.resize(s.codes.size());
        for (int b = 0; b < buffers; ++b)
            for (int c = 0; c < channels; ++c)
                for (int i = 0; i < per_channel; ++i)
                    samples[(static_cast<size_t>(b) * channels + c) * per_channel + i] =
                        s.codes[(static_cast<size_t>(b) * per_channel + i) * channels + c];
    }
    const int16_t* block(int buffer, int channel) const {
        return samples.data() + (static_cast<size_t>(buffer) * channels + channel) * per_channel;
    }
    int channels;
    int per_channel;
    int buffers = 0;
    std::vector<int16_t> samples;
};

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

bench::field_input input_of(const benchmark::State& state) {
    return {static_cast<double>(state.range(0)), static_cast<double>(state.range(1))};
}

// ---- trigger ----

// One channel's blocks, one after the other through the stretch: the scan of
// a single channel by itself.
void TriggerScanChannel(benchmark::State& state) {
    bench::session_rig rig({.channels = 128});
    const kept_stretch stretch({}, 128);
    channel_trigger_entry* entry = t_first_channel();
    int buffer = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(t_scan_channel(entry, stretch.block(buffer, 0), stretch.per_channel, zero_code));
        buffer = (buffer + 1) % stretch.buffers;
    }
    state.SetItemsProcessed(state.iterations() * stretch.per_channel);
}
BENCHMARK(TriggerScanChannel);

// Every channel of every kept buffer of the stretch, in time order, scanned as
// t_detect scans them: eight channels at a time in step (TriggerScanBuffer),
// and one channel after the other in the straightforward form beside it
// (TriggerScanBufferOneByOne). One iteration is the whole stretch, so both see
// the same buffers; each buffer is copied first into the one the scans read,
// as the demultiplexing copy leaves it for t_detect, and only the scans are
// timed (in CPU time, as every kernel is); TriggerScanBuffer's over_one_by_one
// times passes of both forms in turn (the target's ratio). A channel's trigger
// is counted as t_detect counts it, and the channel holds its quiet level
// until the trigger expires 15 s later, as it does in the program. Arguments:
// noise, seconds from one quake to the next.
class trigger_scans {
public:
    explicit trigger_scans(const kept_stretch& s)
        : stretch_(s), kept_(static_cast<size_t>(s.channels) * static_cast<size_t>(s.per_channel)) {
        for (channel_trigger_entry* e = t_first_channel(); e != nullptr; e = t_next_channel()) entries_.push_back(e);
        counted_until_.assign(entries_.size(), 0);
    }

    // What one scan of the stretch found, channel by channel and buffer by buffer.
    struct outcome {
        std::vector<int16_t> triggered;
        std::vector<int16_t> indices;
        std::vector<char> records;  // the records' bytes at the end
        std::vector<int16_t> quiet_levels;
        bool operator==(const outcome&) const = default;
    };

    void in_step(outcome* seen) {
        int16_t triggered[8];
        int16_t indices[8];
        for (int b = 0; b < stretch_.buffers; ++b) {
            take_in(b);
            const double start = thread_cpu_seconds();
            for (size_t first = 0; first + 8 <= entries_.size(); first += 8) {
                const int16_t* blocks[8];
                for (size_t k = 0; k < 8; ++k) blocks[k] = block_of(entries_[first + k]);
                t_scan_channels8(&entries_[first], blocks, stretch_.per_channel, zero_code, triggered, indices);
                for (size_t k = 0; k < 8; ++k) count(first + k, triggered[k]);
                if (seen == nullptr) continue;
                seen->triggered.insert(seen->triggered.end(), triggered, triggered + 8);
                seen->indices.insert(seen->indices.end(), indices, indices + 8);
            }
            scanning_ += thread_cpu_seconds() - start;
        }
    }

    void one_by_one(outcome* seen) {
        for (int b = 0; b < stretch_.buffers; ++b) {
            take_in(b);
            const double start = thread_cpu_seconds();
            for (size_t k = 0; k < entries_.size(); ++k) {
                const int16_t triggered = t_scan_channel(entries_[k], block_of(entries_[k]), stretch_.per_channel, zero_code);
                count(k, triggered);
                if (seen == nullptr) continue;
                seen->triggered.push_back(triggered);
                seen->indices.push_back(t_trig_index());
            }
            scanning_ += thread_cpu_seconds() - start;
        }
    }

    // Seconds spent in the scans since the last call, the copies left out.
    double take_scanning_seconds() {
        const double seconds = scanning_;
        scanning_ = 0.0;
        return seconds;
    }

    // Both forms from the same states over the stretch: the same triggers, at
    // the same samples, and the same averages after it. The states are left as
    // they were.
    bool agree() {
        std::vector<channel_trigger_entry> saved;
        for (const channel_trigger_entry* e : entries_) saved.push_back(*e);
        const std::vector<int64_t> counted = counted_until_;
        const int64_t taken = taken_;
        outcome a, b;
        in_step(&a);
        finish(a);
        restore(saved, counted, taken);
        one_by_one(&b);
        finish(b);
        restore(saved, counted, taken);
        return a == b;
    }

    // How many times faster the scan in step goes through the stretch than
    // one by one: passes of the two timed in turn, so that both meet the same
    // load of a shared machine; the median of the rounds' ratios.
    double in_step_speedup() {
        constexpr int rounds = 21;
        std::vector<double> ratios;
        for (int r = 0; r < rounds; ++r) {
            take_scanning_seconds();
            in_step(nullptr);
            const double in_step_seconds = take_scanning_seconds();
            one_by_one(nullptr);
            ratios.push_back(take_scanning_seconds() / in_step_seconds);
        }
        std::nth_element(ratios.begin(), ratios.begin() + rounds / 2, ratios.end());
        return ratios[rounds / 2];
    }

    int64_t samples() const { return int64_t{stretch_.buffers} * stretch_.channels * stretch_.per_channel; }

private:
    // The kept buffer the scans read, as the demultiplexing copy has just
    // written it in the acquisition cycle: in the cache.
    void take_in(int buffer) {
        std::memcpy(kept_.data(), stretch_.block(buffer, 0), kept_.size() * sizeof(int16_t));
        benchmark::ClobberMemory();
        ++taken_;
    }
    const int16_t* block_of(const channel_trigger_entry* e) const {
        return kept_.data() + static_cast<size_t>(e->channel) * static_cast<size_t>(stretch_.per_channel);
    }

    // The trigger of an idle channel is counted; the count ends with the
    // buffer that starts more than the trigger time limit after it.
    void count(size_t k, int16_t triggered) {
        constexpr int64_t limit_buffers = 12;  // 15 s of 1.28-s buffers
        channel_trigger_rec& r = entries_[k]->record;
        if (r.state != 0 && taken_ > counted_until_[k]) r.state = 0;
        if (triggered != 0 && r.state == 0) {
            r.state = 1;
            counted_until_[k] = taken_ + limit_buffers;
        }
    }

    void finish(outcome& o) const {
        for (const channel_trigger_entry* e : entries_) {
            const auto* bytes = reinterpret_cast<const char*>(&e->record);
            o.records.insert(o.records.end(), bytes, bytes + sizeof e->record);
            o.quiet_levels.push_back(e->quiet_level);
        }
    }
    void restore(const std::vector<channel_trigger_entry>& saved, const std::vector<int64_t>& counted, int64_t taken) {
        for (size_t k = 0; k < entries_.size(); ++k) *entries_[k] = saved[k];
        counted_until_ = counted;
        taken_ = taken;
    }

    const kept_stretch& stretch_;
    std::vector<int16_t> kept_;
    std::vector<channel_trigger_entry*> entries_;
    double scanning_ = 0.0;               // CPU seconds in the scans
    int64_t taken_ = 0;                   // buffers taken in so far
    std::vector<int64_t> counted_until_;  // per entry: the last buffer its count lasts for
};

void scan_stretch(benchmark::State& state, bool in_step) {
    const bench::field_input input = input_of(state);
    bench::session_rig rig({.channels = 128, .input = input});
    const kept_stretch stretch(input, 128);
    trigger_scans scans(stretch);
    state.SetLabel(bench::describe(input));
    if (in_step) {
        state.counters["identical"] = scans.agree() ? 1.0 : 0.0;
        state.counters["over_one_by_one"] = scans.in_step_speedup();
    }
    const int32_t exits_before = t_lane_exits();
    scans.take_scanning_seconds();
    for (auto _ : state) {
        if (in_step)
            scans.in_step(nullptr);
        else
            scans.one_by_one(nullptr);
        state.SetIterationTime(scans.take_scanning_seconds());
    }
    if (in_step)
        state.counters["lane_exits_per_buffer"] = static_cast<double>(t_lane_exits() - exits_before) /
                                                  static_cast<double>(state.iterations() * stretch.buffers);
    state.SetItemsProcessed(state.iterations() * scans.samples());
}
void TriggerScanBuffer(benchmark::State& state) { scan_stretch(state, true); }
void TriggerScanBufferOneByOne(benchmark::State& state) { scan_stretch(state, false); }

void field_inputs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"noise", "every"});
    for (int64_t noise : {150, 30})
        for (int64_t every : {600, 60}) b->Args({noise, every});
    b->Unit(benchmark::kMillisecond)->UseManualTime();
}
BENCHMARK(TriggerScanBuffer)->Apply(field_inputs);
BENCHMARK(TriggerScanBufferOneByOne)->Apply(field_inputs);

// t_detect on each new buffer: the scans plus expiry, the network decision and
// the trigger marks.
void TriggerDetect(benchmark::State& state) {
    const auto channels = static_cast<int>(state.range(0));
    bench::session_rig rig({.channels = channels});
    rig.settle();
    for (auto _ : state) {
        state.PauseTiming();
        bench::session_rig::next_buffer();
        state.ResumeTiming();
        benchmark::DoNotOptimize(t_detect());
    }
    state.SetItemsProcessed(state.iterations() * channels * 256);
}
BENCHMARK(TriggerDetect)->Arg(16)->Arg(128)->Unit(benchmark::kMicrosecond);

// The continuation scan of a channel that still rings (the test stops after
// the continuation count): its block a second after its P; and of one gone
// quiet (a ratio at every sample): its block before the first quake.
void TriggerScanContinuation(benchmark::State& state) {
    const bool ringing = state.range(0) != 0;
    bench::session_rig rig({.channels = 128});
    const kept_stretch stretch({}, 128);
    const bench::field_stretch& field = bench::stretch_of({}, 128);
    const double first_p = field.arrivals.front().p_time - bench::field_start;
    const int quiet_buffer = static_cast<int>(first_p * 100.0) / stretch.per_channel - 2;
    const int block = ringing ? static_cast<int>((first_p + 1.0) * 100.0) / stretch.per_channel : quiet_buffer;
    channel_trigger_entry* entry = t_find_channel(field.arrivals.front().channel);
    for (int b = 0; b <= quiet_buffer; ++b) t_scan_channel(entry, stretch.block(b, entry->channel), stretch.per_channel, zero_code);
    entry->record.lta_at_trigger = entry->record.lta;
    const int16_t* samples = stretch.block(block, entry->channel);
    for (auto _ : state) benchmark::DoNotOptimize(t_scan_continuation(entry, samples, stretch.per_channel, zero_code));
    state.SetItemsProcessed(state.iterations() * stretch.per_channel);
}
BENCHMARK(TriggerScanContinuation)->ArgName("ringing")->Arg(1)->Arg(0);

// ---- demultiplexing ----

// The whole take-in of one buffer: the board's completion and copy into the
// program's blocks, the demultiplexing copy and the store write.
void DmGetNewBuffer(benchmark::State& state) {
    bench::session_rig rig({.channels = static_cast<int>(state.range(0))});
    rig.settle();
    for (auto _ : state) dm_get_new_buffer();
    state.SetBytesProcessed(state.iterations() * rig.aggregate_bytes());
}
BENCHMARK(DmGetNewBuffer)->Arg(16)->Arg(128)->Unit(benchmark::kMicrosecond);

// A source and a destination of `bytes` each in one page-aligned block, the
// destination `distance` bytes (modulo 4096) past a page boundary from the
// source, so that a copy and memcpy of the same bytes meet the same placement.
class copy_pair {
public:
    copy_pair(size_t bytes, size_t distance)
        : span_((bytes + 4095) / 4096 * 4096), base_(static_cast<char*>(std::aligned_alloc(4096, 2 * span_ + 4096))) {
        std::memset(base_, 1, 2 * span_ + 4096);
        to_ = base_ + span_ + distance;
    }
    ~copy_pair() { std::free(base_); }
    copy_pair(const copy_pair&) = delete;
    copy_pair& operator=(const copy_pair&) = delete;
    char* from() const { return base_; }
    char* to() const { return to_; }

private:
    size_t span_;
    char* base_;
    char* to_;
};

// The copy over memcpy of the same bytes between the same two buffers, timed
// batch by batch in turn, so that both meet the same cache state and the
// same load of a shared machine: the median of the batches' ratios.
double demultiplex_over_memcpy(const int16_t* source, int16_t* destination, uint16_t samples, uint16_t channels) {
    constexpr int rounds = 101;
    constexpr int batch = 64;
    std::vector<double> ratios;
    for (int r = 0; r < rounds; ++r) {
        const double start = thread_cpu_seconds();
        for (int i = 0; i < batch; ++i) {
            std::memcpy(destination, source, samples * sizeof(int16_t));
            benchmark::ClobberMemory();
        }
        const double copied = thread_cpu_seconds();
        for (int i = 0; i < batch; ++i) {
            dm_demultiplex(source, destination, samples, channels);
            benchmark::ClobberMemory();
        }
        ratios.push_back((thread_cpu_seconds() - copied) / (copied - start));
    }
    std::nth_element(ratios.begin(), ratios.begin() + rounds / 2, ratios.end());
    return ratios[rounds / 2];
}

// The demultiplexing copy alone: one board block of 16384 samples, scans of
// `channels` codes, into channel-major order, placed as Memcpy/32768/2048;
// over_memcpy compares it with memcpy of the same bytes (above).
void DmDemultiplex(benchmark::State& state) {
    const auto channels = static_cast<uint16_t>(state.range(0));
    constexpr uint16_t samples = 16384;
    const copy_pair pair(samples * sizeof(int16_t), 2048);
    auto* source = reinterpret_cast<int16_t*>(pair.from());
    auto* destination = reinterpret_cast<int16_t*>(pair.to());
    for (uint16_t i = 0; i < samples; ++i) source[i] = static_cast<int16_t>(i * 7);
    for (auto _ : state) {
        dm_demultiplex(source, destination, samples, channels);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * samples * 2);
    state.counters["over_memcpy"] = demultiplex_over_memcpy(source, destination, samples, channels);
}
BENCHMARK(DmDemultiplex)->Arg(16)->Arg(128);

// The board's side of it alone: completion, ALCB copies and release.
void BoardTakeBuffer(benchmark::State& state) {
    bench::session_rig rig({.channels = static_cast<int>(state.range(0))});
    rig.settle();
    for (auto _ : state) {
        dt_take_buffer();
        for (data_buffer* b = dt_next_block(); b != nullptr; b = dt_next_block()) benchmark::DoNotOptimize(b->data);
    }
    state.SetBytesProcessed(state.iterations() * rig.aggregate_bytes());
}
BENCHMARK(BoardTakeBuffer)->Arg(16)->Arg(128)->Unit(benchmark::kMicrosecond);

// memcpy of the same bytes: what a copy of one buffer costs at best, with the
// destination 2048 bytes past a page boundary from the source. The second
// argument is that distance modulo 4096; at 16, as two blocks of 4-KB multiples
// that malloc hands out one after the other lie, this machine's memcpy can be
// many times slower, which the store and board copies may meet as well.
void Memcpy(benchmark::State& state) {
    const auto bytes = static_cast<size_t>(state.range(0));
    const copy_pair pair(bytes, static_cast<size_t>(state.range(1)));
    for (auto _ : state) {
        std::memcpy(pair.to(), pair.from(), bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(Memcpy)->Args({16 * 512, 2048})->Args({32768, 2048})->Args({128 * 512, 2048})->Args({128 * 512, 16});

// ---- memory store ----

// A heap of `bytes`, written or read whole in the 32-KB pieces the program
// moves (a store count is 16 bits).
void store_transfer(benchmark::State& state, bool write) {
    const auto bytes = static_cast<uint32_t>(state.range(0));
    stor_terminate();
    stor_area areas[2] = {};
    areas[0].kind = 2;
    areas[0].low_limit = 64;
    areas[0].high_limit = -33;
    uint32_t handle = 0;
    if (stor_initialize(16, areas) != 0 || stor_new_heap(&handle) != 0 || stor_set_size(handle, bytes) != 0) {
        state.SkipWithError("the store cannot be set up");
        return;
    }
    // The program's side 2048 bytes past a page boundary, clear of the
    // near-aliasing distance the memcpy benchmark shows.
    auto* block = static_cast<char*>(std::aligned_alloc(4096, bytes + 8192));
    char* memory = block + 2048;
    std::memset(memory, 3, bytes);
    constexpr uint32_t piece = 32768;
    for (auto _ : state) {
        for (uint32_t offset = 0; offset < bytes; offset += piece) {
            const auto count = static_cast<uint16_t>(std::min(piece, bytes - offset));
            benchmark::DoNotOptimize(write ? stor_write(handle, memory + offset, offset, count)
                                           : stor_read(handle, offset, memory + offset, count));
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    std::free(block);
    stor_terminate();
}
void StoreWrite(benchmark::State& state) { store_transfer(state, true); }
void StoreRead(benchmark::State& state) { store_transfer(state, false); }
BENCHMARK(StoreWrite)->Arg(16 * 512)->Arg(128 * 512);
BENCHMARK(StoreRead)->Arg(16 * 512)->Arg(128 * 512);

// ---- walkers ----

// From the oldest kept buffer to the newest over a full pre-event queue whose
// older buffers are all stored: each step to one of them reads it back from
// the store into the memory the step before held.
void WalkPreEventQueue(benchmark::State& state) {
    bench::session_rig rig({.channels = static_cast<int>(state.range(0))});
    rig.settle();
    int64_t walked = 0;
    for (auto _ : state)
        for (data_buffer* b = dm_first_buffer(); b != nullptr; b = dm_next_buffer()) {
            benchmark::DoNotOptimize(b->data);
            ++walked;
        }
    state.SetItemsProcessed(walked);
    state.counters["kept_buffers"] = dm_buffer_count();
}
BENCHMARK(WalkPreEventQueue)->Arg(16)->Arg(128)->Unit(benchmark::kMicrosecond);

// ---- display ----

// One full redraw of 32 traces of 512 points on new data: the history moves
// on, the samples are rescaled and every column is erased and drawn again.
void PlotBuffer(benchmark::State& state) {
    bench::session_rig rig({.channels = 128});
    rig.settle();
    s_plot_buffer(0);
    for (auto _ : state) {
        state.PauseTiming();
        bench::session_rig::next_buffer();
        state.ResumeTiming();
        s_plot_buffer(0);
    }
    state.SetItemsProcessed(state.iterations() * 32 * 512);
}
BENCHMARK(PlotBuffer)->Unit(benchmark::kMicrosecond);

// The trace primitive alone: 32 bands of 9 rows, each trace of 512 points
// replaced by the next, 256 points later, as the screen shows the first 32
// channels of the stretch at amplification 0 (a 12-bit code over 128 a row).
void Retrace32(benchmark::State& state) {
    constexpr int traces = 32, points = 512, step = 256, band = 9, first_row = 50, first_column = 126;
    const bench::field_stretch& field = bench::stretch_of({}, 128);
    const int windows = static_cast<int>(field.scans - points) / step + 1;
    std::vector<int16_t> rows(static_cast<size_t>(windows) * traces * points);
    for (int w = 0; w < windows; ++w)
        for (int t = 0; t < traces; ++t)
            for (int p = 0; p < points; ++p)
                rows[(static_cast<size_t>(w) * traces + t) * points + p] = static_cast<int16_t>(
                    (field.codes[(static_cast<size_t>(w) * step + p) * field.channels + t] - zero_code) / 128);
    int window = 0;
    for (auto _ : state) {
        const int next = (window + 1) % windows;
        const int16_t* old_values = rows.data() + static_cast<size_t>(window) * traces * points;
        const int16_t* new_values = rows.data() + static_cast<size_t>(next) * traces * points;
        for (int t = 0; t < traces; ++t)
            v_retrace(first_row + band / 2 + t * band, first_column, old_values + t * points, new_values + t * points,
                      points);
        window = next;
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * traces * points);
}
BENCHMARK(Retrace32)->Unit(benchmark::kMicrosecond);

// ---- spectral monitor ----

// One pass of sp_monitor with calibration recording on: eight spectra, each
// from the two oldest kept buffers, both read back from the store.
void SpectralPass(benchmark::State& state) {
    bench::session_rig rig({.channels = static_cast<int>(state.range(0)), .calibration_recording = true});
    rig.settle();
    for (int i = 0; i < 100; ++i) sp_monitor();  // past the detectors' warm-up
    for (auto _ : state) benchmark::DoNotOptimize(sp_monitor());
    state.SetItemsProcessed(state.iterations() * spectral_channels);
}
BENCHMARK(SpectralPass)->Arg(16)->Arg(128)->Unit(benchmark::kMicrosecond);

// ---- event file ----

// f_record action 2: the cycle's new buffers appended to an open event file
// (open, seek to the end, one write per buffer, close, free-space check). The
// file goes back to its header now and then so that it stays small.
void EventAppend(benchmark::State& state) {
    bench::session_rig rig({.channels = static_cast<int>(state.range(0))});
    rig.settle();
    f_record(record_open, 'e');
    char path[4096];
    if (!dos_host_path(f_current_file_name(), path, sizeof path)) {
        state.SkipWithError("no host path for the event file");
        return;
    }
    FILE* probe = std::fopen(path, "rb");
    if (probe == nullptr) {
        state.SkipWithError("the event file was not written");
        return;
    }
    std::fseek(probe, 0, SEEK_END);
    const long opened_size = std::ftell(probe);
    std::fclose(probe);
    int64_t appended = 0;
    for (auto _ : state) {
        f_record(record_append, 'e');
        if (++appended % 256 == 0) {
            state.PauseTiming();
            if (truncate(path, opened_size) != 0) state.SkipWithError("cannot truncate the event file");
            state.ResumeTiming();
        }
    }
    state.SetBytesProcessed(state.iterations() * rig.aggregate_bytes());
}
BENCHMARK(EventAppend)->Arg(16)->Arg(128)->Unit(benchmark::kMicrosecond);

}  // namespace

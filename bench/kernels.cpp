// The hot paths of one acquisition cycle, each on the state the program's own
// start-up builds (see rig.h): the trigger scans, the demultiplexing copy with
// the board's side and plain memcpy beside it, the memory store, the walkers
// over a full pre-event queue, the waveform redraw, the spectral pass and the
// event-file append.
#include <benchmark/benchmark.h>
#include <unistd.h>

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

constexpr int block_samples = 256;  // ChannelBlocksize
constexpr int16_t zero_code = 2048;  // of the background's 12-bit offset-binary board

// Channel c's block of the background signal, `amplitude` peak counts.
std::vector<int16_t> channel_block(int channel, double amplitude) {
    std::vector<int16_t> block(block_samples);
    for (int s = 0; s < block_samples; ++s) block[s] = bench::background_code(channel, s, amplitude);
    return block;
}

// ---- trigger ----

// One channel's block of quiet background: the common case, an untriggered
// channel that tests sta / lta at every sample.
void TriggerScanChannel(benchmark::State& state) {
    bench::session_rig rig({.channels = 16});
    channel_trigger_entry* entry = t_first_channel();
    const std::vector<int16_t> block = channel_block(0, 30.0);
    for (int i = 0; i < 64; ++i) t_scan_channel(entry, block.data(), block_samples, zero_code);
    for (auto _ : state) benchmark::DoNotOptimize(t_scan_channel(entry, block.data(), block_samples, zero_code));
    state.SetItemsProcessed(state.iterations() * block_samples);
}
BENCHMARK(TriggerScanChannel);

// Every channel of a channel-major buffer of quiet background, scanned as
// t_detect scans it: eight channels at a time in step (TriggerScanBuffer), and
// one channel after the other in the straightforward form beside it.
struct channel_major_buffer {
    explicit channel_major_buffer(int channels) {
        for (int c = 0; c < channels; ++c) {
            const std::vector<int16_t> block = channel_block(c, 30.0);
            samples.insert(samples.end(), block.begin(), block.end());
        }
        for (channel_trigger_entry* e = t_first_channel(); e != nullptr; e = t_next_channel()) entries.push_back(e);
    }
    const int16_t* block_of(const channel_trigger_entry* e) const { return samples.data() + e->channel * block_samples; }
    std::vector<int16_t> samples;
    std::vector<channel_trigger_entry*> entries;
};

void TriggerScanBuffer(benchmark::State& state) {
    const auto channels = static_cast<int>(state.range(0));
    bench::session_rig rig({.channels = channels});
    const channel_major_buffer buffer(channels);
    auto scan_all = [&] {
        int16_t triggered[8];
        int16_t indices[8];
        int16_t any = 0;
        for (size_t first = 0; first + 8 <= buffer.entries.size(); first += 8) {
            const int16_t* blocks[8];
            for (size_t k = 0; k < 8; ++k) blocks[k] = buffer.block_of(buffer.entries[first + k]);
            t_scan_channels8(&buffer.entries[first], blocks, block_samples, zero_code, triggered, indices);
            for (int16_t t : triggered) any = static_cast<int16_t>(any | t);
        }
        return any;
    };
    for (int i = 0; i < 64; ++i) scan_all();
    for (auto _ : state) benchmark::DoNotOptimize(scan_all());
    state.SetItemsProcessed(state.iterations() * channels * block_samples);
}
BENCHMARK(TriggerScanBuffer)->Arg(128)->Unit(benchmark::kMicrosecond);

void TriggerScanBufferOneByOne(benchmark::State& state) {
    const auto channels = static_cast<int>(state.range(0));
    bench::session_rig rig({.channels = channels});
    const channel_major_buffer buffer(channels);
    auto scan_all = [&] {
        int16_t triggered = 0;
        for (channel_trigger_entry* e : buffer.entries)
            triggered =
                static_cast<int16_t>(triggered + t_scan_channel(e, buffer.block_of(e), block_samples, zero_code));
        return triggered;
    };
    for (int i = 0; i < 64; ++i) scan_all();
    for (auto _ : state) benchmark::DoNotOptimize(scan_all());
    state.SetItemsProcessed(state.iterations() * channels * block_samples);
}
BENCHMARK(TriggerScanBufferOneByOne)->Arg(128)->Unit(benchmark::kMicrosecond);

// t_detect on the newest buffer: the scans plus expiry and the trigger marks.
void TriggerDetect(benchmark::State& state) {
    const auto channels = static_cast<int>(state.range(0));
    bench::session_rig rig({.channels = channels});
    rig.settle();
    for (auto _ : state) benchmark::DoNotOptimize(t_detect());
    state.SetItemsProcessed(state.iterations() * channels * block_samples);
}
BENCHMARK(TriggerDetect)->Arg(16)->Arg(128)->Unit(benchmark::kMicrosecond);

// The continuation scan of a channel that still rings (the test stops after
// the continuation count) and of one gone quiet (a ratio at every sample).
void TriggerScanContinuation(benchmark::State& state) {
    const bool ringing = state.range(0) != 0;
    bench::session_rig rig({.channels = 16});
    channel_trigger_entry* entry = t_first_channel();
    const std::vector<int16_t> block = channel_block(0, ringing ? 1500.0 : 30.0);
    for (int i = 0; i < 64; ++i) t_scan_continuation(entry, block.data(), block_samples, zero_code);
    entry->record.lta_at_trigger = 36;  // a trigger out of the quiet background
    for (auto _ : state) benchmark::DoNotOptimize(t_scan_continuation(entry, block.data(), block_samples, zero_code));
    state.SetItemsProcessed(state.iterations() * block_samples);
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

// The demultiplexing copy alone: one board block of 16384 samples, scans of
// `channels` codes, into channel-major order.
void DmDemultiplex(benchmark::State& state) {
    const auto channels = static_cast<uint16_t>(state.range(0));
    constexpr uint16_t samples = 16384;
    std::vector<int16_t> source(samples);
    std::vector<int16_t> destination(samples);
    for (uint16_t i = 0; i < samples; ++i) source[i] = static_cast<int16_t>(i * 7);
    for (auto _ : state) {
        dm_demultiplex(source.data(), destination.data(), samples, channels);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * samples * 2);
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
    const auto distance = static_cast<size_t>(state.range(1));
    const size_t span = (bytes + 4095) / 4096 * 4096;
    auto* base = static_cast<char*>(std::aligned_alloc(4096, 2 * span + 4096));
    char* from = base;
    char* to = base + span + distance;
    std::memset(base, 1, 2 * span + 4096);
    for (auto _ : state) {
        std::memcpy(to, from, bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    std::free(base);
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
// A signal of 500 counts peak fills most of the 9 rows of each band.
void PlotBuffer(benchmark::State& state) {
    bench::session_rig rig({.channels = 128, .amplitude = 500.0});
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
// replaced by the other of two waves of about +-5 rows.
void Retrace32(benchmark::State& state) {
    constexpr int traces = 32, points = 512, band = 9, first_row = 50, first_column = 126;
    std::vector<int16_t> waves[2];
    for (int w = 0; w < 2; ++w)
        for (int t = 0; t < traces; ++t)
            for (int p = 0; p < points; ++p)
                waves[w].push_back(static_cast<int16_t>((bench::background_code(t, p + 17 * w, 4.0) - 2048)));
    int current = 0;
    for (auto _ : state) {
        const int16_t* old_values = waves[current].data();
        const int16_t* new_values = waves[1 - current].data();
        for (int t = 0; t < traces; ++t)
            v_retrace(first_row + band / 2 + t * band, first_column, old_values + t * points, new_values + t * points,
                      points);
        current = 1 - current;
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

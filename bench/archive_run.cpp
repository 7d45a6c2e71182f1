// What the continuous archive costs a whole run of 128 channels: the same hour
// of data in fast pacing without an output and with [archive], where the
// recorder waits for the archive whenever its ring is full, so the wall time
// holds all of the archive's work. Counters: wall and CPU seconds of the
// run, its peak resident memory, and the archive's bytes on the disk.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "whole_run.h"

namespace {

void WholeRunArchive(benchmark::State& state) {
    const bool archived = state.range(0) != 0;
    bench::whole_run_options options;
    options.channels = 128;
    options.data_seconds = 3600.0;
    options.keep = archived;
    if (archived) options.platform_extra = "[archive]\ndirectory = archive\n";
    const bench::whole_run_tools tools{QUAKREC_BINARY, QUAKREC_STATIONS_TOOL, QUAKREC_DEMO_DIR, "", ""};
    for (auto _ : state) {
        const bench::whole_run_result r = bench::run_whole_session(tools, options);
        if (!r.ok) {
            state.SkipWithError(r.failure.c_str());
            return;
        }
        state.SetIterationTime(r.wall_seconds);
        state.counters["cpu_s"] = r.cpu_seconds();
        state.counters["peak_MB"] = r.peak_rss_mb;
        state.counters["x_realtime"] = r.times_real_time();
        if (!r.directory.empty()) {
            std::uintmax_t bytes = 0;
            for (const auto& f : std::filesystem::recursive_directory_iterator(r.directory + "/archive"))
                if (f.is_regular_file()) bytes += f.file_size();
            state.counters["archive_MB"] = static_cast<double>(bytes) / 1e6;
            std::filesystem::remove_all(r.directory);
        }
    }
    state.SetLabel(archived ? "128 channels, 1 h, archive" : "128 channels, 1 h");
}
BENCHMARK(WholeRunArchive)->ArgName("archive")->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

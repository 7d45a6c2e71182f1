// What a refined origin costs one event: the re-picking of every channel and
// the two iterative locations (tools/export/refined_origin.h), on an event file
// the quakrec binary recorded from the field input, in the half-space and in a
// four-layer crust. It runs on the outputs' thread when the file has closed,
// never in the acquisition cycle; this is the work that thread takes per event.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "event_data.h"
#include "refined_origin.h"
#include "whole_run.h"

namespace {

// The largest event of a 20-minute run of n channels, recorded once per n.
const qkexport::event_data* recorded_event(int channels, std::string* failure) {
    static std::map<int, qkexport::event_data> events;
    if (auto it = events.find(channels); it != events.end()) return &it->second;
    bench::whole_run_options options;
    options.channels = channels;
    options.data_seconds = 1200.0;
    options.keep = true;
    const bench::whole_run_tools tools{QUAKREC_BINARY, QUAKREC_STATIONS_TOOL, QUAKREC_DEMO_DIR, "", ""};
    const bench::whole_run_result r = bench::run_whole_session(tools, options);
    if (!r.ok) {
        *failure = r.failure;
        return nullptr;
    }
    // The event with the most arrivals: the noise can declare small ones of its own.
    std::optional<qkexport::event_data> best;
    for (const auto& f : std::filesystem::directory_iterator(r.directory)) {
        if (f.path().extension().string().rfind(".WV", 0) != 0) continue;
        qkexport::event_data event = qkexport::load_event(f.path().string());
        if (!best || event.arrivals.size() > best->arrivals.size()) best = std::move(event);
    }
    std::filesystem::remove_all(r.directory);
    if (!best) {
        *failure = "the run recorded no event";
        return nullptr;
    }
    qkexport::event_data event = std::move(*best);
    return &events.emplace(channels, std::move(event)).first->second;
}

void RefinedOrigin(benchmark::State& state) {
    std::string failure;
    const qkexport::event_data* event = recorded_event(static_cast<int>(state.range(0)), &failure);
    if (event == nullptr) {
        state.SkipWithError(failure.c_str());
        return;
    }
    qkexport::refine_options options;
    if (state.range(1) != 0) options.model.layers = {{0.0, 5.5}, {4.0, 6.1}, {20.0, 6.7}, {35.0, 8.0}};
    int onsets = 0;
    for (auto _ : state) {
        const qkexport::refined_origin origin = qkexport::refine_event(*event, options);
        onsets = static_cast<int>(origin.picks.size());
        benchmark::DoNotOptimize(origin.latitude);
    }
    state.counters["onsets"] = onsets;
    state.counters["arrivals"] = static_cast<double>(event->arrivals.size());
    state.SetLabel(std::to_string(event->channels.size()) + " channels, " +
                   (state.range(1) != 0 ? "4 layers" : "half-space"));
}
BENCHMARK(RefinedOrigin)->ArgNames({"channels", "layers"})->Args({16, 0})->Args({16, 1})->Unit(benchmark::kMillisecond);

}  // namespace

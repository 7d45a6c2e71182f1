// quakrec-bench: every kernel benchmark, the whole runs of the program, a live
// run and a day's replay of real recordings, then one table of them all (text
// and JSON).
//
//   quakrec-bench [Google Benchmark flags] [--results=DIR] [--label=TEXT]
//                 [--no-kernels] [--no-whole-runs] [--hours=H] [--replay-hours=H] [--archive-days=D]
//                 [--keep-runs] [--quakrec=PROGRAM] [--stations-tool=PROGRAM]
//                 [--demo=DIR] [--westmorland=DIR] [--recordings=DIR]
//
// --results writes DIR/latest.txt and DIR/latest.json. Kernels run three
// repetitions and report the median unless the Benchmark flags say otherwise.
// The whole runs are the synthetic ones of --hours (6) and the replay of
// --replay-hours (24; 0 leaves it out), which writes its miniSEED (about 2 GB
// for a day of 128 channels) into the session directory under TMPDIR. The
// archive's memory is measured over two runs of --archive-days (7; 0 leaves
// them out) of 128 channels, without and with [archive] (keep_days = 1, so
// that at most two days of it, about 2 GB, are on the disk).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "report.h"
#include "whole_run.h"

#ifndef QUAKREC_BINARY
#define QUAKREC_BINARY "quakrec"
#endif
#ifndef QUAKREC_STATIONS_TOOL
#define QUAKREC_STATIONS_TOOL "quakrec-stations"
#endif
#ifndef QUAKREC_DEMO_DIR
#define QUAKREC_DEMO_DIR "examples/demo"
#endif
#ifndef QUAKREC_WESTMORLAND_DIR
#define QUAKREC_WESTMORLAND_DIR "examples/westmorland"
#endif
#ifndef QUAKREC_RECORDINGS_DIR
#define QUAKREC_RECORDINGS_DIR "../shared/data/westmorland-2020"
#endif

namespace {

// The live run: a minute of the field input in realtime pacing, with an
// earthquake half-way through it.
constexpr double live_seconds = 60.0;
constexpr bench::field_input live_input{150.0, 60.0};

// Shows the runs as the console reporter does and keeps the figure of each
// benchmark: its median when it was repeated, else its only run.
class collecting_reporter : public benchmark::ConsoleReporter {
public:
    explicit collecting_reporter(std::vector<bench::kernel_figure>& figures) : figures_(figures) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const bool repeated = run.run_type == Run::RT_Aggregate;
            if (repeated && run.aggregate_name != "median") continue;
            if (!repeated && run.repetitions > 1) continue;
            bench::kernel_figure k;
            k.name = run.run_name.str();
            k.label = run.report_label;
            // CPU time, which the other processes of a shared machine leave
            // alone; a kernel that times itself (manual time) does so in CPU
            // time, but for the archive's whole runs, which give their wall
            // time (the recorder waits there for the archive).
            const bool manual = k.name.find("/manual_time") != std::string::npos;
            k.seconds = (manual ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime()) /
                        benchmark::GetTimeUnitMultiplier(run.time_unit);
            for (const auto& [name, counter] : run.counters) {
                if (name == "items_per_second")
                    k.items_per_second = counter;
                else if (name == "bytes_per_second")
                    k.bytes_per_second = counter;
                else
                    k.counters[name] = counter;
            }
            figures_.push_back(k);
        }
    }

private:
    std::vector<bench::kernel_figure>& figures_;
};

bool take_value(const std::string& arg, const char* name, std::string& value) {
    const std::string prefix = std::string(name) + "=";
    if (arg.rfind(prefix, 0) != 0) return false;
    value = arg.substr(prefix.size());
    return true;
}

bool write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    return static_cast<bool>(out);
}

int usage(const char* program) {
    std::fprintf(stderr,
                 "usage: %s [benchmark flags] [--results=DIR] [--label=TEXT] [--no-kernels] [--no-whole-runs]\n"
                 "       [--hours=H] [--replay-hours=H] [--archive-days=D] [--keep-runs] [--quakrec=PROGRAM]\n"
                 "       [--stations-tool=PROGRAM]\n"
                 "       [--demo=DIR] [--westmorland=DIR] [--recordings=DIR]\n",
                 program);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> defaults = {"--benchmark_repetitions=3", "--benchmark_report_aggregates_only=true"};
    std::vector<char*> args = {argv[0]};
    for (std::string& d : defaults) args.push_back(d.data());
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());

    std::string results, label, hours_text;
    bool kernels = true, whole_runs = true, keep = false;
    double hours = 6.0, replay_hours = 24.0, archive_days = 7.0;
    bench::whole_run_tools tools{QUAKREC_BINARY, QUAKREC_STATIONS_TOOL, QUAKREC_DEMO_DIR, QUAKREC_WESTMORLAND_DIR,
                                 QUAKREC_RECORDINGS_DIR};
    for (int i = 1; i < count; ++i) {
        const std::string arg = args[static_cast<size_t>(i)];
        if (take_value(arg, "--results", results) || take_value(arg, "--label", label) ||
            take_value(arg, "--quakrec", tools.quakrec) || take_value(arg, "--stations-tool", tools.stations_tool) ||
            take_value(arg, "--demo", tools.demo) || take_value(arg, "--westmorland", tools.westmorland) ||
            take_value(arg, "--recordings", tools.recordings))
            continue;
        if (take_value(arg, "--hours", hours_text)) {
            char* end = nullptr;
            hours = std::strtod(hours_text.c_str(), &end);
            if (end == hours_text.c_str() || *end != '\0' || !(hours > 0.0)) return usage(argv[0]);
        } else if (take_value(arg, "--replay-hours", hours_text)) {
            char* end = nullptr;
            replay_hours = std::strtod(hours_text.c_str(), &end);
            if (end == hours_text.c_str() || *end != '\0' || !(replay_hours >= 0.0)) return usage(argv[0]);
        } else if (take_value(arg, "--archive-days", hours_text)) {
            char* end = nullptr;
            archive_days = std::strtod(hours_text.c_str(), &end);
            if (end == hours_text.c_str() || *end != '\0' || !(archive_days >= 0.0)) return usage(argv[0]);
        } else if (arg == "--no-kernels") {
            kernels = false;
        } else if (arg == "--no-whole-runs") {
            whole_runs = false;
        } else if (arg == "--keep-runs") {
            keep = true;
        } else {
            return usage(argv[0]);
        }
    }

    bench::report r;
    r.machine = bench::describe_machine(label);
    // The whole runs go first: the peak memory of a child counts what this
    // process held when it forked, little before the kernels make their input.
    if (whole_runs) {
        for (int channels : {128, 16}) {
            std::fprintf(stderr, "whole runs: %d channels, %.1f h of data, median of three ...\n", channels, hours);
            bench::whole_run_options o;
            o.channels = channels;
            o.data_seconds = hours * 3600.0;
            o.keep = keep;
            r.runs.push_back(bench::median_whole_session(tools, o, 3));
            if (keep) std::fprintf(stderr, "  kept in %s\n", r.runs.back().directory.c_str());
        }
        std::fprintf(stderr, "live run: 128 channels, %.0f s of data in realtime pacing ...\n", live_seconds);
        bench::whole_run_options o;
        o.channels = 128;
        o.data_seconds = live_seconds;
        o.realtime = true;
        o.input = live_input;
        r.live = bench::run_whole_session(tools, o);
        if (replay_hours > 0.0) {
            std::fprintf(stderr, "replay: 128 channels, %.1f h of recordings ...\n", replay_hours);
            bench::replay_run_options replay;
            replay.data_seconds = replay_hours * 3600.0;
            replay.keep = keep;
            r.replay = bench::run_replay_session(tools, replay);
            if (keep) std::fprintf(stderr, "  kept in %s\n", r.replay->directory.c_str());
        }
        if (archive_days > 0.0) {
            std::fprintf(stderr, "archive's memory: 128 channels, %.1f days of data, without and with it ...\n",
                         archive_days);
            bench::whole_run_options week;
            week.channels = 128;
            week.data_seconds = archive_days * 86400.0;
            week.input = bench::archive_week_input;
            week.keep = keep;
            bench::archive_memory m;
            m.without = bench::run_whole_session(tools, week);
            week.platform_extra = "[archive]\ndirectory = archive\nkeep_days = 1\n";
            m.with = bench::run_whole_session(tools, week);
            r.archive_week = m;
        }
    }

    if (kernels) {
        collecting_reporter reporter(r.kernels);
        benchmark::RunSpecifiedBenchmarks(&reporter);
        benchmark::Shutdown();
    }

    const std::string text = bench::format_text(r);
    std::printf("\n%s", text.c_str());
    if (!results.empty()) {
        std::error_code ignored;
        std::filesystem::create_directories(results, ignored);
        const std::filesystem::path dir = results;
        if (!write_file(dir / "latest.txt", text) || !write_file(dir / "latest.json", bench::format_json(r))) {
            std::fprintf(stderr, "cannot write the table into %s\n", results.c_str());
            return 1;
        }
        std::fprintf(stderr, "table written to %s/latest.txt and latest.json\n", results.c_str());
    }
    bool all_ran = !r.live || r.live->ok;
    for (const bench::whole_run_result& w : r.runs) all_ran = all_ran && w.ok;
    if (r.replay) all_ran = all_ran && r.replay->ok;
    if (r.archive_week) all_ran = all_ran && r.archive_week->without.ok && r.archive_week->with.ok;
    return all_ran ? 0 : 1;
}

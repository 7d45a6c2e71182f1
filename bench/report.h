#pragma once
// The table of one benchmark run, as text and as JSON: the machine, the build,
// every kernel, the whole runs, the live run and the replay, and each target with
// whether it was met, so that two runs can be set side by side.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "whole_run.h"

namespace bench {

struct kernel_figure {
    std::string name;              // as Google Benchmark names it, e.g. "DmGetNewBuffer/128"
    std::string label;
    double seconds = 0.0;          // CPU time per iteration
    double items_per_second = 0.0; // samples, points, buffers or channels, as the kernel counts them
    double bytes_per_second = 0.0;
    std::map<std::string, double> counters;  // the kernel's own, as "identical"
};

struct machine_facts {
    std::string cpu_model;
    int cores = 0;
    std::string build_type;
    std::string compiler;
    std::string flags;
    std::string date;    // UTC
    std::string label;   // what the caller says this run is (a revision, say)
};

// Two long runs of the same data, without and with the continuous archive:
// what the archive adds to the recorder's peak memory. Their input has a quake
// an hour, so that their event files stay a few hundred MB.
constexpr field_input archive_week_input{150.0, 3600.0};
struct archive_memory {
    whole_run_result without;
    whole_run_result with;
};

struct report {
    machine_facts machine;
    std::vector<kernel_figure> kernels;
    std::vector<whole_run_result> runs;
    std::optional<whole_run_result> live;    // realtime pacing
    std::optional<whole_run_result> replay;  // 24 h of 128 channels replayed from miniSEED
    std::optional<archive_memory> archive_week;  // 7 days of 128 channels
};

machine_facts describe_machine(const std::string& label);
std::string format_text(const report& r);
std::string format_json(const report& r);

}  // namespace bench

/*
 * Turns the collected figures of a benchmark session into a text table and a JSON document.
 * describe_machine fills in the facts about the machine and the build; format_text and format_json
 * each walk the finished report and call targets_of, so both judge the same goals by the same
 * rules. Kernels are looked up by their exact benchmark name, so renaming a benchmark or its
 * arguments silently drops the targets that rest on it. Nothing here changes the report or keeps
 * state between calls.
 */
#include "report.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#ifndef QUAKREC_BUILD_TYPE
#define QUAKREC_BUILD_TYPE "unknown"
#endif
#ifndef QUAKREC_CXX_FLAGS
#define QUAKREC_CXX_FLAGS ""
#endif

namespace bench {

namespace {

// The targets. Where a target can compare two figures of the same run it
// does, since those hold from run to run on a shared machine; the absolute
// figure stands beside it.
constexpr double target_scan_over_one_by_one = 5.0;
// Except for the redraw share, the goal texts in targets_of are typed out by hand, so a changed
// limit here needs its text changed there as well.
constexpr double target_demultiplex_over_memcpy = 2.0;
constexpr double redraw_share_before = 0.229;  // of the whole run, as this table gave it before the redraw was made cheaper
// Comes to 0.1145. The goal is printed without decimals, as 11 %, but compared unrounded, so a
// share of 11.4 % still counts as met.
constexpr double target_redraw_share = redraw_share_before / 2.0;
constexpr double target_run_over_kernels = 4.0;
// Data time over CPU time: for 6 h of data, 21600 s, this limit leaves 1.08 s of CPU, and the one
// below leaves 2.16 s.
constexpr double target_recorder_times_real_time = 20000.0;
constexpr double target_times_real_time = 10000.0;
constexpr double target_peak_rss_mb = 16.0;
// A fraction of one core, not a percentage: a run of 60 s wall time may use just under 0.18 s of
// CPU.
constexpr double target_live_share = 0.003;
constexpr double target_replay_peak_rss_mb = 24.0;
constexpr double target_archive_added_mb = 2.0;

// The whole runs' input, and the kernels that measure the same.
constexpr field_input run_input{};
constexpr int run_channels = 128;
// 256 samples at 100 per second. targets_of divides the data time by this to get the number of
// redraws in a run, so it has to follow the cycle length of the recorder.
constexpr double buffer_seconds = 2.56;  // a 128-channel cycle: 256 samples per channel

// Formats one double. The format must hold exactly one floating-point conversion, and a result
// over 63 characters is cut.
std::string printed(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// 1.52 G, 730 M, 12.3 k ...
std::string scaled(double value) {
    // Each prefix carries its own space, so a caller can append a unit directly: 1.52e9 with B
    // gives 1.52 GB. Values beyond T keep that prefix and simply grow longer.
    const char* prefixes[] = {"", " k", " M", " G", " T"};
    int p = 0;
    while (std::fabs(value) >= 1000.0 && p < 4) {
        value /= 1000.0;
        ++p;
    }
    // The choice of decimals keeps about three significant digits: 12345 is divided once to 12.345
    // and prints as 12.3 k, while 730 stays undivided and prints as 730.
    return printed(value >= 100.0 ? "%.0f" : value >= 10.0 ? "%.1f" : "%.2f", value) + prefixes[p];
}

// Picks the largest unit that leaves at least one whole unit, so 0.0025 s prints as 2.50 ms. Zero
// falls into the first case and prints as 0.0 ns.
std::string duration(double seconds) {
    if (seconds < 1e-6) return printed("%.1f ns", seconds * 1e9);
    if (seconds < 1e-3) return printed("%.2f us", seconds * 1e6);
    if (seconds < 1.0) return printed("%.2f ms", seconds * 1e3);
    return printed("%.2f s", seconds);
}

// Returns the first exact match, or null when that kernel was not run or gave no figure. The
// pointer goes into r.kernels and holds only while that vector is unchanged.
const kernel_figure* find(const report& r, const std::string& name) {
    for (const kernel_figure& k : r.kernels)
        if (k.name == name) return &k;
    return nullptr;
}

// Skips failed runs, so a target never rests on the figures of a run that broke off; null then
// leaves out the targets that need it.
const whole_run_result* run_of(const report& r, int channels) {
    for (const whole_run_result& w : r.runs)
        if (w.channels == channels && w.ok) return &w;
    return nullptr;
}

// One line of the goals: measured and goal are ready-made text for the reader, while value is the
// bare number for the JSON. The verdict is taken from the unrounded value, not from the text.
struct target {
    std::string what;
    std::string measured;
    std::string goal;
    double value = 0.0;
    bool met = false;
};

// Rebuilds the argument part of a Google Benchmark name, such as /noise:150/every:600/manual_time
// for noise 150 and a quake every 600 s. Decimals are dropped, so the inputs need whole numbers to
// match.
std::string trigger_args(const field_input& input) {
    return "/noise:" + printed("%.0f", input.noise) + "/every:" + printed("%.0f", input.quake_every) + "/manual_time";
}

// Builds the goals that the report has figures for, in a fixed order. A missing kernel or a failed
// synthetic or live run leaves its lines out, whereas a failed full-day replay or archive
// comparison is listed as failed and not met.
std::vector<target> targets_of(const report& r) {
    std::vector<target> t;
    const field_input scan_inputs[] = {{150.0, 600.0}, {150.0, 60.0}, {30.0, 600.0}, {30.0, 60.0}};
    for (const field_input& input : scan_inputs) {
        // Over the one-by-one scan of the same buffers, timed in turn with it.
        const kernel_figure* in_step = find(r, "TriggerScanBuffer" + trigger_args(input));
        if (in_step == nullptr || in_step->counters.count("over_one_by_one") == 0) continue;
        const double ratio = in_step->counters.at("over_one_by_one");
        // A missing counter counts as a difference, so a speed-up is accepted only when the
        // benchmark confirmed equal results. A ratio of 6 with differing results is still not met.
        const auto identical = in_step->counters.find("identical");
        const bool same = identical != in_step->counters.end() && identical->second == 1.0;
        t.push_back({"trigger scan, 8 channels in step over 1 at a time, " + describe(input),
                     printed("%.1f x", ratio) + " (" + scaled(in_step->items_per_second) + "/s)" +
                         (same ? "" : ", results DIFFER"),
                     ">= 5 x, same results", ratio, same && ratio >= target_scan_over_one_by_one});
    }
    // Over memcpy of the same bytes, timed in turn with it (DmDemultiplex).
    const kernel_figure* demultiplex = find(r, "DmDemultiplex/128");
    if (demultiplex != nullptr && demultiplex->counters.count("over_memcpy") != 0) {
        const double ratio = demultiplex->counters.at("over_memcpy");
        t.push_back({"demultiplexing copy of a 128-channel block over memcpy of its 32 KB",
                     printed("%.2f x", ratio) + " (" + duration(demultiplex->seconds) + ")", "<= 2 x", ratio,
                     ratio <= target_demultiplex_over_memcpy});
    }
    const whole_run_result* w = run_of(r, run_channels);
    const kernel_figure* redraw = find(r, "PlotBuffer");
    if (w != nullptr && redraw != nullptr && w->cpu_seconds() > 0.0) {
        // Scales one redraw up to the whole run: 6 h of data make 21600 / 2.56 = 8437.5 redraws.
        // At 1 ms each they take 8.44 s, which is 8.4 % of a run that used 100 s of CPU.
        const double share = redraw->seconds * (w->data_seconds / buffer_seconds) / w->cpu_seconds();
        t.push_back({"full redraw of the waveform screen: share of the 128-channel whole run",
                     printed("%.1f %%", 100.0 * share) + " (" + duration(redraw->seconds) + ")",
                     "<= " + printed("%.0f %%", 100.0 * target_redraw_share), share, share <= target_redraw_share});
    }
    const kernel_figure* scan = find(r, "TriggerScanBuffer" + trigger_args(run_input));
    if (w != nullptr && scan != nullptr && demultiplex != nullptr && scan->items_per_second > 0.0) {
        // Both terms are seconds per sample: the scan gives samples per second, hence the inverse,
        // and the copy gives seconds per block of 16384 samples, hence the division. A changed
        // block size in the demultiplexing benchmark needs the divisor changed too.
        const double kernels = 1.0 / scan->items_per_second + demultiplex->seconds / 16384.0;
        const double per_sample = w->recorder_seconds() / w->samples();
        const double ratio = per_sample / kernels;
        t.push_back({"whole run, 128 channels: CPU per sample over trigger scan + demultiplexing copy",
                     printed("%.1f x", ratio) + " (" + printed("%.2f ns", per_sample * 1e9) + ")", "<= 4 x", ratio,
                     ratio <= target_run_over_kernels});
    }
    if (w != nullptr) {
        t.push_back({"whole run, 128 channels: times real time without the synthetic source",
                     printed("%.0f", w->recorder_times_real_time()), ">= 20000", w->recorder_times_real_time(),
                     w->recorder_times_real_time() >= target_recorder_times_real_time});
        t.push_back({"whole run, 128 channels: times real time with it", printed("%.0f", w->times_real_time()),
                     ">= 10000", w->times_real_time(), w->times_real_time() >= target_times_real_time});
        t.push_back({"whole run, 128 channels: peak resident memory", printed("%.1f MB", w->peak_rss_mb), "< 16 MB",
                     w->peak_rss_mb, w->peak_rss_mb < target_peak_rss_mb});
    }
    if (r.live && r.live->ok)
        t.push_back({"live run, 128 channels in realtime pacing: CPU over wall time",
                     printed("%.3f %%", 100.0 * r.live->share_of_core()), "< 0.3 %", r.live->share_of_core(),
                     r.live->share_of_core() < target_live_share});
    // Only a full day of 128 channels is held to this limit. A shorter replay, say 2 h, appears in
    // the table but gets no goal.
    if (r.replay && r.replay->channels == 128 && r.replay->data_seconds >= 86400.0) {
        if (r.replay->ok)
            t.push_back({"replay of 24 h of 128 channels: peak resident memory", printed("%.1f MB", r.replay->peak_rss_mb),
                         "< 24 MB", r.replay->peak_rss_mb, r.replay->peak_rss_mb < target_replay_peak_rss_mb});
        else
            t.push_back({"replay of 24 h of 128 channels: peak resident memory", "failed", "< 24 MB", 0.0, false});
    }
    if (r.archive_week) {
        const archive_memory& m = *r.archive_week;
        const std::string what = "archive over " + printed("%.0f", m.with.data_seconds / 86400.0) +
                                 " days of 128 channels: peak memory with it over without";
        if (m.without.ok && m.with.ok) {
            // The difference can be negative when the run with the archive peaked lower, which is
            // why the sign is printed: 13.8 MB against 12.5 MB shows as +1.3 MB. A negative
            // difference meets the goal.
            const double added = m.with.peak_rss_mb - m.without.peak_rss_mb;
            t.push_back({what, printed("%+.1f MB", added), "<= 2 MB", added, added <= target_archive_added_mb});
        } else {
            t.push_back({what, "failed", "<= 2 MB", 0.0, false});
        }
    }
    return t;
}

std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            // The cast matters where char is signed: a UTF-8 byte would be negative and wrongly
            // pass for a control character.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string json_number(double v) {
    // JSON has no way to write infinity or NaN, which a ratio over zero gives, so readers of these
    // numbers have to accept null.
    if (!std::isfinite(v)) return "null";
    // Six significant digits: 604800 stays whole, but 1234567 becomes 1.23457e+06.
    return printed("%.6g", v);
}

// Writes one run as a single-line object. The figures are written for a failed run as well, so a
// reader has to check ok first; the failure key exists only when ok is false.
std::string json_run(const whole_run_result& w) {
    std::ostringstream o;
    o << "{\"channels\": " << w.channels << ", \"ok\": " << (w.ok ? "true" : "false")
      << ", \"data_seconds\": " << json_number(w.data_seconds) << ", \"wall_seconds\": " << json_number(w.wall_seconds)
      << ", \"times_real_time\": " << json_number(w.times_real_time())
      << ", \"recorder_times_real_time\": " << json_number(w.recorder_times_real_time())
      << ", \"cpu_seconds\": " << json_number(w.cpu_seconds()) << ", \"user_seconds\": " << json_number(w.user_seconds)
      << ", \"system_seconds\": " << json_number(w.system_seconds)
      << ", \"source_seconds\": " << json_number(w.source_seconds)
      << ", \"share_of_core\": " << json_number(w.share_of_core())
      << ", \"peak_rss_mb\": " << json_number(w.peak_rss_mb) << ", \"exit_status\": " << w.exit_status
      << ", \"event_files\": " << w.event_files << ", \"calibration_files\": " << w.calibration_files
      << ", \"band_files\": " << w.band_files << ", \"input_mb\": " << json_number(w.input_mb);
    if (!w.ok) o << ", \"failure\": " << json_string(w.failure);
    o << "}";
    return o.str();
}

}  // namespace

// Reads the Linux processor list and the macros of the build. Where /proc/cpuinfo cannot be read
// the loop does not run, and the processor fields keep their initial values.
machine_facts describe_machine(const std::string& label) {
    machine_facts m;
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        // Every logical processor has a line of its own, so hardware threads are counted, while
        // the model is taken from the first entry that names one.
        if (line.rfind("processor", 0) == 0) ++m.cores;
        if (m.cpu_model.empty() && line.rfind("model name", 0) == 0) {
            const size_t colon = line.find(':');
            if (colon != std::string::npos) m.cpu_model = line.substr(line.find_first_not_of(' ', colon + 1));
        }
    }
    m.build_type = QUAKREC_BUILD_TYPE;
#if defined(__clang__)
    // Clang also defines __GNUC__, so it has to be tested first or it would be reported as GCC.
    m.compiler = "clang " __clang_version__;
#elif defined(__GNUC__)
    m.compiler = "GCC " __VERSION__;
#else
    m.compiler = __VERSION__;
#endif
    m.flags = QUAKREC_CXX_FLAGS;
    const std::time_t now = std::time(nullptr);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S UTC", std::gmtime(&now));
    m.date = date;
    m.label = label;
    return m;
}

// Writes the sections in a fixed order and leaves out, heading included, the ones without data.
// Each table prints its header and its rows with the same column widths, so the two formats of a
// table must be changed together.
std::string format_text(const report& r) {
    std::ostringstream o;
    const machine_facts& m = r.machine;
    o << "QUAKREC benchmarks\n";
    o << "  machine   " << m.cpu_model << ", " << m.cores << " cores (every figure on one of them)\n";
    o << "  build     " << m.build_type << ", " << m.compiler << ", flags:" << m.flags << "\n";
    o << "  date      " << m.date << "\n";
    if (!m.label.empty()) o << "  revision  " << m.label << "\n";

    if (!r.kernels.empty()) {
        o << "\nKernels (CPU time, median of the repetitions; input as the label says, else noise 150 and a quake\n"
          << "every 10 min; WholeRunArchive in wall time, its CPU time in cpu_s)\n";
        char row[320];
        std::snprintf(row, sizeof row, "  %-68s %12s %12s %12s\n", "benchmark", "time/op", "items/s", "bytes/s");
        o << row;
        for (const kernel_figure& k : r.kernels) {
            const std::string name = k.label.empty() ? k.name : k.name + " (" + k.label + ")";
            std::string counters;
            // Counters have no column of their own; they trail the row as name and value pairs, in
            // the order of the map.
            for (const auto& [counter, value] : k.counters) counters += "  " + counter + " " + printed("%.3g", value);
            // A rate that is not above zero shows as a dash, since not every kernel counts items
            // or bytes. The temporary strings live until the call ends, which keeps their c_str()
            // pointers valid.
            std::snprintf(row, sizeof row, "  %-68s %12s %12s %12s%s\n", name.c_str(), duration(k.seconds).c_str(),
                          k.items_per_second > 0.0 ? scaled(k.items_per_second).c_str() : "-",
                          k.bytes_per_second > 0.0 ? (scaled(k.bytes_per_second) + "B").c_str() : "-",
                          counters.c_str());
            o << row;
        }
    }

    if (!r.runs.empty()) {
        o << "\nWhole runs of quakrec (fast pacing; a station on every channel at 100 sps, " << describe(run_input)
          << ", CriticalAlpha " << critical_alpha(run_input) << ",\n"
          << "a tone calibration, calibration and band recording on, headless screen without snapshots). CPU s is\n"
          << "the child's; source s what the synthetic source takes of it for the same data, measured apart; x real\n"
          << "time is data time over CPU time, with the source and without it\n";
        char row[220];
        std::snprintf(row, sizeof row, "  %8s %7s %8s %8s %9s %12s %12s %8s %7s %4s %5s\n", "channels", "data h",
                      "wall s", "CPU s", "source s", "x real time", "w/o source", "peak MB", "events", "cal", "band");
        o << row;
        for (const whole_run_result& w : r.runs) {
            // A failed run gets a line with its reason instead of figures, and the remaining runs
            // are still printed.
            if (!w.ok) {
                o << "  " << w.channels << " channels: FAILED, " << w.failure << "\n";
                continue;
            }
            std::snprintf(row, sizeof row, "  %8d %7.1f %8.2f %8.2f %9.2f %12.0f %12.0f %8.1f %7d %4d %5d\n",
                          w.channels, w.data_seconds / 3600.0, w.wall_seconds, w.cpu_seconds(), w.source_seconds,
                          w.times_real_time(), w.recorder_times_real_time(), w.peak_rss_mb, w.event_files,
                          w.calibration_files, w.band_files);
            o << row;
        }
    }

    if (r.live) {
        const whole_run_result& l = *r.live;
        // Only the first nine characters of the description are kept, so a change to the wording
        // that describe returns also changes this heading.
        o << "\nLive run: " << l.channels << " channels in realtime pacing, " << printed("%.0f", l.data_seconds)
          << " s of data with an earthquake half-way (" << describe(run_input).substr(0, 9) << ")\n";
        if (!l.ok)
          o << "  FAILED: " << l.failure << "\n";
        else
          o << "  " << printed("%.3f", l.cpu_seconds()) << " CPU s in " << printed("%.2f", l.wall_seconds) << " s wall: "
            << printed("%.3f", 100.0 * l.share_of_core()) << " % of one core, start-up and end included; "
            << l.event_files << " event file(s)\n";
    }

    if (r.replay) {
        const whole_run_result& w = *r.replay;
        o << "\nReplay of real recordings (the Westmorland swarm's three minutes repeated, one miniSEED file per\n"
          << "channel, 4096-byte Steim-2 records; the settings and trigger of examples/westmorland, fast pacing);\n"
          << "x real time and samples/s by CPU time\n";
        if (!w.ok) {
            o << "  FAILED: " << w.failure << "\n";
        } else {
            char row[220];
            std::snprintf(row, sizeof row, "  %8s %8s %10s %9s %12s %13s %9s %9s %7s\n", "channels", "data h",
                          "miniSEED", "wall s", "x real time", "samples/s", "CPU s", "peak MB", "events");
            o << row;
            // Throughput is samples over CPU time, not wall time; the test for zero CPU time keeps
            // the division from giving infinity, which scaled could not shorten sensibly.
            std::snprintf(row, sizeof row, "  %8d %8.1f %7.0f MB %9.2f %12.0f %13s %9.2f %9.1f %7d\n", w.channels,
                          w.data_seconds / 3600.0, w.input_mb, w.wall_seconds, w.times_real_time(),
                          scaled(w.cpu_seconds() > 0.0 ? w.samples() / w.cpu_seconds() : 0.0).c_str(), w.cpu_seconds(), w.peak_rss_mb, w.event_files);
            o << row;
            o << "  peak MB is the whole quakrec process's peak resident set (ru_maxrss): program, replay and libmseed\n";
        }
    }

    if (r.archive_week) {
        const archive_memory& m = *r.archive_week;
        o << "\nThe archive over a long run: the same data without and with [archive] (keep_days 1), fast pacing, "
          << describe(archive_week_input) << ";\npeak MB is the quakrec process's peak resident set (ru_maxrss)\n";
        char row[220];
        std::snprintf(row, sizeof row, "  %8s %8s %8s %9s %9s %9s %7s\n", "archive", "channels", "data h", "wall s",
                      "CPU s", "peak MB", "events");
        o << row;
        // Walks the two runs by address, so the comparison with &m.with tells which one is being
        // printed. Either may fail without hiding the other.
        for (const whole_run_result* w : {&m.without, &m.with}) {
            const char* archive = w == &m.with ? "on" : "off";
            if (!w->ok) {
                o << "  " << archive << ": FAILED, " << w->failure << "\n";
                continue;
            }
            std::snprintf(row, sizeof row, "  %8s %8d %8.1f %9.2f %9.2f %9.1f %7d\n", archive, w->channels,
                          w->data_seconds / 3600.0, w->wall_seconds, w->cpu_seconds(), w->peak_rss_mb, w->event_files);
            o << row;
        }
    }

    const std::vector<target> targets = targets_of(r);
    if (!targets.empty()) {
        o << "\nTargets\n";
        char row[240];
        for (const target& t : targets) {
            std::snprintf(row, sizeof row, "  %-80s %24s  goal %-20s %s\n", t.what.c_str(), t.measured.c_str(),
                          t.goal.c_str(), t.met ? "met" : "MISSED");
            o << row;
        }
    }
    return o.str();
}

// Writes the whole report as one object whose top-level keys are always there: a section without
// data is an empty array or null, so a reader need not test for missing keys.
std::string format_json(const report& r) {
    std::ostringstream o;
    const machine_facts& m = r.machine;
    o << "{\n  \"machine\": {\"cpu_model\": " << json_string(m.cpu_model) << ", \"cores\": " << m.cores << "},\n";
    o << "  \"build\": {\"type\": " << json_string(m.build_type) << ", \"compiler\": " << json_string(m.compiler)
      << ", \"flags\": " << json_string(m.flags) << "},\n";
    o << "  \"date\": " << json_string(m.date) << ",\n  \"revision\": " << json_string(m.label) << ",\n";
    o << "  \"kernels\": [";
    for (size_t i = 0; i < r.kernels.size(); ++i) {
        const kernel_figure& k = r.kernels[i];
        // The comma goes before each element but the first, which avoids a trailing comma that
        // JSON does not allow. The other arrays do the same.
        o << (i ? ",\n    " : "\n    ") << "{\"name\": " << json_string(k.name) << ", \"label\": " << json_string(k.label)
          << ", \"seconds_per_iteration\": " << json_number(k.seconds)
          << ", \"items_per_second\": " << json_number(k.items_per_second)
          << ", \"bytes_per_second\": " << json_number(k.bytes_per_second);
        // Counters become keys beside the fixed ones in the same object, so a benchmark must not
        // name a counter label or name, which would give a duplicate key.
        for (const auto& [counter, value] : k.counters) o << ", " << json_string(counter) << ": " << json_number(value);
        o << "}";
    }
    o << (r.kernels.empty() ? "],\n" : "\n  ],\n");
    o << "  \"whole_runs\": [";
    for (size_t i = 0; i < r.runs.size(); ++i) o << (i ? ",\n    " : "\n    ") << json_run(r.runs[i]);
    o << (r.runs.empty() ? "],\n" : "\n  ],\n");
    o << "  \"live_run\": " << (r.live ? json_run(*r.live) : "null") << ",\n";
    o << "  \"replay_run\": " << (r.replay ? json_run(*r.replay) : "null") << ",\n";
    o << "  \"archive_memory\": ";
    if (r.archive_week)
        o << "{\"without\": " << json_run(r.archive_week->without) << ",\n    \"with\": " << json_run(r.archive_week->with)
          << "},\n";
    else
        o << "null,\n";
    o << "  \"targets\": [";
    // Worked out again from the report rather than handed over from format_text, so either
    // function can be called alone.
    const std::vector<target> targets = targets_of(r);
    for (size_t i = 0; i < targets.size(); ++i) {
        const target& t = targets[i];
        o << (i ? ",\n    " : "\n    ") << "{\"what\": " << json_string(t.what) << ", \"measured\": "
          << json_string(t.measured) << ", \"value\": " << json_number(t.value) << ", \"goal\": " << json_string(t.goal)
          << ", \"met\": " << (t.met ? "true" : "false") << "}";
    }
    o << (targets.empty() ? "]\n" : "\n  ]\n") << "}\n";
    return o.str();
}

}  // namespace bench

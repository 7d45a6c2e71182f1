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

// The targets, for one core.
constexpr double target_times_real_time = 10000.0;
constexpr double target_peak_rss_mb = 16.0;
constexpr double target_scan_samples_per_second = 1.5e9;
constexpr double target_demultiplex_over_memcpy = 2.0;
constexpr double target_live_share = 0.01;
constexpr double target_replay_peak_rss_mb = 24.0;  // a day of 128 channels

std::string printed(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// 1.52 G, 730 M, 12.3 k ...
std::string scaled(double value) {
    const char* prefixes[] = {"", " k", " M", " G", " T"};
    int p = 0;
    while (std::fabs(value) >= 1000.0 && p < 4) {
        value /= 1000.0;
        ++p;
    }
    return printed(value >= 100.0 ? "%.0f" : value >= 10.0 ? "%.1f" : "%.2f", value) + prefixes[p];
}

std::string duration(double seconds) {
    if (seconds < 1e-6) return printed("%.1f ns", seconds * 1e9);
    if (seconds < 1e-3) return printed("%.2f us", seconds * 1e6);
    if (seconds < 1.0) return printed("%.2f ms", seconds * 1e3);
    return printed("%.2f s", seconds);
}

const kernel_figure* find(const report& r, const std::string& name) {
    for (const kernel_figure& k : r.kernels)
        if (k.name == name) return &k;
    return nullptr;
}

const whole_run_result* run_of(const report& r, int channels) {
    for (const whole_run_result& w : r.runs)
        if (w.channels == channels && w.ok) return &w;
    return nullptr;
}

struct target {
    std::string what;
    std::string measured;
    std::string goal;
    double value = 0.0;
    bool met = false;
};

std::vector<target> targets_of(const report& r) {
    std::vector<target> t;
    if (const whole_run_result* w = run_of(r, 128)) {
        t.push_back({"whole run, 128 channels at 100 sps: times real time", printed("%.0f", w->times_real_time()),
                     ">= 10000", w->times_real_time(), w->times_real_time() >= target_times_real_time});
        t.push_back({"whole run, 128 channels: peak resident memory", printed("%.1f MB", w->peak_rss_mb), "< 16 MB",
                     w->peak_rss_mb, w->peak_rss_mb < target_peak_rss_mb});
    }
    if (const kernel_figure* k = find(r, "TriggerScanBuffer/128"))
        t.push_back({"trigger scan over a 128-channel buffer", scaled(k->items_per_second) + " samples/s",
                     ">= 1.5 G samples/s", k->items_per_second, k->items_per_second >= target_scan_samples_per_second});
    const kernel_figure* demultiplex = find(r, "DmDemultiplex/128");
    const kernel_figure* copy = find(r, "Memcpy/32768/2048");
    if (demultiplex != nullptr && copy != nullptr && copy->seconds > 0.0) {
        const double ratio = demultiplex->seconds / copy->seconds;
        t.push_back({"demultiplexing copy of a 128-channel block over memcpy of its 32 KB", printed("%.1f x", ratio),
                     "<= 2 x", ratio, ratio <= target_demultiplex_over_memcpy});
    }
    if (r.live && r.live->paced.ok && r.live->fast.ok)
        t.push_back({"live run, 128 channels in realtime pacing: share of one core",
                     printed("%.2f %%", 100.0 * r.live->realtime_share), "< 1 %", r.live->realtime_share,
                     r.live->realtime_share < target_live_share});
    if (r.replay && r.replay->ok && r.replay->channels == 128 && r.replay->data_seconds >= 86400.0)
        t.push_back({"replay of a day of 128 channels of miniSEED: peak resident memory",
                     printed("%.1f MB", r.replay->peak_rss_mb), "< 24 MB", r.replay->peak_rss_mb,
                     r.replay->peak_rss_mb < target_replay_peak_rss_mb});
    return t;
}

std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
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
    if (!std::isfinite(v)) return "null";
    return printed("%.6g", v);
}

std::string json_run(const whole_run_result& w) {
    std::ostringstream o;
    o << "{\"channels\": " << w.channels << ", \"ok\": " << (w.ok ? "true" : "false")
      << ", \"data_seconds\": " << json_number(w.data_seconds) << ", \"wall_seconds\": " << json_number(w.wall_seconds)
      << ", \"times_real_time\": " << json_number(w.times_real_time())
      << ", \"samples_per_second\": " << json_number(w.samples_per_second())
      << ", \"cpu_seconds\": " << json_number(w.cpu_seconds()) << ", \"user_seconds\": " << json_number(w.user_seconds)
      << ", \"system_seconds\": " << json_number(w.system_seconds)
      << ", \"peak_rss_mb\": " << json_number(w.peak_rss_mb) << ", \"exit_status\": " << w.exit_status
      << ", \"event_files\": " << w.event_files << ", \"calibration_files\": " << w.calibration_files
      << ", \"band_files\": " << w.band_files << ", \"input_mb\": " << json_number(w.input_mb);
    if (!w.ok) o << ", \"failure\": " << json_string(w.failure);
    o << "}";
    return o.str();
}

}  // namespace

machine_facts describe_machine(const std::string& label) {
    machine_facts m;
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("processor", 0) == 0) ++m.cores;
        if (m.cpu_model.empty() && line.rfind("model name", 0) == 0) {
            const size_t colon = line.find(':');
            if (colon != std::string::npos) m.cpu_model = line.substr(line.find_first_not_of(' ', colon + 1));
        }
    }
    m.build_type = QUAKREC_BUILD_TYPE;
#if defined(__clang__)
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

std::string format_text(const report& r) {
    std::ostringstream o;
    const machine_facts& m = r.machine;
    o << "QUAKREC benchmarks\n";
    o << "  machine   " << m.cpu_model << ", " << m.cores << " cores (every figure on one of them)\n";
    o << "  build     " << m.build_type << ", " << m.compiler << ", flags:" << m.flags << "\n";
    o << "  date      " << m.date << "\n";
    if (!m.label.empty()) o << "  revision  " << m.label << "\n";

    if (!r.kernels.empty()) {
        o << "\nKernels (median of the repetitions)\n";
        char row[200];
        std::snprintf(row, sizeof row, "  %-36s %12s %16s %14s\n", "benchmark", "time/op", "items/s", "bytes/s");
        o << row;
        for (const kernel_figure& k : r.kernels) {
            const std::string name = k.label.empty() ? k.name : k.name + " (" + k.label + ")";
            std::snprintf(row, sizeof row, "  %-36s %12s %16s %14s\n", name.c_str(), duration(k.seconds).c_str(),
                          k.items_per_second > 0.0 ? scaled(k.items_per_second).c_str() : "-",
                          k.bytes_per_second > 0.0 ? (scaled(k.bytes_per_second) + "B").c_str() : "-");
            o << row;
        }
    }

    if (!r.runs.empty()) {
        o << "\nWhole runs of quakrec (fast pacing, synthetic network at 100 sps, quakes every 10 minutes,\n"
          << "a tone calibration, calibration and band recording on, headless screen without snapshots)\n";
        char row[220];
        std::snprintf(row, sizeof row, "  %8s %8s %9s %12s %13s %9s %9s %7s %5s %5s\n", "channels", "data h",
                      "wall s", "x real time", "samples/s", "CPU s", "peak MB", "events", "cal", "band");
        o << row;
        for (const whole_run_result& w : r.runs) {
            if (!w.ok) {
                o << "  " << w.channels << " channels: FAILED, " << w.failure << "\n";
                continue;
            }
            std::snprintf(row, sizeof row, "  %8d %8.1f %9.2f %12.0f %13s %9.2f %9.1f %7d %5d %5d\n", w.channels,
                          w.data_seconds / 3600.0, w.wall_seconds, w.times_real_time(),
                          scaled(w.samples_per_second()).c_str(), w.cpu_seconds(), w.peak_rss_mb, w.event_files,
                          w.calibration_files, w.band_files);
            o << row;
        }
    }

    if (r.live) {
        const live_estimate& l = *r.live;
        o << "\nLive run, " << l.paced.channels << " channels: " << l.paced.data_seconds << " s of quiet data\n";
        if (!l.fast.ok || !l.paced.ok) {
            o << "  FAILED: " << (l.fast.ok ? l.paced.failure : l.fast.failure) << "\n";
        } else {
            o << "  work, fast pacing            " << printed("%.3f", l.fast.cpu_seconds()) << " CPU s ("
              << printed("%.4f", 100.0 * l.fast.cpu_seconds() / l.fast.data_seconds) << " % of one core at real time)\n";
            o << "  paced at " << l.speed << " x real time       " << printed("%.3f", l.paced.cpu_seconds())
              << " CPU s in " << printed("%.3f", l.paced.wall_seconds) << " s wall (busy "
              << printed("%.1f", 100.0 * l.busy_share) << " %)\n";
            o << "  idle time spent polling      " << printed("%.1f", 100.0 * l.idle_polling) << " %\n";
            o << "  projected at real time       " << printed("%.2f", 100.0 * l.realtime_share) << " % of one core\n";
        }
    }

    if (r.replay) {
        const whole_run_result& w = *r.replay;
        o << "\nReplay of real recordings (the Westmorland swarm's three minutes repeated, one miniSEED file per\n"
          << "channel, 4096-byte Steim-2 records; the settings and trigger of examples/westmorland, fast pacing)\n";
        if (!w.ok) {
            o << "  FAILED: " << w.failure << "\n";
        } else {
            char row[220];
            std::snprintf(row, sizeof row, "  %8s %8s %10s %9s %12s %13s %9s %9s %7s\n", "channels", "data h",
                          "miniSEED", "wall s", "x real time", "samples/s", "CPU s", "peak MB", "events");
            o << row;
            std::snprintf(row, sizeof row, "  %8d %8.1f %7.0f MB %9.2f %12.0f %13s %9.2f %9.1f %7d\n", w.channels,
                          w.data_seconds / 3600.0, w.input_mb, w.wall_seconds, w.times_real_time(),
                          scaled(w.samples_per_second()).c_str(), w.cpu_seconds(), w.peak_rss_mb, w.event_files);
            o << row;
            o << "  peak MB is the whole quakrec process's peak resident set (ru_maxrss): program, replay and libmseed\n";
        }
    }

    const std::vector<target> targets = targets_of(r);
    if (!targets.empty()) {
        o << "\nTargets\n";
        char row[240];
        for (const target& t : targets) {
            std::snprintf(row, sizeof row, "  %-78s %14s  goal %-20s %s\n", t.what.c_str(), t.measured.c_str(),
                          t.goal.c_str(), t.met ? "met" : "MISSED");
            o << row;
        }
    }
    return o.str();
}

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
        o << (i ? ",\n    " : "\n    ") << "{\"name\": " << json_string(k.name) << ", \"label\": " << json_string(k.label)
          << ", \"seconds_per_iteration\": " << json_number(k.seconds)
          << ", \"items_per_second\": " << json_number(k.items_per_second)
          << ", \"bytes_per_second\": " << json_number(k.bytes_per_second) << "}";
    }
    o << (r.kernels.empty() ? "],\n" : "\n  ],\n");
    o << "  \"whole_runs\": [";
    for (size_t i = 0; i < r.runs.size(); ++i) o << (i ? ",\n    " : "\n    ") << json_run(r.runs[i]);
    o << (r.runs.empty() ? "],\n" : "\n  ],\n");
    o << "  \"live_run\": ";
    if (r.live) {
        const live_estimate& l = *r.live;
        o << "{\"speed\": " << json_number(l.speed) << ", \"busy_share\": " << json_number(l.busy_share)
          << ", \"idle_polling\": " << json_number(l.idle_polling)
          << ", \"realtime_share\": " << json_number(l.realtime_share) << ",\n    \"fast\": " << json_run(l.fast)
          << ",\n    \"paced\": " << json_run(l.paced) << "},\n";
    } else {
        o << "null,\n";
    }
    o << "  \"replay_run\": " << (r.replay ? json_run(*r.replay) : "null") << ",\n";
    o << "  \"targets\": [";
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

// Long runs of the whole program: days of synthetic data with an earthquake
// every ten minutes, a calibration a day, an hour of free run a day cut into
// blocks, and band recording. Afterwards every file is read back and compared
// with the signal it was recorded from, the index and every day's log are
// checked, and the resource report of the platform shows whether anything
// grew while the program ran.
//
// The one-day form runs with the other tests; the week at 128 channels runs in
// `make soak`.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include "eventfile_reader.h"
#include "platform/atlab/synthetic.h"
#include "platform/stations/station_list.h"
#include "session_run.h"

#if defined(__SANITIZE_ADDRESS__)
#define QUAKREC_SOAK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUAKREC_SOAK_SANITIZED 1
#endif
#endif

namespace {

using e2e::session_run;
using e2e::session_setup;
using testing_support::file_exists;
using testing_support::list_directory;
using testing_support::read_file;

#ifdef QUAKREC_SOAK_SANITIZED
constexpr bool sanitized = true;  // the sanitizer's own allocator holds freed memory back
#else
constexpr bool sanitized = false;
#endif

constexpr double day = 86400.0;
constexpr double board_clock_hz = 4000000.0;
constexpr double digitization_rate = 100.0;
constexpr int channel_blocksize = 256;
constexpr double pre_event_time = 11.0;
constexpr double min_event_time = 30.0;
constexpr double max_event_time = 60.0;
constexpr int buffers_to_average = 16;
constexpr double freerun_block = 600.0;

// The day's programme, in seconds after the start of the run (12:00 UTC) and
// again every day after it. The earthquakes come every ten minutes, each moved
// to the same place in its buffer: how many stations have triggered when the
// event is declared depends on where in the buffer the first arrival falls.
constexpr double first_quake = 300.0;
constexpr double quake_every = 600.0;
constexpr double quake_phase = 0.48;
constexpr double freerun_on = 6 * 3600.0;   // 18:00
constexpr double freerun_off = 7 * 3600.0;  // 19:00
constexpr double tone_at = 15 * 3600.0 + 500.0;  // 03:08:20 the next morning
constexpr double tone_seconds = 60.0;
constexpr int tone_channel = 3;

struct epicentre {
    double latitude, longitude, depth;
};
constexpr epicentre epicentres[] = {{34.00, -118.00, 8.0}, {33.90, -117.85, 6.0}, {34.15, -118.15, 10.0}};

struct soak_plan {
    int days;
    int channels;
    const char* start_text;
};

// The per-channel rate the board achieves: the 4 MHz clock divided by a whole
// number for the aggregate rate.
double board_rate(int channels) {
    return board_clock_hz / std::floor(board_clock_hz / (digitization_rate * channels)) / channels;
}

double buffer_duration(int channels) { return channel_blocksize / board_rate(channels); }

// The board's buffer reaches the kept-buffer queue in pieces of at most 16384
// samples: with 128 channels as two kept buffers of 128 samples per channel.
double kept_duration(int channels) {
    return std::min(channel_blocksize, 16384 / channels) / board_rate(channels);
}

// Origins of the earthquakes, in seconds after the start.
std::vector<double> quake_times(const soak_plan& plan) {
    const double buffer = buffer_duration(plan.channels);
    std::vector<double> times;
    for (double t = first_quake; t < plan.days * day; t += quake_every)
        times.push_back(std::round(t / buffer) * buffer + quake_phase);
    return times;
}

double parse_utc(const char* text) {
    std::tm tm{};
    std::sscanf(text, "%d-%d-%dT%d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec);
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<double>(timegm(&tm));
}

std::tm utc(double t) {
    auto seconds = static_cast<time_t>(std::floor(t));
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    return tm;
}

long day_of(double t) { return static_cast<long>(std::floor(t / day)); }

// Years since 1900, month and day, as the program's file names start.
std::string date_stem(double t) {
    std::tm tm = utc(t);
    char text[16];
    std::snprintf(text, sizeof text, "%d%02d%02d", tm.tm_year, tm.tm_mon + 1, tm.tm_mday);
    return text;
}

std::string hour_stem(double t) {
    char text[4];
    std::snprintf(text, sizeof text, "%02d", utc(t).tm_hour);
    return date_stem(t) + text;
}

int32_t date_number(double t) {
    std::tm tm = utc(t);
    return tm.tm_year * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}

std::string sequence_digits(int value) {
    static const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    return {digits[value / 36], digits[value % 36]};
}

bool in_freerun(double relative) {
    double in_day = std::fmod(relative, day);
    return in_day >= freerun_on && in_day < freerun_off;
}

std::string scenario_of(const soak_plan& plan) {
    std::ostringstream out;
    out << "start " << plan.start_text << "\nend +" << plan.days * day << "\nnoise 20\n";
    out.precision(12);
    size_t n = 0;
    for (double t : quake_times(plan)) {
        const epicentre& e = epicentres[n++ % 3];
        out << "quake +" << t << " " << e.latitude << " " << e.longitude << " " << e.depth << " 2.2\n";
    }
    for (int d = 0; d < plan.days; ++d)
        out << "tone " << tone_channel << " +" << d * day + tone_at << " " << tone_seconds << " 1000\n";
    return out.str();
}

std::string keys_of(const soak_plan& plan) {
    std::ostringstream out;
    for (int d = 0; d < plan.days; ++d)
        out << d * day + freerun_on << " CTRL_F\n" << d * day + freerun_off << " CTRL_F\n";
    return out.str();
}

session_setup soak_setup(const soak_plan& plan) {
    session_setup setup;
    setup.channels = plan.channels;
    setup.scenario = scenario_of(plan);
    setup.keys = keys_of(plan);
    setup.control_extra =
        "PreEventTime = 11.0;\nMinEventTime = 30.0;\nMaxEventTime = 60.0;\nAutoLocation = ON;\n"
        "CalibrationRecording = ON;\nMaxCalibrationTime = 60.0;\n"
        "BandRecording = ON, BandLimits = { (0.5, 2.0), (2.0, 4.5), (4.5, 8.0), (8.0, 15.0), (15.0, 25.0) };\n"
        "BuffersToAverage = 16;\nFreerunBlockTime = 600.0;\n";
    setup.platform_extra = "[diagnostics]\nreport = diagnostics.txt\nreport_every = 1\n";
    if (plan.channels > 16) setup.platform_extra += "[board]\nmultiplexer = 1\n";
    return setup;
}

// The samples the board was given, from the same scenario and seed.
class signal_truth {
public:
    signal_truth(const std::string& directory, double start, int channels)
        : start_(start), rate_(board_rate(channels)), channels_(channels) {
        platform::scenario_defaults defaults;
        defaults.stations = platform::read_station_list(directory + "/stations.csv");
        source_ = std::make_unique<platform::synthetic_source>(
            platform::read_scenario(directory + "/scenario.txt", defaults), 1);
        source_->configure(static_cast<uint16_t>(channels), rate_, platform::code_format{});
    }

    double rate() const { return rate_; }

    // Empty when the buffer holds exactly the samples of its place in the run.
    // The start times are sums of buffer durations, each addition rounded to
    // the double of an epoch time, so they may drift from the sample clock by
    // up to half a unit in the last place per buffer.
    std::string compare(const qkfile::record& buffer) {
        const mux_data_rec m = buffer.mux_data().value();
        const auto count = static_cast<uint32_t>(m.samples_per_channel);
        const double elapsed = m.start_time - start_;
        const auto number = static_cast<uint64_t>(std::llround(elapsed * rate_ / count));
        const uint64_t first = number * count;
        const double ulp = std::nextafter(m.start_time, 1e300) - m.start_time;
        const double drift = elapsed - static_cast<double>(first) / rate_;
        if (std::fabs(drift) > static_cast<double>(number + 1) * ulp)
            return "starts " + std::to_string(drift) + " s away from sample " + std::to_string(first);
        scans_.resize(static_cast<size_t>(count) * channels_);
        source_->fill(first, count, scans_.data());
        for (int c = 0; c < channels_; ++c) {
            auto samples = buffer.channel(c);
            for (uint32_t s = 0; s < count; ++s)
                if (samples[s] != scans_[static_cast<size_t>(s) * channels_ + c])
                    return "channel " + std::to_string(c) + " sample " + std::to_string(s) + " is " +
                           std::to_string(samples[s]) + ", the board gave " +
                           std::to_string(scans_[static_cast<size_t>(s) * channels_ + c]);
        }
        return {};
    }

private:
    double start_;
    double rate_;
    int channels_;
    std::unique_ptr<platform::synthetic_source> source_;
    std::vector<int16_t> scans_;
};

// What a recorded file holds, once checked.
struct recording {
    std::string name;
    char kind = 0;
    int32_t event_id = 0;
    double first_start = 0, last_end = 0;
    size_t buffers = 0;
    double trigger = 0;  // event files: the trigger that declared the event
    bool located = false;
    double located_latitude = 0, located_longitude = 0;
};

// Reads one event, calibration or free-run file and checks its layout: header,
// whole buffers back to back that hold the board's samples, then the trailer.
recording read_recording(const std::string& directory, const std::string& name, int channels, signal_truth& truth) {
    recording r;
    r.name = name;
    auto file = qkfile::read_file(directory + "/" + name);
    EXPECT_TRUE(file.ok()) << name << ": " << (file.error ? qkfile::format_fault(*file.error) : "");
    const auto& records = file.records;
    size_t i = 0;
    if (records.empty() || !records[0].recorder()) {
        ADD_FAILURE() << name << ": no recorder record first";
        return r;
    }
    r.kind = records[0].recorder()->kind;
    r.event_id = records[0].recorder()->event_id;
    for (++i; i < records.size() && records[i].id() != mux_data_rec_id; ++i) {
        auto trigger = records[i].channel_trigger();
        if (trigger && trigger->state == 2) r.trigger = trigger->trigger_time;
    }
    int wrong_content = 0;
    for (; i < records.size() && records[i].id() == mux_data_rec_id; ++i) {
        const mux_data_rec m = records[i].mux_data().value();
        EXPECT_EQ(m.channel_count, channels) << name;
        EXPECT_EQ(m.rate, static_cast<float>(truth.rate())) << name;
        const double duration = m.samples_per_channel / truth.rate();
        if (r.buffers == 0) {
            r.first_start = m.start_time;
        } else if (std::fabs(m.start_time - r.last_end) > 1e-6) {
            ADD_FAILURE() << name << ": buffer " << r.buffers << " starts at " << qkfile::utc_text(m.start_time)
                          << ", the one before ended at " << qkfile::utc_text(r.last_end);
        }
        r.last_end = m.start_time + duration;
        ++r.buffers;
        std::string why = truth.compare(records[i]);
        if (!why.empty() && wrong_content++ == 0) {
            ADD_FAILURE() << name << ": buffer at " << qkfile::utc_text(m.start_time) << ": " << why;
        }
    }
    EXPECT_GT(r.buffers, 0u) << name;
    for (; i < records.size() && records[i].id() == pick_rec_id; ++i) {
    }
    if (i < records.size() && records[i].location()) {
        auto location = records[i].location().value();
        EXPECT_EQ(location.event_id, r.event_id) << name;
        r.located = true;
        r.located_latitude = location.latitude;
        r.located_longitude = location.longitude;
        ++i;
    }
    EXPECT_EQ(i, records.size()) << name << ": record " << i << " out of place";
    return r;
}

double epicentral_km(double lat1, double lon1, double lat2, double lon2) {
    const double rad = M_PI / 180.0;
    double a = std::sin((lat2 - lat1) * rad / 2);
    double b = std::sin((lon2 - lon1) * rad / 2);
    double h = a * a + std::cos(lat1 * rad) * std::cos(lat2 * rad) * b * b;
    return 2 * 6371.0 * std::asin(std::sqrt(h));
}

struct report_line {
    unsigned long long buffers = 0, allocations = 0, blocks = 0;
    long rss_kb = 0;
    int fds = 0;
};

std::vector<report_line> read_report(const std::string& path) {
    std::vector<report_line> lines;
    std::ifstream in(path);
    std::string text;
    while (std::getline(in, text)) {
        report_line l;
        if (std::sscanf(text.c_str(), "buffers=%llu allocations=%llu blocks=%llu rss_kb=%ld fds=%d", &l.buffers,
                        &l.allocations, &l.blocks, &l.rss_kb, &l.fds) == 5)
            lines.push_back(l);
        else
            ADD_FAILURE() << "diagnostics line not understood: " << text;
    }
    return lines;
}

class soak {
public:
    explicit soak(const soak_plan& plan)
        : plan_(plan), start_(parse_utc(plan.start_text)), end_(start_ + plan.days * day), run_(soak_setup(plan)) {}

    void check() {
        const auto& r = run_.result();
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(r.err.empty()) << r.err;
        EXPECT_EQ(r.out.find("WARNING"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
        read_recordings();
        check_events();
        check_calibrations();
        check_freerun();
        check_sequence_and_index();
        check_logs();
        check_band_files();
        check_resources();
    }

private:
    double buffer_duration() const { return ::buffer_duration(plan_.channels); }

    void read_recordings() {
        truth_ = std::make_unique<signal_truth>(run_.path(), start_, plan_.channels);
        for (const auto& name : list_directory(run_.path())) {
            if (name.size() < 5) continue;
            std::string extension = name.substr(name.size() - 4);
            if (extension != ".WVM" && extension != ".CLM") continue;
            recording r = read_recording(run_.path(), name, plan_.channels, *truth_);
            if (extension == ".CLM") {
                EXPECT_EQ(r.kind, 'c') << name;
            } else {
                EXPECT_TRUE(r.kind == 'e' || r.kind == 'f') << name << ": kind " << r.kind;
            }
            recordings_.push_back(r);
        }
        std::sort(recordings_.begin(), recordings_.end(),
                  [](const recording& a, const recording& b) { return a.first_start < b.first_start; });
        ASSERT_FALSE(recordings_.empty());
        // Nothing recorded twice, nothing overlapping: one recording at a time.
        for (size_t i = 1; i < recordings_.size(); ++i)
            EXPECT_LE(recordings_[i - 1].last_end, recordings_[i].first_start + 1e-6)
                << recordings_[i - 1].name << " and " << recordings_[i].name << " overlap";
    }

    std::vector<const recording*> of_kind(char kind) const {
        std::vector<const recording*> out;
        for (const auto& r : recordings_)
            if (r.kind == kind) out.push_back(&r);
        return out;
    }

    // Every earthquake outside the free-run hour is an event of its own, with
    // its pre-event data, a length within the event limits and a location.
    void check_events() {
        auto events = of_kind('e');
        const std::vector<double> quakes = quake_times(plan_);
        std::vector<size_t> expected;
        for (size_t q = 0; q < quakes.size(); ++q)
            if (!in_freerun(quakes[q])) expected.push_back(q);
        EXPECT_EQ(events.size(), expected.size());
        size_t next = 0;
        for (const recording* e : events) {
            const double relative = e->trigger - start_;
            while (next < expected.size() && quakes[expected[next]] + 20.0 < relative) {
                ADD_FAILURE() << "no event for the earthquake at +" << quakes[expected[next]] << " s";
                ++next;
            }
            if (next == expected.size() || relative < quakes[expected[next]]) {
                ADD_FAILURE() << e->name << ": an event without an earthquake, triggered at "
                              << qkfile::utc_text(e->trigger);
                continue;
            }
            const epicentre& truth = epicentres[expected[next] % 3];
            ++next;
            // The open writes the settled queue, floor(PreEventTime / d) + 2
            // kept buffers of d seconds, up to the end of the board's buffer
            // in which the event was declared; with several kept buffers a
            // board buffer, as many as span PreEventTime before its first.
            const double kept = kept_duration(plan_.channels);
            const double per_buffer = std::round(buffer_duration() / kept);
            const double queue =
                std::max(std::floor(pre_event_time / kept) + 2, per_buffer + std::ceil(pre_event_time / kept));
            const double declared_end =
                start_ + std::ceil((e->trigger - start_) / buffer_duration()) * buffer_duration();
            EXPECT_NEAR(declared_end - e->first_start, queue * kept, 0.05) << e->name;
            // The continuation decision looks at each kept buffer's start; the
            // buffers of the cycle in which it ends the event are not written.
            EXPECT_GE(e->last_end - e->trigger, min_event_time - (buffer_duration() - kept) - 1e-6) << e->name;
            EXPECT_LE(e->last_end - e->trigger, max_event_time + kept) << e->name;
            EXPECT_TRUE(e->located) << e->name;
            if (e->located) {
                EXPECT_LT(epicentral_km(e->located_latitude, e->located_longitude, truth.latitude, truth.longitude),
                          5.0)
                    << e->name;
            }
        }
    }

    // One calibration a day, named by its day and channel, from before the
    // tone to the end of the longest calibration.
    void check_calibrations() {
        auto calibrations = of_kind('c');
        ASSERT_EQ(calibrations.size(), static_cast<size_t>(plan_.days)) << "calibrations recorded";
        for (int d = 0; d < plan_.days; ++d) {
            const recording& c = *calibrations[static_cast<size_t>(d)];
            const double tone = start_ + d * day + tone_at;
            EXPECT_EQ(c.name, date_stem(c.first_start) + "03.CLM");
            EXPECT_LE(c.first_start, tone) << c.name;
            EXPECT_GE(c.last_end, tone + tone_seconds - 5.0) << c.name;
            EXPECT_LE(c.last_end - c.first_start, pre_event_time + tone_seconds + 4 * buffer_duration()) << c.name;
        }
    }

    // The free-run hour of every day: blocks of FreerunBlockTime back to back
    // from the first CTRL F to the second.
    void check_freerun() {
        auto blocks = of_kind('f');
        for (int d = 0; d < plan_.days; ++d) {
            const double on = start_ + d * day + freerun_on, off = start_ + d * day + freerun_off;
            std::vector<const recording*> today;
            for (const recording* f : blocks)
                if (f->first_start >= on - 1.0 && f->first_start < off) today.push_back(f);
            ASSERT_GE(today.size(), 6u) << "day " << d;
            EXPECT_LE(today.size(), 7u) << "day " << d;
            EXPECT_GE(today.front()->first_start, on);
            EXPECT_LE(today.front()->first_start, on + 2 * buffer_duration());
            EXPECT_GE(today.back()->last_end, off);
            EXPECT_LE(today.back()->last_end, off + 3 * buffer_duration());
            for (size_t i = 0; i < today.size(); ++i) {
                const double length = today[i]->last_end - today[i]->first_start;
                if (i > 0) {
                    EXPECT_NEAR(today[i]->first_start, today[i - 1]->last_end, 1e-6) << today[i]->name;
                }
                if (i + 1 < today.size()) {
                    EXPECT_GE(length, freerun_block) << today[i]->name;
                    EXPECT_LE(length, freerun_block + 2 * buffer_duration()) << today[i]->name;
                }
            }
        }
        size_t counted = 0;
        for (const recording* f : blocks) {
            double relative = f->first_start - start_ + 1.0;
            counted += in_freerun(relative) ? 1 : 0;
        }
        EXPECT_EQ(counted, blocks.size()) << "a free-run file outside the free-run hours";
    }

    // Events and free-run files share the daily sequence: 00, 01 ... in the
    // order they were recorded, starting again every day; INDEX.@@@ holds the
    // last one.
    void check_sequence_and_index() {
        std::map<std::string, int> next_of_day;
        const recording* last = nullptr;
        for (const auto& r : recordings_) {
            if (r.kind == 'c') continue;
            const double opened = r.kind == 'e' ? r.trigger : r.first_start;
            const std::string stem = date_stem(opened);
            int sequence = next_of_day[stem]++;
            EXPECT_EQ(r.name, stem + sequence_digits(sequence) + ".WVM");
            EXPECT_EQ(r.event_id, date_number(opened) * 1000 + sequence) << r.name;
            last = &r;
        }
        EXPECT_EQ(next_of_day.size(), static_cast<size_t>(plan_.days + 1));
        ASSERT_NE(last, nullptr);
        auto index = testing_support::read_bytes(run_.file("INDEX.@@@"));
        ASSERT_EQ(index.size(), 20u);
        auto word = [&index](int at) { return static_cast<int16_t>(index[at] | (index[at + 1] << 8)); };
        std::tm when = utc(last->kind == 'e' ? last->trigger : last->first_start);
        EXPECT_EQ(word(0), when.tm_mday);
        EXPECT_EQ(word(2), when.tm_mon + 1);
        EXPECT_EQ(word(4), when.tm_year);
        const std::string digits = last->name.substr(last->name.size() - 6, 2);
        EXPECT_EQ(sequence_digits(word(6) * 36 + word(8)), digits);
        for (int at = 10; at < 20; ++at) EXPECT_EQ(index[at], 0) << "reserved byte " << at;
    }

    // One log per day with that day's texts only, in time order: every file
    // saved that day, every event declared that day; the session header in the
    // first, the end of the session in the last.
    void check_logs() {
        std::map<std::string, const recording*> by_name;
        for (const auto& r : recordings_) by_name["C:" + r.name] = &r;
        std::set<std::string> saved;
        const long first_day = day_of(start_), last_day = day_of(end_);
        for (long d = first_day; d <= last_day; ++d) {
            const std::string name = date_stem(d * day) + ".LOG";
            ASSERT_TRUE(file_exists(run_.file(name))) << name;
            const std::string log = read_file(run_.file(name));
            EXPECT_EQ(log.find("WARNING"), std::string::npos) << name;
            EXPECT_EQ(log.find("ERROR"), std::string::npos) << name;
            EXPECT_EQ(log.find("N E W   S E S S I O N") != std::string::npos, d == first_day) << name;
            EXPECT_EQ(log.find("..... End of session .....") != std::string::npos, d == last_day) << name;

            static const std::regex stamp("\n\\*\\*\\*   ([0-9]{2}):([0-9]{2}):([0-9]{2})\\.([0-9]{3}) \\*\\*\\*\n");
            int previous = -1;
            for (std::sregex_iterator m(log.begin(), log.end(), stamp), end; m != end; ++m) {
                int at = ((std::stoi((*m)[1]) * 60 + std::stoi((*m)[2])) * 60 + std::stoi((*m)[3])) * 1000 +
                         std::stoi((*m)[4]);
                EXPECT_GE(at, previous) << name << ": " << m->str();
                previous = at;
            }

            size_t declared = 0;
            for (size_t at = log.find("EVENT DETECTED"); at != std::string::npos;
                 at = log.find("EVENT DETECTED", at + 1))
                ++declared;
            size_t events_of_day = 0;
            for (const recording* e : of_kind('e')) events_of_day += day_of(e->trigger) == d ? 1 : 0;
            EXPECT_EQ(declared, events_of_day) << name;

            static const std::regex saved_line("\nEvent saved in: (\\S+) \n\n");
            for (std::sregex_iterator m(log.begin(), log.end(), saved_line), end; m != end; ++m) {
                const std::string file = (*m)[1];
                EXPECT_TRUE(saved.insert(file).second) << file << " saved twice";
                auto found = by_name.find(file);
                if (found == by_name.end()) {
                    ADD_FAILURE() << name << " reports " << file << ", which is not on disk";
                } else {
                    EXPECT_EQ(day_of(found->second->last_end), d) << file << " reported in " << name;
                }
            }
        }
        EXPECT_EQ(saved.size(), recordings_.size()) << "files on disk that no log reports";
    }

    // A band file for every hour of the run, each with its header and the
    // records averaged in that hour.
    void check_band_files() {
        const double per_hour = 3600.0 / buffer_duration() / buffers_to_average;
        std::set<std::string> expected;
        for (double h = start_; h < end_; h += 3600.0) {
            const std::string name = hour_stem(h) + ".fft";
            expected.insert(name);
            auto file = qkfile::read_file(run_.file(name));
            ASSERT_TRUE(file.ok()) << name << ": " << (file.error ? qkfile::format_fault(*file.error) : "");
            ASSERT_FALSE(file.records.empty()) << name;
            EXPECT_TRUE(file.records[0].band_header()) << name;
            size_t levels = 0;
            for (size_t i = 1; i < file.records.size(); ++i) {
                auto record = file.records[i].band_levels();
                ASSERT_TRUE(record) << name << ": record " << i;
                EXPECT_EQ(hour_stem(record->time) + ".fft", name) << "record of " << qkfile::utc_text(record->time);
                ++levels;
            }
            EXPECT_GE(static_cast<double>(levels), std::floor(per_hour) - 1) << name;
            EXPECT_LE(static_cast<double>(levels), std::ceil(per_hour) + 1) << name;
        }
        for (const auto& name : list_directory(run_.path())) {
            if (name.size() > 4 && name.substr(name.size() - 4) == ".fft" && name != "rsam.fft" &&
                name != hour_stem(end_) + ".fft") {
                EXPECT_TRUE(expected.count(name)) << name << " lies outside the run";
            }
        }
        EXPECT_TRUE(file_exists(run_.file(hour_stem(start_) + ".inf")));
    }

    // The times of data (seconds after the start) at which the program was
    // busy: recording, or with an earthquake's triggers and picks in hand.
    void find_busy_times() {
        for (const auto& r : recordings_) busy_.push_back({r.first_start - start_ - 1.0, r.last_end - start_ + 60.0});
        for (double t : quake_times(plan_)) busy_.push_back({t, t + 120.0});
        std::sort(busy_.begin(), busy_.end());
        std::vector<std::pair<double, double>> merged;
        for (const auto& span : busy_) {
            if (!merged.empty() && span.first <= merged.back().second)
                merged.back().second = std::max(merged.back().second, span.second);
            else
                merged.push_back(span);
        }
        busy_ = merged;
    }

    bool busy(double relative) const {
        auto after = std::upper_bound(busy_.begin(), busy_.end(), std::make_pair(relative, 1e300));
        return after != busy_.begin() && relative <= std::prev(after)->second;
    }

    // The warm-up: the first hour, and until the locator's history holds the
    // ten locations it keeps.
    double warm_up_time() const {
        double end = 3600.0;
        int located = 0;
        for (const recording* e : of_kind('e'))
            if (e->located && ++located == 11) end = std::max(end, e->last_end - start_ + 60.0);
        return end;
    }

    // The platform's report after every buffer: after the warm-up, no block
    // outlives the cycle that took it (the blocks in use come back to the same
    // count whenever nothing is recorded), the quiet cycles allocate the same
    // few short-lived blocks each, resident memory stays flat and no file is
    // left open.
    void check_resources() {
        const std::string path = run_.file("diagnostics.txt");
        if (!file_exists(path)) GTEST_SKIP() << "the platform wrote no diagnostics report; resources not checked";
        auto lines = read_report(path);
        find_busy_times();
        const double total = plan_.days * day / buffer_duration();
        ASSERT_GE(static_cast<double>(lines.size()), total - 2);
        const double warm_up = warm_up_time();
        const report_line* baseline = nullptr;
        unsigned long long per_cycle = 0;
        long rss_low = 0, rss_high = 0;
        int wrong_blocks = 0, wrong_allocations = 0;
        for (size_t i = 0; i < lines.size(); ++i) {
            const report_line& l = lines[i];
            ASSERT_EQ(l.buffers, i + 1);
            EXPECT_EQ(l.fds, lines[0].fds) << "open files after buffer " << l.buffers;
            // The line comes as buffer n is handed out: the cycles up to n - 1 are done.
            const double now = static_cast<double>(l.buffers - 1) * buffer_duration();
            if (now < warm_up) continue;
            if (rss_low == 0) rss_low = rss_high = l.rss_kb;
            rss_low = std::min(rss_low, l.rss_kb);
            rss_high = std::max(rss_high, l.rss_kb);
            if (busy(now)) continue;
            if (baseline == nullptr) {
                baseline = &l;
            } else if (l.blocks != baseline->blocks && wrong_blocks++ < 5) {
                ADD_FAILURE() << l.blocks << " blocks in use after buffer " << l.buffers << " (+" << now
                              << " s), " << baseline->blocks << " after buffer " << baseline->buffers;
            }
            const report_line& previous = lines[i - 1];
            if (busy(now - buffer_duration())) continue;
            const unsigned long long made = l.allocations - previous.allocations;
            if (per_cycle == 0) per_cycle = made;
            if (made != per_cycle && wrong_allocations++ < 5) {
                ADD_FAILURE() << made << " allocations in the quiet cycle of buffer " << previous.buffers << " (+"
                              << now << " s), " << per_cycle << " in the others";
            }
        }
        ASSERT_NE(baseline, nullptr);
        if (!sanitized) {
            EXPECT_LE(rss_high - rss_low, 1024) << "resident memory grew from " << rss_low << " kB to " << rss_high;
        }
        std::printf("soak: %d days at %d channels: %zu files, %zu buffers; %llu blocks in use and %llu allocations"
                    " a cycle when quiet, resident %ld to %ld kB, %d descriptors\n",
                    plan_.days, plan_.channels, recordings_.size(), lines.size(), baseline->blocks, per_cycle,
                    rss_low, rss_high, lines[0].fds);
    }

    soak_plan plan_;
    double start_, end_;
    session_run run_;
    std::unique_ptr<signal_truth> truth_;
    std::vector<recording> recordings_;
    std::vector<std::pair<double, double>> busy_;
};

// Across the turn of the year 2000: the date stems grow to seven digits.
TEST(Soak, OneDayOfEventsCalibrationFreeRunAndBandsLeavesNothingBehind) {
    soak run({1, 16, "1999-12-31T12:00:00"});
    run.check();
}

// The peak resident memory of a run does not follow its length: twelve hours
// of quakes take what one hour of them takes. Most of the quakes are small
// and far off and trigger nothing, so that there are thousands of them
// without the disk a recording of each would take.
TEST(Soak, PeakMemoryStaysWhatAShortRunTakes) {
    auto peak_kb = [](int hours) {
        std::ostringstream scenario;
        scenario << "start 1991-03-15T12:00:00\nend +" << hours * 3600 << "\nnoise 20\n";
        for (int t = 5; t < hours * 3600; t += 10) {
            if (t % 600 == 305)
                scenario << "quake +" << t << " 34.00 -118.00 8.0 2.2\n";
            else
                scenario << "quake +" << t << " 36.00 -118.00 10.0 0.0\n";
        }
        session_setup setup;
        setup.scenario = scenario.str();
        setup.control_extra = "AutoLocation = ON;\n";
        session_run run(setup);
        EXPECT_EQ(run.result().status, 0) << run.result().err;
        const auto names = list_directory(run.path());
        const auto events = std::count_if(names.begin(), names.end(), [](const std::string& name) {
            return name.size() > 4 && name.compare(name.size() - 4, 4, ".WVM") == 0;
        });
        EXPECT_EQ(events, hours * 6) << "an event for each near quake";
        return run.result().peak_rss_kb;
    };
    const long short_run = peak_kb(1), long_run = peak_kb(12);
    std::printf("peak resident memory: %ld kB for 1 h, %ld kB for 12 h\n", short_run, long_run);
    if (!sanitized) {
        EXPECT_LE(long_run - short_run, 1024);
    }
}

// Seven days at 128 channels, seven midnights, the month, the year. About a
// quarter of an hour and 2 GB of disk; run it with `make soak`.
TEST(Soak, DISABLED_WeekAt128Channels) {
    soak run({7, 128, "1999-12-28T12:00:00"});
    run.check();
}

}  // namespace

// A simulated day of 128 channels with the continuous archive on, from noon
// to noon, ended on the way by SIGTERM (before midnight) and by SIGKILL
// (after it) and started again each time. Every day file is read back with
// libmseed and with mseed2sac, and its samples are compared with the board's
// codes, worked out here with the same synthetic source: nothing missing
// or twice across midnight and the orderly end, and after the kill only the
// stretch the next start reports as lost.
#include <gtest/gtest.h>
#include <libmseed.h>
#include <signal.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <algorithm>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "event_data.h"
#include "platform/atlab/synthetic.h"
#include "platform/settings/settings.h"
#include "quakeml_export.h"
#include "session_run.h"

namespace {

using e2e::session_run;
using e2e::session_setup;
using testing_support::list_directory;

constexpr double noon = 669038400.0;      // 1991-03-15 12:00:00, day 74
constexpr double midnight = 669081600.0;  // 1991-03-16 00:00:00, day 75
constexpr double next_noon = midnight + 43200.0;
constexpr int channels = 128;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

int64_t hp(double t) { return std::llround(t * HPTMODULUS); }

double seconds(int64_t hpt) { return static_cast<double>(hpt) / HPTMODULUS; }

std::string day_text(double start) {
    return "start " + qkexport::iso_time(start).substr(0, 19) + "\nend 1991-03-16T12:00:00\n" +
           (start < noon + 7200.0 ? "quake 1991-03-15T14:00:00.0 34.00 -118.00 8.0 2.5\n" : "") +
           "quake 1991-03-16T06:00:00.0 34.02 -118.05 6.0 2.5\n";
}

session_setup day_run(double start) {
    session_setup setup;
    setup.channels = channels;
    // Its own station file, built from that list before the first run.
    setup.files = {{"stations.csv", e2e::station_list(channels)}};
    setup.station_file = false;
    setup.before_run = [](const std::string& directory) {
        if (testing_support::file_exists(directory + "/STATION.@@@")) return;
        const auto built = testing_support::run_program(QUAKREC_STATIONS_TOOL,
                                                        {"build", "-o", "STATION.@@@", "stations.csv"}, directory);
        EXPECT_EQ(built.status, 0) << built.err;
    };
    setup.scenario = day_text(start);
    setup.platform_extra = "[board]\nmultiplexer = 1\n[archive]\ndirectory = archive\n";
    return setup;
}

// Ends the run with the signal once channel 0's file of the day holds the bytes.
session_setup signalled_day_run(int signal, int day_of_year, off_t bytes) {
    session_setup setup = day_run(noon);
    setup.while_running = [=](int pid, const std::string& directory) {
        const std::string file = directory + "/archive/1991/OB/ALDR/EHZ.D/OB.ALDR..EHZ.D.1991.0" +
                                 std::to_string(day_of_year);
        e2e::wait_for_file(file, bytes, 300.0);
        kill(pid, signal);
    };
    return setup;
}

// Sixty-four bits of FNV-1a over a channel's samples, in order.
struct digest {
    uint64_t hash = 14695981039346656037ull;
    uint64_t count = 0;
    void add(int32_t sample) {
        for (int b = 0; b < 4; ++b) {
            hash ^= static_cast<uint8_t>(static_cast<uint32_t>(sample) >> (8 * b));
            hash *= 1099511628211ull;
        }
        ++count;
    }
    bool operator==(const digest&) const = default;
};

// A run of records, each beginning within half a sample of where the one
// before it ended, as libmseed joins them into one trace.
struct record_run {
    int64_t start = 0;  // HPT
    int64_t end = 0;    // after its last sample
    digest samples;
};

// What the archive holds of one channel.
struct archived_channel {
    std::vector<record_run> runs;  // in time order
    double rate = 0.0;
    digest samples;
};

// A day file read record by record with libmseed (its trace reader grows
// one buffer a record, which the sanitizers' allocator copies every time),
// each record's samples into the channel's digest and its run's.
void read_records(const std::string& file, const std::string& stream, archived_channel& channel) {
    MSFileParam* reader = nullptr;
    MSRecord* record = nullptr;
    const size_t first_run = channel.runs.size();  // a file's runs are its own, as its traces are
    int status;
    while ((status = ms_readmsr_r(&reader, &record, file.c_str(), 0, nullptr, nullptr, 1, 1, 0)) == MS_NOERROR) {
        EXPECT_EQ(std::string(record->network) + "." + record->station + "." + record->location + "." + record->channel,
                  stream)
            << file;
        if (channel.rate == 0.0) channel.rate = record->samprate;
        EXPECT_EQ(record->samprate, channel.rate) << file;
        EXPECT_EQ(record->sampletype, 'i') << file;
        const double period = HPTMODULUS / record->samprate;
        if (first_run == channel.runs.size() ||
            std::fabs(static_cast<double>(record->starttime - channel.runs.back().end)) > period / 2)
            channel.runs.push_back({record->starttime, record->starttime, {}});
        record_run& run = channel.runs.back();
        const auto* samples = static_cast<const int32_t*>(record->datasamples);
        for (int64_t i = 0; i < record->numsamples; ++i) {
            run.samples.add(samples[i]);
            channel.samples.add(samples[i]);
        }
        run.end = record->starttime + std::llround(static_cast<double>(record->numsamples) * period);
    }
    EXPECT_EQ(status, MS_ENDOFFILE) << file;
    ms_readmsr_r(&reader, &record, nullptr, 0, nullptr, nullptr, 0, 0, 0);
}

// The board's codes of a run from `start`, as the archive holds them (less
// the zero code, and zero volts after the data's end), from the first sample
// to each channel's own end, into each channel's digest. The synthetic source
// is made from the run's settings and given the rate the board achieved, as
// the board gives it.
void add_board_codes(session_run& run, double start, double rate, const std::vector<int64_t>& end,
                     std::vector<digest>& out) {
    testing_support::write_file(run.file("scenario.txt"), day_text(start));
    ASSERT_EQ(platform::load_settings_from(run.file("PLATFORM.INI")), "");
    std::unique_ptr<platform::synthetic_source> source = platform::make_synthetic_source();
    const platform::code_format format;
    source->configure(channels, rate, format);
    const int32_t zero = format.zero_code();
    const int64_t last = *std::max_element(end.begin(), end.end());
    constexpr uint32_t block = 6000;
    std::vector<int16_t> scans(static_cast<size_t>(block) * channels);
    for (int64_t from = 0; from < last; from += block) {
        source->fill(static_cast<uint64_t>(from), block, scans.data());
        for (int c = 0; c < channels; ++c)
            for (int64_t s = from; s < std::min(from + block, end[c]); ++s)
                out[c].add(source->ended(static_cast<uint64_t>(s))
                               ? 0
                               : int32_t{scans[static_cast<size_t>((s - from) * channels + c)]} - zero);
    }
    platform::reset_settings();
}

std::string day_file(const std::string& archive, const qkexport::stream_codes& stream, int day_of_year) {
    char date[16];
    std::snprintf(date, sizeof date, "1991.%03d", day_of_year);
    return archive + "/1991/" + stream.network + "/" + stream.station + "/" + stream.channel + ".D/" + stream.text() +
           ".D." + date;
}

// Channel c's day files read back with libmseed, and each of them converted
// with mseed2sac (when it is there), whose SAC files, one a run of records,
// must hold the same samples.
archived_channel read_channel(const std::string& archive, const qkexport::stream_codes& stream,
                              const std::string& mseed2sac, const std::string& scratch) {
    archived_channel channel;
    for (int day : {74, 75}) {
        const std::string file = day_file(archive, stream, day);
        const size_t first_run = channel.runs.size();
        read_records(file, stream.text(), channel);
        if (mseed2sac.empty()) continue;
        std::filesystem::remove_all(scratch);
        std::filesystem::create_directory(scratch);
        const auto converted = testing_support::run_program(mseed2sac, {file}, scratch);
        EXPECT_EQ(converted.status, 0) << converted.err;
        std::vector<std::string> sac = list_directory(scratch);
        std::sort(sac.begin(), sac.end());  // their names hold their start times
        EXPECT_EQ(sac.size(), channel.runs.size() - first_run) << file;
        for (size_t i = 0; i < sac.size() && first_run + i < channel.runs.size(); ++i) {
            digest converted_samples;
            for (float sample : testing_support::read_sac(scratch + "/" + sac[i]).samples)
                converted_samples.add(static_cast<int32_t>(sample));
            EXPECT_TRUE(converted_samples == channel.runs[first_run + i].samples) << sac[i];
        }
    }
    return channel;
}

// What the archive holds of each channel after midnight.
std::vector<archived_channel> after_midnight(const session_run& run, const std::vector<qkexport::stream_codes>& streams) {
    std::vector<archived_channel> after;
    for (const qkexport::stream_codes& s : streams) {
        after.emplace_back();
        read_records(day_file(run.file("archive"), s, 75), s.text(), after.back());
    }
    return after;
}

// The stream of every channel, from an event file of the run.
std::vector<qkexport::stream_codes> channel_streams(const session_run& run) {
    for (const std::string& name : list_directory(run.path())) {
        if (name.size() < 4 || name.substr(name.size() - 4) != ".WVM") continue;
        const qkexport::event_data file = qkexport::load_event(run.file(name));
        std::vector<qkexport::stream_codes> streams;
        for (const qkexport::channel_data& c : file.channels) streams.push_back(c.codes);
        return streams;
    }
    return {};
}

TEST(ArchiveDay, HoldsTheBoardsCodesOfADayOf128ChannelsAcrossMidnightAndTwoRestarts) {
    // The orderly end before midnight; the next start goes over the same data
    // from noon, skips what is archived and is killed after midnight.
    session_run run(signalled_day_run(SIGTERM, 74, 2 << 20));
    ASSERT_EQ(run.result().status, 0) << run.result().out;
    run.run_again(signalled_day_run(SIGKILL, 75, 1 << 20));
    ASSERT_EQ(run.result().status, 128 + SIGKILL) << run.result().out;
    EXPECT_FALSE(has(run.log(), "resume")) << run.log();
    const std::vector<qkexport::stream_codes> streams = channel_streams(run);
    ASSERT_EQ(streams.size(), static_cast<size_t>(channels));

    // The kill leaves every channel's file ending with its last whole record.
    // The last start comes a minute after the latest of them and reports the
    // stretch that is lost.
    const std::vector<archived_channel> killed = after_midnight(run, streams);
    int64_t earliest_end = std::numeric_limits<int64_t>::max(), latest_end = 0;
    for (const archived_channel& k : killed) {
        ASSERT_EQ(k.runs.size(), 1u);
        earliest_end = std::min(earliest_end, k.runs.back().end);
        latest_end = std::max(latest_end, k.runs.back().end);
    }
    const double earliest = seconds(earliest_end);
    const double restart = std::ceil(seconds(latest_end)) + 60.0;
    ASSERT_GT(earliest, midnight);
    ASSERT_LT(restart, next_noon - 3600.0);
    run.run_again(day_run(restart));
    ASSERT_EQ(run.result().status, 0) << run.result().out;
    const std::string log = run.log();
    const std::string gap = "WARNING: archive: 128 channels resume after a gap from ";
    const size_t reported = log.find(gap);
    ASSERT_NE(reported, std::string::npos) << log;
    const std::string from = log.substr(reported + gap.size(), 27);
    int hours = 0, minutes = 0;
    double secs = 0.0;
    ASSERT_EQ(std::sscanf(from.c_str(), "1991-03-16T%2d:%2d:%lfZ", &hours, &minutes, &secs), 3) << from;
    EXPECT_NEAR(midnight + hours * 3600.0 + minutes * 60.0 + secs, earliest, 0.5 / killed.front().rate) << from;
    EXPECT_EQ(log.substr(reported + gap.size() + 27, 31), " to " + qkexport::iso_time(restart)) << log;

    const std::string mseed2sac = testing_support::find_program("mseed2sac");
    std::vector<archived_channel> archived;
    for (const qkexport::stream_codes& s : streams)
        archived.push_back(read_channel(run.file("archive"), s, mseed2sac, run.file("sac")));
    // Before the kill: the samples from noon on; after it, those of the last
    // start, to noon and a little beyond (zero-volt buffers after the data's end).
    std::vector<int64_t> to_kill, to_end;
    for (int c = 0; c < channels; ++c) {
        SCOPED_TRACE(streams[c].text());
        const archived_channel& a = archived[c];
        ASSERT_EQ(a.runs.size(), 3u);
        const double rate = a.rate;
        EXPECT_EQ(a.runs[0].start, hp(noon));
        // The next day's first sample at midnight or within a sample after it,
        // where the day's last sample ends.
        const double next_day = seconds(a.runs[1].start);
        EXPECT_GE(next_day, midnight);
        EXPECT_LT(next_day, midnight + 1.0 / rate);
        EXPECT_NEAR(next_day, seconds(a.runs[0].end), 0.5 / rate);
        EXPECT_TRUE(a.runs[1].samples == killed[c].runs[0].samples);
        to_kill.push_back(static_cast<int64_t>(a.runs[0].samples.count + a.runs[1].samples.count));
        EXPECT_EQ(a.runs[2].start, hp(restart));
        to_end.push_back(static_cast<int64_t>(a.runs[2].samples.count));
        EXPECT_GE(seconds(a.runs[2].end), next_noon);
    }
    std::vector<digest> board(channels);
    add_board_codes(run, noon, archived[0].rate, to_kill, board);
    add_board_codes(run, restart, archived[0].rate, to_end, board);
    for (int c = 0; c < channels; ++c) EXPECT_TRUE(archived[c].samples == board[c]) << streams[c].text();
    if (mseed2sac.empty()) GTEST_SKIP() << "mseed2sac is not installed (scripts/install-deps.sh installs it)";
}

}  // namespace

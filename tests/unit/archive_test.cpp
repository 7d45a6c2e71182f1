// The continuous archive, run through the publish point over real files and
// read back with libmseed: the SDS day files split at midnight of the data
// clock, restarts that append without duplicates, a record cut short, the
// samples still waiting flushed in time, old days removed, and a directory
// that cannot be written reported once and resumed.
#include "outputs/archive.h"

#include <gtest/gtest.h>
#include <libmseed.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "platform/settings/settings.h"
#include "quakeml_export.h"
#include "test_support.h"

namespace {

using testing_support::mseed_trace;
using testing_support::read_file;
using testing_support::read_mseed_traces;
using testing_support::write_file;

constexpr double midnight = 669081600.0;  // 1991-03-16 00:00:00, day 75; day 74 before it
constexpr double rate = 100.0;
constexpr uint32_t per_channel = 256;
constexpr double buffer_seconds = per_channel / rate;
constexpr int16_t zero = 2048;

outputs::recording_facts two_channels() {
    outputs::recording_facts f;
    f.channels = 2;
    f.samples_per_channel = per_channel;
    f.rate = rate;
    f.zero_offset = zero;
    f.streams = {{"XX", "ABC", "", "EHZ"}, {"XX", "DEF", "", "EHN"}};
    return f;
}

// The code of sample n (counted from the first buffer) of a channel: varied
// enough for every Steim-2 width.
int16_t code(uint16_t channel, int64_t n) {
    return static_cast<int16_t>(zero + (n * 7919 + channel * 104729) % 1601 - 800);
}

int64_t hp(double t) { return std::llround(t * HPTMODULUS); }

class Archive : public ::testing::Test {
protected:
    void SetUp() override {
        testing_support::use_data_clock(midnight);
        settings.directory = dir.file("archive");
    }

    void start() {
        outputs::add_consumer(outputs::make_archive(settings));
        outputs::start_with(two_channels(), true);
    }

    // Buffer k starts k buffer durations after origin, its times added up as
    // the recorder adds them.
    void publish(int k) {
        std::vector<int16_t> codes(2 * per_channel);
        for (uint16_t c = 0; c < 2; ++c)
            for (uint32_t i = 0; i < per_channel; ++i) codes[c * per_channel + i] = code(c, k * per_channel + i);
        data_buffer b{};
        b.data = codes.data();
        b.sample_count = static_cast<uint16_t>(codes.size());
        b.header.start_time = start_of(k);
        outputs::publish_buffer(b);
    }

    double start_of(int k) const {
        double t = origin;
        for (int i = 0; i < k; ++i) t += buffer_seconds;
        return t;
    }

    // One run of the archive over buffers first to last.
    void run(int first, int last) {
        start();
        for (int k = first; k <= last; ++k) publish(k);
        outputs::stop();
    }

    std::string day_file(uint16_t channel, int day_of_year) const {
        return outputs::sds_path(settings.directory, two_channels().streams[channel], 1991, day_of_year);
    }

    // Samples first to last (of the whole run) of a channel, zero level removed.
    static std::vector<int32_t> samples(uint16_t channel, int64_t first, int64_t last) {
        std::vector<int32_t> s;
        for (int64_t n = first; n <= last; ++n) s.push_back(code(channel, n) - zero);
        return s;
    }

    std::string log() const { return read_file(dir.file("910316.LOG")); }

    testing_support::scratch_directory dir;
    platform::archive_settings settings;
    double origin = midnight - 3600.0;
};

// A code with characters no file name of the layout should hold (a station
// ".." or "A/B") cannot lead out of the archive's directory.
TEST(ArchivePath, IsTheSdsLayoutWithUnsafeCharactersReplaced) {
    EXPECT_EQ(outputs::sds_path("arch", {"OB", "ALDR", "", "EHZ"}, 1991, 74),
              "arch/1991/OB/ALDR/EHZ.D/OB.ALDR..EHZ.D.1991.074");
    EXPECT_EQ(outputs::sds_path("arch", {"X*", "..", "00", "EHZ"}, 2024, 366),
              "arch/2024/X_/__/EHZ.D/X_.__.00.EHZ.D.2024.366");
    EXPECT_EQ(outputs::sds_path("arch", {"XX", "A/B;$", "", "EHZ"}, 1991, 1),
              "arch/1991/XX/A_B__/EHZ.D/XX.A_B__..EHZ.D.1991.001");
}

class ArchiveRecordLength : public Archive, public ::testing::WithParamInterface<int> {};

TEST_P(ArchiveRecordLength, SplitsAtMidnightOfTheDataClockIntoADayFilePerChannel) {
    settings.record_length = GetParam();
    origin = midnight - 10.0;  // buffer 3 holds the last 24 samples of day 74 and the first 232 of day 75
    run(0, 7);
    for (uint16_t c = 0; c < 2; ++c) {
        SCOPED_TRACE("channel " + std::to_string(c));
        for (int day : {74, 75}) {
            const std::string bytes = read_file(day_file(c, day));
            ASSERT_FALSE(bytes.empty()) << day_file(c, day);
            EXPECT_EQ(bytes.size() % static_cast<size_t>(GetParam()), 0u);
            EXPECT_EQ(ms_detect(bytes.data(), static_cast<int>(bytes.size())), GetParam());
        }
        const std::vector<mseed_trace> before = read_mseed_traces(day_file(c, 74));
        const std::vector<mseed_trace> after = read_mseed_traces(day_file(c, 75));
        ASSERT_EQ(before.size(), 1u);
        ASSERT_EQ(after.size(), 1u);
        EXPECT_EQ(before[0].stream, two_channels().streams[c].text());
        EXPECT_EQ(before[0].rate, rate);
        EXPECT_EQ(before[0].start, hp(origin));
        EXPECT_EQ(before[0].samples, samples(c, 0, 999));
        EXPECT_EQ(after[0].start, hp(midnight));
        EXPECT_EQ(after[0].samples, samples(c, 1000, 8 * per_channel - 1));
    }
    EXPECT_NE(log().find("archive: miniSEED records of " + std::to_string(GetParam()) + " bytes in " +
                         settings.directory + "\n"),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Lengths, ArchiveRecordLength, ::testing::Values(512, 4096));

// A restart over data the archive holds already skips it; one that starts
// later leaves a gap, reported once for all channels.
TEST_F(Archive, AppendsAcrossRestartsWithoutDuplicatesAndReportsAGap) {
    run(0, 9);
    run(5, 19);
    for (uint16_t c = 0; c < 2; ++c) {
        const std::vector<mseed_trace> traces = read_mseed_traces(day_file(c, 74));
        ASSERT_EQ(traces.size(), 1u);
        EXPECT_EQ(traces[0].start, hp(origin));
        EXPECT_EQ(traces[0].samples, samples(c, 0, 20 * per_channel - 1));
    }
    EXPECT_EQ(log().find("resume"), std::string::npos);

    run(25, 29);
    const std::vector<mseed_trace> traces = read_mseed_traces(day_file(0, 74));
    ASSERT_EQ(traces.size(), 2u);
    EXPECT_EQ(traces[1].start, hp(origin + 25 * buffer_seconds));
    EXPECT_EQ(traces[1].samples, samples(0, 25 * per_channel, 30 * per_channel - 1));
    // From the end of the last record, on its sample grid, to the time stamp
    // of the buffer that resumes.
    EXPECT_NE(log().find("WARNING: archive: 2 channels resume after a gap from 1991-03-15T23:00:51.200000Z to " +
                         qkexport::iso_time(start_of(25)) + " (12.800 s) that was never archived\n"),
              std::string::npos)
        << log();
}

// A power cut in the middle of a record leaves part of it: the next start
// cuts it off and goes on from the last whole record.
TEST_F(Archive, CutsARecordLeftHalfWritten) {
    run(0, 9);
    const std::string file = day_file(0, 74);
    const std::string whole = read_file(file);
    write_file(file, whole + std::string(200, 'x'));
    run(10, 19);
    EXPECT_NE(log().find("WARNING: archive: cut 200 bytes after the last whole record of " + file + "\n"),
              std::string::npos)
        << log();
    const std::vector<mseed_trace> traces = read_mseed_traces(file);
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_EQ(traces[0].samples, samples(0, 0, 20 * per_channel - 1));
}

// Samples too few for a whole record reach the disk within flush_seconds, as
// a shorter record, while the run goes on.
TEST_F(Archive, WritesWaitingSamplesWithinFlushSeconds) {
    settings.flush_seconds = 0.05;
    start();
    publish(0);
    std::vector<mseed_trace> traces;
    for (int tries = 0; tries < 500; ++tries) {
        traces = read_mseed_traces(day_file(1, 74));
        if (!traces.empty() && traces[0].samples.size() == per_channel) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    outputs::stop();
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_EQ(traces[0].samples, samples(1, 0, per_channel - 1));
}

TEST_F(Archive, KeepDaysRemovesTheOldestDaysOfItsStreamsOnly) {
    namespace fs = std::filesystem;
    settings.keep_days = 2;
    const outputs::seed_stream ours = two_channels().streams[0];
    const outputs::seed_stream other{"XX", "ZZZ", "", "EHZ"};
    const std::vector<std::string> old_days = {outputs::sds_path(settings.directory, ours, 1991, 72),
                                               outputs::sds_path(settings.directory, ours, 1990, 365)};
    const std::vector<std::string> kept = {outputs::sds_path(settings.directory, ours, 1991, 73),
                                           outputs::sds_path(settings.directory, other, 1991, 70),
                                           outputs::sds_path(settings.directory, ours, 1991, 70) + ".copy"};
    for (const std::string& file : old_days) {
        fs::create_directories(fs::path(file).parent_path());
        write_file(file, "old");
    }
    for (const std::string& file : kept) {
        fs::create_directories(fs::path(file).parent_path());
        write_file(file, "kept");
    }
    run(0, 1);
    for (const std::string& file : old_days) EXPECT_FALSE(testing_support::file_exists(file)) << file;
    for (const std::string& file : kept) EXPECT_TRUE(testing_support::file_exists(file)) << file;
    EXPECT_FALSE(fs::exists(settings.directory + "/1990"));
    EXPECT_EQ(read_mseed_traces(day_file(0, 74)).size(), 1u);
}

// The archive's directory cannot be made (a file is in its way): the fault
// is reported once, the data goes on, and archiving resumes by itself once
// the way is clear.
TEST_F(Archive, AFaultIsReportedOnceAndArchivingResumes) {
    settings.flush_seconds = 0.05;
    settings.directory = dir.file("blocked/archive");
    write_file(dir.file("blocked"), "a file where a directory should be");
    start();
    for (int k = 0; k < 3; ++k) publish(k);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::filesystem::remove(dir.file("blocked"));
    std::filesystem::create_directory(dir.file("blocked"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int k = 3; k < 6; ++k) publish(k);
    testing::internal::CaptureStdout();
    outputs::stop();
    const std::string screen = testing::internal::GetCapturedStdout();
    EXPECT_EQ(screen, "WARNING: archive: cannot write " + settings.directory +
                          "/1991/XX/ABC/EHZ.D: Not a directory; archiving pauses and tries again every 0.05 s\n");
    EXPECT_NE(log().find("archive: writing again to " + settings.directory + "\n"), std::string::npos) << log();
    const std::vector<mseed_trace> traces = read_mseed_traces(day_file(0, 74));
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_EQ(traces[0].start, hp(origin + 3 * buffer_seconds));
    EXPECT_EQ(traces[0].samples, samples(0, 3 * per_channel, 6 * per_channel - 1));
}

}  // namespace

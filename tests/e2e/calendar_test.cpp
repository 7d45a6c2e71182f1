// Whole sessions on the data clock past 2038-01-19 03:14:07, the last second a
// signed 32-bit count holds, and across the midnight into 2100: the log's
// names, stamps and time lines, the event and band files' names, the index,
// every record's times read back with the event reader, and the miniSEED and
// QuakeML exports of what was recorded.
#include <gtest/gtest.h>
#include <libmseed.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "eventfile_reader.h"
#include "recording/event_writer.h"
#include "session_run.h"

namespace {

using e2e::session_run;
using e2e::session_setup;
using testing_support::list_directory;
using testing_support::read_file;

constexpr double last_32_bit_second = 2147483647.0;  // 2038-01-19 03:14:07 UTC
constexpr double turn_of_32_bits = 4294967296.0;
constexpr double stamp_tolerance = 0.002;  // time lines are truncated to the millisecond
constexpr double buffer_seconds = 2.56;    // 256 samples per channel at 100 samples per second

// A session of the demo network on the data clock from clock_start, with
// band recording, and earthquakes at the origin times.
session_setup session_from(const std::string& clock_start, int seconds, const std::vector<std::string>& origins) {
    session_setup setup;
    setup.platform_extra = "[clock]\nstart = " + clock_start + "\n";
    setup.scenario = "end +" + std::to_string(seconds) + "\nnoise 20\n";
    for (const std::string& origin : origins) setup.scenario += "quake " + origin + " 34.00 -118.00 8.0 2.0\n";
    setup.control_extra = "BandRecording = ON, BandLimits = {(0.5, 2.0), (2.0, 8.0)};\nBuffersToAverage = 5;";
    return setup;
}

std::vector<std::string> names_matching(const session_run& run, const std::string& pattern) {
    std::vector<std::string> names;
    for (const auto& name : list_directory(run.path()))
        if (std::regex_match(name, std::regex(pattern))) names.push_back(name);
    return names;
}

// The time a 32-bit field stands for: the file format keeps the count modulo
// 2^32, and every run here lies between 1970 and 2106.
double field_time(int32_t field) { return field < 0 ? field + turn_of_32_bits : field; }

double seconds_of_day(const std::smatch& m, int first) {
    return std::stoi(m[first]) * 3600.0 + std::stoi(m[first + 1]) * 60.0 + std::stod(m[first + 2]);
}

// Times of day of the texts "<date> hh:mm:ss.mmm<after>" in the log.
std::vector<double> times_in(const std::string& log, const std::string& date, const std::string& after) {
    std::vector<double> times;
    const std::regex line(date + " ([0-9]{2}):([0-9]{2}):([0-9]{2}\\.[0-9]{3})" + after);
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
        times.push_back(seconds_of_day(*it, 1));
    return times;
}

bool has_time_near(const std::vector<double>& times, double t) {
    return std::any_of(times.begin(), times.end(), [t](double x) { return std::fabs(x - t) < stamp_tolerance; });
}

void expect_clean_stamps(const std::string& log) {
    static const std::regex stamp("\\*\\*\\*   [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} \\*\\*\\*");
    std::istringstream lines(log);
    int stamps = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("***", 0) != 0) continue;
        ++stamps;
        EXPECT_TRUE(std::regex_match(line, stamp)) << line;
    }
    EXPECT_GT(stamps, 10);
}

// An event the run must have recorded, with the dates its texts show.
struct expected_event {
    const char* file;
    int32_t event_id;
    double quake;            // origin time of the scenario's earthquake
    double midnight;         // of its day
    const char* report_day;  // in the trigger report: "Tue Jan 19"
    const char* listing_day;  // in the location listing: "Jan 19 2038"
};

struct recorded_event {
    double declared = 0.0;  // trigger time of the declaring channel
    double first_start = 0.0, end = 0.0;
    std::vector<double> created;  // of the picks and the location
};

recorded_event expect_event(const session_run& run, const expected_event& e) {
    SCOPED_TRACE(e.file);
    recorded_event r;
    const std::string log = run.log();
    qkfile::read_result file = qkfile::read_file(run.file(e.file));
    EXPECT_TRUE(file.ok()) << (file.error ? file.error->message : "");
    int buffers = 0;
    std::vector<const qkfile::record*> stamped;
    for (const qkfile::record& record : file.records) {
        if (auto recorder = record.recorder()) {
            EXPECT_EQ(recorder->event_id, e.event_id);
        }
        if (auto trigger = record.channel_trigger(); trigger && trigger->state == 2) r.declared = trigger->trigger_time;
        if (auto data = record.mux_data()) {
            if (buffers++ == 0) r.first_start = data->start_time;
            EXPECT_NEAR(data->start_time, buffers == 1 ? r.first_start : r.end, 1e-6) << "buffer " << buffers;
            r.end = data->start_time + data->samples_per_channel / static_cast<double>(data->rate);
        }
        if (auto pick = record.pick(); pick && pick->kind == 50) {
            EXPECT_GE(pick->time, e.quake);
            EXPECT_LT(pick->time, e.quake + 10.0);
        }
        if (auto location = record.location()) {
            EXPECT_NEAR(location->origin_time, e.quake, 1.0);
            EXPECT_TRUE(has_time_near(times_in(log, e.listing_day, " "), location->origin_time - e.midnight))
                << "location listing of " << location->origin_time;
        }
        if (record.pick() || record.location()) stamped.push_back(&record);
    }
    EXPECT_GT(r.declared, e.quake);
    EXPECT_LT(r.declared, e.quake + 10.0);
    EXPECT_TRUE(has_time_near(times_in(log, "EVENT DETECTED      " + std::string(e.report_day), " GMT\n"),
                              r.declared - e.midnight))
        << "trigger report of " << r.declared;

    // Picks and location are stamped when the file closes, a buffer after the end of its data.
    EXPECT_GE(stamped.size(), 4u);
    for (const qkfile::record* record : stamped) {
        const int32_t created = record->pick() ? record->pick()->created : record->location()->created;
        const double t = field_time(created);
        EXPECT_GE(t, std::floor(r.declared));
        EXPECT_LE(t, r.end + 2 * buffer_seconds);
        EXPECT_EQ(qkfile::field_value(*record, "created"),
                  std::to_string(created) + " (" + qkfile::utc_text(t).substr(0, 19) + " UTC)");
        r.created.push_back(t);
    }
    return r;
}

// The band records of the hourly files, in file order, every five or six buffers of data.
void expect_band_records(const session_run& run, const std::vector<std::string>& files, double from, double to) {
    double previous = 0.0;
    for (const std::string& name : files) {
        SCOPED_TRACE(name);
        qkfile::read_result file = qkfile::read_file(run.file(name));
        ASSERT_TRUE(file.ok());
        for (const qkfile::record& record : file.records) {
            auto levels = record.band_levels();
            if (!levels) continue;
            const double t = field_time(levels->time);
            EXPECT_GE(t, from);
            EXPECT_LE(t, to);
            if (previous != 0.0) {
                EXPECT_GT(t, previous);
                EXPECT_LE(t - previous, 8 * buffer_seconds);
            }
            previous = t;
            EXPECT_EQ(qkfile::field_value(record, "time"),
                      std::to_string(levels->time) + " (" + qkfile::utc_text(t).substr(0, 19) + " UTC)");
        }
    }
    EXPECT_GT(previous, to - 8 * buffer_seconds) << "the last band record";
}

void expect_index(const session_run& run, int16_t day, int16_t month, int16_t year) {
    index_rec index{};
    std::vector<uint8_t> bytes = testing_support::read_bytes(run.file("INDEX.@@@"));
    ASSERT_EQ(bytes.size(), sizeof index);
    std::memcpy(&index, bytes.data(), sizeof index);
    EXPECT_EQ(index.day, day);
    EXPECT_EQ(index.month, month);
    EXPECT_EQ(index.year, year);
}

#ifdef QUAKREC_EXPORT_TOOL
std::vector<std::string> element_texts(const std::string& xml, const std::string& name) {
    std::vector<std::string> texts;
    const std::regex element("<" + name + ">([^<]*)</" + name + ">");
    for (std::sregex_iterator it(xml.begin(), xml.end(), element), end; it != end; ++it) texts.push_back((*it)[1]);
    return texts;
}

// miniSEED starts at the file's first sample, with the year and day in every
// record's header; QuakeML gives every time, creation times included, on the
// recording's own date.
void expect_exports(const session_run& run, const std::string& file, const recorded_event& r, int year,
                    int day_of_year, const std::string& iso_date) {
    SCOPED_TRACE(file);
    auto exported = testing_support::run_program(QUAKREC_EXPORT_TOOL, {"mseed", file, "-o", "EVENT.mseed"}, run.path());
    ASSERT_EQ(exported.status, 0) << exported.err;
    MSRecord* msr = nullptr;
    hptime_t first = 0;
    int records = 0;
    while (ms_readmsr(&msr, run.file("EVENT.mseed").c_str(), 0, nullptr, nullptr, 1, 0, 0) == MS_NOERROR) {
        if (records++ == 0 || msr->starttime < first) first = msr->starttime;
        EXPECT_EQ(msr->fsdh->start_time.year, year);
        EXPECT_EQ(msr->fsdh->start_time.day, day_of_year);
    }
    ms_readmsr(&msr, nullptr, 0, nullptr, nullptr, 0, 0, 0);
    EXPECT_GT(records, 0);
    EXPECT_LE(std::llabs(first - std::llround(r.first_start * HPTMODULUS)), 50) << "to the header's 0.1 ms";

    exported = testing_support::run_program(QUAKREC_EXPORT_TOOL, {"quakeml", file, "-o", "EVENT.xml"}, run.path());
    ASSERT_EQ(exported.status, 0) << exported.err;
    const std::string xml = read_file(run.file("EVENT.xml"));
    const std::vector<std::string> texts = element_texts(xml, "creationTime");
    EXPECT_GE(texts.size(), r.created.size());
    std::set<std::string> expected;
    for (double t : r.created) {
        std::string text = qkfile::utc_text(t).substr(0, 19) + ".000000Z";
        text[10] = 'T';
        expected.insert(text);
    }
    EXPECT_EQ(std::set<std::string>(texts.begin(), texts.end()), expected);
    int times = 0;
    for (const std::string& value : element_texts(xml, "value")) {
        if (!std::regex_match(value, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T.*Z"))) continue;
        ++times;
        EXPECT_EQ(value.substr(0, 10), iso_date) << value;
    }
    EXPECT_GE(times, 5) << "the origin and the arrival picks";
}
#endif

TEST(Calendar, RunPastTheLastThirtyTwoBitSecondKeepsItsDates) {
    // Data from 03:11:30; an earthquake before 03:14:07 and one whose
    // pre-event data reach back across it.
    session_run run(session_from("2038-01-19T03:11:30", 270, {"2038-01-19T03:12:30", "2038-01-19T03:14:12"}));
    ASSERT_EQ(run.result().status, 0) << run.result().out << run.result().err;
    const double midnight = 2147472000.0;  // 2038-01-19 00:00:00

    EXPECT_EQ(names_matching(run, ".*\\.LOG"), (std::vector<std::string>{"1380119.LOG"}));
    EXPECT_EQ(names_matching(run, ".*\\.WVM"), (std::vector<std::string>{"138011900.WVM", "138011901.WVM"}));
    EXPECT_EQ(names_matching(run, "[0-9]+\\.(fft|inf)"), (std::vector<std::string>{"138011903.fft", "138011903.inf"}));
    expect_index(run, 19, 1, 138);
    const std::string log = run.log();
    expect_clean_stamps(log);

    const recorded_event before = expect_event(
        run, {"138011900.WVM", 1380119000, midnight + 3 * 3600 + 12 * 60 + 30, midnight, "Tue Jan 19", "Jan 19 2038"});
    EXPECT_LT(before.end, last_32_bit_second);
    const recorded_event after = expect_event(
        run, {"138011901.WVM", 1380119001, midnight + 3 * 3600 + 14 * 60 + 12, midnight, "Tue Jan 19", "Jan 19 2038"});
    EXPECT_LT(after.first_start, last_32_bit_second);
    EXPECT_GT(after.end, last_32_bit_second + 30.0);

    // The file saved after 03:14:07 is logged under a stamp after it.
    const std::regex saved("\\*\\*\\*   ([0-9]{2}):([0-9]{2}):([0-9]{2}\\.[0-9]{3}) \\*\\*\\*\n"
                           "\nEvent saved in: C:138011901\\.WVM");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, saved));
    EXPECT_GE(seconds_of_day(m, 1), after.end - midnight);
    EXPECT_LE(seconds_of_day(m, 1), after.end - midnight + buffer_seconds);

    expect_band_records(run, {"138011903.fft"}, midnight + 3 * 3600 + 11 * 60 + 30,
                        midnight + 3 * 3600 + 16 * 60 + buffer_seconds);
#ifdef QUAKREC_EXPORT_TOOL
    expect_exports(run, "138011901.WVM", after, 2038, 19, "2038-01-19");
#endif
}

TEST(Calendar, RunIntoTheYear2100NamesItsFilesWithTheYearsSince1900) {
    session_run run(session_from("2099-12-31T23:58:00", 300, {"2099-12-31T23:59:00", "2100-01-01T00:01:00"}));
    ASSERT_EQ(run.result().status, 0) << run.result().out << run.result().err;
    const double new_year = 4102444800.0;  // 2100-01-01 00:00:00

    EXPECT_EQ(names_matching(run, ".*\\.LOG"), (std::vector<std::string>{"1991231.LOG", "2000101.LOG"}));
    EXPECT_EQ(names_matching(run, ".*\\.WVM"), (std::vector<std::string>{"199123100.WVM", "200010100.WVM"}));
    EXPECT_EQ(names_matching(run, "[0-9]+\\.(fft|inf)"),
              (std::vector<std::string>{"199123123.fft", "199123123.inf", "200010100.fft"}));
    expect_index(run, 1, 1, 200);
    expect_clean_stamps(run.log());

    expect_event(run, {"199123100.WVM", 1991231000, new_year - 60.0, new_year - 86400.0, "Thu Dec 31", "Dec 31 2099"});
    const recorded_event in_2100 =
        expect_event(run, {"200010100.WVM", 2000101000, new_year + 60.0, new_year, "Fri Jan  1", "Jan  1 2100"});
    expect_band_records(run, {"199123123.fft", "200010100.fft"}, new_year - 120.0, new_year + 180.0 + buffer_seconds);
#ifdef QUAKREC_EXPORT_TOOL
    expect_exports(run, "200010100.WVM", in_2100, 2100, 1, "2100-01-01");
#endif
}

}  // namespace

// quakrec-export: a hand-built event file (header records, four stations,
// three data records of which two join and one follows a gap, arrivals, coda
// durations and a location with a magnitude) exported as miniSEED and read
// back with libmseed and mseed2sac, as QuakeML checked number by number and
// against the schema with xmllint, and as a PNG read back pixel by pixel;
// damaged input and existing outputs.
#include <gtest/gtest.h>
#include <libmseed.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "event_data.h"
#include "export_command.h"
#include "location/geo.h"
#include "platform/hercules/font.h"
#include "plot_export.h"
#include "recording/records.h"
#include "test_support.h"

namespace {

using testing_support::file_exists;
using testing_support::find_program;
using testing_support::list_directory;
using testing_support::read_file;
using testing_support::read_sac;
using testing_support::sac_file;
using testing_support::scratch_directory;
using testing_support::write_file;

constexpr double t0 = 669040496.25;  // 1991-03-15 12:34:56.250 UTC
// Stored samples lie around this level; the miniSEED export must subtract it, so a stored 1848
// comes out as -200.
constexpr int16_t zero_level = 2048;
constexpr float rate = 100.0f;
constexpr int32_t event_id = 910315000;
constexpr int per_record = 50;

// The recorder's times drift a few microseconds off the sample grid (it adds
// up buffer durations); the exports put them back on it.
constexpr double drift = -2.6e-6;

// Data records: the second starts 0.004 s (under half a sample) after the
// first ends and joins it; the third follows a gap of 0.2 s.
constexpr double record_starts[] = {t0 + drift, t0 + 0.504 + drift, t0 + 1.2 + drift};

struct test_station {
    const char* name;
    char component;
};
// The lower-case component of the last station checks that the channel code is made in upper case:
// it must come out as EHZ, as for the first station.
constexpr test_station stations[] = {{"ABC", 'Z'}, {"DEFGH", 'N'}, {"IJK", 'E'}, {"LMN", 'z'}};
constexpr double arrival_offsets[] = {0.30, 0.35, 0.41, 0.47};  // after t0, one per channel
struct test_duration {
    int channel;
    double seconds;
};
// The first coda ends at 0.30 + 0.9 = 1.2 s after t0 and the second at 0.41 + 1.25 = 1.66 s, both
// before the data end at 1.7 s. The plot cases depend on this.
constexpr test_duration durations[] = {{0, 0.9}, {2, 1.25}};

// The source, and the stations placed due north, east, south and west of its
// epicentre at the distances that give each arrival its residual in a
// half-space of 6.5 km/s.
constexpr double epicentre_latitude = 45.5;
constexpr double epicentre_longitude = -122.3;
constexpr float source_depth = 0.5f;  // km
constexpr double origin_offset = 0.125;  // origin time after t0
constexpr double velocity = 6.5;
// Seconds, one per channel. Together with the arrival offsets they fix the station distances, so
// changing one moves a station and changes the expected RMS.
constexpr double residuals[] = {0.010, -0.015, 0.005, -0.020};
constexpr double station_azimuths[] = {0.0, 90.0, 180.0, 270.0};

// Turns the travel time without its residual into a path length and takes off the depth. Channel 0
// gives 6.5 x (0.30 - 0.125 - 0.010) = 1.0725 km along the ray and 0.949 km at the surface. The
// path must be longer than the source is deep, or the root is not a number.
double epicentral_distance(int channel) {
    const double hypocentral = velocity * (arrival_offsets[channel] - origin_offset - residuals[channel]);
    return std::sqrt(hypocentral * hypocentral - double{source_depth} * source_depth);
}

// Places a station by going from the epicentre along its azimuth. The geo functions count
// longitude positive to the west, so the sign is turned on the way in and again on the way out.
// For the same reason the second coordinate is minus distance times sine: the station due east
// gets a negative one.
geo_pair station_position(int channel) {
    const geo_pair centre = hs_geographic_to_geocentric(epicentre_latitude, -epicentre_longitude);
    const double azimuth = station_azimuths[channel] * 3.14159265 / 180.0;
    const double distance = epicentral_distance(channel);
    const geo_pair position =
        hs_xy_to_latlon(distance * std::cos(azimuth), -distance * std::sin(azimuth), {centre.first, centre.second});
    return {position.first, -position.second};
}

// The squares add up to 0.00075, so the mean over four channels gives an RMS of about 0.0137 s.
// This goes into the location record and must agree with what the export works out from the picks.
double rms_of_residuals() {
    double squares = 0.0;
    for (double r : residuals) {
        squares += r * r;
    }
    return std::sqrt(squares / 4.0);
}

// A fixed formula, so that the expected samples can be worked out again instead of stored. The
// remainder lies between 0 and 400, which puts channel 0 between 1848 and 2248. The channel number
// shifts both phase and level, so samples credited to the wrong channel show up as a difference.
int16_t raw_sample(int channel, int index) {
    return static_cast<int16_t>(zero_level + ((index * 37 + channel * 11) % 401) - 200 + channel * 3);
}

// Writes tag and record blocks as the program's modules make them: tag and
// defaults from the dictionary, then the fields they know.
class event_file_writer {
public:
    // Returns the offset of the tag, from which the tests find fields to damage: the record starts
    // 12 bytes further on. The record length comes from the dictionary alone, so the identifier
    // must have a row there.
    template <typename T>
    std::size_t add(int id, const T& record, const std::vector<int16_t>& samples = {}) {
        record_tag tag;
        fill_record_tag(id, &tag);
        tag.data_length = static_cast<int32_t>(samples.size() * 2);
        const std::size_t offset = bytes_.size();
        append(&tag, sizeof tag);
        append(&record, sizeof record);
        append(samples.data(), samples.size() * 2);
        return offset;
    }
    const std::vector<uint8_t>& bytes() const { return bytes_; }
    // Lets a test change bytes after the file has been built, with tags and offsets staying as
    // they were. Changing the size would make the stored offsets wrong.
    std::vector<uint8_t>& bytes() { return bytes_; }
    // The tests pass bare names, which land in the scratch directory: while one exists it is the
    // working directory, as the tests show that write a bare name and then list dir.path(). One
    // must therefore be alive before this is called.
    void save(const std::string& path) const {
        write_file(path, std::string(bytes_.begin(), bytes_.end()));
    }

private:
    void append(const void* data, std::size_t size) {
        const auto* p = static_cast<const uint8_t*>(data);
        bytes_.insert(bytes_.end(), p, p + size);
    }
    std::vector<uint8_t> bytes_;
};

template <typename T>
T defaults(int id) {
    T record{};
    fill_record_defaults(id, &record);
    return record;
}

station_id_rec station_id(const test_station& s) {
    station_id_rec id = defaults<station_id_rec>(station_id_rec_id);
    std::memcpy(id.network, "OBSV", 4);
    std::memset(id.station, 0, sizeof id.station);
    std::memcpy(id.station, s.name, std::min(std::strlen(s.name), sizeof id.station));
    id.component = s.component;
    return id;
}

// The magnitude a coda duration gives. For 1.25 s it is 2 x 0.0969 - 0.87, about -0.676, and for
// 0.9 s about -0.962, so negative magnitudes are normal for this file.
float magnitude_of(double seconds) { return static_cast<float>(std::log10(seconds) * 2.0 - 0.87); }

// The bytes of a file together with what is needed to check or damage them. The offsets are those
// of tags, so a field lies at offset + 12 + its offsetof in the record.
struct built_file {
    event_file_writer writer;
    std::vector<std::size_t> station_offsets;
    std::vector<std::size_t> data_offsets;
    std::vector<std::size_t> pick_offsets;  // the arrivals, then the coda durations
    // Stays 0 when the file is built without a location. It would then point at the first record,
    // so tests use it with located files.
    std::size_t location_offset = 0;
    location_rec location{};
    std::vector<pick_rec> arrivals;
    std::vector<pick_rec> durations;
};

// A file as recorder node `node` of network OBSV writes it, of kind 'e'
// (event), 'c' (calibration) or 'f' (free run).
built_file build_event(int32_t id = event_id, bool located = true, char kind = 'e', const char* node = "M") {
    // Writes the records in the order of a real event file and notes the offsets on the way. The
    // parameters vary just what the tests need: the identifier, whether a location follows, the
    // kind of recording and the recorder node.
    built_file f;
    recorder_rec recorder = defaults<recorder_rec>(recorder_rec_id);
    recorder.x = 'x';
    recorder.kind = kind;
    std::strcpy(recorder.node_id, node);
    recorder.version = 2.01f;
    recorder.event_id = id;
    f.writer.add(recorder_rec_id, recorder);

    digitizer_rec digitizer = defaults<digitizer_rec>(digitizer_rec_id);
    digitizer.clock_source = 'i';
    digitizer.trigger_source = 'i';
    f.writer.add(digitizer_rec_id, digitizer);
    trigger_params_rec trigger = defaults<trigger_params_rec>(trigger_params_rec_id);
    trigger.critical_nu = 3;
    trigger.x = 'x';
    std::memcpy(trigger.network, "OBSV", 4);
    f.writer.add(trigger_params_rec_id, trigger);
    event_params_rec parameters = defaults<event_params_rec>(event_params_rec_id);
    std::memcpy(parameters.network, "OBSV", 4);
    f.writer.add(event_params_rec_id, parameters);

    for (int c = 0; c < 4; ++c) {
        station_rec station = defaults<station_rec>(station_rec_id);
        station.id = station_id(stations[c]);
        // Stations are placed by calculation and not by fixed coordinates, so the distances and
        // azimuths that the QuakeML test expects follow from the same constants.
        const geo_pair position = station_position(c);
        station.latitude = position.first;
        station.longitude = position.second;
        station.channel = static_cast<int16_t>(c);
        station.run_position = 's';
        station.kind_d = 'd';
        f.station_offsets.push_back(f.writer.add(station_rec_id, station));
    }
    for (int c = 0; c < 4; ++c) {
        channel_trigger_rec channel = defaults<channel_trigger_rec>(channel_trigger_rec_id);
        channel.id = station_id(stations[c]);
        channel.state = 1;
        channel.trigger_time = t0 + arrival_offsets[c] + drift;
        f.writer.add(channel_trigger_rec_id, channel);
    }
    for (int r = 0; r < 3; ++r) {
        mux_data_rec mux = defaults<mux_data_rec>(mux_data_rec_id);
        std::memcpy(mux.network, "OBSV", 4);
        mux.start_time = record_starts[r];
        mux.start_field12 = 0;
        mux.channel_count = 4;
        mux.rate = rate;
        mux.sample_type = 's';
        mux.zero_offset = zero_level;
        mux.samples_per_channel = per_record;
        // Samples go in channel by channel, 50 for each, 200 in all. The index r * 50 + i runs on
        // through the records, so the joined first two records hold indices 0 to 99 and the third
        // 100 to 149.
        std::vector<int16_t> samples;
        for (int c = 0; c < 4; ++c) {
            for (int i = 0; i < per_record; ++i) {
                samples.push_back(raw_sample(c, r * per_record + i));
            }
        }
        f.data_offsets.push_back(f.writer.add(mux_data_rec_id, mux, samples));
    }
    for (int c = 0; c < 4; ++c) {
        pick_rec pick = defaults<pick_rec>(pick_rec_id);
        pick.id = station_id(stations[c]);
        pick.kind = 50;
        pick.source_r = 'r';
        pick.source_4 = '4';
        // The time is written 2.6 microseconds early, as the recorder's own clock would have it.
        // The export has to bring it back to the sample, and the test compares the result with
        // grid times to the last digit.
        pick.time = t0 + arrival_offsets[c] + drift;
        pick.created = 669040600;
        // Without an agency option this number is what the export writes as the agency, and the
        // QuakeML test looks for "101".
        pick.authority = 101;
        f.pick_offsets.push_back(f.writer.add(pick_rec_id, pick));
        f.arrivals.push_back(pick);
    }
    for (const test_duration& d : durations) {
        pick_rec pick = defaults<pick_rec>(pick_rec_id);
        pick.id = station_id(stations[d.channel]);
        pick.kind = 2;
        pick.source_r = 'r';
        pick.source_4 = '4';
        // Here the time is a duration. The drift makes it 0.8999974 s for the first coda, which
        // the export must round to 90 whole samples, or 0.9 s.
        pick.time = d.seconds + drift;
        pick.created = 669040601;
        pick.authority = 101;
        f.pick_offsets.push_back(f.writer.add(pick_rec_id, pick));
        f.durations.push_back(pick);
    }
    if (located) {
        location_rec l = defaults<location_rec>(location_rec_id);
        l.event_id = id;
        l.authority = 101;
        l.char6 = '0';
        l.char7 = 'a';
        l.char9 = 's';
        l.origin_time = t0 + origin_offset;
        l.latitude = epicentre_latitude;
        l.longitude = epicentre_longitude;
        l.depth = source_depth;
        // Belongs to the half-space velocity of 6.5 km/s. The export compares it with the RMS of
        // its own residuals and warns when they differ, so a wrong value here would break the
        // tests that expect nothing on the error stream.
        l.rms = static_cast<float>(rms_of_residuals());
        l.arrivals68 = l.arrivals70 = l.arrivals72 = 4;
        l.zero74 = l.zero76 = 0;
        l.magnitude_flag = 99;
        l.durations80 = l.durations82 = 2;
        // The larger of the two magnitudes, from the longer coda. The export takes the number from
        // this record.
        l.magnitude = std::max(magnitude_of(0.9), magnitude_of(1.25));
        l.created = 669040602;
        f.location_offset = f.writer.add(location_rec_id, l);
        f.location = l;
    }
    return f;
}

struct command_result {
    int status;
    std::string out;
    std::string err;
};

// Calls the command in this process and catches both of its streams. The argument list is taken by
// value because the program name has to be put in front, as the first argument of a real command
// line.
command_result run_export(std::vector<std::string> args) {
    args.insert(args.begin(), "quakrec-export");
    // Holds pointers into the strings of args. They are taken after the last insertion, since a
    // later one could move the strings and leave the pointers dangling.
    std::vector<const char*> argv;
    for (const std::string& a : args) {
        argv.push_back(a.c_str());
    }
    std::ostringstream out;
    std::ostringstream err;
    const int status = qkexport::run_export(static_cast<int>(argv.size()), argv.data(), out, err);
    return {status, out.str(), err.str()};
}

// Converts seconds to the integer ticks libmseed uses for time. Rounding matters: t0 + 1.2 has no
// exact binary form, and plain truncation could come out one tick early.
hptime_t hp(double t) { return static_cast<hptime_t>(std::llround(t * HPTMODULUS)); }

// What a channel's export must hold: the joined first two records, then the third.
struct expected_run {
    double start;
    std::vector<int32_t> samples;
};
// Samples 0 to 99 belong to the run at t0 and 100 to 149 to the run at t0 + 1.2. The starts carry
// neither the drift nor the 4 ms by which the second record is late, as the export puts both
// right.
std::vector<expected_run> expected_runs(int channel) {
    std::vector<expected_run> runs(2);
    runs[0].start = t0;
    runs[1].start = t0 + 1.2;
    for (int i = 0; i < 3 * per_record; ++i) {
        runs[i < 2 * per_record ? 0 : 1].samples.push_back(raw_sample(channel, i) - zero_level);
    }
    return runs;
}

// Band code E for 100 samples per second, H, and the component in upper case, indexed by channel.
const char* const channel_codes[] = {"EHZ", "EHN", "EHE", "EHZ"};

// ---- miniSEED ------------------------------------------------------------

struct mseed_case {
    std::vector<std::string> options;
    int record_length;
    int8_t encoding;
};

class ExportMseed : public ::testing::TestWithParam<mseed_case> {
protected:
    // A member, so it is set up before the test body runs and the bare file names in the body
    // already refer to it.
    scratch_directory dir;
};

TEST_P(ExportMseed, ReadsBackAsTheSamplesWithoutTheZeroLevel) {
    const mseed_case& c = GetParam();
    build_event().writer.save("91031500.WVM");
    std::vector<std::string> args = {"mseed", "91031500.WVM", "-o", "event.mseed"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const command_result r = run_export(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    // Record by record: length, encoding and codes.
    MSRecord* msr = nullptr;
    int records = 0;
    int status;
    // Reads one record per call until the end of the file. The record length is passed as 0, which
    // lets libmseed find it, and the samples are not unpacked, because this pass looks at headers
    // alone.
    while ((status = ms_readmsr(&msr, "event.mseed", 0, nullptr, nullptr, 1, 0, 0)) == MS_NOERROR) {
        ++records;
        EXPECT_EQ(msr->reclen, c.record_length);
        EXPECT_EQ(msr->encoding, c.encoding);
        // The network in the records is OBSV, but a miniSEED header has room for two characters,
        // and the export fills them with the first two.
        EXPECT_STREQ(msr->network, "OB");
        EXPECT_STREQ(msr->location, "");
        EXPECT_EQ(msr->dataquality, 'D');
        EXPECT_DOUBLE_EQ(msr_nomsamprate(msr), 100.0);
    }
    // The loop also ends on a read error; this line tells a clean end of file from a broken
    // record.
    EXPECT_EQ(status, MS_ENDOFFILE);
    // A call without a file name closes the file and frees the state that libmseed keeps between
    // calls. It is needed before another file can be read in this way.
    ms_readmsr(&msr, nullptr, 0, nullptr, nullptr, 0, 0, 0);
    // Four channels with two runs each need at least one record per run. How many more there are
    // depends on record length and encoding.
    EXPECT_GE(records, 8);

    // Trace by trace: two per channel, the samples and times of the records.
    MSTraceGroup* group = nullptr;
    // Lets libmseed join the records into traces with its default tolerances and unpack the
    // samples. A gap splits a trace, so the joined records and the one after the gap must appear
    // as two.
    ASSERT_EQ(ms_readtraces(&group, "event.mseed", 0, -1.0, -1.0, 1, 1, 1, 0), MS_NOERROR);
    std::map<std::string, std::vector<MSTrace*>> traces;
    for (MSTrace* t = group->traces; t != nullptr; t = t->next) {
        traces[std::string(t->station) + "." + t->channel].push_back(t);
    }
    ASSERT_EQ(traces.size(), 4u);
    for (int channel = 0; channel < 4; ++channel) {
        SCOPED_TRACE("channel " + std::to_string(channel));
        const std::string key = std::string(stations[channel].name) + "." + channel_codes[channel];
        // Asserted before the loop indexes two entries. A key that is not in the map gets an empty
        // list from operator[] and so fails here with its name.
        ASSERT_EQ(traces[key].size(), 2u) << key;
        std::vector<MSTrace*>& found = traces[key];
        // Sorted by start time so that the first entry is the run before the gap, whatever order
        // the traces came in.
        std::sort(found.begin(), found.end(), [](MSTrace* a, MSTrace* b) { return a->starttime < b->starttime; });
        const std::vector<expected_run> expected = expected_runs(channel);
        for (int run = 0; run < 2; ++run) {
            const MSTrace* t = found[static_cast<std::size_t>(run)];
            EXPECT_STREQ(t->network, "OB");
            EXPECT_EQ(t->starttime, hp(expected[run].start));
            const std::size_t n = expected[run].samples.size();
            // The end time is that of the last sample and not one interval later: 100 samples at
            // 100 per second end 0.99 s after the start.
            EXPECT_EQ(t->endtime, hp(expected[run].start + (n - 1) / 100.0));
            // Checked before the cast below, since the data pointer is untyped and points at
            // 32-bit integers only when the type is 'i'.
            ASSERT_EQ(t->sampletype, 'i');
            ASSERT_EQ(static_cast<std::size_t>(t->numsamples), n);
            const auto* samples = static_cast<const int32_t*>(t->datasamples);
            EXPECT_EQ(std::vector<int32_t>(samples, samples + n), expected[run].samples);
        }
    }
    mst_freegroup(&group);
}

INSTANTIATE_TEST_SUITE_P(ExportFormats, ExportMseed,
                         ::testing::Values(mseed_case{{}, 4096, DE_STEIM2},
                                           mseed_case{{"--record-length", "512"}, 512, DE_STEIM2},
                                           mseed_case{{"--encoding", "int32", "--record-length", "512"}, 512,
                                                      DE_INT32}));

TEST(ExportCodes, BandCodeFollowsTheRate) {
    const struct {
        double rate;
        char code;
    } cases[] = {{2000, 'G'}, {1000, 'G'}, {999.9, 'D'}, {250, 'D'}, {249.9, 'E'}, {200, 'E'}, {100, 'E'},
                 {80, 'E'},   {79.9, 'S'}, {50, 'S'},    {10, 'S'},  {9.99, 'M'},  {1.5, 'M'},  {1, 'L'},
                 {0.1, 'V'},  {0.01, 'U'}, {0.001, 'R'}};
    for (const auto& c : cases) {
        // The limits belong to the faster band where 1000, 250, 80 and 10 are concerned: 250 gives
        // 'D' and 249.9 gives 'E'. At the slow end exactly 1 is already 'L', while 1.5 is still
        // 'M'.
        EXPECT_EQ(qkexport::band_code(c.rate), c.code) << c.rate;
    }
}

TEST(ExportCodes, NetworkOptionReplacesTheRecordsCode) {
    scratch_directory dir;
    build_event().writer.save("91031500.WVM");
    ASSERT_EQ(run_export({"mseed", "91031500.WVM", "-o", "a.mseed", "--network", "xy"}).status, 0);
    MSRecord* msr = nullptr;
    ASSERT_EQ(ms_readmsr(&msr, "a.mseed", 0, nullptr, nullptr, 1, 0, 0), MS_NOERROR);
    EXPECT_STREQ(msr->network, "XY");
    // Just one record was read, so the file is still open inside libmseed until this call closes
    // it.
    ms_readmsr(&msr, nullptr, 0, nullptr, nullptr, 0, 0, 0);

    // One code is too long and one has a character that is not allowed. Both are refused before an
    // output file is made.
    for (const char* bad : {"ABC", "X-"}) {
        const command_result r = run_export({"mseed", "91031500.WVM", "-o", "b.mseed", "--network", bad});
        EXPECT_EQ(r.status, 1) << bad;
        EXPECT_NE(r.err.find("network code"), std::string::npos) << r.err;
        EXPECT_FALSE(file_exists("b.mseed"));
    }
}

// A channel missing from a data record breaks its trace there; a block
// without a station record is left out with a warning.
TEST(ExportCodes, RunsBreakWhereAChannelIsMissing) {
    scratch_directory dir;
    event_file_writer w;
    station_rec station = defaults<station_rec>(station_rec_id);
    for (int c = 0; c < 2; ++c) {
        station.id = station_id(stations[c]);
        station.channel = static_cast<int16_t>(c);
        w.add(station_rec_id, station);
    }
    for (int r = 0; r < 3; ++r) {
        mux_data_rec mux = defaults<mux_data_rec>(mux_data_rec_id);
        // The records follow each other at 0.5 s, the length of 50 samples, so any break in a
        // trace must come from the missing channel and not from the times.
        mux.start_time = t0 + r * 0.5;
        mux.rate = rate;
        mux.zero_offset = 0;
        // The first and last records also hold channels 2 and 3, for which no station record was
        // written.
        mux.channel_count = r == 1 ? 1 : 4;  // the middle record holds channel 0 only
        mux.samples_per_channel = per_record;
        w.add(mux_data_rec_id, mux, std::vector<int16_t>(static_cast<std::size_t>(mux.channel_count) * per_record, 7));
    }
    w.save("FREE.WVM");
    const qkexport::event_data event = qkexport::load_event("FREE.WVM");
    ASSERT_EQ(event.channels.size(), 2u);
    EXPECT_EQ(event.channels[0].runs.size(), 1u);
    // Channel 0 is in all three records and gives one run of 3 x 50 samples. Channel 1 has two
    // runs, and the second begins with the third record at t0 + 1.0.
    EXPECT_EQ(event.channels[0].runs[0].samples.size(), 150u);
    ASSERT_EQ(event.channels[1].runs.size(), 2u);
    EXPECT_DOUBLE_EQ(event.channels[1].runs[1].start, t0 + 1.0);
    // Each channel without a station is named once, although it occurs in two data records.
    EXPECT_EQ(event.warnings, (std::vector<std::string>{"channel 2 of the data has no station record and is left out",
                                                        "channel 3 of the data has no station record and is left out"}));
}

TEST(ExportMseedTools, Mseed2sacAcceptsTheExport) {
    const std::string mseed2sac = find_program("mseed2sac");
    if (mseed2sac.empty()) {
        GTEST_SKIP() << "mseed2sac is not installed (Debian package mseed2sac)";
    }
    scratch_directory dir;
    build_event().writer.save("91031500.WVM");
    ASSERT_EQ(run_export({"mseed", "91031500.WVM", "-o", "event.mseed"}).status, 0);
    const testing_support::run_result r = testing_support::run_program(mseed2sac, {"event.mseed"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    std::vector<std::string> sac_names;
    for (const std::string& name : list_directory(dir.path())) {
        if (name.size() > 4 && name.substr(name.size() - 4) == ".SAC") {
            sac_names.push_back(name);
        }
    }
    // Two runs for each of four channels. The count is asserted first, so that the message shows
    // what mseed2sac said.
    ASSERT_EQ(sac_names.size(), 8u) << r.out << r.err;
    for (int channel = 0; channel < 4; ++channel) {
        // The two dots in a row stand around the empty location code.
        const std::string prefix = std::string("OB.") + stations[channel].name + ".." + channel_codes[channel] + ".";
        std::vector<std::string> files;
        std::copy_if(sac_names.begin(), sac_names.end(), std::back_inserter(files),
                     [&prefix](const std::string& n) { return n.rfind(prefix, 0) == 0; });
        ASSERT_EQ(files.size(), 2u) << prefix;  // the names sort by start time
        const std::vector<expected_run> expected = expected_runs(channel);
        for (int run = 0; run < 2; ++run) {
            const sac_file sac = read_sac(dir.file(files[static_cast<std::size_t>(run)]));
            ASSERT_EQ(static_cast<std::size_t>(sac.npts), expected[run].samples.size()) << files[run];
            // SAC holds floats, but these samples are small whole numbers that a float represents
            // exactly, so no tolerance is needed.
            EXPECT_EQ(sac.samples, std::vector<float>(expected[run].samples.begin(), expected[run].samples.end()));
        }
    }
}

// ---- QuakeML -------------------------------------------------------------

std::vector<std::string> all_matches(const std::string& text, const std::string& pattern) {
    std::vector<std::string> found;
    // The iterators keep a pointer to the expression, so it has to be a named object that outlives
    // the loop. The pattern must have a capture group, since the first group of each match is what
    // is returned.
    const std::regex re(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
        found.push_back((*it)[1].str());
    }
    return found;
}

// Anything but exactly one match returns a text with the count and the pattern. A comparison then
// fails and shows that text, and std::stod throws on it, so a missing or repeated element cannot
// pass for a value.
std::string one_match(const std::string& text, const std::string& pattern) {
    const std::vector<std::string> found = all_matches(text, pattern);
    return found.size() == 1 ? found[0] : "<" + std::to_string(found.size()) + " matches of " + pattern + ">";
}

// The first element of that name that has attributes.
std::string element(const std::string& text, const std::string& name) {
    // The blank after the name keeps "<origin " from matching a longer element name that begins
    // with the same letters. The result runs from the opening tag up to the closing one, and is
    // empty if either is absent.
    const std::size_t open = text.find("<" + name + " ");
    const std::size_t close = text.find("</" + name + ">", open);
    return open == std::string::npos || close == std::string::npos ? "" : text.substr(open, close - open);
}

double epoch_of(const std::string& iso) {
    std::tm tm{};
    int year, month, day, hour, minute;
    double second;
    // All six numbers must convert, or the result is -1, which is far from any time in these
    // tests.
    if (std::sscanf(iso.c_str(), "%d-%d-%dT%d:%d:%lfZ", &year, &month, &day, &hour, &minute, &second) != 6) {
        return -1.0;
    }
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    // timegm reads the calendar fields as UTC whatever the local time zone. The seconds are added
    // afterwards to keep their fraction, which a struct tm cannot hold.
    return static_cast<double>(timegm(&tm)) + second;
}

// Runs xmllint against the official QuakeML 1.2 schema; returns its status and messages.
testing_support::run_result validate(const std::string& xmllint, const scratch_directory& dir,
                                     const std::string& document) {
    // Each call overwrites the same check.xml, so a test can validate several documents in a row.
    write_file(dir.file("check.xml"), document);
    return testing_support::run_program(
        xmllint, {"--noout", "--schema", std::string(QUAKREC_STANDARDS) + "/QuakeML-1.2.xsd", "check.xml"},
        dir.path());
}

// The arrivals on the sample grid: t0 + arrival_offsets.
const char* const grid_times[] = {"1991-03-15T12:34:56.550000Z", "1991-03-15T12:34:56.600000Z",
                                  "1991-03-15T12:34:56.660000Z", "1991-03-15T12:34:56.720000Z"};

// Turns the distances in kilometres into the degrees in which QuakeML states them: 0.949 km is
// about 0.0085 degrees.
constexpr double km_per_degree = 111.19492664455873;

class ExportQuakeml : public ::testing::Test {
protected:
    void SetUp() override {
        xmllint = find_program("xmllint");
        if (xmllint.empty()) {
            // A skip in SetUp also keeps the test body from running, so the bodies can take it
            // that xmllint was found.
            GTEST_SKIP() << "xmllint is not installed (Debian package libxml2-utils)";
        }
    }
    scratch_directory dir;
    std::string xmllint;
};

TEST_F(ExportQuakeml, HoldsTheNumbersOfTheRecordsAndValidates) {
    const built_file f = build_event();
    f.writer.save("91031500.WVM");
    const command_result r = run_export({"quakeml", "91031500.WVM", "-o", "event.xml"});
    ASSERT_EQ(r.status, 0) << r.err;
    // An empty error stream also means that the RMS of the computed residuals agrees with the
    // location, as there is a warning otherwise.
    EXPECT_EQ(r.err, "");
    const std::string xml = read_file("event.xml");

    const testing_support::run_result check = validate(xmllint, dir, xml);
    EXPECT_EQ(check.status, 0) << check.err;

    // The identifiers are made up of network, recorder node and event number, in the order they
    // have in the path.
    const std::string base = "smi:local/quakrec/OBSV/M/910315000/";
    EXPECT_NE(xml.find("<q:quakeml xmlns:q=\"http://quakeml.org/xmlns/quakeml/1.2\" "
                       "xmlns=\"http://quakeml.org/xmlns/bed/1.2\">"),
              std::string::npos);
    EXPECT_NE(xml.find("<event publicID=\"" + base + "event\">"), std::string::npos);

    // Picks: P, at their samples, with their streams, in file order.
    const std::vector<std::string> picks = all_matches(xml, "(<pick [\\s\\S]*?</pick>)");
    // The pattern uses [\s\S] because a dot does not match a line break here, and the lazy repeat
    // stops at the first closing tag, so that each pick is a match of its own.
    ASSERT_EQ(picks.size(), 4u);
    for (int c = 0; c < 4; ++c) {
        const std::string& pick = picks[c];
        EXPECT_EQ(one_match(pick, "<time>\\s*<value>([^<]*)<"), grid_times[c]);
        EXPECT_EQ(one_match(pick, "(<waveformID [^>]*>)"),
                  std::string("<waveformID networkCode=\"OB\" stationCode=\"") + stations[c].name +
                      "\" channelCode=\"" + channel_codes[c] + "\">");
        EXPECT_EQ(one_match(pick, "<phaseHint>([^<]*)<"), "P");
    }

    // Coda durations: amplitudes in whole samples, tied to the arrival of their channel.
    const std::vector<std::string> amplitudes = all_matches(xml, "(<amplitude [\\s\\S]*?</amplitude>)");
    ASSERT_EQ(amplitudes.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const std::string& a = amplitudes[i];
        // Compared exactly: the drift in the record must be gone, leaving 0.9 and 1.25 s.
        EXPECT_EQ(std::stod(one_match(a, "<genericAmplitude>\\s*<value>([^<]*)<")), durations[i].seconds);
        EXPECT_EQ(one_match(a, "<type>([^<]*)<"), "END");
        EXPECT_EQ(one_match(a, "<category>([^<]*)<"), "duration");
        EXPECT_EQ(one_match(a, "<unit>([^<]*)<"), "s");
        EXPECT_EQ(std::stod(one_match(a, "<end>([^<]*)<")), durations[i].seconds);
        EXPECT_EQ(one_match(a, "<reference>([^<]*)<"), grid_times[durations[i].channel]);
        // Picks are numbered from 1 in file order, so the coda of channel 2 refers to pick 3. The
        // link is made by station, as the coda record itself does not name an arrival.
        EXPECT_EQ(one_match(a, "<pickID>([^<]*)<"), base + "pick/" + std::to_string(durations[i].channel + 1));
        EXPECT_EQ(one_match(a, "<magnitudeHint>([^<]*)<"), "Md");
    }

    // Origin: the location, its arrivals as the half-space sees them, its quality.
    const std::string origin = element(xml, "origin");
    EXPECT_NEAR(epoch_of(one_match(origin, "<time>\\s*<value>([^<]*)<")), f.location.origin_time, 1e-6);
    // Exact equality requires the document to carry enough digits for the double to be read back
    // unchanged.
    EXPECT_EQ(std::stod(one_match(origin, "<latitude>\\s*<value>([^<]*)<")), f.location.latitude);
    EXPECT_EQ(std::stod(one_match(origin, "<longitude>\\s*<value>([^<]*)<")), f.location.longitude);
    // The record has the depth in kilometres and QuakeML wants metres, so 0.5 becomes 500.
    EXPECT_DOUBLE_EQ(std::stod(one_match(origin, "<depth>\\s*<value>([^<]*)<")), f.location.depth * 1000.0);
    EXPECT_EQ(one_match(origin, "<depthType>([^<]*)<"), "from location");
    const std::vector<std::string> arrivals = all_matches(origin, "(<arrival [\\s\\S]*?</arrival>)");
    ASSERT_EQ(arrivals.size(), 4u);
    for (int c = 0; c < 4; ++c) {
        SCOPED_TRACE("arrival " + std::to_string(c + 1));
        const std::string& a = arrivals[c];
        EXPECT_EQ(one_match(a, "<pickID>([^<]*)<"), base + "pick/" + std::to_string(c + 1));
        EXPECT_EQ(one_match(a, "<phase>([^<]*)<"), "P");
        EXPECT_NEAR(std::stod(one_match(a, "<timeResidual>([^<]*)<")), residuals[c], 1e-5);
        EXPECT_NEAR(std::stod(one_match(a, "<distance>([^<]*)<")), epicentral_distance(c) / km_per_degree, 1e-6);
        // Azimuths wrap at 360 degrees. The remainder folds the difference into -180 to 180, so a
        // station due north that comes out as 359.99 counts as 0.01 off and not as 359.99.
        EXPECT_NEAR(std::remainder(std::stod(one_match(a, "<azimuth>([^<]*)<")) - station_azimuths[c], 360.0), 0.0,
                    0.05);
    }
    const std::string quality = one_match(origin, "(<quality>[\\s\\S]*?</quality>)");
    EXPECT_EQ(one_match(quality, "<associatedPhaseCount>([^<]*)<"), "4");
    EXPECT_EQ(one_match(quality, "<usedPhaseCount>([^<]*)<"), "4");
    EXPECT_EQ(one_match(quality, "<associatedStationCount>([^<]*)<"), "4");
    EXPECT_EQ(one_match(quality, "<usedStationCount>([^<]*)<"), "4");
    EXPECT_EQ(std::stof(one_match(quality, "<standardError>([^<]*)<")), f.location.rms);
    // Four stations a quarter turn apart leave no gap wider than 90 degrees.
    EXPECT_NEAR(std::stod(one_match(quality, "<azimuthalGap>([^<]*)<")), 90.0, 0.1);
    // Channel 0 is the nearest station with 0.949 km and channel 3 the farthest with about 2.319
    // km.
    EXPECT_NEAR(std::stod(one_match(quality, "<minimumDistance>([^<]*)<")), epicentral_distance(0) / km_per_degree,
                1e-6);
    EXPECT_NEAR(std::stod(one_match(quality, "<maximumDistance>([^<]*)<")), epicentral_distance(3) / km_per_degree,
                1e-6);

    const std::string magnitude = element(xml, "magnitude");
    // Read back as a float, the type of the field, because the text needs only the digits that
    // tell one float from the next.
    EXPECT_EQ(std::stof(one_match(magnitude, "<mag>\\s*<value>([^<]*)<")), f.location.magnitude);
    EXPECT_EQ(one_match(magnitude, "<type>([^<]*)<"), "Md");
    EXPECT_EQ(one_match(magnitude, "<stationCount>([^<]*)<"), "2");
    EXPECT_EQ(one_match(xml, "<preferredOriginID>([^<]*)<"), base + "origin");
    EXPECT_EQ(one_match(xml, "<preferredMagnitudeID>([^<]*)<"), base + "magnitude");
    EXPECT_EQ(one_match(origin, "<agencyID>([^<]*)<"), "101");

    // The schema is a real check: a wrong type, an element or a value it does
    // not know, an identifier without its authority fail it.
    const struct {
        const char* pattern;
        const char* replacement;
    } breaches[] = {
        {"<usedPhaseCount>4<", "<usedPhaseCount>four<"},
        {"<depthType>from location<", "<depthFixed>true</depthFixed><depthType>from location<"},
        {"<depthType>from location<", "<depthType>fixed<"},
        {"<preferredOriginID>smi:local/", "<preferredOriginID>smi:/"},
    };
    for (const auto& b : breaches) {
        const std::string breached = std::regex_replace(xml, std::regex(b.pattern), b.replacement);
        // Makes sure the pattern was found. Without a change the document would still be valid,
        // and the next line would blame the schema for it.
        ASSERT_NE(breached, xml) << b.pattern;
        EXPECT_NE(validate(xmllint, dir, breached).status, 0) << b.replacement;
    }
}

TEST_F(ExportQuakeml, AuthorityAndAgencyComeFromTheSettings) {
    build_event().writer.save("91031500.WVM");
    const command_result r =
        run_export({"quakeml", "91031500.WVM", "-o", "event.xml", "--authority", "org.example", "--agency", "XY"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string xml = read_file("event.xml");
    const testing_support::run_result check = validate(xmllint, dir, xml);
    EXPECT_EQ(check.status, 0) << check.err;
    const std::vector<std::string> ids = all_matches(xml, "publicID=\"([^\"]*)\"");
    ASSERT_EQ(ids.size(), 14u);  // parameters, event, 2 amplitudes, magnitude, origin, 4 arrivals, 4 picks
    // rfind with position 0 looks at the start of the string alone, so this asks whether the
    // identifier begins with the new authority.
    for (const std::string& id : ids) {
        EXPECT_EQ(id.rfind("smi:org.example/quakrec/OBSV/M/910315000/", 0), 0u) << id;
    }
    const std::vector<std::string> agencies = all_matches(xml, "<agencyID>([^<]*)<");
    EXPECT_EQ(agencies.size(), 8u);
    EXPECT_EQ(std::count(agencies.begin(), agencies.end(), "XY"), 8);

    // What an identifier or the agency cannot hold is refused.
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"--authority", "ab"}, {"--authority", "org/example"}, {"--authority", "-org"},
             {"--agency", std::string(65, 'A')}, {"--agency", "X\tY"}}) {
        std::vector<std::string> args = {"quakeml", "91031500.WVM", "-o", "bad.xml"};
        args.insert(args.end(), bad.begin(), bad.end());
        const command_result refused = run_export(args);
        EXPECT_EQ(refused.status, 1) << bad[1];
        // Drops the two hyphens, so the message has to contain "authority" or "agency" and tell
        // the user which setting was refused.
        EXPECT_NE(refused.err.find(bad[0].substr(2)), std::string::npos) << refused.err;
        EXPECT_FALSE(file_exists("bad.xml"));
    }
}

// The residuals need the velocity the file was located with; the location's
// RMS tells when another was given. A depth the locator fixed is no depth it found.
TEST_F(ExportQuakeml, ResidualsFollowTheVelocityAndAFixedDepthIsMarked) {
    build_event().writer.save("91031500.WVM");
    const command_result slower = run_export({"quakeml", "91031500.WVM", "-o", "slower.xml", "--velocity", "5"});
    ASSERT_EQ(slower.status, 0) << slower.err;
    EXPECT_NE(slower.err.find("warning: 91031500.WVM: the residuals at 5 km/s give an RMS of "), std::string::npos)
        << slower.err;
    const std::vector<std::string> found = all_matches(read_file("slower.xml"), "<timeResidual>([^<]*)<");
    ASSERT_EQ(found.size(), 4u);
    for (int c = 0; c < 4; ++c) {
        // The true path length, worked out with the velocity the file was made for. At 5 km/s
        // channel 0 takes 1.0725 / 5 = 0.2145 s and not 0.165 s, so its residual becomes 0.175 -
        // 0.2145 = -0.0395 s.
        const double hypocentral = velocity * (arrival_offsets[c] - origin_offset - residuals[c]);
        EXPECT_NEAR(std::stod(found[c]), arrival_offsets[c] - origin_offset - hypocentral / 5.0, 1e-5);
    }

    built_file f = build_event();
    const float surface = 0.0f;
    // Writes the depth straight into the finished bytes, 12 bytes of tag and the field offset
    // after the start of the location. A depth of exactly 0 is what marks it as fixed.
    std::memcpy(f.writer.bytes().data() + f.location_offset + 12 + offsetof(location_rec, depth), &surface,
                sizeof surface);
    f.writer.save("91031501.WVM");
    const command_result fixed = run_export({"quakeml", "91031501.WVM", "-o", "fixed.xml"});
    ASSERT_EQ(fixed.status, 0) << fixed.err;
    const std::string xml = read_file("fixed.xml");
    EXPECT_EQ(one_match(xml, "<depthType>([^<]*)<"), "operator assigned");
    EXPECT_NE(xml.find("The depth is fixed at the surface"), std::string::npos);
    EXPECT_EQ(validate(xmllint, dir, xml).status, 0);
}

TEST_F(ExportQuakeml, CalibrationsAndFreeRunsAreNoEvents) {
    // A calibration carries the event identifier of the file before it.
    build_event(event_id, false, 'c').writer.save("91031505.CLM");
    // Both files lack a location, but that is not why they are refused: an event without one is
    // exported in the directory test below. The kind of recording alone decides.
    build_event(event_id + 1, false, 'f').writer.save("91031501.WVM");
    const struct {
        const char* file;
        const char* what;
    } cases[] = {{"91031505.CLM", "a calibration"}, {"91031501.WVM", "a free-run recording"}};
    for (const auto& c : cases) {
        const command_result r = run_export({"quakeml", c.file, "-o", "out.xml"});
        EXPECT_EQ(r.status, 1) << c.file;
        EXPECT_NE(r.err.find(std::string(c.file) + " is " + c.what + ", not an event"), std::string::npos) << r.err;
        EXPECT_FALSE(file_exists("out.xml"));
    }
}

TEST_F(ExportQuakeml, AllPutsEveryEventOfADirectoryIntoOneDocument) {
    std::filesystem::create_directory("day");
    build_event(910315000).writer.save("day/91031500.WVM");
    build_event(910315000, true, 'e', "N").writer.save("day/91031500.WVN");  // the first event of a second recorder
    // An event that has picks but no location. It counts as an event and gives no origin.
    build_event(910315001, false).writer.save("day/91031501.WVM");
    build_event(910315002, false, 'f').writer.save("day/91031502.WVM");
    build_event(910315002, false, 'c').writer.save("day/91031502.CLM");
    write_file("day/notes.txt", "not an event file");
    built_file damaged = build_event(910315003);
    // Overwrites the sync byte of the location's tag, so the reader stops there with the offset
    // the message must show.
    damaged.writer.bytes()[damaged.location_offset] = 'X';
    damaged.writer.save("day/91031503.WVM");

    // Without the option to skip, one damaged file fails the whole directory and no document is
    // written, not even one with the sound events.
    const command_result failed = run_export({"quakeml", "--all", "day", "-o", "day.xml"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.err.find("91031503.WVM: fault at offset " + std::to_string(damaged.location_offset)),
              std::string::npos)
        << failed.err;
    EXPECT_FALSE(file_exists("day.xml"));

    const command_result r = run_export({"quakeml", "--all", "day", "-o", "day.xml", "--skip-damaged"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("skipped day/91031503.WVM"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("skipped day/91031502.WVM: a free-run recording, not an event"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "wrote day.xml: 3 events\n");
    const std::string xml = read_file("day.xml");
    // The first two events have the same number and differ in the recorder node, which keeps their
    // identifiers apart. They come in the order of the file names.
    EXPECT_EQ(all_matches(xml, "<event publicID=\"([^\"]*)\""),
              (std::vector<std::string>{"smi:local/quakrec/OBSV/M/910315000/event",
                                        "smi:local/quakrec/OBSV/N/910315000/event",
                                        "smi:local/quakrec/OBSV/M/910315001/event"}));
    EXPECT_EQ(all_matches(xml, "<origin publicID=\"([^\"]*)\"").size(), 2u);
    const std::vector<std::string> picks = all_matches(xml, "<pick publicID=\"([^\"]*)\"");
    EXPECT_EQ(picks.size(), 12u);
    // A set drops repeats, so an equal size shows that all 12 pick identifiers, four for each of
    // three events, are different.
    EXPECT_EQ(std::set<std::string>(picks.begin(), picks.end()).size(), 12u);
    const testing_support::run_result check = validate(xmllint, dir, xml);
    EXPECT_EQ(check.status, 0) << check.err;
}

// ---- Plot ----------------------------------------------------------------

using testing_support::read_png;
using testing_support::rgb_image;

struct plot_case {
    std::vector<std::string> options;
    // The same settings as in options, given directly to layout_plot() to work out where things
    // should be drawn. The two have to be changed together, or the test looks at the wrong pixels.
    qkexport::plot_options settings;
    int width;
    int height;
};

class ExportPlot : public ::testing::TestWithParam<plot_case> {
protected:
    scratch_directory dir;
};

TEST_P(ExportPlot, DrawsHeaderChannelsAndPicks) {
    const plot_case& c = GetParam();
    const built_file f = build_event();
    f.writer.save("91031500.WVM");
    std::vector<std::string> args = {"plot", "91031500.WVM", "-o", "event.png"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const command_result r = run_export(args);
    ASSERT_EQ(r.status, 0) << r.err;

    const rgb_image image = read_png("event.png");
    ASSERT_EQ(image.width, c.width);
    ASSERT_EQ(image.height, c.height);

    // The header's first line starts with the file name in the 8 x 8 font at
    // twice its size, from (8, 8).
    for (int k = 0; k < 4; ++k) {
        const uint8_t* shape = platform::glyph(static_cast<uint8_t>("91031500.WVM"[k]));
        for (int row = 0; row < 8; ++row) {
            for (int column = 0; column < 8; ++column) {
                const bool dot = (shape[row] & (0x80 >> column)) != 0;
                // Each font dot covers 2 x 2 pixels and each character 16, and the top left pixel
                // of a dot is the one looked at. For the second character, column 3, x is 8 + 16 +
                // 6 = 30. The highest bit of a glyph row is its leftmost dot.
                const int x = 8 + 16 * k + 2 * column;
                const int y = 8 + 2 * row;
                EXPECT_EQ(image.is(x, y, 0, 0, 0), dot) << "character " << k << " row " << row << " column "
                                                       << column;
            }
        }
    }
    // The origin line below it holds text too.
    int dark = 0;
    for (int y = 28; y < 44; ++y) {
        for (int x = 0; x < image.width; ++x) {
            dark += image.is(x, y, 0, 0, 0) ? 1 : 0;
        }
    }
    EXPECT_GT(dark, 200);

    // Arrivals in red and coda ends in blue, in the bands of their channels.
    const qkexport::plot_layout layout = qkexport::layout_plot(qkexport::load_event("91031500.WVM"), c.settings);
    ASSERT_EQ(layout.width, c.width);
    // Looks at the middle row of a channel's band, in the column of the given time, for a pixel of
    // exactly the marker's colour.
    auto column_has = [&](int channel, double t, uint8_t red, uint8_t blue) {
        const int x = layout.x_of(t);
        const int y = layout.band_top(channel) + layout.channel_height / 2;
        return image.is(x, y, red, 0, blue);
    };
    for (int channel = 0; channel < 4; ++channel) {
        const double t = f.arrivals[channel].time;
        // A pick outside the chosen window must not be drawn, so the expected result depends on
        // the limits of the layout and the same check serves all plot cases.
        const bool inside = t >= layout.from && t <= layout.to;
        EXPECT_EQ(column_has(channel, t, 220, 0), inside) << "arrival of channel " << channel;
        // Not in the band of another channel.
        EXPECT_FALSE(column_has((channel + 1) % 4, t, 220, 0)) << "arrival of channel " << channel;
    }
    for (const test_duration& d : durations) {
        const double end = f.arrivals[d.channel].time + d.seconds;
        // The end lies at arrival plus duration, 1.2 and 1.66 s after t0. In the window from 0.2
        // to 1.0 s neither marker may appear.
        EXPECT_EQ(column_has(d.channel, end, 0, 220), end <= layout.to) << "coda end of channel " << d.channel;
    }
    // Each band holds its trace.
    for (int channel = 0; channel < 4; ++channel) {
        // Counts black pixels between the plot's edges and asks for more than half its width,
        // enough to tell a drawn trace from an empty band without fixing its shape.
        int trace = 0;
        for (int y = layout.band_top(channel); y < layout.band_top(channel) + layout.channel_height; ++y) {
            for (int x = layout.plot_left(); x < layout.plot_right(); ++x) {
                trace += image.is(x, y, 0, 0, 0) ? 1 : 0;
            }
        }
        EXPECT_GT(trace, (layout.plot_right() - layout.plot_left()) / 2) << "channel " << channel;
    }
}

// A height of 0 leaves the height to the layout: 88 + 4 x 100 + 36 = 524 pixels for four channels.
// Empty limits mean the whole recording.
qkexport::plot_options window(std::optional<double> from, std::optional<double> to, int width, int height) {
    qkexport::plot_options o;
    o.from = from;
    o.to = to;
    o.width = width;
    o.height = height;
    return o;
}

INSTANTIATE_TEST_SUITE_P(
    ExportSizes, ExportPlot,
    ::testing::Values(plot_case{{}, window({}, {}, 1200, 0), 1200, 88 + 4 * 100 + 36},
                      plot_case{{"--width", "800", "--height", "500"}, window({}, {}, 800, 500), 800, 500},
                      // A window that holds every arrival but neither coda end.
                      plot_case{{"--from", "0.2", "--to", "1.0"}, window(0.2, 1.0, 1200, 0), 1200, 524}));

TEST(ExportPlotWindow, EmptyWindowsAndTooSmallPicturesAreRefused) {
    scratch_directory dir;
    build_event().writer.save("91031500.WVM");
    const struct {
        std::vector<std::string> options;
        const char* message;
    } cases[] = {
        {{"--from", "1", "--to", "1"}, "is empty"},
        {{"--from", "2", "--to", "1"}, "is empty"},
        {{"--height", "200"}, "needs a height of at least 220 pixels"},
        {{"--width", "100"}, "pixels wide"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"plot", "91031500.WVM", "-o", "x.png"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const command_result r = run_export(args);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // The settings are checked before anything is written, so a refused plot leaves no file
        // behind.
        EXPECT_FALSE(file_exists("x.png"));
    }
}

// ---- Every command -------------------------------------------------------

const std::vector<std::string> commands[] = {
    {"mseed", "in.WVM", "-o", "out.mseed"},
    {"quakeml", "in.WVM", "-o", "out.xml"},
    {"plot", "in.WVM", "-o", "out.png"},
};

TEST(ExportCommand, DamagedInputFailsWithTheOffsetAndWritesNothing) {
    const built_file f = build_event();
    struct damage {
        const char* what;
        std::size_t offset;  // where the reader finds the fault
        std::vector<uint8_t> bytes;
    };
    std::vector<damage> damages;
    {
        std::vector<uint8_t> b = f.writer.bytes();
        b[f.location_offset] = 'X';
        damages.push_back({"lost sync", f.location_offset, b});
    }
    {
        std::vector<uint8_t> b = f.writer.bytes();
        // The length of 4 x 50 x 2 = 400 bytes is 0x190, with 0x90 in this lowest byte. Adding 2
        // causes no carry, so the tag now claims 402 bytes.
        b[f.data_offsets[0] + 8] += 2;  // data length
        damages.push_back({"wrong data length", f.data_offsets[0], b});
    }
    for (const damage& d : damages) {
        for (const std::vector<std::string>& command : commands) {
            SCOPED_TRACE(std::string(d.what) + ", " + command[0]);
            // A new directory for each command, so the listing below shows what this command left
            // and nothing from the one before.
            scratch_directory dir;
            write_file("in.WVM", std::string(d.bytes.begin(), d.bytes.end()));
            const command_result r = run_export(command);
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("in.WVM: fault at offset " + std::to_string(d.offset) + ": "), std::string::npos)
                << r.err;
            // The input must be the one entry left, which rules out a half-written output as well
            // as a temporary file.
            EXPECT_EQ(list_directory(dir.path()), std::vector<std::string>{"in.WVM"});
        }
    }
}

// Values no recording holds, in files sound in structure: every command
// refuses the file, naming the record, its offset and the field.
TEST(ExportCommand, DamagedValuesAreRefusedNamingTheField) {
    const built_file f = build_event();
    struct damage {
        std::size_t record;  // offset of the record's tag
        std::size_t field;   // offset of the field in the record
        std::vector<uint8_t> value;
        std::string message;
    };
    // The type of the argument decides how many bytes are written, so it must be that of the
    // field: 0.0f for a float gives four bytes and 91.0 for a double eight.
    auto bytes = [](auto value) {
        std::vector<uint8_t> b(sizeof value);
        std::memcpy(b.data(), &value, sizeof value);
        return b;
    };
    auto at = [](const char* record, std::size_t offset) {
        return std::string("in.WVM: the ") + record + " at offset " + std::to_string(offset) + " holds ";
    };
    const double nan = std::nan("");
    const std::size_t location = f.location_offset;
    // The time of a pick is judged by its kind: entry 1 of the pick offsets is an arrival and must
    // hold a date, while entry 4 is the first coda and must hold a duration of at most a day.
    const damage damages[] = {
        {location, offsetof(location_rec, origin_time), bytes(nan),
         at("location_rec", location) + "origin_time nan, not a time from 1970 to 2200"},
        {f.data_offsets[1], offsetof(mux_data_rec, start_time), bytes(1e300),
         at("mux_data_rec", f.data_offsets[1]) + "start_time 1e+300, not a time from 1970 to 2200"},
        {f.data_offsets[0], offsetof(mux_data_rec, rate), bytes(0.0f),
         at("mux_data_rec", f.data_offsets[0]) + "rate 0, not a rate from 0.001 to 1000000 samples per second"},
        {f.station_offsets[2], offsetof(station_rec, latitude), bytes(91.0),
         at("station_rec", f.station_offsets[2]) + "latitude 91, not a latitude from -90 to 90 degrees"},
        {location, offsetof(location_rec, longitude), bytes(-200.0),
         at("location_rec", location) + "longitude -200, not a longitude from -180 to 180 degrees"},
        {location, offsetof(location_rec, depth), bytes(-1.0f),
         at("location_rec", location) + "depth -1, not a depth from 0 to 6371 km"},
        {location, offsetof(location_rec, magnitude), bytes(1e9f),
         at("location_rec", location) + "magnitude 1000000000, not a magnitude from -10 to 10"},
        {f.pick_offsets[1], offsetof(pick_rec, time), bytes(-5.0),
         at("pick_rec", f.pick_offsets[1]) + "time -5, not a time from 1970 to 2200"},
        {f.pick_offsets[4], offsetof(pick_rec, time), bytes(nan),
         at("pick_rec", f.pick_offsets[4]) + "time nan, not a duration from 0 to 86400 s"},
    };
    for (const damage& d : damages) {
        std::vector<uint8_t> b = f.writer.bytes();
        // Tag offset, 12 bytes of tag and the offset in the record lead to the field. Lengths and
        // sync stay intact, so the reader accepts the file and the check of values has to catch
        // it.
        std::copy(d.value.begin(), d.value.end(), b.begin() + static_cast<std::ptrdiff_t>(d.record + 12 + d.field));
        for (const std::vector<std::string>& command : commands) {
            SCOPED_TRACE(d.message + ", " + command[0]);
            scratch_directory dir;
            write_file("in.WVM", std::string(b.begin(), b.end()));
            const command_result r = run_export(command);
            EXPECT_EQ(r.status, 1);
            // The whole error text is compared, and for each command, so a bad magnitude also
            // stops the miniSEED export, which has no use for it.
            EXPECT_EQ(r.err, "quakrec-export: " + d.message + "\n");
            EXPECT_EQ(list_directory(dir.path()), std::vector<std::string>{"in.WVM"});
        }
    }
}

TEST(ExportCommand, MissingInputAndUsageErrorsFail) {
    // The directory is empty, so the input the commands name does not exist.
    scratch_directory dir;
    for (const std::vector<std::string>& command : commands) {
        const command_result r = run_export(command);
        EXPECT_EQ(r.status, 1) << command[0];
        EXPECT_NE(r.err.find("cannot open in.WVM"), std::string::npos) << r.err;
    }
    EXPECT_NE(run_export({}).status, 0);
    EXPECT_NE(run_export({"mseed", "in.WVM"}).status, 0);  // no output named
    // A miniSEED record length has to be a power of two, which 1000 is not.
    EXPECT_NE(run_export({"mseed", "in.WVM", "-o", "x", "--record-length", "1000"}).status, 0);
    EXPECT_EQ(run_export({"quakeml", "-o", "x"}).status, 1);  // neither a file nor --all
    const command_result help = run_export({"plot", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--from"), std::string::npos);
}

// Records whose fields hold anything at all (negative or huge channel
// numbers, rates and times that are no numbers) give an export or an error,
// never a crash.
TEST(ExportCommand, ArbitraryFieldValuesNeverCrash) {
    const built_file f = build_event();
    std::vector<std::pair<std::size_t, std::size_t>> bodies;  // record fields, tags and samples left sound
    std::size_t at = 0;
    const std::vector<uint8_t>& sound = f.writer.bytes();
    // Walks from tag to tag by the lengths they give, which ends exactly at the end because the
    // file is sound. It collects where each record body starts and how long it is.
    while (at < sound.size()) {
        record_tag tag;
        std::memcpy(&tag, sound.data() + at, sizeof tag);
        bodies.emplace_back(at + sizeof tag, static_cast<std::size_t>(tag.record_length));
        at += sizeof tag + static_cast<std::size_t>(tag.record_length) + static_cast<std::size_t>(tag.data_length);
    }
    std::mt19937 random(20240315);
    scratch_directory dir;
    for (int round = 0; round < 40; ++round) {
        std::vector<uint8_t> bytes = sound;
        for (int k = 0; k < 12; ++k) {
            // Picks a record first and then a byte in it, so short records are hit as often as
            // long ones.
            const auto& [start, length] = bodies[random() % bodies.size()];
            const std::size_t offset = start + random() % length;
            // About half the changes write 0xFF, which readily produces negative integers and
            // floating-point values that are not numbers.
            bytes[offset] = static_cast<uint8_t>(random() % 2 == 0 ? random() : 0xFF);
        }
        write_file("in.WVM", std::string(bytes.begin(), bytes.end()));
        for (std::vector<std::string> command : commands) {
            // Outputs of earlier rounds stay in the directory. Without this option a command would
            // stop at the existing file and not reach the drawing or writing. The loop variable is
            // a copy, so the shared list is unchanged.
            command.push_back("--force");
            const command_result r = run_export(command);
            // Status 0 and 1 are both accepted, since a changed byte may or may not matter to a
            // command.
            EXPECT_TRUE(r.status == 0 || r.status == 1) << command[0] << " round " << round << ": " << r.err;
        }
    }
}

TEST(ExportCommand, ExistingOutputIsReplacedOnlyWithForce) {
    for (const std::vector<std::string>& command : commands) {
        SCOPED_TRACE(command[0]);
        scratch_directory dir;
        build_event().writer.save("in.WVM");
        // Relies on the output name being the fourth entry of each command line in the list above.
        const std::string& output = command[3];
        write_file(output, "keep");
        const command_result kept = run_export(command);
        EXPECT_EQ(kept.status, 1);
        EXPECT_NE(kept.err.find(output + " exists"), std::string::npos) << kept.err;
        // A refused command must leave the old contents as they were, not merely report an error.
        EXPECT_EQ(read_file(output), "keep");

        std::vector<std::string> forced = command;
        forced.push_back("--force");
        const command_result replaced = run_export(forced);
        EXPECT_EQ(replaced.status, 0) << replaced.err;
        EXPECT_NE(read_file(output), "keep");
        // Nothing but input and output may remain, so a temporary file used for the replacement
        // would be noticed.
        EXPECT_EQ(list_directory(dir.path()), (std::vector<std::string>{"in.WVM", output}));
    }
}

}  // namespace

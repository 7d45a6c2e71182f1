/*
 * Builds long miniSEED files for a replay by repeating short real recordings. read_recordings
 * loads and sorts the opening minutes of the usable streams; write_replay_day deals them out over
 * the requested channels, stamps a new start time on each repeat and hands it to libmseed, which
 * passes finished records to write_record. Failures travel as text in the result, so a caller has
 * to look at that before using the files, and files finished before a failure stay in the
 * directory.
 */
#include "replay_day.h"

#include <libmseed.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace bench {

namespace {

namespace fs = std::filesystem;

constexpr int repeat_samples = 18000;  // three minutes at 100 per second, what every stream holds
constexpr int record_length = 4096;

struct recorded_stream {
    std::string network, station, channel;
    hptime_t start = 0;
    double rate = 0.0;
    std::vector<int32_t> counts;  // the first three minutes
};

// The streams of every file of the recordings, HHZ first, then HHN and HHE.
std::vector<recorded_stream> read_recordings(const std::string& directory, std::string& failure) {
    std::vector<recorded_stream> streams;
    std::vector<std::string> files;
    std::error_code error;
    // A directory that cannot be opened sets error and gives an empty loop instead of an
    // exception; the empty result then gets its failure text at the end.
    for (const auto& entry : fs::directory_iterator(directory, error))
        if (entry.path().extension() == ".mseed") files.push_back(entry.path().string());
    // Directory order is unspecified. Sorting here gives the stable sort below the same order of
    // ties on every run.
    std::sort(files.begin(), files.end());
    for (const std::string& file : files) {
        MSTraceList* list = nullptr;
        // The two -1.0 ask libmseed for its default time and rate tolerances; the two ones skip
        // non-data and unpack the samples, which the copy below reads.
        if (ms_readtracelist(&list, file.c_str(), 0, -1.0, -1.0, 0, 1, 1, 0) != MS_NOERROR) {
            failure = "cannot read " + file;
            mstl_free(&list, 0);
            return {};
        }
        for (MSTraceID* id = list->traces; id != nullptr; id = id->next) {
            const MSTraceSeg* seg = id->first;
            if (seg == nullptr || seg->sampletype != 'i' || seg->numsamples < repeat_samples) continue;
            const auto* samples = static_cast<const int32_t*>(seg->datasamples);
            streams.push_back({id->network, id->station, id->channel, seg->starttime, seg->samprate,
                               std::vector<int32_t>(samples, samples + repeat_samples)});
        }
        mstl_free(&list, 0);
    }
    auto rank = [](const recorded_stream& s) { return s.channel == "HHZ" ? 0 : s.channel == "HHN" ? 1 : 2; };
    std::stable_sort(streams.begin(), streams.end(), [&](const recorded_stream& a, const recorded_stream& b) {
        return rank(a) != rank(b) ? rank(a) < rank(b) : a.station < b.station;
    });
    if (streams.empty() && failure.empty()) failure = "no recordings in " + directory;
    return streams;
}

struct output {
    FILE* file;
    double bytes;
};

void write_record(char* record, int length, void* out) {
    auto* o = static_cast<output*>(out);
    std::fwrite(record, 1, static_cast<size_t>(length), o->file);
    o->bytes += length;
}

}  // namespace

replay_day write_replay_day(const std::string& recordings, const std::string& directory, int channels,
                            double seconds) {
    replay_day day;
    std::vector<recorded_stream> streams = read_recordings(recordings + "/mseed", day.failure);
    if (streams.empty()) return day;
    // Rounded up to whole repeats: 86400 s gives 480, and 200 s gives 2, so 360 s are written.
    const auto repeats = static_cast<int>(std::ceil(seconds * 100.0 / repeat_samples));
    for (int c = 0; c < channels; ++c) {
        recorded_stream& s = streams[static_cast<size_t>(c) % streams.size()];
        char location[3];
        // With 48 streams, channel 50 takes stream 2 and location 01.
        std::snprintf(location, sizeof location, "%02d", static_cast<int>(c / streams.size()) % 100);
        const std::string name = s.network + "." + s.station + "." + location + "." + s.channel;
        output out{std::fopen((fs::path(directory) / (name + ".mseed")).c_str(), "wb"), 0.0};
        if (out.file == nullptr) {
            day.failure = "cannot write the recordings of " + name;
            return day;
        }
        MSRecord* msr = msr_init(nullptr);
        std::snprintf(msr->network, sizeof msr->network, "%s", s.network.c_str());
        std::snprintf(msr->station, sizeof msr->station, "%s", s.station.c_str());
        std::snprintf(msr->location, sizeof msr->location, "%s", location);
        std::snprintf(msr->channel, sizeof msr->channel, "%s", s.channel.c_str());
        msr->samprate = s.rate;
        msr->reclen = record_length;
        msr->encoding = DE_STEIM2;
        msr->byteorder = 1;
        msr->dataquality = 'D';
        msr->sampletype = 'i';
        for (int r = 0; r < repeats; ++r) {
            // Computed from r, not added up, so rounding cannot accumulate. At 100 samples per
            // second, repeat 1 starts 180,000,000 microsecond ticks after the first.
            msr->starttime = s.start + std::llround(static_cast<double>(r) * repeat_samples * HPTMODULUS / s.rate);
            msr->datasamples = s.counts.data();
            msr->numsamples = repeat_samples;
            int64_t packed = 0;
            // The 1 before the last argument flushes, so the samples left over at the end of a
            // repeat still go out in a final, partly filled record.
            msr_pack(msr, write_record, &out, &packed, 1, 0);
        }
        // The samples belong to the vector in s; msr_free would free them too if the pointer were
        // left in place.
        msr->datasamples = nullptr;
        msr_free(&msr);
        std::fclose(out.file);
        day.streams.push_back(name);
        day.components.push_back(s.channel.back());
        day.megabytes += out.bytes / 1e6;
    }
    return day;
}

}  // namespace bench

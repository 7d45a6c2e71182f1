// miniSEED replay input: the file is indexed, its streams are put on the
// board's sample grid, scaled (by a factor, and automatically with the
// high-pass filter) and read out where the replay starts and further on. A
// file the replay cannot use is refused with a message naming it; every
// sample it gives is a code the board can give; every line it reports is a
// warning or a channel's scale.
//
// libmseed is not instrumented, so the sanitizers cannot see it read past a
// record; this target is linked with --wrap=msr_unpack and checks each record
// the replay hands it before it is decoded (see below).
#include <libmseed.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/atlab/mseed_replay.h"

namespace {

constexpr size_t most_streams = 3;
constexpr uint32_t scans = 256;

struct probe {
    std::vector<std::string> streams;  // NET.STA.LOC.CHA, in the order first seen
    double rate = 0.0;                 // of the first record of the first stream
};

// The streams the file holds, so that the board channels carry what is there.
probe probe_file(const std::string& path) {
    probe p;
    MSFileParam* param = nullptr;
    MSRecord* msr = nullptr;
    while (ms_readmsr_r(&param, &msr, path.c_str(), 0, nullptr, nullptr, 1, 0, 0) == MS_NOERROR) {
        std::string name = std::string(msr->network) + "." + msr->station + "." + msr->location + "." + msr->channel;
        if (p.streams.empty()) p.rate = msr_samprate(msr);
        if (p.streams.size() < most_streams && std::find(p.streams.begin(), p.streams.end(), name) == p.streams.end())
            p.streams.push_back(name);
    }
    ms_readmsr_r(&param, &msr, nullptr, 0, nullptr, nullptr, 0, 0, 0);
    return p;
}

void replay(const std::string& path, const probe& p, bool automatic) {
    platform::mseed_replay_settings settings;
    settings.files = {path};
    // A channel without a stream, and a stream on two channels, as a mapping may have them.
    settings.channels = p.streams.empty() ? std::vector<std::string>{"XX.NONE..HHZ"} : p.streams;
    settings.channels.insert(settings.channels.begin() + 1, "");
    settings.channels.push_back(settings.channels.front());
    if (automatic) {
        settings.auto_scale = true;
        settings.calibration_seconds = 2.0;
        settings.highpass = p.rate > 8.0 ? 2.0 : 0.0;
    } else {
        settings.scale = 0.5;
    }
    const auto channels = static_cast<uint16_t>(settings.channels.size());
    const double rate = p.rate > 0.01 && p.rate < 1e5 ? p.rate : 100.0;

    std::unique_ptr<platform::mseed_source> source;
    try {
        source = std::make_unique<platform::mseed_source>(settings);
        platform::code_format format;
        source->configure(channels, rate, format);
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        fuzz::require(what.compare(0, 9, "miniSEED ") == 0, "a replay message that does not say what it is about: " + what);
        return;
    }
    std::vector<int16_t> codes(static_cast<size_t>(scans) * channels);
    for (uint64_t first : {uint64_t{0}, uint64_t{scans}, uint64_t{40000}, uint64_t{0}}) {
        source->fill(first, scans, codes.data());
        for (int16_t code : codes)
            fuzz::require(code >= 0 && code <= 4095, "a replayed sample outside the 12-bit codes: " + std::to_string(code));
        source->ended(first);
        const std::string report = source->take_report();
        std::istringstream lines(report);
        for (std::string line; std::getline(lines, line);) {
            fuzz::require(line.compare(0, 9, "WARNING: ") == 0 || line.compare(0, 24, "Replay scale of channel ") == 0,
                          "a replay report that is neither a warning nor a scale: " + line);
        }
    }
    fuzz::require(std::isfinite(source->start_time()), "a replay without a start time");
}

// Bytes per sample of the encodings libmseed decodes without a bound of
// their own (it takes the header's sample count and reads that many).
int fixed_width(int8_t encoding) {
    switch (encoding) {
        case DE_INT16: case DE_GEOSCOPE163: case DE_GEOSCOPE164: case DE_CDSN: case DE_SRO: case DE_DWWSSN: return 2;
        case DE_GEOSCOPE24: return 3;
        case DE_INT32: case DE_FLOAT32: return 4;
        case DE_FLOAT64: return 8;
        default: return 0;
    }
}

}  // namespace

extern "C" int __real_msr_unpack(char* record, int reclen, MSRecord** ppmsr, flag dataflag, flag verbose);

// A record whose header claims more samples than its data section holds would
// have libmseed read past the record: the caller has to refuse it first.
extern "C" int __wrap_msr_unpack(char* record, int reclen, MSRecord** ppmsr, flag dataflag, flag verbose) {
    if (dataflag != 0 && __real_msr_unpack(record, reclen, ppmsr, 0, verbose) == MS_NOERROR) {
        const MSRecord* msr = *ppmsr;
        const int width = fixed_width(msr->encoding);
        const int64_t data = static_cast<int64_t>(reclen) - msr->fsdh->data_offset;
        if (width > 0 && msr->samplecnt > 0 && msr->samplecnt * width > data)
            fuzz::require(false, "a record of " + std::to_string(msr->samplecnt) + " samples of " + std::to_string(width) +
                                     " bytes in " + std::to_string(data) + " bytes of data is handed to msr_unpack, " +
                                     "which would read past the record");
    }
    return __real_msr_unpack(record, reclen, ppmsr, dataflag, verbose);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::scratch();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz::write_file("replay.mseed", data, size);
    const probe p = probe_file(path);
    replay(path, p, false);
    replay(path, p, true);
    fuzz::clear_scratch();
    return 0;
}

// Writes the seed inputs of the miniSEED replay target: small files of
// 512-byte records in the encodings and layouts a replay meets (one stream;
// two streams with a gap and an overlap; integer, float and Steim records; a
// record whose header announces more samples than it holds).
//     fuzz_mseed_seeds DIRECTORY
#include <libmseed.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct trace {
    const char* station;
    const char* channel;
    double rate;
    double start;  // seconds since 1970
    int samples;
    int8_t encoding;
    char type;  // 'i' 'f'
};

void collect(char* record, int length, void* out) {
    auto* bytes = static_cast<std::vector<char>*>(out);
    bytes->insert(bytes->end(), record, record + length);
}

void pack(const trace& t, std::vector<char>& out) {
    MSRecord* msr = msr_init(nullptr);
    std::strcpy(msr->network, "XX");
    std::strcpy(msr->station, t.station);
    std::strcpy(msr->location, "");
    std::strcpy(msr->channel, t.channel);
    msr->starttime = static_cast<hptime_t>(std::llround(t.start * HPTMODULUS));
    msr->samprate = t.rate;
    msr->reclen = 512;
    msr->encoding = t.encoding;
    msr->byteorder = 1;
    msr->dataquality = 'D';
    std::vector<int32_t> counts(static_cast<size_t>(t.samples));
    std::vector<float> values(static_cast<size_t>(t.samples));
    for (int i = 0; i < t.samples; ++i) {
        double v = 800.0 * std::sin(0.3 * i) + 120.0 * std::sin(2.1 * i) + (i % 7) * 9.0 - 30.0;
        counts[static_cast<size_t>(i)] = static_cast<int32_t>(v) + 5000;
        values[static_cast<size_t>(i)] = static_cast<float>(v);
    }
    msr->sampletype = t.type;
    msr->datasamples = t.type == 'f' ? static_cast<void*>(values.data()) : static_cast<void*>(counts.data());
    msr->numsamples = t.samples;
    int64_t packed = 0;
    msr_pack(msr, collect, &out, &packed, 1, 0);
    msr->datasamples = nullptr;
    msr_free(&msr);
}

void write(const std::string& path, const std::vector<char>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        std::perror(path.c_str());
        return;
    }
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const double t0 = 1601510400.0;  // 2020-10-01 00:00:00 UTC

    std::vector<char> one;
    pack({"FZA", "HHZ", 100.0, t0, 900, DE_STEIM2, 'i'}, one);
    write(dir + "/one-stream-steim2", one);

    // Two stations a few milliseconds apart; the second with a gap of two
    // seconds and a record that repeats the end of the one before it.
    std::vector<char> two;
    pack({"FZA", "HHZ", 100.0, t0, 400, DE_STEIM1, 'i'}, two);
    pack({"FZB", "HHZ", 100.0, t0 + 0.004, 200, DE_INT32, 'i'}, two);
    pack({"FZB", "HHZ", 100.0, t0 + 4.004, 150, DE_INT32, 'i'}, two);
    pack({"FZB", "HHZ", 100.0, t0 + 5.004, 120, DE_INT16, 'i'}, two);
    write(dir + "/two-streams-gap-overlap", two);

    std::vector<char> floats;
    pack({"FZC", "EHZ", 40.0, t0 + 0.5, 300, DE_FLOAT32, 'f'}, floats);
    write(dir + "/float-40sps", floats);

    // Three Steim-2 records, the second announcing 60000 samples in its 512
    // bytes (the fixed header's count, big-endian at byte 30).
    std::vector<char> inflated;
    pack({"FZD", "HHZ", 100.0, t0, 1500, DE_STEIM2, 'i'}, inflated);
    if (inflated.size() >= 3 * 512) {
        inflated[512 + 30] = static_cast<char>(60000 >> 8);
        inflated[512 + 31] = static_cast<char>(60000 & 0xFF);
    }
    write(dir + "/steim2-sample-count-beyond-record", inflated);
    return 0;
}

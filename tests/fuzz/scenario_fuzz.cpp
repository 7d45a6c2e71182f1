// The scenario file of the synthetic source: parsed (a fault is refused with
// a message naming the line), then made into samples where its signals are,
// every one of which must be a code the board can give.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/atlab/synthetic.h"

namespace {

constexpr uint16_t board_channels = 16;
constexpr double board_rate = 100.0;
constexpr uint32_t scans = 256;
// Limits the work one input can cause: a scenario may list any number of signals, but at most
// eight blocks of 256 scans are made from it.
constexpr size_t most_places = 8;

// Built on the first call and kept, so the demo station list is parsed once for the whole run and
// every input is parsed against the same start and stations.
const platform::scenario_defaults& defaults() {
    static const platform::scenario_defaults d = [] {
        platform::scenario_defaults made;
        made.start = 669038400.0;  // 1991-03-15 12:00:00 UTC
        made.stations = platform::parse_station_list(fuzz::demo_station_list(), "stations.csv");
        return made;
    }();
    return d;
}

// The scan at data time t, kept inside what the source can be asked for.
uint64_t scan_at(double t, double start) {
    double s = std::floor((t - start) * board_rate);
    // Written as a negated comparison so that NaN also gives scan 0, as do times at or before the
    // start.
    if (!(s > 0.0)) return 0;
    // The cap comes before the cast because converting an infinite or too large double to uint64_t
    // is undefined. A time 2.5 s after the start gives scan 250 at 100 scans a second.
    return static_cast<uint64_t>(std::min(s, 1e15));
}

void check_scenario(const platform::synthetic_scenario& s) {
    for (size_t i = 0; i < s.channels.size(); ++i) {
        fuzz::require(s.channels[i].channel < platform::synthetic_max_channels, "a scenario channel past the last one");
        // Strictly ascending numbers rule out a channel mapped twice as well as a wrong order.
        fuzz::require(i == 0 || s.channels[i - 1].channel < s.channels[i].channel,
                      "scenario channels out of order or mapped twice");
    }
    fuzz::require(!s.has_end || s.end > s.start, "a scenario that ends before it starts");
    fuzz::require(s.velocity > 0.0 && s.vpvs > 1.0, "a scenario velocity out of range");
    for (const auto& q : s.quakes)
        fuzz::require(std::isfinite(q.origin) && q.latitude >= -90.0 && q.latitude <= 90.0 && q.longitude >= -180.0 &&
                          q.longitude <= 180.0 && q.depth_km >= 0.0 && q.magnitude >= -3.0 && q.magnitude <= 10.0,
                      "a quake out of range, line " + std::to_string(q.line));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    defaults();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    platform::synthetic_scenario scenario;
    try {
        scenario = platform::parse_scenario(text, "scenario.txt", defaults());
    } catch (const std::runtime_error& e) {
        // The message has to begin with the name handed to parse_scenario, followed by the line.
        const std::string named = "scenario scenario.txt, line ";
        fuzz::require(std::string(e.what()).compare(0, named.size(), named) == 0,
                      std::string("a scenario message without its line: ") + e.what());
        return 0;
    }
    check_scenario(scenario);

    platform::synthetic_source source(scenario, 1);
    platform::code_format format;
    source.configure(board_channels, board_rate, format);
    const double start = source.start_time();
    // Scan 0 comes first, so it survives the cut to eight places below. The rest are kept in the
    // order added: with seven or more arrivals, no tone, burst or end is visited.
    std::vector<uint64_t> places = {0};
    for (const auto& a : source.arrivals()) places.push_back(scan_at(a.p_time, start));
    for (const auto& t : scenario.tones) places.push_back(scan_at(t.start, start));
    for (const auto& b : scenario.bursts) places.push_back(scan_at(b.start, start));
    if (scenario.has_end) places.push_back(scan_at(scenario.end, start));
    if (places.size() > most_places) places.resize(most_places);

    std::vector<int16_t> codes(static_cast<size_t>(scans) * board_channels);
    // The places are neither sorted nor free of duplicates, so the source is also asked to go back
    // in time and to fill the same block twice.
    for (uint64_t place : places) {
        source.fill(place, scans, codes.data());
        for (int16_t code : codes)
            fuzz::require(code >= 0 && code <= 4095, "a synthetic sample outside the 12-bit codes: " + std::to_string(code));
        source.ended(place);
    }
    const std::string truth = source.truth();
    fuzz::require(truth.compare(0, 6, "start ") == 0, "the truth does not begin with the start");
    return 0;
}

// The day's files as a killed run leaves them: INDEX.@@@ and an event file of
// the day, whatever they hold. The first byte gives the index's length (0: no
// index at all), the next bytes are the index, the rest the event file. The
// start-up that opens the index salvages the file first: a sound file stays
// as it is, a file cut off inside a record is cut back to exactly the records
// the tools' reader finds sound, one without a whole record (an empty one
// too) goes, and damage in the middle is left alone. The index is then whole and agrees with the
// file that is left.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "acquisition/buffer_manager.h"
#include "eventfile_reader.h"
#include "fuzz_support.h"
#include "platform/dos/dos.h"
#include "platform/settings/settings.h"
#include "recording/event_writer.h"
#include "session/session.h"

namespace {

constexpr double march_15_1991_noon = 669038400.0;
constexpr size_t longest_index = 32;

std::vector<uint8_t> bytes_of(const std::string& path) {
    std::vector<uint8_t> bytes;
    if (FILE* file = std::fopen(path.c_str(), "rb")) {
        for (int c; (c = std::fgetc(file)) != EOF;) bytes.push_back(static_cast<uint8_t>(c));
        std::fclose(file);
    }
    return bytes;
}

bool exists(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file != nullptr) std::fclose(file);
    return file != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::scratch();
    fuzz::write_station_file();
    platform::settings().clock.calendar = platform::clock_kind::data;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t index_length = std::min<size_t>(data[0] % (longest_index + 1), size - 1);
    const std::span<const uint8_t> event(data + 1 + index_length, size - 1 - index_length);
    if (index_length > 0) fuzz::write_file("INDEX.@@@", data + 1, index_length);
    const std::string event_path = fuzz::write_file("91031500.WVM", event.data(), event.size());

    const fuzz::outcome result = fuzz::program_run([] {
        initialize_modules();
        dos_set_data_clock(march_15_1991_noon);
        dm_set_start_time();
        f_open_index();
    });
    fuzz::check_outcome(result, {}, "day files");

    const qkfile::read_result read = qkfile::read_bytes(event);
    const size_t sound_end = read.records.empty() ? 0
                                                  : read.records.back().offset + sizeof(record_tag) +
                                                        read.records.back().bytes.size() +
                                                        read.records.back().samples.size() * sizeof(int16_t);
    const bool left = exists(event_path);
    const std::vector<uint8_t> after = bytes_of(event_path);
    const std::vector<uint8_t> before(event.begin(), event.end());
    if (read.ok() && !before.empty()) fuzz::require(left && after == before, "a sound file was changed");
    if (!left) fuzz::require(sound_end == 0, "a file with sound records was removed");
    if (left && after != before) {
        fuzz::require(after.size() == sound_end && std::equal(after.begin(), after.end(), before.begin()),
                      "a file was cut elsewhere than after its sound records");
        // Whole records to its end; faults of order or content that were in
        // the file before stay for the reader to name.
        const qkfile::read_result cut = qkfile::read_bytes(after);
        fuzz::require(std::none_of(cut.faults.begin(), cut.faults.end(),
                                   [](const qkfile::fault& f) { return qkfile::ends_reading(f.kind); }),
                      "a cut file does not read to its end");
    }

    const std::vector<uint8_t> index = bytes_of(fuzz::scratch() + "/INDEX.@@@");
    // The 20 bytes are read; what a longer file holds behind them is left.
    fuzz::require(index.size() >= sizeof(index_rec), "the index is not whole");
    index_rec stored;
    std::memcpy(&stored, index.data(), sizeof stored);
    fuzz::require(stored.day == 15 && stored.month == 3 && stored.year == 91, "the index is not of the day");
    fuzz::require(stored.seq_high == 0 && stored.seq_low == (left ? 0 : -1), "the index does not agree with the files");
    fuzz::clear_scratch();
    return 0;
}

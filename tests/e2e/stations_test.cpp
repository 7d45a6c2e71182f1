// Whole sessions and the station file: a channel whose station is not in
// STATION.@@@ is named at start-up, and a file that cannot be searched stops
// the start-up at its first bad entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "session_run.h"

namespace {

// Runs whole sessions with station data that does not fit and checks what the screen and the log
// say about it. One test misnames stations in the control file and expects warnings from a session
// that still ends with status 0; the other damages STATION.@@@ just before the run and expects
// error 133. For the second, names_of and key_of read the raw entries, so the expected message is
// built from the file's own bytes.
int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(StationFile, MisspeltStationIsNamedOnScreenAndInTheLog) {
    e2e::session_setup setup;
    setup.control = e2e::control_file(16, "");
    // Replaces the first match only. The ASSERT leaves just this lambda, so a text that is not
    // found fails the test while the session still runs.
    auto change = [&](const std::string& from, const std::string& to) {
        size_t at = setup.control.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        setup.control.replace(at, from.size(), to);
    };
    change("StName = CEDR,", "StName = CEDER,");
    // The station name stays right and only the component changes, so a lookup by name alone would
    // miss it.
    change("StName = PINE, Component = 'Z'", "StName = PINE, Component = 'N'");
    e2e::session_run run(setup);
    ASSERT_EQ(run.result().status, 0) << run.result().out << run.result().err;

    const std::string misspelt = "WARNING: Station OBSV CEDER Z of channel 2 not found in STATION.@@@.\n";
    const std::string component = "WARNING: Station OBSV PINE N of channel 15 not found in STATION.@@@.\n";
    const std::string& screen = run.result().out;
    const std::string log = run.log();
    for (const std::string* text : {&screen, &log}) {
        EXPECT_EQ(count_of(*text, misspelt), 1) << *text;
        EXPECT_EQ(count_of(*text, component), 1) << *text;
        // The total of two shows that no other channel was warned about.
        EXPECT_EQ(count_of(*text, "not found in STATION.@@@"), 2) << *text;
    }
    // Before the parameter table, while the screen is still text.
    EXPECT_LT(screen.find(misspelt), screen.find("Bell      DSP"));
}

constexpr size_t entry_size = 88;

// "OBSV ALDR Z" and the key of entry i of a station file's bytes.
std::string names_of(const std::string& bytes, size_t i) {
    // The identifiers start at byte 12: four bytes, then five, then one character. strnlen is
    // needed because a name that fills its field, such as OBSV, has no terminating zero there.
    const char* id = bytes.data() + i * entry_size + 12;
    return std::string(id, strnlen(id, 4)) + " " + std::string(id + 4, strnlen(id + 4, 5)) + " " + id[9];
}

std::string key_of(const std::string& bytes, size_t i) {
    uint32_t key;
    // Copied because the bytes carry no alignment guarantee for a uint32_t; the value is taken in
    // the machine's own byte order.
    std::memcpy(&key, bytes.data() + i * entry_size + 72, sizeof key);
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", key);
    return text;
}

TEST(StationFile, DamagedFileStopsTheStartUpNamingItsFirstBadEntry) {
    struct damage {
        const char* what;
        // Damages the built file's bytes and returns the line that names the bad entry.
        std::string (*change)(std::string& bytes);
    };
    const damage cases[] = {
        {"two entries swapped",
         [](std::string& bytes) {
             // Built before the swap, while the entry is still at index 0. Afterwards it stands at
             // index 1, behind the larger key, and entries are counted from 0.
             std::string line = "Entry 1 of STATION.@@@ (" + names_of(bytes, 0) + ") is out of order: its key " +
                                key_of(bytes, 0) + " is below the key " + key_of(bytes, 1) +
                                " of the entry before it.\n";
             std::swap_ranges(bytes.begin(), bytes.begin() + entry_size, bytes.begin() + entry_size);
             return line;
         }},
        {"cut short",
         [](std::string& bytes) {
             size_t last = bytes.size() / entry_size - 1;
             std::string line = "Entry " + std::to_string(last) + " of STATION.@@@ (" + names_of(bytes, last) +
                                ") is cut short: the file ends 48 bytes into it.\n";
             // Sixteen entries take 1408 bytes. Without the last 40, 1368 remain: fifteen whole
             // entries (1320) and 48 bytes of entry 15, which still include its names.
             bytes.resize(bytes.size() - 40);
             return line;
         }},
    };
    for (const damage& c : cases) {
        e2e::session_setup setup;
        std::string line;
        // Runs while session_run is being constructed and fills line by reference, so line may be
        // read only after that.
        setup.before_run = [&](const std::string& directory) {
            std::string bytes = testing_support::read_file(directory + "/STATION.@@@");
            ASSERT_EQ(bytes.size(), 16 * entry_size);
            line = c.change(bytes);
            testing_support::write_file(directory + "/STATION.@@@", bytes);
        };
        e2e::session_run run(setup);
        const std::string error = "ERROR 133: Invalid station file.\n";
        EXPECT_EQ(run.result().status, 1) << c.what;
        const std::string& screen = run.result().out;
        // Keeps the subtraction below from wrapping around when the screen text is too short.
        ASSERT_GE(screen.size(), line.size() + error.size()) << c.what << screen;
        // The entry's line and the error must be the very last output.
        EXPECT_EQ(screen.substr(screen.size() - line.size() - error.size()), line + error) << c.what;
        const std::string log = run.log();
        EXPECT_NE(log.find(line), std::string::npos) << c.what << log;
        EXPECT_LT(log.find(line), log.find(error)) << c.what;
        EXPECT_EQ(log.find("N E W   S E S S I O N"), std::string::npos) << c.what;
    }
}

}  // namespace

#pragma once
// What every fuzz target shares: a scratch directory that is drive C: and the
// current directory, input files written into it, the program's screen output
// caught per input, and runs of program code that may end through the error
// routine.
//
// A fatal error ends the program with exit(1). The fuzz binaries are linked
// with --wrap=exit, so that inside program_run an exit comes back here instead
// (by longjmp: the program's frames between the call and its exit are plain C
// frames with nothing to destroy). The run then counts as a normal end only
// when the last thing shown was the error routine's "ERROR nnn: message" line
// for a code of the error table that the target expects, with status 1; any
// other exit is reported as a fault and aborts, so that libFuzzer keeps the
// input. Outside program_run, exit is the real one.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

namespace fuzz {

// Creates the scratch directory (once), makes it the current directory and
// maps drive C: to it. Returns its path.
const std::string& scratch();
// Removes every file the last input left in the scratch directory.
void clear_scratch();
// Writes bytes to a file of the scratch directory; returns its path.
std::string write_file(const char* name, const uint8_t* data, size_t size);
// A few stations of the demo network as a station list, and the sound
// STATION.@@@ made of them, in the scratch directory.
const char* demo_station_list();
void write_station_file();

// The program's standard output goes to a memory file from here until
// captured_output; a fault report shows it.
void begin_capture();
std::string captured_output();

struct outcome {
    bool exited = false;
    int status = 0;
    std::string output;  // what the run showed on standard output
};

// Runs body(context) with exit intercepted.
outcome run_guarded(void (*body)(void*), void* context);

template <typename F>
outcome program_run(F&& body) {
    return run_guarded([](void* f) { (*static_cast<F*>(f))(); }, &body);
}

// Aborts with a report unless the run returned, or ended through the error
// routine with one of the expected codes.
void check_outcome(const outcome& result, std::initializer_list<int> expected_codes, const char* target);

// Aborts with the message (and the input's story so far) when ok is false.
void require(bool ok, const std::string& message);

}  // namespace fuzz

#pragma once
// What every fuzz target shares: a scratch directory that is drive C:, input
// files written into it, the program's screen output caught per input, and
// runs of program code that may end through the error routine.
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
#include <type_traits>

namespace fuzz {

// Creates the scratch directory (once) and maps drive C:, where the program
// keeps every file it reads and writes, to it. Returns its path. (The current
// directory stays where it is: libFuzzer reads its corpus from there.)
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
    using body_type = std::remove_reference_t<F>;
    return run_guarded([](void* f) { (*static_cast<body_type*>(f))(); }, &body);
}

// Aborts with a report unless the run returned, or ended through the error
// routine with one of the expected codes.
void check_outcome(const outcome& result, std::initializer_list<int> expected_codes, const char* target);

// The program's heap blocks in use right after the module initialisers, which
// may end the run with one of the expected codes where the input is a file
// they read (the station file).
size_t blocks_after_initialisers(std::initializer_list<int> expected_codes = {});
// Abort unless a second run of an input ended as the first did, and unless
// it left no more heap blocks behind the initialisers.
void check_same_outcome(const outcome& first, const outcome& again, const char* target);
void check_heap_kept(size_t first, size_t again, const char* target);

// Runs body (which starts with the module initialisers, as a session does)
// and checks how it ended; then runs it again, which must end the same way
// (the initialisers reset every module). A run that returned must not leave
// more heap blocks behind the initialisers than the one before it: what a
// run allocates is given back or reused by the next one, never lost. (After
// a fatal error the process would be gone, and what it held with it.)
template <typename F>
void program_input(F&& body, std::initializer_list<int> expected_codes, const char* target) {
    const outcome first = program_run(body);
    check_outcome(first, expected_codes, target);
    const size_t kept = blocks_after_initialisers(expected_codes);
    const outcome again = program_run(body);
    check_same_outcome(first, again, target);
    const size_t kept_again = blocks_after_initialisers(expected_codes);
    if (!first.exited) check_heap_kept(kept, kept_again, target);
}

// The sizes of the program's heap blocks in use, oldest first, for a report.
std::string heap_blocks();

// Aborts with the message when ok is false.
void require(bool ok, const std::string& message);

}  // namespace fuzz

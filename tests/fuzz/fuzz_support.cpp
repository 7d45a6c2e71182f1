/*
 * Runs program code inside the fuzzing process and judges how it ended. A guarded run empties the
 * capture file, notes a landing point and calls the body; an exit inside it jumps back there, and
 * the status and the captured output become the outcome. The checks then compare that outcome with
 * the error table or with a second run, and abort on a mismatch. The landing point, the exit
 * status and the capture descriptor are globals, so runs must not be nested or run in parallel.
 * The scratch directory is made on first use and removed when the process exits.
 */
#include "fuzz_support.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "acquisition/board.h"
#include "foundation/errors.h"
#include "platform/dos/heap.h"
#include "platform/settings/settings.h"
#include "platform/stations/station_list.h"
#include "session/session.h"
#include "station_file_builder.h"

// With --wrap=exit the linker sends calls of exit to __wrap_exit, and __real_exit reaches the C
// library's own.
extern "C" [[noreturn]] void __real_exit(int status);
extern "C" [[noreturn]] void __wrap_exit(int status);

namespace fuzz {
namespace {

// Set only while a guarded body runs. It points into the stack frame of exited_from, so it must
// not outlive that call.
std::jmp_buf* landing = nullptr;
int exit_status = 0;
int capture_fd = -1;

// Eight stations of the demo network (examples/demo/stations.csv).
constexpr const char* demo_stations =
    "OBSV,ALDR,Z,33.7159,-118.3649,766,1.0\n"
    "OBSV,BRCK,Z,33.6939,-118.0779,196,1.0\n"
    "OBSV,CEDR,Z,33.7193,-117.9342,619,1.0\n"
    "OBSV,DUNE,Z,33.7072,-117.7114,528,1.0\n"
    "OBSV,ELMS,Z,33.8756,-118.3709,534,1.0\n"
    "OBSV,FERN,Z,33.8747,-118.1035,328,1.0\n"
    "OBSV,GLEN,Z,33.9205,-117.8817,163,1.0\n"
    "OBSV,HAWK,Z,33.9162,-117.6803,326,1.0\n";

// Runs while the process exits, so errors go into a code that is ignored and not into an
// exception.
void remove_scratch() {
    std::error_code ignored;
    if (!scratch().empty()) std::filesystem::remove_all(scratch(), ignored);
}

// Reports on stderr, because standard output may be the capture file. Of a long output the last
// 4000 bytes are shown: one of 10000 is printed from byte 6000 on.
[[noreturn]] void fault(const char* target, const std::string& why, const std::string& output) {
    std::fprintf(stderr, "\n==== %s: %s\n", target, why.c_str());
    if (!output.empty()) {
        const size_t shown = 4000;
        std::fprintf(stderr, "==== the input's screen output%s:\n%s\n==== end of output\n",
                     output.size() > shown ? " (its end)" : "",
                     output.size() > shown ? output.c_str() + output.size() - shown : output.c_str());
    }
    std::abort();
}

// Runs body with exit turned into a return; true when it exited.
bool exited_from(void (*body)(void*), void* context) {
    std::jmp_buf here;
    if (setjmp(here) != 0) return true;
    // Set only after setjmp has filled the buffer, so an exit can never jump through an empty one.
    // The normal return clears it below; on the other path __wrap_exit has already done so.
    landing = &here;
    body(context);
    landing = nullptr;
    return false;
}

}  // namespace

const std::string& scratch() {
    static const std::string directory = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quakrec-fuzz-XXXXXX";
        // mkdtemp writes the final name over the X's, so it needs a writable copy with its
        // terminating zero.
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (mkdtemp(name.data()) == nullptr) {
            std::perror("fuzz scratch directory");
            std::abort();
        }
        return std::string(name.data());
    }();
    // Registered after the directory string is complete. Exit handlers run in reverse order, so
    // remove_scratch still finds the string alive.
    static const bool registered = [] {
        platform::settings().drives.directory['C' - 'A'] = directory;
        std::atexit(remove_scratch);
        return true;
    }();
    (void)registered;
    return directory;
}

void clear_scratch() {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(scratch(), ignored)) {
        // The station file is written once when a target starts and not for each input, so later
        // inputs still need it.
        if (entry.path().filename() == "STATION.@@@") continue;
        std::filesystem::remove_all(entry.path(), ignored);
    }
}

std::string write_file(const char* name, const uint8_t* data, size_t size) {
    std::string path = scratch() + "/" + name;
    FILE* file = std::fopen(path.c_str(), "wb");
    // An empty input skips fwrite and leaves an empty file. The result of fclose counts too, since
    // buffered bytes may fail to be written only then.
    if (file == nullptr || (size > 0 && std::fwrite(data, 1, size, file) != size) || std::fclose(file) != 0) {
        std::perror(path.c_str());
        std::abort();
    }
    return path;
}

const char* demo_station_list() { return demo_stations; }

void write_station_file() {
    auto entries = platform::parse_station_list(demo_stations, "demo stations");
    std::vector<stationfile::station_input> inputs;
    for (const auto& e : entries) {
        stationfile::station_input in;
        in.network = e.network;
        in.station = e.station;
        in.component = e.component;
        in.latitude = e.latitude;
        in.longitude = e.longitude;
        in.gain_factor = e.gain_factor;
        inputs.push_back(in);
    }
    auto file = stationfile::build_entries(inputs);
    write_file("STATION.@@@", reinterpret_cast<const uint8_t*>(file.data()), file.size() * sizeof file[0]);
}

void begin_capture() {
    // Text still buffered from before would otherwise be flushed into the new capture.
    std::fflush(stdout);
    if (capture_fd < 0) {
        capture_fd = memfd_create("quakrec-fuzz-stdout", 0);
        if (capture_fd < 0 || dup2(capture_fd, STDOUT_FILENO) < 0) {
            std::perror("capturing standard output");
            std::abort();
        }
    }
    // Both calls are needed: truncating does not move the file offset, which standard output
    // shares. Without the seek the next output would start at the old offset, behind a gap of zero
    // bytes.
    if (ftruncate(capture_fd, 0) != 0 || lseek(capture_fd, 0, SEEK_SET) != 0) {
        std::perror("capturing standard output");
        std::abort();
    }
}

std::string captured_output() {
    std::fflush(stdout);
    struct stat info;
    if (capture_fd < 0 || fstat(capture_fd, &info) != 0) return {};
    std::string text(static_cast<size_t>(info.st_size), '\0');
    // pread leaves the shared offset alone, so output that follows is still appended.
    ssize_t n = pread(capture_fd, text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text;
}

outcome run_guarded(void (*body)(void*), void* context) {
    begin_capture();
    outcome result;
    result.exited = exited_from(body, context);
    result.status = result.exited ? exit_status : 0;
    result.output = captured_output();
    return result;
}

void check_outcome(const outcome& result, std::initializer_list<int> expected_codes, const char* target) {
    if (!result.exited) return;
    const std::string& out = result.output;
    // The error routine's line is the last one but for the note of a heap dump.
    size_t at = std::string::npos;
    // Searches backwards for the last "ERROR " at the start of a line; the same word within a line
    // is passed over. The check for p == 0 keeps p - 1 from wrapping round.
    for (size_t p = out.rfind("ERROR "); p != std::string::npos; p = p == 0 ? std::string::npos : out.rfind("ERROR ", p - 1))
        if (p == 0 || out[p - 1] == '\n') {
            at = p;
            break;
        }
    if (at == std::string::npos)
        fault(target, "exit(" + std::to_string(result.status) + ") without the error routine's message", out);
    // Skips the six characters of "ERROR "; atoi passes over the blanks that pad a short code.
    int code = std::atoi(out.c_str() + at + 6);
    const error_entry* entry = error_table;
    while (entry->code != 0 && entry->code != code) ++entry;
    if (entry->code == 0) fault(target, "the error routine ran with code " + std::to_string(code) + ", not in its table", out);
    // The message is the table's or, for error 120, whose table text fits only
    // one of its causes, one line of the caller's own.
    char line[160];
    std::snprintf(line, sizeof line, "ERROR %3d: %s\n", code, entry->message);
    std::string tail = line;
    const size_t line_end = out.find('\n', at);
    // The prefix "ERROR 120: " is 11 characters long, so the caller's own line is accepted only if
    // some text follows it.
    if (code == 120 && line_end != std::string::npos && line_end > at + 11) tail = out.substr(at, line_end + 1 - at);
    if (entry->dump_heaps == 1) tail += "Heaps have been dumped in dumpheap.@@@\n";
    // Compares everything from the error line to the end of the output, so a single extra
    // character after the expected text is a fault.
    if (out.compare(at, std::string::npos, tail) != 0)
        fault(target, "the run ended after the error routine's message with something else on the screen", out);
    if (result.status != 1)
        fault(target, "the error routine exited with status " + std::to_string(result.status) + ", not 1", out);
    for (int expected : expected_codes)
        if (expected == code) return;
    fault(target, "error " + std::to_string(code) + " is not one this input can cause by design", out);
}

// The count is taken inside the run, straight after the initialisers. If they end in an expected
// error, it stays 0.
size_t blocks_after_initialisers(std::initializer_list<int> expected_codes) {
    size_t blocks = 0;
    outcome result = program_run([&] {
        dt_reset_command_line();
        initialize_modules();
        blocks = heap_blocks_in_use();
    });
    check_outcome(result, expected_codes, "module initialisers");
    return blocks;
}

void check_same_outcome(const outcome& first, const outcome& again, const char* target) {
    if (again.exited == first.exited && again.status == first.status && again.output == first.output) return;
    fault(target,
          "a second run of the input after the initialisers ended otherwise (" +
              std::string(first.exited ? "exit " + std::to_string(first.status) : "return") + ", then " +
              (again.exited ? "exit " + std::to_string(again.status) : "return") + "); the second run's output follows, the first run's was:\n" +
              first.output,
          again.output);
}

void check_heap_kept(size_t first, size_t again, const char* target) {
    // Only growth is a fault; a second run may leave fewer blocks.
    if (again <= first) return;
    fault(target,
          "the initialisers left " + std::to_string(again) + " heap blocks in use after a second run of the input, " +
              std::to_string(first) + " after the first (sizes far | near: " + heap_blocks() + ")",
          {});
}

// Far sizes stand before the bar and near ones after it: far blocks of 512 and 64 and a near one
// of 32 give "512 64 | 32".
std::string heap_blocks() {
    std::string sizes;
    auto visit = [](const heap_block_info& block, void* text) {
        auto* out = static_cast<std::string*>(text);
        *out += (out->empty() ? "" : " ") + std::to_string(block.size);
    };
    heap_walk(heap_far, visit, &sizes);
    sizes += " |";
    heap_walk(heap_near, visit, &sizes);
    return sizes;
}

void require(bool ok, const std::string& message) {
    if (ok) return;
    std::fprintf(stderr, "\n==== %s\n", message.c_str());
    std::abort();
}

}  // namespace fuzz

// Every exit of the fuzz binary comes here (--wrap=exit); only the ones inside
// a guarded run are turned back.
extern "C" void __wrap_exit(int status) {
    // No guarded run is active, so the process really ends, exit handlers included.
    if (fuzz::landing == nullptr) __real_exit(status);
    fuzz::exit_status = status;
    std::jmp_buf* to = fuzz::landing;
    // Cleared before the jump, so that a later exit outside a run is not sent to a frame that is
    // gone. The 1 is what setjmp returns the second time.
    fuzz::landing = nullptr;
    std::longjmp(*to, 1);
}

// quakrec-read: prints every record of a QUAKREC file in order and checks the
// file: the framing of every record, the order of the records and the fields
// their layout fixes. INDEX.@@@ is printed and checked as the index. Exit
// status 0 for sound files, 1 when a file has a fault, 2 when a file cannot be
// read.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "eventfile_reader.h"

namespace {

// Writes the fault to standard error; the status it gives.
int report(const std::string& path, const qkfile::fault& f) {
    // Standard output is buffered, so it is flushed first. Otherwise a fault could show up ahead
    // of the records printed before it when both streams go to the same terminal or log.
    std::fflush(stdout);
    // A file that cannot be opened has no tag to point at and its offset is just 0, so the message
    // is printed without format_fault.
    if (f.kind == qkfile::fault_kind::cannot_open) {
        std::fprintf(stderr, "quakrec-read: %s\n", f.message.c_str());
        return 2;
    }
    std::fprintf(stderr, "quakrec-read: %s: %s\n", path.c_str(), qkfile::format_fault(f).c_str());
    return 1;
}

std::string faults_text(std::size_t count) { return std::to_string(count) + (count == 1 ? " fault" : " faults"); }

int read_index(const std::string& path, bool quiet) {
    const qkfile::index_result result = qkfile::read_index_file(path);
    int status = 0;
    if (result.index && !quiet) {
        std::fputs(qkfile::format_index(*result.index).c_str(), stdout);
    }
    // An index can be printed above and still have faults. The highest status wins, so a later 1
    // cannot hide a 2.
    for (const qkfile::fault& f : result.faults) {
        status = std::max(status, report(path, f));
    }
    if (status < 2) {
        // The string from faults_text is a temporary that lives until the end of this full
        // expression, so its c_str() is valid only inside the call.
        std::printf("index, %zu bytes, %s\n", result.size,
                    result.ok() ? "structure sound" : faults_text(result.faults.size()).c_str());
    }
    return status;
}

int read_records(const std::string& path, bool with_samples, bool quiet) {
    std::size_t count = 0;
    std::size_t faults = 0;
    bool stopped = false;
    int status = 0;
    const std::size_t size = qkfile::scan_file(
        path,
        [&](const qkfile::record& r) {
            ++count;
            if (!quiet) {
                std::fputs(qkfile::format_record(r, with_samples).c_str(), stdout);
            }
        },
        [&](const qkfile::fault& f) {
            ++faults;
            // Plain assignment is enough: scanning stops at a fault that ends reading, so the last
            // fault reported decides.
            stopped = qkfile::ends_reading(f.kind);
            status = std::max(status, report(path, f));
        });
    if (status == 2) {
        return status;
    }
    // After an early stop the count covers only the whole records handed over before it. Three
    // good records and then a bad sync give "3 records before the fault" and status 1.
    if (stopped) {
        std::printf("%zu records before the fault\n", count);
    } else {
        std::printf("%zu records, %zu bytes, %s\n", count, size,
                    faults == 0 ? "structure sound" : faults_text(faults).c_str());
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Prints every record of a QUAKREC event, calibration, free-run, station or spectral (.fft)\n"
                 "file in order, with its byte offset, tag and fields, and checks the file: the framing of\n"
                 "every record, the order of the records and the fields their layout fixes. INDEX.@@@ is\n"
                 "printed and checked as the index of the day's files.\n"
                 "Exit status: 0 sound, 1 a fault (each reported with its byte offset), 2 unreadable.",
                 "quakrec-read"};
    std::vector<std::string> files;
    bool with_samples = false;
    bool quiet = false;
    app.add_option("files", files, "Files to read")->required();
    app.add_flag("-s,--samples", with_samples, "Print the samples of every data record, channel by channel");
    app.add_flag("-q,--quiet", quiet, "Print only the summary and any fault");
    // On a bad command line or --help this macro returns from main with CLI11's own exit code.
    CLI11_PARSE(app, argc, argv);

    int status = 0;
    for (const std::string& path : files) {
        if (files.size() > 1) {
            std::printf("== %s\n", path.c_str());
        }
        const int result =
            qkfile::is_index_name(path) ? read_index(path, quiet) : read_records(path, with_samples, quiet);
        // An unreadable file does not stop the run: results of 0, 2 and 1 give exit status 2.
        status = std::max(status, result);
    }
    return status;
}

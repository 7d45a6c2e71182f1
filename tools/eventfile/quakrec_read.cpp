// quakrec-read: prints every record of a QUAKREC file in order and checks the
// file's structure. Exit status 0 for sound files, 1 when a file has a
// structure fault, 2 when a file cannot be read.
#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "eventfile_reader.h"

namespace {

int read_one(const std::string& path, bool with_samples, bool quiet) {
    std::vector<uint8_t> bytes;
    if (std::optional<qkfile::fault> failed = qkfile::load_file(path, bytes)) {
        std::fprintf(stderr, "quakrec-read: %s\n", failed->message.c_str());
        return 2;
    }
    std::size_t count = 0;
    std::optional<qkfile::fault> fault = qkfile::scan(bytes, [&](const qkfile::record& r) {
        ++count;
        if (!quiet) {
            std::fputs(qkfile::format_record(r, with_samples).c_str(), stdout);
        }
    });
    std::fflush(stdout);
    if (fault) {
        std::printf("%zu records before the fault\n", count);
        std::fflush(stdout);
        std::fprintf(stderr, "quakrec-read: %s: %s\n", path.c_str(), qkfile::format_fault(*fault).c_str());
        return 1;
    }
    std::printf("%zu records, %zu bytes, structure sound\n", count, bytes.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Prints every record of a QUAKREC event, calibration, free-run, station or spectral (.fft)\n"
                 "file in order, with its byte offset, tag and fields, and checks the file's structure.\n"
                 "Exit status: 0 sound, 1 structure fault (reported with its byte offset), 2 unreadable.",
                 "quakrec-read"};
    std::vector<std::string> files;
    bool with_samples = false;
    bool quiet = false;
    app.add_option("files", files, "Files to read")->required();
    app.add_flag("-s,--samples", with_samples, "Print the samples of every data record, channel by channel");
    app.add_flag("-q,--quiet", quiet, "Print only the summary and any fault");
    CLI11_PARSE(app, argc, argv);

    int status = 0;
    for (const std::string& path : files) {
        if (files.size() > 1) {
            std::printf("== %s\n", path.c_str());
        }
        const int result = read_one(path, with_samples, quiet);
        if (result > status) {
            status = result;
        }
    }
    return status;
}

// quakrec-stations: builds STATION.@@@ from a station list or from FDSN station
// text, and lists a station file back as text. Exit status 0 on success, 1 on
// bad input, a faulty station file, or a file that cannot be read or written.
#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "station_file_builder.h"

namespace {

// Stations that share a key are a warning on stderr and not an error: the file has been written by
// then and the status stays 0. Failures leave as build_error, for main to report.
int build(const stationfile::build_options& options) {
    std::vector<std::string> shared;
    size_t count = stationfile::build_station_file(options, &shared);
    std::printf("%zu %s written to %s\n", count, count == 1 ? "entry" : "entries", options.output.c_str());
    for (const std::string& s : shared) std::fprintf(stderr, "quakrec-stations: warning: %s\n", s.c_str());
    return 0;
}

// Prints the entries first and the faults after them, so a file with wrong order or runs can still
// be looked at; such faults make the status 1. A file that cannot be split into station records
// throws before anything is printed.
int list(const std::string& path, bool all_fields) {
    std::vector<stationfile::station_file_entry> entries = stationfile::read_station_file(path);
    std::printf("%-10s %3s  %-4s %-5s %s  %-11s %-12s %s\n", "# key", "run", "net", "stat", "c", "latitude",
                "longitude", "gain, carried fields");
    for (const auto& entry : entries) std::printf("%s\n", stationfile::format_entry(entry, all_fields).c_str());
    // stdout may be buffered while stderr is not; flushing keeps the faults below the listing when
    // both go to the same place.
    std::fflush(stdout);
    std::vector<std::string> problems = stationfile::check_entries(entries);
    for (const std::string& p : problems) std::fprintf(stderr, "quakrec-stations: %s: %s\n", path.c_str(), p.c_str());
    return problems.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "Builds the sorted station file STATION.@@@ that QUAKREC reads its station positions from,\n"
        "and lists a station file back as text."};
    // Exactly one of the two subcommands must be given, so below, whatever is not build is list.
    app.require_subcommand(1);

    stationfile::build_options options;
    std::string format = "auto";
    // Kept apart from options.selection.location, which has to stay without a value unless the
    // option was given.
    std::string location;
    CLI::App* build_cmd = app.add_subcommand(
        "build",
        "Build a station file from a station list (CSV: network,station,component,latitude,longitude,\n"
        "elevation_m,gain_factor[,key=value...]) or from FDSN station text at channel level (one line per\n"
        "channel; the component is the last letter of the channel code, the gain factor 1.0).");
    build_cmd->add_option("input", options.input, "Station list or FDSN station text")->required();
    build_cmd->add_option("-o,--output", options.output, "Station file to write")->capture_default_str();
    build_cmd->add_option("--format", format, "Input format: auto, csv or fdsn")
        ->check(CLI::IsMember({"auto", "csv", "fdsn"}))
        ->capture_default_str();
    build_cmd->add_flag("-f,--force", options.replace, "Replace an existing station file");
    build_cmd->add_option("--channel", options.selection.channel, "FDSN: only channel codes matching this glob (HH?)");
    CLI::Option* location_opt =
        build_cmd->add_option("--location", location, "FDSN: only this location code (-- for the empty one)");
    build_cmd->add_option("--at", options.selection.at,
                          "FDSN: only channel epochs open at this time (2020-10-01T00:00)");

    std::string list_path = "STATION.@@@";
    bool all_fields = false;
    CLI::App* list_cmd =
        app.add_subcommand("list",
                           "Print a station file, one entry per line: key, run position, network, station, component,\n"
                           "latitude, longitude, gain factor and carried fields; report faults of order and runs.");
    list_cmd->add_option("file", list_path, "Station file")->capture_default_str();
    list_cmd->add_flag("-a,--all", all_fields, "Print every carried field, also those at their no-data default");

    // This macro returns from main itself after a usage error or a request for help, so nothing
    // below runs then.
    CLI11_PARSE(app, argc, argv);

    try {
        // A CLI11 subcommand converts to true when it was on the command line.
        if (*build_cmd) {
            // The IsMember check has already limited the text to three words, so what is neither
            // csv nor fdsn is auto.
            options.format = format == "csv"    ? stationfile::input_format::csv
                             : format == "fdsn" ? stationfile::input_format::fdsn
                                                : stationfile::input_format::automatic;
            // Tests whether the option was given, not whether its text is empty. Without it the
            // location has no value and every location code is accepted.
            if (*location_opt) options.selection.location = location;
            return build(options);
        }
        return list(list_path, all_fields);
    } catch (const stationfile::build_error& e) {
        std::fprintf(stderr, "quakrec-stations: %s\n", e.what());
        return 1;
    }
}

// quakrec-web: serves the web pages and the FDSN services of a folder of
// recordings (event files, the station file, the daily logs, an archive)
// until SIGINT or SIGTERM. Exit status 0 after a signal, 1 when it cannot
// listen or a setting is wrong.
#include <csignal>
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "location/velocity_model.h"
#include "services/web/web_service.h"
#include "stationxml.h"

namespace {

// Shared between the signal handler and the waiting loop in main; volatile makes the loop reread
// it on every pass, and sig_atomic_t makes the handler's write a single step.
volatile std::sig_atomic_t stop_requested = 0;

// Only sets the flag, because little else is allowed inside a signal handler; the shutdown itself
// runs in main once its loop sees the flag.
void request_stop(int) { stop_requested = 1; }

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Serves the web pages and the FDSN event, station and dataselect services of a folder of QUAKREC\n"
                 "recordings: its event files, STATION.@@@ and daily logs, and a continuous archive (SDS)."};
    std::string directory;
    std::string listen = "127.0.0.1:8080";
    std::string access;
    std::string archive;
    double velocity = 6.5;
    app.add_option("directory", directory, "Folder of the event files, STATION.@@@ and the logs")
        ->required()
        ->check(CLI::ExistingDirectory);
    app.add_option("--listen", listen, "host:port to listen on (port 0: any free port, printed)")->capture_default_str();
    app.add_option("--access", access, "File of the access token, required beyond the loopback");
    app.add_option("--archive", archive, "Directory of the continuous archive (SDS)")->check(CLI::ExistingDirectory);
    app.add_option("--velocity", velocity, "P velocity of the half-space in km/s, for the QuakeML residuals")
        ->check(CLI::Range(0.01, 100.0))
        ->capture_default_str();
    bool refine = false;
    std::string model_file;
    std::string stationxml;
    app.add_flag("--refine", refine,
                 "Add the refined origin from re-picked onsets to the event service and pages, as\n"
                 "quakrec-export quakeml --refine makes it; in the half-space of --velocity unless --model");
    app.add_option("--model", model_file, "With --refine: the velocity model file")->type_name("FILE");
    app.add_option("--stationxml", stationxml, "With --refine: instrument responses for ML")->type_name("FILE");
    CLI11_PARSE(app, argc, argv);
    // Both files are read only in the refine branch below, so without --refine they would be
    // silently ignored; this refuses the combination instead.
    if ((!model_file.empty() || !stationxml.empty()) && !refine) {
        std::fprintf(stderr, "quakrec-web: --model and --stationxml need --refine\n");
        return 1;
    }

    // The last colon splits host from port, so the colons of a bracketed IPv6 address stay in the
    // host: [::1]:8080 gives [::1] and 8080.
    const size_t colon = listen.rfind(':');
    const std::string host = listen.substr(0, colon);
    // Stays -1 when the colon or the digits are missing or malformed, which the range check below
    // then rejects.
    int port = -1;
    // The colon and at most five digits may remain, so stoi sees 99999 at most and cannot
    // overflow; 70000 passes here and fails the range check.
    if (colon != std::string::npos && colon + 1 < listen.size() &&
        listen.find_first_not_of("0123456789", colon + 1) == std::string::npos && listen.size() - colon <= 6)
        port = std::stoi(listen.substr(colon + 1));
    if (host.empty() || port < 0 || port > 65535) {
        std::fprintf(stderr, "quakrec-web: --listen %s is not host:port\n", listen.c_str());
        return 1;
    }
    std::signal(SIGINT, request_stop);
    std::signal(SIGTERM, request_stop);
    // Writing to a connection the client has closed would otherwise end the whole process;
    // ignored, the write just returns an error.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        web::service_options options;
        const std::string bare = host.size() > 2 && host.front() == '[' ? host.substr(1, host.size() - 2) : host;
        options.server = web::server_options_of(bare, static_cast<uint16_t>(port), access, "--listen", "--access");
        options.places.event_directories = {directory};
        options.places.archive = archive;
        options.places.station_file = directory + "/STATION.@@@";
        options.log_directory = directory;
        options.quakeml.velocity = velocity;
        if (refine) {
            // A model file replaces the half-space for the refined origin only; the residual
            // velocity set above still comes from --velocity.
            options.quakeml.refine =
                qkexport::refine_options{model_file.empty() ? vm_halfspace(velocity) : vm_read_model(model_file), {}};
            if (!stationxml.empty()) options.quakeml.refine->responses = qkexport::read_stationxml(stationxml);
        }
        web::web_service service(options);
        // Prints the service's own port, since with --listen host:0 the requested number is not
        // the one in use.
        std::printf("quakrec-web: listening on %s:%u\n", host.c_str(), static_cast<unsigned>(service.port()));
        // Output to a pipe or file is buffered, and the process now waits, so the line would
        // otherwise not appear until exit.
        std::fflush(stdout);
        while (!stop_requested) pause();
    } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "quakrec-web: %s\n", e.what());
        return 1;
    }
    return 0;
}

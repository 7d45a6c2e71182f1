/*
 * Runs the locate command from parsed arguments to an exit status. CLI11 fills the file, model,
 * velocity and StationXML options; the velocity model, the responses and the event are then loaded
 * in one try block, so a failure in any of them gives one message and status 1. refine_event does
 * the picking and locating. The refined picks are printed before its located flag is looked at, so
 * an event that could not be located still shows its onsets and ends with status 3. Results go to
 * out, messages to err.
 */
#include "locate_command.h"

#include <cstdio>
#include <stdexcept>
#include <string>

#include <CLI/CLI.hpp>

#include "event_data.h"
#include "location/listing.h"
#include "quakeml_export.h"
#include "refined_origin.h"

namespace qkexport {

namespace {

constexpr const char* program = "quakrec-locate";

// One table row for a refined pick, laid out to fit the heading that run_locate prints. The pick
// holds only an index into event.channels, so it must come from the same event.
std::string pick_line(const event_data& event, const refined_pick& p) {
    const channel_data& c = event.channels[static_cast<size_t>(p.channel_index)];
    char line[200];
    // A fixed station width goes to field_text because the name comes from a fixed-size field.
    // snprintf cuts the line at 199 characters instead of overrunning the buffer.
    std::snprintf(line, sizeof line, "%-5s %c %s  %s  %5.3f %6.1f %-7s %7.3f %5.1f %5.1f %s\n",
                  field_text(c.station.id.station, sizeof c.station.id.station).c_str(), c.station.id.component,
                  p.phase == seismic_phase::p ? "P" : "S", iso_time(p.time).c_str(), p.uncertainty, p.snr,
                  p.triggered ? "trigger" : "window", p.residual, p.distance, p.azimuth, p.used ? "used" : "left out");
    return line;
}

}  // namespace

int run_locate(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    CLI::App app{"Re-picks the P onsets of a QUAKREC event file on its samples and locates the event again by\n"
                 "iterative least squares in a layered velocity model, beside the recorder's own location.\n"
                 "Exit status: 0 located, 1 the file or the model could not be read, 3 not located.",
                 program};
    std::string file;
    std::string model_file;
    double velocity = 6.5;
    std::string stationxml;
    app.add_option("file", file, "Event file")->required();
    app.add_option("--model", model_file, "Velocity model file (layer tops and P velocities, vpvs); default the\n"
                                          "half-space of --velocity")
        ->type_name("FILE");
    app.add_option("--velocity", velocity, "P velocity of the half-space without --model, km/s (HalfspaceVelocity)")
        ->check(CLI::PositiveNumber)
        ->default_val(6.5);
    app.add_option("--stationxml", stationxml, "Instrument responses (FDSN StationXML): ML from the channels they give")
        ->type_name("FILE");
    // CLI11 reports a request for help by an exception too; app.exit prints the text to the right
    // stream and gives the status, 0 for help.
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e, out, err);
    }
    refine_options options;
    event_data event;
    try {
        // A model file takes precedence: with --model given, the value of --velocity is not used.
        options.model = model_file.empty() ? vm_halfspace(velocity) : vm_read_model(model_file);
        if (!stationxml.empty()) options.responses = read_stationxml(stationxml);
        event = load_event(file);
    } catch (const std::exception& e) {
        err << program << ": " << e.what() << "\n";
        return 1;
    }
    for (const std::string& w : event.warnings) err << program << ": warning: " << event.name << ": " << w << "\n";
    const refined_origin origin = refine_event(event, options);
    out << "STA   C PH ONSET                         UNCERT    SNR FROM    RESIDUAL  DIST   AZI\n";
    for (const refined_pick& p : origin.picks) out << pick_line(event, p);
    if (!origin.located) {
        err << program << ": " << event.name << ": not located (" << origin.picks.size() << " refined onsets)\n";
        return 3;
    }
    for (const station_magnitude& m : origin.magnitude.stations) {
        const channel_data& c = event.channels[static_cast<size_t>(m.channel_index)];
        char line[160];
        std::snprintf(line, sizeof line, "ML %-5s %c  %.4g mm at %.1f km: %.2f\n",
                      field_text(c.station.id.station, sizeof c.station.id.station).c_str(), c.station.id.component,
                      m.amplitude_mm, m.distance_km, m.magnitude);
        out << line;
    }
    // The network magnitude is passed on only when it is known; nullopt tells the listing that
    // there is none, which a number such as 0.0 could not.
    out << l_refined_listing(origin.origin_time, origin.latitude, origin.longitude, origin.solution,
                             origin.magnitude.known ? std::optional<double>(origin.magnitude.magnitude) : std::nullopt);
    return 0;
}

}  // namespace qkexport

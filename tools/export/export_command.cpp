/*
 * Runs the export command line: run_export declares three subcommands, parses the arguments into
 * local settings and hands them to run_mseed, run_quakeml or run_plot. Each of these checks the
 * settings and the output path, loads the input, sends the warnings to err, builds the complete
 * output in memory and passes it to write_output last. A failure along the way travels as an
 * exception to run_export, which prints it and returns 1. Success is one summary line on out, so
 * messages and results stay on separate streams.
 */
#include "export_command.h"

#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "event_data.h"
#include "mseed_export.h"
#include "output_file.h"
#include "plot_export.h"
#include "quakeml_export.h"

namespace qkexport {

namespace {

constexpr const char* program = "quakrec-export";

void report_warnings(const event_data& event, std::ostream& err) {
    for (const std::string& w : event.warnings) {
        err << program << ": warning: " << event.name << ": " << w << "\n";
    }
}

// One instance serves all three subcommands, which works because exactly one of them is parsed in
// a run.
struct common_settings {
    std::string input;
    std::string output;
    bool force = false;
    std::string network;
};

// Checks the user's network code before any file is opened. An empty code means that each stream
// keeps the one from its station record.
load_options loading(const common_settings& s) {
    if (!s.network.empty()) {
        check_network_code(s.network);
    }
    return load_options{s.network};
}

void run_mseed(const common_settings& s, const mseed_options& options, std::ostream& out, std::ostream& err) {
    const load_options load = loading(s);
    // Asked before the input is read, so an output that is refused costs no loading or encoding.
    check_output(s.output, s.force);
    const event_data event = load_event(s.input, load);
    report_warnings(event, err);
    mseed_summary summary;
    // The whole export is made as an argument, before write_output starts, so an exception from
    // export_mseed leaves nothing written. The same call fills summary, which is why the line for
    // out has to come after it.
    write_output(s.output, export_mseed(event, options, &summary), s.force);
    out << "wrote " << s.output << ": " << summary.traces << " traces, " << summary.records << " records of "
        << options.record_length << " bytes, " << summary.samples << " samples\n";
}

void run_quakeml(const common_settings& s, const std::string& directory, bool skip_damaged,
                 const quakeml_options& options, std::ostream& out, std::ostream& err) {
    const load_options load = loading(s);
    // The two are equal when both are given or both are missing, so this one comparison refuses
    // both cases.
    if (s.input.empty() == directory.empty()) {
        throw export_error("give either an event file or --all DIRECTORY");
    }
    // The identifiers are checked ahead of the loading because a directory can hold many files,
    // and a mistyped option should not show up only after all were read.
    check_authority(options.authority);
    if (!options.agency.empty()) {
        check_agency(options.agency);
    }
    check_output(s.output, s.force);
    std::vector<event_data> events;
    if (directory.empty()) {
        events.push_back(load_event(s.input, load));
        // A file named by the user that is not an event is an error, unlike in a directory, where
        // such files are skipped.
        if (const std::optional<std::string> what = not_an_event(events.front())) {
            throw export_error(s.input + " is " + *what + ", not an event: QuakeML holds events only");
        }
    } else {
        std::vector<std::string> skipped;
        events = load_events(event_files(directory), load, skip_damaged, skipped);
        // Printed before the test for an empty list, so when nothing is left the user has already
        // seen why each file was dropped.
        for (const std::string& line : skipped) {
            err << program << ": skipped " << line << "\n";
        }
        if (events.empty()) {
            throw export_error("no readable event files (*.WV?) in " + directory);
        }
    }
    // These warnings come from loading and carry the file's name; those gathered below come from
    // building the document over all events.
    for (const event_data& event : events) {
        report_warnings(event, err);
    }
    std::vector<std::string> warnings;
    const std::string document = quakeml_document(events, options, &warnings);
    for (const std::string& w : warnings) {
        err << program << ": warning: " << w << "\n";
    }
    // write_output takes bytes, so the text is copied unchanged into a byte vector.
    write_output(s.output, std::vector<uint8_t>(document.begin(), document.end()), s.force);
    out << "wrote " << s.output << ": " << events.size() << (events.size() == 1 ? " event\n" : " events\n");
}

// The refined origin's settings of --refine, --velocity, --model and --stationxml.
struct refine_arguments {
    bool refine = false;
    double velocity = 6.5;
    std::string model;
    std::string stationxml;

    // Turns the raw arguments into settings, or into nullopt when no refinement is wanted. A model
    // file takes precedence over the velocity: --refine alone gives a half-space of 6.5 km/s, and
    // adding --model leaves the velocity unused here. The model and response files are read in
    // this call, so their errors appear before any event is loaded.
    std::optional<refine_options> options() const {
        // Without this test a forgotten --refine would let the two file options be ignored
        // silently.
        if ((!model.empty() || !stationxml.empty()) && !refine) {
            throw export_error("--model and --stationxml need --refine");
        }
        if (!refine) {
            return std::nullopt;
        }
        refine_options made{model.empty() ? vm_halfspace(velocity) : vm_read_model(model), {}};
        if (!stationxml.empty()) {
            made.responses = read_stationxml(stationxml);
        }
        return made;
    }
};

// --velocity is left out here because quakeml has its own option of that name for the residuals,
// and plot binds one straight to its refine_arguments. The arguments object is bound by reference
// and must outlive the parse.
void add_refine(CLI::App* command, refine_arguments& arguments, const char* refine_help) {
    command->add_flag("--refine", arguments.refine, refine_help);
    command->add_option("--model", arguments.model, "With --refine: the velocity model file")->type_name("FILE");
    command->add_option("--stationxml", arguments.stationxml, "With --refine: instrument responses for ML")
        ->type_name("FILE");
}

// Takes the plot options by value, since the refined origin is added to this copy.
void run_plot(const common_settings& s, plot_options options, const std::optional<refine_options>& refine,
              std::ostream& out, std::ostream& err) {
    const load_options load = loading(s);
    check_output(s.output, s.force);
    const event_data event = load_event(s.input, load);
    report_warnings(event, err);
    if (refine) {
        // Must come before layout_plot and export_plot: both receive these options, and the size
        // printed has to be worked out from the same settings as the picture.
        options.refined = refine_event(event, *refine);
    }
    const plot_layout layout = layout_plot(event, options);
    write_output(s.output, export_plot(event, options), s.force);
    out << "wrote " << s.output << ": " << layout.width << " x " << layout.height << " pixels, "
        << layout.channel_count << " channels\n";
}

}  // namespace

// Returns 0 when the export is done, 1 when it failed, and the parser's own code when the
// arguments were not accepted. The options write into the local variables below, so these have to
// stay in scope until parsing and the run are over.
int run_export(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    CLI::App app{"Turns QUAKREC event, calibration and free-run files into miniSEED, QuakeML and PNG plots.\n"
                 "Exit status: 0 done, 1 the export failed (damaged input, existing output, ...); nothing is\n"
                 "written then.",
                 program};
    app.require_subcommand(1);

    common_settings s;
    // The input file is not marked as required here because quakeml can take --all in its place;
    // mseed and plot add that requirement themselves.
    auto add_common = [&s](CLI::App* command, const char* input_help) {
        command->add_option("file", s.input, input_help);
        command->add_option("-o,--output", s.output, "File to write")->required();
        command->add_flag("-f,--force", s.force, "Replace the output file when it exists");
        command->add_option("--network", s.network,
                            "SEED network code of every stream (1 or 2 letters or digits); default the first two\n"
                            "characters of each station record's network code");
    };

    mseed_options mseed;
    // Kept as text for the parser and turned into the enum after parsing. IsMember admits two
    // words, so anything other than int32 is steim2 by then.
    std::string encoding = "steim2";
    CLI::App* mseed_command = app.add_subcommand(
        "mseed", "miniSEED of an event, calibration or free-run file: one trace per channel and run of\n"
                 "joined data records (records that follow each other within half a sample), samples with\n"
                 "the zero level removed. Stream NET.STA..xHc: NET the first two characters of the network\n"
                 "code, STA the station, empty location, x the band from the rate (G >= 1000, D >= 250,\n"
                 "E >= 80, S >= 10, M > 1, L >= 0.5 samples/s), H a high-gain seismometer, c the component");
    add_common(mseed_command, "Event, calibration or free-run file");
    mseed_command->get_option("file")->required();
    mseed_command->add_option("--record-length", mseed.record_length, "Record length in bytes: 512 or 4096")
        ->check(CLI::IsMember({512, 4096}))
        ->default_val(4096);
    mseed_command->add_option("--encoding", encoding, "Sample encoding: steim2 or int32")
        ->check(CLI::IsMember({"steim2", "int32"}))
        ->default_val("steim2");

    std::string directory;
    bool skip_damaged = false;
    CLI::App* quakeml_command = app.add_subcommand(
        "quakeml", "QuakeML 1.2 of an event file, or with --all of every event file (*.WV?) of a directory\n"
                   "as one document with one event per file: picks, coda durations (amplitudes of type END),\n"
                   "the origin with its arrivals and the duration magnitude (Md). Calibration and free-run\n"
                   "files are no events: refused, and skipped by --all");
    add_common(quakeml_command, "Event file");
    quakeml_command->add_option("--all", directory, "Directory whose event files (*.WV?) all go into the document")
        ->type_name("DIR");
    quakeml_command->add_flag("--skip-damaged", skip_damaged,
                              "With --all: report damaged files and leave them out instead of failing");
    quakeml_options quakeml;
    quakeml_command
        ->add_option("--authority", quakeml.authority,
                     "Authority of every resource identifier, smi:AUTHORITY/quakrec/NETWORK/NODE/EVENT/...\n"
                     "(three or more letters, digits or - . * ( ) _ ~ ', for example a reversed domain name)")
        ->default_val("local");
    quakeml_command->add_option("--agency", quakeml.agency,
                                "Agency identifier of every object's creation info (at most 64 characters);\n"
                                "default the recorder's authority code (AuthorityCode)");
    quakeml_command
        ->add_option("--velocity", quakeml.velocity,
                     "P velocity in km/s the recorder located with (its HalfspaceVelocity), for the\n"
                     "arrivals' residuals")
        ->check(CLI::Range(0.001, 1000.0))
        ->default_val(6.5);
    refine_arguments quakeml_refine;
    add_refine(quakeml_command, quakeml_refine,
               "Add the refined origin from re-picked onsets (as quakrec-locate makes it), the\n"
               "preferred origin when it converged; in the half-space of --velocity unless --model");

    plot_options plot;
    double from = 0.0;
    double to = 0.0;
    CLI::App* plot_command = app.add_subcommand(
        "plot", "PNG plot of a file: every channel with its station label, arrivals (red), coda ends\n"
                "(blue), origin time (green) and a header with the origin, location, depth and magnitude");
    add_common(plot_command, "Event, calibration or free-run file");
    plot_command->get_option("file")->required();
    // The option object is kept because the value alone cannot tell a missing --from from --from
    // 0; count() can. The same holds for --to.
    CLI::Option* from_option =
        plot_command->add_option("--from", from, "Start of the plot, seconds after the file's first sample");
    CLI::Option* to_option =
        plot_command->add_option("--to", to, "End of the plot, seconds after the file's first sample");
    plot_command->add_option("--width", plot.width, "Width in pixels")->default_val(1200);
    plot_command->add_option("--height", plot.height, "Height in pixels; default 100 per channel plus the header")
        ->check(CLI::PositiveNumber);
    refine_arguments plot_refine;
    add_refine(plot_command, plot_refine,
               "Mark the refined origin's onsets (P magenta, S orange; dashed where it left them out)\n"
               "and its origin time (dashed magenta), and give the origin in the header; in the\n"
               "half-space of --velocity unless --model");
    plot_command
        ->add_option("--velocity", plot_refine.velocity, "With --refine: the half-space's P velocity in km/s")
        ->check(CLI::Range(0.001, 1000.0))
        ->default_val(6.5);

    try {
        // Parsing has its own try block because CLI11 also reports a request for help as a
        // ParseError; exit() prints the fitting text and returns 0 for help, another code for
        // wrong usage.
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e, out, err);
    }

    try {
        if (mseed_command->parsed()) {
            mseed.encoding = encoding == "int32" ? mseed_encoding::int32 : mseed_encoding::steim2;
            run_mseed(s, mseed, out, err);
        } else if (quakeml_command->parsed()) {
            // Has to be copied before options() is called, which builds the half-space from it.
            // Residuals and refined origin then rest on the same velocity.
            quakeml_refine.velocity = quakeml.velocity;
            quakeml.refine = quakeml_refine.options();
            run_quakeml(s, directory, skip_damaged, quakeml, out, err);
        } else {
            // plot.from and plot.to are set only when given, so otherwise they keep what
            // plot_options starts them with. No test for the plot command is needed in this
            // branch, as one of the three must have been parsed.
            if (from_option->count() > 0) {
                plot.from = from;
            }
            if (to_option->count() > 0) {
                plot.to = to;
            }
            run_plot(s, plot, plot_refine.options(), out, err);
        }
    } catch (const export_error& e) {
        err << program << ": " << e.what() << "\n";
        return 1;
    } catch (const std::exception& e) {
        err << program << ": " << e.what() << "\n";
        return 1;
    }
    return 0;
}

}  // namespace qkexport

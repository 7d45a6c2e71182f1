#pragma once
// QuakeML 1.2 of event files: one event per file, in one eventParameters.
//
// Resource identifiers are smi:<authority>/quakrec/<network>/<node>/<event id>/...,
// with the recorder's network name and node identifier (NetworkName and
// NetworkNodeId, "unk" when the file holds none) and the event identifier of
// the recorder record, or the file name without one. Only event files are
// events: calibrations and free runs hold no earthquake.
//
// What each record becomes:
// - arrival pick: a pick of phase hint "P" (the half-space locator takes
//   every arrival as P) at the time of its sample on the grid the miniSEED
//   export writes, with the stream codes of that export, evaluation mode
//   automatic;
// - coda duration: an amplitude of type "END", category "duration", unit "s",
//   the duration in whole sample intervals as its value and as the end of a
//   time window that starts at the arrival of the same channel (pickID),
//   magnitude hint "Md";
// - location: an origin (time, latitude, longitude, depth in metres, depth
//   type "from location", or "operator assigned" when the locator fixed the
//   depth at the surface, quality), with one arrival of phase "P" per arrival
//   pick: epicentral distance, azimuth and time residual in the locator's
//   half-space; with the duration magnitude a magnitude of type "Md".
// With refine options also the refined answer (refined_origin.h): a pick per
// refined onset (phase hint "P", its uncertainty, method "aic"), and a second
// origin ("origin/refined", method "geiger") with one arrival per refined
// onset (time weight 1 when used, else 0), the uncertainties of its time,
// position and depth, its quality and its 90 % uncertainty ellipse. The
// refined origin is the preferred one when its iterations converged; the
// recorder's origin stays as the other, and the duration magnitude keeps it.
// With responses, ML (local_magnitude.h) as a magnitude of type "ML" of the
// refined origin with its station magnitudes; the duration magnitude stays
// the preferred one where there is one.
// Creation info: the agency, the recorder's version and node as author, the
// record's creation time.
#include <optional>
#include <string>
#include <vector>

#include "event_data.h"
#include "refined_origin.h"

namespace qkexport {

struct quakeml_options {
    std::string authority = "local";  // of every resource identifier
    std::string agency;               // agencyID; empty: the records' authority code (AuthorityCode)
    double velocity = 6.5;            // P velocity of the half-space in km/s (HalfspaceVelocity)
    std::optional<refine_options> refine;  // the refined origin too, when given
};

// Refuse what QuakeML cannot carry: an authority that is no QuakeML authority
// identifier (three or more letters, digits or - . * ( ) _ ~ ', the first a
// letter or digit), an agency of more than 64 characters or with control
// characters.
void check_authority(const std::string& authority);
void check_agency(const std::string& agency);

// What a file that is no event holds ("a calibration"), or nullopt for an event.
std::optional<std::string> not_an_event(const event_data& event);

// The event files of a directory (*.WV? in any case), sorted by name;
// throws export_error when the directory cannot be read.
std::vector<std::string> event_files(const std::string& directory);

// Event files read for one document, in the order given. A file with nothing
// to read, with skip_damaged also a damaged one, and a calibration or free
// run are left out, each with a line in skipped ("DIR/91031502.WVM: a
// free-run recording, not an event"). Throws export_error for a damaged file
// without skip_damaged, and when two files hold one event.
std::vector<event_data> load_events(const std::vector<std::string>& files, const load_options& options,
                                    bool skip_damaged, std::vector<std::string>& skipped);

// The part of the resource identifiers that names an event:
// "<network>/<node>/<event id>".
std::string event_key(const event_data& event);

// The QuakeML document. Residuals that do not give the RMS of the location
// record (the file was located with another velocity) are reported in
// warnings, one line per event.
std::string quakeml_document(const std::vector<event_data>& events, const quakeml_options& options,
                             std::vector<std::string>* warnings = nullptr);

// The same with the refined origin of each event made already: refined[i] is
// refine_event(events[i], *options.refine), which must be set.
std::string quakeml_document(const std::vector<event_data>& events, const std::vector<refined_origin>& refined,
                             const quakeml_options& options, std::vector<std::string>* warnings = nullptr);

// What an event's QuakeML prefers: the refined origin when it converged, else
// the recorder's when the file is located; the duration magnitude where the
// file has one, else the refined ML when the refined origin is preferred and
// has one.
enum class preferred_origin { none, recorder, refined };
enum class preferred_magnitude { none, md, ml };
struct preferred_choice {
    preferred_origin origin = preferred_origin::none;
    preferred_magnitude magnitude = preferred_magnitude::none;
};
preferred_choice preferred_of(bool located, bool has_md, const refined_origin* refined);

// "1991-03-15T12:34:56.250000Z"; throws std::invalid_argument for a time no
// calendar holds.
std::string iso_time(double seconds);

}  // namespace qkexport

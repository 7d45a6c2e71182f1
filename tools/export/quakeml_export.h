#pragma once
// QuakeML 1.2 of event files: one event per file, in one eventParameters.
//
// What each record becomes (resource identifiers smi:local/quakrec/<event id>/...,
// the event identifier of the recorder record, or the file name without one):
// - arrival pick: a pick (time, waveform stream with the codes of the miniSEED
//   export, evaluation mode automatic, no phase hint: the picker names none);
// - coda duration: an amplitude of type "END", category "duration", unit "s",
//   the duration as its value and as the end of a time window that starts at
//   the arrival of the same channel (pickID), magnitude hint "Md";
// - location: an origin (time, latitude, longitude, depth in metres, quality
//   with the arrivals used and the RMS residual as standard error), with one
//   arrival of phase "P" per arrival pick, since the half-space locator takes
//   every arrival as P; with the duration magnitude a magnitude of type "Md".
// Creation info: the authority code as agency, the record's creation time.
#include <string>
#include <vector>

#include "event_data.h"

namespace qkexport {

// Resource identifier text of an event: its event identifier, or its file
// name when it has none.
std::string event_key(const event_data& event);

// The QuakeML document.
std::string quakeml_document(const std::vector<event_data>& events);

// "1991-03-15T12:34:56.250000Z".
std::string iso_time(double seconds);

}  // namespace qkexport

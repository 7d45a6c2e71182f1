#pragma once
// Exports as each event file closes, into one directory: the file's
// miniSEED (NAME.mseed), QuakeML (NAME.xml) and plot (NAME.png), NAME being
// the event file's name ("91031500.WVM.xml"), and the day's QuakeML
// catalogue (1991-03-15.xml) of every event file of the recorder's directory
// whose name carries that date. They are made by the functions of
// quakrec-export with its default options (record_length and the recorder's
// HalfspaceVelocity aside), so that the tool makes the same bytes of the same
// files: `quakrec-export mseed|quakeml|plot FILE` and `quakeml --all DIR
// --skip-damaged` of a directory holding the day's event files. Each is written beside its name and
// moved into place when complete; an event's exports are never replaced,
// the catalogue is replaced at every event of its day. Calibrations and free
// runs are no events and are not exported.
#include <memory>

#include "outputs/publish.h"
#include "platform/settings/settings.h"

namespace outputs {

std::unique_ptr<consumer> make_event_export(const platform::export_settings& settings);

}  // namespace outputs

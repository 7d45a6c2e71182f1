#pragma once
// The continuous archive: every channel as miniSEED 2 (Steim-2, big-endian,
// quality D, records of 512 or 4096 bytes) in the SDS layout
//   DIRECTORY/YEAR/NET/STA/CHA.D/NET.STA.LOC.CHA.D.YEAR.DOY
// one file a channel and day of the data clock; no record spans midnight.
// Samples are the board's codes minus the code of zero volts, on the stream
// codes of outputs/streams.h, as the exports write them.
//
// Whole records are written as they fill; every flush_seconds (wall time)
// the samples still waiting go out as a shorter record and the files are
// synced, so a power cut loses at most that much. A file is appended to
// across restarts: its last record says where it ends, data up to there is
// skipped, and a later start is a gap of the recorder's, reported once.
//
// Faults never end the recording: a write that fails (disk full, read-only
// directory) or free space below min_free_percent is reported once, the
// archive pauses, and it resumes by itself when it can write again. With
// keep_days the days before the last keep_days of each stream are removed.
#include <memory>
#include <string>

#include "outputs/publish.h"
#include "platform/settings/settings.h"

namespace outputs {

std::unique_ptr<consumer> make_archive(const platform::archive_settings& settings);

// Where the day file of a stream lies (for the readers of the archive). A
// character no file name should hold becomes '_'.
std::string sds_path(const std::string& directory, const seed_stream& stream, int year, int day_of_year);

}  // namespace outputs

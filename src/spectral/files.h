#pragma once
// The spectral files: the band-definition input rsam.fft, the hourly .fft
// files of averaged band levels with their header, the .inf text that explains
// them, and the band report on the line printer.
#include <cstddef>
#include <cstdint>

#include "recording/records.h"
#include "spectral/monitor.h"

#pragma pack(push, 1)

struct band_header_rec {
    int16_t channel_count;   // 8
    int16_t band_count;      // 16
    char station_names[48];  // four characters per channel, blank-separated, then zeros
    int16_t buffers_to_average;
    int16_t zero;
    float band_limits[2 * spectral_bands];  // low and high limit of each band, Hz
};
static_assert(sizeof(band_header_rec) == 184);
static_assert(offsetof(band_header_rec, station_names) == 4);
static_assert(offsetof(band_header_rec, buffers_to_average) == 52);
static_assert(offsetof(band_header_rec, zero) == 54);
static_assert(offsetof(band_header_rec, band_limits) == 56);

struct band_levels_rec {
    int16_t channel_count;  // 8
    int16_t band_count;     // 16
    int32_t time;           // whole seconds since 1970, from the clock (foundation/time_field.h)
    int16_t levels[spectral_channels * spectral_bands];  // channel 0 bands 0 .. 15, then channel 1 ...
};
static_assert(sizeof(band_levels_rec) == 264);
static_assert(offsetof(band_levels_rec, time) == 4);
static_assert(offsetof(band_levels_rec, levels) == 8);

// Tag and record lie back to back and are written as one block.
struct band_header_block {
    record_tag tag;
    band_header_rec record;
};
static_assert(sizeof(band_header_block) == 196);
static_assert(offsetof(band_header_block, record) == 12);

struct band_levels_block {
    record_tag tag;
    band_levels_rec record;
};
static_assert(sizeof(band_levels_block) == 276);
static_assert(offsetof(band_levels_block, record) == 12);

#pragma pack(pop)

// The two lines of rsam.fft: the rsam band in Hz and its two thresholds.
struct rsam_input {
    float low_frequency;
    float high_frequency;
    int16_t ratio_threshold;
    int16_t level_threshold;
};

// Longest file name the spectral files use, terminator included.
constexpr size_t band_file_name_size = 96;
// Longest report line, terminator included.
constexpr size_t report_line_size = 256;

void sp_files_init();

// Reads rsam.fft from the current directory. Ends the run (sp_stop) when the
// file cannot be opened.
void sp_read_rsam_input(rsam_input* out);

// The 48-byte station-name field of the header, from the station table.
void sp_station_names(char* out);

// PathName, the stem YYMMDDHH of the clock reading, then the extension
// (".fft", ".inf"). Returns the length.
int sp_band_file_name(int64_t seconds, const char* extension, char* out);

// Start-up: fills the header, writes it to this hour's .fft file and writes
// the .inf text; prints where the files are when verbose. Ends the run
// (sp_stop) when a file cannot be opened.
void sp_create_band_files(int16_t buffers_to_average, const float* band_limits);
// The .fft name formed at start-up.
const char* sp_start_file_name();

// One line of the band report for a channel, ending in a bare carriage return.
int sp_report_line(int16_t channel, int64_t seconds, const int16_t* averages, int16_t jumps, char* out);
// The eight report lines and the end mark, sent to the printer when it is ready.
void sp_print_report(int64_t seconds, const int16_t* averages, const int16_t* jumps);
// Appends one band record to the hour's .fft file, which starts with its own
// header when it is new. Ends the run (sp_stop) when it cannot be opened.
void sp_write_band_record(int64_t seconds, const int16_t* averages);

// Ends the run from inside the acquisition: the board is stopped and the
// kept buffers released first, as every stop during acquisition does.
[[noreturn]] void sp_end_run(int status);
// A file the spectral monitor cannot do without, or a set-up it cannot run
// with, ends the run as a fatal error does: the reason on the screen and in
// the log, then sp_end_run with status 1.
[[noreturn]] void sp_stop(const char* text);

#include "spectral/files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <tuple>

#include "acquisition/buffer_manager.h"
#include "acquisition/buffers.h"
#include "foundation/stations.h"
#include "foundation/time_field.h"
#include "foundation/time_utils.h"
#include "location/log_file.h"
#include "platform/dos/dos.h"
#include "platform/dos/printer.h"
#include "recording/event_writer.h"
#include "session/session.h"

namespace {

constexpr int station_name_field = 48;
constexpr int station_name_width = 4;

band_header_block header;
band_levels_block band_record;
char start_file_name[band_file_name_size];

// The band file that could not be written (empty while all is well), and the
// band records lost since the warning about it.
char losing_file[band_file_name_size];
long lost_records = 0;
bool exit_report_armed = false;

void fill_tag(record_tag* tag, int16_t id, int32_t length) {
    tag->sync = 'S';
    tag->machine = '6';
    tag->record_id = id;
    tag->record_length = length;
    tag->data_length = 0;
}

// The program runs with TZ=GMT, so the local time of a clock reading is GMT.
std::tm calendar_of(int64_t seconds) {
    std::tm tm{};
    auto t = static_cast<time_t>(seconds);
    gmtime_r(&t, &tm);
    return tm;
}

void send_to_printer(const char* text) {
    for (const char* p = text; *p != '\0'; ++p) dos_printer_output(*p);
}

// Ends the run with the message and, where the DOS layer refused the file,
// why (a symbolic link, a name that leaves its drive).
[[noreturn]] void stop_refused(const char* message, const char* name, int reason) {
    char text[band_file_name_size + 160];
    const char* refusal = dos_refusal(reason);
    if (refusal != nullptr)
        std::snprintf(text, sizeof text, "%s%s: %s\n", message, name, refusal);
    else
        std::snprintf(text, sizeof text, "%s", message);
    sp_stop(text);
}

void report_lost_records() {
    if (lost_records > 0) {
        char text[band_file_name_size + 64];
        std::snprintf(text, sizeof text, "WARNING: %ld band records were not written to %s.\n", lost_records,
                      losing_file);
        l_warn(text);
    }
    lost_records = 0;
    losing_file[0] = '\0';
}

// The first failure for a file is told with its reason; the records lost
// after it are counted, and the count is told when writing works again,
// moves on to another file, or the run ends.
void band_file_failed(const char* name, int reason) {
    if (std::strcmp(name, losing_file) == 0) return;
    if (losing_file[0] != '\0') report_lost_records();
    if (!exit_report_armed) {
        std::atexit(report_lost_records);
        exit_report_armed = true;
    }
    char text[band_file_name_size + 128];
    std::snprintf(text, sizeof text, "WARNING: Cannot write %s: %s; band records are lost until it can be.\n", name,
                  std::strerror(reason));
    l_warn(text);
    std::snprintf(losing_file, sizeof losing_file, "%s", name);
}

// Only whole records stay in a band file, and one left empty is removed, so
// that a full disk leaves nothing else behind. The system's reason, or 0.
int append_whole(FILE* fft, const char* name, const void* bytes, size_t length) {
    long start = 0;
    const int reason = u_append_whole(fft, bytes, length, &start);
    if (reason != 0 && start == 0) std::ignore = dos_remove(name);
    return reason;
}

}  // namespace

void sp_files_init() {
    std::memset(&header, 0, sizeof header);
    std::memset(&band_record, 0, sizeof band_record);
    start_file_name[0] = '\0';
    losing_file[0] = '\0';
    lost_records = 0;
}

void sp_read_rsam_input(rsam_input* out) {
    std::memset(out, 0, sizeof *out);
    FILE* input = dos_fopen("rsam.fft", "r+");
    if (input == nullptr) sp_stop("Could not find rsam input file\n");
    int ratio = 0;
    int level = 0;
    if (std::fscanf(input, "%f %f", &out->low_frequency, &out->high_frequency) == 2 &&
        std::fscanf(input, "%d %d", &ratio, &level) == 2) {
        out->ratio_threshold = static_cast<int16_t>(ratio);
        out->level_threshold = static_cast<int16_t>(level);
    }
    std::fclose(input);
}

// Every channel keeps its fixed four places: a short name or a channel
// without a station is padded with blanks, so that the names of the later
// channels are not cut off by a terminator in the middle of the text.
void sp_station_names(char* out) {
    std::memset(out, 0, station_name_field);
    int position = 0;
    for (int16_t c = 0; c < spectral_channels; ++c) {
        if (c > 0) out[position++] = ' ';
        const station_entry* entry = st_find_by_channel(c);
        int length = entry == nullptr ? 0 : u_field_length(entry->record.id.station, station_name_width);
        for (int i = 0; i < station_name_width; ++i)
            out[position + i] = i < length ? entry->record.id.station[i] : ' ';
        position += station_name_width;
    }
}

int sp_band_file_name(int64_t seconds, const char* extension, char* out) {
    std::tm tm = calendar_of(seconds);
    return std::snprintf(out, band_file_name_size, "%s%d%02d%02d%02d%s", f_path(), tm.tm_year, tm.tm_mon + 1,
                         tm.tm_mday, tm.tm_hour, extension);
}

void sp_create_band_files(int16_t buffers_to_average, const float* band_limits) {
    auto now = static_cast<int64_t>(u_now());
    char inf_name[band_file_name_size];
    sp_band_file_name(now, ".fft", start_file_name);
    sp_band_file_name(now, ".inf", inf_name);
    if (verbose) {
        std::printf("FFT data located in %s\n", start_file_name);
        std::fputs(sp_band_recording() ? "FFT monitoring file enabled and " : "FFT monitoring file disabled and", stdout);
        std::fputs(sp_calibration_recording() ? "spectral recording enabled\n" : "spectral recording disabled.\n",
                   stdout);
    }

    std::memset(&header, 0, sizeof header);
    fill_tag(&header.tag, band_header_rec_id, sizeof(band_header_rec));
    header.record.channel_count = spectral_channels;
    header.record.band_count = spectral_bands;
    sp_station_names(header.record.station_names);
    header.record.buffers_to_average = buffers_to_average;
    std::memcpy(header.record.band_limits, band_limits, sizeof header.record.band_limits);
    std::memset(&band_record, 0, sizeof band_record);

    char text[band_file_name_size + 32];
    FILE* fft = dos_fopen(start_file_name, "ab");
    if (fft == nullptr) {
        const int reason = errno;
        std::snprintf(text, sizeof text, "\nCould not open %s file\n", start_file_name);
        stop_refused(text, start_file_name, reason);
    }
    if (int reason = append_whole(fft, start_file_name, &header, sizeof header); reason != 0)
        band_file_failed(start_file_name, reason);

    FILE* inf = dos_fopen(inf_name, "w");
    if (inf == nullptr) {
        const int reason = errno;
        std::snprintf(text, sizeof text, "\nCould not open %s file\n", inf_name);
        stop_refused(text, inf_name, reason);
    }
    std::fprintf(inf, "This .inf file is an information file which explains the format\n");
    std::fprintf(inf, "of the corresponding .fft file. The first 130 bytes are:\n");
    std::fprintf(inf, "Number of 512-point buffers in the average: %d\n", buffers_to_average);
    for (int b = 0; b < spectral_bands; ++b)
        std::fprintf(inf, "%d -- B%d from %5.1f to %5.1f Hz\n", b, b, static_cast<double>(band_limits[2 * b]),
                     static_cast<double>(band_limits[2 * b + 1]));
    std::fclose(inf);
}

const char* sp_start_file_name() { return start_file_name; }

int sp_report_line(int16_t channel, int64_t seconds, const int16_t* averages, int16_t jumps, char* out) {
    std::tm tm = calendar_of(seconds);
    int day = tm.tm_yday + 1;
    int n = std::snprintf(out, report_line_size, "@%s%d ", channel < 10 ? "0" : "", channel);
    n += std::snprintf(out + n, report_line_size - n, "%d ", tm.tm_year);
    n += std::snprintf(out + n, report_line_size - n, "%s%d ", day < 100 ? "0" : "", day);
    n += std::snprintf(out + n, report_line_size - n, "%s%d:", tm.tm_hour < 10 ? "0" : "", tm.tm_hour);
    n += std::snprintf(out + n, report_line_size - n, "%s%d ", tm.tm_min < 10 ? "0" : "", tm.tm_min);
    for (int b = 0; b < spectral_bands; ++b) n += std::snprintf(out + n, report_line_size - n, "%4d> ", averages[b]);
    n += std::snprintf(out + n, report_line_size - n, "%d ", jumps);
    n += std::snprintf(out + n, report_line_size - n, "@\r");
    return n;
}

void sp_print_report(int64_t seconds, const int16_t* averages, const int16_t* jumps) {
    uint8_t status = 0;
    char line[report_line_size];
    for (int16_t c = 0; c < spectral_channels; ++c) {
        sp_report_line(c, seconds, averages + c * spectral_bands, jumps[c], line);
        status = bios_printer_status(0);
        if (status == printer_ready) send_to_printer(line);
    }
    if (status == printer_ready) send_to_printer("* * END OF DATA * *\r");
}

void sp_write_band_record(int64_t seconds, const int16_t* averages) {
    fill_tag(&band_record.tag, band_levels_rec_id, sizeof(band_levels_rec));
    band_record.record.channel_count = spectral_channels;
    band_record.record.band_count = spectral_bands;
    band_record.record.time = time_field(seconds);
    std::memcpy(band_record.record.levels, averages, sizeof band_record.record.levels);

    // The hour's file lies in PathName like the start-up file, so both always
    // coincide (a fixed c:\data\ here would scatter the hours of one run).
    char name[band_file_name_size];
    sp_band_file_name(seconds, ".fft", name);
    FILE* existing = dos_fopen(name, "rb");
    bool is_new = existing == nullptr;
    if (existing != nullptr) std::fclose(existing);
    FILE* fft = dos_fopen(name, "ab");
    if (fft == nullptr) {
        const int reason = errno;
        char text[band_file_name_size + 32];
        std::snprintf(text, sizeof text, "could not open %s\n", name);
        stop_refused(text, name, reason);
    }
    // A new file takes its header and the record in one write: both or neither.
    unsigned char blocks[sizeof header + sizeof band_record];
    size_t length = 0;
    if (is_new) {
        std::memcpy(blocks, &header, sizeof header);
        length = sizeof header;
    }
    std::memcpy(blocks + length, &band_record, sizeof band_record);
    length += sizeof band_record;
    if (int reason = append_whole(fft, name, blocks, length); reason != 0) {
        band_file_failed(name, reason);
        ++lost_records;
    } else if (losing_file[0] != '\0') {
        report_lost_records();
    }
}

void sp_end_run(int status) {
    dt_stop_acquisition();
    dm_release_all();
    std::exit(status);
}

void sp_stop(const char* text) {
    std::fputs(text, stdout);
    l_log_message(text);
    sp_end_run(1);
}

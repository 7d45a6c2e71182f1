#include "recording/event_writer.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "acquisition/board.h"
#include "acquisition/buffer_manager.h"
#include "detection/trigger.h"
#include "display/status.h"
#include "foundation/errors.h"
#include "foundation/stations.h"
#include "foundation/time_utils.h"
#include "location/locator.h"
#include "location/log_file.h"
#include "location/picker.h"
#include "outputs/publish.h"
#include "platform/dos/dos.h"
#include "recording/salvage.h"
#include "session/session.h"
#include "spectral/monitor.h"

namespace {

constexpr int path_room = 50;  // 49 characters and the terminator
constexpr int path_keep = path_room - 1;
constexpr int16_t staging_size = 4096;
constexpr int16_t digit_base = 36;
constexpr const char* digit_characters = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

struct recorder_block {
    record_tag tag;
    recorder_rec record;
    index_rec index;
    char staging[staging_size];
};

recorder_block recorder;
char path_prefix[path_room];
char index_file_name[path_room + 9];
// Room for the prefix, a date stem of any year and the sequence and extension.
char current_file_name[path_room + 32];
int32_t current_event_id = 0;
int16_t staging_fill = 0;

// The file being written and the bytes of whole records it is known to hold:
// a failed write cuts it back to them, so that it stays readable.
const char* writing_name = "";
long committed_size = 0;

int16_t freerun_state = 0;  // 0 off, 1 start requested, 2 recording, 3 stop requested
double freerun_block_time = 0.0;
epoch_time freerun_block_end = 0.0;

int16_t bell_flag = 1;

bool is_separator(char c) { return c == ':' || c == '\\'; }

// Data must never be lost silently: a file that cannot be created, opened,
// written or closed ends the run with its name and the reason. A full disk (or
// a file the system will not let grow) is error 119; anything else means the
// path cannot be used (120), and the reason is that error's message.
[[noreturn]] void f_file_failed(const char* what, const char* name, int reason) {
    char text[path_room + 160];
    const char* refusal = dos_refusal(reason);
    std::snprintf(text, sizeof text, "Cannot %s %s: %s", what, name,
                  refusal != nullptr ? refusal : std::strerror(reason));
    if (reason != ENOSPC && reason != EDQUOT && reason != EFBIG) e_error_message(120, text);
    // A full disk has a message of its own: the file and the reason go first.
    std::strcat(text, "\n");
    std::fputs(text, stdout);
    l_log_message(text);
    e_error(119);
}

int reason_of_last_failure() { return errno != 0 ? errno : EIO; }

// Files are unbuffered: every write goes to the disk at once, so a failure is
// seen at the record it hits, and the staging buffer does the gathering. The
// mode is "wbx" for a file that must be new, "wb" for one that replaces
// another only once it is whole.
FILE* f_create(const char* name, const char* mode) {
    errno = 0;
    FILE* file = dos_fopen(name, mode);
    if (file == nullptr) f_file_failed("create", name, reason_of_last_failure());
    std::setvbuf(file, nullptr, _IONBF, 0);
    writing_name = name;
    committed_size = 0;
    return file;
}

FILE* f_open_at_end(const char* name) {
    errno = 0;
    FILE* file = dos_fopen(name, "r+b");
    if (file == nullptr) f_file_failed("open", name, reason_of_last_failure());
    std::setvbuf(file, nullptr, _IONBF, 0);
    if (std::fseek(file, 0, SEEK_END) != 0 || (committed_size = std::ftell(file)) < 0) {
        int reason = reason_of_last_failure();
        std::fclose(file);
        f_file_failed("open", name, reason);
    }
    writing_name = name;
    return file;
}

void f_close(FILE* file) {
    errno = 0;
    if (std::fclose(file) != 0) f_file_failed("close", writing_name, reason_of_last_failure());
}

// Only whole records may stay in the file: cut off the part of the record that
// did not fit (the DOS chsize) before reporting.
void f_write_bytes(FILE* file, const void* bytes, size_t length) {
    if (length == 0) return;
    errno = 0;
    if (std::fwrite(bytes, 1, length, file) == length) return;
    int reason = reason_of_last_failure();
    std::ignore = dos_chsize(file, committed_size);
    std::fclose(file);
    // A file that did not take its first record is not left behind empty.
    if (committed_size == 0) std::ignore = dos_remove(writing_name);
    f_file_failed("write", writing_name, reason);
}

void f_flush_staged(FILE* file) {
    f_write_bytes(file, recorder.staging, static_cast<size_t>(staging_fill));
    committed_size += staging_fill;
    staging_fill = 0;
}

// Gathers small records in the staging buffer; the caller flushes the rest.
// Only whole records are staged, so every flush ends on a record boundary.
void f_write_staged(FILE* file, const void* bytes, int32_t length) {
    if (length + staging_fill > staging_size) f_flush_staged(file);
    if (length >= staging_size) {
        f_write_bytes(file, bytes, static_cast<size_t>(length));
        committed_size += length;
        return;
    }
    std::memcpy(recorder.staging + staging_fill, bytes, static_cast<size_t>(length));
    staging_fill = static_cast<int16_t>(staging_fill + length);
}

// Every record block keeps its tag and record back to back: one write.
template <typename Block>
void f_stage(FILE* file, const Block& block) {
    static_assert(offsetof(Block, record) == offsetof(Block, tag) + sizeof(record_tag));
    f_write_staged(file, &block.tag, static_cast<int32_t>(sizeof block.tag + sizeof block.record));
}

template <typename Entry>
void f_stage_pick(FILE* file, const Entry& entry) {
    static_assert(offsetof(Entry, pick) == offsetof(Entry, tag) + sizeof(record_tag));
    f_write_staged(file, &entry.tag, static_cast<int32_t>(sizeof entry.tag + sizeof entry.pick));
}

void f_write_header(FILE* file) {
    staging_fill = 0;
    u_stamp_start(1);
    f_stage(file, recorder);
    f_stage(file, *dt_descriptor_record());
    f_stage(file, *t_trigger_params());
    f_stage(file, *t_event_params());
    for (station_entry* s = st_first(); s != nullptr; s = st_next()) f_stage(file, *s);
    for (channel_trigger_entry* c = t_first_channel(); c != nullptr; c = t_next_channel()) f_stage(file, *c);
    f_flush_staged(file);
    u_stamp_stop(1);
    if (verbose) std::printf("elapsed time to print header: %lf\n", u_stamp_elapsed(1));
}

// The latest location counts only while its attempt succeeded and it has not
// been cleared; l_latest_location answers null otherwise.
void f_write_trailer(FILE* file) {
    staging_fill = 0;
    for (arrival_entry* a = pk_first_pick(); a != nullptr; a = pk_next_pick()) f_stage_pick(file, *a);
    for (duration_entry* d = pk_first_duration(); d != nullptr; d = pk_next_duration()) f_stage_pick(file, *d);
    if (location_entry* latest = l_latest_location(); latest != nullptr) f_stage(file, *latest);
    f_flush_staged(file);
}

// Samples go straight from the kept buffer; the record counts once both
// writes are on the disk.
void f_write_buffer(FILE* file, const data_buffer* buffer) {
    static_assert(offsetof(data_buffer, header) == offsetof(data_buffer, tag) + sizeof(record_tag));
    f_write_bytes(file, &buffer->tag, sizeof buffer->tag + sizeof buffer->header);
    f_write_bytes(file, buffer->data, static_cast<size_t>(buffer->tag.data_length));
    committed_size += static_cast<long>(sizeof buffer->tag + sizeof buffer->header) + buffer->tag.data_length;
}

// The new index takes the old one's place only once it is whole (the DOS
// layer's replacement), so that a kill or a full disk leaves the one or the
// other.
void f_write_index() {
    FILE* file = f_create(index_file_name, "wb");
    f_write_bytes(file, &recorder.index, sizeof recorder.index);
    f_close(file);
}

// GMT date of the data-buffer manager's current time, in whole seconds.
void f_current_date(index_rec* date) {
    int32_t n = u_date_number(std::trunc(dm_current_time()));
    date->day = static_cast<int16_t>(n % 100);
    date->month = static_cast<int16_t>(n / 100 % 100);
    date->year = static_cast<int16_t>(n / 10000);
}

bool f_same_date(const index_rec& a, const index_rec& b) {
    return a.day == b.day && a.month == b.month && a.year == b.year;
}

bool f_digits_valid(const index_rec& index) {
    return index.seq_high >= 0 && index.seq_high < digit_base && index.seq_low >= -1 && index.seq_low < digit_base;
}

int16_t f_sequence_value() {
    return static_cast<int16_t>(recorder.index.seq_high * digit_base + recorder.index.seq_low);
}

// A file that finds every name of its kind taken ends the run rather than
// overwrite one: nothing on the disk is lost, and PathName or the next day
// gives room again.
[[noreturn]] void f_names_used_up(const char* text) { e_error_message(120, text); }

// Two base-36 digits name at most 1296 files a day. Counting on would wrap
// to 00 and overwrite the day's first files, so the last number is announced
// and the next file of the same day ends the run instead.
[[noreturn]] void f_sequence_used_up() {
    char text[path_room + 120];
    std::snprintf(text, sizeof text,
                  "All file numbers of the day (00 to ZZ) are used in %s; no file is overwritten.", path_prefix);
    f_names_used_up(text);
}

// The first calibration name of the channel and day that is not on the disk
// yet, so that a later calibration, also one of an earlier run of the day,
// never replaces an earlier one.
void f_free_calibration_name(epoch_time t, int16_t channel) {
    for (int16_t number = 0; number < digit_base; ++number) {
        f_calibration_name(t, channel, number);
        if (!dos_file_exists(current_file_name)) return;
    }
    char text[path_room + 120];
    std::snprintf(text, sizeof text,
                  "All calibration names of channel %d of the day (0%x to Z%x) are used in %s; no file is "
                  "overwritten.",
                  channel, static_cast<unsigned>(channel), static_cast<unsigned>(channel), path_prefix);
    f_names_used_up(text);
}

void f_warn_last_number() {
    const char* text = "WARNING: File number ZZ is the last of the day; the next file of the day ends the run.\n";
    std::fputs(text, stdout);
    l_log_message(text);
}

bool f_last_number_taken() {
    return recorder.index.seq_high == digit_base - 1 && recorder.index.seq_low == digit_base - 1;
}

void f_advance_sequence() {
    index_rec today{};
    f_current_date(&today);
    index_rec& index = recorder.index;
    if (f_same_date(index, today)) {
        if (f_last_number_taken()) f_sequence_used_up();
        index.seq_low = static_cast<int16_t>(index.seq_low + 1);
        if (index.seq_low == digit_base) {
            index.seq_low = 0;
            index.seq_high = static_cast<int16_t>(index.seq_high + 1);
        }
    } else {
        index.day = today.day;
        index.month = today.month;
        index.year = today.year;
        index.seq_high = 0;
        index.seq_low = 0;
    }
}

// The name follows the start date t and the number the current date, so a
// file begun before midnight and opened after it could take the name of that
// day's earlier file. Such a file is never replaced: the next free number is
// taken, and the index written once.
void f_next_sequence(epoch_time t) {
    f_advance_sequence();
    f_event_name(t);
    while (dos_file_exists(current_file_name)) {
        f_advance_sequence();
        f_event_name(t);
    }
    f_write_index();
    s_count_event();
    if (f_last_number_taken()) f_warn_last_number();
}

int16_t f_digit_value(char c) {
    const char* digit = c != '\0' ? std::strchr(digit_characters, c) : nullptr;
    return static_cast<int16_t>(digit != nullptr ? digit - digit_characters : -1);
}

struct number_search {
    size_t digits_at;  // where the two digits stand in a name
    int16_t last;
};

void f_note_number(const char* name, void* context) {
    auto* search = static_cast<number_search*>(context);
    const int16_t high = f_digit_value(name[search->digits_at]);
    const int16_t low = f_digit_value(name[search->digits_at + 1]);
    if (high >= 0 && low >= 0) search->last = std::max<int16_t>(search->last, high * digit_base + low);
}

// The highest number of an event or free-run file of the day of t on the
// disk, or -1 when there is none.
int16_t f_last_number_on_disk(epoch_time t) {
    char pattern[sizeof current_file_name];
    number_search search{static_cast<size_t>(u_date_stem(t, path_prefix, pattern)), -1};
    std::snprintf(pattern + search.digits_at, sizeof pattern - search.digits_at, "??.WV?");
    dos_find_files(pattern, f_note_number, &search);
    return search.last;
}

void f_warn_index_rebuilt(int16_t last) {
    char text[sizeof index_file_name + 96];
    if (last < 0)
        std::snprintf(text, sizeof text, "WARNING: %s disagrees with the files of the day: there is none yet.\n",
                      index_file_name);
    else
        std::snprintf(text, sizeof text,
                      "WARNING: %s disagrees with the files of the day: the last of them is number %c%c.\n",
                      index_file_name, digit_characters[last / digit_base], digit_characters[last % digit_base]);
    l_warn(text);
}

void f_open_file(char kind) {
    data_buffer* oldest = dm_first_buffer();
    // A cycle always holds a buffer; without one the file starts now.
    epoch_time oldest_start = oldest != nullptr ? oldest->header.start_time : dm_current_time();
    epoch_time t = oldest_start;
    if (kind == 'c') {
        f_free_calibration_name(t, sp_calibration_channel());
    } else {
        if (kind == 'e') t = t_event_start();
        f_next_sequence(t);
    }
    recorder.record.kind = kind;
    current_event_id = static_cast<int32_t>(static_cast<int64_t>(u_date_number(t)) * 1000 + f_sequence_value());
    recorder.record.event_id = current_event_id;

    // Every recording's file is a new one: its name was chosen free.
    FILE* file = f_create(current_file_name, "wbx");
    f_write_header(file);
    data_buffer* buffer = kind == 'f' ? dm_first_new_buffer() : dm_first_buffer();
    for (; buffer != nullptr; buffer = dm_next_buffer()) f_write_buffer(file, buffer);
    f_close(file);
    outputs::publish_file_opened(kind, current_file_name, current_event_id, t, pk_pick_count());
}

void f_append_file() {
    sp_event_pass();
    FILE* file = f_open_at_end(current_file_name);
    for (data_buffer* buffer = dm_first_new_buffer(); buffer != nullptr; buffer = dm_next_buffer())
        f_write_buffer(file, buffer);
    f_close(file);
}

void f_close_file() {
    FILE* file = f_open_at_end(current_file_name);
    f_write_trailer(file);
    f_close(file);
    char text[sizeof current_file_name + 24];
    std::snprintf(text, sizeof text, "\nEvent saved in: %s \n\n", current_file_name);
    if (verbose) std::fputs(text, stdout);
    l_log_message(text);
    outputs::publish_file_closed(pk_pick_count(), l_latest_location());
}

}  // namespace

void f_initialize_params() {
    std::memset(&recorder, 0, sizeof recorder);
    std::strcpy(path_prefix, "C:");
    index_file_name[0] = '\0';
    current_file_name[0] = '\0';
    current_event_id = 0;
    staging_fill = 0;
    writing_name = "";
    committed_size = 0;
    fill_record_tag(recorder_rec_id, &recorder.tag);
    fill_record_defaults(recorder_rec_id, &recorder.record);
    recorder.record.x = 'x';
    recorder.record.version = 2.01F;
    f_set_node_id("M");
}

void f_bell_init() { bell_flag = 1; }

void f_set_node_id(const char* text) { u_copy_field(recorder.record.node_id, text, 10); }

const char* f_node_id() { return recorder.record.node_id; }

// At most 49 characters, with a backslash appended unless the text ends in a
// drive colon or a backslash. A text that needs the backslash but fills all 49
// places gives up its 49th character to make room for it.
void f_set_path(const char* text) {
    int n = static_cast<int>(std::strlen(text));
    if (n > path_keep) n = path_keep;
    std::memcpy(path_prefix, text, static_cast<size_t>(n));
    path_prefix[n] = '\0';
    if (n > 0 && is_separator(path_prefix[n - 1])) return;
    if (n == path_keep) {
        --n;
        path_prefix[n] = '\0';
        if (is_separator(path_prefix[n - 1])) return;
    }
    path_prefix[n] = '\\';
    path_prefix[n + 1] = '\0';
}

const char* f_path() { return path_prefix; }

// The path must stay in its drive's directory, and only one recorder may
// write into it: its lock is held for the rest of the run.
void f_check_path() {
    char text[path_room + 120];
    if (!dos_name_stays_on_drive(path_prefix)) {
        std::snprintf(text, sizeof text, "PathName %s leaves the directory of its drive.", path_prefix);
        e_error_message(120, text);
    }
    int32_t percent = u_disk_free_percent(path_prefix, nullptr);
    if (percent == 0) e_error(119);
    if (percent == -1) e_error(120);
    long holder = 0;
    int locked = dos_lock_directory(path_prefix, &holder);
    if (locked == EWOULDBLOCK) {
        std::snprintf(text, sizeof text, "PathName %s is in use by another QUAKREC, process %ld.", path_prefix,
                      holder);
        e_error_message(120, text);
    }
    if (locked != 0) {
        const char* refusal = dos_refusal(locked);
        std::snprintf(text, sizeof text, "Cannot lock PathName %s: %s: %s", path_prefix, dos_lock_file_name,
                      refusal != nullptr ? refusal : std::strerror(locked));
        e_error_message(120, text);
    }
    s_set_event_path(path_prefix);
}

// The day's files are salvaged first; then their names, not the index, give
// the day's last number: an index that was lost, damaged or left behind by a
// kill is rebuilt from them, once. An index that cannot be read whole, or
// whose digits are out of range, counts as missing.
void f_open_index() {
    s_set_event_count(0);
    index_rec today{};
    f_current_date(&today);
    std::snprintf(index_file_name, sizeof index_file_name, "%sINDEX.@@@", path_prefix);
    const epoch_time now = std::trunc(dm_current_time());
    f_salvage_day_files(path_prefix, now);

    index_rec& index = recorder.index;
    std::memset(index.reserved, 0, sizeof index.reserved);
    index_rec stored{};
    bool whole = false;
    FILE* file = dos_fopen(index_file_name, "rb");
    if (file != nullptr) {
        whole = std::fread(&stored, 1, sizeof stored, file) == sizeof stored;
        std::fclose(file);
    }
    index_rec said = today;  // the day's number as the index has it
    said.seq_high = 0;
    said.seq_low = -1;
    if (whole) {
        std::memcpy(index.reserved, stored.reserved, sizeof index.reserved);
        if (f_same_date(stored, today) && f_digits_valid(stored)) {
            said.seq_high = stored.seq_high;
            said.seq_low = stored.seq_low;
        }
    }
    const int16_t last = f_last_number_on_disk(now);
    index.day = today.day;
    index.month = today.month;
    index.year = today.year;
    index.seq_high = static_cast<int16_t>(last < 0 ? 0 : last / digit_base);
    index.seq_low = static_cast<int16_t>(last < 0 ? -1 : last % digit_base);
    if (said.seq_high != index.seq_high || said.seq_low != index.seq_low) f_warn_index_rebuilt(last);
    if (whole && f_same_date(stored, today) && stored.seq_high == index.seq_high && stored.seq_low == index.seq_low)
        return;
    f_write_index();
}

void f_record(int16_t action, char kind) {
    switch (action) {
        case record_open: f_open_file(kind); break;
        case record_append: f_append_file(); break;
        case record_close: f_close_file(); break;
        default: break;
    }
    if (u_disk_free_percent(path_prefix, nullptr) == 0) e_error(119);
    s_draw_status();
}

void f_event_name(epoch_time t) {
    int n = u_date_stem(t, path_prefix, current_file_name);
    std::snprintf(current_file_name + n, sizeof current_file_name - static_cast<size_t>(n), "%c%c.WV%c",
                  digit_characters[recorder.index.seq_high], digit_characters[recorder.index.seq_low],
                  recorder.record.node_id[0]);
}

// The first calibration of a channel on a day keeps the channel's two hex
// digits; a later one puts the count of the earlier ones (1 to 9, then A to Z)
// before the channel's digit. Calibrations are found on channels 0 to 7 only,
// so the two forms never meet.
void f_calibration_name(epoch_time t, int16_t channel, int16_t number) {
    int n = u_date_stem(t, path_prefix, current_file_name);
    char* end = current_file_name + n;
    size_t room = sizeof current_file_name - static_cast<size_t>(n);
    const char node = recorder.record.node_id[0];
    if (number == 0)
        std::snprintf(end, room, "%02x.CL%c", static_cast<unsigned>(channel), node);
    else
        std::snprintf(end, room, "%c%x.CL%c", digit_characters[number], static_cast<unsigned>(channel), node);
}

int32_t f_current_event_id() { return current_event_id; }

const char* f_current_file_name() { return current_file_name; }

int16_t f_freerun() {
    switch (freerun_state) {
        case 1:
            f_record(record_open, 'f');
            freerun_block_end = dm_current_time() + freerun_block_time;
            freerun_state = 2;
            break;
        case 2:
            if (freerun_block_time != 0.0 && dm_current_time() >= freerun_block_end) {
                f_record(record_close, 'f');
                f_record(record_open, 'f');
                freerun_block_end = dm_current_time() + freerun_block_time;
            } else {
                f_record(record_append, 'f');
            }
            break;
        case 3:
            f_record(record_close, 'f');
            freerun_state = 0;
            break;
        default: break;
    }
    return freerun_state == 2 ? 1 : 0;
}

void f_freerun_init() {
    freerun_state = 0;
    freerun_block_time = 0.0;
    freerun_block_end = 0.0;
}

void f_set_freerun_block_time(double seconds) { freerun_block_time = seconds; }

double f_freerun_block_time() { return freerun_block_time; }

int16_t f_freerun_state() { return freerun_state; }

// CTRL F: a start or stop is only requested; the two requested states wait for
// the next idle cycle and ignore the key.
void f_toggle_freerun() {
    if (freerun_state == 0) freerun_state = 1;
    else if (freerun_state == 2) freerun_state = 3;
    else return;
    s_toggle_status_bit(status_free_run);
}

int16_t f_bell_enabled() { return bell_flag; }

void f_set_bell(int16_t flag) { bell_flag = flag; }

void f_toggle_bell() { bell_flag = bell_flag == 0 ? 1 : 0; }

void f_ring_bell() {
    if (bell_flag == 0) return;
    std::fputc('\a', stdout);
    std::fflush(stdout);
}

#include "recording/event_writer.h"

#include <cstdio>
#include <cstring>

#include "display/status.h"
#include "foundation/errors.h"
#include "foundation/time_utils.h"

namespace {

constexpr int path_room = 50;  // 49 characters and the terminator
constexpr int path_keep = path_room - 1;

struct recorder_block {
    record_tag tag;
    recorder_rec record;
    index_rec index;
    char staging[4096];
};

recorder_block recorder;
char path_prefix[path_room];
char current_file_name[path_room + 14];
int32_t current_event_id = 0;
int16_t staging_fill = 0;

int16_t freerun_state = 0;  // 0 off, 1 start requested, 2 recording, 3 stop requested
double freerun_block_time = 0.0;
epoch_time freerun_block_end = 0.0;

int16_t bell_flag = 1;

bool is_separator(char c) { return c == ':' || c == '\\'; }

}  // namespace

void f_initialize_params() {
    std::memset(&recorder, 0, sizeof recorder);
    std::strcpy(path_prefix, "C:");
    current_file_name[0] = '\0';
    current_event_id = 0;
    staging_fill = 0;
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

void f_check_path() {
    int32_t percent = u_disk_free_percent(path_prefix, nullptr);
    if (percent == 0) e_error(119);
    if (percent == -1) e_error(120);
    s_set_event_path(path_prefix);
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

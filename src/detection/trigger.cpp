#include "detection/trigger.h"

#include <cstring>

#include "display/status.h"
#include "foundation/errors.h"
#include "foundation/queues.h"
#include "foundation/stations.h"
#include "foundation/time_utils.h"
#include "platform/dos/heap.h"

namespace {

trigger_params_block trigger_params;
event_params_block event_params;

int16_t autotrigger_flag = 1;
q_queue channel_list;   // channel_trigger_entry, in the order of the channel statements
q_node* channel_cursor = nullptr;
q_queue trigger_list;   // trigger_event, ascending time
int16_t event_active = 0;
epoch_time event_start = 0.0;
trigger_event* declaring_trigger = nullptr;

// The network code is a 4-character field: copied up to its end or the first
// NUL, the rest padded with NULs so that both records match the station table's code.
void copy_network(char* field, const char* code) {
    int i = 0;
    for (; i < 4 && code[i] != '\0'; ++i) field[i] = code[i];
    for (; i < 4; ++i) field[i] = '\0';
}

void empty_list(q_queue* queue) {
    void* value = nullptr;
    while (q_take_first(queue, &value)) heap_free(value);
    q_init(queue);
}

}  // namespace

void t_init_event_params() {
    std::memset(&event_params, 0, sizeof event_params);
    fill_record_tag(event_params_rec_id, &event_params.tag);
    fill_record_defaults(event_params_rec_id, &event_params.record);
    event_params_rec& r = event_params.record;
    copy_network(r.network, st_network_code());
    r.critical_gamma = 2;
    r.critical_mu = 3;
    r.event_continuation_count = 30;
    r.min_event_time = 30.0F;
    r.max_event_time = 60.0F;
    r.x = 'x';
    r.changed = u_now();
    event_active = 0;
}

void t_init_trigger_params() {
    t_set_autotrigger(1);
    std::memset(&trigger_params, 0, sizeof trigger_params);
    fill_record_tag(trigger_params_rec_id, &trigger_params.tag);
    fill_record_defaults(trigger_params_rec_id, &trigger_params.record);
    trigger_params_rec& r = trigger_params.record;
    copy_network(r.network, st_network_code());
    r.critical_alpha = 15;
    r.critical_beta = 5;
    r.trigger_confirmation_count = 30;
    r.critical_nu = 3;
    r.sta_window = 16;
    r.lta_window = 256;
    r.trigger_time_limit = 15.0F;
    r.x = 'x';
    trigger_params.sta_shift = 4;
    trigger_params.lta_shift = 8;
    r.changed = u_now();
    empty_list(&channel_list);
    channel_cursor = nullptr;
    empty_list(&trigger_list);
    event_start = 0.0;
    declaring_trigger = nullptr;
}

void t_set_trigger(int16_t channel, int16_t flag) {
    if (flag == 0) return;
    auto* entry = static_cast<channel_trigger_entry*>(heap_alloc(sizeof(channel_trigger_entry)));
    if (entry == nullptr) e_error(139);
    fill_record_tag(channel_trigger_rec_id, &entry->tag);
    fill_record_defaults(channel_trigger_rec_id, &entry->record);
    entry->channel = channel;
    entry->spare = 0;
    entry->quiet_level = 1;
    if (const station_entry* station = st_find_by_channel(channel); station != nullptr)
        std::memcpy(&entry->record.id, &station->record.id, sizeof(station_id_rec));
    entry->record.sta = 0;
    entry->record.lta = 30;
    entry->record.state = 0;
    q_save_link(&channel_list, entry);
}

int16_t t_event_active() { return event_active; }

epoch_time t_event_start() { return event_start; }

int16_t t_channel_mark(int16_t channel) {
    const channel_trigger_entry* entry = t_find_channel(channel);
    if (entry == nullptr) return 0;
    return static_cast<int16_t>(entry->record.state + 1);
}

channel_trigger_entry* t_first_channel() {
    channel_cursor = channel_list.first;
    return channel_cursor != nullptr ? static_cast<channel_trigger_entry*>(channel_cursor->value) : nullptr;
}

channel_trigger_entry* t_next_channel() {
    if (channel_cursor != nullptr) channel_cursor = channel_cursor->next;
    return channel_cursor != nullptr ? static_cast<channel_trigger_entry*>(channel_cursor->value) : nullptr;
}

channel_trigger_entry* t_find_channel(int16_t channel) {
    for (q_node* node = channel_list.first; node != nullptr; node = node->next) {
        auto* entry = static_cast<channel_trigger_entry*>(node->value);
        if (entry->channel == channel) return entry;
    }
    return nullptr;
}

event_params_block* t_event_params() { return &event_params; }

trigger_params_block* t_trigger_params() { return &trigger_params; }

int16_t t_autotrigger() { return autotrigger_flag; }

void t_set_autotrigger(int16_t flag) {
    autotrigger_flag = flag;
    s_set_autotrigger_bit(flag);
}

// CTRL T: the key handler flips the status line's Autotriggering bit itself.
void t_toggle_autotrigger() { autotrigger_flag = autotrigger_flag == 0 ? 1 : 0; }

void t_set_critical_alpha(int16_t value) {
    trigger_params.record.critical_alpha = value;
    trigger_params.record.changed = u_now();
}

void t_set_critical_beta(int16_t value) {
    trigger_params.record.critical_beta = value;
    trigger_params.record.changed = u_now();
}

void t_set_trigger_confirmation_count(int16_t value) {
    trigger_params.record.trigger_confirmation_count = value;
    trigger_params.record.changed = u_now();
}

void t_set_critical_nu(int16_t value) {
    trigger_params.record.critical_nu = value;
    trigger_params.record.changed = u_now();
}

void t_set_trigger_time_limit(double seconds) {
    trigger_params.record.trigger_time_limit = static_cast<float>(seconds);
    trigger_params.record.changed = u_now();
}

void t_set_critical_gamma(int16_t value) {
    event_params.record.critical_gamma = value;
    event_params.record.changed = u_now();
}

void t_set_critical_mu(int16_t value) {
    event_params.record.critical_mu = value;
    event_params.record.changed = u_now();
}

void t_set_event_continuation_count(int16_t value) {
    event_params.record.event_continuation_count = value;
    event_params.record.changed = u_now();
}

void t_set_min_event_time(double seconds) {
    event_params.record.min_event_time = static_cast<float>(seconds);
    event_params.record.changed = u_now();
}

void t_set_max_event_time(double seconds) {
    event_params.record.max_event_time = static_cast<float>(seconds);
    event_params.record.changed = u_now();
}

// The window sizes are recorded; the averages use only the shifts. Neither
// setter stamps the record.
void t_set_sta_window(int16_t samples) {
    if (!u_is_power_of_two(static_cast<uint32_t>(samples))) e_error(138);
    trigger_params.record.sta_window = samples;
    trigger_params.sta_shift = static_cast<int16_t>(u_log2(static_cast<uint32_t>(samples)));
}

void t_set_lta_window(int16_t samples) {
    if (!u_is_power_of_two(static_cast<uint32_t>(samples))) e_error(137);
    trigger_params.record.lta_window = samples;
    trigger_params.lta_shift = static_cast<int16_t>(u_log2(static_cast<uint32_t>(samples)));
}

void t_set_network(const char* network_code) {
    copy_network(trigger_params.record.network, network_code);
    copy_network(event_params.record.network, network_code);
    epoch_time now = u_now();
    trigger_params.record.changed = now;
    event_params.record.changed = now;
}

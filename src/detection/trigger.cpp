#include "detection/trigger.h"


#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "acquisition/buffer_manager.h"
#include "display/status.h"
#include "display/waveform.h"
#include "foundation/errors.h"
#include "foundation/queues.h"
#include "foundation/stations.h"
#include "foundation/time_utils.h"
#include "foundation/transpose8.h"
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
int16_t trig_index = 0;
int32_t lane_exits = 0;  // lanes of the scan in step that went on in the scalar scan

constexpr int16_t lta_floor = 30;
constexpr int16_t quiet_shift = 8;

// The detector's arithmetic is 16-bit: every intermediate result wraps as it
// did on the recorder's processor. Intermediates are formed in 32 bits and
// brought back to 16 here, so that nothing overflows.
int16_t wrap16(int32_t value) { return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(value))); }

// One step of a running average: average + ((value - average) >> shift), the
// shift arithmetic (toward minus infinity).
int16_t follow(int16_t average, int16_t value, int16_t shift) {
    int16_t difference = wrap16(int32_t{value} - average);
    return wrap16(int32_t{average} + (int32_t{difference} >> shift));
}

// Truncating signed division of two 16-bit values.
int16_t ratio(int16_t numerator, int16_t denominator) { return wrap16(int32_t{numerator} / denominator); }

// For a positive denominator, ratio(numerator, denominator) < limit exactly
// where the numerator lies below this bound: the quotient fits 16 bits, and
// truncated toward zero it lies below an integer limit where the true one
// does (limit at least 1) or where it is at most limit - 1 (limit 0 or less).
int32_t ratio_bound(int16_t denominator, int16_t limit) {
    return limit >= 1 ? int32_t{limit} * denominator : (int32_t{limit} - 1) * denominator + 1;
}

// The next short- and long-term averages for one sample.
void update_averages(int16_t x, int16_t& sta, int16_t& lta) {
    sta = follow(sta, x, trigger_params.sta_shift);
    lta = follow(lta, sta, trigger_params.lta_shift);
    if (lta < lta_floor) lta = lta_floor;
}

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

// Only the code farthest below zero (-32768 from it) keeps its sign.
int16_t t_deviation(int16_t sample, int16_t zero) {
    const int16_t difference = sample_value(sample, zero);
    return difference < 0 ? wrap16(-int32_t{difference}) : difference;
}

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
    trig_index = 0;
    lane_exits = 0;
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

namespace {

// One channel's detector state while a block is scanned.
struct scan_state {
    int16_t sta;
    int16_t lta;
    int16_t quiet_level;
    int16_t sta_at_trigger;
    int16_t lta_at_trigger;
    int16_t trig_index;
    int16_t triggered;
    bool quiet_held;
};

// A channel with a counted trigger keeps the quiet level it was counted with:
// the coda of its event is measured against the level from before the event,
// not against the P and S waves that follow the trigger.
scan_state load_state(const channel_trigger_entry* entry) {
    const channel_trigger_rec& r = entry->record;
    return {r.sta, r.lta, entry->quiet_level, r.sta_at_trigger, r.lta_at_trigger, 0, 0, r.state != 0};
}

void store_state(channel_trigger_entry* entry, const scan_state& state) {
    channel_trigger_rec& r = entry->record;
    r.sta = state.sta;
    r.lta = state.lta;
    r.sta_at_trigger = state.sta_at_trigger;
    r.lta_at_trigger = state.lta_at_trigger;
    entry->quiet_level = state.quiet_level;
}

// The trigger scan of samples [from, n) of one block.
void scan_samples(scan_state& state, const int16_t* samples, int32_t from, int32_t n, int16_t zero) {
    const trigger_params_rec& p = trigger_params.record;
    int16_t triggered = state.triggered;
    int16_t index = state.trig_index;
    int16_t sta = state.sta;
    int16_t lta = state.lta;
    int16_t quiet_level = state.quiet_level;
    int16_t sta_at_trigger = state.sta_at_trigger;
    int16_t lta_at_trigger = state.lta_at_trigger;
    for (int32_t sample = from; sample < n; ++sample) {
        const auto i = static_cast<int16_t>(sample);
        const int16_t x = t_deviation(samples[i], zero);
        update_averages(x, sta, lta);
        if (triggered == 0) {
            if (!state.quiet_held) {
                quiet_level = follow(quiet_level, x, quiet_shift);
                if (quiet_level < 1) quiet_level = 1;
            }
            if (ratio(sta, lta) <= p.critical_alpha) continue;
            triggered = 1;
            index = i;
            sta_at_trigger = sta;
            lta_at_trigger = lta;
        }
        // Confirmation, from the triggering sample on: a trigger that falls
        // back at once was a spike.
        if (static_cast<uint16_t>(i - index) <= static_cast<uint16_t>(p.trigger_confirmation_count) &&
            ratio(sta, lta_at_trigger) < p.critical_beta)
            triggered = 0;
    }
    state = {sta, lta, quiet_level, sta_at_trigger, lta_at_trigger, index, triggered, state.quiet_held};
}

// The largest ratio a non-negative 16-bit sta over a floored lta reaches: 32767 / 30.
// An alpha at or above it is never exceeded, one below zero always.
constexpr int16_t highest_ratio = 1092;

// For 0 <= sta and 30 <= lta, all 16-bit: sta >= factor * lta, the product
// taken as factor * min(lta, cap) in unsigned 16 bits. With cap the smallest
// lta for which factor * lta exceeds 32767 the product never wraps, and it
// exceeds every sta exactly where factor * lta does.
struct product_bound {
    int16_t factor;
    int16_t cap;
};

product_bound bound_of(int32_t factor) {
    const auto f = static_cast<int16_t>(factor);
    return {f, static_cast<int16_t>(f <= 1 ? 32767 : 32767 / f + 1)};
}

// One sample of eight lanes, as t_deviation and update_averages take it: the
// rectified code, |code - zero| in 16 bits as (d ^ sign) - sign, and the
// averages that follow.
struct lane_averages {
    __m128i x, sta, lta;
};

lane_averages next_averages(__m128i code, __m128i level, __m128i sta, __m128i lta, __m128i sta_count,
                            __m128i lta_count, __m128i floor) {
    const __m128i difference = _mm_sub_epi16(code, level);
    const __m128i sign = _mm_srai_epi16(difference, 15);
    const __m128i x = _mm_sub_epi16(_mm_xor_si128(difference, sign), sign);
    const __m128i new_sta = _mm_add_epi16(sta, _mm_sra_epi16(_mm_sub_epi16(x, sta), sta_count));
    return {x, new_sta,
            _mm_max_epi16(_mm_add_epi16(lta, _mm_sra_epi16(_mm_sub_epi16(new_sta, lta), lta_count)), floor)};
}

// Lanes of `mask` from `chosen`, the others from `other`.
__m128i select(__m128i mask, __m128i chosen, __m128i other) {
    return _mm_or_si128(_mm_and_si128(mask, chosen), _mm_andnot_si128(mask, other));
}

}  // namespace

int16_t t_scan_channel(channel_trigger_entry* entry, const int16_t* samples, int32_t n, int16_t zero) {
    trig_index = 0;
    if (n <= 1) return 0;
    scan_state state = load_state(entry);
    scan_samples(state, samples, 1, n, zero);
    store_state(entry, state);
    trig_index = state.trig_index;
    return state.triggered;
}

// Eight channels in step, one per 16-bit lane, triggers and their
// confirmation included. While a lane's sta is non-negative, with lta and
// lta_at_trigger at least 30 (the floor), sta / lta > alpha exactly where
// sta >= (alpha + 1) * lta, and sta / lta_at_trigger < beta exactly where
// sta < beta * lta_at_trigger (never for beta <= 0): no division is needed.
// A lane whose sta turns negative goes on in the scalar scan to the end of
// its block.
void t_scan_channels8(channel_trigger_entry* const entries[8], const int16_t* const blocks[8], int32_t n, int16_t zero,
                      int16_t triggered[8], int16_t trig_indices[8]) {
    scan_state states[8];
    for (int k = 0; k < 8; ++k) states[k] = load_state(entries[k]);
    trig_index = 0;
    if (n <= 1) {
        for (int k = 0; k < 8; ++k) triggered[k] = trig_indices[k] = 0;
        return;
    }
    const int16_t sta_shift = trigger_params.sta_shift;
    const int16_t lta_shift = trigger_params.lta_shift;
    int32_t next = 1;  // the first sample the vector loop has not taken
    // Two movemask bits per lane: the lanes still in step, whose states the
    // vectors hold.
    int in_step = 0xffff;
    // Past 65536 samples the 16-bit distance from a trigger would come round
    // into its confirmation again, which the vector loop does not follow.
    if (sta_shift >= 0 && sta_shift <= 15 && lta_shift >= 0 && lta_shift <= 15 && n <= 65536) {
        const trigger_params_rec& p = trigger_params.record;
        const int32_t alpha = p.critical_alpha;
        const product_bound trigger = bound_of(alpha < 0 ? 0 : alpha >= highest_ratio ? highest_ratio + 1 : alpha + 1);
        const product_bound confirm = bound_of(p.critical_beta < 1 ? 0 : p.critical_beta);
        const __m128i nothing = _mm_setzero_si128();
        const __m128i level = _mm_set1_epi16(zero);
        const __m128i floor = _mm_set1_epi16(lta_floor);
        const __m128i one = _mm_set1_epi16(1);
        const __m128i trigger_factor = _mm_set1_epi16(trigger.factor);
        const __m128i trigger_cap = _mm_set1_epi16(trigger.cap);
        const __m128i confirm_factor = _mm_set1_epi16(confirm.factor);
        const __m128i confirm_cap = _mm_set1_epi16(confirm.cap);
        const __m128i window = _mm_set1_epi16(p.trigger_confirmation_count);
        const __m128i sta_count = _mm_cvtsi32_si128(sta_shift);
        const __m128i lta_count = _mm_cvtsi32_si128(lta_shift);
        const __m128i quiet_count = _mm_cvtsi32_si128(quiet_shift);
        // The rows past on_row are used only where a lane triggers or confirms.
        enum { sta_row, lta_row, quiet_row, on_row, index_row, sta_at_row, lta_at_row, bound_row, rows };
        alignas(16) int16_t lanes[rows][8];
        for (int k = 0; k < 8; ++k) {
            lanes[sta_row][k] = states[k].sta;
            lanes[lta_row][k] = states[k].lta;
            lanes[quiet_row][k] = states[k].quiet_level;
            lanes[on_row][k] = 0;
            lanes[index_row][k] = 0;
            lanes[sta_at_row][k] = states[k].sta_at_trigger;
            lanes[lta_at_row][k] = states[k].lta_at_trigger;
            lanes[bound_row][k] = 0;
        }
        auto row = [&](int r) { return _mm_load_si128(reinterpret_cast<const __m128i*>(lanes[r])); };
        auto keep_row = [&](int r, __m128i value) { _mm_store_si128(reinterpret_cast<__m128i*>(lanes[r]), value); };
        __m128i sta = row(sta_row);
        __m128i lta = row(lta_row);
        __m128i quiet = row(quiet_row);
        __m128i on = nothing;  // all ones in a triggered lane
        alignas(16) int16_t held_lanes[8];
        for (int k = 0; k < 8; ++k) held_lanes[k] = states[k].quiet_held ? int16_t{-1} : int16_t{0};
        const __m128i held = _mm_load_si128(reinterpret_cast<const __m128i*>(held_lanes));
        __m128i still = held;          // lanes whose quiet level does not follow: held or triggered
        bool any_confirming = false;   // a lane on whose trigger confirmation may still act
        auto store_lanes = [&] {
            keep_row(sta_row, sta);
            keep_row(lta_row, lta);
            keep_row(quiet_row, quiet);
            keep_row(on_row, on);
        };
        auto take_lane = [&](int k) {
            states[k] = {lanes[sta_row][k],    lanes[lta_row][k],   lanes[quiet_row][k],
                         lanes[sta_at_row][k], lanes[lta_at_row][k], lanes[index_row][k],
                         static_cast<int16_t>(lanes[on_row][k] != 0 ? 1 : 0), states[k].quiet_held};
        };
        for (int32_t base = 0; base + 8 <= n && in_step != 0; base += 8) {
            __m128i codes[8];
            for (int k = 0; k < 8; ++k) codes[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks[k] + base));
            transpose8(codes);
            for (int j = base == 0 ? 1 : 0; j < 8; ++j) {
                const auto [x, new_sta, new_lta] = next_averages(codes[j], level, sta, lta, sta_count, lta_count, floor);
                // The quiet level follows in a lane untriggered at this sample.
                const __m128i followed =
                    _mm_max_epi16(_mm_add_epi16(quiet, _mm_sra_epi16(_mm_sub_epi16(x, quiet), quiet_count)), one);
                const __m128i new_quiet = select(still, quiet, followed);
                const __m128i product = _mm_mullo_epi16(trigger_factor, _mm_min_epi16(new_lta, trigger_cap));
                const __m128i above = _mm_cmpeq_epi16(_mm_subs_epu16(product, new_sta), nothing);
                const __m128i starting = _mm_andnot_si128(on, above);
                const __m128i negative = _mm_srai_epi16(new_sta, 15);
                if (any_confirming || (_mm_movemask_epi8(_mm_or_si128(starting, negative)) & in_step) != 0) {
                    if (const int leaving = _mm_movemask_epi8(negative) & in_step; leaving != 0) {
                        store_lanes();
                        for (int k = 0; k < 8; ++k) {
                            if ((leaving & (3 << (2 * k))) == 0) continue;
                            in_step &= ~(3 << (2 * k));
                            ++lane_exits;
                            take_lane(k);
                            scan_samples(states[k], blocks[k], base + j, n, zero);
                        }
                    }
                    const __m128i i = _mm_set1_epi16(static_cast<int16_t>(base + j));
                    on = _mm_or_si128(on, starting);
                    const __m128i index = select(starting, i, row(index_row));
                    keep_row(index_row, index);
                    keep_row(sta_at_row, select(starting, new_sta, row(sta_at_row)));
                    keep_row(lta_at_row, select(starting, new_lta, row(lta_at_row)));
                    // beta * lta_at_trigger as the confirmation compares it
                    const __m128i bound = select(
                        starting, _mm_mullo_epi16(confirm_factor, _mm_min_epi16(new_lta, confirm_cap)), row(bound_row));
                    keep_row(bound_row, bound);
                    // Confirmation, from the triggering sample on: (i - index) <= count
                    // unsigned, and sta below beta * lta_at_trigger, cancels.
                    const __m128i confirming = _mm_cmpeq_epi16(_mm_subs_epu16(_mm_sub_epi16(i, index), window), nothing);
                    const __m128i holding = _mm_cmpeq_epi16(_mm_subs_epu16(bound, new_sta), nothing);
                    on = _mm_andnot_si128(_mm_andnot_si128(holding, confirming), on);
                    still = _mm_or_si128(held, on);
                    any_confirming = (_mm_movemask_epi8(_mm_and_si128(on, confirming)) & in_step) != 0;
                }
                sta = new_sta;
                lta = new_lta;
                quiet = new_quiet;
            }
            next = base + 8;
        }
        store_lanes();
        for (int k = 0; k < 8; ++k)
            if ((in_step & (3 << (2 * k))) != 0) take_lane(k);
    }
    for (int k = 0; k < 8; ++k) {
        if ((in_step & (3 << (2 * k))) != 0) scan_samples(states[k], blocks[k], next, n, zero);
        store_state(entries[k], states[k]);
        triggered[k] = states[k].triggered;
        trig_indices[k] = states[k].trig_index;
    }
    trig_index = trig_indices[7];
}

namespace {

// One channel's continuation scan while a block is scanned. The ratio is
// tested without a division where the bound holds (lta_at_trigger >= 1).
struct continuation_state {
    int16_t sta;
    int16_t lta;
    int16_t lta_at_trigger;
    int16_t last_low;
    int16_t continues;
    bool bounded;
    int32_t bound;
};

continuation_state load_continuation(const channel_trigger_entry* entry) {
    const channel_trigger_rec& r = entry->record;
    const bool bounded = r.lta_at_trigger >= 1;
    return {r.sta, r.lta, r.lta_at_trigger, 0, 0, bounded,
            bounded ? ratio_bound(r.lta_at_trigger, event_params.record.critical_gamma) : 0};
}

void continuation_step(continuation_state& s, int16_t code, int16_t zero, int16_t i) {
    const event_params_rec& p = event_params.record;
    update_averages(t_deviation(code, zero), s.sta, s.lta);
    if (s.continues != 0) return;
    if (static_cast<uint16_t>(i - s.last_low) > static_cast<uint16_t>(p.event_continuation_count))
        s.continues = 1;
    else if (s.bounded ? s.sta < s.bound : ratio(s.sta, s.lta_at_trigger) < p.critical_gamma)
        s.last_low = i;
}

}  // namespace

int16_t t_scan_continuation(channel_trigger_entry* entry, const int16_t* samples, int32_t n, int16_t zero) {
    if (n <= 1) return 0;
    continuation_state state = load_continuation(entry);
    for (int32_t sample = 1; sample < n; ++sample)
        continuation_step(state, samples[sample], zero, static_cast<int16_t>(sample));
    entry->record.sta = state.sta;
    entry->record.lta = state.lta;
    return state.continues;
}

// Eight channels in step, one per 16-bit lane. sta < bound is a 16-bit
// compare once the bound is clamped to 16 bits, with the lanes whose bound
// lies above every sta always below it. A group with a channel whose ratio
// needs the division goes through the scan of each channel.
void t_scan_continuations8(channel_trigger_entry* const entries[8], const int16_t* const blocks[8], int32_t n,
                           int16_t zero, int16_t continues[8]) {
    continuation_state states[8];
    for (int k = 0; k < 8; ++k) states[k] = load_continuation(entries[k]);
    const int16_t sta_shift = trigger_params.sta_shift;
    const int16_t lta_shift = trigger_params.lta_shift;
    const bool bounded = std::all_of(states, states + 8, [](const continuation_state& s) { return s.bounded; });
    if (n <= 1 || !bounded || sta_shift < 0 || sta_shift > 15 || lta_shift < 0 || lta_shift > 15) {
        for (int k = 0; k < 8; ++k) continues[k] = t_scan_continuation(entries[k], blocks[k], n, zero);
        return;
    }
    enum { sta_row, lta_row, bound_row, above_all_row, last_low_row, continues_row, rows };
    alignas(16) int16_t lanes[rows][8];
    for (int k = 0; k < 8; ++k) {
        lanes[sta_row][k] = states[k].sta;
        lanes[lta_row][k] = states[k].lta;
        lanes[bound_row][k] = static_cast<int16_t>(std::clamp(states[k].bound, -32768, 32767));
        lanes[above_all_row][k] = states[k].bound > 32767 ? int16_t{-1} : int16_t{0};
    }
    auto row = [&](int r) { return _mm_load_si128(reinterpret_cast<const __m128i*>(lanes[r])); };
    __m128i sta = row(sta_row);
    __m128i lta = row(lta_row);
    const __m128i bound = row(bound_row);
    const __m128i above_all = row(above_all_row);
    __m128i last_low = _mm_setzero_si128();
    __m128i on = _mm_setzero_si128();  // all ones in a lane that continues
    const __m128i nothing = _mm_setzero_si128();
    const __m128i level = _mm_set1_epi16(zero);
    const __m128i floor = _mm_set1_epi16(lta_floor);
    const __m128i count = _mm_set1_epi16(event_params.record.event_continuation_count);
    const __m128i sta_count = _mm_cvtsi32_si128(sta_shift);
    const __m128i lta_count = _mm_cvtsi32_si128(lta_shift);
    const int32_t vector_end = n / 8 * 8;
    for (int32_t base = 0; base < vector_end; base += 8) {
        __m128i codes[8];
        for (int k = 0; k < 8; ++k) codes[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks[k] + base));
        transpose8(codes);
        for (int j = base == 0 ? 1 : 0; j < 8; ++j) {
            const lane_averages next = next_averages(codes[j], level, sta, lta, sta_count, lta_count, floor);
            sta = next.sta;
            lta = next.lta;
            // (i - last_low) > count unsigned: the lane continues; else a
            // ratio below gamma moves its last low sample here.
            const __m128i i = _mm_set1_epi16(static_cast<int16_t>(base + j));
            const __m128i within = _mm_cmpeq_epi16(_mm_subs_epu16(_mm_sub_epi16(i, last_low), count), nothing);
            const __m128i low = _mm_or_si128(_mm_cmpgt_epi16(bound, sta), above_all);
            last_low = select(_mm_andnot_si128(on, _mm_and_si128(within, low)), i, last_low);
            on = _mm_or_si128(on, _mm_andnot_si128(within, _mm_set1_epi16(-1)));
        }
    }
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes[sta_row]), sta);
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes[lta_row]), lta);
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes[last_low_row]), last_low);
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes[continues_row]), on);
    for (int k = 0; k < 8; ++k) {
        continuation_state& s = states[k];
        s.sta = lanes[sta_row][k];
        s.lta = lanes[lta_row][k];
        s.last_low = lanes[last_low_row][k];
        s.continues = lanes[continues_row][k] != 0 ? int16_t{1} : int16_t{0};
        for (int32_t sample = std::max(vector_end, int32_t{1}); sample < n; ++sample)
            continuation_step(s, blocks[k][sample], zero, static_cast<int16_t>(sample));
        entries[k]->record.sta = s.sta;
        entries[k]->record.lta = s.lta;
        continues[k] = s.continues;
    }
}

int16_t t_trig_index() { return trig_index; }

int32_t t_lane_exits() { return lane_exits; }

int16_t t_trigger_count() {
    int16_t count = 0;
    for (const q_node* node = trigger_list.first; node != nullptr; node = node->next) ++count;
    return count;
}

void t_expire_triggers(epoch_time t) {
    const double limit = trigger_params.record.trigger_time_limit;
    q_node* predecessor = nullptr;
    q_node* node = trigger_list.first;
    while (node != nullptr) {
        q_node* next = node->next;
        auto* trigger = static_cast<trigger_event*>(node->value);
        if (std::fabs(t - trigger->time) > limit) {
            trigger->channel_entry->record.state = 0;
            void* value = nullptr;
            q_remove_after(&trigger_list, node, predecessor, &value);
            if (trigger == declaring_trigger) declaring_trigger = nullptr;
            heap_free(value);
        } else {
            predecessor = node;
        }
        node = next;
    }
}

namespace {

// The trigger list stays in time order; a trigger goes after every one with
// an equal or earlier time.
void insert_trigger(epoch_time time, channel_trigger_entry* entry) {
    auto* trigger = static_cast<trigger_event*>(heap_alloc(sizeof(trigger_event)));
    if (trigger == nullptr) e_error(139);
    trigger->time = time;
    trigger->channel_entry = entry;
    trigger->counted = 0;
    trigger->declared = 0;
    q_node* predecessor = nullptr;
    for (q_node* node = trigger_list.first; node != nullptr; node = node->next) {
        if (static_cast<trigger_event*>(node->value)->time > time) {
            q_insert_after(&trigger_list, predecessor, trigger);
            return;
        }
        predecessor = node;
    }
    q_save_link(&trigger_list, trigger);
}

// The channel's block of a kept buffer; null for a channel the buffer does not hold.
const int16_t* channel_block(const data_buffer* b, const channel_trigger_entry* entry) {
    if (entry->channel < 0 || entry->channel >= b->header.channel_count) return nullptr;
    return b->data + int32_t{entry->channel} * b->header.samples_per_channel;
}

// A channel's scan of a buffer: its trigger goes into the trigger list (true
// then); an idle channel's trigger values follow its averages, so that a
// channel that never triggers has a reference level.
bool record_scan(const data_buffer* b, channel_trigger_entry* entry, int16_t triggered) {
    if (triggered == 1) {
        insert_trigger(b->header.start_time + static_cast<double>(trig_index) / b->header.rate, entry);
        return true;
    }
    if (entry->record.state == 0) {
        entry->record.sta_at_trigger = entry->record.sta;
        entry->record.lta_at_trigger = entry->record.lta;
    }
    return false;
}

// Counts the distinct triggered channels in time order; the trigger that
// brings the count to critical_nu dates the event. Triggers that have already
// made an event are not counted again: an event shorter than the trigger time
// limit would otherwise be declared a second time by its own triggers.
void count_triggers() {
    const auto needed = static_cast<uint16_t>(trigger_params.record.critical_nu);
    int16_t count = 0;
    for (q_node* node = trigger_list.first; node != nullptr; node = node->next) {
        auto* trigger = static_cast<trigger_event*>(node->value);
        channel_trigger_rec& r = trigger->channel_entry->record;
        if (r.state == 0) {
            trigger->counted = 1;
            r.state = 1;
            r.trigger_time = trigger->time;
        }
        if (trigger->counted != 0 && trigger->declared == 0) {
            if (event_active == 0 && trigger->time > event_start) {
                event_start = trigger->time;
                declaring_trigger = trigger;
            }
            ++count;
        }
        if (static_cast<uint16_t>(count) >= needed) event_active = 1;
    }
    if (event_active == 0) return;
    for (q_node* node = trigger_list.first; node != nullptr; node = node->next) {
        auto* trigger = static_cast<trigger_event*>(node->value);
        if (trigger->counted != 0) trigger->declared = 1;
    }
}

}  // namespace

int16_t t_detect() {
    if (autotrigger_flag == 0) return 0;
    int16_t new_triggers = 0;
    for (data_buffer* b = dm_first_new_buffer(); b != nullptr; b = dm_next_buffer()) {
        t_expire_triggers(b->header.start_time);
        const int32_t n = b->header.samples_per_channel;
        q_node* node = channel_list.first;
        while (node != nullptr) {
            // Eight consecutive entries whose blocks are all in the buffer go
            // through the eight-lane scan, any other entry through its own.
            channel_trigger_entry* group[8];
            const int16_t* blocks[8];
            q_node* after = node;
            int count = 0;
            for (; count < 8 && after != nullptr; ++count, after = after->next) {
                group[count] = static_cast<channel_trigger_entry*>(after->value);
                blocks[count] = channel_block(b, group[count]);
                if (blocks[count] == nullptr) break;
            }
            if (count == 8) {
                int16_t triggered[8];
                int16_t indices[8];
                t_scan_channels8(group, blocks, n, b->header.zero_offset, triggered, indices);
                for (int k = 0; k < 8; ++k) {
                    trig_index = indices[k];
                    if (record_scan(b, group[k], triggered[k])) ++new_triggers;
                }
                node = after;
                continue;
            }
            auto* entry = static_cast<channel_trigger_entry*>(node->value);
            if (const int16_t* samples = channel_block(b, entry); samples != nullptr)
                if (record_scan(b, entry, t_scan_channel(entry, samples, n, b->header.zero_offset))) ++new_triggers;
            node = node->next;
        }
    }
    event_active = 0;
    if (new_triggers > 0) count_triggers();
    if (event_active != 0 && declaring_trigger != nullptr) declaring_trigger->channel_entry->record.state = 2;
    s_draw_markers();
    return event_active;
}

namespace {

// The continuation scan of every registered channel the buffer holds, eight
// at a time: how many still show the event.
int16_t scan_continuations_of(const data_buffer* b, int32_t n) {
    constexpr int lanes = 8;
    channel_trigger_entry* entries[lanes];
    const int16_t* blocks[lanes];
    int16_t continues[lanes];
    int16_t count = 0;
    int pending = 0;
    for (q_node* node = channel_list.first; node != nullptr; node = node->next) {
        auto* entry = static_cast<channel_trigger_entry*>(node->value);
        const int16_t* samples = channel_block(b, entry);
        if (samples == nullptr) continue;
        entries[pending] = entry;
        blocks[pending] = samples;
        if (++pending < lanes) continue;
        t_scan_continuations8(entries, blocks, n, b->header.zero_offset, continues);
        for (int k = 0; k < lanes; ++k) count = static_cast<int16_t>(count + continues[k]);
        pending = 0;
    }
    for (int k = 0; k < pending; ++k)
        count = static_cast<int16_t>(count + t_scan_continuation(entries[k], blocks[k], n, b->header.zero_offset));
    return count;
}

}  // namespace

int16_t t_continue_event() {
    const event_params_rec& p = event_params.record;
    for (data_buffer* b = dm_first_new_buffer(); b != nullptr; b = dm_next_buffer()) {
        const double elapsed = b->header.start_time - event_start;
        const int32_t n = b->header.samples_per_channel;
        // Too early to end, the averages keep running; else the channels
        // that still show the event are counted.
        const bool counting = elapsed >= p.min_event_time;
        if (counting && elapsed >= p.max_event_time) {
            event_active = 0;
            return 1;
        }
        const int16_t count = scan_continuations_of(b, n);
        if (!counting) continue;
        event_active = count >= p.critical_mu ? 1 : 0;
        if (event_active == 0) return 1;
    }
    return 0;
}

// After an event the long-term average starts again from the level the event
// left, so that its coda does not trigger at once.
void t_reset_after_event() {
    for (q_node* node = channel_list.first; node != nullptr; node = node->next) {
        auto* entry = static_cast<channel_trigger_entry*>(node->value);
        entry->record.lta = entry->record.sta;
    }
}

void t_report_event(FILE* stream) {
    char* line = u_build_timeline(event_start, 1);
    std::fprintf(stream, "\n\n\nEVENT DETECTED      %s\n\n", line);
    heap_free(line);
    std::fprintf(stream, "CH    AVG                      \n");
    std::fprintf(stream, "      Short   Long   Time      \n");
    std::fprintf(stream, "---   -----   -----  --------------------------- \n");
    for (q_node* node = channel_list.first; node != nullptr; node = node->next) {
        const auto* entry = static_cast<const channel_trigger_entry*>(node->value);
        const channel_trigger_rec& r = entry->record;
        if (r.state == 0) continue;
        char* time = u_build_timeline(r.trigger_time, 1);
        std::fprintf(stream, "%3d %c %4d    %4d  %s\n", entry->channel, r.state == 2 ? 'E' : ' ', r.sta_at_trigger,
                     r.lta_at_trigger, time);
        heap_free(time);
    }
    std::fprintf(stream, "\n");
}

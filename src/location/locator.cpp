/*
 * Turns an event's picked arrivals into a hypocentre and keeps recent results in a queue that owns
 * their heap blocks. A locate call fills a new record with defaults, lets the half-space solver
 * complete it, then hands it to the queue or frees it if the solution fails. The solver subtracts
 * one reference arrival's equation from the others, which leaves a linear least-squares problem
 * for position and origin time; depth follows from the reference alone. Velocity, pick minimum,
 * enable switch and validity flag are file-level state shared by all calls.
 */
#include "location/locator.h"

#include <cmath>
#include <cstddef>
#include <cstdio>

#include "foundation/errors.h"
#include "foundation/queues.h"
#include "foundation/stations.h"
#include "foundation/time_utils.h"
#include "location/log_file.h"
#include "location/picker.h"
#include "platform/dos/heap.h"
#include "recording/event_writer.h"
#include "session/session.h"

static_assert(offsetof(location_entry, record) - offsetof(location_entry, tag) == sizeof(record_tag));
static_assert(sizeof(record_tag) + sizeof(location_rec) == 112);

namespace {

// Location driver.
q_queue location_history;  // location_entry, oldest first, at most 10
int16_t history_count = 0;
int16_t location_enabled = 1;
// Tells whether the last attempt succeeded, not whether the history has entries; a failure clears
// it and leaves the older locations queued.
int16_t location_valid = 0;

// Half-space model.
double velocity = 6.5;
// This and the reciprocal are derived from velocity and must change with it, since the solver uses
// the square for the equations and depth, and the reciprocal for the residuals.
double velocity_squared = 42.25;
double reciprocal_velocity = 1.0 / 6.5;
uint16_t min_picks = 4;

constexpr int16_t history_size = 10;

// The normal matrix and the columns of the equations, allocated per solution.
struct work_storage {
    double (*n)[4];
    // Columns 0 to 2 hold the coefficients of x, y and origin time, column 3 the right-hand side.
    // Treating all four alike lets n hold the normal matrix and its right side together.
    double* a[4];
};

void free_work(work_storage* work) {
    heap_free(work->n);
    for (double* column : work->a) heap_free(column);
}

void allocate_work(work_storage* work, uint16_t arrivals) {
    work->n = static_cast<double(*)[4]>(heap_alloc(sizeof(double[4][4])));
    if (work->n == nullptr) e_error(122);
    for (double*& column : work->a) {
        // One element per arrival, although the equations fill one fewer because the reference has
        // no row.
        column = static_cast<double*>(heap_alloc(arrivals * sizeof(double)));
        if (column == nullptr) e_error(122);
    }
}

double squared(double value) { return value * value; }

}  // namespace

// The old entries are freed before the queue is reset, as the queue holds the links to them. The
// velocity and pick minimum also return to their defaults.
void l_initialize() {
    location_enabled = 1;
    void* entry = nullptr;
    while (q_take_first(&location_history, &entry)) heap_free(entry);
    q_init(&location_history);
    history_count = 0;
    location_valid = 0;
    hs_set_defaults();
}

int16_t l_locate_event() {
    // When location is switched off, the validity flag and the history stay as the previous
    // attempt left them.
    if (location_enabled == 0) return 0;
    auto* entry = static_cast<location_entry*>(heap_alloc(sizeof(location_entry)));
    if (entry == nullptr) e_error(123);
    fill_record_tag(location_rec_id, &entry->tag);
    // Defaults go in before solving because the solver leaves some fields alone, such as the
    // magnitude when there are no durations.
    fill_record_defaults(location_rec_id, &entry->record);
    int16_t ok = hs_locate_event(&entry->record);
    location_valid = ok;
    if (ok == 0) {
        heap_free(entry);
        return 0;
    }
    location_rec& record = entry->record;
    record.event_id = f_current_event_id();
    record.authority = st_authority_code();
    record.char6 = '0';
    record.char7 = 'a';
    record.char9 = 's';
    record.created = u_now_field();
    // From here the history owns the entry, so it must not be freed by this function.
    l_save_location(entry);
    return 1;
}

// Takes ownership of a heap-allocated entry. With ten already stored, the eleventh is appended
// first, then the oldest is removed and freed, so the count stays at ten.
void l_save_location(location_entry* entry) {
    q_save_link(&location_history, entry);
    if (history_count != history_size) {
        ++history_count;
        return;
    }
    void* oldest = nullptr;
    q_take_first(&location_history, &oldest);
    heap_free(oldest);
}

// The pointer still belongs to the history: ten further saves or l_initialize will free the entry
// behind it.
location_entry* l_latest_location() {
    if (location_valid != 1 || location_history.last == nullptr) return nullptr;
    return static_cast<location_entry*>(location_history.last->value);
}

int16_t l_location_valid() { return location_valid; }

int16_t l_location_enabled() { return location_enabled; }

void l_set_location_enabled(int16_t flag) { location_enabled = flag; }

void l_toggle_location() { location_enabled = location_enabled == 0 ? 1 : 0; }

void l_clear_location_flag() { location_valid = 0; }

int16_t l_history_count() { return history_count; }

void hs_set_defaults() {
    hs_set_velocity(6.5);
    min_picks = 4;
}

// The model has no meaning for a velocity of 0 or below, and 1/V is formed at
// once: such a value is refused and the previous velocity stays.
void hs_set_velocity(double v) {
    // Written as a negated comparison so that NaN is refused as well.
    if (!(v > 0.0)) {
        char text[96];
        std::snprintf(text, sizeof text, "WARNING: Invalid half-space velocity %g ignored.\n", v);
        std::fputs(text, stdout);
        l_log_message(text);
        return;
    }
    velocity = v;
    velocity_squared = v * v;
    reciprocal_velocity = 1.0 / v;
}

double hs_velocity() { return velocity; }

double hs_velocity_squared() { return velocity_squared; }

double hs_reciprocal_velocity() { return reciprocal_velocity; }

void hs_set_min_picks(int16_t count) { min_picks = static_cast<uint16_t>(count); }

uint16_t hs_min_picks() { return min_picks; }

int16_t hs_locate_event(location_rec* record) {
    uint16_t n = pk_pick_count();
    // Zero is tested separately because the minimum can be set to 0, while the code below needs a
    // reference pick and divides by n.
    if (n < min_picks || n == 0) return 0;
    work_storage work{};
    allocate_work(&work, n);
    double* a0 = work.a[0];
    double* a1 = work.a[1];
    double* a2 = work.a[2];
    double* a3 = work.a[3];

    // The last pick is the reference, so the loop below covers the first n - 1 picks and stops
    // before it.
    const arrival_entry* reference = pk_last_pick();
    const station_entry* reference_station = st_find_by_channel(reference->channel);
    const double xr = reference_station->plane_x;
    const double yr = reference_station->plane_y;
    const double xr2 = reference_station->plane_x2;
    const double yr2 = reference_station->plane_y2;
    const double tr = reference->relative_time;
    const double v2 = velocity_squared;
    const epoch_time t1 = pk_first_pick()->pick.time;

    // Every other arrival's travel-time equation less the reference's.
    const int rows = n - 1;
    const arrival_entry* arrival = pk_first_pick();
    for (int k = 0; k < rows; ++k, arrival = pk_next_pick()) {
        const station_entry* s = st_find_by_channel(arrival->channel);
        const double ti = arrival->relative_time;
        // Both squared distances contain the same depth and origin-time squares, which cancel on
        // subtraction. What remains is linear: a0 * x + a1 * y + a2 * w = a3, with w the origin
        // time on the arrivals' relative scale.
        a0[k] = xr - s->plane_x;
        a1[k] = yr - s->plane_y;
        a2[k] = (tr - ti) * -v2;
        a3[k] = ((((xr2 - tr * tr * v2) + ti * ti * v2) + yr2) - s->plane_x2 - s->plane_y2) / 2.0;
    }

    double (*normal)[4] = work.n;
    for (int j = 0; j < 4; ++j) {
        // The matrix is symmetric, so each product is summed once and stored on both sides; the
        // determinants below rely on that symmetry.
        for (int k = j; k < 4; ++k) {
            double sum = 0.0;
            for (int row = 0; row < rows; ++row) sum += work.a[j][row] * work.a[k][row];
            normal[j][k] = sum;
            normal[k][j] = sum;
        }
    }

    // A positive threshold, not an absolute one, as the solution was designed.
    const double d = hs_determinant3(normal, 0, 1, 2);
    // Fewer than four picks give fewer than three rows, whose determinant is zero apart from
    // rounding; poor station geometry can also bring it near zero. The comparison rejects NaN too.
    if (!(d > 0.00001)) {
        free_work(&work);
        return 0;
    }
    // Cramer's rule: row 3, the right-hand side, replaces the row of the unknown sought. Replacing
    // a row serves as well as a column because the matrix is symmetric.
    const double x = hs_determinant3(normal, 3, 1, 2) / d;
    const double y = hs_determinant3(normal, 0, 3, 2) / d;
    const double w = hs_determinant3(normal, 0, 1, 3) / d;

    // The conversion works with west-positive longitudes, so x is negated going in and the
    // longitude coming out, leaving the record east-positive.
    geo_pair position = hs_xy_to_latlon(y, -x, reference_station->reference);
    record->latitude = position.first;
    record->longitude = -position.second;
    record->origin_time = t1 + w;

    // Depth squared is the reference's slant distance squared less its horizontal offsets squared.
    // At 6.5 km/s, 2 s of travel gives 169; offsets of 3 and 4 km take away 25, and the root of
    // 144 is 12 km. A negative remainder, possible with inconsistent times, gives depth 0.
    double z2 = squared(tr - w) * v2 - squared(xr - x) - squared(yr - y);
    record->depth = z2 > 0.0 ? static_cast<float>(std::sqrt(z2)) : 0.0F;

    auto count = static_cast<int16_t>(n);
    record->arrivals68 = count;
    record->arrivals70 = count;
    record->arrivals72 = count;
    record->zero74 = 0;
    record->zero76 = 0;

    uint16_t m = pk_duration_count();
    if (m != 0) {
        bool first = true;
        for (const duration_entry* e = pk_first_duration(); e != nullptr; e = pk_next_duration()) {
            double magnitude = std::log10(e->pick.time) * 2.0 + -0.87;
            // The largest magnitude wins: durations of 10 and 100 give 1.13 and 3.13, so 3.13 is
            // kept. The first one replaces the default whatever its value.
            if (first || magnitude > record->magnitude) record->magnitude = static_cast<float>(magnitude);
            first = false;
        }
        record->durations80 = static_cast<int16_t>(m);
        record->durations82 = static_cast<int16_t>(m);
        record->magnitude_flag = 99;
    }

    // Observed minus computed travel time at every station, the reference too,
    // summed in the record's float field.
    record->rms = 0.0F;
    // Uses the stored depth, so a depth set to 0 above also shapes the residuals.
    const double h2 = squared(record->depth);
    int i = 0;
    for (const arrival_entry* e = pk_first_pick(); e != nullptr; e = pk_next_pick(), ++i) {
        const station_entry* s = st_find_by_channel(e->channel);
        double d2 = squared(s->plane_x - x);
        d2 = squared(s->plane_y - y) + d2;
        d2 = h2 + d2;
        if (verbose) std::printf("i, res calc1 = %d, %lf\n", i, d2);
        double r = -(std::sqrt(d2) * reciprocal_velocity);
        if (verbose) std::printf("i, res calc2 = %d, %lf\n", i, r);
        r = (e->relative_time - w) + r;
        if (verbose) std::printf("i, res calc3 = %d, %lf\n", i, r);
        record->rms = static_cast<float>(r * r + record->rms);
        if (verbose) std::printf("i, rms calc1 = %d, %f\n", i, static_cast<double>(record->rms));
    }
    record->rms = static_cast<float>(std::sqrt(static_cast<double>(record->rms / n)));
    if (verbose) std::printf("res_rms = %f\n", static_cast<double>(record->rms));

    free_work(&work);
    return 1;
}

// Evaluated in this order so that the solution is reproducible to the last bit.
double hs_determinant3(const double n[4][4], int a, int b, int c) {
    // Expands along column 0 and reads only columns 0 to 2 of the chosen rows, so the right-hand
    // side enters only when an index is 3.
    const double* r1 = n[a];
    const double* r2 = n[b];
    const double* r3 = n[c];
    return ((r2[1] * r3[2] - r2[2] * r3[1]) * r1[0] + (r2[2] * r1[1] - r2[1] * r1[2]) * r3[0]) -
           (r1[1] * r3[2] - r3[1] * r1[2]) * r2[0];
}

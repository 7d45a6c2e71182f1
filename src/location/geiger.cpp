/*
 * Locates an event from its arrival times by damped, weighted least squares for x, y, depth and
 * origin time, and estimates the errors. gl_locate turns away too few data, then lets iterate move
 * the start to the best fit: build linearises the problem around the current point and misfit_at
 * judges each trial step, both through predicted. While more than six onsets are in use, it refits
 * without each candidate and may drop one per pass. The undamped normal matrix at the final point
 * then gives the covariance, from which the errors and the ellipse follow. The used flags run
 * parallel to the observations throughout.
 */
#include "location/geiger.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace {

constexpr int unknowns = 4;  // x, y, depth, origin time
// Equals -2 ln 0.1, the closed form for 2 degrees of freedom.
constexpr double ellipse_chi_square = 4.605170185988091;  // 90 % with 2 degrees of freedom
// How many degrees of freedom the stated uncertainties count for when gl_locate scales the
// variance.
constexpr double prior_degrees = 8.0;
constexpr int most_iterations = 80;
constexpr double degrees_per_radian = 57.29577951308232;

using vector4 = double[unknowns];
using matrix4 = double[unknowns][unknowns];

// The predicted arrival time and its derivatives by x, y, depth and origin time.
double predicted(const velocity_model& model, const geiger_observation& o, const vector4 h, vector4 row) {
    const double dx = h[0] - o.x;
    const double dy = h[1] - o.y;
    const double d = std::hypot(dx, dy);
    const travel_time t = vm_travel_time(model, o.phase, d, h[2], o.elevation);
    // The slope along the ray path's ground distance is split by direction: with dx = 3 and dy =
    // 4, x gets 0.6 of it and y 0.8. Right above the station there is no direction, and zero
    // avoids dividing by it.
    row[0] = d > 0.0 ? t.dt_ddistance * dx / d : 0.0;
    row[1] = d > 0.0 ? t.dt_ddistance * dy / d : 0.0;
    row[2] = t.dt_ddepth;
    row[3] = 1.0;
    return h[3] + t.time;
}

// An uncertainty of 0.1 weighs 100, one of 0.2 only 25; it must not be zero.
double weight(const geiger_observation& o) { return 1.0 / (o.uncertainty * o.uncertainty); }

// Gauss-Jordan with partial pivoting; false when the matrix is singular.
bool invert(const matrix4 a, matrix4 inverse) {
    // The matrix stands in the left half and the identity in the right; the row operations that
    // turn the left into the identity turn the right into the inverse.
    double work[unknowns][2 * unknowns];
    for (int i = 0; i < unknowns; ++i)
        for (int j = 0; j < unknowns; ++j) {
            work[i][j] = a[i][j];
            work[i][j + unknowns] = i == j ? 1.0 : 0.0;
        }
    double largest = 0.0;
    for (int i = 0; i < unknowns; ++i) largest = std::max(largest, std::fabs(a[i][i]));
    for (int c = 0; c < unknowns; ++c) {
        int pivot = c;
        for (int r = c + 1; r < unknowns; ++r)
            if (std::fabs(work[r][c]) > std::fabs(work[pivot][c])) pivot = r;
        // The pivot is judged against the largest diagonal element, so the test does not depend on
        // the overall scale. The negated form also rejects NaN. On false, inverse is left unset.
        if (!(std::fabs(work[pivot][c]) > 1e-13 * largest)) return false;
        for (int j = 0; j < 2 * unknowns; ++j) std::swap(work[c][j], work[pivot][j]);
        const double scale = 1.0 / work[c][c];
        for (int j = 0; j < 2 * unknowns; ++j) work[c][j] *= scale;
        for (int r = 0; r < unknowns; ++r) {
            if (r == c) continue;
            const double f = work[r][c];
            for (int j = 0; j < 2 * unknowns; ++j) work[r][j] -= f * work[c][j];
        }
    }
    for (int i = 0; i < unknowns; ++i)
        for (int j = 0; j < unknowns; ++j) inverse[i][j] = work[i][j + unknowns];
    return true;
}

// For the step s that best removes the residuals, n s = b: n sums the weighted products of
// derivatives, b those of derivative and residual.
struct normal_equations {
    matrix4 n{};
    vector4 b{};
    double misfit = 0.0;  // sum of weighted squared residuals
};

normal_equations build(const velocity_model& model, const std::vector<geiger_observation>& obs,
                       const std::vector<bool>& used, const vector4 h) {
    normal_equations e;
    for (size_t i = 0; i < obs.size(); ++i) {
        if (!used[i]) continue;
        vector4 row;
        const double r = obs[i].time - predicted(model, obs[i], h, row);
        const double w = weight(obs[i]);
        // A residual of 0.2 with an uncertainty of 0.2 adds 1.
        e.misfit += w * r * r;
        for (int j = 0; j < unknowns; ++j) {
            e.b[j] += w * row[j] * r;
            for (int k = 0; k < unknowns; ++k) e.n[j][k] += w * row[j] * row[k];
        }
    }
    return e;
}

// The same sum as the misfit of build, without the matrix work, for judging trial points.
double misfit_at(const velocity_model& model, const std::vector<geiger_observation>& obs, const std::vector<bool>& used,
                 const vector4 h) {
    double sum = 0.0;
    vector4 row;
    for (size_t i = 0; i < obs.size(); ++i) {
        if (!used[i]) continue;
        const double r = obs[i].time - predicted(model, obs[i], h, row);
        sum += weight(obs[i]) * r * r;
    }
    return sum;
}

// Damped Gauss-Newton steps from h until they stop moving it; whether they did.
bool iterate(const velocity_model& model, const std::vector<geiger_observation>& obs, const std::vector<bool>& used,
             vector4 h, int* iterations) {
    double damping = 1e-2;
    double misfit = misfit_at(model, obs, used, h);
    for (int it = 0; it < most_iterations; ++it) {
        ++*iterations;
        const normal_equations e = build(model, obs, used, h);
        bool accepted = false;
        vector4 moved{};
        // Raises the damping tenfold until a step does not worsen the fit. High damping means
        // short, cautious steps, low damping nearly full Gauss-Newton ones; the value carries over
        // to the next iteration.
        while (!accepted && damping < 1e10) {
            matrix4 a;
            // Damping in proportion to each diagonal element treats lengths and times alike. The
            // 1e-9 keeps an unknown with no influence, such as depth where its derivative is zero,
            // from making the matrix singular.
            for (int j = 0; j < unknowns; ++j)
                for (int k = 0; k < unknowns; ++k) a[j][k] = e.n[j][k] + (j == k ? damping * (e.n[j][j] + 1e-9) : 0.0);
            matrix4 inverse;
            if (!invert(a, inverse)) {
                damping *= 10.0;
                continue;
            }
            vector4 next;
            for (int j = 0; j < unknowns; ++j) {
                double step = 0.0;
                for (int k = 0; k < unknowns; ++k) step += inverse[j][k] * e.b[k];
                next[j] = h[j] + step;
            }
            // Depth may not go above the zero level. The clamp comes before the misfit, so the
            // point judged is the one stored.
            next[2] = std::max(next[2], 0.0);
            const double m = misfit_at(model, obs, used, next);
            // A misfit that is NaN fails this test too and only raises the damping.
            if (m <= misfit) {
                for (int j = 0; j < unknowns; ++j) {
                    // Measured after the clamp: a depth held at zero counts as not moving and does
                    // not prevent convergence.
                    moved[j] = next[j] - h[j];
                    h[j] = next[j];
                }
                misfit = m;
                damping = std::max(damping / 10.0, 1e-9);
                accepted = true;
            } else {
                damping *= 10.0;
            }
        }
        if (!accepted) return true;  // no step lowers the misfit: at its minimum
        if (std::fabs(moved[0]) < 1e-3 && std::fabs(moved[1]) < 1e-3 && std::fabs(moved[2]) < 1e-3 &&
            std::fabs(moved[3]) < 1e-4)
            return true;
    }
    return false;
}

// Takes a copy because nth_element reorders it. An even count gives the upper middle value: 1, 2,
// 3, 4 gives 3.
double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    const size_t middle = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle), values.end());
    return values[middle];
}

// Several phases at one station count once, since they add no new direction.
int count_stations(const std::vector<geiger_observation>& obs, const std::vector<bool>& used) {
    std::set<int> stations;
    for (size_t i = 0; i < obs.size(); ++i)
        if (used[i]) stations.insert(obs[i].station);
    return static_cast<int>(stations.size());
}

}  // namespace

geiger_solution gl_locate(const velocity_model& model, const std::vector<geiger_observation>& observations,
                          const geiger_start& start) {
    geiger_solution s;
    const size_t n = observations.size();
    s.residuals.assign(n, 0.0);
    s.used.assign(n, true);
    // Such data return with located not set, no onset marked as used and all residuals zero.
    if (static_cast<int>(n) < geiger_min_phases || count_stations(observations, s.used) < 3) {
        s.used.assign(n, false);
        return s;
    }
    vector4 h = {start.x, start.y, std::max(start.depth, 0.0), start.origin};
    vector4 row;
    s.converged = iterate(model, observations, s.used, h, &s.iterations);
    // The onset to leave out is the one whose absence lets the others fit best;
    // it goes when its residual from that fit is wild.
    while (static_cast<int>(std::count(s.used.begin(), s.used.end(), true)) > 6) {
        int worst = -1;
        // A removal has to beat the fit with all current onsets, and then the best removal found
        // so far.
        double best_misfit = misfit_at(model, observations, s.used, h);
        vector4 best_h{};
        bool best_converged = false;
        int tried_iterations = 0;
        for (size_t i = 0; i < n; ++i) {
            if (!s.used[i]) continue;
            std::vector<bool> without = s.used;
            without[i] = false;
            if (count_stations(observations, without) < 3) continue;
            // Each trial starts from the current solution and works on its own copy, so a rejected
            // one leaves h alone.
            vector4 trial = {h[0], h[1], h[2], h[3]};
            const bool settled = iterate(model, observations, without, trial, &tried_iterations);
            std::vector<double> spread;
            for (size_t j = 0; j < n; ++j)
                if (without[j]) spread.push_back(std::fabs(observations[j].time - predicted(model, observations[j], trial, row)));
            // 1.4826 times the median absolute residual estimates the standard deviation of normal
            // errors, and a few bad onsets hardly move it.
            const double typical = 1.4826 * median(spread);
            const double r = std::fabs(observations[i].time - predicted(model, observations[i], trial, row));
            const double u = observations[i].uncertainty;
            const double m = misfit_at(model, observations, without, trial);
            // With u = 0.05 and typical = 0.1 the limit is 4 x 0.112 = 0.447. The floor of 0.2
            // protects onsets when the others happen to fit almost exactly.
            if (r > 0.2 && r > 4.0 * std::sqrt(u * u + typical * typical) && m < best_misfit) {
                best_misfit = m;
                worst = static_cast<int>(i);
                std::copy(trial, trial + unknowns, best_h);
                best_converged = settled;
            }
        }
        s.iterations += tried_iterations;
        if (worst < 0) break;
        // One onset goes per pass and the rest are tried again from the new fit; of eight onsets
        // at most two are dropped.
        s.used[static_cast<size_t>(worst)] = false;
        std::copy(best_h, best_h + unknowns, h);
        s.converged = best_converged;
    }
    // Left-out onsets get a residual as well, against the final solution.
    for (size_t i = 0; i < n; ++i) s.residuals[i] = observations[i].time - predicted(model, observations[i], h, row);

    // Built afresh without damping, which would make the errors look too small.
    const normal_equations e = build(model, observations, s.used, h);
    matrix4 covariance;
    if (!invert(e.n, covariance)) {
        // The times do not tell the depth (at the surface every ray leaves
        // level; head waves alone move with it as the origin time does): it is
        // held where the iterations left it, and the rest solved without it.
        matrix4 held;
        std::copy(&e.n[0][0], &e.n[0][0] + unknowns * unknowns, &held[0][0]);
        // Clearing the row and column uncouples depth, and the 1 on the diagonal keeps the matrix
        // invertible without touching the other three unknowns.
        for (int j = 0; j < unknowns; ++j) held[2][j] = held[j][2] = 0.0;
        held[2][2] = 1.0;
        if (!invert(held, covariance)) return s;
        // The 1 was only a placeholder, so a held depth reports an error of 0; depth_held tells
        // this from a well-determined one.
        covariance[2][2] = 0.0;
        s.depth_held = true;
    }
    s.located = true;
    s.x = h[0];
    s.y = h[1];
    s.depth = h[2];
    s.origin = h[3];
    double squares = 0.0;
    std::vector<double> azimuths;
    for (size_t i = 0; i < n; ++i) {
        if (!s.used[i]) continue;
        ++s.phases_used;
        squares += s.residuals[i] * s.residuals[i];
        // Direction from the epicentre to the station, clockwise from north, brought into 0 to
        // 360.
        double azimuth = std::atan2(observations[i].x - s.x, observations[i].y - s.y) * degrees_per_radian;
        azimuths.push_back(azimuth < 0.0 ? azimuth + 360.0 : azimuth);
    }
    s.rms = std::sqrt(squares / s.phases_used);
    s.stations_used = count_stations(observations, s.used);
    std::sort(azimuths.begin(), azimuths.end());
    // Starts with the gap across north: for 10, 100 and 350 it is 20, and the inner gaps of 90 and
    // 250 then raise the result to 250.
    s.gap = 360.0 - (azimuths.back() - azimuths.front());
    for (size_t i = 1; i < azimuths.size(); ++i) s.gap = std::max(s.gap, azimuths[i] - azimuths[i - 1]);

    // Blends the observed scatter with an assumed variance of 1. Ten phases with a misfit of 4
    // give (4 + 8) / (6 + 8) = 0.86; a perfect fit of few phases does not claim zero error.
    const double variance = (e.misfit + prior_degrees) / (s.phases_used - unknowns + prior_degrees);
    const double cxx = variance * covariance[0][0];
    const double cyy = variance * covariance[1][1];
    const double cxy = variance * covariance[0][1];
    s.x_error = std::sqrt(cxx);
    s.y_error = std::sqrt(cyy);
    s.horizontal_error = std::sqrt(cxx + cyy);
    s.depth_error = std::sqrt(variance * covariance[2][2]);
    s.time_error = std::sqrt(variance * covariance[3][3]);
    // The principal variances of the horizontal covariance are mean plus and minus
    // half_difference: cxx = 4, cyy = 1, cxy = 0 give 4 and 1, so half axes of 4.29 and 2.15.
    const double mean = 0.5 * (cxx + cyy);
    const double half_difference = std::sqrt(0.25 * (cxx - cyy) * (cxx - cyy) + cxy * cxy);
    s.ellipse_major = std::sqrt(ellipse_chi_square * (mean + half_difference));
    // Rounding can push a vanishing minor variance just below zero, which the square root would
    // turn into NaN.
    s.ellipse_minor = std::sqrt(ellipse_chi_square * std::max(0.0, mean - half_difference));
    // The major axis (east, north) = (cxy, major variance - cxx), or along x or y when they do not correlate.
    double azimuth = cxy != 0.0 ? std::atan2(cxy, mean + half_difference - cxx) * degrees_per_radian
                                : (cxx >= cyy ? 90.0 : 0.0);
    // An axis has no sense of direction, so -30 and 150 are the same; the result lies from 0 to
    // below 180.
    if (azimuth < 0.0) azimuth += 180.0;
    s.ellipse_azimuth = azimuth >= 180.0 ? azimuth - 180.0 : azimuth;
    return s;
}

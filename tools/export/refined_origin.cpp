/*
 * Picks the onsets of an event again on its recorded samples and locates it from them, in two
 * passes. The first takes its windows from the arrival picks or the recorder's location; the
 * second centres them on times predicted by the first solution, and replaces that solution only
 * when it locates too. Picks and station points are tied by channel index, and stations must be
 * placed in the local plane before picking starts. The magnitude comes last, since it reads the
 * finished origin and its picks.
 */
#include "refined_origin.h"

#include <algorithm>
#include <cmath>

#include "location/geo.h"
#include "location/repicker.h"
#include "platform/atlab/stream_grid.h"

namespace qkexport {

namespace {

// An arrival pick at 100.0 s gives a window from 97.0 to 101.0 s, longer on the early side because
// a trigger tends to follow the true onset.
constexpr double trigger_before = 3.0;   // s of a window before the arrival pick
constexpr double trigger_after = 1.0;
constexpr double predicted_half = 1.5;   // s either side of a P time predicted by the recorder's location
constexpr double refined_half = 1.0;     // ... by the first refined location
constexpr double start_depth = 5.0;
constexpr double degrees_per_radian = 57.29577951308232;

// Kilometres in the plane about reference_, x to the east and y to the north. A channel without
// coordinates keeps zeros that look like a real point, so pick_all() skips it.
struct station_point {
    double x = 0.0;
    double y = 0.0;
    double elevation = 0.0;
};

// A channel's samples, conditioned, in the run that holds a time.
struct conditioned_run {
    double start = 0.0;
    double rate = 0.0;
    std::vector<double> samples;
};

// The run is chosen by t alone, its end excluded, so a window that starts in a gap finds no run
// even when samples follow inside it. Filtering begins at the first sample of the run, not of the
// window, which gives the filter the time before the window to settle.
std::optional<conditioned_run> conditioned(const channel_data& channel, double t) {
    for (const trace_run& run : channel.runs) {
        if (t < run.start || t >= run.end()) continue;
        platform::filter_setting highpass;
        highpass.shape = platform::filter_setting::form::highpass;
        highpass.low = 1.0;
        platform::signal_filter filter(highpass, run.rate);
        conditioned_run out{run.grid_start(), run.rate, {}};
        out.samples.reserve(run.samples.size());
        for (int32_t v : run.samples) out.samples.push_back(filter.step(static_cast<double>(v)));
        return out;
    }
    return std::nullopt;
}

struct hypocentre {
    double x, y, depth, origin;  // origin on the picks' clock
};

class refiner {
public:
    // The mean is taken over channels, so a station with three channels weighs three times.
    // Longitudes need longitude_sum because a plain mean fails at the date line: 179 and -179
    // would give 0. The coordinate conversions count longitude positive to the west, hence the
    // changed signs.
    refiner(const event_data& event, const refine_options& options) : event_(event), options_(options) {
        double latitude_sum = 0.0;
        longitude_sum longitudes{};
        int count = 0;
        for (const channel_data& c : event.channels) {
            if (!has_coordinates(c.station)) continue;
            latitude_sum += c.station.latitude;
            hs_add_longitude(&longitudes, c.station.longitude);
            ++count;
        }
        points_.resize(event.channels.size());
        if (count == 0) return;
        const geo_pair o = hs_geographic_to_geocentric(latitude_sum / count, -hs_mean_longitude(longitudes));
        reference_ = {o.first, o.second};
        placed_ = true;
        for (size_t i = 0; i < event.channels.size(); ++i) {
            const station_rec& s = event.channels[i].station;
            if (!has_coordinates(s)) continue;
            const geo_pair xy = hs_latlon_to_xy(s.latitude, -s.longitude, reference_);
            points_[i] = {xy.first, xy.second, station_elevation(s)};
        }
    }

    refined_origin run() {
        refined_origin result;
        if (!placed_) return result;
        std::optional<hypocentre> recorder;
        if (event_.location) {
            const location_rec& l = *event_.location;
            const geo_pair xy = hs_latlon_to_xy(l.latitude, -l.longitude, reference_);
            recorder = hypocentre{xy.first, xy.second, static_cast<double>(l.depth), l.origin_time};
        }
        std::vector<refined_pick> picks = pick_all(recorder, predicted_half, true);
        geiger_solution first = locate(picks, recorder);
        if (!first.located) return finish(result, picks, first);
        const hypocentre refined{first.x, first.y, first.depth, epoch_ + first.origin};
        // Arrival picks no longer set a window in this pass, and a horizontal channel can now add
        // an S onset beside its P.
        std::vector<refined_pick> again = pick_all(refined, refined_half, false);
        geiger_solution second = locate(again, refined);
        // Each solution is stored with the picks it was made from, because its residuals belong to
        // those picks and no others.
        if (second.located) finish(result, again, second);
        else finish(result, picks, first);
        if (!options_.responses.empty()) result.magnitude = magnitude(result);
        return result;
    }

private:
    // One onset per channel: around its arrival pick when it has one and
    // `by_trigger`, else around the P time predicted from `from`.
    std::vector<refined_pick> pick_all(const std::optional<hypocentre>& from, double half, bool by_trigger) const {
        std::vector<refined_pick> picks;
        for (size_t i = 0; i < event_.channels.size(); ++i) {
            if (!has_coordinates(event_.channels[i].station)) continue;
            const arrival_pick* trigger = nullptr;
            // The loop does not stop at a match, so the last arrival of a channel wins when it has
            // several.
            for (const arrival_pick& a : event_.arrivals)
                if (a.channel_index == static_cast<int>(i)) trigger = &a;
            double from_time = 0.0;
            double to_time = 0.0;
            if (by_trigger && trigger != nullptr) {
                from_time = trigger->pick.time - trigger_before;
                to_time = trigger->pick.time + trigger_after;
            } else if (from) {
                // With an origin at 100.0 s and a travel time of 4.0 s the window runs from 102.5
                // to 105.5 s in the first pass, and from 103.0 to 105.0 s in the second.
                const double p = from->origin + travel(i, *from).time;
                from_time = p - half;
                to_time = p + half;
            } else {
                continue;
            }
            add_onset(i, seismic_phase::p, from_time, to_time, trigger != nullptr, &picks);
            // S on a horizontal channel, once an origin predicts it.
            if (from && !by_trigger && event_.channels[i].station.id.component != 'Z') {
                const double s = from->origin + travel(i, *from, seismic_phase::s).time;
                add_onset(i, seismic_phase::s, s - half, s + half, trigger != nullptr, &picks);
            }
        }
        return picks;
    }

    // Adds nothing when no run holds the start of the window or no onset is found, so the channel
    // takes no part for that phase. The triggered flag tells that the channel has an arrival pick,
    // not that this pick set the window.
    void add_onset(size_t channel, seismic_phase phase, double from_time, double to_time, bool triggered,
                   std::vector<refined_pick>* picks) const {
        const std::optional<conditioned_run> run = conditioned(event_.channels[channel], from_time);
        if (!run) return;
        const std::optional<refined_onset> onset =
            rp_pick_onset(run->samples, run->start, run->rate, from_time, to_time,
                          phase == seismic_phase::p ? rp_min_snr : rp_min_s_snr);
        if (!onset) return;
        refined_pick p;
        p.channel_index = static_cast<int>(channel);
        p.phase = phase;
        p.time = onset->time;
        p.uncertainty = onset->uncertainty;
        p.snr = onset->snr;
        p.triggered = triggered;
        picks->push_back(p);
    }

    // P onsets count here whether or not the location used them. The P velocity is that of the top
    // layer, so the model must have at least one layer.
    local_magnitude magnitude(const refined_origin& origin) const {
        magnitude_source source;
        source.origin_time = origin.origin_time;
        source.latitude = origin.latitude;
        source.longitude = origin.longitude;
        source.depth = origin.depth;
        source.p_velocity = options_.model.layers.front().vp;
        source.onsets.resize(event_.channels.size());
        for (const refined_pick& p : origin.picks)
            if (p.phase == seismic_phase::p) source.onsets[static_cast<size_t>(p.channel_index)] = p.time;
        return measure_local_magnitude(event_, options_.responses, source);
    }

    travel_time travel(size_t channel, const hypocentre& h, seismic_phase phase = seismic_phase::p) const {
        const station_point& s = points_[channel];
        return vm_travel_time(options_.model, phase, std::hypot(s.x - h.x, s.y - h.y), std::max(h.depth, 0.0),
                              s.elevation);
    }

    // Observations keep the order of the picks, which finish() needs to match residuals[i] and
    // used[i] to picks[i].
    geiger_solution locate(const std::vector<refined_pick>& picks, const std::optional<hypocentre>& from) const {
        std::vector<geiger_observation> observations;
        for (const refined_pick& p : picks) {
            const station_point& s = points_[static_cast<size_t>(p.channel_index)];
            observations.push_back({p.channel_index, s.x, s.y, s.elevation, p.phase, p.time - epoch_, p.uncertainty});
        }
        geiger_start start;
        if (from) {
            start = {from->x, from->y, std::max(from->depth, 1.0), from->origin - epoch_};
        } else if (!picks.empty()) {
            const refined_pick& earliest =
                *std::min_element(picks.begin(), picks.end(), [](const refined_pick& a, const refined_pick& b) {
                    return a.time < b.time;
                });
            const station_point& s = points_[static_cast<size_t>(earliest.channel_index)];
            // The origin starts 1 s before the earliest onset, close to the time P needs from 5 km
            // straight below: 0.77 s at 6.5 km/s.
            start = {s.x, s.y, start_depth, earliest.time - epoch_ - 1.0};
        }
        return gl_locate(options_.model, observations, start);
    }

    // Moves the picks into the result, so the caller must not use its vector afterwards. Without a
    // location the position and time keep their defaults.
    refined_origin& finish(refined_origin& result, std::vector<refined_pick>& picks, const geiger_solution& s) {
        result.located = s.located;
        result.converged = s.located && s.converged;
        result.solution = s;
        if (s.located) {
            // The conversion takes north first and west as positive, so x changes sign on the way
            // in and longitude on the way out.
            const geo_pair position = hs_xy_to_latlon(s.y, -s.x, reference_);
            result.latitude = position.first;
            result.longitude = -position.second;
            result.depth = s.depth;
            result.origin_time = epoch_ + s.origin;
            for (size_t i = 0; i < picks.size(); ++i) {
                refined_pick& p = picks[i];
                const station_point& at = points_[static_cast<size_t>(p.channel_index)];
                p.residual = s.residuals[i];
                p.used = s.used[i];
                p.distance = std::hypot(at.x - s.x, at.y - s.y);
                // East before north makes the angle run clockwise from north. A station 10 km due
                // west gives -90, which becomes 270.
                p.azimuth = std::atan2(at.x - s.x, at.y - s.y) * degrees_per_radian;
                if (p.azimuth < 0.0) p.azimuth += 360.0;
            }
        }
        result.picks = std::move(picks);
        return result;
    }

    // Must stay declared before epoch_, whose initialiser reads it, since members are initialised
    // in order of declaration.
    const event_data& event_;
    const refine_options& options_;
    network_origin reference_{};
    bool placed_ = false;
    std::vector<station_point> points_;
    // Times go to the locator relative to the file's first sample, which keeps their digits.
    double epoch_ = event_.first_sample_time().value_or(0.0);
};

}  // namespace

// The no-data number is narrowed to float because the field is one; a value that float cannot hold
// exactly would otherwise not match. An elevation of 250 m gives 0.25 km.
double station_elevation(const station_rec& station) {
    return station.file_field32 == static_cast<float>(no_data_number) ? 0.0
                                                                       : static_cast<double>(station.file_field32) / 1000.0;
}

refined_origin refine_event(const event_data& event, const refine_options& options) {
    return refiner(event, options).run();
}

}  // namespace qkexport

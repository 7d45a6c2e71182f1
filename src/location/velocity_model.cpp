/*
 * Reads a layered velocity model and works out the first arrival between a source and a station.
 * vm_travel_time turns the layers into velocities for the phase, takes the direct ray from
 * direct_wave as the first candidate, then replaces it with a head wave that comes earlier. Both
 * kinds of path use ray_distance and ray_time on the thicknesses from thickness_between. The model
 * must have at least one layer and rising tops, which vm_read_model enforces.
 */
#include "location/velocity_model.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace {

[[noreturn]] void model_fault(const std::string& file_name, int line, const std::string& what) {
    throw std::runtime_error("velocity model " + file_name + ", line " + std::to_string(line) + ": " + what);
}

// The whole word has to be a number: 5.8km leaves a rest and is refused, as are inf, nan and
// values that overflow. strtod does not reset errno, so it is cleared first.
bool parse_number(const std::string& word, double* value) {
    const char* first = word.c_str();
    char* end = nullptr;
    errno = 0;
    *value = std::strtod(first, &end);
    return end != first && *end == '\0' && errno == 0 && std::isfinite(*value);
}

// The thickness of every layer between the depths upper <= lower.
void thickness_between(const velocity_model& model, double upper, double lower, std::vector<double>* thickness) {
    const size_t n = model.layers.size();
    thickness->assign(n, 0.0);
    constexpr double unbounded = std::numeric_limits<double>::infinity();
    // The first layer has no top and the last no bottom here. With tops 0, 4 and 20 the stretch
    // from -1 to 10 gives 5, 6 and 0 km.
    for (size_t i = 0; i < n; ++i) {
        double top = i == 0 ? -unbounded : model.layers[i].top;
        double bottom = i + 1 < n ? model.layers[i + 1].top : unbounded;
        (*thickness)[i] = std::max(0.0, std::min(lower, bottom) - std::max(upper, top));
    }
}

// The layer just below a depth (an interface belongs to the layer it tops),
// and the layer just above it.
size_t layer_below(const velocity_model& model, double depth) {
    size_t i = 0;
    while (i + 1 < model.layers.size() && model.layers[i + 1].top <= depth) ++i;
    return i;
}

// With tops 0, 4 and 20 a depth of 4 gives layer 0 here but layer 1 from layer_below; between
// interfaces the two agree.
size_t layer_above(const velocity_model& model, double depth) {
    size_t i = 0;
    while (i + 1 < model.layers.size() && model.layers[i + 1].top < depth) ++i;
    return i;
}

// Rounding can take the difference just below zero when p is 1 / velocity, hence the clamp.
double vertical_slowness(double velocity, double p) { return std::sqrt(std::max(0.0, 1.0 / (velocity * velocity) - p * p)); }

// The distance a ray of horizontal slowness p covers through the layers.
double ray_distance(const std::vector<double>& thickness, const std::vector<double>& velocity, double p) {
    double x = 0.0;
    for (size_t i = 0; i < thickness.size(); ++i) {
        // A layer the ray does not cross may be too fast for this p, and its root would then be
        // NaN.
        if (thickness[i] == 0.0) continue;
        // By Snell's law p * velocity is the sine of the angle from the vertical; thickness times
        // the tangent is the ground covered.
        double sine = p * velocity[i];
        x += thickness[i] * sine / std::sqrt(1.0 - sine * sine);
    }
    return x;
}

// Written as p * X + the vertical delay, which is stationary in p, so that
// the time is exact to rounding even where p itself is not.
double ray_time(const std::vector<double>& thickness, const std::vector<double>& velocity, double p, double distance) {
    double t = p * distance;
    for (size_t i = 0; i < thickness.size(); ++i) t += thickness[i] * vertical_slowness(velocity[i], p);
    return t;
}

travel_time direct_wave(const velocity_model& model, const std::vector<double>& velocity, double distance,
                        double source_depth, double receiver_depth) {
    const double upper = std::min(source_depth, receiver_depth);
    const double lower = std::max(source_depth, receiver_depth);
    // Between equal depths no layer is crossed: the ray runs level, and the search below would
    // have no thickness to work on.
    if (upper == lower) {
        double v = velocity[layer_below(model, upper)];
        return {distance / v, 1.0 / v, 0.0};
    }
    std::vector<double> thickness;
    thickness_between(model, upper, lower, &thickness);
    // The fastest layer crossed limits p, since its sine may not reach 1; layers outside the path
    // do not count.
    double fastest = 0.0;
    for (size_t i = 0; i < thickness.size(); ++i)
        if (thickness[i] > 0.0) fastest = std::max(fastest, velocity[i]);
    // X grows without bound as p approaches 1 / fastest: bisect for X = distance.
    double low = 0.0;
    double high = 1.0 / fastest;
    if (distance > 0.0) {
        for (int step = 0; step < 200 && low < high; ++step) {
            double middle = 0.5 * (low + high);
            if (middle == low || middle == high) break;
            if (ray_distance(thickness, velocity, middle) < distance)
                low = middle;
            else
                high = middle;
        }
    } else {
        high = 0.0;
    }
    const double p = 0.5 * (low + high);
    const bool upgoing = source_depth > receiver_depth;
    // A source on an interface is left through the layer on the ray's own side, and that layer
    // sets the depth derivative. A deeper source lengthens an upgoing path, so the sign is
    // positive there, and shortens a downgoing one.
    const size_t at_source = upgoing ? layer_above(model, source_depth) : layer_below(model, source_depth);
    const double eta = vertical_slowness(velocity[at_source], p);
    return {ray_time(thickness, velocity, p, distance), p, upgoing ? eta : -eta};
}

}  // namespace

velocity_model vm_halfspace(double vp, double vpvs) {
    velocity_model model;
    model.layers.push_back({0.0, vp});
    model.vpvs = vpvs;
    return model;
}

velocity_model vm_read_model(const std::string& file_name) {
    std::ifstream in(file_name);
    if (!in) throw std::runtime_error("velocity model " + file_name + ": cannot be read");
    velocity_model model;
    // 0 stands for not given yet, as lines count from 1.
    int vpvs_line = 0;
    int line_number = 0;
    std::string line;
    while (std::getline(in, line)) {
        ++line_number;
        line = line.substr(0, line.find('#'));
        std::istringstream words_in(line);
        std::vector<std::string> words;
        for (std::string word; words_in >> word;) words.push_back(word);
        if (words.empty()) continue;
        if (words[0] == "vpvs") {
            if (words.size() != 2) model_fault(file_name, line_number, "expected vpvs RATIO");
            if (vpvs_line != 0)
                model_fault(file_name, line_number, "vpvs is already given on line " + std::to_string(vpvs_line));
            if (!parse_number(words[1], &model.vpvs) || !(model.vpvs > 1.0))
                model_fault(file_name, line_number, "the velocity ratio \"" + words[1] + "\" is not a number greater than 1");
            vpvs_line = line_number;
            continue;
        }
        if (words.size() != 2) model_fault(file_name, line_number, "expected TOP_KM VP_KM_PER_S or vpvs RATIO");
        velocity_layer layer{};
        if (!parse_number(words[0], &layer.top))
            model_fault(file_name, line_number, "the layer top \"" + words[0] + "\" is not a number");
        if (!parse_number(words[1], &layer.vp) || !(layer.vp > 0.0))
            model_fault(file_name, line_number, "the P velocity \"" + words[1] + "\" is not a number greater than 0");
        // thickness_between and the layer searches depend on rising tops; an equal top would make
        // a layer without thickness.
        if (!model.layers.empty() && !(layer.top > model.layers.back().top))
            model_fault(file_name, line_number, "the layer top " + words[0] + " is not below the one before");
        model.layers.push_back(layer);
    }
    if (model.layers.empty()) model_fault(file_name, line_number, "no layer is given");
    return model;
}

travel_time vm_travel_time(const velocity_model& model, seismic_phase phase, double distance, double source_depth,
                           double station_elevation) {
    const size_t n = model.layers.size();
    std::vector<double> velocity(n);
    for (size_t i = 0; i < n; ++i)
        velocity[i] = phase == seismic_phase::p ? model.layers[i].vp : model.layers[i].vp / model.vpvs;
    const double receiver_depth = -station_elevation;
    travel_time first = direct_wave(model, velocity, distance, source_depth, receiver_depth);

    // Head waves along every interface below both ends, beyond their critical distance.
    const double lower = std::max(source_depth, receiver_depth);
    std::vector<double> source_leg;
    std::vector<double> receiver_leg;
    for (size_t k = 1; k < n; ++k) {
        const double interface = model.layers[k].top;
        // An interface above either end cannot be reached by going down from both. One exactly at
        // the lower end is kept.
        if (interface < lower) continue;
        thickness_between(model, source_depth, interface, &source_leg);
        thickness_between(model, receiver_depth, interface, &receiver_leg);
        bool refracts = true;
        for (size_t i = 0; i < k; ++i) {
            // Going down from the source and up to the station, the path may cross a layer twice,
            // so the thicknesses add up. Each layer crossed must be slower than the one
            // refracting, or no ray reaches it at the critical angle.
            source_leg[i] += receiver_leg[i];
            if (source_leg[i] > 0.0 && velocity[i] >= velocity[k]) refracts = false;
        }
        if (!refracts) continue;
        source_leg.resize(k);
        const double p = 1.0 / velocity[k];
        // Two 30 km legs at 6 km/s over 8 km/s give no head wave nearer than about 68 km. At 200
        // km it takes about 31.6 s and beats the direct 33.3 s.
        if (ray_distance(source_leg, velocity, p) > distance) continue;
        const double t = ray_time(source_leg, velocity, p, distance);
        if (t < first.time)
            first = {t, p, -vertical_slowness(velocity[layer_below(model, source_depth)], p)};
    }
    return first;
}

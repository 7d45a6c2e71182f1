#include "location/geo.h"

#include <cmath>

namespace {

// Clarke 1866 ellipsoid and the angle constants, used with exactly these values.
constexpr double equatorial_radius = 6378.2064;
constexpr double polar_radius = 6356.5838;
constexpr double axis_ratio_squared = 0.993231342002709;
constexpr double axis_ratio = 0.9966099246960713;
constexpr double pole_constant = 0.010704639148708589;
constexpr double pi = 3.14159265;
constexpr double two_pi = 6.2831853;
constexpr double half_pi = 1.570796325;
constexpr double degrees_per_radian = 57.29577957855229;
constexpr double radians_per_degree = 0.017453292500000002;
constexpr double pole_band = 0.02;

// Earth radius for distances about an origin of geocentric latitude phi0.
double earth_radius(double phi0) {
    double c = std::cos(phi0);
    double s = std::sin(phi0);
    return 1.0 / std::sqrt(((c * c) / equatorial_radius) / equatorial_radius + ((s * s) / polar_radius) / polar_radius);
}

}  // namespace

double hs_hypot(double a, double b) {
    double p = std::fabs(a);
    double q = std::fabs(b);
    if (p > q) {
        double t = p;
        p = q;
        q = t;
    }
    if (q == 0.0) return 0.0;
    p = p / q;
    return std::sqrt(p * p + 1.0) * q;
}

geo_pair hs_to_polar(double a, double b) {
    if (a == 0.0 && b == 0.0) return {0.0, 0.0};
    return {hs_hypot(a, b), std::atan2(b, a)};
}

geo_pair hs_geographic_to_geocentric(double latitude, double longitude_west) {
    double s = latitude < 0.0 ? -1.0 : 1.0;
    double t = std::fabs(latitude) * pi / 180.0;
    if (half_pi - t >= pole_band) {
        t = std::atan(std::tan(t) * axis_ratio_squared);
    } else {
        // Near a pole the tangent relation is not used. The linear inverse of the
        // pole form of hs_geocentric_to_geographic keeps the pair inverse to each
        // other there and reaches the pole exactly; only a sliver about 0.008
        // degrees wide at the band's edge falls on the tangent side coming back.
        t = t / axis_ratio_squared - pole_constant;
    }
    return {s * t, longitude_west * pi / 180.0};
}

geo_pair hs_geocentric_to_geographic(double latitude, double longitude) {
    double phi;
    if (half_pi - std::fabs(latitude) >= pole_band)
        phi = std::atan(std::tan(latitude) / axis_ratio / axis_ratio);
    else if (latitude >= 0.0)
        phi = axis_ratio_squared * (latitude + pole_constant);
    else
        phi = axis_ratio_squared * (latitude - pole_constant);
    return {phi * degrees_per_radian, longitude / radians_per_degree};
}

geo_pair hs_distance_azimuth(double latitude, double longitude, network_origin origin) {
    double radius = earth_radius(origin.latitude);
    double dlon = origin.longitude - longitude;
    double cos_delta = std::cos(origin.latitude) * std::cos(latitude) * std::cos(dlon) +
                       std::sin(origin.latitude) * std::sin(latitude);
    geo_pair polar = hs_to_polar(std::cos(origin.latitude) * std::sin(latitude) -
                                     std::cos(latitude) * std::sin(origin.latitude) * std::cos(dlon),
                                 std::cos(latitude) * std::sin(dlon));
    double distance = std::atan2(polar.first, cos_delta) * radius;
    double azimuth = polar.second;
    if (azimuth < 0.0)
        azimuth = two_pi + azimuth;
    else if (azimuth >= two_pi)
        azimuth = azimuth - two_pi;
    double degrees = degrees_per_radian * azimuth;
    // A negative angle within rounding of zero becomes a whole turn once the turn
    // is added; the azimuth stays below 360.
    if (degrees >= 360.0) degrees = 0.0;
    return {distance, degrees};
}

geo_pair hs_latlon_to_xy(double latitude, double longitude_west, network_origin origin) {
    geo_pair point = hs_geographic_to_geocentric(latitude, longitude_west);
    geo_pair da = hs_distance_azimuth(point.first, point.second, origin);
    double a = da.second * pi / 180.0;
    return {std::sin(a) * da.first, std::cos(a) * da.first};
}

geo_pair hs_xy_to_latlon(double north, double west, network_origin origin) {
    geo_pair polar = hs_to_polar(north, west);
    double r = polar.first;
    double theta = polar.second;  // from north toward west
    if (theta < 0.0) theta = two_pi + theta;
    double delta = r / earth_radius(origin.latitude);
    double sin_phi =
        std::cos(origin.latitude) * std::sin(delta) * std::cos(theta) + std::sin(origin.latitude) * std::cos(delta);
    geo_pair hl = hs_to_polar(
        std::cos(origin.latitude) * std::cos(delta) - std::sin(origin.latitude) * std::sin(delta) * std::cos(theta),
        std::sin(theta) * std::sin(delta));
    double phi = std::atan2(sin_phi, hl.first);
    double lambda = origin.longitude + hl.second;
    if (std::fabs(lambda) > pi) lambda = lambda >= 0.0 ? lambda - two_pi : lambda + two_pi;
    return hs_geocentric_to_geographic(phi, lambda);
}

void hs_add_longitude(longitude_sum* sum, double longitude) {
    sum->east += std::cos(longitude * radians_per_degree);
    sum->north += std::sin(longitude * radians_per_degree);
}

double hs_mean_longitude(const longitude_sum& sum) { return std::atan2(sum.north, sum.east) * degrees_per_radian; }

/*
 * Checks the conversions between geographic coordinates, geocentric radians and local kilometres
 * around a network origin. Most tests build an origin with origin_at, send a point out and back,
 * and compare it with where it began. The functions under test take longitude positive to the west
 * while the tests think in east longitude, so the helpers flip the sign on the way in and again on
 * the way out. Tolerances are derived from the shortened pi of the geometry rather than picked by
 * hand, and the date line, the poles and zero lengths get cases of their own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "location/geo.h"

namespace {

// The geometry works with pi = 3.14159265, so a whole turn of its own
// (6.2831853) is this much short of a true turn of sin and cos. A round trip
// over an angular distance D therefore comes back turned by D times this, and a
// trip across the date line comes back shifted by this turn difference.
const double turn_shortfall = 2.0 * M_PI - 6.2831853;  // radians
// Works out at roughly 4.1e-7 degrees, some four hundred times the 1e-9 used as the base
// tolerance, which is why longer trips need an allowance.
const double turn_shortfall_degrees = turn_shortfall * 57.29577957855229;

// The pair holds geocentric latitude and west-positive longitude, in the order network_origin
// stores them. Dropping the minus sign would mirror the origin to the other side of Greenwich.
network_origin origin_at(double latitude, double longitude_east) {
    geo_pair o = hs_geographic_to_geocentric(latitude, -longitude_east);
    return {o.first, o.second};
}

// One turn is enough because callers stay within 2 degrees of a valid longitude: 181.5 becomes
// -178.5. Exactly 180 and -180 are left as they are.
double wrap_east(double longitude) {
    if (longitude > 180.0) return longitude - 360.0;
    if (longitude < -180.0) return longitude + 360.0;
    return longitude;
}

struct round_trip {
    double latitude;
    double longitude_east;
    double x;
    double y;
};

// The two conversions order their values differently. hs_latlon_to_xy returns east then north,
// whereas hs_xy_to_latlon expects north then west, hence the swapped pair and the negated x. The
// kilometre offsets are returned too, so that a caller can scale its tolerance with distance.
round_trip there_and_back(double latitude, double longitude_east, network_origin origin) {
    geo_pair xy = hs_latlon_to_xy(latitude, -longitude_east, origin);
    geo_pair back = hs_xy_to_latlon(xy.second, -xy.first, origin);
    return {back.first, -back.second, xy.first, xy.second};
}

TEST(GeoConversions, ReferencePointMapsToOrigin) {
    for (double lat : {-70.0, -12.5, 0.0, 33.1, 61.0})
        for (double lon : {-179.5, -115.6, 0.0, 8.25, 179.9}) {
            network_origin origin = origin_at(lat, lon);
            geo_pair xy = hs_latlon_to_xy(lat, -lon, origin);
            EXPECT_NEAR(xy.first, 0.0, 1e-9) << lat << " " << lon;
            EXPECT_NEAR(xy.second, 0.0, 1e-9) << lat << " " << lon;
        }
}

TEST(GeoConversions, OneDegreeNorthAndEast) {
    for (double lat : {-45.0, 0.0, 33.0, 60.0}) {
        network_origin origin = origin_at(lat, -116.0);
        geo_pair north = hs_latlon_to_xy(lat + 1.0, 116.0, origin);
        EXPECT_NEAR(north.first, 0.0, 1e-9) << lat;
        EXPECT_NEAR(north.second, 111.0, 1.0) << lat;
    }
    // Longitudes are west-positive inside the geometry: a point further east
    // (smaller west longitude) must come out with a positive x.
    network_origin equator = origin_at(0.0, 10.0);
    geo_pair east = hs_latlon_to_xy(0.0, -11.0, equator);
    EXPECT_NEAR(east.first, 111.3, 1.0);
    EXPECT_NEAR(east.second, 0.0, 1e-9);
    geo_pair west = hs_latlon_to_xy(0.0, -9.0, equator);
    EXPECT_NEAR(west.first, -111.3, 1.0);
}

TEST(GeoConversions, RoundTripNearTheOrigin) {
    // Within a few kilometres the turn shortfall is far below 1e-9 degrees.
    for (double lat : {-75.0, -33.3, 0.0, 12.0, 47.5, 80.0})
        for (double lon : {-170.0, -60.25, 0.0, 5.0, 120.0, 179.0})
            for (double dlat : {-0.02, 0.0, 0.013, 0.02})
                for (double dlon : {-0.02, -0.005, 0.0, 0.02}) {
                    network_origin origin = origin_at(lat, lon);
                    round_trip r = there_and_back(lat + dlat, lon + dlon, origin);
                    // A degree of longitude shrinks with the cosine of latitude, so the same error
                    // on the ground is a larger error in degrees. At latitude 80 the tolerance
                    // grows to about 5.8e-9.
                    double scale = std::cos(lat * M_PI / 180.0);
                    EXPECT_NEAR(r.latitude, lat + dlat, 1e-9) << lat << " " << lon << " " << dlat << " " << dlon;
                    EXPECT_NEAR(r.longitude_east, lon + dlon, 1e-9 / scale)
                        << lat << " " << lon << " " << dlat << " " << dlon;
                }
}

TEST(GeoConversions, RoundTripOverAGridIncludingTheDateLine) {
    const std::vector<double> origin_lats = {-80.0, -45.0, -10.0, 0.0, 20.0, 33.0, 70.0, 84.0};
    const std::vector<double> origin_lons = {-179.9, -120.0, -0.5, 0.0, 45.0, 179.5, 180.0};
    for (double lat0 : origin_lats)
        for (double lon0 : origin_lons) {
            network_origin origin = origin_at(lat0, lon0);
            // Steps of 0.5 are exact in binary, so the loops do reach 0.0 and 2.0.
            for (double dlat = -2.0; dlat <= 2.0; dlat += 0.5)
                for (double dlon = -2.0; dlon <= 2.0; dlon += 0.5) {
                    double lat = lat0 + dlat;
                    double lon = wrap_east(lon0 + dlon);
                    round_trip r = there_and_back(lat, lon, origin);
                    // Dividing by 6356, close to the polar and therefore smallest radius of the
                    // Earth, keeps the angle from coming out too small, and the tolerance with it.
                    double distance_rad = hs_hypot(r.x, r.y) / 6356.0;
                    double turned = distance_rad * turn_shortfall_degrees;
                    double scale = std::cos(lat * M_PI / 180.0);
                    // An origin exactly on the date line counts as crossing, since its neighbours
                    // on one side carry the opposite sign.
                    bool crossed = std::fabs(lon0 + dlon) > 180.0 || std::fabs(lon0) == 180.0;
                    double lat_tolerance = 1e-9 + turned;
                    double lon_tolerance = (1e-9 + turned) / scale + (crossed ? turn_shortfall_degrees : 0.0);

                    EXPECT_NEAR(r.latitude, lat, lat_tolerance) << lat0 << " " << lon0 << " " << dlat << " " << dlon;
                    // Compares around the circle: 180 returned for -180 differs by 360 and reduces
                    // to 0.
                    double dl = r.longitude_east - lon;
                    if (dl > 180.0) dl -= 360.0;
                    if (dl < -180.0) dl += 360.0;
                    EXPECT_NEAR(dl, 0.0, lon_tolerance) << lat0 << " " << lon0 << " " << dlat << " " << dlon;
                    EXPECT_GE(r.longitude_east, -180.0);
                    EXPECT_LE(r.longitude_east, 180.0);
                }
        }
}

TEST(GeoConversions, DateLineTripWrapsBackIntoRange) {
    // From 179.5 E to 0.8 degrees further east: the result lies at -179.7, not 180.3.
    network_origin origin = origin_at(10.0, 179.5);
    round_trip r = there_and_back(10.0, -179.7, origin);
    // The trip spans 0.8 degrees of longitude. At latitude 10 the true arc is slightly shorter, so
    // this bounds the turn from above.
    double turned = (0.8 * M_PI / 180.0) * turn_shortfall_degrees;
    EXPECT_NEAR(r.longitude_east, -179.7, 1e-9 + turned + turn_shortfall_degrees);
    EXPECT_NEAR(r.latitude, 10.0, 1e-9 + turned);
    EXPECT_GT(r.x, 0.0);  // east of the origin
}

TEST(GeoConversions, LatitudeConversionsInvertEachOtherIncludingThePoles) {
    // 0.125 is exact in binary, so the loop lands on -90, 0 and 90 themselves.
    for (double lat = -90.0; lat <= 90.0; lat += 0.125) {
        geo_pair g = hs_geographic_to_geocentric(lat, 12.5);
        geo_pair back = hs_geocentric_to_geographic(g.first, g.second);
        EXPECT_NEAR(back.first, lat, 1e-9) << lat;
        EXPECT_NEAR(back.second, 12.5, 1e-12);
    }
    // Inside the pole band, where the linear forms are used both ways.
    for (double lat : {88.9, 89.2, 89.5, 89.99, 90.0}) {
        for (double sign : {1.0, -1.0}) {
            geo_pair g = hs_geographic_to_geocentric(sign * lat, 0.0);
            EXPECT_NEAR(hs_geocentric_to_geographic(g.first, 0.0).first, sign * lat, 1e-9) << sign * lat;
            EXPECT_LE(std::fabs(g.first), 1.570796325 + 1e-12);
        }
    }
    // The pole maps to half of 3.14159265, not to the true half of pi, which is about 1.8e-9
    // larger and would fail this tolerance.
    EXPECT_NEAR(hs_geographic_to_geocentric(90.0, 0.0).first, 1.570796325, 1e-12);
    EXPECT_NEAR(hs_geographic_to_geocentric(-90.0, 0.0).first, -1.570796325, 1e-12);
    EXPECT_NEAR(hs_geocentric_to_geographic(1.570796325, 0.0).first, 90.0, 1e-9);
    // Away from the poles geocentric latitude is smaller than geographic.
    EXPECT_LT(hs_geographic_to_geocentric(45.0, 0.0).first, 45.0 * 3.14159265 / 180.0);
    EXPECT_EQ(hs_geographic_to_geocentric(0.0, 0.0).first, 0.0);
}

TEST(GeoConversions, HypotAndPolarAtZeroAndExtremes) {
    EXPECT_EQ(hs_hypot(0.0, 0.0), 0.0);
    EXPECT_DOUBLE_EQ(hs_hypot(3.0, -4.0), 5.0);
    EXPECT_DOUBLE_EQ(hs_hypot(-4.0, 3.0), 5.0);
    // Squaring 1e300 overflows and squaring 1e-300 underflows to zero, so a plain square root of
    // the sum of squares would fail both of these lines.
    EXPECT_DOUBLE_EQ(hs_hypot(1e300, 1e300), std::sqrt(2.0) * 1e300);
    EXPECT_DOUBLE_EQ(hs_hypot(1e-300, 0.0), 1e-300);

    // atan2 tells signed zeros apart and gives pi for a negative zero x. The angle has to be 0 for
    // the four combinations.
    for (auto [a, b] : {std::pair{0.0, 0.0}, std::pair{-0.0, 0.0}, std::pair{0.0, -0.0}, std::pair{-0.0, -0.0}}) {
        geo_pair p = hs_to_polar(a, b);
        EXPECT_EQ(p.first, 0.0);
        EXPECT_EQ(p.second, 0.0);
    }
    geo_pair p = hs_to_polar(-1.0, 1.0);
    EXPECT_DOUBLE_EQ(p.first, std::sqrt(2.0));
    EXPECT_DOUBLE_EQ(p.second, 3.0 * M_PI / 4.0);
}

TEST(GeoConversions, AzimuthRunsClockwiseFromNorthWithinAFullTurn) {
    network_origin origin = origin_at(33.0, -115.5);
    for (double bearing = 0.0; bearing < 360.0; bearing += 7.5) {
        double a = bearing * M_PI / 180.0;
        double north = 40.0 * std::cos(a);
        double east = 40.0 * std::sin(a);
        geo_pair ll = hs_xy_to_latlon(north, -east, origin);
        geo_pair point = hs_geographic_to_geocentric(ll.first, ll.second);
        geo_pair da = hs_distance_azimuth(point.first, point.second, origin);
        EXPECT_GE(da.second, 0.0) << bearing;
        EXPECT_LT(da.second, 360.0) << bearing;
        // Folds the difference into -180 to 180, so a bearing of 0 that returns as 359.9999999
        // counts as -1e-7 and not as nearly 360.
        double diff = std::fmod(da.second - bearing + 540.0, 360.0) - 180.0;
        EXPECT_NEAR(diff, 0.0, 1e-6) << bearing;
        EXPECT_NEAR(da.first, 40.0, 1e-6) << bearing;
    }
    // An angle a hair below zero must not come out as 360.
    network_origin zero{0.5, 0.0};
    // The point lies 1e-17 radians to the west, which gives a tiny negative angle. Adding 360 to
    // it rounds to exactly 360 in a double, outside the half-open range.
    geo_pair hair = hs_distance_azimuth(0.6, 1e-17, zero);
    EXPECT_GE(hair.second, 0.0);
    EXPECT_LT(hair.second, 360.0);
    geo_pair south = hs_distance_azimuth(0.4, 0.0, zero);
    EXPECT_NEAR(south.second, 180.0, 1e-6);
}

}  // namespace

#pragma once
// Conversions between latitude/longitude and the flat local coordinates in
// kilometres about the network reference point. Angles in radians unless
// stated; longitudes west-positive.

struct geo_pair {
    double first;
    double second;
};

// Geocentric latitude and west-positive longitude, in radians.
struct network_origin {
    double latitude;
    double longitude;
};

double hs_hypot(double a, double b);
geo_pair hs_to_polar(double a, double b);                                     // (length, angle)
geo_pair hs_geographic_to_geocentric(double latitude, double longitude_west);  // degrees in
geo_pair hs_geocentric_to_geographic(double latitude, double longitude);      // degrees out
geo_pair hs_distance_azimuth(double latitude, double longitude, network_origin origin);  // (km, degrees)
geo_pair hs_latlon_to_xy(double latitude, double longitude_west, network_origin origin);  // (x east, y north)
geo_pair hs_xy_to_latlon(double north, double west, network_origin origin);  // (lat, lon west) degrees

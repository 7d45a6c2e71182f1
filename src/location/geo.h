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

// Longitudes summed as directions, for the mean position of a network: one
// across +-180 degrees then has its mean among its stations, not on the far
// side of the earth.
struct longitude_sum {
    double east;   // of the cosines
    double north;  // of the sines
};

double hs_hypot(double a, double b);
geo_pair hs_to_polar(double a, double b);                                     // (length, angle)
geo_pair hs_geographic_to_geocentric(double latitude, double longitude_west);  // degrees in
geo_pair hs_geocentric_to_geographic(double latitude, double longitude);      // degrees out
geo_pair hs_distance_azimuth(double latitude, double longitude, network_origin origin);  // (km, degrees)
geo_pair hs_latlon_to_xy(double latitude, double longitude_west, network_origin origin);  // (x east, y north)
geo_pair hs_xy_to_latlon(double north, double west, network_origin origin);  // (lat, lon west) degrees
void hs_add_longitude(longitude_sum* sum, double longitude);  // degrees
double hs_mean_longitude(const longitude_sum& sum);           // degrees, -180..180

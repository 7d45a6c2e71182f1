/*
 * Formats located events as fixed-column text. The first function writes the newest history entry
 * straight to a stream, while the second returns its line as a string built from values the caller
 * passes in. Both borrow a heap-allocated time text and free it after formatting, and both turn
 * signed coordinates into an absolute value and a hemisphere letter.
 */
#include "location/listing.h"

#include <cmath>
#include <cstdlib>

#include "foundation/time_utils.h"
#include "location/locator.h"
#include "platform/dos/heap.h"

void l_print_location(FILE* stream) {
    const location_entry* entry = l_latest_location();
    // Null also follows a failed attempt or a cleared flag, even while older locations remain in
    // the history.
    if (entry == nullptr) {
        std::fputs("\n*** Unable to locate event ***\n", stream);
        return;
    }
    const location_rec& r = entry->record;
    std::fputs("DATE        ORIGIN        LAT       LONG       DEPTH   MAG  NO RMS  ERH  ERZ QM\n", stream);
    char* t = u_build_timeline(r.origin_time, 2);
    double latitude = r.latitude;
    double longitude = r.longitude;
    // Longitude is east-positive here, so -115.625 prints as "115.625 W".
    std::fprintf(stream, "%s  %6.3lf %c  %7.3lf %c  %7.2lf ", t, std::fabs(latitude), latitude < 0.0 ? 'S' : 'N',
                 std::fabs(longitude), longitude < 0.0 ? 'W' : 'E', static_cast<double>(r.depth));
    // The magnitude is absent when it still holds the record's no-data value.
    if (static_cast<double>(r.magnitude) == std::atof("-32767."))
        std::fputs("    ", stream);
    else
        std::fprintf(stream, "%4.1f", static_cast<double>(r.magnitude));
    std::fprintf(stream, "%2d %4.1f\n", r.arrivals68, static_cast<double>(r.rms));
    heap_free(t);
}

std::string l_refined_listing(epoch_time origin_time, double latitude, double longitude, const geiger_solution& s,
                              std::optional<double> magnitude) {
    char* t = u_build_timeline(origin_time, 2);
    // Six blanks match the width of "ML%4.1f" (2.3 gives "ML 2.3"), so the later columns stay
    // aligned without a magnitude.
    char ml[16] = "      ";
    if (magnitude) std::snprintf(ml, sizeof ml, "ML%4.1f", *magnitude);
    char line[256];
    std::snprintf(line, sizeof line,
                  "REFINED %s  %6.3lf %c  %7.3lf %c  %7.2lf %s%3d %4.2f %4.1f %4.1f ELLIPSE %.1f %.1f %.0f GAP %3.0f "
                  "STATIONS %d%s\n",
                  t, std::fabs(latitude), latitude < 0.0 ? 'S' : 'N', std::fabs(longitude), longitude < 0.0 ? 'W' : 'E',
                  s.depth, ml, s.phases_used, s.rms, s.horizontal_error, s.depth_error, s.ellipse_major,
                  s.ellipse_minor, s.ellipse_azimuth, s.gap, s.stations_used, s.converged ? "" : " NOT CONVERGED");
    heap_free(t);
    return line;
}

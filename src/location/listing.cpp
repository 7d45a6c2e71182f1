#include "location/listing.h"

#include <cmath>
#include <cstdlib>

#include "foundation/time_utils.h"
#include "location/locator.h"
#include "platform/dos/heap.h"

void l_print_location(FILE* stream) {
    const location_entry* entry = l_latest_location();
    if (entry == nullptr) {
        std::fputs("\n*** Unable to locate event ***\n", stream);
        return;
    }
    const location_rec& r = entry->record;
    std::fputs("DATE        ORIGIN        LAT       LONG       DEPTH   MAG  NO RMS  ERH  ERZ QM\n", stream);
    char* t = u_build_timeline(r.origin_time, 2);
    double latitude = r.latitude;
    double longitude = r.longitude;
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

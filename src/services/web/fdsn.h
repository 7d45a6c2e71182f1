#pragma once
// The FDSN web services, built from the files the recorder wrote (the index
// of recordings.h): fdsnws-event 1.2 (QuakeML or text), fdsnws-station 1.1
// (StationXML 1.2 or text), fdsnws-dataselect 1.1 (miniSEED). Each takes the
// parameters of its standard that apply to a recorder; any other parameter,
// and any value out of its type or range, is refused with a 400 that names
// it. A query that matches nothing gives 204, or 404 with nodata=404.
#include <string>

#include "quakeml_export.h"
#include "services/web/fdsn_query.h"
#include "services/web/recordings.h"
#include "services/web/refined_cache.h"
#include "services/web/server.h"

namespace web {

// Located events only: an event without a location has no origin to select by.
// With refining on (quakeml.refine), the refined origins come from `refined`.
http_response event_query(const http_request& request, const recordings_view& view,
                          const qkexport::quakeml_options& quakeml, refined_cache& refined);
http_response station_query(const http_request& request, const recordings_view& view);
// GET with the parameters in the query, POST with them in the body.
http_response dataselect_query(const http_request& request, const recordings_view& view);

// What each query takes, for the checks and the WADL (dataselect: without
// the selection for the header lines of a POST body).
std::vector<known_parameter> event_parameters();
std::vector<known_parameter> station_parameters();
std::vector<known_parameter> dataselect_parameters(bool with_selection);

// "event", "station" or "dataselect": the version text and the WADL.
http_response service_version(const std::string& service);
http_response service_wadl(const std::string& service);

// Samples a dataselect answer may hold at most (413 beyond).
constexpr size_t max_dataselect_samples = 10'000'000;

}  // namespace web

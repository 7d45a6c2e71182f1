// The version and WADL methods of the three services; the WADL lists what
// each query takes, from the same tables its checks use.
#include "services/web/fdsn.h"

namespace web {

namespace {

// Any name other than "event" gets 1.1.0, so a mistyped service is not noticed here.
std::string version_of(const std::string& service) { return service == "event" ? "1.2.0" : "1.1.0"; }

// Lists long names only; aliases work in queries but are not announced. Every parameter is typed
// as a string, since the tables hold no types. Names and media type go in unescaped and must be
// free of XML special characters.
std::string query_resource(const std::vector<known_parameter>& known, const std::string& method,
                           const std::string& media) {
    std::string out = "<method name=\"" + method + "\"><request>\n";
    for (const known_parameter& p : known)
        out += "<param name=\"" + std::string(p.name) + "\" style=\"query\" type=\"xs:string\"/>\n";
    out += "</request><response status=\"200\"><representation mediaType=\"" + media +
           "\"/></response><response status=\"204 400 401 403 404 413 414 500\"/></method>\n";
    return out;
}

}  // namespace

// The body is the bare number and a newline, with the content type left at its default.
http_response service_version(const std::string& service) {
    http_response r;
    r.body = version_of(service) + "\n";
    return r;
}

// A name that is neither "event" nor "station" is described as dataselect, and the name goes into
// the base path unescaped, so the caller has to pass a known service.
http_response service_wadl(const std::string& service) {
    std::string queries;
    if (service == "event") {
        queries = query_resource(event_parameters(), "GET", "application/xml");
    } else if (service == "station") {
        queries = query_resource(station_parameters(), "GET", "application/xml");
    } else {
        // GET and POST are listed as two methods because their parameter tables are fetched
        // separately.
        queries = query_resource(dataselect_parameters(true), "GET", "application/vnd.fdsn.mseed") +
                  query_resource(dataselect_parameters(false), "POST", "application/vnd.fdsn.mseed");
    }
    http_response r;
    r.content_type = "application/xml";
    r.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<application xmlns=\"http://wadl.dev.java.net/2009/02\" "
             "xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">\n<resources base=\"/fdsnws/" +
             service + "/1/\">\n<resource path=\"query\">\n" + queries +
             "</resource>\n<resource path=\"version\"><method name=\"GET\"><response><representation "
             "mediaType=\"text/plain\"/></response></method></resource>\n<resource path=\"application.wadl\">"
             "<method name=\"GET\"><response><representation mediaType=\"application/xml\"/></response></method>"
             "</resource>\n</resources>\n</application>\n";
    return r;
}

}  // namespace web

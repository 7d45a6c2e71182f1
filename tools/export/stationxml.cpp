/*
 * Reads channel responses from a StationXML file and evaluates them as counts per m/s at a given
 * frequency. The element tree is walked from network to station to channel, with the codes handed
 * down, and each channel that states a sensitivity becomes one channel_response. Calls into
 * libxml2 go through one shared table of function pointers, which must be checked for a failed
 * load before its first use. Evaluation needs only the stored numbers, not the document or the
 * library.
 */
#include "stationxml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "event_data.h"
#include "platform/loaded_library.h"

namespace qkexport {

namespace {

// libxml2 is loaded when the first StationXML file is read, not when the
// program starts: with the Unicode library it brings, it would add about a
// megabyte to the resident memory of every recorder, most of which read none.
struct libxml {
    decltype(&xmlReadFile) read_file = nullptr;
    decltype(&xmlFreeDoc) free_doc = nullptr;
    decltype(&xmlDocGetRootElement) root_element = nullptr;
    decltype(&xmlNodeGetContent) node_content = nullptr;
    decltype(&xmlGetProp) property = nullptr;
    xmlFreeFunc* free = nullptr;  // the library's own deallocator, a variable of it
    std::string missing;          // why it could not be loaded; empty when it was
};

// Loaded once; the outputs' threads may ask at once, and the library's
// globals are set up before any of them parses.
const libxml& library() {
    // A local static is initialised once even when several threads arrive together; the others
    // wait for it. A failed load is kept as well, so later calls report the same reason and do not
    // try again.
    static const libxml loaded = [] {
        libxml l;
        platform::loaded_library library("libxml2.so.2");
        decltype(&xmlInitParser) initialise = nullptr;
        library.take(initialise, "xmlInitParser");
        library.take(l.read_file, "xmlReadFile");
        library.take(l.free_doc, "xmlFreeDoc");
        library.take(l.root_element, "xmlDocGetRootElement");
        library.take(l.node_content, "xmlNodeGetContent");
        library.take(l.property, "xmlGetProp");
        library.take(l.free, "xmlFree");
        l.missing = library.missing();
        // With a symbol missing, initialise may still be null, so it is called only after a
        // complete load.
        if (l.missing.empty()) initialise();
        return l;
    }();
    return loaded;
}

struct reader {
    std::string path;

    [[noreturn]] void fail(const std::string& what) const { throw export_error("StationXML " + path + ": " + what); }

    // The type is tested first because text and comments are nodes too. The name is compared
    // without its namespace, so a prefixed element matches as well.
    static bool is(const xmlNode* node, const char* name) {
        return node->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
    }

    static const xmlNode* child(const xmlNode* node, const char* name) {
        for (const xmlNode* c = node->children; c != nullptr; c = c->next)
            if (is(c, name)) return c;
        return nullptr;
    }

    // A null node gives an empty string, so the result of child() can be passed straight in. The
    // library allocates the content, so its own deallocator must release it. Only the ends are
    // trimmed: " 1.5 " becomes "1.5".
    static std::string text(const xmlNode* node) {
        std::string out;
        if (node == nullptr) return out;
        xmlChar* content = library().node_content(node);
        if (content != nullptr) {
            out = reinterpret_cast<const char*>(content);
            (*library().free)(content);
        }
        const size_t first = out.find_first_not_of(" \t\r\n");
        const size_t last = out.find_last_not_of(" \t\r\n");
        return first == std::string::npos ? "" : out.substr(first, last - first + 1);
    }

    static std::string attribute(const xmlNode* node, const char* name) {
        xmlChar* value = library().property(node, reinterpret_cast<const xmlChar*>(name));
        if (value == nullptr) return "";
        std::string out = reinterpret_cast<const char*>(value);
        (*library().free)(value);
        return out;
    }

    // The whole text must be a number: "1.5 Hz" stops at the space, "1e400" overflows and sets
    // errno, and "inf" parses but is not finite. A missing element reads as empty text and fails
    // too.
    double number(const xmlNode* node, const std::string& what) const {
        const std::string t = text(node);
        char* end = nullptr;
        errno = 0;
        const double v = std::strtod(t.c_str(), &end);
        if (t.empty() || *end != '\0' || errno != 0 || !std::isfinite(v)) fail(what + " \"" + t + "\" is not a number");
        return v;
    }

    // Returns how many times displacement is differentiated to give the input: "m/s**2" is raised
    // to capitals and gives 2.
    int derivative(const xmlNode* units, const std::string& where) const {
        std::string name = text(child(units, "Name"));
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (name == "M") return 0;
        if (name == "M/S") return 1;
        if (name == "M/S**2" || name == "M/S2" || name == "M/S/S") return 2;
        fail(where + ": input units \"" + name + "\" are not M, M/S or M/S**2");
    }

    // Another transfer function type leaves has_poles_zeros false, so channel() goes on to the
    // next stage. The normalisation factor is not read, because velocity_response() scales the
    // shape itself.
    void poles_zeros(const xmlNode* pz, channel_response& r, const std::string& where) const {
        const std::string type = text(child(pz, "PzTransferFunctionType"));
        if (type != "LAPLACE (RADIANS/SECOND)" && type != "LAPLACE (HERTZ)") return;
        r.has_poles_zeros = true;
        r.hertz = type == "LAPLACE (HERTZ)";
        for (const xmlNode* c = pz->children; c != nullptr; c = c->next) {
            if (!is(c, "Zero") && !is(c, "Pole")) continue;
            const std::complex<double> value(number(child(c, "Real"), where + " real part"),
                                             number(child(c, "Imaginary"), where + " imaginary part"));
            (is(c, "Zero") ? r.zeros : r.poles).push_back(value);
        }
    }

    // A channel without a response or an overall sensitivity is left out silently, while a bad
    // number in one rejects the whole file. The first stage with usable poles and zeros gives the
    // shape; later ones are not read.
    void channel(const xmlNode* node, const std::string& network, const std::string& station,
                 std::vector<channel_response>& out) const {
        channel_response r;
        r.network = network;
        r.station = station;
        r.channel = attribute(node, "code");
        r.location = attribute(node, "locationCode");
        const std::string where = network + "." + station + "." + r.location + "." + r.channel;
        const xmlNode* response = child(node, "Response");
        const xmlNode* sensitivity = response ? child(response, "InstrumentSensitivity") : nullptr;
        if (sensitivity == nullptr) return;
        r.sensitivity = number(child(sensitivity, "Value"), where + " sensitivity");
        r.sensitivity_frequency = number(child(sensitivity, "Frequency"), where + " sensitivity frequency");
        r.input_derivative = derivative(child(sensitivity, "InputUnits"), where);
        // Zeros at the origin make the shape 0 at 0 Hz, and velocity_response() divides by the
        // shape at this frequency.
        if (!(r.sensitivity > 0.0) || !(r.sensitivity_frequency > 0.0))
            fail(where + ": the sensitivity and its frequency must be greater than 0");
        for (const xmlNode* stage = response->children; stage != nullptr && !r.has_poles_zeros; stage = stage->next)
            if (is(stage, "Stage"))
                if (const xmlNode* pz = child(stage, "PolesZeros")) poles_zeros(pz, r, where);
        out.push_back(std::move(r));
    }
};

// The shape of a response: A(s) = prod(s - z) / prod(s - p).
std::complex<double> shape(const channel_response& r, double frequency) {
    // Poles and zeros in hertz need s = i f, those in radians per second s = i 2 pi f: at 1 Hz, i
    // or about 6.28 i.
    const std::complex<double> s(0.0, r.hertz ? frequency : 2.0 * M_PI * frequency);
    std::complex<double> h(1.0, 0.0);
    for (const auto& z : r.zeros) h *= s - z;
    for (const auto& p : r.poles) h /= s - p;
    return h;
}

}  // namespace

std::complex<double> channel_response::velocity_response(double frequency) const {
    std::complex<double> h = sensitivity;
    // Dividing by the magnitude alone makes the gain equal the sensitivity at its stated frequency
    // and keeps the phase of the shape. Without poles and zeros the response is flat.
    if (has_poles_zeros) h *= shape(*this, frequency) / std::abs(shape(*this, sensitivity_frequency));
    // Counts per m are counts per m/s over i omega; counts per m/s^2, times it.
    const std::complex<double> i_omega(0.0, 2.0 * M_PI * frequency);
    // At 1 Hz a sensitivity of 400 counts per m becomes about 63.7 counts per m/s in magnitude.
    // The frequency must not be 0 here.
    if (input_derivative == 0) h /= i_omega;
    if (input_derivative == 2) h *= i_omega;
    return h;
}

std::vector<channel_response> read_stationxml(const std::string& path) {
    const reader r{path};
    const libxml& xml = library();
    if (!xml.missing.empty()) r.fail("cannot be read: " + xml.missing);
    // The owner frees the tree also when a later check throws. The flags forbid network access and
    // silence the library's own messages, so the exception is the only report.
    std::unique_ptr<xmlDoc, void (*)(xmlDoc*)> document(
        xml.read_file(path.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING), xml.free_doc);
    if (!document) r.fail("cannot be read as XML");
    const xmlNode* root = xml.root_element(document.get());
    if (root == nullptr || !reader::is(root, "FDSNStationXML")) r.fail("is not FDSNStationXML");
    std::vector<channel_response> out;
    for (const xmlNode* n = root->children; n != nullptr; n = n->next) {
        if (!reader::is(n, "Network")) continue;
        const std::string network = reader::attribute(n, "code");
        for (const xmlNode* s = n->children; s != nullptr; s = s->next) {
            if (!reader::is(s, "Station")) continue;
            const std::string station = reader::attribute(s, "code");
            // Repeated entries for one channel are all kept, in document order.
            for (const xmlNode* c = s->children; c != nullptr; c = c->next)
                if (reader::is(c, "Channel")) r.channel(c, network, station, out);
        }
    }
    return out;
}

}  // namespace qkexport

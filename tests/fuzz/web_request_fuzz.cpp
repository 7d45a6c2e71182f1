// What the web server takes from a request: its path, its query string and a
// dataselect POST body (the input's first line, its second, the rest), then
// the query's parameters checked as each FDSN service checks them. A refusal
// is a request error with an HTTP status of the client's faults; what passes
// is a path of served names only and parameters without control characters.
#include <cctype>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "services/web/fdsn.h"
#include "services/web/fdsn_query.h"
#include "services/web/request.h"

namespace {

void require_client_fault(const web::request_error& e) {
    const int s = e.status();
    fuzz::require(s == 400 || s == 413 || s == 414, "a request error of status " + std::to_string(s));
    fuzz::require(*e.what() != '\0', "a request error that says nothing");
}

void check_path(const std::string& path) {
    std::string checked;
    try {
        checked = web::check_path(path);
    } catch (const web::request_error& e) {
        require_client_fault(e);
        return;
    }
    fuzz::require(checked == path, "a path that changed in the check");
    fuzz::require(checked.find("//") == std::string::npos && checked.find("/./") == std::string::npos &&
                      checked.find("/../") == std::string::npos && (checked.size() < 3 || checked.substr(checked.size() - 3) != "/.."),
                  "a path with an empty, . or .. part passed: " + checked);
    for (char c : checked)
        fuzz::require(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~',
                      "a path with a character no served name has passed: " + checked);
}

void check_parameters(const std::vector<web::parameter>& parameters) {
    for (const web::parameter& p : parameters) {
        fuzz::require(!p.name.empty(), "a parameter without a name");
        for (char c : p.name + p.value)
            fuzz::require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f, "a parameter with a control character");
    }
    // Every service judges every value it takes; a refusal names the parameter.
    for (const auto& known : {web::event_parameters(), web::station_parameters(), web::dataselect_parameters(true)}) {
        try {
            const web::fdsn_query query(parameters, known);
            for (const web::known_parameter& k : known) {
                query.time(k.name);
                query.number(k.name, -90, 90);
                query.integer(k.name, 1, 1000);
                query.boolean(k.name);
                const auto codes = query.codes(k.name);
                web::code_matches(codes, "EHZ");
            }
        } catch (const web::request_error& e) {
            require_client_fault(e);
            fuzz::require(std::string(e.what()).rfind("parameter ", 0) == 0, std::string("a refusal that names no parameter: ") + e.what());
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t first = input.find('\n');
    const size_t second = first == std::string::npos ? std::string::npos : input.find('\n', first + 1);
    check_path(input.substr(0, first));
    if (first == std::string::npos) return 0;
    try {
        check_parameters(web::parse_query(input.substr(first + 1, second - first - 1)));
    } catch (const web::request_error& e) {
        require_client_fault(e);
    }
    if (second == std::string::npos) return 0;
    try {
        const web::post_body body = web::parse_post_body(input.substr(second + 1));
        check_parameters(body.parameters);
        for (const web::selection_line& line : body.selections)
            fuzz::require(!line.network.empty() && !line.end.empty(), "a selection with an empty field");
    } catch (const web::request_error& e) {
        require_client_fault(e);
    }
    return 0;
}

#pragma once
// The web pages and FDSN services over a set of recordings, on a server of
// their own threads: in the recorder (group [web] of the platform settings,
// a consumer of the publish point) and in quakrec-web DIR.
//
// A server that would listen beyond the loopback needs an access token (a
// file whose first line is the token, 16 to 256 printable characters without
// blanks or ';'); without it, or when the address cannot be listened on, the
// start stops with a message that names the setting.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "outputs/publish.h"
#include "platform/settings/settings.h"
#include "services/web/recordings.h"
#include "services/web/server.h"
#include "services/web/site.h"

namespace web {

struct service_options {
    server_options server;
    recording_places places;
    std::string log_directory = ".";
    bool live = false;  // a recorder in this process shares its screen
    qkexport::quakeml_options quakeml;
};

class web_service {
public:
    explicit web_service(const service_options& options);
    recordings& index() { return index_; }
    site& pages() { return site_; }
    uint16_t port() const { return server_.port(); }

private:
    recordings index_;
    site site_;
    http_server server_;
};

// The token of an access file; throws std::runtime_error saying what is wrong.
std::string read_access_token(const std::string& file);

// The server options of a listen address and an access file; throws
// std::runtime_error naming the setting (listen_name, access_name: how the
// caller calls them) when an address beyond the loopback has no access file,
// or the file holds no token.
server_options server_options_of(const std::string& host, uint16_t port, const std::string& access,
                                 const std::string& listen_name, const std::string& access_name);

// The refine options of a recorder for its P velocity, nullopt when refining
// is off or its model or responses cannot be read.
using refine_source = std::function<std::optional<qkexport::refine_options>(double p_velocity)>;

// The recorder's web service, listening from now on, with the refined origins
// of `refine` when it is given; throws std::runtime_error when it cannot.
std::unique_ptr<outputs::consumer> make_web(const platform::web_settings& settings, refine_source refine);

}  // namespace web

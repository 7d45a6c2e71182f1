/*
 * Puts the web pages and FDSN services into the recorder as a consumer of the publish point.
 * make_web turns the platform settings into service options and builds the consumer, whose
 * web_service owns the index, the pages and the server. Requests go from the server to the pages,
 * which answer from the index. From the other side the publish callbacks feed both: begin hands
 * over the velocity and refining, the first buffer the live streams, and file notices the marks
 * and event directories.
 */
#include "services/web/web_service.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "platform/hercules/presenter.h"

namespace web {

namespace {

namespace fs = std::filesystem;

// Both limits are inclusive: tokens of 16 and of 256 characters pass.
constexpr size_t min_token_length = 16;
constexpr size_t max_token_length = 256;

// Translates the publish point's callbacks into calls on the pages and the index. It relies on
// begin coming before the first buffer, because buffer builds the live channels from the facts
// kept there.
class recorder_web final : public outputs::consumer {
public:
    recorder_web(const service_options& options, refine_source refine)
        : service_(options), host_(options.server.host), refine_(std::move(refine)) {}

    const char* name() const override { return "web"; }

    void begin(const outputs::recording_facts& facts) override {
        service_.pages().set_velocity(facts.p_velocity);
        // An empty refine source leaves refining untouched; a source that returns nullopt switches
        // it off.
        if (refine_) service_.pages().set_refine(refine_(facts.p_velocity));
        outputs::report(outputs::report_kind::note, name(),
                        "listening on " + host_ + ":" + std::to_string(service_.port()) + "\n");
        // Kept for buffer, which needs the streams and the rate but is given only the buffer.
        facts_ = facts;
    }

    // Only the first, for the time the running recorder's streams begin.
    void buffer(const outputs::buffer_view& buffer) override {
        if (streams_known_) return;
        streams_known_ = true;
        // Each stream becomes a channel whose first and end are both the buffer's start, an empty
        // span that fixes only where the live data begin.
        std::vector<channel_info> live;
        for (const outputs::seed_stream& s : facts_.streams) {
            channel_info c;
            c.codes = s;
            c.rate = facts_.rate;
            c.first = buffer.start;
            c.end = buffer.start;
            live.push_back(c);
        }
        service_.index().set_live(std::move(live));
    }

    // Only the opening of an 'e' file sets a mark, so later notices for the same file add none.
    // The directory is passed on for a notice of any stage or kind, as long as it carries a path.
    void file(const outputs::file_notice& notice) override {
        if (notice.stage == outputs::file_stage::opened && notice.kind == 'e') service_.pages().add_mark(notice.start);
        if (notice.path[0] != '\0') service_.index().add_event_directory(fs::path(notice.path).parent_path().string());
    }

private:
    web_service service_;
    const std::string host_;
    const refine_source refine_;
    outputs::recording_facts facts_;
    bool streams_known_ = false;
};

}  // namespace

// The members are built in the order of their declaration: the index, then the pages that refer to
// it, then the server whose handler calls the pages. They go in reverse order, so the server ends
// before what it answers from. Reordering the declarations would break both.
web_service::web_service(const service_options& options)
    : index_(options.places),
      site_(index_, options.log_directory, options.live, options.quakeml),
      server_(options.server, [this](const http_request& request) { return site_.answer(request); }) {}

std::string read_access_token(const std::string& file) {
    std::ifstream in(file);
    if (!in) throw std::runtime_error("the access file " + file + " cannot be read");
    std::string token;
    std::getline(in, token);
    // A file with CR LF line ends leaves the CR on the line. It goes before the length is checked,
    // so 256 characters and a CR still pass.
    if (!token.empty() && token.back() == '\r') token.pop_back();
    if (token.size() < min_token_length || token.size() > max_token_length)
        throw std::runtime_error("the access file " + file + " holds no token of " + std::to_string(min_token_length) +
                                 " to " + std::to_string(max_token_length) + " characters on its first line");
    // The cast is needed because isgraph is undefined for negative values, which a plain char may
    // hold for bytes above 127.
    for (char c : token)
        if (!std::isgraph(static_cast<unsigned char>(c)) || c == ';' || c == ',' || c == '"' || c == '\\')
            throw std::runtime_error("the access token of " + file +
                                     " holds a character a cookie cannot carry (a blank, ; , \" or \\)");
    return token;
}

server_options server_options_of(const std::string& host, uint16_t port, const std::string& access,
                                 const std::string& listen_name, const std::string& access_name) {
    server_options options;
    options.host = host;
    options.port = port;
    if (access.empty() && !is_loopback(host))
        throw std::runtime_error(listen_name + ": " + host + " is beyond the loopback and needs an access token, " +
                                 "the file of which " + access_name + " names");
    // On a loopback address without an access file the token keeps its default; a file that is
    // named is read for any address.
    if (!access.empty()) {
        try {
            options.token = read_access_token(access);
        } catch (const std::runtime_error& e) {
            // Thrown again with the setting's name in front, since read_access_token knows only
            // the file.
            throw std::runtime_error(access_name + ": " + e.what());
        }
    }
    return options;
}

std::unique_ptr<outputs::consumer> make_web(const platform::web_settings& settings, refine_source refine) {
    const std::string& file = platform::settings().file;
    // With a settings file x.ini the prefix is "platform settings x.ini, key web.", and adding
    // "listen" or "access" completes the name of the key.
    const std::string prefix = "platform settings" + (file.empty() ? std::string() : " " + file) + ", key web.";
    service_options options;
    // Stays outside the try block below: these errors already name their key and would otherwise
    // get "listen" in front as well.
    options.server = server_options_of(settings.host, settings.port, settings.access, prefix + "listen", prefix + "access");
    // The drive directories are indexed by letter from A, so C is entry 2; an empty entry adds no
    // event directory.
    const std::string& c_drive = platform::settings().drives.directory['C' - 'A'];
    if (!c_drive.empty()) options.places.event_directories.push_back(c_drive);
    options.places.archive = platform::settings().archive.directory;
    options.places.station_file = "STATION.@@@";
    options.live = true;
    // Before the program starts, on its own thread: the cycle reads the switch.
    platform::share_screen();
    try {
        return std::make_unique<recorder_web>(options, std::move(refine));
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(prefix + "listen: " + e.what());
    }
}

}  // namespace web

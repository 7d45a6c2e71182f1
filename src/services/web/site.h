#pragma once
// What the web server serves: the pages (status, live traces, event list,
// event), the data behind them (/api/...), the live page's waveform viewer
// (/viewer/...), the downloads of each event file (/files/...) and the FDSN
// services (/fdsnws/...). Every answer is made from the index of
// recordings.h and, for a running recorder, from the screen it shares.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quakeml_export.h"
#include "services/web/recordings.h"
#include "services/web/refined_cache.h"
#include "services/web/server.h"

namespace web {

class site {
public:
    // live: a recorder runs in this process and shares its screen.
    site(recordings& index, std::string log_directory, bool live, qkexport::quakeml_options quakeml);
    http_response answer(const http_request& request);
    void set_velocity(double km_per_s);
    // An event declared at start (UTC seconds): a mark on the live traces.
    void add_mark(double start);
    // Refining on (the event service, the list and the event page show the
    // refined origin) or off.
    void set_refine(std::optional<qkexport::refine_options> options);

private:
    http_response status() const;
    http_response screen() const;
    http_response live() const;
    http_response viewer() const;
    http_response events_json(const recordings_view& view);
    http_response map(const recordings_view& view) const;
    http_response download(const recordings_view& view, const std::string& file);
    qkexport::quakeml_options quakeml() const;

    recordings& index_;
    std::string log_directory_;
    bool live_;
    std::string viewer_;  // the bundled viewer's file, empty when it is not installed
    mutable std::mutex mutex_;
    qkexport::quakeml_options quakeml_;
    std::vector<double> marks_;
    refined_cache refined_;
};

}  // namespace web

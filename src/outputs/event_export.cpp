/*
 * Writes the exports of an event when its file closes, on the consumer's own thread. begin() fixes
 * the QuakeML options and makes the directory; file() then loads the event from disk, writes its
 * three exports and rebuilds the catalogue of its day from the event files beside it. The options
 * set in begin() serve both the event's document and the catalogue, so the two describe an event
 * under the same velocity and refinement.
 */
#include "outputs/event_export.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "event_data.h"
#include "mseed_export.h"
#include "output_file.h"
#include "plot_export.h"
#include "outputs/refine.h"
#include "quakeml_export.h"

namespace outputs {

namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// "1991-03-15.xml": the catalogue of the day of an event's start.
std::string catalogue_name(double start) {
    // Rounds down before the cast, which alone would cut toward zero: -0.5 has to become -1, in
    // 1969-12-31, and not 0, in 1970-01-01.
    const auto t = static_cast<time_t>(std::floor(start));
    std::tm tm{};
    // UTC, and the reentrant form, since other consumers' threads may convert times too.
    gmtime_r(&t, &tm);
    char name[32];
    std::snprintf(name, sizeof name, "%04d-%02d-%02d.xml", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return name;
}

class event_export final : public consumer {
public:
    explicit event_export(const platform::export_settings& settings)
        : settings_(settings) {}

    const char* name() const override { return "export"; }
    bool wants_buffers() const override { return false; }

    void begin(const recording_facts& facts) override {
        quakeml_.velocity = facts.p_velocity;
        std::string fault;
        // A fault here costs the refined origins, not the exports: it is reported as a warning and
        // begin() goes on.
        quakeml_.refine = refine_.options(facts.p_velocity, &fault);
        if (!fault.empty()) report(report_kind::warning, name(), fault + "\n");
        std::error_code error;
        fs::create_directories(settings_.directory, error);
        if (error)
            report(report_kind::warning, name(), "cannot make " + settings_.directory + ": " + error.message() + "\n");
    }

    void file(const file_notice& notice) override {
        // The notice at opening comes too early, as the file is still being written; calibrations
        // and free runs end here too.
        if (notice.stage != file_stage::closed || notice.kind != 'e') return;
        if (notice.path[0] == '\0') {
            report(report_kind::warning, name(), std::string(notice.name) + " is on a drive without a directory\n");
            return;
        }
        const fs::path event_file = notice.path;
        const std::string file_name = event_file.filename().string();
        try {
            // The event goes first: if its export throws, the catalogue is not rebuilt for this
            // notice. Exceptions other than export_error pass through to the publish point, which
            // reports them under this consumer's name.
            export_event(event_file, file_name);
            const std::string catalogue = catalogue_name(notice.start);
            const size_t events = export_catalogue(event_file, file_name, catalogue);
            report(report_kind::note, name(),
                   file_name + " as .mseed, .xml and .png; " + catalogue + " with " + std::to_string(events) +
                       (events == 1 ? " event\n" : " events\n"));
        } catch (const qkexport::export_error& e) {
            report(report_kind::warning, name(), "cannot export " + file_name + ": " + e.what() + "\n");
        }
    }

private:
    void export_event(const fs::path& event_file, const std::string& file_name) {
        const qkexport::event_data event = qkexport::load_event(event_file.string());
        for (const std::string& w : event.warnings) report(report_kind::note, name(), file_name + ": " + w + "\n");
        const fs::path out = fs::path(settings_.directory) / file_name;
        qkexport::mseed_options mseed;
        mseed.record_length = settings_.record_length;
        // The last argument of write_output tells whether a file already there may be replaced:
        // false for the exports of an event, true for the catalogue, which grows during the day.
        qkexport::write_output(out.string() + ".mseed", qkexport::export_mseed(event, mseed), false);
        std::vector<std::string> warnings;
        const std::string document = qkexport::quakeml_document({event}, quakeml_, &warnings);
        for (const std::string& w : warnings) report(report_kind::note, name(), w + "\n");
        qkexport::write_output(out.string() + ".xml", bytes_of(document), false);
        qkexport::write_output(out.string() + ".png", qkexport::export_plot(event, qkexport::plot_options{}), false);
    }

    // Every event file of the directory named for the same day (the name
    // without its two sequence digits and extension); a damaged one is left
    // out and said so. Returns the number of events.
    size_t export_catalogue(const fs::path& event_file, const std::string& file_name, const std::string& catalogue) {
        // Relies on a name that ends in two sequence digits, a dot and three letters:
        // "91031500.WVM" has 12 characters, and dropping 6 leaves "910315".
        const std::string day = file_name.substr(0, file_name.size() - 6);
        std::vector<std::string> files;
        for (const std::string& f : qkexport::event_files(event_file.parent_path().string())) {
            const std::string other = fs::path(f).filename().string();
            // The equal length keeps out longer names that merely begin with the same date. The
            // sequence digits and the extension are not compared.
            if (other.size() == file_name.size() && other.compare(0, day.size(), day) == 0) files.push_back(f);
        }
        std::vector<std::string> skipped;
        const std::vector<qkexport::event_data> events = qkexport::load_events(files, {}, true, skipped);
        for (const std::string& line : skipped)
            report(report_kind::note, name(), catalogue + " leaves out " + line + "\n");
        // Called without a list for warnings, unlike in export_event, so that rebuilding the
        // catalogue does not log them at each event of the day.
        const std::string document = qkexport::quakeml_document(events, quakeml_);
        qkexport::write_output((fs::path(settings_.directory) / catalogue).string(), bytes_of(document), true);
        return events.size();
    }

    const platform::export_settings settings_;
    const refine_configuration refine_;
    qkexport::quakeml_options quakeml_;
};

}  // namespace

std::unique_ptr<consumer> make_event_export(const platform::export_settings& settings) {
    return std::make_unique<event_export>(settings);
}

}  // namespace outputs

/*
 * Computes refined origins of closed events from their files on disk. The consumer gets its
 * options once in begin() and then logs a listing, or the lack of a location, for each event file
 * that closes. The two free functions serve other outputs as well: one builds the options from the
 * settings, the other refines the event of a notice. Absent options mean that nothing is refined.
 */
#include "outputs/refine.h"

#include <exception>

#include "event_data.h"
#include "location/listing.h"

namespace outputs {

namespace {

class refine final : public consumer {
public:
    refine() = default;

    const char* name() const override { return "refine"; }
    bool wants_buffers() const override { return false; }

    void begin(const recording_facts& facts) override {
        std::string fault;
        // Empty when the options cannot be had; file() then returns at once for the rest of the
        // run, and the fault is reported here, one time.
        options_ = configuration_.options(facts.p_velocity, &fault);
        if (!fault.empty()) report(report_kind::warning, name(), fault + "\n");
    }

    void file(const file_notice& notice) override {
        if (!options_ || notice.stage != file_stage::closed || notice.kind != 'e' || notice.path[0] == '\0') return;
        try {
            const qkexport::event_data event = qkexport::load_event(notice.path);
            const qkexport::refined_origin origin = qkexport::refine_event(event, *options_);
            // Too few usable onsets are a result and not a fault, so this is a note with their
            // number, not a warning.
            if (!origin.located) {
                report(report_kind::note, name(),
                       std::string(notice.name) + " not located (" + std::to_string(origin.picks.size()) +
                           " refined onsets)\n");
                return;
            }
            report(report_kind::note, name(),
                   l_refined_listing(origin.origin_time, origin.latitude, origin.longitude, origin.solution,
                                     origin.magnitude.known ? std::optional<double>(origin.magnitude.magnitude)
                                                            : std::nullopt));
        } catch (const std::exception& e) {
            report(report_kind::warning, name(), std::string("cannot refine ") + notice.name + ": " + e.what() + "\n");
        }
    }

private:
    const refine_configuration configuration_;
    std::optional<qkexport::refine_options> options_;
};

}  // namespace

// An empty result has two meanings: with `fault` untouched refining is disabled, with `fault` set
// the model or the responses could not be read. The caller must pass a valid pointer.
std::optional<qkexport::refine_options> configured_refine(const platform::refine_settings& settings,
                                                          const std::string& stationxml, double p_velocity,
                                                          std::string* fault) {
    if (!settings.enabled) return std::nullopt;
    try {
        // Without a model file the half-space of the locator's own P velocity is used.
        qkexport::refine_options options{settings.model.empty() ? vm_halfspace(p_velocity) : vm_read_model(settings.model),
                                         {}};
        // The responses stay empty if no StationXML is named. A file that cannot be read gives up
        // the options as a whole, model included.
        if (!stationxml.empty()) options.responses = qkexport::read_stationxml(stationxml);
        return options;
    } catch (const std::exception& e) {
        *fault = std::string(e.what()) + "; no refined origins";
        return std::nullopt;
    }
}

// Returns an origin only if it was located. An event that could not be located gives an empty
// result without touching `fault`, so a caller can tell it from a file that failed.
std::optional<qkexport::refined_origin> refined_event(const std::optional<qkexport::refine_options>& options,
                                                      const file_notice& notice, std::string* fault) {
    if (!options || notice.path[0] == '\0') return std::nullopt;
    try {
        qkexport::refined_origin origin = qkexport::refine_event(qkexport::load_event(notice.path), *options);
        if (origin.located) return origin;
    } catch (const std::exception& e) {
        *fault = std::string("cannot refine ") + notice.name + ": " + e.what();
    }
    return std::nullopt;
}

std::unique_ptr<consumer> make_refine() { return std::make_unique<refine>(); }

}  // namespace outputs

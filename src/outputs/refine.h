#pragma once
// The refined origin of each event as its file closes (tools/export/
// refined_origin.h), off the recorder's cycle: its line goes to the log after
// the location listing, as the note "refine: REFINED ..." (location/listing.h,
// with ML when [source] stationxml gives responses),
// or "refine: NAME not located (N refined onsets)". The exports and the alerts
// make it from the same file with the same settings.
#include <memory>
#include <optional>
#include <string>

#include "outputs/publish.h"
#include "platform/settings/settings.h"
#include "refined_origin.h"

namespace outputs {

// The options [refine] gives, with the recorder's P velocity for the
// half-space without a model and the responses of [source] stationxml for ML;
// nullopt when refining is off or the model or the responses cannot be read
// (then `fault` says why).
std::optional<qkexport::refine_options> configured_refine(const platform::refine_settings& settings,
                                                          const std::string& stationxml, double p_velocity,
                                                          std::string* fault);

// The facts [refine] and [source] stationxml hold, taken from the settings by
// a consumer when it is made.
struct refine_configuration {
    platform::refine_settings refine = platform::settings().refine;
    std::string stationxml = platform::settings().source.stationxml;
    std::optional<qkexport::refine_options> options(double p_velocity, std::string* fault) const {
        return configured_refine(refine, stationxml, p_velocity, fault);
    }
};

// The refined origin of a closed event file, when refining is on and it
// locates; nullopt otherwise, with `fault` set when the file could not be refined.
std::optional<qkexport::refined_origin> refined_event(const std::optional<qkexport::refine_options>& options,
                                                      const file_notice& notice, std::string* fault);

std::unique_ptr<consumer> make_refine();

}  // namespace outputs

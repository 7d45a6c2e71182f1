#pragma once
// What an alert tells of an event at each of its stages: the alert program's
// environment and the webhook's JSON are both made from this one list.
#include <string>
#include <vector>

#include "outputs/publish.h"
#include "refined_origin.h"

namespace outputs {

struct alert_fact {
    const char* name;   // as the environment names it: QUAKREC_LATITUDE
    std::string value;  // empty while not known
    bool number;        // a number in JSON, else a string
};

// The stages a notice of an event file brings: declared when it opens;
// located (when it was) and closed when it closes; none for other files.
std::vector<const char*> alert_stages(const file_notice& notice);

// The facts of a stage; the refined origin's are empty unless one is given
// (at the closed stage, when refining is on and it located).
std::vector<alert_fact> alert_facts(const char* stage, const file_notice& notice,
                                    const qkexport::refined_origin* refined = nullptr);

// One JSON object: each fact's name without QUAKREC_ in lower case, its value
// a string, a number, or null while not known.
std::string alert_json(const std::vector<alert_fact>& facts);

}  // namespace outputs

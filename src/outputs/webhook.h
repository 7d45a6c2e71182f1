#pragma once
// The webhook: the facts of each alert stage (outputs/alert_facts.h) posted
// as one JSON object (Content-Type: application/json) to the [alert] webhook
// address, http:// or https://, never through a proxy, in the order of the
// stages. A post has timeout_seconds to be answered. An answer other than 2xx
// or no answer is a warning, and the post is tried again after 1, 2, 4 ...
// (at most 60) seconds, webhook_attempts times in all; the posts after it wait
// behind it. An answer of 2xx is logged. At the end of the run the retries go
// on for at most 20 seconds; what is left then is given up, with a warning.
#include <memory>

#include "outputs/publish.h"
#include "platform/settings/settings.h"

namespace outputs {

// Before the consumers' threads start (it sets up the HTTP library).
std::unique_ptr<consumer> make_webhook(const platform::alert_settings& settings);

}  // namespace outputs

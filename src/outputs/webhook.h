#pragma once
// The webhook: the facts of each alert stage (outputs/alert_facts.h) posted
// as one JSON object (Content-Type: application/json) to the [alert] webhook
// address, http://HOST[:PORT][/PATH], in the order of the stages, by a small
// HTTP/1.1 client of its own (one connection a post, closed after the answer's
// status line). A post has timeout_seconds to be answered. An answer other
// than 2xx or none is a warning, and the post is tried again after 1, 2, 4 ...
// (at most 60) seconds, webhook_attempts times in all; the posts after it wait
// behind it. An answer of 2xx is logged. At the end of the run the retries go
// on for at most 20 seconds; what is left then is given up, with a warning.
#include <memory>

#include "outputs/publish.h"
#include "platform/settings/settings.h"

namespace outputs {

std::unique_ptr<consumer> make_webhook(const platform::alert_settings& settings);

}  // namespace outputs

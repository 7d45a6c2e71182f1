#pragma once
// Alerts: a program run when an event is declared, when it is located and
// when its file closes (a located event: declared, located, closed), one run
// at a time, in that order. It is started directly, never through a shell,
// with no arguments; the facts are in its environment (beside the
// recorder's own), empty where not known yet (outputs/alert_facts.h, which
// the webhook posts too):
//   QUAKREC_STAGE        declared, located or closed
//   QUAKREC_EVENT_FILE   the event file on the host, absolute
//   QUAKREC_ORIGIN_TIME  1991-03-15T12:01:00.123400Z
//   QUAKREC_LATITUDE     degrees north, QUAKREC_LONGITUDE degrees east
//   QUAKREC_DEPTH_KM     kilometres
//   QUAKREC_MAGNITUDE    the duration magnitude, when there is one
//   QUAKREC_ARRIVALS     the arrival picks so far
// Its standard input is empty; what it writes (the first 4096 bytes) and how
// it ended go to the log. One that runs longer than timeout_seconds is
// stopped with its process group. A start that fails, an exit status other
// than 0 and a stop are warnings.
#include <memory>

#include "outputs/publish.h"
#include "platform/settings/settings.h"

namespace outputs {

std::unique_ptr<consumer> make_alert(const platform::alert_settings& settings);

}  // namespace outputs

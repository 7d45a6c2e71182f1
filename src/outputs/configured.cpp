/*
 * Turns the platform settings into registered consumers: where the setting that names an output's
 * target is empty, that output is left out, otherwise its factory's result goes to add_consumer.
 * It has to run before start(), which gives the registered consumers their rings and threads.
 */
#include "outputs/configured.h"

#include "outputs/alert.h"
#include "outputs/archive.h"
#include "outputs/event_export.h"
#include "outputs/publish.h"
#include "outputs/seedlink_server.h"
#include "outputs/webhook.h"
#include "outputs/refine.h"
#include "platform/settings/settings.h"
#include "services/web/web_service.h"

namespace outputs {

void add_configured_consumers() {
    const platform::settings_t& s = platform::settings();
    if (!s.archive.directory.empty()) add_consumer(make_archive(s.archive));
    if (!s.exports.directory.empty()) add_consumer(make_event_export(s.exports));
    if (!s.alert.command.empty()) add_consumer(make_alert(s.alert));
    if (!s.seedlink.listen_host.empty()) add_consumer(make_seedlink_server(s.seedlink));
    // Independent of the command above: with both set, two consumers share the same alert
    // settings.
    if (!s.alert.webhook.empty()) add_consumer(make_webhook(s.alert));
    if (!s.web.host.empty()) {
        // Stays an empty function when refining is disabled, and is passed on to the web server as
        // such.
        web::refine_source refine;
        // The refine consumer reports a model or responses that cannot be read.
        if (s.refine.enabled)
            refine = [configuration = refine_configuration{}](double p_velocity) {
                std::string fault;
                return configuration.options(p_velocity, &fault);
            };
        add_consumer(web::make_web(s.web, std::move(refine)));
    }
    if (s.refine.enabled) add_consumer(make_refine());
}

}  // namespace outputs

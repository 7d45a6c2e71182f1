#pragma once
// The HTML of the pages: each fetches what it shows from /api/... and /files/...,
// so the same page serves a running recorder and a folder of recordings.
namespace web {

extern const char* const status_page;  // "/": the screen, the status lines, the log
extern const char* const live_page;    // "/live": the traces of the SeedLink server, with the event marks
extern const char* const events_page;  // "/events": the list and the map
extern const char* const event_page;   // "/events/NAME": the plot and the downloads

}  // namespace web

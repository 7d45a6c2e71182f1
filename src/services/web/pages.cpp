#include "services/web/pages.h"

// The head every page shares: readable on a phone (the viewport, a layout
// that narrows) as on a desktop.
#define QUAKREC_PAGE_HEAD(title)                                                                              \
    "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"                                      \
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>" title "</title><style>" \
    "body{font-family:sans-serif;margin:0;background:#f4f4f4;color:#111}"                                    \
    "nav{background:#222;padding:.5em 1em}nav a{color:#fff;margin-right:1em;text-decoration:none}"            \
    "main{padding:1em;max-width:1100px;margin:auto}"                                                          \
    "#screen{width:100%;max-width:960px;aspect-ratio:4/3;image-rendering:pixelated;background:#000;"          \
    "display:block}"                                                                                           \
    "pre{background:#fff;padding:.5em;overflow-x:auto;font-size:.85em}#log{max-height:24em;overflow-y:auto}"                                       \
    "table{border-collapse:collapse;width:100%;background:#fff;font-size:.9em}"                               \
    "td,th{border-bottom:1px solid #ddd;padding:.3em;text-align:left}"                                         \
    "#map{width:100%;max-width:600px;background:#fff}#map svg{display:block;width:100%;height:auto}"                                           \
    "#plot{width:100%;max-width:1000px;background:#fff}"                                                       \
    "@media(max-width:600px){.wide{display:none}main{padding:.4em}}"                                           \
    "</style></head><body><nav><a href=\"/\">Status</a><a href=\"/events\">Events</a></nav><main>"

namespace web {

const char* const status_page = QUAKREC_PAGE_HEAD("QUAKREC status") R"(
<h1>Status</h1>
<p id="state">Waiting for the recorder&hellip;</p>
<img id="screen" alt="The recorder's screen">
<h2>Status lines</h2>
<pre id="lines"></pre>
<h2>Log</h2>
<pre id="log"></pre>
<script>
let shown = -1;
async function refresh() {
  try {
    const r = await fetch('/api/status', {cache: 'no-store'});
    const s = await r.json();
    document.getElementById('state').textContent = s.running ? 'Recording (screen ' + s.screen + ')' :
        'No recorder runs here: these are the recordings of a folder.';
    document.getElementById('lines').textContent = s.lines.join('\n');
    const log = document.getElementById('log');
    log.textContent = s.log.join('\n');
    log.scrollTop = log.scrollHeight;  // the newest lines in view
    if (s.running && s.screen !== shown) {
      shown = s.screen;
      document.getElementById('screen').src = '/api/screen.png?n=' + s.screen;
    }
    if (!s.running) document.getElementById('screen').style.display = 'none';
  } catch (e) {
    document.getElementById('state').textContent = 'The recorder does not answer.';
  }
}
// Which copy of the screen is shown, and how wide it is, once it has loaded.
document.getElementById('screen').addEventListener('load', (e) => {
  e.target.dataset.shown = shown;
  e.target.dataset.width = e.target.naturalWidth;
});
refresh();
setInterval(refresh, 1000);
</script></main></body></html>
)";

const char* const events_page = QUAKREC_PAGE_HEAD("QUAKREC events") R"(
<h1>Events</h1>
<div id="map" role="img" aria-label="Map of the stations and epicentres"></div>
<table><thead><tr><th>Time (UTC)</th><th>Location</th><th>Md</th><th>Refined</th><th class="wide">Arrivals</th><th>File</th></tr></thead>
<tbody id="events"></tbody></table>
<script>
let known = '';
function cell(row, text, wide) {
  const td = row.insertCell();
  td.textContent = text;
  if (wide) td.className = 'wide';
  return td;
}
async function refresh() {
  const r = await fetch('/api/events', {cache: 'no-store'});
  const list = await r.json();
  const names = list.map(e => e.name).join(',');
  if (names === known) return;
  known = names;
  const body = document.getElementById('events');
  body.innerHTML = '';
  for (const e of list.slice().reverse()) {
    const row = body.insertRow();
    row.id = 'event-' + e.name;
    cell(row, e.time.replace('T', ' ').slice(0, 22));
    cell(row, e.located ? e.latitude.toFixed(3) + ', ' + e.longitude.toFixed(3) + ', ' + e.depth.toFixed(1) + ' km' : 'not located');
    cell(row, e.magnitude === null ? '' : e.magnitude.toFixed(1));
    const o = e.refined;
    cell(row, o ? o.latitude.toFixed(3) + ', ' + o.longitude.toFixed(3) + ', ' + o.depth.toFixed(1) + ' km' +
        (o.ml === null ? '' : ', ML ' + o.ml.toFixed(1)) + (o.converged ? '' : ' (not converged)') : '');
    cell(row, String(e.arrivals), true);
    const a = document.createElement('a');
    a.href = '/events/' + e.name;
    a.textContent = e.name;
    cell(row, '').appendChild(a);
  }
  const map = await fetch('/api/map.svg', {cache: 'no-store'});
  document.getElementById('map').innerHTML = await map.text();
}
refresh();
setInterval(refresh, 2000);
</script></main></body></html>
)";

const char* const event_page = QUAKREC_PAGE_HEAD("QUAKREC event") R"(
<h1 id="title">Event</h1>
<p id="facts"></p>
<p id="refined"></p>
<p>Downloads: <a id="native">event file</a> &middot; <a id="mseed">miniSEED</a> &middot; <a id="quakeml">QuakeML</a></p>
<img id="plot" alt="Plot of the event's traces">
<script>
const name = location.pathname.split('/').pop();
document.getElementById('title').textContent = 'Event ' + name;
document.getElementById('native').href = '/files/' + name;
document.getElementById('mseed').href = '/files/' + name + '.mseed';
document.getElementById('quakeml').href = '/files/' + name + '.xml';
document.getElementById('plot').src = '/files/' + name + '.png';
fetch('/api/events').then(r => r.json()).then(list => {
  const e = list.find(x => x.name === name);
  if (!e) return;
  document.getElementById('facts').textContent = e.time + (e.located ? ', ' + e.latitude.toFixed(3) + ' N ' +
      e.longitude.toFixed(3) + ' E, ' + e.depth.toFixed(1) + ' km' : ', not located') +
      (e.magnitude === null ? '' : ', Md ' + e.magnitude.toFixed(1)) + ', ' + e.arrivals + ' arrivals';
  const o = e.refined;
  if (!o) return;
  document.getElementById('refined').textContent = 'Refined: ' + o.time + ' \u00b1 ' + o.time_error.toFixed(2) +
      ' s, ' + o.latitude.toFixed(3) + ' N ' + o.longitude.toFixed(3) + ' E \u00b1 ' + o.horizontal_error.toFixed(1) +
      ' km, ' + o.depth.toFixed(1) + ' km' + (o.depth_error === null ? ' (held)' : ' \u00b1 ' + o.depth_error.toFixed(1) +
      ' km') + ', RMS ' + o.rms.toFixed(2) + ' s, ' + o.phases + ' phases' +
      (o.ml === null ? '' : ', ML ' + o.ml.toFixed(1)) + (o.converged ? '' : ', not converged');
});
</script></main></body></html>
)";

#undef QUAKREC_PAGE_HEAD

}  // namespace web

/*
 * Holds the web pages as constant strings, each a complete HTML document whose script fetches its
 * data from the /api addresses. The shared head is a macro, so that the compiler can join it to
 * each page's raw string; its title must therefore be a string literal. The head opens the body
 * and main elements, and each page has to close them. Backslash escapes inside the raw strings
 * reach the browser's script untouched. A closing parenthesis followed directly by a double quote
 * would end a raw string early, so the scripts must not contain that pair.
 */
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
    "</style></head><body><nav><a href=\"/\">Status</a><a href=\"/live\">Live</a><a href=\"/events\">Events</a></nav>"  \
    "<main>"

namespace web {

// Polls /api/status once a second. The screen picture is loaded again only when its number differs
// from the last one shown; starting at -1 makes the first one load, and the number in the address
// gives each copy its own URL. Lines and log are set as textContent, so characters such as < in
// them are shown and not read as markup. Without a running recorder the picture is hidden and the
// texts are still filled. A failed fetch or unreadable answer only changes the state line, and the
// next tick tries again.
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

// The script's main loads the viewer, reads /api/live.json and fetches the marks before it
// connects, so new channels start with the known marks. Each record passes through take, which
// moves newest before regroup needs it for the time window. The first live record starts one
// fill_in for the 10.5 minutes before it, the span draw also keeps, slightly more than the longest
// choice. Drawing runs twice a second and only after a change. With 40 channels there are
// ceil(40/16) = 3 groups, the last holding 8. Protocol 3.1 is tried only if no record came and the
// error names the subprotocol.
const char* const live_page = QUAKREC_PAGE_HEAD("QUAKREC live traces") R"(
<style>
#controls label{margin-right:1em;white-space:nowrap}
#traces sp-seismograph{display:block;height:110px;background:#fff;margin-bottom:2px}
@media(max-width:600px){#traces sp-seismograph{height:80px}}
</style>
<h1>Live traces</h1>
<p id="state">Connecting&hellip;</p>
<p id="controls"><label>Minutes shown <select id="minutes"><option>1</option><option selected>2</option>
<option>5</option><option>10</option></select></label><label id="group-choice" hidden>Channels <select id="group"></select>
</label></p>
<div id="traces"></div>
<script type="module">
// The records of the recorder's own SeedLink server, read over WebSocket by
// seisplotjs's client (protocol 4 where the server offers it, else 3.1) and
// drawn by its seismographs. The traces' window ends at the newest sample, so
// they follow the data's own clock, whatever the pacing; the marks are the
// declarations of events that /api/live.json lists.
const state = document.getElementById('state');
const traces = document.getElementById('traces');
const shown = document.body.dataset;
const group_size = 16;
const channels = new Map();  // codes: {sdd, graph}, graph null while not drawn
const marks = new Set();     // declaration times, as FDSN times
let sp = null, newest = null, records = 0, changed = false;

function say(text) { state.textContent = text; }

function socket_url(at) {
  // A server that listens on every address is reached where this page came from.
  const host = ['0.0.0.0', '::', '[::]', ''].includes(at.host) ? location.hostname : at.host;
  return 'ws://' + (host.includes(':') && !host.startsWith('[') ? '[' + host + ']' : host) + ':' + at.port + '/';
}

function mark_of(time) {
  return {name: 'event', markertype: 'pick', time: sp.luxon.DateTime.fromISO(time + 'Z', {zone: 'utc'}),
          description: 'event declared ' + time.replace('T', ' ')};
}

function take(record) {
  if (!record) return;
  const segment = sp.miniseed.createSeismogramSegment(record);
  if (newest === null || segment.endTime > newest) newest = segment.endTime;
  const codes = segment.codes();
  const channel = channels.get(codes);
  if (channel) {
    channel.sdd.append(segment);
  } else {
    const sdd = sp.seismogram.SeismogramDisplayData.fromSeismogramSegment(segment);
    for (const time of marks) sdd.addMarker(mark_of(time));
    channels.set(codes, {sdd, graph: null});
    regroup();
  }
  ++records;
  changed = true;
}

// Sixteen channels at a time, in the order of their codes: a board of 128 is
// chosen from in groups.
function regroup() {
  const codes = [...channels.keys()].sort();
  const select = document.getElementById('group');
  const groups = Math.ceil(codes.length / group_size);
  document.getElementById('group-choice').hidden = groups < 2;
  while (select.options.length < groups) select.add(new Option('', String(select.options.length)));
  // Each group by the station and channel of its first and last trace.
  const short = (code) => code.split('.').filter((part, i) => i > 0 && part !== '').join(' ');
  for (const option of select.options) {
    const n = Number(option.value);
    option.text = short(codes[n * group_size]) + ' \u2013 ' + short(codes[Math.min((n + 1) * group_size, codes.length) - 1]);
  }
  const first = Number(select.value || 0) * group_size;
  const wanted = new Set(codes.slice(first, first + group_size));
  for (const [code, channel] of channels) {
    if (wanted.has(code) && channel.graph === null) {
      const config = new sp.seismographconfig.SeismographConfig();
      config.fixedTimeScale = time_window();
      config.title = code;
      config.xLabel = '';
      config.yLabel = '';
      config.ySublabel = '';
      config.isYAxis = false;
      config.margin = {top: 20, right: 10, bottom: 20, left: 10};
      config.wheelZoom = false;
      channel.graph = new sp.seismograph.Seismograph([channel.sdd], config);
      channel.graph.dataset.codes = code;
    } else if (!wanted.has(code) && channel.graph !== null) {
      channel.graph.remove();
      channel.graph = null;
    }
  }
  for (const code of codes) if (channels.get(code).graph) traces.appendChild(channels.get(code).graph);
  changed = true;
}

// The minutes chosen, up to the newest sample.
function time_window() {
  const minutes = Number(document.getElementById('minutes').value);
  return sp.luxon.Interval.before(newest, sp.luxon.Duration.fromObject({minutes}));
}

function draw() {
  if (!changed || newest === null) return;
  changed = false;
  const window = time_window();
  const kept = sp.luxon.Interval.before(newest, sp.luxon.Duration.fromObject({minutes: 10, seconds: 30}));
  for (const channel of channels.values()) {
    channel.sdd.trimInPlace(kept);
    if (channel.graph === null) continue;
    // The amplitudes of the minutes shown, so that a quake fills its trace
    // as it comes, and the noise again once it has passed.
    const shown_part = channel.sdd.cut(window);
    const half = shown_part ? Math.max(1, Math.abs(shown_part.min), Math.abs(shown_part.max)) : 1;
    channel.graph.seismographConfig.fixedTimeScale = window;
    channel.graph.seismographConfig.fixedAmplitudeScale = [-half, half];
    channel.graph.seisData = [channel.sdd];
    // New data alone redraws a seismograph only when its amplitudes change.
    channel.graph.redraw();
  }
  shown.records = records;
  shown.newest = newest.toISO();
  let oldest = null;
  for (const channel of channels.values()) {
    const held = channel.sdd.seismogram;
    if (held && (oldest === null || held.startTime < oldest)) oldest = held.startTime;
  }
  shown.oldest = oldest === null ? '' : oldest.toISO();
  say('Receiving from ' + shown.url + ' (SeedLink ' + shown.protocol + '): ' + channels.size + ' channels, up to ' +
      newest.toFormat("yyyy-LL-dd HH:mm:ss") + ' UTC');
}

async function follow_marks() {
  try {
    const live = await (await fetch('/api/live.json', {cache: 'no-store'})).json();
    for (const time of live.marks) {
      if (marks.has(time)) continue;
      marks.add(time);
      for (const channel of channels.values()) channel.sdd.addMarker(mark_of(time));
      changed = true;
    }
    shown.marks = marks.size;
  } catch (e) {
    // The next look tries again.
  }
}

function lost(error) {
  say('The SeedLink server at ' + shown.url + ' cannot be read: ' + (error && error.message ? error.message : error));
}

// The first live record tells the data's own time: a second connection
// fetches the minutes before it from the server's ring, so that a page opened
// during a run shows them at once.
function fill_in(url, until) {
  const from = until.minus({minutes: 10, seconds: 30});
  const past = new sp.seedlink4.SeedlinkConnection(url,
      ['STATION *', 'SELECT *', sp.seedlink4.createDataTimeCommand(from, until)],
      (p) => { if (p.isMiniseed()) take(p.asMiniseed()); }, () => past.close());
  past.connect();
}

// Protocol 4 where the server offers it; a server that does not is asked in 3.1.
function connect(url) {
  shown.url = url;
  shown.protocol = '4.0';
  let fallen_back = false;
  const v3 = () => {
    if (fallen_back) return;
    fallen_back = true;
    shown.protocol = '3.1';
    new sp.seedlink.SeedlinkConnection(url, ['STATION * *', 'SELECT ???.D'], (p) => take(p.miniseed), lost).connect();
  };
  let filled = false;
  const v4 = new sp.seedlink4.SeedlinkConnection(url, ['STATION *', 'SELECT *', 'DATA'], (p) => {
        if (!p.isMiniseed()) return;
        const record = p.asMiniseed();
        if (!filled) fill_in(url, sp.miniseed.createSeismogramSegment(record).startTime);
        filled = true;
        take(record);
      }, (error) => {
        if (records === 0 && /SLPROTO|subprotocol/.test(String(error && error.message))) v3(); else lost(error);
      });
  v4.setOnClose(() => { if (records > 0) say('The SeedLink server ended the connection (the recorder stopped?).'); });
  v4.connect();
}

async function main() {
  try {
    sp = await import('/viewer/seisplotjs.mjs');
  } catch (e) {
    shown.viewer = 'missing';
    return say('The waveform viewer is not installed: it is bundled when QUAKREC is built with the packages of web/ ' +
               'installed (npm ci --prefix web, which scripts/install-deps.sh runs).');
  }
  shown.viewer = 'loaded';
  let live;
  try {
    live = await (await fetch('/api/live.json', {cache: 'no-store'})).json();
  } catch (e) {
    return say('The recorder does not answer.');
  }
  if (live.seedlink === null) {
    return say('No SeedLink server runs here, so there are no live traces: set listen in the [seedlink] group of ' +
               'the recorder\'s platform settings.');
  }
  document.getElementById('group').addEventListener('change', regroup);
  document.getElementById('minutes').addEventListener('change', () => { changed = true; });
  await follow_marks();
  setInterval(follow_marks, 2000);
  setInterval(draw, 500);
  say('Connecting to the SeedLink server at ' + socket_url(live.seedlink) + '\u2026');
  connect(socket_url(live.seedlink));
}
main();
</script></main></body></html>
)";

// Asks for the list every two seconds but rebuilds the table and the map only when the joined
// event names differ from the last look, which spares the page needless redrawing. The list is
// copied with slice before reverse, putting the last event on top. Times are cut to 22 characters:
// 2026-12-25T10:11:12.345678 shows as 2026-12-25 10:11:12.34. A null magnitude leaves its cell
// empty, and a null ML is left out of the refined text. Cells are filled as plain text, while the
// map is inserted as markup because it is an SVG drawing. The arrivals column disappears on
// screens up to 600 pixels wide.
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

// The event's name is the last part of the page's own address, so the events table has to link to
// /events/ plus the name. Downloads and plot are derived from it at once by adding .mseed, .xml or
// .png, without waiting for the list. The facts come from the entry of that name in /api/events;
// if there is none, both paragraphs stay empty, and without a refined solution only the second
// does. A null depth error means the text says "(held)" in place of an uncertainty; a null ML is
// left out.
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

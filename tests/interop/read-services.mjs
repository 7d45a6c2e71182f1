// Reads the FDSN web services of a running recorder (or quakrec-web) with
// seisplotjs's own clients and prints, as JSON on standard output, what they
// made of the answers: the events of fdsnevent and the traces of
// fdsndataselect in one window, and the channels of fdsnstation open in it.
//
//   node read-services.mjs PORT STARTTIME ENDTIME
//
// Exit status 0 when all three were read; 1 with the client's message on
// standard error when one failed; 2 for a bad command line.
import { DOMParser, Element } from "@xmldom/xmldom";

// As in read-exports.mjs: the browser names seisplotjs needs under node (its
// StationXML reader also asks for Element).
globalThis.DOMParser ??= DOMParser;
globalThis.Element ??= Element;
globalThis.HTMLDivElement ??= class {};
globalThis.customElements ??= { define() {} };
const { fdsnevent, fdsnstation, fdsndataselect, luxon, util } = await import("seisplotjs");
// Its clients look for the browser's fetch and name a referrer that is no
// URL, which node's fetch refuses: node's own, without the referrer.
util.setDefaultFetch((url, init) => globalThis.fetch(url, { ...init, referrer: undefined }));

if (process.argv.length !== 5) {
  console.error("usage: node read-services.mjs PORT STARTTIME ENDTIME");
  process.exit(2);
}
// The clients' own notes would mix with the JSON.
console.log = () => {};
const port = Number(process.argv[2]);
const start = luxon.DateTime.fromISO(process.argv[3], { zone: "utc" });
const end = luxon.DateTime.fromISO(process.argv[4], { zone: "utc" });

function on(query) {
  return query.protocol("http:").host("127.0.0.1").port(port);
}

try {
  const quakes = await on(new fdsnevent.EventQuery()).startTime(start).endTime(end).query();
  const events = quakes.map((quake) => ({
    publicId: quake.publicId,
    time: quake.time.toMillis(),
    latitude: quake.latitude,
    longitude: quake.longitude,
    depthKm: quake.depthKm,
    magnitude: quake.magnitude ? quake.magnitude.mag : null,
    magnitudeType: quake.magnitude ? quake.magnitude.type : null,
    picks: quake.pickList.length,
  }));

  const networks = await on(new fdsnstation.StationQuery()).startTime(start).endTime(end).queryChannels();
  const channels = [];
  for (const network of networks) {
    for (const station of network.stations) {
      for (const channel of station.channels) {
        channels.push({
          id: `${network.networkCode}.${station.stationCode}.${channel.locationCode}.${channel.channelCode}`,
          latitude: channel.latitude,
          longitude: channel.longitude,
          sampleRate: channel.sampleRate,
        });
      }
    }
  }

  const seismograms = await on(new fdsndataselect.DataSelectQuery())
    .networkCode("*").stationCode("*").locationCode("--").channelCode("*")
    .startTime(start).endTime(end).querySeismograms();
  const traces = seismograms.map((seismogram) => ({
    id: `${seismogram.networkCode}.${seismogram.stationCode}.${seismogram.locationCode}.${seismogram.channelCode}`,
    start: seismogram.startTime.toMillis(),
    sampleRate: seismogram.sampleRate,
    samples: Array.from(seismogram.y),
  }));
  // The clients leave their time-outs running: exit once the JSON is out.
  process.stdout.write(JSON.stringify({ events, channels, traces }) + "\n", () => process.exit(0));
} catch (error) {
  console.error(String(error && error.stack ? error.stack : error));
  process.exit(1);
}

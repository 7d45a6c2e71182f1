// Reads a QuakeML document and a miniSEED file with seisplotjs and prints, as
// JSON on standard output, what it made of them: every event's picks, origin
// and magnitude, and every miniSEED trace with its samples.
//
//   node read-exports.mjs EVENT.xml EVENT.mseed
//
// Exit status 0 when both files were read; 1 with the reader's message on
// standard error when seisplotjs refused one; 2 for a bad command line.
import { readFileSync } from "node:fs";
import { DOMParser } from "@xmldom/xmldom";

// seisplotjs builds its documents with the browser's DOMParser, and its node
// entry point still defines a debugging custom element (a div) when it loads:
// stand-ins for the two browser names it needs for that, then the import.
globalThis.DOMParser ??= DOMParser;
globalThis.HTMLDivElement ??= class {};
globalThis.customElements ??= { define() {} };
const { miniseed, quakeml } = await import("seisplotjs");

function time(dateTime) {
  if (!dateTime || !dateTime.isValid) {
    return { iso: null, epochMs: null };
  }
  return { iso: dateTime.toUTC().toISO(), epochMs: dateTime.toMillis() };
}

function optional(value) {
  return value === undefined ? null : value;
}

// FNV-1a over the samples as 32-bit little-endian integers.
function checksum(samples) {
  let hash = 0x811c9dc5;
  for (const sample of samples) {
    for (let shift = 0; shift < 32; shift += 8) {
      hash ^= (sample >>> shift) & 0xff;
      hash = Math.imul(hash, 0x01000193) >>> 0;
    }
  }
  return hash.toString(16).padStart(8, "0");
}

function readQuakeML(path) {
  const text = readFileSync(path, "utf8");
  const errors = [];
  const document = new DOMParser({
    onError: (level, message) => {
      if (level !== "warning") errors.push(message);
    },
  }).parseFromString(text, "application/xml");
  if (errors.length > 0) {
    throw new Error(`${path}: not well-formed XML: ${errors.join("; ")}`);
  }
  const parameters = quakeml.parseQuakeML(document);
  return parameters.eventList.map((quake) => {
    const picks = quake.pickList.map((pick) => ({
      publicId: pick.publicId,
      network: pick.waveformID.networkCode,
      station: pick.waveformID.stationCode,
      location: optional(pick.waveformID.locationCode),
      channel: optional(pick.waveformID.channelCode),
      phaseHint: optional(pick.phaseHint),
      time: time(pick.time),
      evaluationMode: optional(pick.evaluationMode),
      evaluationStatus: optional(pick.evaluationStatus),
    }));
    let origin = null;
    if (quake.originList.length > 0) {
      const o = quake.origin;
      origin = {
        publicId: o.publicId,
        preferred: quake.hasPreferredOrigin(),
        time: time(o.time),
        latitude: o.latitude,
        longitude: o.longitude,
        depth: Number.isNaN(o.depth) ? null : o.depth,
        depthType: optional(o.depthType),
        arrivalCount: o.arrivalList.length,
        arrivals: o.arrivalList.map((a) => ({
          phase: a.phase,
          pickId: a.pick.publicId,
          timeResidual: optional(a.timeResidual),
          distance: optional(a.distance),
        })),
        usedPhaseCount: optional(o.quality?.usedPhaseCount),
        usedStationCount: optional(o.quality?.usedStationCount),
        standardError: optional(o.quality?.standardError),
        azimuthalGap: optional(o.quality?.azimuthalGap),
        minimumDistance: optional(o.quality?.minimumDistance),
      };
    }
    let magnitude = null;
    if (quake.magnitudeList.length > 0) {
      const m = quake.magnitude;
      magnitude = {
        publicId: m.publicId,
        preferred: quake.hasPreferredMagnitude(),
        value: m.mag,
        type: optional(m.type),
        stationCount: optional(m.stationCount),
        originId: m.origin ? m.origin.publicId : null,
      };
    }
    return {
      publicId: quake.publicId,
      picks,
      origin,
      magnitude,
      amplitudeCount: quake.amplitudeList.length,
    };
  });
}

function readMiniSEED(path) {
  const bytes = readFileSync(path);
  const buffer = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
  const records = miniseed.parseDataRecords(buffer);
  // One trace per run of contiguous records of a channel, in the order the
  // channels first appear in the file.
  const traces = miniseed.seismogramSegmentPerChannel(records).map((segment) => {
    const samples = Array.from(segment.y);
    return {
      codes: segment.codes(),
      start: time(segment.startTime),
      sampleRate: segment.sampleRate,
      sampleCount: segment.numPoints,
      checksum: checksum(samples),
      samples,
    };
  });
  return {
    records: records.map((r) => ({
      codes: r.codes(),
      sequence: r.header.seq,
      quality: String.fromCharCode(r.header.typeCode),
      recordSize: r.header.recordSize,
      encoding: r.header.encoding,
      sampleCount: r.header.numSamples,
      start: time(r.header.startTime),
    })),
    traces,
  };
}

const [quakemlPath, miniseedPath] = process.argv.slice(2);
if (!quakemlPath || !miniseedPath || process.argv.length > 4) {
  process.stderr.write("usage: node read-exports.mjs EVENT.xml EVENT.mseed\n");
  process.exit(2);
}
try {
  const result = { events: readQuakeML(quakemlPath), miniseed: readMiniSEED(miniseedPath) };
  process.stdout.write(JSON.stringify(result) + "\n");
} catch (error) {
  process.stderr.write(`seisplotjs refused the export: ${error.stack || error}\n`);
  process.exit(1);
}

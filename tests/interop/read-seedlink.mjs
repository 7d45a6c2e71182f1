// Reads a SeedLink server over WebSocket with seisplotjs's two clients and
// holds its protocol 4 INFO answers to the SeedLink INFO schema with ajv.
//
//   node read-seedlink.mjs PORT SCHEMA START RECORDS DIRECTORY
//
// (node 20 and 21 need --experimental-websocket for the WebSocket it uses.)
// The protocol 3 client (SeedlinkConnection of seisplotjs's seedlink module)
// asks with TIME for every stream of every station from START
// (yyyy-mm-ddThh:mm:ssZ), the protocol 4 client (that of seedlink4) with
// DATA ALL; each stops after RECORDS packets. The miniSEED records as they
// came off the connection go to DIRECTORY/v3.mseed and DIRECTORY/v4.mseed,
// one after the other; what the clients made of them and the INFO answers'
// faults go to standard output as JSON. Exit status 0 when both clients got
// their packets; 1 with the reason on standard error when not; 2 for a bad
// command line.
import { readFileSync, writeFileSync } from "node:fs";
import { DOMParser } from "@xmldom/xmldom";
import Ajv from "ajv";

globalThis.DOMParser ??= DOMParser;
globalThis.HTMLDivElement ??= class {};
globalThis.customElements ??= { define() {} };
const { seedlink, seedlink4, luxon } = await import("seisplotjs");

const [port, schemaFile, start, recordsText, directory] = process.argv.slice(2);
const wanted = Number(recordsText);
if (!directory || !(wanted > 0) || typeof WebSocket === "undefined") {
  console.error("usage: node read-seedlink.mjs PORT SCHEMA START RECORDS DIRECTORY (with a node that has WebSocket)");
  process.exit(2);
}
const url = `ws://127.0.0.1:${port}/`;
const limit = 60000;

// Every binary message a client's WebSocket receives, as it came.
const received = [];
class RecordingWebSocket extends WebSocket {
  constructor(...args) {
    super(...args);
    this.addEventListener("message", (event) => {
      if (event.data instanceof ArrayBuffer) received.push(new Uint8Array(event.data));
    });
  }
}
globalThis.WebSocket = RecordingWebSocket;

const text = (bytes) => new TextDecoder().decode(bytes);

// Sends the commands one by one over a WebSocket of protocol 4 and gives the
// answers, each one message.
async function ask(commands) {
  const socket = new RecordingWebSocket(url, "SeedLink4.0");
  socket.binaryType = "arraybuffer";
  const answers = [];
  await new Promise((resolve, reject) => {
    socket.onopen = resolve;
    socket.onerror = () => reject(new Error("cannot open " + url));
  });
  for (const command of commands) {
    const answer = new Promise((resolve) => {
      socket.onmessage = (event) => resolve(new Uint8Array(event.data));
    });
    socket.send(command + "\r\n");
    answers.push(await answer);
  }
  socket.close();
  return answers;
}

async function checkInfo() {
  const validate = new Ajv({ strict: false }).compile(JSON.parse(readFileSync(schemaFile, "utf8")));
  const items = ["ID", "FORMATS", "CAPABILITIES", "STATIONS", "STREAMS", "CONNECTIONS", "GAPS"];
  const answers = await ask(["HELLO", "SLPROTO 4.0", ...items.map((item) => "INFO " + item)]);
  const report = {};
  items.forEach((item, i) => {
    const packet = answers[i + 2];
    const header = new DataView(packet.buffer, packet.byteOffset, 17);
    const format = String.fromCharCode(packet[2], packet[3]);
    const payload = packet.subarray(17 + header.getUint8(16));
    const doc = JSON.parse(text(payload));
    report[item] = {
      format,
      valid: validate(doc),
      faults: validate.errors ? validate.errors.map((e) => `${e.instancePath} ${e.message}`) : [],
      stations: doc.station ? doc.station.length : 0,
      streams: doc.station ? doc.station.reduce((n, s) => n + (s.stream ? s.stream.length : 0), 0) : 0,
      error: doc.error ? doc.error.code : null,
    };
  });
  return { hello: text(answers[0]).split("\r\n")[0], info: report };
}

// Runs a client until it has `wanted` packets: their station, sequence
// number and number of samples as the client decoded them.
function collect(makeClient, packetOf) {
  return new Promise((resolve, reject) => {
    const packets = [];
    let client = null;
    const timer = setTimeout(() => reject(new Error(`only ${packets.length} packets in ${limit} ms`)), limit);
    client = makeClient(
      (packet) => {
        if (packets.length >= wanted) return;
        packets.push(packetOf(packet));
        if (packets.length === wanted) {
          clearTimeout(timer);
          client.close();
          resolve(packets);
        }
      },
      (error) => {
        clearTimeout(timer);
        reject(error);
      },
    );
    client.connect();
  });
}

function records(signature, payloadOffset) {
  const out = [];
  for (const message of received.splice(0)) {
    if (message[0] !== signature.charCodeAt(0) || message[1] !== signature.charCodeAt(1)) continue;
    if (signature === "SE" && message[2] !== "2".charCodeAt(0)) continue;
    out.push(message.subarray(payloadOffset(message)));
  }
  return Buffer.concat(out);
}

try {
  const info = await checkInfo();
  received.length = 0;

  const v3 = await collect(
    (onPacket, onError) => {
      const c = new seedlink.SeedlinkConnection(url, ["STATION * *", "SELECT ???.D"], onPacket, onError);
      c.setTimeCommand(luxon.DateTime.fromISO(start, { zone: "utc" }));
      return c;
    },
    (p) => ({
      station: p.miniseed.header.netCode + "_" + p.miniseed.header.staCode,
      sequence: p.sequence,
      samples: p.miniseed.header.numSamples,
    }),
  );
  writeFileSync(`${directory}/v3.mseed`, records("SL", () => 8));

  const v4 = await collect(
    (onPacket, onError) =>
      new seedlink4.SeedlinkConnection(url, ["STATION *", "SELECT *", "DATA ALL"], onPacket, onError),
    (p) => ({ station: p.stationId, sequence: Number(p.sequence), samples: p.asMiniseed().header.numSamples }),
  );
  writeFileSync(`${directory}/v4.mseed`, records("SE", (m) => 17 + m[16]));

  console.log(JSON.stringify({ ...info, v3, v4 }));
} catch (error) {
  console.error(error instanceof Error ? error.message : String(error));
  process.exit(1);
}

// Watches QUAKREC's live page in headless Chromium over the DevTools protocol:
// that its traces move as records arrive and that an event's mark appears on
// them, with screenshots of both.
//
//   node --experimental-websocket watch-live-page.mjs CHROMIUM URL DIRECTORY SHOTS SECONDS
//
// (node 22 and later have the WebSocket without the flag.) Chromium runs
// headless with a profile of its own in DIRECTORY and a debugging port the
// system picks, read from the profile's DevToolsActivePort. The page at URL
// is looked at four times a second until SECONDS have passed: first for
// drawn traces, then for the same traces drawn otherwise (they moved), then
// for a mark on them. The screenshots are SHOTS.png (moving), SHOTS-mark.png
// (with the mark) and SHOTS-phone.png (the mark at a phone's size). What was seen goes to standard output as JSON; exit status 0 when
// the traces moved and the mark came, 1 with the reason on standard error
// when not, 2 for a bad command line.
import { spawn } from "node:child_process";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { createHash } from "node:crypto";

const [chromium, url, directory, shots, secondsText] = process.argv.slice(2);
const seconds = Number(secondsText);
if (!shots || !(seconds > 0) || typeof WebSocket === "undefined") {
  console.error(
    "usage: node watch-live-page.mjs CHROMIUM URL DIRECTORY SHOTS SECONDS (with a node that has WebSocket)",
  );
  process.exit(2);
}
const deadline = Date.now() + seconds * 1000;
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const profile = `${directory}/chromium-live`;
// No sandbox: it needs more than a test may have.
const browser = spawn(
  chromium,
  [
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--hide-scrollbars",
    "--no-first-run",
    `--user-data-dir=${profile}`,
    "--remote-debugging-port=0",
    "about:blank",
  ],
  { stdio: "ignore" },
);

// The browser's DevTools socket, once Chromium has written where it listens.
async function devtools() {
  const file = `${profile}/DevToolsActivePort`;
  while (Date.now() < deadline) {
    if (existsSync(file)) {
      const [port, path] = readFileSync(file, "utf8").split("\n");
      if (port && path) return `ws://127.0.0.1:${port}${path}`;
    }
    await pause(100);
  }
  throw new Error("Chromium wrote no DevToolsActivePort");
}

// Commands over one connection, answered by id; a session's go with its id.
function client(socket, onEvent) {
  let next = 0;
  const waiting = new Map();
  socket.addEventListener("message", (event) => {
    const message = JSON.parse(event.data);
    if (message.method) onEvent(message);
    const pending = waiting.get(message.id);
    if (!pending) return;
    waiting.delete(message.id);
    if (message.error) pending.reject(new Error(`${pending.method}: ${message.error.message}`));
    else pending.resolve(message.result);
  });
  return (method, params = {}, sessionId = undefined) =>
    new Promise((resolve, reject) => {
      const id = ++next;
      waiting.set(id, { resolve, reject, method });
      socket.send(JSON.stringify({ id, method, params, sessionId }));
    });
}

// What the page shows: its state and, for each trace, a digest of its
// drawing (canvas and SVG) and its marks.
const look = `(() => {
  const graphs = [...document.querySelectorAll("sp-seismograph")].map((g) => {
    const root = g.shadowRoot;
    const canvas = root && root.querySelector("canvas");
    const svg = root && root.querySelector("svg");
    return {
      codes: g.dataset.codes,
      picture: (canvas ? canvas.toDataURL() : "") + (svg ? svg.innerHTML : ""),
      marks: root ? root.querySelectorAll("g.marker").length : 0,
    };
  });
  return JSON.stringify({ ...document.body.dataset, state: document.getElementById("state").textContent,
    groups: document.getElementById("group").options.length, graphs });
})()`;

async function watch() {
  const socket = new WebSocket(await devtools());
  await new Promise((resolve, reject) => {
    socket.onopen = resolve;
    socket.onerror = () => reject(new Error("cannot open Chromium's DevTools socket"));
  });
  // The page's uncaught exceptions and console errors, for the report.
  const messages = [];
  const send = client(socket, ({ method, params }) => {
    if (method === "Runtime.exceptionThrown")
      messages.push(params.exceptionDetails.exception?.description ?? params.exceptionDetails.text);
    if (method === "Runtime.consoleAPICalled" && params.type === "error")
      messages.push(params.args.map((a) => a.value ?? a.description).join(" "));
  });
  const { targetId } = await send("Target.createTarget", { url: "about:blank" });
  const { sessionId } = await send("Target.attachToTarget", { targetId, flatten: true });
  const size = async (width, height, mobile) =>
    send("Emulation.setDeviceMetricsOverride", { width, height, deviceScaleFactor: 1, mobile }, sessionId);
  const screenshot = async (name) => {
    const { data } = await send("Page.captureScreenshot", { format: "png" }, sessionId);
    writeFileSync(`${shots}${name}.png`, Buffer.from(data, "base64"));
  };
  const seen = async () => {
    const { result } = await send("Runtime.evaluate", { expression: look, returnByValue: true }, sessionId);
    const page = JSON.parse(result.value);
    const picture = createHash("sha256");
    for (const g of page.graphs) picture.update(g.picture);
    return {
      ...page,
      picture: picture.digest("hex"),
      marks: page.graphs.reduce((n, g) => n + g.marks, 0),
      graphs: page.graphs.map((g) => g.codes),
    };
  };
  await send("Runtime.enable", {}, sessionId);
  await size(1200, 1000, false);
  await send("Page.navigate", { url }, sessionId);

  const report = { messages };
  const until = async (what, condition) => {
    let last = null;
    while (Date.now() < deadline) {
      try {
        last = await seen();
        if (condition(last)) return last;
      } catch {
        // The page is still loading: look again.
      }
      await pause(250);
    }
    throw new Error(`${what} within ${seconds} s; last seen: ${JSON.stringify(last)}`);
  };
  report.first = await until("no traces were drawn", (p) => p.graphs.length > 0 && Number(p.records) > 0);
  report.moved = await until(
    "the traces did not move",
    (p) => p.picture !== report.first.picture && p.newest > report.first.newest,
  );
  await screenshot("");
  report.marked = await until("no mark appeared on the traces", (p) => p.marks > 0);
  await screenshot("-mark");
  await size(390, 844, true);
  await pause(1000);
  await screenshot("-phone");
  socket.close();
  return report;
}

try {
  const report = await watch();
  console.log(JSON.stringify(report));
} catch (error) {
  console.error(error instanceof Error ? error.message : String(error));
  process.exitCode = 1;
} finally {
  browser.kill();
}

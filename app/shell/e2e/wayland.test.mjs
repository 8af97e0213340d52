// Casting on a Wayland desktop, in the real program running as a native Wayland client of the
// headless session that scripts/stages/55-wayland.sh starts (sway, PipeWire and the ScreenCast
// portal; scripts/lib/wayland.sh). The system chooses what is shared there: `sources` says so and
// the page shows its note; a cast started by clicks reaches the receiver double with what the
// compositor shows (the colour window of tools/wayland-session); the portal's restore token is kept
// in "screencast-token" so that the next cast asks nothing, and casts in a row end with the eventfds
// the program had before them; "Choose again next time" removes the token; the stream's end is the
// source being lost and "Choose again" casts again; a token the portal refuses gives way to a new
// selection. The portal's output chooser logs each selection it runs
// (TOVIMAR_WAYLAND_CHOOSER_LOG), which is how a test sees whether the system asked.
//
// Outside that stage (no TOVIMAR_E2E_WAYLAND) every test here is skipped.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import {
  existsSync, readFileSync, statSync, writeFileSync, openSync, readSync, closeSync, mkdirSync, rmSync, readdirSync,
  readlinkSync,
} from "node:fs";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { promisify } from "node:util";
import {
  ARTIFACTS, PROGRAM, RECEIVER, freshUser, openProgram, pidOf, recordEvents, seenEvents, waitForEvent, waitUntil,
  settle, saveScreenshot,
} from "./desktop.mjs";

const run = promisify(execFile);
const ON_WAYLAND = process.env.TOVIMAR_E2E_WAYLAND === "1";
const skip = !ON_WAYLAND && "not on the headless Wayland session (scripts/stages/55-wayland.sh)";

const CHOOSER_LOG = process.env.TOVIMAR_WAYLAND_CHOOSER_LOG;
const RECEIVED = ARTIFACTS && join(ARTIFACTS, "received.h264");
const TOKEN_NAME = "screencast-token";
const COLOUR_WINDOW = "tovimar-colour-window";
// The colour window's four blocks (tools/wayland-session/colour_window.c), as fractions of the
// window's width and of its height above the 60-pixel band.
const BLOCKS = [
  { name: "red", at: [0.25, 0.25], rgb: [220, 40, 40] },
  { name: "green", at: [0.75, 0.25], rgb: [40, 190, 60] },
  { name: "blue", at: [0.25, 0.75], rgb: [40, 70, 220] },
  { name: "yellow", at: [0.75, 0.75], rgb: [230, 210, 40] },
];
const BAND_HEIGHT = 60;
// H.264 at the cast's rate and 4:2:0 colour moves a flat colour by a few steps; a wrong picture
// (another window, the background, black) is off by far more.
const COLOUR_TOLERANCE = 40;

const castSettings = { send_audio: false, minimize_on_cast: false, welcome_done: true, language: "en" };

let user;
let program;
let page;

const selections = () => (existsSync(CHOOSER_LOG) ? readFileSync(CHOOSER_LOG, "utf8").split("\n").filter(Boolean) : []);
const receiverLog = () => readFileSync(process.env.TOVIMAR_E2E_RECEIVER_LOG, "utf8");
const videoReports = () => (receiverLog().match(/^video [1-9]/gm) || []).length;
const receivedBytes = () => (existsSync(RECEIVED) ? statSync(RECEIVED).size : 0);
const tokenPath = () => join(user.appData, TOKEN_NAME);

async function swayTree() {
  const { stdout } = await run("swaymsg", ["-r", "-t", "get_tree"]);
  return JSON.parse(stdout);
}
function findNode(node, predicate) {
  if (predicate(node)) return node;
  for (const child of [...(node.nodes || []), ...(node.floating_nodes || [])]) {
    const found = findNode(child, predicate);
    if (found) return found;
  }
  return null;
}

// The video the receiver saved from `offset` on (one cast: it starts with its parameter sets and a
// key frame), in a file of its own.
function castVideo(offset, name) {
  const size = receivedBytes() - offset;
  const bytes = Buffer.alloc(size);
  const fd = openSync(RECEIVED, "r");
  try {
    readSync(fd, bytes, 0, size, offset);
  } finally {
    closeSync(fd);
  }
  const path = join(ARTIFACTS, name);
  writeFileSync(path, bytes);
  return path;
}

function parsePpm(bytes) {
  const header = /^P6\s+(\d+)\s+(\d+)\s+255\s/.exec(bytes.subarray(0, 64).toString("latin1"));
  assert.ok(header, "a PPM picture");
  const width = Number(header[1]);
  const height = Number(header[2]);
  const data = bytes.subarray(header[0].length);
  return { width, height, pixel: (x, y) => [...data.subarray((y * width + x) * 3, (y * width + x) * 3 + 3)] };
}

// The last picture of a cast's video as the receiver would show it (also left as a PNG to look at).
async function lastPicture(video, name) {
  mkdirSync(join(ARTIFACTS, "screenshots"), { recursive: true });
  const ppm = join(ARTIFACTS, `${name}.ppm`);
  await run("ffmpeg", ["-v", "error", "-y", "-f", "h264", "-i", video, "-update", "1", "-c:v", "ppm", ppm]);
  await run("ffmpeg", ["-v", "error", "-y", "-i", ppm, join(ARTIFACTS, "screenshots", `${name}.png`)]);
  return parsePpm(readFileSync(ppm));
}

// Where the moving block of the colour window's band is in each decoded picture of a cast (its
// left edge in picture pixels, or -1 when no block is seen).
async function bandPositions(video, rect, scale) {
  const y = Math.round((rect.y + rect.height - BAND_HEIGHT / 2) * scale);
  const x = Math.round(rect.x * scale);
  const width = Math.round(rect.width * scale) & ~1;
  const { stdout } = await run("ffmpeg", [
    "-v", "error", "-f", "h264", "-i", video, "-vf", `crop=${width}:2:${x}:${y & ~1}`,
    "-pix_fmt", "rgb24", "-f", "rawvideo", "-",
  ], { encoding: "buffer", maxBuffer: 256 * 1024 * 1024 });
  const frame = width * 2 * 3;
  const positions = [];
  for (let start = 0; start + frame <= stdout.length; start += frame) {
    let left = -1;
    for (let i = 0; i < width; i++) {
      const [r, g, b] = stdout.subarray(start + i * 3, start + i * 3 + 3);
      if (r > 200 && g > 200 && b > 200) {
        left = i;
        break;
      }
    }
    positions.push(left);
  }
  return positions;
}

async function colourWindowRect() {
  const node = findNode(await swayTree(), (n) => n.app_id === COLOUR_WINDOW);
  assert.ok(node, "the colour window is on the screen");
  return node.rect;
}

// Clicks the element `selector` finds; the list of receivers is built anew on every search, so an
// element found a moment before may be gone: it is looked up again.
async function clickFresh(selector) {
  for (let attempt = 0; ; attempt++) {
    try {
      await page.click(await page.find(selector));
      return;
    } catch (error) {
      if (attempt === 10 || !/stale element/.test(error.message)) throw error;
    }
  }
}

// Clicks the receiver in the list (found over mDNS on the private network) and "Start casting".
// Without the private network the page's bridge starts the cast with the arguments the click
// would give. A cast that an earlier failed test left running is stopped first.
async function clickStart() {
  if (await page.execute("return !document.getElementById('view-casting').hidden;")) {
    await page.invoke("stop_cast", {});
    await page.waitFor("return !document.getElementById('view-home').hidden", { what: "the home view" });
  }
  await page.execute("window.__seen = [];");
  if (RECEIVER.announced) {
    const item = `li.receiver[data-id='${RECEIVER.id}']`;
    await page.waitFor(`return !!document.querySelector("${item}");`, {
      what: "the receiver in the page's list", tries: 600, every: 100,
    });
    await clickFresh(item);
    await clickFresh("#start");
  } else {
    await page.invoke("start_cast", {
      args: { id: RECEIVER.id, ip: RECEIVER.ip, port: RECEIVER.port, password: null, kind: "monitor", value: "" },
    });
  }
}

// Starts a cast by clicks; the status that says how it went.
async function startCastByClicks() {
  await clickStart();
  return waitForEvent(page, (e) => e.event === "status" && ["casting", "failed", "ended"].includes(e.payload.kind),
    "the cast to start or fail");
}

// Waits until the receiver has had a few seconds' worth of reports with video since `reports`.
async function videoArrives(reports) {
  await waitUntil(() => videoReports() >= reports + 2, "video at the receiver", { tries: 300, every: 100 });
}

async function stopCastByClick() {
  await page.click(await page.find("#stop"));
  await waitForEvent(page, (e) => e.payload.kind === "ended", "the ended status");
  await page.waitFor("return !document.getElementById('view-home').hidden", { what: "the home view" });
}

function assertColours(picture, rect, label) {
  const scale = picture.width / 1280;
  const above = rect.height - BAND_HEIGHT;
  for (const block of BLOCKS) {
    const x = Math.round((rect.x + block.at[0] * rect.width) * scale);
    const y = Math.round((rect.y + block.at[1] * above) * scale);
    const seen = picture.pixel(x, y);
    const off = Math.max(...seen.map((v, i) => Math.abs(v - block.rgb[i])));
    assert.ok(off <= COLOUR_TOLERANCE, `${label}: the ${block.name} block at ${x},${y} is ${seen.join(",")}, not near ${block.rgb.join(",")}`);
  }
}

function assertToken(text) {
  assert.match(text, /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/, `a restore token, not ${JSON.stringify(text)}`);
}

before(async () => {
  if (!ON_WAYLAND) return;
  user = freshUser({ settings: castSettings });
  // The program's runtime folder is its own; the display and PipeWire are the session's.
  const sessionRuntime = process.env.XDG_RUNTIME_DIR;
  user.env.WAYLAND_DISPLAY = join(sessionRuntime, process.env.WAYLAND_DISPLAY);
  user.env.PIPEWIRE_RUNTIME_DIR = sessionRuntime;
  program = await openProgram(user);
  page = program.session;
  await page.waitFor("return document.readyState === 'complete' && !!window.tovimar", { what: "the page" });
  await recordEvents(page);
});

after(async () => {
  await program?.close();
  await user?.remove();
});

test("the program is a Wayland client there: sources says the system picks, the page shows its note", { skip }, async () => {
  const window = await waitUntil(async () => findNode(await swayTree(), (n) => n.name === "Tovimar Desktop" && n.pid),
    "the program's window in the compositor");
  assert.equal(window.shell, "xdg_shell", "a native Wayland window");
  assert.ok(window.visible, "the window is shown");

  const sources = await page.invoke("sources", {});
  assert.deepEqual(sources, { ok: true, value: { monitors: [], windows: [], system_picker: true } });
  await page.waitFor("return !document.getElementById('system-picker-note').hidden", { what: "the system picker's note" });
  const shown = await page.execute(`return {
    note: document.getElementById('system-picker-note').textContent.replace(/\\s+/g, ' ').trim(),
    kinds: document.getElementById('kind-group').hidden,
    source: document.getElementById('source').hidden,
  };`);
  assert.deepEqual(shown, {
    note: "The system asks what to share when the cast starts. Choose again next time",
    kinds: true,
    source: true,
  });
  assert.equal(await page.execute("return getComputedStyle(document.getElementById('source').parentElement).display;"),
    "none", "the select's frame is hidden with it");
  await settle(page);
  saveScreenshot("wayland-home.png", await page.screenshot());
});

test("a cast started by clicks sends what the compositor shows; the restore token is kept", { skip }, async () => {
  const asked = selections().length;
  const offset = receivedBytes();
  const reports = videoReports();
  const outcome = await startCastByClicks();
  assert.equal(outcome.payload.kind, "casting", JSON.stringify(outcome.payload));
  assert.equal(selections().length, asked + 1, "the system asked what to share");
  await videoArrives(reports);
  await settle(page);
  saveScreenshot("wayland-casting.png", await page.screenshot());

  const rect = await colourWindowRect();
  const video = castVideo(offset, "wayland-first-cast.h264");
  const picture = await lastPicture(video, "wayland-received");
  assertColours(picture, rect, "the received picture");
  const positions = (await bandPositions(video, rect, picture.width / 1280)).filter((x) => x >= 0);
  assert.ok(positions.length >= 2, `the moving block in the received pictures (${positions.length} seen)`);
  assert.ok(new Set(positions).size >= 2, `the block moves between the received pictures: ${positions.join(" ")}`);

  const token = await waitUntil(() => existsSync(tokenPath()) && readFileSync(tokenPath(), "utf8").trim(), "the token file");
  assertToken(token);
  assert.equal(statSync(tokenPath()).mode & 0o777, 0o600);
  await stopCastByClick();
});

test("the next cast uses the token: the system does not ask again", { skip }, async () => {
  const asked = selections().length;
  const reports = videoReports();
  const outcome = await startCastByClicks();
  assert.equal(outcome.payload.kind, "casting", JSON.stringify(outcome.payload));
  await videoArrives(reports);
  assert.equal(selections().length, asked, "no new selection");
  assertToken(readFileSync(tokenPath(), "utf8").trim());
  await stopCastByClick();
});

// The eventfds the program has open (a GLib context keeps one for its wake-ups).
function eventfds(pid) {
  return readdirSync(`/proc/${pid}/fd`).filter((fd) => {
    try {
      return readlinkSync(`/proc/${pid}/fd/${fd}`) === "anon_inode:[eventfd]";
    } catch {
      return false; // closed meanwhile
    }
  }).length;
}

// The program runs for days in the tray: each cast from the page ends with the descriptors the
// program had before it.
test("casts in a row end with the eventfds the program had before them", { skip }, async () => {
  const pid = pidOf(PROGRAM, user);
  assert.ok(pid, "the program's process");
  const before = eventfds(pid);
  const after = [];
  for (let i = 0; i < 4; i++) {
    const reports = videoReports();
    const outcome = await startCastByClicks();
    assert.equal(outcome.payload.kind, "casting", JSON.stringify(outcome.payload));
    await videoArrives(reports);
    await stopCastByClick();
    // What the cast's threads close goes a moment after its end.
    for (let tries = 0; tries < 30 && eventfds(pid) > before; tries++) await sleep(100);
    after.push(eventfds(pid));
  }
  console.log(`eventfds of the program: ${before} before, ${after.join(", ")} after each cast`);
  assert.deepEqual(after, after.map(() => before), `${before} before, ${after.join(", ")} after each cast`);
});

test("\"Choose again next time\" forgets the token and the next cast asks", { skip }, async () => {
  assert.ok(existsSync(tokenPath()));
  await page.click(await page.find("#reshare"));
  await page.waitFor("return document.getElementById('action-summary').textContent === 'The next cast asks again.'",
    { what: "the reshare note" });
  await waitUntil(() => !existsSync(tokenPath()), "the token file to go");

  const asked = selections().length;
  const reports = videoReports();
  const outcome = await startCastByClicks();
  assert.equal(outcome.payload.kind, "casting", JSON.stringify(outcome.payload));
  assert.equal(selections().length, asked + 1, "a new selection");
  await videoArrives(reports);
  assertToken(await waitUntil(() => existsSync(tokenPath()) && readFileSync(tokenPath(), "utf8").trim(), "a new token"));
  // The cast goes on into the next test.
});

test("the stream's end is the source lost; \"Choose again\" asks the system and casts again", { skip }, async () => {
  await page.waitFor("return !document.getElementById('view-casting').hidden", { what: "the casting view" });
  await page.waitFor("return !document.getElementById('switch-ask').hidden && document.getElementById('switch-box').hidden",
    { what: "the switch box that lets the system ask" });
  // The portal's stream goes away, as when the person stops sharing from the system's indicator.
  const { stdout } = await run("pw-dump");
  const streams = JSON.parse(stdout).filter((o) => o.type === "PipeWire:Interface:Node" &&
    o.info?.props?.["node.name"] === "xdg-desktop-portal-wlr" && o.info?.props?.["media.class"] === "Video/Source");
  assert.equal(streams.length, 1, "one portal stream");
  await run("pw-cli", ["destroy", String(streams[0].id)]);
  await waitForEvent(page, (e) => e.payload.kind === "source_lost", "the source_lost status");
  await page.waitFor("return !document.getElementById('lost-note').hidden", { what: "the lost note" });
  await settle(page);
  saveScreenshot("wayland-lost.png", await page.screenshot());

  const asked = selections().length;
  const offset = receivedBytes();
  await page.click(await page.find("#switch-ask-do"));
  await waitForEvent(page, (e) => e.payload.kind === "switched", "the switched status");
  await waitUntil(() => selections().length === asked + 1, "choosing again to ask the system, token or not");
  await page.waitFor("return document.getElementById('lost-note').hidden", { what: "the lost note to go" });
  await waitUntil(() => receivedBytes() > offset + 10000, "new pictures at the receiver", { tries: 300, every: 100 });
  await stopCastByClick();
});

test("a token the portal refuses gives way to a selection", { skip }, async () => {
  writeFileSync(tokenPath(), "garbage", { mode: 0o600 });
  const asked = selections().length;
  const reports = videoReports();
  const outcome = await startCastByClicks();
  assert.equal(outcome.payload.kind, "casting", JSON.stringify(outcome.payload));
  assert.equal(selections().length, asked + 1, "a new selection");
  await videoArrives(reports);
  assertToken(await waitUntil(() => {
    const text = existsSync(tokenPath()) && readFileSync(tokenPath(), "utf8").trim();
    return text !== "garbage" && text;
  }, "a new token"));
  await stopCastByClick();
});

test("a selection the person declines fails the start with a clear text", { skip }, async () => {
  await page.invoke("forget_share", {});
  writeFileSync(process.env.TOVIMAR_WAYLAND_CHOOSER_DECLINE, "");
  try {
    const asked = selections().length;
    await clickStart();
    await waitUntil(() => selections().length > asked, "the system to ask");
    await page.waitFor("return !document.getElementById('error-box').hidden", { what: "the error" });
    const text = await page.execute("return document.getElementById('error').textContent;");
    assert.match(text, /canceled in the system's dialog/);
    await settle(page);
    saveScreenshot("wayland-declined.png", await page.screenshot());
    assert.equal(existsSync(tokenPath()), false, "no token from a declined selection");
    assert.ok(!(await seenEvents(page)).some((e) => e.payload.kind === "casting"), "no cast");
  } finally {
    rmSync(process.env.TOVIMAR_WAYLAND_CHOOSER_DECLINE, { force: true });
  }
});

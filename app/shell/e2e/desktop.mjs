// What the end-to-end tests share: a fresh user for each program start (its own home, config,
// data and runtime folders), the program started through WebKitWebDriver or as a plain child, the
// window as the window manager sees it (xdotool, xwininfo), and the tray menu as a tray host sees
// it (through the stand-in tray host).
import { execFile, spawn } from "node:child_process";
import {
  mkdtempSync, mkdirSync, existsSync, readFileSync, readdirSync, readlinkSync, writeFileSync, rmSync,
} from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { setTimeout as sleep } from "node:timers/promises";
import { promisify } from "node:util";
import { startDriver } from "./webdriver.mjs";

const run = promisify(execFile);
export const PROGRAM = process.env.TOVIMAR_DESKTOP;
export const ARTIFACTS = process.env.TOVIMAR_E2E_ARTIFACTS;
export const RECEIVER = {
  id: process.env.TOVIMAR_E2E_RECEIVER_ID,
  ip: process.env.TOVIMAR_E2E_RECEIVER_ADDRESS,
  port: Number(process.env.TOVIMAR_E2E_RECEIVER_PORT),
  announced: process.env.TOVIMAR_E2E_MDNS === "1",
};
export const APP_ID = "com.nurvik.tovimar.desktop";

// The stage that runs these tests makes a private network (scripts/lib/netns.sh) where the receiver
// double is announced over mDNS; where it cannot make one, it says why in
// TOVIMAR_E2E_NO_PRIVATE_NETWORK. Only that word lets a test that needs the announced receiver be
// skipped: without it, such a test fails (receiverOnMdns).
export const NO_PRIVATE_NETWORK = process.env.TOVIMAR_E2E_NO_PRIVATE_NETWORK || "";

// Waits until the receiver double has announced itself and the sender side's avahi-daemon resolves
// it, as the program's own browse would; throws with what was seen when it does not.
export async function receiverOnMdns() {
  // Without the private network's system bus, avahi-browse would ask this machine's own daemon.
  if (!RECEIVER.announced || !process.env.DBUS_SYSTEM_BUS_ADDRESS) {
    throw new Error("the receiver double is not announced in a private network, and the stage did not say " +
      "that there is none (TOVIMAR_E2E_NO_PRIVATE_NETWORK)");
  }
  const receiverLog = () => readFileSync(process.env.TOVIMAR_E2E_RECEIVER_LOG, "utf8");
  try {
    await waitUntil(() => /^announced as /m.test(receiverLog()), "the announcement", { tries: 200 });
  } catch {
    throw new Error(`the receiver double did not announce itself:\n${receiverLog()}`);
  }
  const wanted = (line) => line.startsWith("=;") && line.includes(`;${RECEIVER.ip};${RECEIVER.port};`) &&
    line.includes(`"id=${RECEIVER.id}"`);
  let seen = "";
  try {
    await waitUntil(async () => {
      try {
        ({ stdout: seen } = await run("avahi-browse", ["-t", "-r", "-p", "-k", "_tovimar._tcp"], { timeout: 5000 }));
      } catch (error) {
        seen = String(error);
      }
      return seen.split("\n").some(wanted);
    }, "the receiver on mDNS", { tries: 20, every: 500 });
  } catch {
    throw new Error(`the sender side does not find the receiver double over mDNS; avahi-browse saw:\n${seen}`);
  }
}

// A user of its own: folders under one temporary root, optional settings written beforehand.
export function freshUser({ settings = null, bus = undefined } = {}) {
  const root = mkdtempSync("/tmp/tovimar-e2e-user.");
  const runtime = join(root, "runtime");
  mkdirSync(runtime, { mode: 0o700 });
  const env = {
    ...process.env,
    HOME: root,
    XDG_CONFIG_HOME: join(root, "config"),
    XDG_DATA_HOME: join(root, "data"),
    XDG_CACHE_HOME: join(root, "cache"),
    XDG_RUNTIME_DIR: runtime,
  };
  if (bus !== undefined) env.DBUS_SESSION_BUS_ADDRESS = bus;
  const appData = join(root, "config", APP_ID);
  if (settings) {
    mkdirSync(appData, { recursive: true });
    writeFileSync(join(appData, "settings.json"), JSON.stringify(settings));
  }
  // The web process may still be writing its caches for a moment after the program has gone.
  const remove = async () => {
    for (let i = 0; ; i++) {
      try {
        rmSync(root, { recursive: true, force: true });
        return;
      } catch (error) {
        if (i === 100) throw error;
        await sleep(100);
      }
    }
  };
  return { root, env, appData, remove };
}

// The program (or another build of it, such as the test build) under WebKitWebDriver: {driver, session};
// close() ends both.
export async function openProgram(user, args = [], program = PROGRAM) {
  clearTrayItems();
  const driver = await startDriver({ env: user.env });
  try {
    const session = await driver.open(program, args);
    await session.setTimeouts(30000);
    return {
      driver,
      session,
      async close() {
        await session.close();
        await driver.stop();
      },
    };
  } catch (error) {
    await driver.stop();
    throw new Error(`${error.message}\n${driver.output.join("")}`);
  }
}

// The web service double (tools/test-web-service) on loopback, answering as `script` says when one is
// given: {folder, environment (what the program needs to reach it), primary (its main address),
// requests() (what arrived so far), stop()}.
export async function startWebService(script = null) {
  const folder = mkdtempSync("/tmp/tovimar-e2e-web.");
  const args = ["--folder", folder];
  if (script !== null) {
    const scriptFile = join(folder, "script.json");
    writeFileSync(scriptFile, JSON.stringify(script));
    args.push("--script", scriptFile);
  }
  const child = spawn(process.env.TOVIMAR_WEB_SERVICE, args, { stdio: ["ignore", "pipe", "inherit"] });
  const ready = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once("line", (line) => resolve(JSON.parse(line)));
    child.once("exit", (code) => reject(new Error(`the web service double ended (${code})`)));
  });
  return {
    folder,
    environment: ready.environment,
    primary: ready.primary,
    requests: () => {
      const file = join(folder, "requests.jsonl");
      return existsSync(file) ? readFileSync(file, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l)) : [];
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        const ended = new Promise((resolve) => child.once("exit", resolve));
        child.kill("SIGTERM");
        await ended;
      }
      rmSync(folder, { recursive: true, force: true });
    },
  };
}

// The program as a plain child process: {child, exited (a Promise of the exit status)}; `limit`
// starts it under that prlimit(1) resource limit (the same process: prlimit runs it in its place).
export function startChild(user, args = [], { limit = null } = {}) {
  const child = limit
    ? spawn("prlimit", [limit, "--", PROGRAM, ...args], { env: user.env, stdio: ["ignore", "pipe", "pipe"] })
    : spawn(PROGRAM, args, { env: user.env, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve(code ?? signal)));
  return { child, exited, output: () => output };
}

export async function waitUntil(check, what, { tries = 300, every = 50 } = {}) {
  for (let i = 0; i < tries; i++) {
    const value = await check();
    if (value) return value;
    await sleep(every);
  }
  throw new Error(`gave up waiting for ${what}`);
}

// The program's visible top-level windows titled "Tovimar Desktop" (ids).
export async function visibleWindows(pid = null) {
  const args = ["search", "--onlyvisible", "--name", "^Tovimar Desktop$"];
  if (pid) args.splice(1, 0, "--pid", String(pid));
  try {
    const { stdout } = await run("xdotool", args);
    return stdout.split("\n").filter(Boolean);
  } catch {
    return []; // xdotool exits 1 when nothing matches
  }
}

// Waits for at least one visible window of the program; their ids.
export function waitForWindow(pid = null) {
  return waitUntil(async () => {
    const ids = await visibleWindows(pid);
    return ids.length > 0 ? ids : null;
  }, "the program's window");
}

// Asks the window manager to close the program's window, as Alt+F4 does. A window that went away
// between the search and the key (a window of a program that has just ended) is looked up again.
export function closeWindow(pid = null) {
  return waitUntil(async () => {
    const [id] = await waitForWindow(pid);
    try {
      await run("xdotool", ["windowactivate", "--sync", id]);
      await run("xdotool", ["key", "--clearmodifiers", "alt+F4"]);
      return true;
    } catch {
      return false;
    }
  }, "the window to take Alt+F4");
}

// Alt+F4 until the program ends, and its exit status: a key that reaches the window while the
// window manager is still mapping it can be lost, and the test must not wait for ever on it.
export async function closeWindowUntilExit(program, attempts = 5) {
  for (let attempt = 0; attempt < attempts; attempt++) {
    await closeWindow(program.child.pid);
    const status = await Promise.race([program.exited, sleep(5000).then(() => undefined)]);
    if (status !== undefined) {
      return status;
    }
  }
  throw new Error(`the program did not end after ${attempts} presses of Alt+F4:\n${program.output()}`);
}

export async function windowGeometry(id) {
  const { stdout } = await run("xwininfo", ["-id", id]);
  const field = (name) => Number(new RegExp(`${name}:\\s+(-?\\d+)`).exec(stdout)[1]);
  return { x: field("Absolute upper-left X"), y: field("Absolute upper-left Y"), width: field("Width"), height: field("Height") };
}

export async function screenSize() {
  const { stdout } = await run("xdpyinfo");
  const [, width, height] = /dimensions:\s+(\d+)x(\d+)/.exec(stdout);
  return { width: Number(width), height: Number(height) };
}

export function xdotool(...args) {
  return run("xdotool", args.map(String));
}

// Lets the web view paint what the page has built (a first start on a busy machine paints late);
// only the pictures wait for this, no assertion does.
export async function settle(page) {
  await page.executeAsync(`const done = arguments[0];
    requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 1000)));`);
}

// Saves the whole virtual screen (window frame included) as a PNG.
export async function screenCapture(name) {
  mkdirSync(join(ARTIFACTS, "screenshots"), { recursive: true });
  await run("import", ["-window", "root", join(ARTIFACTS, "screenshots", name)]);
}

export function saveScreenshot(name, png) {
  mkdirSync(join(ARTIFACTS, "screenshots"), { recursive: true });
  writeFileSync(join(ARTIFACTS, "screenshots", name), png);
}

// The tray: the menu as the stand-in host reads it, and clicks on its entries.
const ITEMS = process.env.TOVIMAR_TRAY_ITEMS;
export function clearTrayItems() {
  writeFileSync(ITEMS, "");
}
export function trayRegistered() {
  return existsSync(ITEMS) && readFileSync(ITEMS, "utf8").trim() !== "";
}
export async function trayMenu() {
  const { stdout } = await run(process.env.TOVIMAR_TRAY_STUB, ["layout", ITEMS]);
  return JSON.parse(stdout);
}
// The entry whose label is `label`, or starts with it when `label` ends in "…" (searched through
// submenus too).
export function findEntry(menu, label) {
  const matches = label.endsWith("…")
    ? (text) => text.startsWith(label.slice(0, -1))
    : (text) => text === label;
  for (const child of menu.children) {
    if (matches(child.label)) return child;
    const inner = findEntry(child, label);
    if (inner) return inner;
  }
  return null;
}
export async function trayClick(label) {
  const entry = findEntry(await trayMenu(), label);
  if (!entry) throw new Error(`no tray entry "${label}"`);
  await run(process.env.TOVIMAR_TRAY_STUB, ["click", ITEMS, String(entry.id)]);
}

// Collects the page's events ("status", "tray") in window.__seen, for the tests to read.
export async function recordEvents(session) {
  await session.execute(`
    window.__seen = [];
    for (const name of ["status", "tray"]) {
      window.tovimar.listen(name, (payload) => window.__seen.push({ event: name, payload }));
    }`);
}
export async function seenEvents(session) {
  return session.execute("return window.__seen;");
}
export async function waitForEvent(session, predicate, what) {
  return waitUntil(async () => (await seenEvents(session)).find(predicate), what, { tries: 600 });
}

export function pidAlive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// The process of `binary` started for `user` (found by its runtime folder, so a program of another
// test can never be taken for it).
export function pidOf(binary, user) {
  const mark = `XDG_RUNTIME_DIR=${user.env.XDG_RUNTIME_DIR}\0`;
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (readlinkSync(`/proc/${entry}/exe`) === binary &&
          readFileSync(`/proc/${entry}/environ`, "latin1").includes(mark)) {
        return Number(entry);
      }
    } catch {
      // gone, or not ours to read
    }
  }
  return null;
}

export async function programPid() {
  const ids = await waitForWindow();
  const { stdout } = await run("xdotool", ["getwindowpid", ids[0]]);
  return Number(stdout.trim());
}

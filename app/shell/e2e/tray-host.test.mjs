// The tray follows the desktop's tray host: a panel that starts after the program (an autostart
// at login often runs first) brings the tray icon with it, and a panel that goes takes it away.
// The window rules follow in both directions: with a tray, closing the window during a cast hides
// it; without one, nothing could bring a hidden window back, so it is shown, and closing it ends
// the program. Each test has a session bus of its own, so that the desktop's shared tray host
// plays no part.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { existsSync, readFileSync, writeFileSync, mkdtempSync, rmSync } from "node:fs";
import { join } from "node:path";
import { promisify } from "node:util";
import {
  RECEIVER, freshUser, openProgram, recordEvents, waitForEvent, waitForWindow, visibleWindows,
  closeWindow, waitUntil, findEntry, pidAlive, programPid, settle, screenCapture,
} from "./desktop.mjs";

const run = promisify(execFile);
const STUB = process.env.TOVIMAR_TRAY_STUB;

const castSettings = () => ({
  send_audio: false, minimize_on_cast: false, welcome_done: true, language: "en",
});

// A session bus of the test's own (dbus-daemon, ended by its pid).
async function privateBus() {
  const daemon = spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1"], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  let output = "";
  daemon.stdout.on("data", (d) => (output += d));
  const address = await waitUntil(() => output.includes("\n") && output.trim(), "the session bus");
  return {
    address,
    stop() {
      daemon.kill("SIGTERM");
    },
  };
}

// The stand-in tray host on `bus`, writing the registered item to a file of its own.
function trayHost(bus) {
  const folder = mkdtempSync("/tmp/tovimar-e2e-host.");
  const items = join(folder, "items");
  writeFileSync(items, "");
  const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus.address };
  let host = null;
  let log = "";
  const menu = async () => JSON.parse((await run(STUB, ["layout", items], { env })).stdout);
  return {
    async start() {
      writeFileSync(items, "");
      log = "";
      host = spawn(STUB, ["watch", items], { env, stdio: ["ignore", "pipe", "inherit"] });
      host.stdout.on("data", (d) => (log += d));
      await waitUntil(() => log.includes("watching"), "the tray host");
    },
    async stop() {
      const ended = new Promise((resolve) => host.on("exit", resolve));
      host.kill("SIGTERM");
      await ended;
      host = null;
    },
    registered: () => readFileSync(items, "utf8").trim() !== "",
    menu,
    // The entry labelled `label` once `check` holds for it.
    entry(label, check = () => true) {
      return waitUntil(async () => {
        const found = findEntry(await menu(), label);
        return found && check(found) ? found : null;
      }, `the tray entry "${label}"`, { tries: 200, every: 100 });
    },
    async click(label) {
      const found = findEntry(await menu(), label);
      if (!found) throw new Error(`no tray entry "${label}"`);
      await run(STUB, ["click", items, String(found.id)], { env });
    },
    remove() {
      if (host) host.kill("SIGTERM");
      rmSync(folder, { recursive: true, force: true });
    },
  };
}

const logText = (user) => {
  const file = join(user.root, "data", "com.nurvik.tovimar.desktop", "logs", "tovimar-desktop.log");
  return existsSync(file) ? readFileSync(file, "utf8") : "";
};

async function startCast(page) {
  const started = await page.invoke("start_cast", {
    args: { id: RECEIVER.id, ip: RECEIVER.ip, port: RECEIVER.port, password: null, kind: "monitor", value: "0" },
  });
  assert.deepEqual(started, { ok: true, value: null });
  await waitForEvent(page, (e) => e.payload.kind === "casting", "the casting status");
}

test("a tray host that comes after the program brings the tray; closing the window during a cast then hides it", async () => {
  const bus = await privateBus();
  const host = trayHost(bus);
  const user = freshUser({ settings: castSettings(), bus: bus.address });
  const program = await openProgram(user, ["--minimized"]);
  const page = program.session;
  try {
    // No tray host yet: started minimised, the window is shown all the same.
    await waitForWindow();
    await waitUntil(() => logText(user).includes("this desktop has no tray host"), "the log's no-tray line");
    assert.equal(host.registered(), false);

    await host.start();
    await waitUntil(() => host.registered(), "the tray icon to register with the new host");
    const menu = await host.menu();
    for (const label of ["Open Tovimar Desktop", "Settings", "Stop casting", "About", "Quit"]) {
      assert.ok(findEntry(menu, label), `the tray entry "${label}"`);
    }
    // The first refresh gives the submenu the text that follows the cast.
    await host.entry("Start casting");
    assert.match(logText(user), /tray: a tray host has appeared/);

    await page.waitFor("return document.readyState === 'complete'", { what: "the page" });
    await recordEvents(page);
    await startCast(page);
    await host.entry("Stop casting", (e) => e.enabled);
    await closeWindow();
    await waitUntil(async () => (await visibleWindows()).length === 0, "the window to hide");
    await host.click("Open Tovimar Desktop");
    await waitForWindow();
    await host.click("Stop casting");
    await waitForEvent(page, (e) => e.payload.kind === "ended", "the ended status");
  } finally {
    await program.close();
    host.remove();
    bus.stop();
    await user.remove();
  }
});

test("when the tray host goes the hidden window comes back, and closing it during a cast ends the program", async () => {
  const bus = await privateBus();
  const host = trayHost(bus);
  await host.start();
  const user = freshUser({ settings: castSettings(), bus: bus.address });
  const program = await openProgram(user, ["--minimized"]);
  const page = program.session;
  let pid = null;
  try {
    await waitUntil(() => host.registered(), "the tray icon");
    await page.waitFor("return document.readyState === 'complete'", { what: "the page" });
    assert.deepEqual(await visibleWindows(), [], "started minimised with a tray: no window");

    // The host goes: nothing could bring the hidden window back, so it is shown.
    await host.stop();
    const [window] = await waitForWindow();
    pid = await programPid();
    await settle(page);
    await screenCapture("tray-host-gone-window-shown.png");
    await waitUntil(() => logText(user).includes("the tray host has gone"), "the log's line");

    // It comes back (a panel that restarts): the tray registers again and works.
    await host.start();
    await waitUntil(() => host.registered(), "the tray icon to register again");
    await host.entry("Start casting");
    await host.stop();
    await waitUntil(() => (logText(user).match(/the tray host has gone/g) || []).length === 2,
      "the tray to be dropped again");

    // Without a tray, closing the window during a cast ends the program, and the cast with it.
    await recordEvents(page);
    await startCast(page);
    assert.ok(existsSync(join(user.appData, "casting.marker")), "the marker while casting");
    assert.deepEqual(await visibleWindows(), [window]);
    await closeWindow();
    await waitUntil(() => !pidAlive(pid), "the program to end", { tries: 400 });
    assert.equal(existsSync(join(user.appData, "casting.marker")), false, "the marker after the end");
  } finally {
    await program.close().catch(() => program.driver.stop());
    if (pid && pidAlive(pid)) process.kill(pid, "SIGKILL");
    host.remove();
    bus.stop();
    await user.remove();
  }
});

// Quitting while a cast's engine pays no heed to the stop (the test build's stubborn engine): the
// program waits its few seconds for the cast, then ends with its status at once, its marker gone
// and nothing left running into the process's clean-up (the test build aborts, and so leaves
// crash.txt, should a cast's watcher still run there); and a start in those seconds does not bring
// the window back, but waits for the end and starts afresh.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import {
  APP_ID, freshUser, openProgram, startChild, waitUntil, trayRegistered, trayClick, visibleWindows,
  closeWindowUntilExit, pidAlive, pidOf, screenCapture, xdotool,
} from "./desktop.mjs";

const PROBE = process.env.TOVIMAR_DESKTOP_PROBE;

// The stage always builds the test build: without it these tests fail, saying why.
function needProbe() {
  if (!PROBE || !existsSync(PROBE)) {
    throw new Error("the test build of the program (tovimar-desktop-probe) was not built: configure with -DTOVIMAR_DESKTOP_PROBE=ON");
  }
}

const quietSettings = {
  language: "en", welcome_done: true, migrated: true, send_audio: false, minimize_on_cast: false,
  check_updates: false, usage_stats: false, error_reports: false,
};

const logOf = (user) => {
  const file = join(user.root, "data", APP_ID, "logs", "tovimar-desktop.log");
  return existsSync(file) ? readFileSync(file, "utf8") : "";
};

// The test build under WebKitWebDriver, started through a shell that keeps its exit status, with
// a cast running on the stubborn engine: {program, pid, status() (the exit status once it ended)}.
async function castThatWillNotStop(user) {
  const statusFile = join(user.root, "exit-status");
  const wrapper = join(user.root, "probe-keeping-its-status.sh");
  writeFileSync(wrapper, `#!/bin/sh\n"${PROBE}" "$@"\necho $? > "${statusFile}"\n`, { mode: 0o755 });
  const program = await openProgram(user, [], wrapper);
  try {
    const page = program.session;
    await page.waitFor("return document.readyState === 'complete' && !!window.tovimar", { what: "the page" });
    const pid = await waitUntil(() => pidOf(PROBE, user), "the program's process");
    await waitUntil(() => trayRegistered(), "the tray icon");
    assert.equal((await page.invoke("test_stubborn_engine", { hold_ms: 60000 })).ok, true);
    const started = await page.invoke("start_cast", {
      args: { id: "tv", ip: "127.0.0.1", port: 9, kind: "monitor", value: "0" },
    });
    assert.equal(started.ok, true, JSON.stringify(started));
    assert.equal(existsSync(join(user.appData, "casting.marker")), true, "the cast runs");
    const status = () => (existsSync(statusFile) ? readFileSync(statusFile, "utf8").trim() : null);
    return { program, pid, status };
  } catch (error) {
    await program.close();
    throw error;
  }
}

// The processes whose windows titled "Tovimar Desktop" are visible.
async function windowOwners() {
  const owners = [];
  for (const id of await visibleWindows()) {
    try {
      owners.push(Number((await xdotool("getwindowpid", id)).stdout.trim()));
    } catch {
      // gone meanwhile
    }
  }
  return owners;
}

async function quitAndWaitForTheWindowToGo(pid) {
  await trayClick("Quit");
  await waitUntil(async () => !(await windowOwners()).includes(pid), "the window to go");
}

test("Quit while a cast's engine does not stop: the program ends with status 0 after its wait, without a marker or a crash", async () => {
  needProbe();
  const user = freshUser({ settings: quietSettings });
  const cast = await castThatWillNotStop(user);
  try {
    const asked = Date.now();
    await quitAndWaitForTheWindowToGo(cast.pid);
    // Generous bound: quitting waits 6 s for the cast; the engine would hold on for a minute.
    const status = await waitUntil(() => cast.status(), "the program to end", { tries: 300, every: 100 });
    console.log(`# the program ended ${Date.now() - asked} ms after Quit`);
    const crash = join(user.appData, "crash.txt");
    assert.equal(existsSync(crash), false, existsSync(crash) ? readFileSync(crash, "utf8") : "");
    assert.equal(status, "0", "the exit status");
    const log = logOf(user);
    assert.match(log, /quit: the cast did not end in time\n/, log);
    assert.match(log, /quit: ending without the cast's threads\n$/, log);
    assert.equal(existsSync(join(user.appData, "casting.marker")), false, "the cast was stopped: no marker");
  } finally {
    await cast.program.close();
    if (pidAlive(cast.pid)) process.kill(cast.pid, "SIGKILL");
    await user.remove();
  }
});

test("a start while the program quits does not bring its window back: it waits for the end and starts afresh", async () => {
  needProbe();
  const user = freshUser({ settings: quietSettings });
  const cast = await castThatWillNotStop(user);
  let second = null;
  try {
    await quitAndWaitForTheWindowToGo(cast.pid);
    second = startChild(user);
    // Until the later start shows a window of its own, the quitting program's never comes back.
    const seen = await waitUntil(async () => {
      const owners = await windowOwners();
      if (owners.includes(cast.pid)) return "the quitting program's window came back";
      if (second.child.exitCode !== null) return `the later start ended (${second.child.exitCode})`;
      return owners.includes(second.child.pid) ? "a window of the later start" : null;
    }, "a window", { tries: 600, every: 100 });
    assert.equal(seen, "a window of the later start", second.output());
    assert.equal(cast.status(), "0", "the quitting program had ended with status 0");
    await sleep(2000); // lets the page paint; only the picture waits for this
    await screenCapture("a-fresh-start-after-quitting.png");
    assert.equal(await closeWindowUntilExit(second), 0, second.output());
  } finally {
    second?.child.kill("SIGKILL");
    await cast.program.close();
    if (pidAlive(cast.pid)) process.kill(cast.pid, "SIGKILL");
    await user.remove();
  }
});

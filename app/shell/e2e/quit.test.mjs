// Quitting ends the program, whatever it is doing: Quit while a cast started from the tray is
// still browsing for its receiver starts no cast afterwards and leaves no cast marker; Quit, or
// closing the window, while a problem report waits on a slow service takes the window away at once
// and ends the program long before the report's own time limit, with its curl gone.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import {
  APP_ID, RECEIVER, freshUser, openProgram, startChild, waitUntil, trayMenu, trayClick, findEntry,
  trayRegistered, clearTrayItems, closeWindow, visibleWindows, programPid, startWebService,
  NO_PRIVATE_NETWORK, receiverOnMdns,
} from "./desktop.mjs";

const run = promisify(execFile);

const quietSettings = (more = {}) => ({
  language: "en", welcome_done: true, migrated: true, send_audio: false, minimize_on_cast: false,
  check_updates: false, usage_stats: false, error_reports: false, ...more,
});

const logOf = (user) => {
  const file = join(user.root, "data", APP_ID, "logs", "tovimar-desktop.log");
  return existsSync(file) ? readFileSync(file, "utf8") : "";
};

// Ended, or left only as a zombie for its parent (the driver) to collect.
function processEnded(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2).startsWith("Z");
  } catch {
    return true;
  }
}

async function curlsTo(address) {
  try {
    const { stdout } = await run("pgrep", ["-f", `curl .*${address}`]);
    return stdout.split("\n").filter(Boolean);
  } catch {
    return []; // pgrep exits 1 when nothing matches
  }
}

// Only meaningful when the browse would find the receiver: then a start that looked past the Quit
// would cast. So it needs the private network and fails without it, unless the stage says there is
// none.
test("Quit while a tray start browses for its receiver: no cast starts, no marker, status 0", { skip: NO_PRIVATE_NETWORK ? `no private network for mDNS (${NO_PRIVATE_NETWORK})` : false }, async () => {
  await receiverOnMdns();
  const user = freshUser({ settings: quietSettings({ last_receiver: RECEIVER.id }) });
  clearTrayItems();
  const program = startChild(user, ["--minimized"]);
  try {
    await waitUntil(() => trayRegistered(), "the tray icon");
    const start = await waitUntil(async () => {
      const found = findEntry(await trayMenu(), "Start casting");
      return found && found.enabled && found.children.length > 0 ? found : null;
    }, "a source to start casting", { tries: 200, every: 100 });
    // The start browses for 3 s; Quit comes right after the click.
    await trayClick(start.children[0].label);
    await trayClick("Quit");
    const status = await Promise.race([program.exited, new Promise((r) => setTimeout(() => r("still running"), 60000).unref())]);
    assert.equal(status, 0, program.output());
    // Whatever the browse would have found, nothing may start once Quit was chosen.
    const log = logOf(user);
    assert.match(log, /tray menu: start casting a monitor/);
    assert.doesNotMatch(log, /\bstart: /, log);
    // The start's thread looked at the quit and was waited for before the program ended.
    assert.match(log, /tray menu: no cast started: the application is closing/);
    assert.equal(existsSync(join(user.appData, "casting.marker")), false, "no marker after quitting");
    // The next start offers no crash report: the previous one ended cleanly.
    assert.equal(existsSync(join(user.appData, "crash.txt")), false);
  } finally {
    program.child.kill("SIGKILL");
    await user.remove();
  }
});

for (const how of ["Alt+F4", "Quit in the tray"]) {
  test(`${how} while a report waits on a slow service: the window goes at once and the program ends`, async () => {
    // The service takes longer than curl's own 90 s to answer.
    const service = await startWebService([
      { listener: "primary", method: "POST", path: "/api/reports", status: 201, body: "{\"id\":\"TK-000000\"}", delay_ms: 600000 },
      { listener: "fallback", method: "POST", path: "/api/reports", status: 201, body: "{\"id\":\"TK-000000\"}", delay_ms: 600000 },
    ]);
    const user = freshUser({ settings: quietSettings() });
    Object.assign(user.env, service.environment);
    const program = await openProgram(user);
    try {
      const page = program.session;
      await page.waitFor("return document.readyState === 'complete' && typeof state === 'object';", { what: "the page" });
      const pid = await programPid();
      if (how === "Quit in the tray") await waitUntil(() => trayRegistered(), "the tray icon");
      await page.execute("window.tovimar.invoke('upload_report', {}).catch(() => {}); return true;");
      await waitUntil(() => service.requests().some((r) => r.path === "/api/reports"), "the report to reach the service", { tries: 600 });
      assert.ok((await curlsTo(service.primary)).length > 0, "the report's curl runs");

      const asked = Date.now();
      if (how === "Alt+F4") await closeWindow(pid);
      else await trayClick("Quit");
      await waitUntil(async () => (await visibleWindows(pid)).length === 0, "the window to go");
      // Generous bound: the report alone would hold the program for 90 s and more.
      await waitUntil(() => processEnded(pid), "the program to end", { tries: 600, every: 100 });
      console.log(`# ${how}: the program ended ${Date.now() - asked} ms after it was asked to`);
      assert.deepEqual(await curlsTo(service.primary), [], "no curl left behind");
      assert.equal(service.requests().filter((r) => r.path === "/api/reports").length, 1, "the fallback was not tried");
      assert.doesNotMatch(logOf(user), /problem report \(manual\) uploaded/);
    } finally {
      await program.close();
      await service.stop();
      await user.remove();
    }
  });
}

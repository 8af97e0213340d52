// Whole casts from the real program to the receiver double: started by the page's bridge and by
// the tray, with the status events reaching the page, the tray following the cast, the window
// hiding on close while casting, and a quit during a cast that leaves no cast marker behind.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import {
  NO_PRIVATE_NETWORK, receiverOnMdns, RECEIVER, freshUser, openProgram, startChild, recordEvents,
  waitForEvent, seenEvents, waitForWindow, visibleWindows, closeWindow, waitUntil, trayMenu, trayClick, findEntry,
  trayRegistered, clearTrayItems,
} from "./desktop.mjs";

// Settings for casts in tests: no sound (the virtual desktop has none to give), the window stays.
const castSettings = (more = {}) => ({
  send_audio: false, minimize_on_cast: false, welcome_done: true, language: "en", ...more,
});

const receiverLines = () => readFileSync(process.env.TOVIMAR_E2E_RECEIVER_LOG, "utf8");

async function entry(label, check = () => true) {
  return waitUntil(async () => {
    const found = findEntry(await trayMenu(), label);
    return found && check(found) ? found : null;
  }, `the tray entry "${label}"`, { tries: 200, every: 100 });
}

test("a cast started by the page: events, tray, hiding on close, switching and stopping from the tray", async () => {
  const user = freshUser({ settings: castSettings() });
  const program = await openProgram(user);
  const page = program.session;
  try {
    await page.waitFor("return document.readyState === 'complete'", { what: "the page" });
    await recordEvents(page);
    const videoBefore = (receiverLines().match(/^video /gm) || []).length;
    const started = await page.invoke("start_cast", {
      args: { id: RECEIVER.id, ip: RECEIVER.ip, port: RECEIVER.port, password: null, kind: "monitor", value: "0" },
    });
    assert.deepEqual(started, { ok: true, value: null });
    const casting = await waitForEvent(page, (e) => e.payload.kind === "casting", "the casting status");
    assert.equal(casting.event, "status");
    assert.equal(casting.payload.receiver, "Living room TV");
    assert.equal(casting.payload.format, "h264");
    const kinds = (await seenEvents(page)).map((e) => e.payload.kind);
    assert.equal(kinds[0], "connecting");
    assert.ok(existsSync(join(user.appData, "casting.marker")), "the marker while casting");
    await waitUntil(() => (receiverLines().match(/^video /gm) || []).length > videoBefore, "video at the receiver");

    const second = await page.invoke("start_cast", {
      args: { id: RECEIVER.id, ip: RECEIVER.ip, port: RECEIVER.port, password: null, kind: "monitor", value: "0" },
    });
    assert.deepEqual(second, { ok: false, error: "already casting", type: "string" });

    // Closing the window while casting only hides it; the tray brings it back.
    await closeWindow();
    await waitUntil(async () => (await visibleWindows()).length === 0, "the window to hide");
    await trayClick("Open Tovimar Desktop");
    await waitForWindow();

    // The tray follows the cast: the submenu switches, stop is enabled.
    const submenu = await entry("Switch what is cast", (e) => e.enabled && e.children.length > 0);
    assert.equal(findEntry(await trayMenu(), "Stop casting").enabled, true);
    assert.match(submenu.children[0].label, /^Screen 0: /);
    await trayClick(submenu.children[0].label);
    await waitForEvent(page, (e) => e.payload.kind === "switched", "the switched status");

    await trayClick("Stop casting");
    const ended = await waitForEvent(page, (e) => e.payload.kind === "ended", "the ended status");
    assert.equal(ended.payload.reason, "stopped");
    await waitUntil(() => !existsSync(join(user.appData, "casting.marker")), "the marker to go");
    await entry("Start casting");
    assert.equal(findEntry(await trayMenu(), "Stop casting").enabled, false);
  } finally {
    await program.close();
    await user.remove();
  }
});

test("the tray cannot start without the last receiver on the network: the page is told", async () => {
  const user = freshUser({ settings: castSettings({ last_receiver: "not-on-this-network" }) });
  const program = await openProgram(user, ["--minimized"]);
  const page = program.session;
  try {
    await page.waitFor("return document.readyState === 'complete'", { what: "the page" });
    await recordEvents(page);
    await waitUntil(() => trayRegistered(), "the tray icon");
    const start = await entry("Start casting", (e) => e.enabled && e.children.length > 0);
    await trayClick(start.children[0].label);
    const told = await waitForEvent(page, (e) => e.event === "tray", "the tray event");
    assert.deepEqual(told.payload, { kind: "no_receiver", reason: "" });
    await waitForWindow();
  } finally {
    await program.close();
    await user.remove();
  }
});

test("the tray starts a cast to the last receiver; quitting during it leaves no marker", { skip: NO_PRIVATE_NETWORK ? `no private network for mDNS (${NO_PRIVATE_NETWORK})` : false }, async () => {
  await receiverOnMdns();
  const user = freshUser({ settings: castSettings({ last_receiver: RECEIVER.id }) });
  clearTrayItems();
  const program = startChild(user, ["--minimized"]);
  try {
    await waitUntil(() => trayRegistered(), "the tray icon");
    const start = await entry("Start casting", (e) => e.enabled && e.children.length > 0);
    await trayClick(start.children[0].label);
    // Browsing takes 3 s; then the cast runs and the tray says so.
    await entry("Switch what is cast", (e) => e.enabled);
    assert.ok(existsSync(join(user.appData, "casting.marker")));
    await trayClick("Quit");
    assert.equal(await program.exited, 0, program.output());
    assert.equal(existsSync(join(user.appData, "casting.marker")), false, "no marker after quitting");
  } finally {
    program.child.kill("SIGKILL");
    await user.remove();
  }
});

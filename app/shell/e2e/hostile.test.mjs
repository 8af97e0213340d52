// The program under what it must survive or record: a call of the page nested far too deep, clients
// of the single-instance socket that connect and say nothing (also while the program has no file
// descriptor left to take them in with), and a thread of ours that overflows its stack while the
// page is loaded (the web engine's own fault handlers are in place then).
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { existsSync, readFileSync, readdirSync } from "node:fs";
import { connect } from "node:net";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { promisify } from "node:util";
import {
  APP_ID, freshUser, openProgram, startChild, waitForWindow, waitUntil, pidAlive, settle, screenCapture,
  trayRegistered, clearTrayItems, pidOf,
} from "./desktop.mjs";

const run = promisify(execFile);

const PROBE = process.env.TOVIMAR_DESKTOP_PROBE;

async function pageLoaded(session) {
  await session.waitFor("return document.readyState === 'complete' && !!window.tovimar", { what: "the page" });
}

// Posts one raw text (or value) on the bridge's channel, as a page could; the parsed answer.
function post(session, message) {
  return session.executeAsync(
    `const done = arguments[arguments.length - 1];
     window.webkit.messageHandlers.tovimar.postMessage(arguments[0]).then(
       (reply) => done(JSON.parse(reply)), (error) => done({ thrown: String(error) }));`,
    message,
  );
}

test("a call nested 200 KB deep or larger than a megabyte gets a plain error and the program goes on", async () => {
  const user = freshUser();
  const program = await openProgram(user);
  try {
    const page = program.session;
    await pageLoaded(page);
    const depth = 100 * 1024;
    const deep = await page.executeAsync(`
      const done = arguments[0];
      const depth = ${depth};
      const text = '{"call":"invoke","name":"get_settings","args":' + "[".repeat(depth) + "]".repeat(depth) + "}";
      window.webkit.messageHandlers.tovimar.postMessage(text).then(
        (reply) => done({ size: text.length, answer: JSON.parse(reply) }), (error) => done({ thrown: String(error) }));`);
    assert.ok(deep.size >= 200 * 1024, `${deep.size} bytes`);
    assert.deepEqual(deep.answer, { ok: false, error: "the call is nested too deeply (over 64 levels)" });

    const large = await page.executeAsync(`
      const done = arguments[0];
      const text = JSON.stringify({ call: "set_title", text: "x".repeat(2 * 1024 * 1024) });
      window.webkit.messageHandlers.tovimar.postMessage(text).then(
        (reply) => done(JSON.parse(reply)), (error) => done({ thrown: String(error) }));`);
    assert.deepEqual(large, { ok: false, error: "the call is too large (over 1048576 bytes)" });

    // The same nesting as a value instead of a text is not a call of the bridge at all.
    const value = await page.executeAsync(`
      const done = arguments[0];
      let nested = [];
      for (let i = 0; i < 5000; i++) nested = [nested];
      window.webkit.messageHandlers.tovimar.postMessage(nested).then(
        (reply) => done(JSON.parse(reply)), (error) => done({ thrown: String(error) }));`);
    assert.deepEqual(value, { ok: false, error: "malformed call" });

    // The program is alive and still answers; the test build's commands are not in it.
    assert.equal((await page.invoke("autostart_get", {})).ok, true);
    assert.deepEqual(await page.invoke("test_overflow_main", {}),
      { ok: false, error: "Command test_overflow_main not found", type: "string" });
    assert.equal(await page.execute("return document.title"), "Tovimar Desktop");
  } finally {
    await program.close();
    await user.remove();
  }
});

// `promise`, or a failure saying what did not come within `ms` (a bound for a program that hangs,
// far beyond any wait a working one needs).
function within(promise, ms, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} did not come within ${ms / 1000} s`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// Connects to the program's single-instance socket and says nothing, every `every` ms, until
// stopped; stop() closes them all.
function trickleOfSilentClients(user, every = 100) {
  const path = join(user.env.XDG_RUNTIME_DIR, "tovimar-desktop.socket");
  const sockets = [];
  let opened = 0;
  const timer = setInterval(() => {
    const socket = connect(path);
    socket.on("error", () => {});
    sockets.push(socket);
    opened += 1;
  }, every);
  return {
    opened: () => opened,
    stop() {
      clearInterval(timer);
      for (const socket of sockets) socket.destroy();
    },
  };
}

test("clients of the single-instance socket that say nothing hold neither the page nor a second start", async () => {
  const user = freshUser();
  const program = await openProgram(user);
  let silent = null;
  try {
    const page = program.session;
    await pageLoaded(page);
    silent = trickleOfSilentClients(user);
    // Enough silent clients that a loop waiting a second on each could never catch up.
    await waitUntil(() => silent.opened() >= 20, "twenty silent clients");
    // (The driver's own script time-out is kept by the program's loop, so a frozen loop would
    // never answer the driver either: the test bounds the wait itself.)
    for (let i = 0; i < 3; i++) {
      assert.equal((await within(page.invoke("autostart_get", {}), 60000, "the answer to autostart_get")).ok, true);
      assert.equal((await within(page.invoke("get_settings", {}), 60000, "the answer to get_settings")).ok, true);
    }
    // A second start is still heard among them: it ends with 0 and the first program's window
    // is there.
    const second = startChild(user);
    assert.equal(await second.exited, 0, second.output());
    const windows = await waitForWindow();
    assert.equal(windows.length, 1, "no second window");
    assert.equal((await within(page.invoke("autostart_get", {}), 60000, "the last answer")).ok, true);
  } finally {
    silent?.stop();
    await program.close();
    await user.remove();
  }
});

// The soft limit on open files at which the process `pid` has exactly `spare` descriptor numbers
// left (the free numbers below it, gaps included).
function limitLeaving(pid, spare) {
  const open = new Set(readdirSync(`/proc/${pid}/fd`).map(Number));
  let free = 0;
  for (let number = 0; ; number++) {
    if (!open.has(number) && ++free > spare) return number;
  }
}

// The CPU time the process's main thread has used so far, in clock ticks (hundredths of a second).
function mainThreadTicks(pid) {
  const stat = readFileSync(`/proc/${pid}/task/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return Number(fields[11]) + Number(fields[12]); // utime and stime
}

// The soft and the hard limit on open files of the process `pid`.
function openFileLimits(pid) {
  const line = readFileSync(`/proc/${pid}/limits`, "utf8").split("\n").find((l) => l.startsWith("Max open files"));
  const [soft, hard] = line.slice("Max open files".length).trim().split(/\s+/);
  return { soft, hard };
}

const logOf = (user) => {
  const file = join(user.root, "data", APP_ID, "logs", "tovimar-desktop.log");
  return existsSync(file) ? readFileSync(file, "utf8") : "";
};

test("out of file descriptors, knocks on the single-instance socket do not keep the main thread busy, the shortage is logged when it begins, and a later start is heard once some are free", async () => {
  const user = freshUser({ settings: { language: "en", welcome_done: true, migrated: true, check_updates: false } });
  clearTrayItems();
  // Started with a soft limit below the hard one, as a desktop session may start it.
  const program = startChild(user, ["--minimized"], { limit: "--nofile=256:" });
  const pid = program.child.pid;
  const knocks = [];
  try {
    await waitUntil(() => trayRegistered(), "the tray icon");
    const limits = openFileLimits(pid);
    assert.equal(limits.soft, limits.hard, "the program raises its soft limit on open files to the hard one");
    await sleep(1000); // the start-up's own descriptors are open by now
    await run("prlimit", [`--pid=${pid}`, `--nofile=${limitLeaving(pid, 2)}:`]);
    // Starts that knock and say nothing: two are taken in, the rest find no descriptor free.
    const path = join(user.env.XDG_RUNTIME_DIR, "tovimar-desktop.socket");
    for (let i = 0; i < 16; i++) {
      const socket = connect(path);
      socket.on("error", () => {});
      knocks.push(socket);
    }
    await sleep(500);
    const before = mainThreadTicks(pid);
    await sleep(1000);
    const used = mainThreadTicks(pid) - before;
    console.log(`# the main thread used ${used} of 100 ticks in the second measured`);
    assert.ok(used < 30, `the main thread used ${used} of 100 ticks in a second: it is spinning`);
    // Told while it lasts, not only once it is over.
    await waitUntil(() => /instance: out of file descriptors/.test(logOf(user)), "the shortage in the log");

    for (const socket of knocks) socket.destroy();
    // The limit stays low; the descriptors the knocks held are free again.
    const second = startChild(user);
    assert.equal(await within(second.exited, 30000, "the end of the second start"), 0, second.output());
    await waitForWindow(pid);
    await sleep(2000); // lets the page paint; only the picture waits for this
    await screenCapture("shown-after-a-descriptor-shortage.png");
    const log = logOf(user);
    assert.equal(log.match(/instance: out of file descriptors/g)?.length, 1, log);
    assert.match(log, /instance: file descriptors are free again/, log);
  } finally {
    for (const socket of knocks) socket.destroy();
    program.child.kill("SIGKILL");
    await program.exited;
    await user.remove();
  }
});

// The test build of the program under WebKitWebDriver: {driver, session, close()}.
function openProbe(user) {
  return openProgram(user, [], PROBE);
}

test("a stack overflow with the page loaded leaves crash.txt, and the next start offers the report", async (t) => {
  // The stage always builds the test build: without it this test fails, saying why.
  assert.ok(PROBE && existsSync(PROBE),
    "the test build of the program (tovimar-desktop-probe) was not built: configure with -DTOVIMAR_DESKTOP_PROBE=ON");
  const cases = [
    { command: "test_overflow_main", thread: "the main thread" },
    { command: "test_overflow_task", thread: "a worker thread" },
  ];
  for (const { command, thread } of cases) {
    await t.test(thread, async () => {
      const user = freshUser({ settings: { language: "en", welcome_done: true, migrated: true, check_updates: false } });
      const crashFile = join(user.appData, "crash.txt");
      let program = await openProbe(user);
      try {
        const page = program.session;
        await pageLoaded(page);
        const pid = await waitUntil(() => pidOf(PROBE, user), "the program's process");
        // The web engine's fault handlers are in place and still do their work: a WebAssembly
        // read outside its memory faults, and the engine turns the fault into an error.
        const wasm = await page.invoke("test_wasm_fault", {});
        assert.equal(wasm.ok, true);
        assert.match(wasm.value, /^RuntimeError: Out of bounds memory access/);
        assert.equal(existsSync(crashFile), false);

        page.invoke(command, {}).catch(() => {});  // never answered: the program ends
        await waitUntil(() => !pidAlive(pid), "the program to end", { tries: 600 });
        assert.equal(existsSync(crashFile), true, "crash.txt was written");
        const text = readFileSync(crashFile, "utf8");
        assert.match(text, /^panic in thread [^\n:]+: fatal signal SIGSEGV \(invalid memory access\) at address 0x[0-9a-f]+\n/);
        assert.ok(text.split("\n").length > 3, `a stack follows:\n${text}`);
      } finally {
        await program.close();
      }
      // The next start (the program a person runs) finds it and offers to send it.
      program = await openProgram(user);
      try {
        const page = program.session;
        await pageLoaded(page);
        assert.deepEqual(await page.invoke("crash_pending", {}), { ok: true, value: "panic" });
        await page.waitFor("return !document.getElementById('crash').hidden", { what: "the crash notice" });
        assert.equal(existsSync(crashFile), false, "the evidence is taken at start");
        await settle(page);
        await screenCapture(`crash-notice-after-${command}.png`);
      } finally {
        await program.close();
        await user.remove();
      }
    });
  }
});

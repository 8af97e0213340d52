// A start that has to wait before it can start shows that it waits: while an update is being
// installed (the update lock is held), while the program that runs is still closing (it holds
// the instance lock but has taken its socket away), and while it is too busy to answer (it says
// "busy"). A small window of the program's own says what
// it waits for, in the settings' language, and goes when the wait ends; the program then starts.
// A start that gives up says why in a dialog, as well as on standard error and in the log, also
// when it cannot use its runtime folder at all.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { chmodSync, existsSync, readFileSync } from "node:fs";
import { createServer } from "node:net";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { promisify } from "node:util";
import {
  APP_ID, freshUser, startChild, waitUntil, closeWindowUntilExit, screenCapture, xdotool,
  clearTrayItems,
} from "./desktop.mjs";

const run = promisify(execFile);

const settingsIn = (language) => ({
  language, welcome_done: true, migrated: true, check_updates: false, usage_stats: false, error_reports: false,
});

const logOf = (user) => {
  const file = join(user.root, "data", APP_ID, "logs", "tovimar-desktop.log");
  return existsSync(file) ? readFileSync(file, "utf8") : "";
};

// Holds `file` locked (flock, exclusively) until release(); the lock is there once this returns.
// flock and its sleep are a process group of their own, ended together.
async function holdLock(file) {
  const holder = spawn("flock", ["--exclusive", "--close", file, "sleep", "600"], { stdio: "ignore", detached: true });
  const ended = new Promise((resolve) => holder.once("exit", resolve));
  await waitUntil(async () => {
    try {
      await run("flock", ["--nonblock", "--shared", file, "true"]);
      return false;
    } catch {
      return true; // taken
    }
  }, `the lock on ${file}`);
  return {
    async release() {
      try {
        process.kill(-holder.pid, "SIGTERM");
      } catch {
        // ended already
      }
      await ended;
    },
  };
}

// The visible windows of the process `pid` whose title is `title` exactly.
async function windowsTitled(title, pid) {
  try {
    const { stdout } = await run("xdotool", ["search", "--all", "--onlyvisible", "--pid", String(pid), "--name", `^${title}$`]);
    return stdout.split("\n").filter(Boolean);
  } catch {
    return []; // xdotool exits 1 when nothing matches
  }
}

const WAITING_TITLE = { en: "Starting Tovimar Desktop", zh: "正在启动棠帆桌面端" };

const waits = [
  { what: "an update being installed", language: "en", lock: "tovimar-desktop.update.lock",
    began: /start: an update is being installed; waiting for it to end \(at most 180 s\)\n/,
    ended: /start: the update has ended; starting\n/, picture: "waiting-for-an-update-en.png" },
  { what: "an update being installed", language: "zh", lock: "tovimar-desktop.update.lock",
    began: /start: an update is being installed; waiting for it to end \(at most 180 s\)\n/,
    ended: /start: the update has ended; starting\n/, picture: "waiting-for-an-update-zh.png" },
  // The instance lock held without a socket: the program that runs is on its way out.
  { what: "the program that runs to close", language: "en", lock: "tovimar-desktop.lock",
    began: /start: Tovimar Desktop is still closing; waiting for it to end \(at most 30 s\)\n/,
    ended: /start: the program that was closing has ended; starting afresh\n/, picture: "waiting-for-the-program-to-close-en.png" },
];

for (const wait of waits) {
  test(`a start that waits for ${wait.what} shows a window saying so (${wait.language}), which goes when the wait ends`, async () => {
    const user = freshUser({ settings: settingsIn(wait.language) });
    clearTrayItems();
    const lock = await holdLock(join(user.env.XDG_RUNTIME_DIR, wait.lock));
    let released = false;
    const program = startChild(user);
    try {
      const pid = program.child.pid;
      const title = WAITING_TITLE[wait.language];
      await waitUntil(async () => (await windowsTitled(title, pid)).length > 0, `the window "${title}"`);
      assert.match(logOf(user), wait.began);
      assert.deepEqual(await windowsTitled("Tovimar Desktop", pid), [], "the program's own window waits too");
      await sleep(500); // lets the window paint; only the picture waits for this
      await screenCapture(wait.picture);

      await lock.release();
      released = true;
      await waitUntil(async () => (await windowsTitled("Tovimar Desktop", pid)).length > 0, "the program's window");
      assert.deepEqual(await windowsTitled(title, pid), [], "the waiting window is gone");
      assert.match(logOf(user), wait.ended);
      assert.equal(await closeWindowUntilExit(program), 0, program.output());
    } finally {
      if (!released) await lock.release();
      program.child.kill("SIGKILL");
      await user.remove();
    }
  });
}

// A stand-in for a program that runs but is too busy to take a start in (as the program is when it
// has no file descriptor to spare): it holds the instance lock and answers every knock "busy" until
// answer() is called, then "ok" to a start's "show" request. What the answered starts sent.
async function busyProgram(runtime) {
  const lock = await holdLock(join(runtime, "tovimar-desktop.lock"));
  let busy = true;
  const requests = [];
  const sockets = [];
  const server = createServer((socket) => {
    sockets.push(socket);
    socket.on("error", () => {});
    if (busy) {
      socket.end("busy\n");
      return;
    }
    let received = "";
    socket.on("data", (bytes) => {
      received += bytes;
      if (received.endsWith("\n")) {
        requests.push(received);
        socket.end("ok\n");
      }
    });
  });
  await new Promise((resolve) => server.listen(join(runtime, "tovimar-desktop.socket"), resolve));
  return {
    requests,
    answer() {
      busy = false;
    },
    async stop() {
      for (const socket of sockets) socket.destroy();
      await new Promise((resolve) => server.close(resolve));
      await lock.release();
    },
  };
}

const BUSY_LOG = /start: Tovimar Desktop is busy; asking it again \(at most 30 s\)\n/;

test("a start told \"busy\" by the program that runs shows a window saying so (en), which goes once the program answers", async () => {
  const user = freshUser({ settings: settingsIn("en") });
  const busy = await busyProgram(user.env.XDG_RUNTIME_DIR);
  const program = startChild(user);
  try {
    const pid = program.child.pid;
    const title = WAITING_TITLE.en;
    await waitUntil(async () => (await windowsTitled(title, pid)).length > 0, `the window "${title}"`);
    assert.match(logOf(user), BUSY_LOG);
    await sleep(500); // lets the window paint; only the picture waits for this
    await screenCapture("waiting-for-a-busy-program-en.png");

    busy.answer();
    // The start hands over to the program that runs and ends; its window went before it did.
    const status = await Promise.race([program.exited, sleep(30000).then(() => "still running")]);
    assert.equal(status, 0, program.output());
    assert.deepEqual(busy.requests, ["show\n"]);
  } finally {
    program.child.kill("SIGKILL");
    await busy.stop();
    await user.remove();
  }
});

test("a start that the program that runs keeps answering \"busy\" shows a window saying so (zh) until it gives up, then says why in a dialog", async () => {
  const user = freshUser({ settings: settingsIn("zh") });
  const busy = await busyProgram(user.env.XDG_RUNTIME_DIR);
  const program = startChild(user);
  try {
    const pid = program.child.pid;
    const title = WAITING_TITLE.zh;
    await waitUntil(async () => (await windowsTitled(title, pid)).length > 0, `the window "${title}"`);
    assert.match(logOf(user), BUSY_LOG);
    await sleep(500); // lets the window paint; only the picture waits for this
    await screenCapture("waiting-for-a-busy-program-zh.png");

    // The start asks for 30 s before it gives up.
    const dialog = "棠帆桌面端无法启动";
    await waitUntil(async () => (await windowsTitled(dialog, pid)).length > 0, "the dialog", { tries: 1200 });
    assert.deepEqual(await windowsTitled(title, pid), [], "the waiting window is gone");
    assert.match(program.output(),
      /the Tovimar Desktop window failed to start: Tovimar Desktop is already running but stayed too busy to answer in time\n/);
    assert.match(logOf(user),
      /start: Tovimar Desktop is already running but stayed too busy to answer in time; the program was not started\n/);
    await closeGiveUpDialog(program, dialog, "a-start-that-gave-up-on-a-busy-program-zh.png");
    assert.deepEqual(busy.requests, []);
  } finally {
    program.child.kill("SIGKILL");
    await busy.stop();
    await user.remove();
  }
});

// Once the dialog of a start that gave up (titled `title`) is up: takes its picture, closes it as a
// person would, and checks that the start then ends with 101.
async function closeGiveUpDialog(program, title, picture) {
  await sleep(500); // lets the dialog paint; only the picture waits for this
  await screenCapture(picture);
  const [dialog] = await windowsTitled(title, program.child.pid);
  await xdotool("windowactivate", "--sync", dialog);
  await xdotool("key", "--clearmodifiers", "Return");
  const status = await Promise.race([program.exited, sleep(30000).then(() => "still running")]);
  assert.equal(status, 101, program.output());
}

test("a start that gives up says why in a dialog (zh), on standard error and in the log, and ends with 101", async () => {
  const user = freshUser({ settings: settingsIn("zh") });
  const runtime = user.env.XDG_RUNTIME_DIR;
  // A program that holds the instance lock and takes starts in, but never answers them.
  const lock = await holdLock(join(runtime, "tovimar-desktop.lock"));
  const silent = [];
  const server = createServer((socket) => silent.push(socket));
  await new Promise((resolve) => server.listen(join(runtime, "tovimar-desktop.socket"), resolve));
  const program = startChild(user);
  try {
    const pid = program.child.pid;
    const title = "棠帆桌面端无法启动";
    // The start waits 5 s for an answer before it gives up.
    await waitUntil(async () => (await windowsTitled(title, pid)).length > 0, "the dialog", { tries: 600 });
    assert.equal(program.child.exitCode, null, "the program waits for the dialog to be closed");
    assert.match(program.output(), /the Tovimar Desktop window failed to start: Tovimar Desktop is already running but does not answer\n/);
    assert.match(logOf(user), /start: Tovimar Desktop is already running but does not answer; the program was not started\n/);
    await closeGiveUpDialog(program, title, "a-start-that-gave-up-zh.png");
  } finally {
    program.child.kill("SIGKILL");
    for (const socket of silent) socket.destroy();
    server.close();
    await lock.release();
    await user.remove();
  }
});

test("a start that cannot use its runtime folder says why in the log as well, and ends with 101", async () => {
  const user = freshUser({ settings: settingsIn("en") });
  const runtime = user.env.XDG_RUNTIME_DIR;
  // Other users could read it: neither the update lock nor the instance may live there.
  chmodSync(runtime, 0o755);
  const program = startChild(user);
  try {
    const pid = program.child.pid;
    const title = "Tovimar Desktop could not start";
    await waitUntil(async () => (await windowsTitled(title, pid)).length > 0, "the dialog", { tries: 600 });
    const reason = `the folder ${runtime} is not a private folder of this user`;
    assert.ok(program.output().includes(`the Tovimar Desktop window failed to start: ${reason}\n`), program.output());
    assert.ok(logOf(user).includes(`start: ${reason}; the program was not started\n`), logOf(user));
    await closeGiveUpDialog(program, title, "a-start-without-a-usable-runtime-folder-en.png");
  } finally {
    program.child.kill("SIGKILL");
    chmodSync(runtime, 0o700);
    await user.remove();
  }
});

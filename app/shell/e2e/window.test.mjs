// The window and the program's life: size and place, one program per user, --minimized with and
// without a tray host, closing, quitting from the tray, and a start without a display.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readdirSync } from "node:fs";
import { join } from "node:path";
import {
  APP_ID, freshUser, openProgram, startChild, visibleWindows, windowGeometry, screenSize, xdotool, waitForWindow, closeWindowUntilExit,
  waitUntil, trayRegistered, trayClick, clearTrayItems, programPid,
} from "./desktop.mjs";

test("the window opens centred at 540 x 660 and cannot be made smaller than 460 x 560", async () => {
  const user = freshUser();
  const program = await openProgram(user);
  try {
    const [id] = await waitForWindow();
    const shown = await windowGeometry(id);
    assert.deepEqual([shown.width, shown.height], [540, 660]);
    const screen = await screenSize();
    assert.ok(Math.abs(shown.x + shown.width / 2 - screen.width / 2) <= 20, `x ${shown.x}`);
    assert.ok(Math.abs(shown.y + shown.height / 2 - screen.height / 2) <= 40, `y ${shown.y}`);
    await xdotool("windowsize", "--sync", id, 200, 200).catch(() => {});
    const small = await waitUntil(async () => {
      const g = await windowGeometry(id);
      return g.width !== 540 ? g : null;
    }, "the resize");
    assert.deepEqual([small.width, small.height], [460, 560]);
  } finally {
    await program.close();
    await user.remove();
  }
});

test("--minimized shows nothing; a second start shows the first program's window and ends with 0", async () => {
  const user = freshUser();
  const program = await openProgram(user, ["--minimized"]);
  try {
    await waitUntil(() => trayRegistered(), "the tray icon");
    // The tray's first refresh comes 3 s after setup: by then a window would long be there.
    await new Promise((resolve) => setTimeout(resolve, 3500));
    assert.deepEqual(await visibleWindows(), []);
    const second = startChild(user);
    assert.equal(await second.exited, 0, second.output());
    const shown = await waitForWindow();
    assert.equal(shown.length, 1, "no second window");
  } finally {
    await program.close();
    await user.remove();
  }
});

test("--minimized on a desktop without a tray host shows the window", async () => {
  // A session bus nobody listens on: no StatusNotifier watcher can be found.
  const user = freshUser({ bus: "unix:path=/nonexistent/bus" });
  clearTrayItems();
  const program = startChild(user, ["--minimized"]);
  try {
    await waitForWindow(program.child.pid);
    assert.equal(trayRegistered(), false);
  } finally {
    program.child.kill("SIGTERM");
    await program.exited;
    await user.remove();
  }
});

test("closing the window while no cast runs ends the program with 0", async () => {
  const user = freshUser();
  const program = startChild(user);
  try {
    assert.equal(await closeWindowUntilExit(program), 0, program.output());
  } finally {
    program.child.kill("SIGKILL");
    await user.remove();
  }
});

test("the tray's quit ends the program with 0", async () => {
  const user = freshUser();
  clearTrayItems();
  const program = startChild(user);
  try {
    await waitUntil(() => trayRegistered(), "the tray icon");
    await trayClick("Quit");
    assert.equal(await program.exited, 0, program.output());
  } finally {
    program.child.kill("SIGKILL");
    await user.remove();
  }
});

test("without a display the program says so and ends with 101", async () => {
  const user = freshUser();
  delete user.env.DISPLAY;
  delete user.env.WAYLAND_DISPLAY;
  const program = startChild(user);
  try {
    assert.equal(await program.exited, 101);
    assert.match(program.output(), /the Tovimar Desktop window failed to start: GTK could not open a display/);
  } finally {
    await user.remove();
  }
});

// The folders under the user's data and cache folders, and under the application's local folder.
function foldersOf(user) {
  const list = (folder) => (existsSync(folder) ? readdirSync(folder).sort() : []);
  return {
    data: list(join(user.root, "data")),
    cache: list(join(user.root, "cache")),
    webview: list(join(user.root, "data", APP_ID, "webview")),
  };
}

test("the web view keeps its files in the application's local folder, never in a folder named after the program", async () => {
  const user = freshUser({ settings: { language: "en", welcome_done: true, migrated: true, check_updates: false } });
  const program = await openProgram(user);
  try {
    // The web engine makes its folders while it loads the page: looked at once the page is there.
    await program.session.waitFor("return document.readyState === 'complete' && !!window.tovimar", { what: "the page" });
    const folders = foldersOf(user);
    // (WebKit's default is named after the program: for an installation of the user's own, that
    // is the installation folder.)
    for (const where of ["data", "cache"]) {
      assert.ok(!folders[where].includes("tovimar-desktop"), `${where}: ${JSON.stringify(folders)}`);
    }
    assert.ok(folders.webview.length > 0, `the web view's own folder is used: ${JSON.stringify(folders)}`);
  } finally {
    await program.close();
    await user.remove();
  }
});

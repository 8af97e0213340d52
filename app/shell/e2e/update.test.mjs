// "Update now" in a per-user installation, to a release whose program cannot start (it ends with
// 3): the program downloads the archive from the web service double, checks it and quits; the real
// updater refuses the new version before anything is moved and starts the old one again, whose page
// says once why the update failed. The program the updater starts is not under the driver, so the
// screen shows it (screenshot); then the same refusal, left by the updater for a program the
// driver starts, shows the page's words, and only once.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { chmodSync, copyFileSync, existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { promisify } from "node:util";
import {
  PROGRAM, freshUser, openProgram, pidAlive, pidOf, saveScreenshot, screenCapture, settle, startWebService,
  waitForWindow, waitUntil,
} from "./desktop.mjs";

const run = promisify(execFile);
const VERSION = "0.1.9";
const REASON = "the new version does not start: it ended with exit code 3";
const TOLD = "The update failed: " + REASON;

// The page is loaded and its start-up done.
const started = (session) =>
  session.waitFor("return document.body.dataset.startup === 'done';", { what: "the page's start-up" });

test("a release that cannot start is refused, and the old version that comes back says why once", async () => {
  const user = freshUser({
    settings: {
      language: "en", welcome_done: true, migrated: true, send_audio: false,
      check_updates: false, usage_stats: false, error_reports: false,
    },
  });
  // The installed version: this build's program and updater, where a person's installation is.
  const installation = join(user.root, "data", "tovimar-desktop");
  const program = join(installation, "bin", "tovimar-desktop");
  mkdirSync(join(installation, "bin"), { recursive: true });
  copyFileSync(PROGRAM, program);
  copyFileSync(process.env.TOVIMAR_UPDATER, join(installation, "bin", "tovimar-updater"));
  chmodSync(program, 0o755);
  chmodSync(join(installation, "bin", "tovimar-updater"), 0o755);
  const installed = readdirSync(join(installation, "bin")).sort();

  // The release: one folder whose program ends with 3, whatever it is asked.
  const pack = join(user.root, "pack");
  mkdirSync(join(pack, "tovimar-desktop", "bin"), { recursive: true });
  writeFileSync(join(pack, "tovimar-desktop", "bin", "tovimar-desktop"), "#!/bin/sh\nexit 3\n", { mode: 0o755 });
  const archive = join(user.root, "release.tar.gz");
  await run("tar", ["--create", "--gzip", "--file", archive, "--directory", pack, "tovimar-desktop"]);
  const digest = createHash("sha256").update(readFileSync(archive)).digest("hex");
  // Named for either language, so the program's own choice does not matter here.
  const names = ["en-US", "zh-CN"].map((tag) => `Tovimar-Desktop-${VERSION}-linux-x64-${tag}.tar.gz`);
  const service = await startWebService([
    {
      listener: "primary", path: "/desktop/latest.json",
      body: JSON.stringify({ version: VERSION, files: Object.fromEntries(names.map((n) => [n, digest])) }),
    },
    ...names.map((n) => ({ listener: "primary", path: `/desktop/${VERSION}/${n}`, body_file: archive })),
  ]);
  Object.assign(user.env, service.environment);
  const log = () => {
    const file = join(user.root, "data", "com.nurvik.tovimar.desktop", "logs", "tovimar-desktop.log");
    return existsSync(file) ? readFileSync(file, "utf8") : "";
  };
  const failure = join(user.root, "data", "com.nurvik.tovimar.desktop", "update", "failed.txt");

  let first = null;
  let again = null;
  let comeBack = null;
  try {
    // The person presses "update now" in the notice.
    first = await openProgram(user, [], program);
    await started(first.session);
    await first.session.execute(`showUpdateResult({ version: '${VERSION}', url: '' }, true);`);
    await first.session.click(await first.session.find("#update-open"));
    await waitUntil(() => log().includes(`update: not installed: ${REASON}; the old version stays\n`),
      "the updater's refusal", { tries: 1200 });
    await first.close();
    first = null;
    assert.ok(log().includes(`update: fetching ${VERSION}\n`), log());
    assert.deepEqual(readdirSync(installation).sort(), ["bin"]);
    assert.deepEqual(readdirSync(join(installation, "bin")).sort(), installed);
    assert.deepEqual(readFileSync(program), readFileSync(PROGRAM), "the installed program was replaced");
    assert.ok(!existsSync(join(user.root, "data", "tovimar-desktop.new")));

    // The old version, started again by the updater, shows its window and takes the reason.
    comeBack = await waitUntil(() => pidOf(program, user), "the old version started again", { tries: 600 });
    await waitForWindow(comeBack);
    await waitUntil(() => !existsSync(failure), "the old version to take the reason", { tries: 600 });
    await new Promise((resolve) => setTimeout(resolve, 1500));
    await screenCapture("update-failed-old-version-back.png");
    process.kill(comeBack, "SIGTERM");
    await waitUntil(() => !pidAlive(comeBack), "the old version to end", { tries: 600 });
    comeBack = null;

    // The same refusal once more, its old program a stand-in that ends at once, and the installed
    // program started under the driver: the page says it in its words, once.
    const work = join(user.root, "data", "com.nurvik.tovimar.desktop", "update");
    const [downloaded] = readdirSync(work).filter((n) => names.includes(n));
    assert.ok(downloaded, "the downloaded archive stays");
    const updater = spawn(process.env.TOVIMAR_UPDATER, [
      "--wait", "0", "--archive", join(work, downloaded),
      "--installation", installation, "--program", "/bin/true",
    ], { env: user.env, stdio: "ignore" });
    const ended = await new Promise((resolve) => updater.on("exit", resolve));
    assert.equal(ended, 1);
    assert.equal(readFileSync(failure, "utf8"), REASON);
    again = await openProgram(user, [], program);
    await started(again.session);
    const shown = await again.session.waitFor(
      "const box = document.getElementById('update-failed'); return box.hidden ? null : document.getElementById('update-failed-text').textContent;",
      { what: "the failed update to be told" });
    assert.equal(shown, TOLD);
    await settle(again.session);
    saveScreenshot("update-failed-told.png", await again.session.screenshot());
    // Said once: a page loaded again is not told again.
    await again.session.execute("window.__told = true; location.reload();");
    await again.session.waitFor("return window.__told === undefined && document.body.dataset.startup === 'done';",
      { what: "the page loaded again" });
    await settle(again.session);
    assert.deepEqual((await again.session.invoke("update_failure")).value, null);
    const after = await again.session.execute(`return [
      document.getElementById('update-failed').hidden ? '' : document.getElementById('update-failed-text').textContent,
      document.getElementById('error-box').hidden ? '' : document.getElementById('error').textContent,
    ].join(' ');`);
    assert.ok(!after.includes("The update failed"), after);
    assert.ok(!existsSync(failure));
  } finally {
    if (first) await first.close();
    if (again) await again.close();
    if (comeBack && pidAlive(comeBack)) process.kill(comeBack, "SIGKILL");
    await service.stop();
    await user.remove();
  }
});

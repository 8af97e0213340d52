// The welcome card of a first start: "Got it" is kept in the settings file, and the next start of
// the program does not show the card again.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { freshUser, openProgram, saveScreenshot, settle, waitUntil } from "./desktop.mjs";

const started = (session) =>
  session.waitFor("return document.body.dataset.startup === 'done';", { what: "the page's start-up" });
const welcomeShown = (session) =>
  session.execute("return document.getElementById('welcome').getClientRects().length > 0;");

test("a first start shows the welcome card once: Got it is saved and the next start goes without it", async () => {
  // a person who never ran the program: no settings file at all
  const user = freshUser();
  const settingsFile = join(user.appData, "settings.json");
  const stored = () => (existsSync(settingsFile) ? JSON.parse(readFileSync(settingsFile, "utf8")) : {});
  let program = null;
  try {
    program = await openProgram(user);
    await started(program.session);
    assert.equal(await welcomeShown(program.session), true);
    assert.notEqual(stored().welcome_done, true);
    await settle(program.session);
    saveScreenshot("welcome-first-start.png", await program.session.screenshot());

    await program.session.click(await program.session.find("#welcome-ok"));
    assert.equal(await welcomeShown(program.session), false);
    await waitUntil(() => stored().welcome_done === true, "welcome_done in the settings file");
    assert.equal((await program.session.invoke("get_settings", {})).value.welcome_done, true);
    await program.close();
    program = null;

    program = await openProgram(user);
    await started(program.session);
    assert.equal(await welcomeShown(program.session), false);
    assert.equal(stored().welcome_done, true);
    await settle(program.session);
    saveScreenshot("welcome-next-start.png", await program.session.screenshot());
  } finally {
    if (program) await program.close();
    await user.remove();
  }
});

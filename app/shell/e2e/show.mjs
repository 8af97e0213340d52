// The desktop program at work, for a machine without a screen: started on the virtual desktop of
// desktop-session.sh, it lists the receiver double that announces itself on the private network,
// a click on it and on "Start casting" casts the screen (a window with a moving bar on it) for a few
// seconds, and pictures of each step are left in the output folder.
//
//   node show.mjs SECONDS
import { spawn } from "node:child_process";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import {
  RECEIVER, freshUser, openProgram, saveScreenshot, screenCapture, recordEvents, waitForEvent,
} from "./desktop.mjs";

const seconds = Number(process.argv[2] || 8);
const step = (text) => console.log(`== ${text}`);

// Something moving to cast: a window whose bar sweeps across it (it lives while its input is open).
const mover = spawn(
  process.env.TOVIMAR_TEST_WINDOW,
  ["--title", "Something to cast", "--color", "2060c0", "--geometry", "700x420+20+20", "--animate", "30"],
  { stdio: ["pipe", "ignore", "ignore"] },
);

const user = freshUser({ settings: { welcome_done: true, send_audio: false, minimize_on_cast: false } });
const program = await openProgram(user);
const page = program.session;
try {
  await page.waitFor("return document.readyState === 'complete'", { what: "the page" });
  await recordEvents(page);
  step("the page looks for receivers on the private network");
  const item = `li.receiver[data-id='${RECEIVER.id}']`;
  await page.waitFor(`return !!document.querySelector("${item}");`, {
    what: "the receiver in the page's list", tries: 600, every: 100,
  });
  await sleep(1000); // let the list paint before its picture is taken
  saveScreenshot("1-receiver-listed.png", await page.screenshot());
  await screenCapture("1-desktop.png");

  step("a click on the receiver, then on Start casting");
  await page.click(await page.find(item));
  await page.click(await page.find("#start"));
  const casting = await waitForEvent(page, (e) => e.payload.kind === "casting", "the cast to start");
  console.log(`casting to ${casting.payload.receiver}: ${casting.payload.width}x${casting.payload.height} ${casting.payload.format}`);
  await sleep(1000);
  saveScreenshot("2-casting.png", await page.screenshot());
  await screenCapture("2-desktop.png");

  step(`casting for ${seconds} s`);
  await sleep(seconds * 1000);
  step("a click on Stop casting");
  await page.click(await page.find("#stop"));
  await waitForEvent(page, (e) => e.payload.kind === "ended", "the cast to end");
  await sleep(1000);
  saveScreenshot("3-stopped.png", await page.screenshot());
  const kinds = (await page.execute("return window.__seen;")).map((e) => e.payload.kind);
  console.log(`status events: ${[...new Set(kinds)].join(", ")}`);
} finally {
  await program.close();
  await user.remove();
  mover.stdin.end();
  mover.kill();
}
console.log(`pictures in ${join(process.env.TOVIMAR_E2E_ARTIFACTS, "screenshots")}`);

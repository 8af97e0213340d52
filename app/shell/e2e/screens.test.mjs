// What a person sees: the home view in English and in Chinese, saved as screenshots (the page as
// WebDriver sees it, and the whole screen with the window's frame) for a look by eye. With the
// receiver double announced on the private network, the page lists it and a click on it and on
// "Start casting" starts a cast.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  RECEIVER, freshUser, openProgram, saveScreenshot, screenCapture, settle, recordEvents, waitForEvent,
} from "./desktop.mjs";


for (const language of ["en", "zh"]) {
  test(`the home view in ${language === "en" ? "English" : "Chinese"}`, async () => {
    const user = freshUser({
      settings: { language, welcome_done: true, send_audio: false, minimize_on_cast: false },
    });
    const program = await openProgram(user);
    const page = program.session;
    try {
      await page.waitFor("return document.body && document.body.dataset.startup === 'done'", { what: "the end of start-up", tries: 300 });
      assert.equal(await page.execute("return document.documentElement.lang"), language === "en" ? "en" : "zh-CN");
      // The first search for receivers ends within its 3 s either way.
      const listed = RECEIVER.announced
        ? `return !!document.querySelector("li.receiver[data-id='${RECEIVER.id}']");`
        : "return !document.getElementById('empty').hidden;";
      await page.waitFor(listed, { what: "the receiver search to end", tries: 300, every: 50 });
      await settle(page);
      saveScreenshot(`home-${language}.png`, await page.screenshot());
      await screenCapture(`screen-home-${language}.png`);
      if (RECEIVER.announced && language === "en") {
        await recordEvents(page);
        await page.click(await page.find(`li.receiver[data-id='${RECEIVER.id}']`));
        await page.click(await page.find("#start"));
        await waitForEvent(page, (e) => e.payload.kind === "casting", "the casting status");
        await settle(page);
        saveScreenshot("casting-en.png", await page.screenshot());
        await page.invoke("stop_cast", {});
        await waitForEvent(page, (e) => e.payload.kind === "ended", "the ended status");
      }
    } finally {
      await program.close();
      await user.remove();
    }
  });
}

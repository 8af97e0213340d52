// A problem report from the diagnostics view, as a user sends it: the program talks to the web
// service double (tools/test-web-service) over HTTPS on loopback, and the double's record of what
// arrived shows one report with the program's headers and a log from which the user's home folder,
// addresses and receiver names are gone. The view after sending is left as a screenshot.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { freshUser, openProgram, screenCapture, settle, startWebService } from "./desktop.mjs";

test("a report sent from the diagnostics view reaches the service with its log redacted", async () => {
  const service = await startWebService();
  const user = freshUser({
    settings: {
      language: "en", welcome_done: true, migrated: true, send_audio: false,
      check_updates: false, usage_stats: false, error_reports: false,
    },
  });
  Object.assign(user.env, service.environment);
  // The previous run's log, with what must never leave the computer.
  const home = user.root;
  const secrets = [home, home.toUpperCase(), "192.168.1.20", "fd12:3456:789a::1", "2001:db8::20", "Kitchen", "Secret"];
  const logs = join(user.root, "data", "com.nurvik.tovimar.desktop", "logs");
  mkdirSync(logs, { recursive: true });
  writeFileSync(join(logs, "tovimar-desktop.old.log"), [
    `2026-12-13 20:00:00Z settings read from ${home}/.config/com.nurvik.tovimar.desktop/settings.json`,
    `2026-12-13 20:00:01Z opened ${home.toUpperCase()}/Videos/holiday.mkv`,
    "2026-12-13 20:00:02Z connecting to 192.168.1.20:7000",
    "2026-12-13 20:00:03Z connecting to [2001:db8::20]:7000 from fd12:3456:789a::1",
    '2026-12-13 20:00:04Z status: casting, receiver: "Kitchen \\"Secret\\" TV", 1920x1080',
    "",
  ].join("\n"));

  let program;
  try {
    program = await openProgram(user);
    const page = program.session;
    const click = async (selector) => page.click(await page.find(selector));
    await page.waitFor("return document.readyState === 'complete' && typeof state === 'object';", { what: "the page" });

    // Settings, about, diagnostics: the way a user gets there.
    await click("#open-settings");
    await page.waitFor("return document.body.dataset.view === 'settings';", { what: "the settings" });
    await click("#open-about");
    await page.waitFor("return document.getElementById('about').open;", { what: "the about dialog" });
    await click("#open-diagnostics");
    await page.waitFor("return document.querySelectorAll('#diag-info dt').length === 7;", { what: "the rows" });
    const shown = await page.execute("return document.getElementById('diag-log').textContent;");
    for (const secret of secrets) assert.ok(!shown.includes(secret), `the view shows ${secret}`);
    assert.ok(shown.includes("opened ~/Videos/holiday.mkv"), shown);

    await click("#diag-upload");
    await click("#diag-confirm");
    const result = await page.waitFor(
      `const text = document.getElementById('diag-result').textContent;
       return text.startsWith('Uploaded. Report ID: ') ? text : null;`,
      { what: "the report to be uploaded", tries: 600 });
    const [, id] = /^Uploaded\. Report ID: (TK-[0-9A-Z]{6}) \(give it to the developer\)$/.exec(result);
    // The whole screen: the driver's own screenshot leaves out the dialog the view opens in.
    await settle(page);
    await screenCapture("diagnostics-sent.png");

    const reports = service.requests().filter((r) => r.path === "/api/reports");
    assert.equal(reports.length, 1);
    const [report] = reports;
    assert.equal(report.listener, "primary");
    assert.equal(report.method, "POST");
    const header = (name) => report.headers.find(([n]) => n.toLowerCase() === name.toLowerCase())?.[1];
    assert.equal(header("Content-Type"), "text/plain; charset=utf-8");
    assert.deepEqual(
      report.headers.filter(([n]) => n.startsWith("X-Tovimar-")),
      [["X-Tovimar-Version", "0.1.8"], ["X-Tovimar-Report", "manual"], ["X-Tovimar-App", "desktop"]]);

    const body = report.body;
    assert.match(body, /^Tovimar Desktop problem report, \d{4}-\d\d-\d\d \d\d:\d\d:\d\dZ\nTovimar Desktop: 0\.1\.8\n/);
    const log = body.slice(body.indexOf("\n== Log (oldest first) ==\n"));
    for (const secret of secrets) assert.ok(!body.includes(secret), `the report holds ${secret}`);
    for (const mark of [
      "settings read from ~/.config/com.nurvik.tovimar.desktop/settings.json",
      "opened ~/Videos/holiday.mkv",
      "connecting to <ip>:7000",
      "connecting to [<ip>]:7000 from <ip>",
      'status: casting, receiver: "<name>", 1920x1080',
    ]) {
      assert.ok(log.includes(mark), `the report's log lacks ${mark}`);
    }
    // The program's own log says which report went out.
    const current = readFileSync(join(logs, "tovimar-desktop.log"), "utf8");
    assert.match(current, new RegExp(`problem report \\(manual\\) uploaded: ${id}\\n`));
  } finally {
    await program?.close();
    await service.stop();
    await user.remove();
  }
});

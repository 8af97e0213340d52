// The page in the real program: served from our own scheme, the bridge's answers and errors, the
// content security policy, and the refusal to show anything but our page.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { freshUser, openProgram } from "./desktop.mjs";

let user;
let program;
let page;

before(async () => {
  user = freshUser();
  program = await openProgram(user);
  page = program.session;
  await page.waitFor("return document.readyState === 'complete' && !!window.tovimar", { what: "the page" });
});

after(async () => {
  await program?.close();
  await user?.remove();
});

test("the page comes from our scheme and the bridge is there before its script runs", async () => {
  assert.equal(await page.url(), "tovimar://app/index.html");
  const bridge = await page.execute(`return {
    keys: Object.keys(window.tovimar).sort(),
    frozen: Object.isFrozen(window.tovimar) && Object.isFrozen(window.tovimar.deployment),
    deployment: Object.keys(window.tovimar.deployment).sort(),
  };`);
  assert.deepEqual(bridge.keys, ["deployment", "invoke", "listen", "setTitle", "version"]);
  assert.equal(bridge.frozen, true);
  assert.deepEqual(bridge.deployment, ["code_api", "code_repository", "web_fallback", "web_primary"]);
  const version = await page.executeAsync(
    "const done = arguments[0]; window.tovimar.version().then(done, done);");
  assert.equal(version, "0.1.8");
});

test("get_settings answers the seventeen settings", async () => {
  const answer = await page.invoke("get_settings", {});
  assert.equal(answer.ok, true);
  assert.deepEqual(Object.keys(answer.value).sort(), [
    "bitrate_mbps", "check_updates", "encoder", "error_reports", "fps", "ignored_update",
    "language", "last_receiver", "migrated", "minimize_on_cast", "send_audio", "source_kind",
    "source_monitor", "source_window", "usage_stats", "video_format", "welcome_done",
  ]);
});

test("errors reach the page as the plain text, not as an Error", async () => {
  const cases = [
    ["Sources", {}, "Command Sources not found"],
    ["get-settings", {}, "Command get-settings not found"],
    ["start_cast", {}, "command start_cast missing required key args"],
  ];
  for (const [name, args, text] of cases) {
    const answer = await page.invoke(name, args);
    assert.deepEqual(answer, { ok: false, error: text, type: "string" }, name);
  }
  const invalid = await page.invoke("autostart_set", { on: "yes" });
  assert.equal(invalid.type, "string");
  assert.match(invalid.error, /^invalid args `on` for command `autostart_set`: /);
});

test("a call that is not the bridge's own shape is refused, not crashed on", async () => {
  const answers = await page.executeAsync(`
    const done = arguments[0];
    const channel = window.webkit.messageHandlers.tovimar;
    const tries = [42, "not json", "{}", JSON.stringify({ call: "invoke" }), "[1,2]"];
    Promise.all(tries.map((message) => channel.postMessage(message).then(
      (reply) => JSON.parse(reply), (error) => ({ thrown: String(error) })))).then(done);`);
  for (const answer of answers) {
    assert.deepEqual(answer, { ok: false, error: "malformed call" });
  }
  // The program still answers afterwards.
  assert.equal((await page.invoke("autostart_get", {})).ok, true);
});

test("setTitle changes the window's title", async () => {
  await page.executeAsync("const done = arguments[0]; window.tovimar.setTitle('Tovimar Desktop - test').then(done);");
  assert.equal(await page.command("GET", "/title"), await page.execute("return document.title"));
  const { execFileSync } = await import("node:child_process");
  const found = execFileSync("xdotool", ["search", "--name", "^Tovimar Desktop - test$"]).toString();
  assert.notEqual(found.trim(), "");
  await page.executeAsync("const done = arguments[0]; window.tovimar.setTitle('Tovimar Desktop').then(done);");
});

test("a fetch to an origin outside the policy is blocked by it", async () => {
  const outcome = await page.executeAsync(`
    const done = arguments[0];
    const violations = [];
    document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));
    fetch("https://127.0.0.1:9/elsewhere").then(
      () => done({ fetched: true, violations }),
      () => setTimeout(() => done({ fetched: false, violations }), 200));`);
  assert.equal(outcome.fetched, false);
  assert.deepEqual(outcome.violations, ["connect-src"]);
});

test("the page cannot be left: other addresses and new windows are refused", async () => {
  // (WebDriver's own navigation would wait for a load that never comes: the page itself asks.)
  await page.execute("location.href = 'file:///etc/hostname';");
  await page.execute("location.href = 'data:text/html,<p>elsewhere</p>';");
  await page.execute("location.href = 'https://127.0.0.1:9/';");
  const opened = await page.execute("return window.open('file:///etc/hostname') === null;");
  assert.equal(opened, true);
  // Give a refused navigation the time it would have needed, then check we are still home and
  // the bridge still answers there.
  await page.executeAsync("setTimeout(arguments[0], 500);");
  assert.equal(await page.url(), "tovimar://app/index.html");
  assert.equal((await page.invoke("autostart_get", {})).ok, true);
});

test("other paths of our scheme are not found", async () => {
  const statuses = await page.executeAsync(`
    const done = arguments[0];
    const load = (src) => new Promise((resolve) => {
      const s = document.createElement("script");
      s.src = src;
      s.onload = () => resolve("loaded");
      s.onerror = () => resolve("error");
      document.head.appendChild(s);
    });
    Promise.all(["tovimar://app/missing.js", "tovimar://other/app.js"].map(load)).then(done);`);
  assert.deepEqual(statuses, ["error", "error"]);
});

// The page in the real program: tovimar-desktop under WebKitWebDriver on the test X display, with
// the receiver double on loopback. The page loads under the program's policy, a cast to the
// receiver double goes from the pairing code to casting with statistics and stops, and the
// diagnostics view shows the program's own rows. Skipped, saying why, when a part is missing;
// with CI=true a missing part fails the tests instead.
import { it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtemp, mkdir, writeFile, rm, chmod } from 'node:fs/promises';
import { createInterface } from 'node:readline';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startDriver } from '../../shell/e2e/webdriver.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../../..');
const build = process.env.TOVIMAR_BUILD || path.join(root, 'build/normal');
const program = path.join(build, 'app/shell/tovimar-desktop');
const receiverProgram = path.join(build, 'tools/test-receiver/tovimar-test-receiver');
const shots = process.env.TOVIMAR_PAGE_SCREENSHOTS || path.join(root, 'build/page-screenshots');

function missing() {
  if (!process.env.DISPLAY) return 'no X display (DISPLAY is not set)';
  if (!existsSync(program)) return `${program} is not built`;
  if (!existsSync(receiverProgram)) return `${receiverProgram} is not built`;
  if (spawnSync('sh', ['-c', 'command -v WebKitWebDriver && command -v dbus-daemon']).status !== 0) {
    return 'WebKitWebDriver or dbus-daemon is not installed';
  }
  return null;
}
const absent = missing();
const skip = process.env.CI === 'true' ? false : absent;
if (skip) console.log(`SKIPPED: the page in the real program: ${skip}`);

let home;
let bus;
let receiver;
let receiverLines = [];
let driver;
let session;

// Starts a program, hands back its child and the first line of its output that matches.
function startAndRead(command, args, options, pattern) {
  const child = spawn(command, args, { ...options, stdio: ['ignore', 'pipe', 'pipe'] });
  const lines = [];
  const first = new Promise((resolve, reject) => {
    const reader = createInterface({ input: child.stdout });
    reader.on('line', (line) => {
      lines.push(line);
      const match = pattern.exec(line);
      if (match) resolve(match);
    });
    child.on('exit', (code) => reject(new Error(`${command} ended (${code}) before saying ${pattern}`)));
  });
  return { child, lines, first };
}

function stop(child) {
  if (child && child.exitCode === null && child.signalCode === null) {
    child.kill('SIGTERM');
  }
}

before(async () => {
  if (skip) return;
  if (absent) throw new Error(`the page in the real program cannot run: ${absent}`);
  home = await mkdtemp(path.join(tmpdir(), 'tovimar-page-e2e-'));
  const folder = (name) => path.join(home, name);
  for (const name of ['home', 'config', 'data', 'state', 'cache', 'runtime', 'bin', 'keys']) {
    await mkdir(folder(name), { recursive: true });
  }
  await chmod(folder('runtime'), 0o700);
  // The program's settings: no welcome card, no update check, no sound, the window stays up.
  const appData = path.join(folder('config'), 'com.nurvik.tovimar.desktop');
  await mkdir(appData, { recursive: true });
  await writeFile(
    path.join(appData, 'settings.json'),
    JSON.stringify({ send_audio: false, minimize_on_cast: false, check_updates: false, welcome_done: true, migrated: true }, null, 2),
  );
  // Nothing may open a real browser: a recording xdg-open comes first on the path.
  const opener = path.join(folder('bin'), 'xdg-open');
  await writeFile(opener, `#!/bin/sh\necho "$@" >> "${path.join(home, 'opened.txt')}"\n`);
  await chmod(opener, 0o755);

  bus = startAndRead('dbus-daemon', ['--session', '--nofork', '--print-address=1'], {}, /^(unix:.+)$/);
  const [, busAddress] = await bus.first;

  receiver = startAndRead(receiverProgram, ['--port', '0', '--pair', 'pin', '--name', 'E2E receiver', '--id', 'e2e-receiver', '--no-audio', '--key-folder', folder('keys')], {}, /^listening on 127\.0\.0\.1:(\d+)$/);
  receiverLines = receiver.lines;
  const [, port] = await receiver.first;
  receiver.port = Number(port);

  const nowhere = 'https://127.0.0.1:9';
  const env = {
    PATH: `${folder('bin')}:${process.env.PATH}`,
    BROWSER: opener,
    DISPLAY: process.env.DISPLAY,
    HOME: folder('home'),
    XDG_CONFIG_HOME: folder('config'),
    XDG_DATA_HOME: folder('data'),
    XDG_STATE_HOME: folder('state'),
    XDG_CACHE_HOME: folder('cache'),
    XDG_RUNTIME_DIR: folder('runtime'),
    DBUS_SESSION_BUS_ADDRESS: busAddress,
    // no system bus: receiver discovery cannot reach the machine's own network
    DBUS_SYSTEM_BUS_ADDRESS: `unix:path=${path.join(home, 'no-system-bus')}`,
    NO_AT_BRIDGE: '1',
    TOVIMAR_WEB_PRIMARY: nowhere,
    TOVIMAR_WEB_FALLBACK: nowhere,
    TOVIMAR_CODE_API: nowhere,
    TOVIMAR_CODE_DOWNLOAD: nowhere,
    TOVIMAR_CODE_REPOSITORY: nowhere,
  };
  if (process.env.PULSE_SERVER) env.PULSE_SERVER = process.env.PULSE_SERVER;
  driver = await startDriver({ env });
  session = await driver.open(program);
  await session.setTimeouts(30000);
  // start-up is over once the page has read the settings, drawn home in its language and ended its
  // first search (the markup alone already says "home")
  await session.waitFor('return document.body && document.body.dataset.startup === "done";', { what: 'the end of start-up', tries: 600 });
});

after(async () => {
  if (session) await session.close();
  if (driver) await driver.stop();
  stop(receiver && receiver.child);
  stop(bus && bus.child);
  if (home) await rm(home, { recursive: true, force: true });
});

// The driver pictures what the view last painted: two animation frames make sure that the page as
// it is now has been painted.
async function shot(name) {
  await session.executeAsync('const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done()));');
  await mkdir(shots, { recursive: true });
  await writeFile(path.join(shots, `program-${name}.png`), await session.screenshot());
}

const textOf = (id) => session.execute(`return document.getElementById(arguments[0]).textContent;`, id);

it('loads the page under the program\'s policy, with its bridge', { skip: skip || false, timeout: 60000 }, async () => {
  const facts = await session.execute(`return {
    title: document.title,
    version: document.getElementById('version').textContent,
    bridge: Object.keys(window.tovimar.deployment).sort(),
  };`);
  assert.equal(facts.title, 'Tovimar Desktop');
  assert.deepEqual(facts.bridge, ['code_api', 'code_repository', 'web_fallback', 'web_primary']);
  const outcome = await session.executeAsync(`const done = arguments[arguments.length - 1];
    let violated = null;
    document.addEventListener('securitypolicyviolation', (e) => { violated = e.violatedDirective; });
    fetch('https://elsewhere.example/').then(() => done('fetched'), () => setTimeout(() => done(violated), 100));`);
  assert.match(String(outcome), /^connect-src/);
  // the home view as a person sees it: in its language, every control labelled
  const seen = await session.execute(`return {
    title: document.getElementById('title-text').textContent,
    start: document.getElementById('start').textContent,
    kinds: [...document.querySelectorAll('#kind-group button')].map((b) => b.textContent),
    source: document.getElementById('source').selectedOptions[0].textContent,
    hidden: getComputedStyle(document.getElementById('main')).visibility,
  };`);
  assert.deepEqual(seen, {
    title: "Cast it, it's there. Kick back with Tovimar.",
    start: 'Start casting',
    kinds: ['Screen', 'Window'],
    source: seen.source,
    hidden: 'visible',
  });
  assert.match(seen.source, /^Screen \S/);
  await shot('home');
});

it('casts to the receiver double: pairing code, casting, statistics, stop', { skip: skip || false, timeout: 120000 }, async () => {
  // The receiver double is not announced on any network, so the page is given it as discovery would.
  await session.execute(`state.receivers = [{ id: 'e2e-receiver', name: 'E2E receiver', ip: '127.0.0.1',
      port: arguments[0], pair: 'pin', password: false, model: null, app_version: null }];
    state.selected = state.receivers[0];
    renderReceivers();`, receiver.port);
  await session.click(await session.find('#start'));
  await session.waitFor('return document.getElementById("state-line").textContent === "Pairing needed";', { what: 'the code box', tries: 600 });
  const codeLine = receiverLines.find((line) => line.startsWith('pairing code '));
  assert.ok(codeLine, 'the receiver shows a pairing code');
  const code = codeLine.slice('pairing code '.length);
  const field = await session.find('#code');
  await session.command('POST', `/element/${field}/value`, { text: code });
  await session.click(await session.find('#code-ok'));
  await session.waitFor('return document.getElementById("state-line").textContent === "Casting";', { what: 'casting', tries: 600 });
  assert.match(await textOf('detail-line'), /^\d+×\d+ · 30 fps · no sound$/);
  // the program answered start_cast before it said "connecting": the cast is still known as the
  // page's own, to the receiver it was started to (last_receiver was never saved here)
  assert.equal(await session.execute('return state.castTarget && state.castTarget.id;'), 'e2e-receiver');
  await session.click(await session.find('#details summary'));
  await session.waitFor('return document.getElementById("s-fps").textContent !== "–";', { what: 'statistics', tries: 600 });
  assert.equal(await textOf('s-decode'), '5 ms');
  await shot('casting');
  await session.click(await session.find('#stop'));
  await session.waitFor('return document.body.dataset.view === "home";', { what: 'the end of the cast', tries: 600 });
  // a stop shows no failure; only the search that follows may report that discovery has no bus here
  const shown = await session.execute('return document.getElementById("error-box").hidden ? "" : document.getElementById("error").textContent;');
  assert.ok(shown === "" || shown.startsWith("network error"), shown);
  await shot("stopped");
});

it('closes the code box when the receiver goes away while the code is asked for', { skip: skip || false, timeout: 60000 }, async () => {
  const gone = startAndRead(receiverProgram, ['--port', '0', '--pair', 'pin', '--name', 'Gone receiver', '--id', 'e2e-gone', '--no-audio', '--key-folder', path.join(home, 'keys')], {}, /^listening on 127\.0\.0\.1:(\d+)$/);
  try {
    const [, port] = await gone.first;
    await session.execute(`state.receivers = [{ id: 'e2e-gone', name: 'Gone receiver', ip: '127.0.0.1',
        port: arguments[0], pair: 'pin', password: false, model: null, app_version: null }];
      state.selected = state.receivers[0];
      renderReceivers();`, Number(port));
    await session.click(await session.find('#start'));
    await session.waitFor('return document.getElementById("state-line").textContent === "Pairing needed";', { what: 'the code box', tries: 600 });
    // the receiver is closed while the person reads its code
    const ended = new Promise((resolve) => gone.child.on('exit', resolve));
    stop(gone.child);
    await ended;
    // the cast ends at once (not when a code is typed, nor after the program's 180 s wait)
    await session.waitFor('return document.body.dataset.view === "home";', { what: 'the end of the cast', tries: 300 });
    const seen = await session.execute(`return {
      codeBox: document.getElementById('code-box').getClientRects().length > 0,
      error: document.getElementById('error-box').hidden ? '' : document.getElementById('error').textContent,
    };`);
    assert.equal(seen.codeBox, false);
    assert.match(seen.error, /^Cannot reach the receiver\./);
    await shot('receiver-gone-while-pairing');
  } finally {
    stop(gone.child);
  }
});

it('shows the program\'s own diagnostics rows', { skip: skip || false, timeout: 60000 }, async () => {
  const probe = await session.invoke('diagnostics_view');
  assert.equal(probe.ok, true, `the program's diagnostics command: ${JSON.stringify(probe)}`);
  await session.execute('openAbout();');
  await session.click(await session.find('#open-diagnostics'));
  await session.waitFor('return document.querySelectorAll("#diag-info dt").length > 0;', { what: 'the rows', tries: 600 });
  const rows = await session.execute(`return [...document.querySelectorAll('#diag-info dt')].map((dt) => [dt.textContent, dt.nextElementSibling.textContent]);`);
  assert.deepEqual(rows[0], ['Tovimar Desktop', '0.1.8']);
  assert.equal(rows.length, 7);
  await shot('diagnostics');
});

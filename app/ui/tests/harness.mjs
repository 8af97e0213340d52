// Test harness for the page: Debian's Chromium through playwright-core, the built page served from
// loopback with the program's content security policy, and a scripted stand-in for the bridge that
// the desktop shell installs (window.tovimar) before the page's script runs.
import { before, after } from 'node:test';
import { createServer } from 'node:http';
import { readFile, mkdir } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const PAGE_DIR = process.env.TOVIMAR_PAGE_DIR || path.resolve(here, '../../../build/normal/app/ui/page');
export const SCREENSHOT_DIR =
  process.env.TOVIMAR_PAGE_SCREENSHOTS || path.resolve(PAGE_DIR, '../../../../page-screenshots');

// Update sources of the tests: reserved names that the browser can only reach through the test's
// own routes (every other host name fails to resolve).
export const DEPLOYMENT = Object.freeze({
  code_api: 'https://api.code.test/repos/nurvik/tovimar-desktop',
  code_repository: 'https://code.test/nurvik/tovimar-desktop',
  web_primary: 'https://tovimar.test',
  web_fallback: 'https://fallback.tovimar.test',
});
export const RELEASES_URL = DEPLOYMENT.code_api + '/releases?per_page=30';
export const PRIMARY_MANIFEST = DEPLOYMENT.web_primary + '/desktop/latest.json';
export const FALLBACK_MANIFEST = DEPLOYMENT.web_fallback + '/desktop/latest.json';

// The same rule as the program's own policy: scripts and styles from the page only, inline styles
// allowed, fetches only to the code host's API and the maker's two hosts.
export const POLICY =
  "default-src 'self'; style-src 'self' 'unsafe-inline'; connect-src https://api.code.test https://tovimar.test https://fallback.tovimar.test";

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8' };

export async function startServer() {
  const server = createServer(async (request, response) => {
    const name = request.url === '/' ? '/index.html' : request.url.split('?')[0];
    if (!['/index.html', '/app.js', '/style.css'].includes(name)) {
      response.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(path.join(PAGE_DIR, name));
      response.writeHead(200, {
        'content-type': TYPES[path.extname(name)],
        'content-security-policy': POLICY,
        'cache-control': 'no-store',
      });
      response.end(body);
    } catch (error) {
      response.writeHead(500).end(String(error));
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return { server, url: `http://127.0.0.1:${port}/index.html`, close: () => new Promise((r) => server.close(r)) };
}

export async function launchBrowser() {
  // playwright gives every launch a fresh profile folder of its own and removes it on close
  const browser = await chromium.launch({
    executablePath: process.env.TOVIMAR_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      // nothing but loopback resolves: the update sources are answered by the tests' routes
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
    ],
  });
  return {
    browser,
    close: async () => {
      await browser.close();
    },
  };
}

export const DEFAULT_SETTINGS = Object.freeze({
  bitrate_mbps: 8,
  fps: 30,
  send_audio: true,
  minimize_on_cast: true,
  error_reports: false,
  check_updates: true,
  ignored_update: '',
  usage_stats: false,
  encoder: 'auto',
  video_format: 'h264',
  language: 'auto',
  last_receiver: '',
  source_kind: 'monitor',
  source_monitor: '',
  source_window: '',
  welcome_done: true,
  migrated: true,
});

export const LIVING_ROOM = Object.freeze({
  id: 'rcv-living',
  name: 'Living room TV',
  ip: '192.168.1.20',
  port: 47800,
  pair: 'pin',
  password: false,
  model: 'Bravia',
  app_version: '2.3.1',
});
export const STUDY = Object.freeze({
  id: 'rcv-study',
  name: 'Study tablet',
  ip: '192.168.1.31',
  port: 47800,
  pair: 'ask',
  password: true,
  model: null,
  app_version: null,
});

// The native side as the page sees it, run inside the page. `world` is plain data: the settings,
// receivers, paired receivers, sources, encoders, the version, a pending crash and the reason of a
// failed update; `answers` replaces a command's answer by name with a list of {value} / {error} /
// {hold: true} entries (the last one repeats).
function installBridge({ world, answers, deployment, storage }) {
  const copy = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
  if (storage) {
    for (const [key, value] of Object.entries(storage)) {
      localStorage.setItem(key, value);
    }
  }
  const mock = {
    world: copy(world),
    answers: copy(answers) || {},
    calls: [],
    titles: [],
    listeners: { status: [], tray: [] },
    held: [],
  };
  const isVersion = (text) => typeof text === 'string' && /^[0-9]+(\.[0-9]+)*(-[A-Za-z0-9.]*)?$/.test(text);
  const oneOf = (key, value, words) => {
    if (!words.includes(value)) throw `${key}: not one of ${words.join(', ')}`;
  };
  const flags = ['send_audio', 'minimize_on_cast', 'error_reports', 'check_updates', 'usage_stats', 'welcome_done', 'migrated'];
  const texts = ['last_receiver', 'source_monitor', 'source_window'];
  const setSettings = ({ patch }) => {
    if (!patch || typeof patch !== 'object' || Array.isArray(patch)) throw 'settings must be an object';
    const next = { ...mock.world.settings };
    for (const key of Object.keys(patch).sort()) {
      const value = patch[key];
      if (key === 'bitrate_mbps') {
        if (!Number.isInteger(value) || value < 2 || value > 20) throw `${key}: a whole number from 2 to 20`;
      } else if (key === 'fps') {
        if (!Number.isInteger(value) || value < 30 || value > 60) throw `${key}: a whole number from 30 to 60`;
        if (value !== 30 && value !== 60) throw `${key}: 30 or 60`;
      } else if (flags.includes(key)) {
        if (typeof value !== 'boolean') throw `${key}: must be true or false`;
      } else if (texts.includes(key) || key === 'ignored_update') {
        if (typeof value !== 'string' || new TextEncoder().encode(value).length > 512) throw `${key}: must be text of at most 512 bytes`;
        if (key === 'ignored_update' && value !== '' && !isVersion(value)) throw `${key}: not a version`;
      } else if (key === 'encoder') oneOf(key, value, ['auto', 'amf', 'nvenc', 'x264']);
      else if (key === 'video_format') oneOf(key, value, ['auto', 'h264', 'h265']);
      else if (key === 'language') oneOf(key, value, ['auto', 'zh', 'en']);
      else if (key === 'source_kind') oneOf(key, value, ['monitor', 'window']);
      else if (key === 'quality') {
        const q = { saver: [4, 30], balanced: [8, 30], smooth: [10, 60] }[value];
        if (!q) throw `${key}: not one of saver, balanced, smooth`;
        [next.bitrate_mbps, next.fps] = q;
        continue;
      } else continue;
      next[key] = value;
    }
    mock.world.settings = next;
    return copy(next);
  };
  const behaviours = {
    get_settings: () => copy(mock.world.settings),
    set_settings: setSettings,
    reset_settings: () => {
      Object.assign(mock.world.settings, {
        bitrate_mbps: 8, fps: 30, send_audio: true, minimize_on_cast: true, error_reports: false,
        check_updates: true, usage_stats: false, encoder: 'auto', video_format: 'h264', language: 'auto',
      });
      return copy(mock.world.settings);
    },
    start_cast: () => null,
    stop_cast: () => null,
    switch_source: () => null,
    submit_code: () => null,
    discover: () => copy(mock.world.receivers),
    list_paired: () => copy(mock.world.paired),
    forget_receiver: ({ id }) => {
      mock.world.paired = mock.world.paired.filter((p) => p.id !== id);
      return null;
    },
    encoders: () => copy(mock.world.encoders),
    sources: () => copy(mock.world.sources),
    forget_share: () => null,
    autostart_get: () => mock.world.autostart === true,
    autostart_set: ({ on }) => {
      mock.world.autostart = on;
      return null;
    },
    install_update: () => 'installing',
    diagnostics_view: () => copy(mock.world.diagnostics),
    upload_report: () => 'R-7F3A21',
    open_release: () => null,
    open_logs: () => null,
    crash_pending: () => mock.world.crash ?? null,
    send_crash_report: () => 'C-19B2',
    dismiss_crash: () => null,
    // the program gives the updater's reason to the first page that asks, and then forgets it
    update_failure: () => {
      const reason = mock.world.updateFailure ?? null;
      mock.world.updateFailure = null;
      return reason;
    },
  };
  const answer = (name, args) => {
    const scripted = mock.answers[name];
    if (scripted && scripted.length > 0) {
      const next = scripted.length > 1 ? scripted.shift() : scripted[0];
      if (next.hold) {
        return new Promise((resolve, reject) => mock.held.push({ name, resolve, reject }));
      }
      return 'error' in next ? Promise.reject(next.error) : Promise.resolve(copy(next.value));
    }
    if (!Object.prototype.hasOwnProperty.call(behaviours, name)) {
      return Promise.reject(`Command ${name} not found`);
    }
    try {
      return Promise.resolve(behaviours[name](args || {}));
    } catch (error) {
      return Promise.reject(error);
    }
  };
  // Settles the oldest held call of a command.
  mock.release = (name, outcome) => {
    const index = mock.held.findIndex((h) => h.name === name);
    if (index < 0) throw new Error('no held call of ' + name);
    const [held] = mock.held.splice(index, 1);
    if ('error' in outcome) held.reject(outcome.error);
    else held.resolve(copy(outcome.value));
  };
  mock.emit = (event, payload) => {
    for (const handler of mock.listeners[event] || []) handler(copy(payload));
  };
  mock.callsOf = (name) => mock.calls.filter((c) => c.name === name).map((c) => c.args);
  // every address the page fetches, in order, as the page asked for it
  mock.fetches = [];
  mock.fetchesSettled = 0;
  const realFetch = window.fetch.bind(window);
  window.fetch = (input, init) => {
    mock.fetches.push(String(input instanceof Request ? input.url : input));
    const settled = () => {
      mock.fetchesSettled += 1;
    };
    const answer = realFetch(input, init);
    // counted once the whole body is in, so a test can move the clock on without cutting it off
    answer.then((response) => response.clone().arrayBuffer()).then(settled, settled);
    return answer;
  };
  window.__mock = mock;
  window.tovimar = Object.freeze({
    invoke(name, args) {
      mock.calls.push({ name, args: copy(args) });
      return answer(name, args);
    },
    listen(event, handler) {
      (mock.listeners[event] = mock.listeners[event] || []).push(handler);
      return () => {
        mock.listeners[event] = mock.listeners[event].filter((h) => h !== handler);
      };
    },
    setTitle(text) {
      mock.titles.push(text);
      return Promise.resolve();
    },
    version() {
      return 'versionError' in mock.world ? Promise.reject(mock.world.versionError) : Promise.resolve(mock.world.version);
    },
    deployment: Object.freeze({ ...deployment }),
  });
}

export function makeWorld(overrides = {}) {
  return {
    settings: { ...DEFAULT_SETTINGS, ...(overrides.settings || {}) },
    receivers: overrides.receivers || [LIVING_ROOM, STUDY],
    paired: overrides.paired || [],
    sources: overrides.sources || {
      monitors: ['1: 1920 × 1080, 60 Hz', '2: 2560 × 1440, 144 Hz'],
      windows: ['Quarterly review – Slides', 'Terminal'],
      system_picker: false,
    },
    encoders: overrides.encoders || ['x264'],
    autostart: overrides.autostart || false,
    version: overrides.version || '0.1.8',
    crash: overrides.crash ?? null,
    updateFailure: overrides.updateFailure ?? null,
    diagnostics: overrides.diagnostics || {
      info: [
        ['Tovimar Desktop', '0.1.8'],
        ['System', 'Linux 6.1.0 (Debian 12)'],
        ['Architecture', 'x86_64'],
        ['WebView', 'WebKitGTK 2.46.5'],
        ['Encoders that open here', 'x264'],
        ['Settings', '30 fps, 8 Mbit/s, encoder auto, with sound, language auto'],
        ['Paired receivers', '1'],
      ],
      log: '2026-12-13 18:02:11Z settings restored to the defaults\n2026-12-13 18:05:40Z Connecting\n2026-12-13 18:05:42Z Casting { receiver: "[receiver]", width: 1920, height: 1080, format: "h264" }\n',
    },
    ...(overrides.extra || {}),
  };
}

// Opens the page in a fresh context. Every update source answers 404 unless the test routes it.
export async function openPage(browser, url, options = {}) {
  const context = await browser.newContext({
    viewport: options.viewport || { width: 540, height: 660 },
    locale: options.locale || 'en-GB',
    timezoneId: options.timezoneId || 'Europe/London',
    colorScheme: options.colorScheme || 'light',
    reducedMotion: options.reducedMotion || 'reduce',
    serviceWorkers: 'block',
  });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(String(error)));
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(message.text());
  });
  const fetched = [];
  await context.route(/^https:\/\//, async (route) => {
    const requestUrl = route.request().url();
    fetched.push(requestUrl);
    const handler = options.routes && options.routes[requestUrl];
    if (handler === 'hold') return; // never answered
    if (handler) {
      await route.fulfill({
        status: handler.status || 200,
        headers: { 'access-control-allow-origin': '*', 'content-type': 'application/json' },
        body: typeof handler.body === 'string' ? handler.body : JSON.stringify(handler.body),
      });
      return;
    }
    await route.fulfill({ status: 404, headers: { 'access-control-allow-origin': '*' }, body: 'not found' });
  });
  // The page's timers run only when a test moves the clock on. The installed clock runs until it
  // is paused, so it starts well before the pause: a busy machine may take seconds in between.
  await page.clock.install({ time: START_TIME - CLOCK_LEAD_MS });
  await page.clock.pauseAt(START_TIME);
  await page.addInitScript(installBridge, {
    world: options.world || makeWorld(),
    answers: options.answers || {},
    deployment: DEPLOYMENT,
    storage: options.storage || null,
  });
  await page.goto(url);
  if (options.waitForReady !== false) {
    await until(page, () => document.body.dataset.startup === 'done');
    await settle(page);
  }
  return { page, context, problems, fetched };
}

export const START_TIME = Date.parse('2026-12-13T10:00:00Z');
const CLOCK_LEAD_MS = 3600000;

// Lets the page's pending promise work run: the bridge answers at once unless a call is held.
export async function settle(page) {
  await page.evaluate(async () => {
    for (let i = 0; i < 50; i += 1) await Promise.resolve();
  });
}

// Waits until the condition holds in the page; the limit only ends a test that would wait forever,
// and is wide enough for a busy machine.
export function until(page, condition, argument) {
  return page.waitForFunction(condition, argument, { timeout: 20000 });
}

// Moves the page's clock on, running its timers, and lets the work they start run.
export async function runFor(page, ms) {
  await page.clock.runFor(ms);
  await settle(page);
}

// Waits until every fetch the page started has its answer (or its failure).
export const fetchesAnswered = (page) =>
  until(page, () => window.__mock.fetchesSettled === window.__mock.fetches.length);
export const fetches = (page) => page.evaluate(() => window.__mock.fetches);
export const calls = (page, name) => page.evaluate((n) => window.__mock.callsOf(n), name);
export const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__mock.emit(e, p), [event, payload]);
export const text = (page, selector) => page.locator(selector).innerText();

export async function screenshotPath(name) {
  await mkdir(SCREENSHOT_DIR, { recursive: true });
  return path.join(SCREENSHOT_DIR, name + '.png');
}

// Settles the oldest held call of a command with {value} or {error}.
export async function release(page, name, outcome) {
  await page.evaluate(([n, o]) => window.__mock.release(n, o), [name, outcome]);
  await settle(page);
}

// Starts the page's server and the browser around one test file's tests and stops both after them;
// hands back `open(options)`, which opens the page in a fresh context as openPage does.
export function usePage() {
  let server;
  let browser;
  let closeBrowser;
  before(async () => {
    server = await startServer();
    ({ browser, close: closeBrowser } = await launchBrowser());
  });
  after(async () => {
    await closeBrowser();
    await server.close();
  });
  return (options) => openPage(browser, server.url, options);
}

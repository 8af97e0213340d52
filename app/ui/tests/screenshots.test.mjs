// Screenshots of every view in English and Chinese, light and dark, at the window's size and at its
// smallest, left in the build folder for a person to look at. They assert only that the page has no
// script error and nothing overflows the window sideways.
import { it } from 'node:test';
import assert from 'node:assert/strict';
import {
  makeWorld, settle, emit, until, screenshotPath, RELEASES_URL, LIVING_ROOM, usePage,
} from './harness.mjs';

const open = usePage();

const sizes = { large: { width: 540, height: 660 }, small: { width: 460, height: 560 } };
const world = () =>
  makeWorld({
    settings: { last_receiver: 'rcv-living', welcome_done: false },
    receivers: [
      LIVING_ROOM,
      { id: 'rcv-study', name: 'Study tablet with a rather long name for its little screen', ip: '192.168.1.31', port: 47800, pair: 'ask', password: true, model: null, app_version: '2.3.1' },
      { id: 'rcv-bedroom', name: '卧室电视', ip: 'fe80::1c2a:3bff:fe4d:5e6f', port: 47800, pair: 'open', password: false, model: 'Mi Box S', app_version: '2.2.0' },
    ],
    paired: [{ id: 'rcv-living', name: 'Living room TV', seen: 1765630800 }, { id: 'rcv-old', name: '', seen: 0 }],
    encoders: ['nvenc', 'x264'],
    crash: 'panic',
    updateFailure: 'the new version does not start: it ended with exit code 3',
  });

for (const language of ['en', 'zh']) {
  for (const scheme of ['light', 'dark']) {
    for (const [sizeName, viewport] of Object.entries(sizes)) {
      it(`${language} ${scheme} ${sizeName}`, { timeout: 60000 }, async () => {
        const { page, context, problems } = await open({
          world: world(),
          locale: language === 'zh' ? 'zh-CN' : 'en-GB',
          colorScheme: scheme,
          viewport,
          routes: { [RELEASES_URL]: { body: [{ tag_name: 'desktop-v0.1.9', html_url: 'https://code.test/r/0.1.9', draft: false }] } },
        });
        const shot = async (name) => {
          await settle(page);
          const overflow = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
          assert.equal(overflow, false, `${name} is wider than the window`);
          await page.screenshot({ path: await screenshotPath(`${name}-${language}-${scheme}-${sizeName}`) });
        };
        await until(page, () => !document.getElementById('update').hidden);
        await shot('home-welcome');
        await page.locator('#welcome-ok').click();
        await page.locator('#update-failed-close').click();
        await page.locator('#crash-dismiss').click();
        await page.locator('#update-ignore').click();
        await page.locator('#kind-window').click();
        await shot('home');
        await page.locator('#start').click();
        await emit(page, 'status', { kind: 'needs_code' });
        await page.locator('#code').fill('1234');
        await shot('casting-code');
        await emit(page, 'status', { kind: 'casting', receiver: 'Living room TV', width: 1920, height: 1080, format: 'h264' });
        await emit(page, 'status', { kind: 'bitrate', bps: 7500000 });
        await emit(page, 'status', { kind: 'stats', decode_ms: 6, dropped: 2, fps: 29.7 });
        await emit(page, 'status', { kind: 'still', still: true });
        await emit(page, 'status', { kind: 'source_lost' });
        await page.locator('#details summary').click();
        await shot('casting');
        await emit(page, 'status', { kind: 'failed', code: 'receiver_changed', reason: 'key changed' });
        await shot('home-error');
        await page.locator('#open-settings').click();
        await shot('settings');
        await page.locator('#main').evaluate((main) => { main.scrollTop = main.scrollHeight; });
        await shot('settings-end');
        await page.locator('#open-paired').click();
        await shot('paired');
        await page.locator('#back').click();
        await page.locator('#open-about').click();
        await page.locator('#check-update').click();
        await until(page, () => document.getElementById('update-status').textContent !== '' && !document.getElementById('update-status').textContent.endsWith('…'));
        await shot('about');
        await page.locator('#open-diagnostics').click();
        await until(page, () => document.querySelectorAll('#diag-info dt').length > 0);
        await page.locator('#diag-upload').click();
        await shot('diagnostics');
        // home again with nothing found: the empty card
        await page.evaluate(() => { window.__mock.world.receivers = []; });
        await page.locator('#back').click();
        await page.locator('#back').click();
        await page.locator('#refresh').click();
        await until(page, () => !document.getElementById('empty').hidden);
        await shot('home-empty');
        assert.deepEqual(problems.filter((p) => !p.includes('404')), []);
        await context.close();
      });
    }
  }
}

// The settings view, the paired receivers, the diagnostics view and the about dialog.
import { describe, it as plainIt } from 'node:test';
import assert from 'node:assert/strict';
import {
  makeWorld, calls, settle, text, runFor, emit, release, usePage,
} from './harness.mjs';


const it = (name, body) => plainIt(name, { timeout: 30000 }, body);
const open = usePage();
const patches = async (page) => (await calls(page, 'set_settings')).map((a) => a.patch);
const checked = (page, selector) => page.locator(selector).getAttribute('aria-checked');

async function openSettings(options) {
  const opened = await open(options);
  await opened.page.locator('#open-settings').click();
  await settle(opened.page);
  return opened;
}

describe('settings', () => {
  it('writes each control at once and shows what was stored', async () => {
    const settings = { check_updates: undefined, fps: 30 };
    const world = makeWorld({ settings });
    delete world.settings.check_updates; // a record without the key counts as on
    const { page, context } = await openSettings({ world });
    assert.equal(await checked(page, '#check-updates-auto'), 'true');
    assert.equal(await checked(page, '#audio'), 'true');
    await page.locator('[data-fps="60"]').click();
    await page.locator('#audio').click();
    await page.locator('#check-updates-auto').click();
    await page.locator('#usage-stats').click();
    await page.locator('#video-format').selectOption('h265');
    await settle(page);
    assert.deepEqual(await patches(page), [
      { fps: 60 }, { send_audio: false }, { check_updates: false }, { usage_stats: true }, { video_format: 'h265' },
    ]);
    assert.equal(await checked(page, '[data-fps="60"]'), 'true');
    assert.equal(await checked(page, '#audio'), 'false');
    assert.equal(await checked(page, '#check-updates-auto'), 'false');
    assert.equal(await checked(page, '#usage-stats'), 'true');
    // a refused write is shown and the stored value comes back
    await page.evaluate(() => { window.__mock.answers.set_settings = [{ error: 'could not write settings.json: disk full' }]; });
    await page.locator('[data-fps="30"]').click();
    await settle(page);
    assert.equal(await text(page, '#error'), 'could not write settings.json: disk full');
    assert.equal(await checked(page, '[data-fps="60"]'), 'true');
    await context.close();
  });

  it('stores the bitrate only when the slider is let go', async () => {
    const { page, context } = await openSettings();
    await page.locator('#bitrate').evaluate((slider) => {
      slider.value = '15';
      slider.dispatchEvent(new Event('input', { bubbles: true }));
    });
    assert.equal(await text(page, '#bitrate-value'), '15 Mbit/s');
    assert.deepEqual(await patches(page), []);
    await page.locator('#bitrate').evaluate((slider) => slider.dispatchEvent(new Event('change', { bubbles: true })));
    await settle(page);
    assert.deepEqual(await patches(page), [{ bitrate_mbps: 15 }]);
    await page.locator('#back').click();
    assert.match(await text(page, '#action-summary'), /^15 Mbit\/s/);
    await context.close();
  });

  it('lists the encoders that work, and a saved one that does not, marked', async () => {
    const { page, context } = await openSettings({ world: makeWorld({ settings: { encoder: 'nvenc' }, encoders: ['x264'] }) });
    const options = await page.locator('#encoder option').evaluateAll((all) => all.map((o) => [o.value, o.textContent]));
    assert.deepEqual(options, [
      ['auto', 'Automatic (recommended)'],
      ['nvenc', 'Graphics card (NVIDIA) (not available on this computer)'],
      ['x264', 'CPU (software)'],
    ]);
    assert.equal(await page.locator('#encoder').inputValue(), 'nvenc');
    assert.equal((await calls(page, 'encoders')).length, 1);
    await page.locator('#back').click();
    await page.locator('#open-settings').click();
    assert.equal((await calls(page, 'encoders')).length, 1);
    await context.close();
  });

  const storedEncoders = [
    { stored: 'sw', shown: 'x264', label: 'CPU (software)' },
    { stored: 'qsv', shown: 'qsv', label: 'qsv (not available on this computer)' },
  ];
  for (const c of storedEncoders) {
    it(`shows a stored encoder "${c.stored}" as it is stored`, async () => {
      const { page, context } = await openSettings({ world: makeWorld({ settings: { encoder: c.stored }, encoders: ['nvenc', 'x264'] }) });
      assert.equal(await page.locator('#encoder').inputValue(), c.shown);
      assert.equal(await page.locator('#encoder option:checked').textContent(), c.label);
      // nothing is written by showing it
      assert.deepEqual(await patches(page), []);
      await context.close();
    });
  }

  it('until the encoders answer, counts only the software encoder; then draws the answer', async () => {
    const { page, context } = await openSettings({ world: makeWorld({ settings: { encoder: 'amf' } }), answers: { encoders: [{ hold: true }] } });
    let values = await page.locator('#encoder option').evaluateAll((all) => all.map((o) => o.value));
    assert.deepEqual(values, ['auto', 'amf', 'x264']);
    await page.evaluate(() => window.__mock.release('encoders', { value: ['amf', 'nvenc', 'x264'] }));
    await settle(page);
    values = await page.locator('#encoder option').evaluateAll((all) => all.map((o) => o.textContent));
    assert.deepEqual(values, ['Automatic (recommended)', 'Graphics card (NVIDIA)', 'Graphics card (AMD)', 'CPU (software)']);
    await context.close();
  });

  it('changes the language without a reload, labels and window title included', async () => {
    const { page, context } = await openSettings();
    await page.locator('#language').selectOption('zh');
    await settle(page);
    assert.equal(await text(page, '#title-text'), '设置');
    assert.equal(await page.locator('#back').getAttribute('aria-label'), '返回');
    assert.equal(await page.locator('#audio').getAttribute('aria-label'), '发送声音');
    assert.equal(await page.evaluate(() => window.__mock.titles.at(-1)), '棠帆桌面端');
    assert.equal(await page.evaluate(() => document.title), '棠帆桌面端');
    await page.locator('#back').click();
    assert.equal(await text(page, '#start'), '开始投屏');
    assert.match(await text(page, '#receiver-list'), /首次需要配对码/);
    assert.equal(await page.locator('#source option').first().textContent(), '屏幕 1: 1920 × 1080, 60 Hz');
    assert.equal(await text(page, '#action-summary'), '8 Mbit/s · 30 帧 · 带声音 · 更改');
    await context.close();
  });

  it('restores the defaults only on a second press within 3 s', async () => {
    const world = makeWorld({ settings: { language: 'zh', fps: 60, last_receiver: 'rcv-living' } });
    const { page, context } = await openSettings({ world, locale: 'en-GB' });
    await page.locator('#reset').click();
    assert.equal(await text(page, '#reset-text'), '再点一次确认恢复');
    await runFor(page, 3000);
    assert.equal(await text(page, '#reset-text'), '恢复默认设置');
    assert.deepEqual(await calls(page, 'reset_settings'), []);
    await page.locator('#reset').click();
    await runFor(page, 2900);
    await page.locator('#reset').click();
    await settle(page);
    assert.equal((await calls(page, 'reset_settings')).length, 1);
    // the language follows the restored "auto": an en-GB webview
    assert.equal(await text(page, '#reset-text'), 'Restore the default settings');
    assert.equal(await text(page, '#title-text'), 'Settings');
    assert.equal(await checked(page, '[data-fps="30"]'), 'true');
    await runFor(page, 3000);
    assert.equal((await calls(page, 'reset_settings')).length, 1);
    await context.close();
  });

  it('forgets a first press of reset when the settings are left', async () => {
    const { page, context } = await openSettings();
    await page.locator('#reset').click();
    assert.equal(await text(page, '#reset-text'), 'Press again to restore');
    await page.keyboard.press('Escape');
    await page.locator('#open-settings').click();
    assert.equal(await text(page, '#reset-text'), 'Restore the default settings');
    await page.locator('#reset').click();
    await settle(page);
    assert.deepEqual(await calls(page, 'reset_settings'), []);
    assert.equal(await text(page, '#reset-text'), 'Press again to restore');
    await context.close();
  });

  it('sets autostart through its own commands and keeps the switch on a refusal', async () => {
    const { page, context } = await openSettings({ answers: { autostart_set: [{ value: null }, { error: 'could not write the startup entry' }] } });
    assert.equal(await checked(page, '#autostart'), 'false');
    await page.locator('#autostart').click();
    await settle(page);
    assert.equal(await checked(page, '#autostart'), 'true');
    await page.locator('#autostart').click();
    await settle(page);
    assert.equal(await checked(page, '#autostart'), 'true');
    assert.equal(await text(page, '#error'), 'could not write the startup entry');
    assert.deepEqual(await calls(page, 'autostart_set'), [{ on: true }, { on: false }]);
    await context.close();
  });

  it('Escape and back lead from a sub-page to settings, then home or back to the cast', async () => {
    const { page, context } = await openSettings({ world: makeWorld({ paired: [] }) });
    await page.locator('#open-paired').click();
    assert.equal(await text(page, '#title-text'), 'Paired receivers');
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => document.body.dataset.view), 'settings');
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => document.body.dataset.view), 'home');
    await emit(page, 'status', { kind: 'connecting' });
    await page.locator('#open-settings').click();
    await page.locator('#back').click();
    assert.equal(await page.evaluate(() => document.body.dataset.view), 'casting');
    await context.close();
  });
});

describe('paired receivers', () => {
  const paired = [
    { id: 'rcv-living', name: 'Living room TV', seen: 1765630800 }, // 2025-12-13T13:00:00Z
    { id: 'rcv-old', name: '', seen: 0 },
  ];
  const cases = [
    { locale: 'en-GB', timezoneId: 'Europe/London', seen: 'Last connected 13/12/2025' },
    { locale: 'zh-CN', timezoneId: 'Asia/Shanghai', seen: '上次连接 2025/12/13' },
    { locale: 'en-GB', timezoneId: 'Pacific/Kiritimati', seen: 'Last connected 14/12/2025' },
    { locale: 'zh-CN', timezoneId: 'America/Los_Angeles', seen: '上次连接 2025/12/13' },
  ];
  for (const c of cases) {
    it(`shows the last connection as a date in ${c.locale}, ${c.timezoneId}`, async () => {
      const { page, context } = await openSettings({ world: makeWorld({ paired }), locale: c.locale, timezoneId: c.timezoneId });
      assert.equal(await text(page, '#paired-count'), '2');
      await page.locator('#open-paired').click();
      await settle(page);
      const rows = await page.locator('#paired-list li .paired-text').allInnerTexts();
      const unnamed = c.locale === 'zh-CN' ? '未命名的接收端' : 'Unnamed receiver';
      assert.deepEqual(rows, ['Living room TV\n' + c.seen, unnamed]);
      await context.close();
    });
  }

  it('forgets a receiver on the second press within 3 s', async () => {
    const { page, context } = await openSettings({ world: makeWorld({ paired }) });
    await page.locator('#open-paired').click();
    await settle(page);
    const forget = page.locator('#paired-list li[data-id="rcv-living"] button');
    await forget.click();
    assert.equal(await forget.innerText(), 'Forget it');
    await runFor(page, 3000);
    assert.equal(await forget.innerText(), 'Forget');
    assert.deepEqual(await calls(page, 'forget_receiver'), []);
    await forget.click();
    await forget.click();
    await settle(page);
    assert.deepEqual(await calls(page, 'forget_receiver'), [{ id: 'rcv-living' }]);
    assert.equal(await page.locator('#paired-list li').count(), 1);
    await page.locator('#paired-list li button').click();
    await page.locator('#paired-list li button').click();
    await settle(page);
    assert.equal(await page.locator('#paired-empty').isVisible(), true);
    await page.locator('#back').click();
    assert.equal(await text(page, '#paired-count'), '');
    await context.close();
  });
});

describe('diagnostics and about', () => {
  it('shows the rows and the log, and uploads only after a confirmation', async () => {
    const { page, context } = await openSettings({
      answers: { upload_report: [{ value: 'R-7F3A21' }, { error: 'too many' }, { error: 'curl: could not resolve host' }] },
    });
    await page.locator('#open-about').click();
    await page.locator('#open-diagnostics').click();
    await settle(page);
    assert.equal(await page.evaluate(() => document.getElementById('about').open), false);
    assert.equal(await text(page, '#title-text'), 'Diagnostics');
    const terms = await page.locator('#diag-info dt').allInnerTexts();
    assert.equal(terms.length, 7);
    assert.equal(await page.locator('#diag-info dd').nth(4).innerText(), 'x264');
    assert.match(await text(page, '#diag-log'), /Casting \{ receiver: "\[receiver\]"/);
    await page.locator('#diag-upload').click();
    assert.equal(await page.locator('#diag-ask').isVisible(), true);
    await page.locator('#diag-cancel').click();
    assert.equal(await page.locator('#diag-ask').isVisible(), false);
    assert.deepEqual(await calls(page, 'upload_report'), []);
    const upload = async () => {
      await page.locator('#diag-upload').click();
      await page.locator('#diag-confirm').click();
      await settle(page);
      return text(page, '#diag-result');
    };
    assert.equal(await upload(), 'Uploaded. Report ID: R-7F3A21 (give it to the developer)');
    assert.equal(await upload(), 'Too many uploads in a row; try again later.');
    assert.equal(await upload(), 'The upload failed: curl: could not resolve host');
    assert.equal(await page.locator('#diag-upload').isEnabled(), true);
    await context.close();
  });

  it('shows the answer to the newest opening when an older one comes after it', async () => {
    const { page, context } = await open({ answers: { diagnostics_view: [{ hold: true }] } });
    await page.evaluate(() => { openDiagnostics(); });
    await page.evaluate(() => { openDiagnostics(); });
    await settle(page);
    const answer = (log) => ({ info: [['Log', log]], log });
    await page.evaluate((newer) => window.__mock.held.filter((h) => h.name === 'diagnostics_view')[1].resolve(newer), answer('newer'));
    await settle(page);
    assert.equal(await text(page, '#diag-log'), 'newer');
    await release(page, 'diagnostics_view', { value: answer('older') });
    assert.equal(await text(page, '#diag-log'), 'newer');
    assert.deepEqual(await page.locator('#diag-info dd').allInnerTexts(), ['newer']);
    await context.close();
  });

  it('shows an empty log as "–" and a refusal in the log box', async () => {
    const { page, context } = await open({ world: makeWorld({ diagnostics: { info: [], log: '' } }), answers: { diagnostics_view: [{ value: { info: [['System', 'Linux']], log: '' } }, { error: 'no log folder' }] } });
    await page.evaluate(() => openDiagnostics());
    assert.equal(await text(page, '#diag-log'), '–');
    await page.evaluate(() => openDiagnostics());
    assert.equal(await text(page, '#diag-log'), 'no log folder');
    assert.equal(await page.locator('#diag-info dt').count(), 0);
    await context.close();
  });

  it('opens the program pages through open_release and the log folder through open_logs', async () => {
    const { page, context } = await openSettings({ locale: 'zh-CN', answers: { open_logs: [{ error: 'the log folder cannot be found' }] } });
    await page.locator('#open-about').click();
    assert.equal(await text(page, '#version'), '0.1.8');
    for (const id of ['#feedback', '#open-license', '#open-source']) {
      await page.locator(id).click();
      await settle(page);
    }
    assert.deepEqual((await calls(page, 'open_release')).map((a) => a.url), [
      'https://tovimar.test/zh/feedback?from=desktop&v=0.1.8',
      'https://code.test/nurvik/tovimar-desktop/blob/main/LICENSE',
      'https://code.test/nurvik/tovimar-desktop',
    ]);
    await page.locator('#logs').click();
    await settle(page);
    assert.equal(await text(page, '#error'), 'the log folder cannot be found');
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => document.getElementById('about').open), false);
    assert.equal(await page.evaluate(() => document.body.dataset.view), 'settings');
    await context.close();
  });
});

describe('crash notice', () => {
  const outcomes = [
    {
      name: 'a sent report keeps its id and offers only OK',
      answer: { value: 'C-19B2' },
      en: 'Sent. Report ID: C-19B2 (give it to the developer)',
      zh: '已发送。报告编号：C-19B2（请把它告诉开发者）',
      sendShown: false,
      dismiss: ['OK', '好的'],
    },
    {
      name: 'a failed send keeps its reason and the send button',
      answer: { error: 'nothing to report' },
      en: 'Sending failed: nothing to report',
      zh: '发送失败：nothing to report',
      sendShown: true,
      dismiss: ['Not now', '暂不发送'],
    },
  ];
  for (const o of outcomes) {
    it(`follows the language: ${o.name}`, async () => {
      const { page, context } = await open({ world: makeWorld({ crash: 'panic' }), answers: { send_crash_report: [o.answer] } });
      await page.locator('#crash-send').click();
      await settle(page);
      assert.equal(await text(page, '#crash-text'), o.en);
      for (const [language, expected, dismiss] of [['zh', o.zh, o.dismiss[1]], ['en', o.en, o.dismiss[0]]]) {
        await page.locator('#open-settings').click();
        await page.locator('#language').selectOption(language);
        await settle(page);
        await page.locator('#back').click();
        assert.equal(await text(page, '#crash-text'), expected);
        assert.equal(await page.locator('#crash-send').isVisible(), o.sendShown);
        assert.equal(await text(page, '#crash-dismiss'), dismiss);
      }
      await context.close();
    });
  }

  it('sends the report and then offers only OK', async () => {
    const { page, context } = await open({ world: makeWorld({ crash: 'panic' }), answers: { send_crash_report: [{ error: 'nothing to report' }, { value: 'C-19B2' }] } });
    assert.equal(await text(page, '#crash-text'), 'The program ended unexpectedly last time. Send a report to help find out why?');
    await page.locator('#crash-send').click();
    await settle(page);
    assert.equal(await text(page, '#crash-text'), 'Sending failed: nothing to report');
    await page.locator('#crash-send').click();
    await settle(page);
    assert.equal(await text(page, '#crash-text'), 'Sent. Report ID: C-19B2 (give it to the developer)');
    assert.equal(await page.locator('#crash-send').isVisible(), false);
    assert.equal(await text(page, '#crash-dismiss'), 'OK');
    await page.locator('#crash-dismiss').click();
    await settle(page);
    assert.equal(await page.locator('#crash').isVisible(), false);
    assert.equal((await calls(page, 'dismiss_crash')).length, 1);
    await context.close();
  });
});

// The update check: the release listing, then the maker's manifest on two hosts, each bounded in
// time; which version counts as newer; quiet, focus and loud checks; the update itself.
import { describe, it as plainIt } from 'node:test';
import assert from 'node:assert/strict';
import {
  makeWorld, calls, emit, fetches, fetchesAnswered, settle, text, until, runFor, RELEASES_URL, PRIMARY_MANIFEST, FALLBACK_MANIFEST, usePage,
  release as answerHeld,
} from './harness.mjs';

const open = usePage();

const it = (name, body) => plainIt(name, { timeout: 30000 }, body);
const release = (version, extra = {}) => ({
  tag_name: 'desktop-v' + version,
  html_url: 'https://code.test/nurvik/tovimar-desktop/releases/tag/desktop-v' + version,
  draft: false,
  ...extra,
});

// Runs a loud check from the about dialog and gives back its status line and the requests made.
async function loudCheck(routes, worldOptions = {}) {
  const opened = await open({ routes, world: makeWorld({ settings: { check_updates: false }, ...worldOptions }) });
  const { page } = opened;
  await page.evaluate(() => openAbout());
  await page.locator('#check-update').click();
  await until(page, () => !['', 'Checking…'].includes(document.getElementById('update-status').textContent));
  return { ...opened, status: await text(page, '#update-status'), fetched: await fetches(page) };
}

describe('which version is offered', () => {
  const cases = [
    { name: 'numbers, not text: 0.1.10 after 0.1.9', running: '0.1.9', listing: [release('0.1.10'), release('0.1.9')], status: 'Version 0.1.10 is available' },
    { name: 'a draft and other products are ignored', running: '0.1.8', listing: [release('9.0.0', { draft: true }), { ...release('0.1.9'), tag_name: 'receiver-v5.0.0' }, release('0.1.9')], status: 'Version 0.1.9 is available' },
    { name: 'a pre-release is not newer than its release', running: '0.2.0', listing: [release('0.2.0-beta')], status: 'Up to date' },
    { name: '1.0 is the same as 1.0.0', running: '1.0.0', listing: [release('1.0')], status: 'Up to date' },
    { name: 'an empty listing is up to date', running: '0.1.8', listing: [], status: 'Up to date' },
    { name: 'malformed entries are passed over', running: '0.1.8', listing: [null, 7, { tag_name: 12 }, { tag_name: 'desktop-v' }, { tag_name: 'desktop-v1.0;rm' }, release('0.1.9', { html_url: 5 }), { tag_name: 'desktop-v0.1.9' }], status: 'Version 0.1.9 is available' },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const { status, fetched, context } = await loudCheck({ [RELEASES_URL]: { body: c.listing } }, { version: c.running });
      assert.equal(status, c.status);
      assert.deepEqual(fetched, [RELEASES_URL]);
      await context.close();
    });
  }
});

describe('the sources', () => {
  it('an error status moves on to the manifest, whose page becomes the release page', async () => {
    const { page, status, fetched, context } = await loudCheck({
      [RELEASES_URL]: { status: 403, body: { message: 'rate limited' } },
      [PRIMARY_MANIFEST]: { body: { version: '0.2.0', page: 'https://tovimar.test/download' } },
    });
    assert.equal(status, 'Version 0.2.0 is available');
    assert.deepEqual(fetched, [RELEASES_URL, PRIMARY_MANIFEST]);
    assert.deepEqual(await page.evaluate(() => state.latest), { version: '0.2.0', url: 'https://tovimar.test/download' });
    await context.close();
  });

  it('a listing of the wrong shape and a body that is not JSON count as failed sources', async () => {
    const { status, fetched, context } = await loudCheck({
      [RELEASES_URL]: { body: { message: 'Not Found' } },
      [PRIMARY_MANIFEST]: { body: '<html>maintenance</html>' },
      [FALLBACK_MANIFEST]: { body: { version: '0.1.8', page: 'https://tovimar.test/download' } },
    });
    assert.equal(status, 'Up to date');
    assert.deepEqual(fetched, [RELEASES_URL, PRIMARY_MANIFEST, FALLBACK_MANIFEST]);
    await context.close();
  });

  it('a manifest whose version is not a version text is no update', async () => {
    const { status, context } = await loudCheck({
      [PRIMARY_MANIFEST]: { body: { version: '9.9.9 <b>', page: 'https://tovimar.test/download' } },
    });
    assert.equal(status, 'Up to date');
    await context.close();
  });

  it('when all three fail the check says so', async () => {
    const { status, fetched, context } = await loudCheck({});
    assert.equal(status, 'Could not check');
    assert.equal(fetched.length, 3);
    await context.close();
  });

  it('a source that does not answer is given up after 10 s', async () => {
    const { page, context } = await open({
      routes: { [RELEASES_URL]: 'hold', [PRIMARY_MANIFEST]: { body: { version: '0.3.0', page: 'https://tovimar.test/d' } } },
      world: makeWorld({ settings: { check_updates: false } }),
    });
    await page.evaluate(() => openAbout());
    await page.locator('#check-update').click();
    await settle(page);
    await runFor(page, 9999);
    assert.equal(await text(page, '#update-status'), 'Checking…');
    await runFor(page, 1);
    await until(page, () => document.getElementById('update-status').textContent === 'Version 0.3.0 is available');
    assert.deepEqual(await fetches(page), [RELEASES_URL, PRIMARY_MANIFEST]);
    await context.close();
  });

  it('a development build asks nothing', async () => {
    const { status, fetched, context } = await loudCheck({}, { version: '0.0.0' });
    assert.equal(status, 'Development build');
    assert.deepEqual(fetched, []);
    await context.close();
  });

  it('the policy keeps the page from any other origin', async () => {
    const { page, context, fetched } = await open({ world: makeWorld({ settings: { check_updates: false } }) });
    const outcome = await page.evaluate(() => fetch('https://elsewhere.test/x').then(() => 'fetched', (e) => 'blocked: ' + e.name));
    assert.equal(outcome, 'blocked: TypeError');
    assert.deepEqual(fetched, []);
    await context.close();
  });
});

describe('quiet checks', () => {
  it('the start-up check shows the notice on home, but not for a skipped version', async () => {
    const routes = { [RELEASES_URL]: { body: [release('0.1.9')] } };
    const skipped = await open({ routes, world: makeWorld({ settings: { ignored_update: '0.1.9' } }) });
    await until(skipped.page, () => typeof state !== 'undefined' && state.latest !== null);
    assert.equal(await skipped.page.locator('#update').isVisible(), false);
    // a loud check shows it all the same
    await skipped.page.evaluate(() => openAbout());
    await skipped.page.locator('#check-update').click();
    await until(skipped.page, () => !document.getElementById('update').hidden);
    await skipped.page.locator('#about-close').click();
    assert.equal(await skipped.page.locator('#update').isVisible(), true);
    await skipped.context.close();

    const { page, context } = await open({ routes, world: makeWorld({ settings: { ignored_update: '0.1.8' } }) });
    await until(page, () => !document.getElementById('update').hidden);
    assert.equal(await text(page, '#update-text'), 'Version 0.1.9 is available');
    await page.locator('#open-settings').click();
    assert.equal(await page.locator('#update').isVisible(), false);
    await page.locator('#back').click();
    await page.locator('#update-ignore').click();
    await settle(page);
    assert.deepEqual((await calls(page, 'set_settings')).at(-1), { patch: { ignored_update: '0.1.9' } });
    assert.equal(await page.locator('#update').isVisible(), false);
    await page.locator('#update-notes').evaluate((b) => b.click());
    await settle(page);
    assert.deepEqual(await calls(page, 'open_release'), [{ url: 'https://tovimar.test/changelog#desktop-v0.1.9' }]);
    await context.close();
  });

  it('checks on focus at most once an hour, counted from the start', async () => {
    const routes = { [RELEASES_URL]: { body: [] } };
    const { page, context } = await open({ routes, world: makeWorld({ settings: { check_updates: false } }) });
    const count = async () => (await fetches(page)).length;
    const focus = async () => {
      await page.evaluate(() => { state.settings.check_updates = true; window.dispatchEvent(new Event('focus')); });
      await settle(page);
      // the check's request is answered before the clock moves on past its time limit
      await fetchesAnswered(page);
      await settle(page);
    };
    await focus();
    assert.equal(await count(), 0);
    await runFor(page, 3599000);
    await focus();
    assert.equal(await count(), 0);
    await runFor(page, 1000);
    await focus();
    assert.equal(await count(), 1);
    await runFor(page, 1800000);
    await focus();
    assert.equal(await count(), 1);
    // a loud check does not move the hour
    await page.evaluate(() => aboutCheckUpdate());
    assert.equal(await count(), 2);
    await runFor(page, 1800000);
    await focus();
    assert.equal(await count(), 3);
    await context.close();
  });
});

describe('installing', () => {
  const outcomes = [
    { answer: { value: 'installing' }, text: 'Installing; the program opens again…', enabled: false, opened: [] },
    { answer: { error: 'busy' }, text: 'Update after the cast has ended', enabled: true, opened: [] },
    { answer: { error: 'manual' }, text: 'Version 0.1.9 is available', enabled: true, opened: ['https://code.test/nurvik/tovimar-desktop/releases/tag/desktop-v0.1.9'] },
    { answer: { error: 'the file does not match its SHA-256' }, text: 'The update failed: the file does not match its SHA-256', enabled: true, opened: [] },
  ];
  for (const o of outcomes) {
    it(`install_update answering ${JSON.stringify(o.answer)}`, async () => {
      const { page, context } = await open({
        routes: { [RELEASES_URL]: { body: [release('0.1.9')] } },
        answers: { install_update: [{ hold: true }] },
      });
      await until(page, () => !document.getElementById('update').hidden);
      await page.evaluate(() => openAbout());
      assert.equal(await text(page, '#update-status'), 'Version 0.1.9 is available');
      await page.locator('#about-update').click();
      await settle(page);
      assert.equal(await text(page, '#update-text'), 'Downloading 0.1.9…');
      assert.equal(await text(page, '#update-status'), 'Downloading 0.1.9…');
      assert.equal(await page.locator('#about-update').isDisabled(), true);
      assert.deepEqual(await calls(page, 'install_update'), [{ version: '0.1.9' }]);
      await page.evaluate((a) => window.__mock.release('install_update', a), o.answer);
      await settle(page);
      assert.equal(await text(page, '#update-status'), o.text);
      assert.equal(await text(page, '#update-text'), o.text);
      assert.equal(await page.locator('#about-update').isEnabled(), o.enabled);
      assert.equal(await page.locator('#update-open').isEnabled(), o.enabled);
      assert.deepEqual((await calls(page, 'open_release')).map((a) => a.url), o.opened);
      await context.close();
    });
  }
});

describe('skipping and installing', () => {
  it('"skip this version" cannot be pressed while that version installs, and does not hide how it went', async () => {
    const { page, context } = await open({
      routes: { [RELEASES_URL]: { body: [release('0.1.9')] } },
      answers: { install_update: [{ hold: true }], set_settings: [{ hold: true }] },
    });
    await until(page, () => !document.getElementById('update').hidden);
    await page.locator('#update-open').click();
    await settle(page);
    assert.equal(await page.locator('#update-ignore').isDisabled(), true);
    await page.locator('#update-ignore').evaluate((button) => button.click());
    await settle(page);
    assert.deepEqual(await calls(page, 'set_settings'), []);
    await answerHeld(page, 'install_update', { error: 'the download was cut off' });
    assert.equal(await text(page, '#update-text'), 'The update failed: the download was cut off');
    assert.equal(await page.locator('#update-ignore').isEnabled(), true);
    // skipping while its setting is being written, then installing after all: the outcome stays
    await page.locator('#update-ignore').click();
    await settle(page);
    await page.locator('#update-open').click();
    await settle(page);
    await answerHeld(page, 'set_settings', { value: await page.evaluate(() => ({ ...state.settings })) });
    await answerHeld(page, 'install_update', { error: 'busy' });
    assert.equal(await page.locator('#update').isVisible(), true);
    assert.equal(await text(page, '#update-text'), 'Update after the cast has ended');
    await context.close();
  });
});

describe('an installation that cannot update itself', () => {
  const cases = [
    {
      name: 'a release with its page opens that page',
      manifest: { version: '0.2.0', page: 'https://tovimar.test/download' },
      opened: 'https://tovimar.test/download',
      text: 'Version 0.2.0 is available',
    },
    {
      name: 'a release without a page opens its tag on the code host',
      manifest: { version: '0.2.0' },
      opened: 'https://code.test/nurvik/tovimar-desktop/releases/tag/desktop-v0.2.0',
      text: 'Version 0.2.0 is available',
    },
    {
      name: 'a page that cannot be opened is said',
      manifest: { version: '0.2.0', page: 'https://fallback.tovimar.test/download' },
      refusal: 'not a page of this project',
      opened: 'https://fallback.tovimar.test/download',
      text: 'The update failed: not a page of this project',
    },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const answers = { install_update: [{ error: 'manual' }] };
      if (c.refusal) {
        answers.open_release = [{ error: c.refusal }];
      }
      const { page, context } = await open({ routes: { [PRIMARY_MANIFEST]: { body: c.manifest } }, answers });
      await until(page, () => !document.getElementById('update').hidden);
      await page.locator('#update-open').click();
      await settle(page);
      assert.deepEqual((await calls(page, 'open_release')).map((a) => a.url), [c.opened]);
      assert.equal(await text(page, '#update-text'), c.text);
      assert.equal(await page.locator('#update-open').isEnabled(), true);
      await context.close();
    });
  }
});

describe('a failed update, told by the old version that came back', () => {
  const reason = 'the new version does not start: it ended with exit code 3';
  const cases = [
    { name: 'in English', language: 'en', answer: reason, shown: 'The update failed: ' + reason, close: 'Close' },
    { name: 'in Chinese', language: 'zh', answer: reason, shown: '更新失败：' + reason, close: '关闭' },
    { name: 'nothing to tell', language: 'en', answer: null, shown: null },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const { page, context } = await open({
        world: makeWorld({ settings: { language: c.language, check_updates: false }, updateFailure: c.answer }),
      });
      await settle(page);
      assert.equal((await calls(page, 'update_failure')).length, 1);
      if (c.shown === null) {
        assert.equal(await page.locator('#update-failed').isHidden(), true);
      } else {
        await until(page, () => !document.getElementById('update-failed').hidden);
        assert.equal(await text(page, '#update-failed-text'), c.shown);
        assert.equal(await text(page, '#update-failed-close'), c.close);
      }
      // the error box is left to the failures that come after
      assert.equal(await page.locator('#error-box').isHidden(), true);
      await context.close();
    });
  }

  it('stays through the failures that follow until the person closes it, and does not come back', async () => {
    // a machine without an mDNS daemon: every receiver search fails
    const noDaemon = 'network error: Daemon not running';
    const { page, context } = await open({
      world: makeWorld({ settings: { language: 'en', check_updates: false }, updateFailure: reason }),
      answers: { discover: [{ error: noDaemon }] },
    });
    await until(page, () => !document.getElementById('update-failed').hidden);
    const seen = async () => ({
      failed: (await page.locator('#update-failed').isVisible()) ? await text(page, '#update-failed-text') : null,
      error: (await page.locator('#error-box').isVisible()) ? await text(page, '#error') : null,
    });
    assert.deepEqual(await seen(), { failed: 'The update failed: ' + reason, error: noDaemon });
    // the quiet search, the failure of a cast started from the tray, a status that clears the error
    // box, and other views
    await runFor(page, 15000);
    assert.deepEqual(await seen(), { failed: 'The update failed: ' + reason, error: noDaemon });
    await emit(page, 'tray', { kind: 'start_failed', reason: 'the receiver refused' });
    assert.deepEqual(await seen(), { failed: 'The update failed: ' + reason, error: 'Could not cast: the receiver refused' });
    await emit(page, 'status', { kind: 'connecting' });
    assert.deepEqual(await seen(), { failed: 'The update failed: ' + reason, error: null });
    await emit(page, 'status', { kind: 'ended', reason: 'stopped' });
    await settle(page);
    await page.locator('#open-settings').click();
    assert.deepEqual(await seen(), { failed: 'The update failed: ' + reason, error: noDaemon });
    await page.locator('#back').click();
    await page.locator('#update-failed-close').click();
    assert.equal(await page.locator('#update-failed').isHidden(), true);
    await runFor(page, 15000);
    assert.deepEqual(await seen(), { failed: null, error: noDaemon });
    assert.equal((await calls(page, 'update_failure')).length, 1);
    await context.close();
  });
});

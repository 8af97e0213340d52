// The home view: language, the one-time migration, the receiver search and selection, the source
// controls, starting a cast, and outside texts shown as text.
import { describe, it as plainIt } from 'node:test';
import assert from 'node:assert/strict';
import {
  makeWorld, calls, settle, until, runFor, text, release, LIVING_ROOM, STUDY, usePage,
} from './harness.mjs';


const it = (name, body) => plainIt(name, { timeout: 30000 }, body);
const open = usePage();

describe('language', () => {
  const cases = [
    { locale: 'zh-TW', setting: 'auto', expect: 'zh' },
    { locale: 'zh-CN', setting: 'auto', expect: 'zh' },
    { locale: 'fr-FR', setting: 'auto', expect: 'en' },
    { locale: 'en-US', setting: 'zh', expect: 'zh' },
    { locale: 'zh-CN', setting: 'en', expect: 'en' },
  ];
  for (const c of cases) {
    it(`a ${c.locale} webview with the setting "${c.setting}" shows ${c.expect}`, async () => {
      const { page, context, problems } = await open({ locale: c.locale, world: makeWorld({ settings: { language: c.setting } }) });
      const start = await text(page, '#start');
      assert.equal(start, c.expect === 'zh' ? '开始投屏' : 'Start casting');
      assert.equal(await page.evaluate(() => document.documentElement.lang), c.expect === 'zh' ? 'zh-CN' : 'en');
      const titles = await page.evaluate(() => window.__mock.titles);
      assert.equal(titles.at(-1), c.expect === 'zh' ? '棠帆桌面端' : 'Tovimar Desktop');
      assert.deepEqual(problems.filter((p) => !p.includes('404')), []);
      await context.close();
    });
  }
});

describe('start-up', () => {
  it('shows nothing until the language is known, and says when its first search has ended', async () => {
    const world = makeWorld({ settings: { language: 'zh' } });
    const { page, context } = await open({
      world,
      locale: 'en-GB',
      answers: { get_settings: [{ hold: true }, { value: world.settings }], discover: [{ hold: true }, { value: [LIVING_ROOM] }] },
      waitForReady: false,
    });
    await until(page, () => window.__mock.held.some((h) => h.name === 'get_settings'));
    const seen = () => page.evaluate(() => ['top-bar', 'main', 'action-bar'].map((name) => {
      const element = document.querySelector('.' + name + ', #' + name);
      return getComputedStyle(element).visibility;
    }));
    assert.deepEqual(await seen(), ['hidden', 'hidden', 'hidden']);
    assert.equal(await page.locator('#start').isVisible(), false);
    await release(page, 'get_settings', { value: world.settings });
    await until(page, () => document.body.dataset.startup === 'searching');
    assert.deepEqual(await seen(), ['visible', 'visible', 'visible']);
    assert.equal(await text(page, '#start'), '开始投屏');
    assert.equal(await text(page, '#title-text'), '一投即达，自在棠帆');
    await release(page, 'discover', { value: [LIVING_ROOM] });
    await until(page, () => document.body.dataset.startup === 'done');
    assert.equal(await page.locator('#receiver-list li').count(), 1);
    await context.close();
  });
});

describe('migration of older page storage', () => {
  it('moves the old values once and marks the settings migrated', async () => {
    const world = makeWorld({ settings: { migrated: false, welcome_done: false } });
    const storage = {
      quality: 'smooth', encoder: 'x264', audio: '0', 'welcome-done': '1', receiver: 'rcv-living',
      kind: 'window', 'source-monitor': '', 'source-window': 'Terminal', unrelated: 'x',
    };
    const { page, context } = await open({ world, storage });
    const patches = (await calls(page, 'set_settings')).map((a) => a.patch);
    assert.deepEqual(patches, [{
      migrated: true, quality: 'smooth', encoder: 'x264', send_audio: false, welcome_done: true,
      last_receiver: 'rcv-living', source_kind: 'window', source_window: 'Terminal',
    }]);
    // the migrated choices are in effect: the receiver is selected, the window kind and title chosen
    assert.equal(await page.locator('#receiver-list [aria-selected="true"]').getAttribute('data-id'), 'rcv-living');
    assert.equal(await page.locator('#kind-window').getAttribute('aria-checked'), 'true');
    assert.equal(await page.locator('#source').inputValue(), 'Terminal');
    assert.equal(await page.locator('#welcome').isVisible(), false);
    assert.match(await text(page, '#action-summary'), /^10 Mbit\/s · 60 fps · no sound/);
    // a second start of the page sends no patch
    const settings = await page.evaluate(() => window.__mock.world.settings);
    const again = await open({ world: makeWorld({ settings }), storage });
    assert.deepEqual(await calls(again.page, 'set_settings'), []);
    await again.context.close();
    await context.close();
  });

  it('stores only the mark when the settings refuse an old value', async () => {
    const world = makeWorld({ settings: { migrated: false } });
    const { page, context } = await open({ world, storage: { encoder: 'qsv', receiver: 'rcv-study' } });
    const patches = (await calls(page, 'set_settings')).map((a) => a.patch);
    assert.equal(patches.length, 2);
    assert.deepEqual(patches[1], { migrated: true });
    const stored = await page.evaluate(() => window.__mock.world.settings);
    assert.equal(stored.migrated, true);
    assert.equal(stored.last_receiver, '');
    assert.equal(await page.locator('#error-box').isVisible(), false);
    await context.close();
  });
});

describe('receiver search', () => {
  it('keeps the selection while listed, falls back to the last receiver, else none', async () => {
    const world = makeWorld({ settings: { last_receiver: 'rcv-study' } });
    const answers = {
      discover: [
        { value: [LIVING_ROOM, STUDY] },
        { value: [STUDY] },
        { value: [LIVING_ROOM] },
      ],
    };
    const { page, context } = await open({ world, answers });
    const selected = () => page.locator('#receiver-list [aria-selected="true"]').getAttribute('data-id', { timeout: 1000 }).catch(() => null);
    assert.equal(await selected(), 'rcv-study');
    await page.locator('#receiver-list [data-id="rcv-living"]').click();
    await settle(page);
    assert.equal(await selected(), 'rcv-living');
    assert.deepEqual((await calls(page, 'set_settings')).at(-1), { patch: { last_receiver: 'rcv-living' } });
    // the mock's last_receiver is now rcv-living; a list without it falls back to it... which is gone:
    // set it back to study so the fall-back has something to find
    await page.evaluate(() => { window.__mock.world.settings.last_receiver = 'rcv-study'; });
    await page.evaluate(() => { state.settings.last_receiver = 'rcv-study'; });
    await page.locator('#refresh').click();
    await settle(page);
    assert.equal(await selected(), 'rcv-study');
    await page.evaluate(() => { state.settings.last_receiver = ''; });
    await page.locator('#refresh').click();
    await settle(page);
    assert.equal(await selected(), null);
    assert.equal(await page.locator('#receiver-list li').count(), 1);
    await context.close();
  });

  it('shows the spinner line for a visible search, not for a quiet one over a listed receiver', async () => {
    const { page, context } = await open({ answers: { discover: [{ value: [LIVING_ROOM] }, { hold: true }] } });
    assert.equal(await page.locator('#scanning').isVisible(), false);
    // the quiet refresh every 15 s
    await runFor(page, 15000);
    assert.equal((await calls(page, 'discover')).length, 2);
    assert.equal(await page.locator('#scanning').isVisible(), false);
    assert.equal(await page.locator('#refresh').isDisabled(), true);
    await release(page, 'discover', { value: [LIVING_ROOM] });
    await settle(page);
    // a visible search over a listed receiver says it is refreshing
    await page.locator('#refresh').click();
    await settle(page);
    assert.equal(await text(page, '#scanning'), 'Refreshing…');
    await context.close();
  });

  it('a quiet search over an empty list shows itself, and no search runs while casting', async () => {
    const { page, context } = await open({ world: makeWorld({ receivers: [] }), answers: {} });
    assert.equal(await page.locator('#empty').isVisible(), true);
    await page.evaluate(() => { window.__mock.answers.discover = [{ hold: true }]; });
    await runFor(page, 15000);
    assert.equal(await text(page, '#scanning'), 'Looking for receivers…');
    assert.equal(await page.locator('#empty').isVisible(), false);
    await page.evaluate(() => window.__mock.release('discover', { value: [] }));
    await page.evaluate(() => { window.__mock.answers.discover = []; window.__mock.emit('status', { kind: 'connecting' }); });
    await settle(page);
    const before = (await calls(page, 'discover')).length;
    await runFor(page, 45000);
    assert.equal((await calls(page, 'discover')).length, before);
    await context.close();
  });

  it('takes only the newest of two overlapping searches, so a forgotten receiver stays forgotten', async () => {
    const paired = [{ id: 'rcv-living', name: 'Living room TV', seen: 1765000000 }];
    const { page, context } = await open({
      world: makeWorld({ paired }),
      answers: { list_paired: [{ value: paired }, { hold: true }, { hold: true }] },
    });
    assert.match(await text(page, '#receiver-list [data-id="rcv-living"]'), /Paired/);
    await runFor(page, 15000); // the quiet search starts and waits for list_paired
    await page.evaluate(() => { refreshReceivers({ quiet: false }); });
    await settle(page);
    // the newer search answers first: the receiver is no longer paired
    await page.evaluate(() => {
      const held = window.__mock.held.filter((h) => h.name === 'list_paired');
      held[1].resolve([]);
    });
    await settle(page);
    assert.doesNotMatch(await text(page, '#receiver-list [data-id="rcv-living"]'), /Paired/);
    await release(page, 'list_paired', { value: paired });
    await settle(page);
    assert.doesNotMatch(await text(page, '#receiver-list [data-id="rcv-living"]'), /Paired/);
    assert.equal(await page.locator('#refresh').isDisabled(), false);
    await context.close();
  });

  it('keeps the keyboard focus and the selection through the quiet searches', async () => {
    const KITCHEN = { ...LIVING_ROOM, id: 'rcv-kitchen', name: 'Kitchen display', ip: '192.168.1.44' };
    const world = makeWorld({ settings: { last_receiver: 'rcv-living' } });
    const answers = {
      discover: [
        { value: [LIVING_ROOM, STUDY] },
        { value: [LIVING_ROOM, STUDY] },
        { value: [KITCHEN, STUDY, LIVING_ROOM] },
        { value: [KITCHEN, LIVING_ROOM] },
      ],
    };
    const { page, context } = await open({ world, answers });
    const study = page.locator('#receiver-list [data-id="rcv-study"]');
    await study.focus();
    await study.evaluate((item) => { item.kept = true; });
    const where = () => page.evaluate(() => ({
      focused: document.activeElement.dataset.id || document.activeElement.tagName,
      kept: document.activeElement.kept === true,
      order: [...document.querySelectorAll('#receiver-list li')].map((li) => li.dataset.id),
      selected: document.querySelector('#receiver-list [aria-selected="true"]').dataset.id,
    }));
    const searches = [
      { focused: 'rcv-study', kept: true, order: ['rcv-living', 'rcv-study'], selected: 'rcv-living' },
      { focused: 'rcv-study', kept: true, order: ['rcv-kitchen', 'rcv-study', 'rcv-living'], selected: 'rcv-living' },
      // the focused receiver went away: the one now in its place takes the focus
      { focused: 'rcv-living', kept: false, order: ['rcv-kitchen', 'rcv-living'], selected: 'rcv-living' },
    ];
    for (const expected of searches) {
      await runFor(page, 15000);
      assert.deepEqual(await where(), expected);
    }
    // the keyboard goes on from there
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Enter');
    await settle(page);
    assert.equal((await where()).selected, 'rcv-kitchen');
    // the refresh button, disabled while the search runs, has the focus back when it has ended
    await page.locator('#refresh').focus();
    await page.evaluate(() => { window.__mock.answers.discover = [{ hold: true }]; });
    await runFor(page, 15000);
    assert.equal(await page.locator('#refresh').isDisabled(), true);
    await release(page, 'discover', { value: [LIVING_ROOM] });
    assert.equal(await page.evaluate(() => document.activeElement.id), 'refresh');
    await context.close();
  });

  it('shows a failed search in the error box and keeps the old list', async () => {
    const { page, context } = await open({ answers: { discover: [{ value: [LIVING_ROOM] }, { error: 'network error: no mDNS service' }] } });
    await page.locator('#refresh').click();
    await settle(page);
    assert.equal(await text(page, '#error'), 'network error: no mDNS service');
    assert.equal(await page.locator('#receiver-list li').count(), 1);
    await context.close();
  });
});

describe('starting a cast', () => {
  it('nudges "pick a receiver" for 2.5 s and sends nothing without a selection', async () => {
    const { page, context } = await open();
    await page.locator('#start').click();
    await settle(page);
    assert.equal(await text(page, '#action-summary'), 'Pick a receiver first');
    await runFor(page, 2400);
    assert.equal(await text(page, '#action-summary'), 'Pick a receiver first');
    await runFor(page, 100);
    assert.match(await text(page, '#action-summary'), /^8 Mbit\/s · 30 fps · with sound · Change$/);
    assert.deepEqual(await calls(page, 'start_cast'), []);
    await context.close();
  });

  const leaving = [
    { name: 'a cast the tray started', leave: (page) => page.evaluate(() => window.__mock.emit('status', { kind: 'connecting' })), summary: '' },
    {
      name: 'the settings and back',
      leave: async (page) => {
        await page.locator('#open-settings').click();
        await page.locator('#back').click();
      },
      summary: '8 Mbit/s · 30 fps · with sound · Change',
    },
  ];
  for (const c of leaving) {
    it(`a nudge ends with its view: ${c.name}`, async () => {
      const { page, context } = await open();
      await page.locator('#start').click();
      await settle(page);
      assert.equal(await text(page, '#action-summary'), 'Pick a receiver first');
      await c.leave(page);
      await settle(page);
      assert.equal(await page.locator('#action-summary').textContent(), c.summary);
      await runFor(page, 2500);
      assert.equal(await page.locator('#action-summary').textContent(), c.summary);
      await context.close();
    });
  }

  it('with the window kind and no window, offers "no window" and nudges "pick a window"', async () => {
    const world = makeWorld({
      settings: { last_receiver: 'rcv-living', source_kind: 'window' },
      sources: { monitors: ['1: 1920 × 1080, 60 Hz'], windows: [], system_picker: false },
    });
    const { page, context } = await open({ world });
    const options = await page.locator('#source option').evaluateAll((all) => all.map((o) => [o.value, o.textContent]));
    assert.deepEqual(options, [['', 'No window to cast']]);
    await page.locator('#start').click();
    await settle(page);
    assert.equal(await text(page, '#action-summary'), 'Pick a window first');
    assert.deepEqual(await calls(page, 'start_cast'), []);
    await context.close();
  });

  it('sends the password only for a receiver that needs one, possibly empty', async () => {
    const { page, context } = await open();
    await page.locator('#receiver-list [data-id="rcv-living"]').click();
    assert.equal(await page.locator('#password-row').isVisible(), false);
    await page.locator('#start').click();
    await settle(page);
    await page.evaluate(() => window.__mock.emit('status', { kind: 'failed', code: 'stopped', reason: 'stopped' }));
    await settle(page);
    await page.locator('#receiver-list [data-id="rcv-study"]').click();
    assert.equal(await page.locator('#password-row').isVisible(), true);
    await page.locator('#start').click();
    await settle(page);
    await page.evaluate(() => window.__mock.emit('status', { kind: 'failed', code: 'stopped', reason: 'stopped' }));
    await settle(page);
    await page.locator('#receiver-list [data-id="rcv-study"]').click();
    await page.locator('#password').fill('s3cret "pw"');
    await page.locator('#kind-window').click();
    await settle(page);
    await page.locator('#source').selectOption('Terminal');
    await page.locator('#start').click();
    await settle(page);
    const sent = (await calls(page, 'start_cast')).map((a) => a.args);
    assert.deepEqual(sent, [
      { id: 'rcv-living', ip: '192.168.1.20', port: 47800, password: null, kind: 'monitor', value: '0' },
      { id: 'rcv-study', ip: '192.168.1.31', port: 47800, password: '', kind: 'monitor', value: '0' },
      { id: 'rcv-study', ip: '192.168.1.31', port: 47800, password: 's3cret "pw"', kind: 'window', value: 'Terminal' },
    ]);
    assert.equal(await page.evaluate(() => document.body.dataset.view), 'casting');
    await context.close();
  });

  it('a refused start shows "Could not cast" with the text and stays home', async () => {
    const { page, context } = await open({
      world: makeWorld({ settings: { last_receiver: 'rcv-living' } }),
      answers: { start_cast: [{ error: 'already casting' }] },
    });
    await page.locator('#start').click();
    await settle(page);
    assert.equal(await text(page, '#error'), 'Could not cast: already casting');
    assert.equal(await page.evaluate(() => document.body.dataset.view), 'home');
    await context.close();
  });
});

describe('source controls', () => {
  it('saves the kind, reads the sources again and remembers a long title cut at 512 bytes', async () => {
    const longTitle = '文'.repeat(200) + ' – editor'; // 600 bytes and more in UTF-8
    const world = makeWorld({ sources: { monitors: ['1: 1920 × 1080, 60 Hz', '2: 1280 × 1024, 60 Hz'], windows: ['Terminal', longTitle], system_picker: false } });
    const { page, context } = await open({ world });
    await page.locator('#source').selectOption('1');
    await page.locator('#kind-window').click();
    await settle(page);
    assert.equal((await calls(page, 'sources')).length, 2);
    await page.locator('#source').selectOption(longTitle);
    await settle(page);
    const patches = (await calls(page, 'set_settings')).map((a) => a.patch);
    assert.deepEqual(patches.slice(0, 2), [{ source_monitor: '1' }, { source_kind: 'window' }]);
    const saved = patches[2].source_window;
    assert.equal(new TextEncoder().encode(saved).length, 510);
    assert.ok(longTitle.startsWith(saved));
    assert.equal(await page.locator('#error-box').isVisible(), false);
    // a new page finds the window again by its saved start
    const again = await open({ world: makeWorld({ settings: { source_kind: 'window', source_window: saved }, sources: world.sources }) });
    assert.equal(await again.page.locator('#source').inputValue(), longTitle);
    await again.context.close();
    await context.close();
  });
});

describe('outside texts', () => {
  it('shows hostile names, titles and errors literally', async () => {
    const hostile = '<img src=x onerror="window.__pwned=1">{0}';
    const receiver = { ...LIVING_ROOM, name: hostile, model: '<b>bold</b>', app_version: '{1}' };
    const world = makeWorld({
      receivers: [receiver],
      sources: { monitors: ['<i>1</i>'], windows: [hostile], system_picker: false },
      settings: { last_receiver: receiver.id },
    });
    const { page, context } = await open({ world, answers: { start_cast: [{ error: '<script>window.__pwned=2</script> {0}' }] } });
    assert.equal(await text(page, '#receiver-list .receiver-name'), hostile);
    assert.equal(await text(page, '#receiver-list .receiver-address'), '192.168.1.20 · <b>bold</b> · v{1}');
    assert.equal(await page.locator('#source option').first().textContent(), 'Screen <i>1</i>');
    await page.locator('#start').click();
    await settle(page);
    assert.equal(await text(page, '#error'), 'Could not cast: <script>window.__pwned=2</script> {0}');
    await page.evaluate(() => window.__mock.emit('status', { kind: 'failed', code: 'constructor', reason: '{0}<u>x</u>' }));
    await settle(page);
    assert.equal(await text(page, '#error'), 'Could not cast: {0}<u>x</u>');
    await page.evaluate(() => window.__mock.emit('status', { kind: 'ended', reason: '__proto__' }));
    await settle(page);
    assert.equal(await page.locator('#error-box').isVisible(), false);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.locator('img, b, i, u, script:not([src])').count(), 0);
    await context.close();
  });
});

describe('texts', () => {
  it('t gives the key for an unknown key, fills placeholders in one pass, and pair lines read right', async () => {
    const world = makeWorld({ paired: [{ id: 'rcv-study', name: 'Study tablet', seen: 0 }] });
    const { page, context } = await open({ world });
    const results = await page.evaluate(() => [
      t('no_such_key'),
      t('fps_n'),
      t('fps_n', 60),
      t('failed', '{0}{1}', 'x'),
      t('toString'),
      t('f_constructor'),
    ]);
    assert.deepEqual(results, ['no_such_key', ' fps', '60 fps', 'Could not cast: {0}{1}', 'toString', 'f_constructor']);
    assert.equal(await text(page, '#receiver-list [data-id="rcv-study"] .receiver-pair'), 'Paired · Needs a password');
    assert.equal(await text(page, '#receiver-list [data-id="rcv-living"] .receiver-pair'), 'Needs a code the first time');
    await context.close();
  });
});

describe('a system that picks the source itself', () => {
  it('hides the source controls, casts with the kind monitor and asks the system again on request', async () => {
    const world = makeWorld({
      settings: { last_receiver: 'rcv-living', source_kind: 'window' },
      sources: { monitors: [], windows: [], system_picker: true },
    });
    const { page, context } = await open({ world, answers: { switch_source: [{ error: 'the system picker is busy' }] } });
    assert.equal(await page.locator('#kind-group').isVisible(), false);
    assert.equal(await page.locator('#source').isVisible(), false);
    // the select's frame draws its arrow even around a hidden select
    const frame = await page.locator('.select-wrap:has(#source)').evaluate((e) => getComputedStyle(e).display);
    assert.equal(frame, 'none');
    assert.equal(await page.locator('#system-picker-note').isVisible(), true);
    await page.locator('#reshare').click();
    await settle(page);
    assert.equal((await calls(page, 'forget_share')).length, 1);
    assert.equal(await text(page, '#action-summary'), 'The next cast asks again.');
    await page.locator('#start').click();
    await settle(page);
    assert.equal((await calls(page, 'start_cast'))[0].args.kind, 'monitor');
    assert.equal(await page.locator('#switch-box').isVisible(), false);
    assert.equal(await page.locator('#switch-ask').isVisible(), true);
    await page.locator('#switch-ask-do').click();
    await settle(page);
    assert.deepEqual(await calls(page, 'switch_source'), [{ kind: 'ask', value: '' }]);
    assert.equal(await text(page, '#error'), 'the system picker is busy');
    await context.close();
  });
});

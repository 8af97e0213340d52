// The casting view and the two events: every "status" kind, the pairing code, switching, the end
// of a cast with its texts and forget link, and the "tray" kinds.
import { describe, it as plainIt } from 'node:test';
import assert from 'node:assert/strict';
import {
  makeWorld, calls, settle, text, emit, release, screenshotPath, LIVING_ROOM, usePage,
} from './harness.mjs';

const open = usePage();

const it = (name, body) => plainIt(name, { timeout: 30000 }, body);

// A page with the living-room TV selected and a cast started on it.
async function casting(options = {}) {
  const world = makeWorld({ settings: { last_receiver: 'rcv-living', ...(options.settings || {}) }, ...(options.world || {}) });
  const opened = await open({ world, answers: options.answers, locale: options.locale });
  await opened.page.locator('#start').click();
  await settle(opened.page);
  return opened;
}

const status = async (page, payload) => {
  await emit(page, 'status', payload);
  await settle(page);
};
const view = (page) => page.evaluate(() => document.body.dataset.view);
const visible = (page, selector) => page.locator(selector).isVisible();

describe('the casting view', () => {
  it('follows a cast from connecting to casting with its details', async () => {
    const { page, context } = await casting({ settings: { fps: 60, send_audio: false } });
    assert.equal(await view(page), 'casting');
    assert.equal(await text(page, '#state-line'), 'Connecting…');
    assert.equal(await text(page, '#receiver-line'), 'Living room TV · 192.168.1.20');
    assert.equal(await visible(page, '#stop'), true);
    assert.equal(await visible(page, '#start'), false);
    assert.equal(await text(page, '#action-summary').catch(() => ''), '');
    await status(page, { kind: 'casting', receiver: 'Salon', width: 1920, height: 1080, format: 'h265' });
    assert.equal(await text(page, '#state-line'), 'Casting');
    assert.equal(await text(page, '#receiver-line'), 'Salon · 192.168.1.20');
    assert.equal(await text(page, '#detail-line'), '1920×1080 · 60 fps · no sound · H.265');
    await status(page, { kind: 'casting', receiver: 'Salon', width: 1280, height: 720, format: 'h264' });
    assert.equal(await text(page, '#detail-line'), '1280×720 · 60 fps · no sound');
    await status(page, { kind: 'reconnecting', reason: 'silence' });
    assert.equal(await text(page, '#state-line'), 'Connection lost, reconnecting…');
    await status(page, { kind: 'reconnected' });
    assert.equal(await text(page, '#state-line'), 'Casting');
    await page.locator('#stop').click();
    await settle(page);
    assert.equal((await calls(page, 'stop_cast')).length, 1);
    assert.equal(await view(page), 'casting'); // the end comes as an event
    await context.close();
  });

  it('shows the receiver statistics, rounded, with unknown values left as "–"', async () => {
    const { page, context } = await casting();
    await page.locator('#details summary').click();
    const cells = () => page.locator('.stats dd').allInnerTexts();
    assert.deepEqual(await cells(), ['–', '–', '–', '–']);
    await status(page, { kind: 'stats', decode_ms: -1, dropped: 0, fps: 29.6 });
    assert.deepEqual(await cells(), ['–', '30', '0', '–']);
    await status(page, { kind: 'stats', decode_ms: 7, dropped: 3, fps: null });
    assert.deepEqual(await cells(), ['7 ms', '30', '3', '–']);
    await status(page, { kind: 'bitrate', bps: 8000000 });
    await status(page, { kind: 'stats', decode_ms: 12, dropped: 4, fps: 59.4 });
    assert.deepEqual(await cells(), ['12 ms', '59', '4', '8.0 Mbit/s']);
    await status(page, { kind: 'bitrate', bps: 2456789 });
    assert.equal(await text(page, '#s-rate'), '2.5 Mbit/s');
    await status(page, { kind: 'still', still: true });
    assert.equal(await visible(page, '#still-note'), true);
    await status(page, { kind: 'still', still: false });
    assert.equal(await visible(page, '#still-note'), false);
    await status(page, { kind: 'locked', locked: true });
    assert.equal(await visible(page, '#lock-note'), true);
    await status(page, { kind: 'locked', locked: false });
    assert.equal(await visible(page, '#lock-note'), false);
    // a new cast starts with empty cells again, its details folded away
    await status(page, { kind: 'connecting' });
    assert.equal(await page.locator('#details').getAttribute('open'), null);
    await page.locator('#details summary').click();
    assert.deepEqual(await cells(), ['–', '–', '–', '–']);
    await context.close();
  });

  it('asks for the pairing code and sends only six characters, trimmed', async () => {
    const { page, context } = await casting();
    await status(page, { kind: 'needs_code' });
    assert.equal(await text(page, '#state-line'), 'Pairing needed');
    assert.equal(await visible(page, '#code-box'), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'code');
    for (const typed of ['12345', '1234567', ' 12345 ']) {
      await page.locator('#code').fill(typed);
      await page.locator('#code').press('Enter');
      await settle(page);
    }
    assert.deepEqual(await calls(page, 'submit_code'), []);
    assert.equal(await visible(page, '#code-box'), true);
    // a pasted code with blanks around it is longer than six characters before trimming
    await page.locator('#code').fill('  123456 ');
    await page.locator('#code-ok').click();
    await settle(page);
    assert.deepEqual(await calls(page, 'submit_code'), [{ code: '123456' }]);
    assert.equal(await visible(page, '#code-box'), false);
    assert.equal(await text(page, '#state-line'), 'Connecting…');
    // a second request empties the field
    await status(page, { kind: 'needs_code' });
    assert.equal(await page.locator('#code').inputValue(), '');
    await status(page, { kind: 'casting', receiver: 'Salon', width: 1920, height: 1080, format: 'h264' });
    assert.equal(await visible(page, '#code-box'), false);
    await context.close();
  });

  it('leaves no code box when the cast ends while it asks for the code', async () => {
    const { page, context } = await casting();
    const networkText = 'Cannot reach the receiver. Check both are on the same network and Desktop casting is on at the receiver.';
    // the receiver went away while the page waited for the code
    await status(page, { kind: 'needs_code' });
    assert.equal(await visible(page, '#code-box'), true);
    await status(page, { kind: 'failed', code: 'network', reason: 'the receiver closed the connection' });
    assert.equal(await view(page), 'home');
    assert.equal(await visible(page, '#code-box'), false);
    assert.equal(await text(page, '#error'), networkText);
    await page.screenshot({ path: await screenshotPath('code-box-after-receiver-gone') });
    // the same when the user had opened the settings meanwhile and comes back
    await page.locator('#start').click();
    await settle(page);
    await status(page, { kind: 'needs_code' });
    await page.locator('#open-settings').click();
    await status(page, { kind: 'ended', reason: 'receiver_stopped' });
    await page.locator('#back').click();
    await settle(page);
    assert.equal(await view(page), 'home');
    assert.equal(await visible(page, '#code-box'), false);
    await context.close();
  });

  it('switches the source, reports a failed switch and a lost source', async () => {
    const { page, context } = await casting({ answers: { switch_source: [{ value: null }, { error: 'the window is gone' }] } });
    const options = await page.locator('#switch-source option').evaluateAll((all) => all.map((o) => [o.value, o.textContent]));
    assert.deepEqual(options, [
      ['monitor:0', 'Screen 1: 1920 × 1080, 60 Hz'],
      ['monitor:1', 'Screen 2: 2560 × 1440, 144 Hz'],
      ['window:Quarterly review – Slides', 'Quarterly review – Slides'],
      ['window:Terminal', 'Terminal'],
    ]);
    await page.locator('#switch-source').selectOption('window:Quarterly review – Slides');
    await page.locator('#switch-do').click();
    await settle(page);
    await status(page, { kind: 'switched' });
    assert.equal(await text(page, '#switch-note'), 'Switched.');
    await page.locator('#switch-source').selectOption('window:Terminal');
    await page.locator('#switch-do').click();
    await settle(page);
    assert.deepEqual(await calls(page, 'switch_source'), [
      { kind: 'window', value: 'Quarterly review – Slides' },
      { kind: 'window', value: 'Terminal' },
    ]);
    assert.equal(await text(page, '#switch-note'), 'That window could not be cast: the window is gone. The cast goes on with what it had.');
    await status(page, { kind: 'switch_failed', reason: 'no picture' });
    assert.equal(await text(page, '#switch-note'), 'That window could not be cast: no picture. The cast goes on with what it had.');
    // the source goes away while the user is in the settings: the page comes back with a new list
    await page.locator('#open-settings').click();
    await page.evaluate(() => { window.__mock.world.sources.windows = ['Browser']; });
    const before = (await calls(page, 'sources')).length;
    await status(page, { kind: 'source_lost' });
    assert.equal(await view(page), 'casting');
    assert.equal(await visible(page, '#lost-note'), true);
    assert.equal((await calls(page, 'sources')).length, before + 1);
    assert.equal(await page.locator('#switch-source option[value="window:Browser"]').count(), 1);
    await status(page, { kind: 'switched' });
    assert.equal(await visible(page, '#lost-note'), false);
    await context.close();
  });
});

describe('the casting view in the language chosen during the cast', () => {
  it('draws the receiver line and the detail line again, "Unnamed receiver" included', async () => {
    const unnamed = { ...LIVING_ROOM, name: '' };
    const { page, context } = await casting({ world: { receivers: [unnamed] } });
    const language = async (value) => {
      await page.locator('#open-settings').click();
      await page.locator('#language').selectOption(value);
      await settle(page);
      await page.locator('#back').click();
      assert.equal(await view(page), 'casting');
    };
    assert.equal(await text(page, '#receiver-line'), 'Unnamed receiver · 192.168.1.20');
    await language('zh');
    assert.equal(await text(page, '#state-line'), '正在连接…');
    assert.equal(await text(page, '#receiver-line'), '未命名的接收端 · 192.168.1.20');
    await status(page, { kind: 'casting', receiver: '', width: 1920, height: 1080, format: 'h265' });
    assert.equal(await text(page, '#receiver-line'), '未命名的接收端 · 192.168.1.20');
    assert.equal(await text(page, '#detail-line'), '1920×1080 · 30 帧 · 带声音 · H.265');
    await language('en');
    assert.equal(await text(page, '#state-line'), 'Casting');
    assert.equal(await text(page, '#receiver-line'), 'Unnamed receiver · 192.168.1.20');
    assert.equal(await text(page, '#detail-line'), '1920×1080 · 30 fps · with sound · H.265');
    // the failure shown after the cast follows as well, with its link
    await status(page, { kind: 'failed', code: 'receiver_changed', reason: 'key changed' });
    await page.locator('#open-settings').click();
    await page.locator('#language').selectOption('zh');
    await settle(page);
    assert.match(await text(page, '#error'), /^这台接收端的密钥和之前配对的不一样/);
    assert.equal(await text(page, '#forget'), '忘记这台接收端');
    await context.close();
  });
});

describe('the switch list when a cast starts', () => {
  const cases = [
    { name: 'a window cast from the page starts on that window', kind: 'window', value: 'Terminal', chosen: 'window:Terminal' },
    { name: 'a screen cast from the page starts on that screen', kind: 'monitor', value: '1', chosen: 'monitor:1' },
    { name: 'a cast the tray started starts on no choice', tray: true, chosen: '' },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const world = makeWorld({ settings: { last_receiver: 'rcv-living', source_kind: c.kind || 'monitor' } });
      const { page, context } = await open({ world });
      if (c.tray) {
        await status(page, { kind: 'connecting' });
      } else {
        await page.locator('#source').selectOption(c.value);
        await page.locator('#start').click();
        await settle(page);
        // as the program sends it: after the answer
        await status(page, { kind: 'connecting' });
      }
      assert.equal(await page.locator('#switch-source').inputValue(), c.chosen);
      // Switch pressed at once changes nothing
      await page.locator('#switch-do').click();
      await settle(page);
      const asked = await calls(page, 'switch_source');
      assert.deepEqual(asked, c.chosen === '' ? [] : [{ kind: c.kind, value: c.value }]);
      await context.close();
    });
  }
});

describe('the receiver that "forget this receiver" forgets', () => {
  // The user picks the study tablet, but the settings cannot be written (a read-only folder), so
  // last_receiver stays at the living-room TV used before. The program answers start_cast at once
  // and sends "connecting" afterwards.
  const cases = [
    { name: 'a cast the page started, "connecting" after the answer', order: 'answer first', forgets: 'rcv-study' },
    { name: 'a cast the page started, "connecting" before the answer', order: 'connecting first', forgets: 'rcv-study' },
    { name: 'a cast the tray started after one the page started', order: 'tray', forgets: 'rcv-living' },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const paired = [
        { id: 'rcv-living', name: 'Living room TV', seen: 1765000000 },
        { id: 'rcv-study', name: 'Study tablet', seen: 1765000000 },
      ];
      const answers = { set_settings: [{ error: 'could not write settings.json: read-only file system' }] };
      if (c.order === 'connecting first') {
        answers.start_cast = [{ hold: true }];
      }
      const { page, context } = await open({ world: makeWorld({ settings: { last_receiver: 'rcv-living' }, paired }), answers });
      await page.locator('#receiver-list [data-id="rcv-study"]').click();
      await settle(page);
      assert.equal(await page.evaluate(() => state.settings.last_receiver), 'rcv-living');
      await page.locator('#start').click();
      await settle(page);
      await status(page, { kind: 'connecting' });
      if (c.order === 'connecting first') {
        await release(page, 'start_cast', { value: null });
      }
      if (c.order === 'tray') {
        await status(page, { kind: 'failed', code: 'network', reason: 'the receiver could not be reached' });
        await status(page, { kind: 'connecting' });
      }
      await status(page, { kind: 'failed', code: 'receiver_changed', reason: 'the receiver key changed' });
      await page.locator('#forget').click();
      await settle(page);
      assert.deepEqual(await calls(page, 'forget_receiver'), [{ id: c.forgets }]);
      await context.close();
    });
  }
});

describe('the end of a cast', () => {
  const ends = [
    { payload: { kind: 'ended', reason: 'finished' }, error: null },
    { payload: { kind: 'ended', reason: 'stopped' }, error: null },
    { payload: { kind: 'ended', reason: 'replaced' }, error: 'Another device took over the receiver' },
    { payload: { kind: 'ended', reason: 'stopped_by_receiver' }, error: 'The receiver ended the cast' },
    { payload: { kind: 'failed', code: 'stopped', reason: 'stopped' }, error: null },
    { payload: { kind: 'failed', code: 'busy', reason: 'busy' }, error: 'The receiver is being used by another device.' },
    { payload: { kind: 'failed', code: 'encoder', reason: 'no encoder opened' }, error: 'The video encoder could not start: no encoder opened' },
    { payload: { kind: 'failed', code: 'no_picture', reason: 'no picture within 10 s' }, error: 'No picture arrived. Is the screen locked, or the window closed?' },
    { payload: { kind: 'failed', code: 'receiver_is_asleep', reason: 'asleep' }, error: 'Could not cast: asleep' },
  ];
  it('goes home and shows the text of each end, or nothing', async () => {
    const { page, context } = await casting();
    for (const end of ends) {
      await status(page, { kind: 'connecting' });
      assert.equal(await view(page), 'casting');
      await status(page, end.payload);
      assert.equal(await view(page), 'home', JSON.stringify(end.payload));
      if (end.error === null) {
        assert.equal(await visible(page, '#error-box'), false, JSON.stringify(end.payload));
      } else {
        assert.equal(await text(page, '#error'), end.error);
        assert.equal(await visible(page, '#forget'), false);
      }
    }
    // every status event clears the box
    await status(page, { kind: 'anything_new' });
    assert.equal(await visible(page, '#error-box'), false);
    await context.close();
  });

  it('keeps the failure text when the search that follows the end fails', async () => {
    const { page, context } = await casting({ answers: { discover: [{ value: [LIVING_ROOM] }, { hold: true }] } });
    await status(page, { kind: 'casting', receiver: 'Salon', width: 1920, height: 1080, format: 'h264' });
    await status(page, { kind: 'ended', reason: 'the receiver could not be reached again' });
    assert.equal(await visible(page, '#error-box'), false);
    await status(page, { kind: 'failed', code: 'network', reason: 'the receiver could not be reached again' });
    const networkText = 'Cannot reach the receiver. Check both are on the same network and Desktop casting is on at the receiver.';
    assert.equal(await text(page, '#error'), networkText);
    await release(page, 'discover', { error: 'network error: the network is down' });
    await release(page, 'discover', { error: 'network error: the network is down' });
    assert.equal(await text(page, '#error'), networkText);
    await context.close();
  });

  it('offers to forget the receiver that was cast to after "receiver_changed"', async () => {
    const paired = [{ id: 'rcv-living', name: 'Living room TV', seen: 1765000000 }];
    const { page, context } = await casting({ world: { paired } });
    // the user picks another receiver while the start is failing
    await page.evaluate(() => { state.selected = state.receivers.find((r) => r.id === 'rcv-study'); });
    await status(page, { kind: 'failed', code: 'receiver_changed', reason: 'the receiver key changed' });
    assert.match(await text(page, '#error'), /^This receiver's key differs from the one paired before/);
    assert.equal(await visible(page, '#forget'), true);
    await page.locator('#forget').click();
    await settle(page);
    assert.deepEqual(await calls(page, 'forget_receiver'), [{ id: 'rcv-living' }]);
    assert.equal(await visible(page, '#error-box'), false);
    assert.doesNotMatch(await text(page, '#receiver-list [data-id="rcv-living"]'), /Paired/);
    await context.close();
  });
});

describe('the tray', () => {
  it('a cast started from the tray brings the page to the casting view', async () => {
    const { page, context } = await open({ world: makeWorld({ settings: { last_receiver: 'rcv-living' } }) });
    await page.locator('#open-settings').click();
    await status(page, { kind: 'connecting' });
    assert.equal(await view(page), 'casting');
    assert.equal(await visible(page, '#switch-box'), true);
    await status(page, { kind: 'failed', code: 'receiver_changed', reason: 'changed' });
    assert.equal(await visible(page, '#forget'), true);
    await page.locator('#forget').click();
    await settle(page);
    assert.deepEqual(await calls(page, 'forget_receiver'), [{ id: 'rcv-living' }]);
    await context.close();
  });

  it('opens views and shows what kept the tray from starting', async () => {
    const { page, context } = await open({ locale: 'zh-CN' });
    await emit(page, 'tray', { kind: 'settings' });
    assert.equal(await view(page), 'settings');
    assert.equal(await text(page, '#title-text'), '设置');
    await emit(page, 'tray', { kind: 'about' });
    assert.equal(await page.evaluate(() => document.getElementById('about').open), true);
    await page.locator('#about-close').click();
    await page.locator('#back').click();
    const before = (await calls(page, 'discover')).length;
    await emit(page, 'tray', { kind: 'no_receiver', reason: '' });
    await settle(page);
    assert.equal(await text(page, '#error'), '找不到上次投屏用的接收端。请在列表里选一台，再点开始投屏。');
    await emit(page, 'tray', { kind: 'needs_password', reason: '' });
    await settle(page);
    assert.equal(await text(page, '#error'), '上次的接收端需要密码。请在这里输入密码，再点开始投屏。');
    assert.equal((await calls(page, 'discover')).length, before + 2);
    await emit(page, 'tray', { kind: 'start_failed', reason: 'already casting' });
    assert.equal(await text(page, '#error'), '无法投屏：already casting');
    await emit(page, 'tray', { kind: 'quit' });
    assert.equal(await text(page, '#error'), '无法投屏：already casting');
    await context.close();
  });
});

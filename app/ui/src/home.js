// The home view: the receivers found on the network, what to cast, the summary line and the start.

// Reads the settings; on the first start after an older version, moves what that version kept in
// the page's own storage into the settings, once.
async function readSettings() {
  adoptSettings(await invoke('get_settings'));
  if (state.settings.migrated === true) {
    return;
  }
  const patch = { migrated: true };
  try {
    const storage = window.localStorage;
    const stored = (key) => {
      const value = storage.getItem(key);
      return value === null || value === '' ? null : value;
    };
    const copies = [
      ['quality', 'quality'],
      ['encoder', 'encoder'],
      ['receiver', 'last_receiver'],
      ['kind', 'source_kind'],
      ['source-monitor', 'source_monitor'],
      ['source-window', 'source_window'],
    ];
    for (const [from, to] of copies) {
      const value = stored(from);
      if (value !== null) {
        patch[to] = value;
      }
    }
    const audio = storage.getItem('audio');
    if (audio !== null) {
      patch.send_audio = audio === '1';
    }
    if (stored('welcome-done') === '1') {
      patch.welcome_done = true;
    }
  } catch (ignored) {
    // no storage: nothing to move
  }
  try {
    adoptSettings(await invoke('set_settings', { patch }));
  } catch (refused) {
    adoptSettings(await invoke('set_settings', { patch: { migrated: true } }));
  }
}

function validReceiver(item) {
  return item && typeof item === 'object' && typeof item.id === 'string';
}

// Searches for receivers. A quiet search over a list that has receivers shows no spinner line. When
// searches overlap, only the answer of the newest one is taken. `keepShownError` leaves an error
// that is already shown in place (the search after a failed cast must not hide why it failed).
async function refreshReceivers(options) {
  const quiet = Boolean(options && options.quiet);
  const keepShownError = Boolean(options && options.keepShownError);
  const search = ++state.newestSearch;
  state.searchesRunning += 1;
  if (!(quiet && state.receivers.length > 0)) {
    state.scanning = true;
  }
  renderReceivers();
  try {
    const [found, paired] = await Promise.all([invoke('discover'), invoke('list_paired')]);
    if (search === state.newestSearch) {
      state.receivers = Array.isArray(found) ? found.filter(validReceiver) : [];
      state.paired = Array.isArray(paired) ? paired.filter(validReceiver) : [];
      const previous = state.selected ? state.selected.id : null;
      state.selected =
        state.receivers.find((r) => previous !== null && r.id === previous) ||
        state.receivers.find((r) => r.id === state.settings.last_receiver) ||
        null;
    }
  } catch (error) {
    if (search === state.newestSearch && !(keepShownError && errorShown())) {
      showError(error);
    }
  } finally {
    state.searchesRunning -= 1;
    if (state.searchesRunning === 0) {
      state.scanning = false;
    }
    renderReceivers();
  }
}

function isPaired(id) {
  return state.paired.some((p) => p.id === id);
}

// "Paired", or the pairing mode, then whether a password is needed.
function pairLine(receiver) {
  const parts = [];
  if (isPaired(receiver.id)) {
    parts.push(make('span', 'paired', t('paired')));
  } else {
    const mode = receiver.pair === 'open' ? 'pair_open' : receiver.pair === 'ask' ? 'pair_ask' : 'pair_pin';
    parts.push(make('span', null, t(mode)));
  }
  if (receiver.password === true) {
    parts.push(document.createTextNode(' · '));
    parts.push(make('span', null, t('needs_password')));
  }
  return make('div', 'receiver-pair', parts);
}

function receiverItem(receiver) {
  const selected = state.selected !== null && state.selected.id === receiver.id;
  const item = make('li', 'receiver' + (selected ? ' selected' : ''));
  item.setAttribute('role', 'option');
  item.setAttribute('aria-selected', selected ? 'true' : 'false');
  item.tabIndex = 0;
  item.dataset.id = receiver.id;
  const address = [
    typeof receiver.ip === 'string' ? receiver.ip : null,
    typeof receiver.model === 'string' && receiver.model !== '' ? receiver.model : null,
    typeof receiver.app_version === 'string' && receiver.app_version !== '' ? 'v' + receiver.app_version : null,
  ].filter(Boolean);
  const name = typeof receiver.name === 'string' && receiver.name !== '' ? receiver.name : t('unnamed');
  item.append(
    icon('tv', 'receiver-icon'),
    make('div', 'receiver-text', [
      make('div', 'receiver-name', name),
      make('div', 'receiver-address', address.join(' · ')),
      pairLine(receiver),
    ]),
  );
  if (selected) {
    item.append(icon('check', 'receiver-mark'));
  } else if (receiver.password === true) {
    item.append(icon('lock', 'receiver-mark muted'));
  }
  const choose = () => {
    state.selected = receiver;
    save({ last_receiver: receiver.id });
    renderReceivers();
    const again = document.querySelector('#receiver-list [data-id="' + CSS.escape(receiver.id) + '"]');
    if (again) {
      again.focus();
    }
  };
  item.addEventListener('click', choose);
  item.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      choose();
    }
  });
  return item;
}

function renderReceivers() {
  $('receiver-list').replaceChildren(...state.receivers.map(receiverItem));
  const searching = state.searchesRunning > 0;
  show('scanning', state.scanning);
  $('scanning-text').textContent = t(state.receivers.length > 0 ? 'refreshing' : 'scanning');
  $('refresh').disabled = searching;
  $('refresh').classList.toggle('spinning', searching);
  show('empty', state.receivers.length === 0 && !state.scanning);
  show('password-row', state.selected !== null && state.selected.password === true);
  renderSummary();
}

function currentKind() {
  return state.settings.source_kind === 'window' ? 'window' : 'monitor';
}

function adoptSources(answer) {
  const texts = (list) => (Array.isArray(list) ? list.map((item) => String(item)) : []);
  const given = answer && typeof answer === 'object' ? answer : {};
  state.sources = {
    monitors: texts(given.monitors),
    windows: texts(given.windows),
    system_picker: given.system_picker === true,
  };
}

// Selects the option holding `remembered`; a saved window title may have been cut to fit the
// settings, so a longer title that starts with it counts too.
function selectRemembered(select, remembered) {
  if (typeof remembered !== 'string' || remembered === '') {
    return;
  }
  const options = Array.from(select.options);
  const exact = options.find((o) => o.value === remembered);
  const longer = options.find(
    (o) => o.value !== remembered && cutToBytes(o.value, SETTING_TEXT_BYTES) === remembered,
  );
  const chosen = exact || longer;
  if (chosen) {
    chosen.selected = true;
  }
}

function fillSources() {
  const kind = currentKind();
  for (const button of document.querySelectorAll('#kind-group [data-kind]')) {
    button.setAttribute('aria-checked', button.dataset.kind === kind ? 'true' : 'false');
  }
  const select = $('source');
  const options =
    kind === 'monitor'
      ? state.sources.monitors.map((label, index) => new Option(t('screen_n', label), String(index)))
      : state.sources.windows.map((title) => new Option(title, title));
  if (options.length === 0) {
    options.push(new Option(t(kind === 'monitor' ? 'no_screens' : 'no_windows'), ''));
  }
  select.replaceChildren(...options);
  selectRemembered(select, kind === 'monitor' ? state.settings.source_monitor : state.settings.source_window);
  const picker = state.sources.system_picker;
  show('kind-group', !picker);
  show('source', !picker);
  // the select's frame (its arrow) goes with it
  $('source').parentElement.hidden = picker;
  show('system-picker-note', picker);
}

async function refreshSources() {
  try {
    adoptSources(await invoke('sources'));
  } catch (error) {
    showError(error);
  }
  fillSources();
}

// The most a text setting holds, in UTF-8 bytes.
const SETTING_TEXT_BYTES = 512;

function sourceChosen() {
  const value = $('source').value;
  if (currentKind() === 'monitor') {
    save({ source_monitor: value });
  } else {
    save({ source_window: cutToBytes(value, SETTING_TEXT_BYTES) });
  }
}

function kindChosen(kind) {
  save({ source_kind: kind });
  fillSources();
  refreshSources();
}

// "8 Mbit/s · 30 fps · with sound · Change", only on the home view.
function renderSummary() {
  if (nudging()) {
    return;
  }
  const line = $('action-summary');
  if (state.view !== 'home') {
    line.replaceChildren();
    return;
  }
  const settings = state.settings;
  const text = [
    settings.bitrate_mbps + ' Mbit/s',
    t('fps_n', settings.fps),
    t(settings.send_audio !== false ? 'with_audio' : 'no_audio'),
  ].join(' · ');
  const change = make('button', 'link', t('change'));
  change.type = 'button';
  change.id = 'summary-change';
  change.addEventListener('click', openSettings);
  line.replaceChildren(document.createTextNode(text + ' · '), change);
}

async function startCast() {
  const receiver = state.selected;
  if (!receiver) {
    nudge(t('pick_receiver'));
    return;
  }
  const kind = state.sources.system_picker ? 'monitor' : currentKind();
  const value = $('source').value;
  if (kind === 'window' && value === '') {
    nudge(t('pick_source'));
    return;
  }
  showError('');
  state.castNote = { fps: state.settings.fps, audio: state.settings.send_audio !== false };
  const args = {
    id: receiver.id,
    ip: receiver.ip,
    port: receiver.port,
    password: receiver.password === true ? $('password').value : null,
    kind,
    value,
  };
  state.castTarget = { id: receiver.id, ip: receiver.ip };
  state.startPending = true;
  $('start').disabled = true;
  try {
    await invoke('start_cast', { args });
    state.casting = true;
    resetCasting();
    showView('casting');
    showSwitchBox();
  } catch (error) {
    showError(t('failed', error));
  } finally {
    state.startPending = false;
    $('start').disabled = false;
  }
}

async function sendCrashReport() {
  $('crash-send').disabled = true;
  try {
    const id = await invoke('send_crash_report');
    $('crash-text').textContent = t('crash_sent', id);
    show('crash-send', false);
    $('crash-dismiss').dataset.i18n = 'ok';
    $('crash-dismiss').textContent = t('ok');
  } catch (error) {
    $('crash-text').textContent = t('crash_failed', error);
    $('crash-send').disabled = false;
  }
}

function dismissCrash() {
  invoke('dismiss_crash').catch(() => {});
  show('crash', false);
}

function welcomeDone() {
  show('welcome', false);
  save({ welcome_done: true });
}

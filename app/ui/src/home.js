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

// The parts of one receiver's item, drawn from the state.
function receiverContent(receiver, selected) {
  const address = [
    typeof receiver.ip === 'string' ? receiver.ip : null,
    typeof receiver.model === 'string' && receiver.model !== '' ? receiver.model : null,
    typeof receiver.app_version === 'string' && receiver.app_version !== '' ? 'v' + receiver.app_version : null,
  ].filter(Boolean);
  const name = typeof receiver.name === 'string' && receiver.name !== '' ? receiver.name : t('unnamed');
  const content = [
    icon('tv', 'receiver-icon'),
    make('div', 'receiver-text', [
      make('div', 'receiver-name', name),
      make('div', 'receiver-address', address.join(' · ')),
      pairLine(receiver),
    ]),
  ];
  if (selected) {
    content.push(icon('check', 'receiver-mark'));
  } else if (receiver.password === true) {
    content.push(icon('lock', 'receiver-mark muted'));
  }
  return content;
}

function focusedReceiverId() {
  const focused = document.activeElement;
  const item = focused && focused.closest ? focused.closest('#receiver-list > [data-id]') : null;
  return item ? item.dataset.id : null;
}

// Draws the list in place: a receiver keeps its item from one search to the next, so the item that
// has the keyboard focus keeps it, and a screen reader is not handed a new list every 15 s.
function drawReceiverList() {
  const list = $('receiver-list');
  const focusedId = focusedReceiverId();
  const focusedAt = Array.from(list.children).findIndex((item) => item.dataset.id === focusedId);
  const items = new Map();
  for (const item of list.children) {
    if (!items.has(item.dataset.id)) {
      items.set(item.dataset.id, item);
    }
  }
  const wanted = state.receivers.map((receiver) => {
    let item = items.get(receiver.id);
    items.delete(receiver.id);
    if (!item) {
      item = make('li');
      item.setAttribute('role', 'option');
      item.tabIndex = 0;
      item.dataset.id = receiver.id;
    }
    const selected = state.selected !== null && state.selected.id === receiver.id;
    item.className = 'receiver' + (selected ? ' selected' : '');
    item.setAttribute('aria-selected', selected ? 'true' : 'false');
    item.replaceChildren(...receiverContent(receiver, selected));
    return item;
  });
  let next = list.firstChild;
  for (const item of wanted) {
    if (item === next) {
      next = next.nextSibling;
    } else {
      list.insertBefore(item, next);
    }
  }
  while (next) {
    const gone = next;
    next = next.nextSibling;
    gone.remove();
  }
  // the focused receiver keeps the focus; when it has gone, its neighbour takes it
  if (focusedId !== null && focusedReceiverId() !== focusedId && wanted.length > 0) {
    const again = wanted.find((item) => item.dataset.id === focusedId) || wanted[Math.min(focusedAt, wanted.length - 1)];
    again.focus();
  }
}

function chooseReceiver(id) {
  const receiver = state.receivers.find((r) => r.id === id);
  if (!receiver) {
    return;
  }
  state.selected = receiver;
  save({ last_receiver: receiver.id });
  renderReceivers();
}

// A click, or Enter or Space on the focused item, chooses a receiver.
function wireReceiverList() {
  const list = $('receiver-list');
  const itemOf = (event) => event.target.closest('#receiver-list > [data-id]');
  list.addEventListener('click', (event) => {
    const item = itemOf(event);
    if (item) {
      chooseReceiver(item.dataset.id);
    }
  });
  list.addEventListener('keydown', (event) => {
    const item = itemOf(event);
    if (item && (event.key === 'Enter' || event.key === ' ')) {
      event.preventDefault();
      chooseReceiver(item.dataset.id);
    }
  });
}

// The refresh button is disabled while a search runs, which takes the keyboard focus from it: the
// focus comes back to it when the search has ended, unless the user has moved on meanwhile.
let refreshLostFocus = false;

function setRefreshBusy(busy) {
  const refresh = $('refresh');
  if (busy && !refresh.disabled && document.activeElement === refresh) {
    refreshLostFocus = true;
  }
  refresh.disabled = busy;
  refresh.classList.toggle('spinning', busy);
  if (!busy && refreshLostFocus) {
    refreshLostFocus = false;
    if (document.activeElement === null || document.activeElement === document.body) {
      refresh.focus();
    }
  }
}

function renderReceivers() {
  drawReceiverList();
  const searching = state.searchesRunning > 0;
  show('scanning', state.scanning);
  $('scanning-text').textContent = t(state.receivers.length > 0 ? 'refreshing' : 'scanning');
  setRefreshBusy(searching);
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
  // The cast goes to this receiver whatever happens to the selection or the settings meanwhile
  // (a failed save leaves last_receiver at the one used before); its "connecting" may come before
  // or after the answer.
  const before = { target: state.castTarget, here: state.castStartedHere, source: state.castSource };
  state.castTarget = { id: receiver.id, ip: receiver.ip };
  state.castStartedHere = true;
  state.castSource = state.sources.system_picker ? null : kind + ':' + value;
  $('start').disabled = true;
  try {
    await invoke('start_cast', { args });
    state.casting = true;
    resetCasting();
    showView('casting');
    showSwitchBox();
  } catch (error) {
    state.castTarget = before.target;
    state.castStartedHere = before.here;
    state.castSource = before.source;
    showError(() => t('failed', error));
  } finally {
    $('start').disabled = false;
  }
}

async function sendCrashReport() {
  $('crash-send').disabled = true;
  try {
    const id = textOf(await invoke('send_crash_report'));
    // the report's id stays in the notice, in whichever language, for the user to pass on
    setKeyed('crash-text', 'crash_sent', id);
    show('crash-send', false);
    $('crash-dismiss').dataset.i18n = 'ok';
    $('crash-dismiss').textContent = t('ok');
  } catch (error) {
    setKeyed('crash-text', 'crash_failed', error);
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

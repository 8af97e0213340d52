// The casting view, driven by the "status" event, and the "tray" event.

function resetCasting() {
  setKeyed('state-line', 'connecting');
  const receiver = state.selected;
  setDrawn('receiver-line', () => (receiver ? displayName(receiver) + ' · ' + receiver.ip : ''));
  setPlain('detail-line', '');
  show('code-box', false);
  show('lock-note', false);
  show('still-note', false);
  // each cast starts with its details folded away
  $('details').open = false;
  for (const id of ['s-decode', 's-fps', 's-dropped', 's-rate']) {
    $(id).textContent = '–';
  }
}

function displayName(receiver) {
  return typeof receiver.name === 'string' && receiver.name !== '' ? receiver.name : t('unnamed');
}

// The switch list starts on what is cast, when the page knows it, so that pressing Switch at once
// changes nothing; a cast the tray started shows no choice until the user makes one.
function showSwitchBox() {
  const picker = state.sources.system_picker;
  show('switch-box', !picker);
  show('switch-ask', picker);
  setPlain('switch-note', '');
  show('lost-note', false);
  fillSwitchList(state.castSource === null ? '' : state.castSource);
}

// Fills the switch list, choosing `wanted` (by default the value chosen now) when it is listed and
// nothing when it is not.
function fillSwitchList(wanted) {
  const select = $('switch-source');
  const kept = wanted === undefined ? select.value : wanted;
  const options = [
    ...state.sources.monitors.map((label, index) => new Option(t('switch_screen', label), 'monitor:' + index)),
    ...state.sources.windows.map((title) => new Option(title, 'window:' + title)),
  ];
  if (options.length === 0) {
    options.push(new Option(t('switch_none'), ''));
  }
  select.replaceChildren(...options);
  const again = options.find((option) => option.value === kept);
  if (again) {
    again.selected = true;
  } else if (options[0].value !== '') {
    select.selectedIndex = -1;
  }
}

async function refreshSwitchList() {
  try {
    adoptSources(await invoke('sources'));
  } catch (ignored) {
    // the old list stays
  }
  fillSwitchList();
}

async function switchSource() {
  const chosen = $('switch-source').value;
  if (chosen === '') {
    return;
  }
  const colon = chosen.indexOf(':');
  const kind = chosen.slice(0, colon);
  const value = chosen.slice(colon + 1);
  setPlain('switch-note', '');
  try {
    await invoke('switch_source', { kind, value });
  } catch (error) {
    setKeyed('switch-note', 'switch_failed', error);
  }
}

function askSwitch() {
  invoke('switch_source', { kind: 'ask', value: '' }).catch((error) => showError(error));
}

// The most a pasted code may hold before trimming; the code itself is exactly six characters.
const CODE_FIELD_LENGTH = 32;
const CODE_LENGTH = 6;

function submitCode() {
  const code = $('code').value.trim();
  if (Array.from(code).length !== CODE_LENGTH) {
    return;
  }
  show('code-box', false);
  setKeyed('state-line', 'connecting');
  invoke('submit_code', { code }).catch(() => {});
}

function stopCast() {
  invoke('stop_cast').catch(() => {});
}

function castingDetail(payload) {
  const note = state.castNote || { fps: state.settings.fps, audio: state.settings.send_audio !== false };
  const parts = [];
  if (Number.isFinite(payload.width) && Number.isFinite(payload.height)) {
    parts.push(payload.width + '×' + payload.height);
  }
  parts.push(t('fps_n', note.fps), t(note.audio ? 'with_audio' : 'no_audio'));
  if (payload.format === 'h265') {
    parts.push('H.265');
  }
  return parts.join(' · ');
}

// The text for a failed cast: the kind's own text when there is one (the three that show the
// message take it as {0}), else the general one with the message.
function failureText(code, reason) {
  const key = 'f_' + code;
  return hasText(key) ? t(key, reason) : t('failed', reason);
}

function textOf(value) {
  return value === undefined || value === null ? '' : String(value);
}

const STATUS_HANDLERS = {
  connecting() {
    state.casting = true;
    state.castNote = { fps: state.settings.fps, audio: state.settings.send_audio !== false };
    if (!state.castStartedHere) {
      // started from the tray: it casts to the receiver chosen last, whatever it was started with
      const last = state.settings.last_receiver;
      const known = state.receivers.find((r) => r.id === last);
      state.castTarget = last ? { id: last, ip: known ? known.ip : '' } : null;
      state.castSource = null;
    }
    resetCasting();
    showView('casting');
    showSwitchBox();
  },
  needs_code() {
    setKeyed('state-line', 'needs_code');
    show('code-box', true);
    $('code').value = '';
    $('code').focus();
  },
  casting(payload) {
    show('code-box', false);
    setKeyed('state-line', 'casting');
    const address = state.selected ? state.selected.ip : state.castTarget ? state.castTarget.ip : '';
    const name = textOf(payload.receiver);
    setDrawn('receiver-line', () => (name !== '' ? name : t('unnamed')) + (address ? ' · ' + address : ''));
    setDrawn('detail-line', () => castingDetail(payload));
  },
  reconnecting() {
    setKeyed('state-line', 'reconnecting');
  },
  reconnected() {
    setKeyed('state-line', 'casting');
  },
  stats(payload) {
    // the receiver sends -1 when it does not know its decode time
    const decode = payload.decode_ms;
    $('s-decode').textContent = Number.isFinite(decode) && decode >= 0 ? decode + ' ms' : '–';
    if (Number.isFinite(payload.fps)) {
      $('s-fps').textContent = String(Math.round(payload.fps));
    }
    if (Number.isFinite(payload.dropped)) {
      $('s-dropped').textContent = String(payload.dropped);
    }
  },
  bitrate(payload) {
    if (Number.isFinite(payload.bps)) {
      $('s-rate').textContent = (payload.bps / 1000000).toFixed(1) + ' Mbit/s';
    }
  },
  still(payload) {
    show('still-note', payload.still === true);
  },
  locked(payload) {
    show('lock-note', payload.locked === true);
  },
  source_lost() {
    show('lost-note', true);
    showView('casting');
    refreshSwitchList();
  },
  switched() {
    show('lost-note', false);
    setKeyed('switch-note', 'switch_done');
  },
  switch_failed(payload) {
    setKeyed('switch-note', 'switch_failed', textOf(payload.reason));
  },
  ended(payload) {
    const reason = textOf(payload.reason);
    endCast();
    if (reason !== 'stopped' && hasText('ended_' + reason)) {
      showError(() => t('ended_' + reason));
    }
  },
  failed(payload) {
    const code = textOf(payload.code);
    const target = state.castTarget;
    endCast();
    if (code === 'stopped') {
      return;
    }
    // the receiver that was cast to, even when the selection has moved on since
    const castTo = target ? target.id : state.selected ? state.selected.id : null;
    const forgetId = code === 'receiver_changed' ? castTo : null;
    const reason = textOf(payload.reason);
    showError(() => failureText(code, reason), forgetId);
  },
};

function onStatus(payload) {
  if (!payload || typeof payload !== 'object') {
    return;
  }
  showError('');
  const kind = payload.kind;
  if (typeof kind === 'string' && Object.prototype.hasOwnProperty.call(STATUS_HANDLERS, kind)) {
    STATUS_HANDLERS[kind](payload);
  }
}

function endCast() {
  state.casting = false;
  state.castStartedHere = false;
  if (state.view === 'casting') {
    showView('home');
  }
  refreshReceivers({ quiet: false, keepShownError: true });
}

async function forgetFailedReceiver() {
  const id = state.failedReceiverId;
  if (!id) {
    return;
  }
  try {
    await invoke('forget_receiver', { id });
  } catch (ignored) {
    return;
  }
  showError('');
  refreshReceivers({ quiet: false });
}

function onTray(payload) {
  if (!payload || typeof payload !== 'object') {
    return;
  }
  switch (payload.kind) {
    case 'settings':
      openSettings();
      break;
    case 'about':
      openAbout();
      break;
    case 'no_receiver':
      showError(() => t('tray_no_receiver'));
      refreshReceivers({ quiet: false, keepShownError: true });
      break;
    case 'needs_password':
      showError(() => t('tray_needs_password'));
      refreshReceivers({ quiet: false, keepShownError: true });
      break;
    case 'start_failed':
      showError(() => t('failed', textOf(payload.reason)));
      break;
    default:
      break;
  }
}

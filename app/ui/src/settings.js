// The settings view: every control writes its one key at once; there is no save button.

const BITRATE_MIN = 2;
const BITRATE_MAX = 20;
const CONFIRM_MS = 3000;

function setSwitch(id, on) {
  $(id).setAttribute('aria-checked', on ? 'true' : 'false');
}

function renderSettings() {
  const settings = state.settings;
  const bitrate = Number(settings.bitrate_mbps);
  $('bitrate').value = String(bitrate);
  $('bitrate-value').textContent = bitrate + ' Mbit/s';
  for (const button of document.querySelectorAll('#fps-group [data-fps]')) {
    button.setAttribute('aria-checked', Number(button.dataset.fps) === settings.fps ? 'true' : 'false');
  }
  setSwitch('audio', settings.send_audio === true);
  fillEncoders();
  const format = $('video-format');
  format.value = ['h264', 'auto', 'h265'].includes(settings.video_format) ? settings.video_format : 'h264';
  setSwitch('autostart', state.autostart);
  $('language').value = ['auto', 'zh', 'en'].includes(settings.language) ? settings.language : 'auto';
  setSwitch('check-updates-auto', settings.check_updates !== false);
  setSwitch('minimize-on-cast', settings.minimize_on_cast !== false);
  setSwitch('usage-stats', settings.usage_stats === true);
  setSwitch('error-reports', settings.error_reports === true);
  $('paired-count').textContent = state.paired.length > 0 ? String(state.paired.length) : '';
  if (resetTimer === null) {
    setKeyed('reset-text', 's_reset');
  }
}

const ENCODER_ORDER = ['nvenc', 'amf', 'x264'];
// A stored value that names another encoder's way of being chosen ("sw" is the software encoder).
const ENCODER_SAME_AS = { sw: 'x264' };

// The encoders that work here are asked once; until the answer, or when it fails, only the
// software encoder counts. A saved choice that does not work here is listed, marked as such; so is
// a saved choice that this list does not offer (a hand-edited "qsv", say), under its own name, so
// that the drop-down shows what is stored.
function fillEncoders() {
  if (!state.encodersAsked) {
    state.encodersAsked = true;
    invoke('encoders')
      .then((answer) => {
        state.encoders = Array.isArray(answer) ? answer.filter((name) => ENCODER_ORDER.includes(name)) : ['x264'];
        fillEncoders();
      })
      .catch(() => {});
  }
  const working = state.encoders || ['x264'];
  const stored = typeof state.settings.encoder === 'string' ? state.settings.encoder : 'auto';
  const saved = Object.prototype.hasOwnProperty.call(ENCODER_SAME_AS, stored) ? ENCODER_SAME_AS[stored] : stored;
  const options = [new Option(t('e_auto'), 'auto')];
  for (const name of ENCODER_ORDER) {
    const works = working.includes(name);
    if (works || saved === name) {
      options.push(new Option(t('e_' + name) + (works ? '' : t('e_off')), name));
    }
  }
  if (saved !== '' && !options.some((option) => option.value === saved)) {
    const label = hasText('e_' + saved) ? t('e_' + saved) : saved;
    options.push(new Option(label + t('e_off'), saved));
  }
  const select = $('encoder');
  select.replaceChildren(...options);
  select.value = options.some((option) => option.value === saved) ? saved : 'auto';
}

async function saveAndRender(patch) {
  const saving = save(patch);
  renderSettings();
  await saving;
  renderSettings();
}

function toggleSetting(key, onWhenMissing) {
  const on = onWhenMissing ? state.settings[key] !== false : state.settings[key] === true;
  return saveAndRender({ [key]: !on });
}

async function toggleAutostart() {
  const wanted = $('autostart').getAttribute('aria-checked') !== 'true';
  try {
    await invoke('autostart_set', { on: wanted });
    state.autostart = wanted;
  } catch (error) {
    showError(error);
  }
  setSwitch('autostart', state.autostart);
}

async function languageChosen() {
  const saving = save({ language: $('language').value });
  languageChanged();
  await saving;
  if (chooseLanguage(state.settings.language) !== currentLanguage) {
    languageChanged();
  }
}

// Everything that holds texts is drawn again in the new language.
function languageChanged() {
  applyLanguage();
  renderSettings();
  renderReceivers();
  fillSources();
  fillSwitchList();
}

let resetTimer = null;

function disarmReset() {
  if (resetTimer !== null) {
    clearTimeout(resetTimer);
    resetTimer = null;
    setKeyed('reset-text', 's_reset');
  }
}

async function resetPressed() {
  if (resetTimer === null) {
    setKeyed('reset-text', 'reset_sure');
    resetTimer = setTimeout(() => {
      resetTimer = null;
      setKeyed('reset-text', 's_reset');
    }, CONFIRM_MS);
    return;
  }
  disarmReset();
  try {
    adoptSettings(await invoke('reset_settings'));
  } catch (error) {
    showError(error);
    return;
  }
  languageChanged();
  renderSummary();
}

function wireSettings() {
  const bitrate = $('bitrate');
  bitrate.min = String(BITRATE_MIN);
  bitrate.max = String(BITRATE_MAX);
  bitrate.step = '1';
  const ticks = $('bitrate-ticks');
  for (let value = BITRATE_MIN; value <= BITRATE_MAX; value += 1) {
    ticks.append(make('span', 'tick'));
  }
  bitrate.addEventListener('input', () => {
    $('bitrate-value').textContent = bitrate.value + ' Mbit/s';
  });
  bitrate.addEventListener('change', async () => {
    await saveAndRender({ bitrate_mbps: Number(bitrate.value) });
    renderSummary();
  });
  for (const button of document.querySelectorAll('#fps-group [data-fps]')) {
    button.addEventListener('click', () => saveAndRender({ fps: Number(button.dataset.fps) }));
  }
  $('audio').addEventListener('click', () => toggleSetting('send_audio', false));
  $('encoder').addEventListener('change', () => save({ encoder: $('encoder').value }));
  $('video-format').addEventListener('change', () => save({ video_format: $('video-format').value }));
  $('autostart').addEventListener('click', toggleAutostart);
  $('language').addEventListener('change', languageChosen);
  $('check-updates-auto').addEventListener('click', () => toggleSetting('check_updates', true));
  $('minimize-on-cast').addEventListener('click', () => toggleSetting('minimize_on_cast', true));
  $('usage-stats').addEventListener('click', () => toggleSetting('usage_stats', false));
  $('error-reports').addEventListener('click', () => toggleSetting('error_reports', false));
  $('open-paired').addEventListener('click', openPaired);
  $('reset').addEventListener('click', resetPressed);
  $('open-about').addEventListener('click', openAbout);
}

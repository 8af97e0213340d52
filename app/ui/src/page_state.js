// The page's one state object and the bridge to the native side.

const bridge = window.tovimar;

const DEFAULT_SETTINGS = Object.freeze({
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
  welcome_done: false,
  migrated: false,
});

const state = {
  settings: { ...DEFAULT_SETTINGS },
  receivers: [],
  paired: [],
  selected: null,
  sources: { monitors: [], windows: [], system_picker: false },
  view: 'home',
  casting: false,
  castNote: null,
  failedReceiverId: null,
  latest: null,
  scanning: false,
  // Beyond the essentials: the title's text key, searches in flight and the newest one's number, the
  // receiver the running (or last) cast goes to, whether the page started it (else the tray did),
  // what it casts as a switch-list value (null when not known), the encoders that work here, the
  // autostart switch.
  titleKey: 'slogan',
  searchesRunning: 0,
  newestSearch: 0,
  castTarget: null,
  castStartedHere: false,
  castSource: null,
  encoders: null,
  encodersAsked: false,
  autostart: false,
  installing: false,
};

// Calls a named command; rejects with the plain error text.
function invoke(name, args) {
  if (!bridge || typeof bridge.invoke !== 'function') {
    return Promise.reject('the program bridge is missing');
  }
  return Promise.resolve()
    .then(() => bridge.invoke(name, args === undefined ? {} : args))
    .catch((error) => {
      throw errorText(error);
    });
}

function errorText(error) {
  if (typeof error === 'string') {
    return error;
  }
  if (error && typeof error.message === 'string') {
    return error.message;
  }
  return String(error);
}

function readVersion() {
  if (!bridge || typeof bridge.version !== 'function') {
    return Promise.reject('the program bridge is missing');
  }
  return Promise.resolve().then(() => bridge.version());
}

// The https base addresses the update check and the links use (no trailing slash).
function deployment() {
  const given = (bridge && bridge.deployment) || {};
  const text = (value) => (typeof value === 'string' ? value.replace(/\/+$/, '') : '');
  return {
    code_api: text(given.code_api),
    code_repository: text(given.code_repository),
    web_primary: text(given.web_primary),
    web_fallback: text(given.web_fallback),
  };
}

function settingOn(key) {
  return state.settings[key] === true;
}

// The longest start of the text that fits in `limit` UTF-8 bytes, cut between characters.
function cutToBytes(text, limit) {
  let bytes = 0;
  let end = 0;
  for (const character of text) {
    const code = character.codePointAt(0);
    const size = code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
    if (bytes + size > limit) {
      break;
    }
    bytes += size;
    end += character.length;
  }
  return text.slice(0, end);
}

// The update check: the code host's release listing first, then the maker's version manifest on
// its primary and fallback hosts; the update itself is the native install_update.

const UPDATE_FETCH_MS = 10000;
const FOCUS_CHECK_MS = 3600000;
const RELEASE_TAG = 'desktop-v';
let lastFocusCheck = 0;

// One or more groups of digits joined by full stops, then optionally "-" and letters, digits and
// full stops: the only versions the program can install.
function isVersionText(text) {
  return typeof text === 'string' && /^[0-9]+(\.[0-9]+)*(-[A-Za-z0-9.]*)?$/.test(text);
}

function versionNumbers(version) {
  const core = String(version).split('-')[0];
  return core.split('.').map((part) => {
    const digits = /^[0-9]+/.exec(part);
    return digits ? Number(digits[0]) : 0;
  });
}

// True when version a is newer than version b, by the first three numbers (a suffix such as a
// pre-release mark is dropped; a missing number counts as 0).
function newer(a, b) {
  const left = versionNumbers(a);
  const right = versionNumbers(b);
  for (let i = 0; i < 3; i += 1) {
    const x = left[i] || 0;
    const y = right[i] || 0;
    if (x !== y) {
      return x > y;
    }
  }
  return false;
}

// The releases one source lists, or null when it failed: no answer in time, an error status, a body
// that is not JSON, or neither a listing nor a manifest with a text "version".
async function readReleases(url) {
  const stop = new AbortController();
  const timer = setTimeout(() => stop.abort(), UPDATE_FETCH_MS);
  try {
    const response = await fetch(url, { signal: stop.signal, cache: 'no-store', credentials: 'omit' });
    if (!response.ok) {
      return null;
    }
    const body = await response.json();
    if (Array.isArray(body)) {
      return body;
    }
    if (body && typeof body === 'object' && typeof body.version === 'string') {
      return [{ tag_name: RELEASE_TAG + body.version, html_url: body.page, draft: false }];
    }
    return null;
  } catch (failed) {
    return null;
  } finally {
    clearTimeout(timer);
  }
}

// The releases of this program that could be installed: published, tagged for the desktop program
// with a proper version. Entries of any other shape are passed over.
function desktopReleases(releases) {
  const found = [];
  for (const release of releases) {
    if (!release || typeof release !== 'object' || release.draft === true) {
      continue;
    }
    const tag = release.tag_name;
    if (typeof tag !== 'string' || !tag.startsWith(RELEASE_TAG)) {
      continue;
    }
    const version = tag.slice(RELEASE_TAG.length);
    if (!isVersionText(version)) {
      continue;
    }
    found.push({ version, url: typeof release.html_url === 'string' ? release.html_url : '' });
  }
  return found;
}

// "dev", "latest", a {version, url} newer than this program, or null when the check failed.
async function checkUpdate() {
  try {
    const running = textOf(await readVersion());
    if (running === '0.0.0') {
      return 'dev';
    }
    const where = deployment();
    const sources = [
      where.code_api + '/releases?per_page=30',
      where.web_primary + '/desktop/latest.json',
      where.web_fallback + '/desktop/latest.json',
    ];
    let releases = null;
    for (const url of sources) {
      releases = await readReleases(url);
      if (releases !== null) {
        break;
      }
    }
    if (releases === null) {
      return null;
    }
    let best = null;
    for (const release of desktopReleases(releases)) {
      if (best === null || newer(release.version, best.version)) {
        best = release;
      }
    }
    return best !== null && newer(best.version, running) ? best : 'latest';
  } catch (failed) {
    return null;
  }
}

function showUpdateResult(result, loud) {
  if (result && typeof result === 'object') {
    state.latest = result;
    if (!state.installing) {
      setKeyed('update-text', 'update_text', result.version);
    }
    show('update', loud || result.version !== state.settings.ignored_update);
    setKeyed('update-status', 'up_new', result.version);
  } else if (loud) {
    setKeyed('update-status', result === 'latest' ? 'up_latest' : result === 'dev' ? 'up_dev' : 'up_failed');
  }
}

async function quietCheck() {
  showUpdateResult(await checkUpdate(), false);
}

function focusCheck() {
  if (state.settings.check_updates === false) {
    return;
  }
  const now = Date.now();
  if (now - lastFocusCheck < FOCUS_CHECK_MS) {
    return;
  }
  lastFocusCheck = now;
  quietCheck();
}

// Installs started in this page's life.
let installsStarted = 0;

// While a version installs, neither a second install nor skipping it can be asked for: skipping
// would hide the notice that tells how the install went.
function setUpdateButtonsEnabled(enabled) {
  $('update-open').disabled = !enabled;
  $('about-update').disabled = !enabled;
  $('update-ignore').disabled = !enabled;
}

// The page where a release can be downloaded by hand: its own, else its tag on the code host.
function releasePage(latest) {
  if (typeof latest.url === 'string' && latest.url !== '') {
    return latest.url;
  }
  return deployment().code_repository + '/releases/tag/' + RELEASE_TAG + latest.version;
}

async function installUpdate() {
  const latest = state.latest;
  if (!latest) {
    return;
  }
  setUpdateButtonsEnabled(false);
  const say = (key, ...args) => {
    setKeyed('update-text', key, ...args);
    if ($('about').open) {
      setKeyed('update-status', key, ...args);
    }
  };
  state.installing = true;
  installsStarted += 1;
  say('up_downloading', latest.version);
  try {
    const answer = await invoke('install_update', { version: latest.version });
    if (answer === 'installing') {
      say('up_installing');
      return;
    }
    state.installing = false;
    setUpdateButtonsEnabled(true);
    say('update_text', latest.version);
  } catch (error) {
    state.installing = false;
    setUpdateButtonsEnabled(true);
    if (error === 'manual') {
      // this installation cannot update itself: the user downloads it from the release page, so a
      // page that cannot be opened is said, not passed over
      say('update_text', latest.version);
      invoke('open_release', { url: releasePage(latest) }).catch((refused) => say('up_error', refused));
    } else if (error === 'busy') {
      say('up_busy');
    } else {
      say('up_error', error);
    }
  }
}

// After a failed "update now" the old version is started again, and the updater leaves it the
// reason; the program gives it to the first page that asks, once. It gets a notice of its own, in
// the page's language, that stays until the person closes it: the error box would lose it to the
// next failure (a receiver search that fails is enough), and it cannot be asked for again.
function tellFailedUpdate() {
  invoke('update_failure')
    .then((reason) => {
      if (typeof reason === 'string' && reason !== '') {
        setKeyed('update-failed-text', 'up_error', reason);
        show('update-failed', true);
      }
    })
    .catch(() => {});
}

function closeFailedUpdate() {
  show('update-failed', false);
}

async function skipUpdate() {
  if (!state.latest || state.installing) {
    return;
  }
  const installsBefore = installsStarted;
  await save({ ignored_update: state.latest.version });
  // an install started meanwhile has its outcome to show in the notice
  if (installsStarted === installsBefore) {
    show('update', false);
  }
}

function openUpdateNotes() {
  if (state.latest) {
    openPage(makerPage('changelog') + '#' + RELEASE_TAG + state.latest.version);
  }
}

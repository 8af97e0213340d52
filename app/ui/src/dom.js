// Small helpers for building the page from state: every text goes in as text, never as markup.

function $(id) {
  return document.getElementById(id);
}

// An element with a class and text content, or children.
function make(tag, className, content) {
  const element = document.createElement(tag);
  if (className) {
    element.className = className;
  }
  if (typeof content === 'string') {
    element.textContent = content;
  } else if (Array.isArray(content)) {
    element.append(...content.filter(Boolean));
  }
  return element;
}

// A line icon from the page's own symbol set (index.html).
function icon(name, className) {
  const svgNamespace = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(svgNamespace, 'svg');
  svg.setAttribute('class', 'icon' + (className ? ' ' + className : ''));
  svg.setAttribute('aria-hidden', 'true');
  const use = document.createElementNS(svgNamespace, 'use');
  use.setAttribute('href', '#i-' + name);
  svg.append(use);
  return svg;
}

function show(id, shown) {
  $(id).hidden = !shown;
}

// The one error box: a message (empty hides it) and, when given, the receiver its link forgets. A
// message built from the page's texts comes as a function that draws it, so that it follows a
// change of language; a text from the native side comes as it is.
function showError(message, forgetId) {
  const draw = typeof message === 'function' ? message : null;
  const text = draw ? draw() : message ? String(message) : '';
  if (draw && text !== '') {
    setDrawn('error', draw);
  } else {
    setPlain('error', text);
  }
  show('error-box', text !== '');
  state.failedReceiverId = text !== '' && forgetId ? String(forgetId) : null;
  show('forget', state.failedReceiverId !== null);
}

function errorShown() {
  return !$('error-box').hidden;
}

const NUDGE_MS = 2500;
let nudgeTimer = null;

// A short message in the summary line's place, for 2.5 s.
function nudge(message) {
  clearTimeout(nudgeTimer);
  const line = $('action-summary');
  line.replaceChildren(document.createTextNode(message));
  line.classList.add('nudge');
  nudgeTimer = setTimeout(() => {
    endNudge();
    renderSummary();
  }, NUDGE_MS);
}

// Ends a nudge at once (a nudge belongs to the view it was given in); the caller draws the line.
function endNudge() {
  clearTimeout(nudgeTimer);
  nudgeTimer = null;
  $('action-summary').classList.remove('nudge');
}

function nudging() {
  return nudgeTimer !== null;
}

// Writes one settings change: at once into the page's copy, then to the native side, whose answer
// is the record from then on. A refusal is shown and the stored settings are read back.
async function save(patch) {
  Object.assign(state.settings, patch);
  try {
    adoptSettings(await invoke('set_settings', { patch }));
    return true;
  } catch (error) {
    showError(error);
    try {
      adoptSettings(await invoke('get_settings'));
    } catch (ignored) {
      // the copy keeps the change that was refused until the next read
    }
    settingsReloaded();
    return false;
  }
}

function adoptSettings(answer) {
  if (answer && typeof answer === 'object' && !Array.isArray(answer)) {
    state.settings = { ...DEFAULT_SETTINGS, ...answer };
  }
}

// After a refused write the controls show what is stored, in the stored language.
function settingsReloaded() {
  if (chooseLanguage(state.settings.language) !== currentLanguage) {
    applyLanguage();
    renderReceivers();
    fillSources();
  }
  if (state.view === 'settings') {
    renderSettings();
  }
  renderSummary();
}

// Texts that the page drew from the table stay tied to how they were drawn, so a change of
// language draws them again: a key with its arguments, or a function for a line built of several.
const drawnTexts = new Map();

function setDrawn(id, draw) {
  drawnTexts.set(id, draw);
  $(id).textContent = draw();
}

function setKeyed(id, key, ...args) {
  setDrawn(id, () => t(key, ...args));
}

function setPlain(id, text) {
  drawnTexts.delete(id);
  $(id).textContent = text;
}

function refreshLanguageDependentTexts() {
  for (const [id, draw] of drawnTexts) {
    $(id).textContent = draw();
  }
}

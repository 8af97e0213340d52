// Texts by key in the current language, and the language choice.
//
// Keys are often built from words that come from outside (an error kind, an end reason), so a key is
// looked up only among the table's own entries: "f_constructor" is no text, not a function.

let currentLanguage = 'en';

function ownText(language, key) {
  const table = TEXTS[language];
  if (table && Object.prototype.hasOwnProperty.call(table, key)) {
    return table[key];
  }
  return undefined;
}

// True when the current language, or English, has a text for the key.
function hasText(key) {
  return ownText(currentLanguage, key) !== undefined || ownText('en', key) !== undefined;
}

// The text of the key with "{n}" replaced by the n-th argument (empty when there is none). The
// replacement is one pass, so an argument that itself holds "{1}" is shown as it is.
function t(key, ...args) {
  let text = ownText(currentLanguage, key);
  if (text === undefined) {
    text = ownText('en', key);
  }
  if (text === undefined) {
    text = String(key);
  }
  return text.replace(/\{(\d)\}/g, (whole, digit) => {
    const value = args[Number(digit)];
    return value === undefined || value === null ? '' : String(value);
  });
}

// "zh" or "en": the setting when it names one, else the webview's own language.
function chooseLanguage(setting) {
  if (setting === 'zh' || setting === 'en') {
    return setting;
  }
  const tag = String(navigator.language || '').toLowerCase();
  return tag.startsWith('zh') ? 'zh' : 'en';
}

// Relabels the whole page in the language of the settings, without a reload.
function applyLanguage() {
  currentLanguage = chooseLanguage(state.settings.language);
  document.documentElement.lang = currentLanguage === 'zh' ? 'zh-CN' : 'en';
  document.title = t('app_name');
  if (bridge && typeof bridge.setTitle === 'function') {
    Promise.resolve()
      .then(() => bridge.setTitle(t('app_name')))
      .catch(() => {});
  }
  for (const element of document.querySelectorAll('[data-i18n]')) {
    element.textContent = t(element.dataset.i18n);
  }
  for (const element of document.querySelectorAll('[data-aria]')) {
    element.setAttribute('aria-label', t('aria_' + element.dataset.aria));
  }
  $('title-text').textContent = t(state.titleKey);
  refreshLanguageDependentTexts();
}

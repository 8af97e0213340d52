// Which view is shown, the title that goes with it, and the way back.

const VIEWS = ['home', 'casting', 'settings', 'paired', 'diagnostics'];
const SUB_PAGES = ['settings', 'paired', 'diagnostics'];
const VIEW_TITLES = { settings: 'settings', paired: 's_paired', diagnostics: 's_diagnostics' };

function showView(name) {
  state.view = name;
  // what was said or armed on one view does not carry over to the next
  endNudge();
  if (name !== 'settings') {
    disarmReset();
  }
  for (const view of VIEWS) {
    show('view-' + view, view === name);
  }
  document.body.dataset.view = name;
  const subPage = SUB_PAGES.includes(name);
  show('back', subPage);
  show('open-settings', !subPage);
  show('action-bar', !subPage);
  show('start', name !== 'casting');
  show('stop', name === 'casting');
  state.titleKey = Object.prototype.hasOwnProperty.call(VIEW_TITLES, name) ? VIEW_TITLES[name] : 'slogan';
  $('title-text').textContent = t(state.titleKey);
  renderSummary();
  $('main').scrollTop = 0;
}

function goBack() {
  if (state.view === 'paired' || state.view === 'diagnostics') {
    openSettings();
  } else if (state.view === 'settings') {
    showView(state.casting ? 'casting' : 'home');
  }
}

function openSettings() {
  renderSettings();
  showView('settings');
}

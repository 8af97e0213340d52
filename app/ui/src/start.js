// Start-up: wire the page, read the settings, pick the language, show home, search.

const RECEIVER_REFRESH_MS = 15000;

function wire() {
  $('back').addEventListener('click', goBack);
  $('open-settings').addEventListener('click', openSettings);
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && SUB_PAGES.includes(state.view) && !$('about').open) {
      goBack();
    }
  });
  $('update-notes').addEventListener('click', openUpdateNotes);
  $('update-open').addEventListener('click', installUpdate);
  $('update-ignore').addEventListener('click', skipUpdate);
  $('update-failed-close').addEventListener('click', closeFailedUpdate);
  $('crash-send').addEventListener('click', sendCrashReport);
  $('crash-dismiss').addEventListener('click', dismissCrash);
  $('forget').addEventListener('click', forgetFailedReceiver);
  $('welcome-ok').addEventListener('click', welcomeDone);
  wireReceiverList();
  $('refresh').addEventListener('click', () => refreshReceivers({ quiet: false }));
  $('empty-retry').addEventListener('click', () => refreshReceivers({ quiet: false }));
  for (const button of document.querySelectorAll('#kind-group [data-kind]')) {
    button.addEventListener('click', () => kindChosen(button.dataset.kind));
  }
  $('source').addEventListener('change', sourceChosen);
  $('reshare').addEventListener('click', async () => {
    try {
      await invoke('forget_share');
      nudge(t('reshare_done'));
    } catch (error) {
      showError(error);
    }
  });
  $('start').addEventListener('click', startCast);
  $('stop').addEventListener('click', stopCast);
  const code = $('code');
  code.maxLength = CODE_FIELD_LENGTH;
  code.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') {
      submitCode();
    }
  });
  $('code-ok').addEventListener('click', submitCode);
  $('switch-source').addEventListener('focus', refreshSwitchList);
  $('switch-do').addEventListener('click', switchSource);
  $('switch-ask-do').addEventListener('click', askSwitch);
  $('diag-upload').addEventListener('click', () => setAsking(true));
  $('diag-cancel').addEventListener('click', () => setAsking(false));
  $('diag-confirm').addEventListener('click', uploadReport);
  wireSettings();
  wireAbout();
  if (bridge && typeof bridge.listen === 'function') {
    bridge.listen('status', onStatus);
    bridge.listen('tray', onTray);
  }
  window.addEventListener('focus', focusCheck);
}

// The body's data-startup tells how far start-up has come: absent while the settings are read (the
// page shows nothing, having no language yet), "searching" once the home view is drawn in its
// language, "done" when the first search and the sources have answered and the timers run.
async function init() {
  lastFocusCheck = Date.now();
  wire();
  try {
    await readSettings();
  } catch (error) {
    showError(error);
  }
  applyLanguage();
  showView('home');
  fillSources();
  show('welcome', state.settings.welcome_done !== true);
  document.body.dataset.startup = 'searching';
  await Promise.all([refreshSources(), refreshReceivers({ quiet: false })]);
  setInterval(() => {
    if (!state.casting && state.view === 'home') {
      refreshReceivers({ quiet: true });
    }
  }, RECEIVER_REFRESH_MS);
  invoke('autostart_get')
    .then((on) => {
      state.autostart = on === true;
      setSwitch('autostart', state.autostart);
    })
    .catch(() => {});
  readVersion()
    .then((version) => {
      $('version').textContent = textOf(version);
    })
    .catch(() => {});
  invoke('crash_pending')
    .then((kind) => {
      if (kind !== null && kind !== undefined) {
        setKeyed('crash-text', 'crash_text');
        show('crash', true);
      }
    })
    .catch(() => {});
  tellFailedUpdate();
  if (state.settings.check_updates !== false) {
    quietCheck();
  }
  document.body.dataset.startup = 'done';
}

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', init);
} else {
  init();
}

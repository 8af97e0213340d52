// The about dialog: the version, the update buttons and the program's links.

function setAboutUpdateButtons(withStatus) {
  const known = state.latest !== null;
  show('about-update', known);
  show('about-notes', known);
  if (known && withStatus) {
    setKeyed('update-status', 'up_new', state.latest.version);
  }
}

function openAbout() {
  setAboutUpdateButtons(true);
  const dialog = $('about');
  if (!dialog.open) {
    dialog.showModal();
  }
}

function closeAbout() {
  $('about').close();
}

async function aboutCheckUpdate() {
  setKeyed('update-status', 'up_checking');
  showUpdateResult(await checkUpdate(), true);
  if ($('about').open) {
    setAboutUpdateButtons(false);
  }
}

function openPage(url) {
  invoke('open_release', { url }).catch(() => {});
}

// The maker's pages have a Chinese edition under "zh/".
function makerPage(path) {
  return deployment().web_primary + (currentLanguage === 'zh' ? '/zh/' : '/') + path;
}

async function openFeedback() {
  let version = '';
  try {
    version = textOf(await readVersion());
  } catch (ignored) {
    // sent without a version
  }
  openPage(makerPage('feedback') + '?from=desktop&v=' + encodeURIComponent(version));
}

function wireAbout() {
  $('check-update').addEventListener('click', aboutCheckUpdate);
  $('open-diagnostics').addEventListener('click', () => {
    closeAbout();
    openDiagnostics();
  });
  $('feedback').addEventListener('click', openFeedback);
  $('logs').addEventListener('click', () => invoke('open_logs').catch((error) => showError(error)));
  $('open-license').addEventListener('click', () => openPage(deployment().code_repository + '/blob/main/LICENSE'));
  $('open-source').addEventListener('click', () => openPage(deployment().code_repository));
  $('about-notes').addEventListener('click', openUpdateNotes);
  $('about-update').addEventListener('click', installUpdate);
  $('about-close').addEventListener('click', closeAbout);
}

// The diagnostics view: what a problem report would hold, uploaded only after the user confirms.

function setAsking(asking) {
  show('diag-ask', asking);
  show('diag-confirm', asking);
  show('diag-cancel', asking);
  show('diag-upload', !asking);
}

// Each opening asks again; only the answer to the newest question is shown.
let diagnosticsAsked = 0;

async function openDiagnostics() {
  const asked = ++diagnosticsAsked;
  setPlain('diag-result', '');
  setAsking(false);
  $('diag-info').replaceChildren();
  $('diag-log').textContent = '…';
  showView('diagnostics');
  try {
    const answer = await invoke('diagnostics_view');
    if (asked !== diagnosticsAsked) {
      return;
    }
    const rows = answer && Array.isArray(answer.info) ? answer.info : [];
    const items = [];
    for (const row of rows) {
      if (Array.isArray(row) && row.length >= 2) {
        items.push(make('dt', null, textOf(row[0])), make('dd', null, textOf(row[1])));
      }
    }
    $('diag-info').replaceChildren(...items);
    const log = answer && typeof answer.log === 'string' ? answer.log : '';
    const logBox = $('diag-log');
    logBox.textContent = log === '' ? '–' : log;
    logBox.scrollTop = logBox.scrollHeight;
  } catch (error) {
    if (asked === diagnosticsAsked) {
      $('diag-log').textContent = error;
    }
  }
}

async function uploadReport() {
  setAsking(false);
  $('diag-upload').disabled = true;
  setKeyed('diag-result', 'diag_sending');
  try {
    const id = await invoke('upload_report');
    setKeyed('diag-result', 'diag_done', textOf(id));
  } catch (error) {
    if (error === 'too many') {
      setKeyed('diag-result', 'diag_too_many');
    } else {
      setKeyed('diag-result', 'diag_failed', error);
    }
  }
  $('diag-upload').disabled = false;
}

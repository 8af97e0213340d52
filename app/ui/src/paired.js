// The paired receivers, each forgotten with two presses.

// The date part of a time given in seconds since 1970, in the user's time zone and the page's style.
function seenDate(seconds) {
  return new Date(seconds * 1000).toLocaleDateString(currentLanguage === 'zh' ? 'zh-CN' : 'en-GB');
}

function pairedRow(receiver) {
  const name = typeof receiver.name === 'string' && receiver.name !== '' ? receiver.name : t('unnamed');
  const seen = Number.isFinite(receiver.seen) && receiver.seen !== 0 ? t('last_seen', seenDate(receiver.seen)) : '';
  const forget = make('button', 'link danger', t('forget'));
  forget.type = 'button';
  let armed = null;
  forget.addEventListener('click', async () => {
    if (armed === null) {
      forget.textContent = t('forget_sure');
      armed = setTimeout(() => {
        armed = null;
        forget.textContent = t('forget');
      }, CONFIRM_MS);
      return;
    }
    clearTimeout(armed);
    armed = null;
    forget.disabled = true;
    try {
      await invoke('forget_receiver', { id: receiver.id });
    } catch (error) {
      showError(error);
    }
    await renderPaired();
    renderSettings();
    renderReceivers();
  });
  const row = make('li', 'paired-row', [
    make('div', 'paired-text', [make('div', 'paired-name', name), seen ? make('div', 'paired-seen', seen) : null]),
    forget,
  ]);
  row.dataset.id = receiver.id;
  return row;
}

async function renderPaired() {
  try {
    const answer = await invoke('list_paired');
    if (Array.isArray(answer)) {
      state.paired = answer.filter(validReceiver);
    }
  } catch (ignored) {
    // the previous list stays
  }
  $('paired-list').replaceChildren(...state.paired.map(pairedRow));
  show('paired-empty', state.paired.length === 0);
}

async function openPaired() {
  await renderPaired();
  showView('paired');
}

// The demo's developer page: shows what the desktop shell gives a page and lets a person
// (or an end-to-end test clicking through it) try each of those things.
// Every outcome is also reported to /__report so that tests can wait for it.

function show(id, text, kind) {
  const element = document.getElementById(id);
  element.textContent = text;
  element.className = kind || '';
}

function describe(value) {
  return typeof value === 'string' ? value : JSON.stringify(value);
}

function showMarker() {
  const marker = window.__LEDGERKIT_DESKTOP__;
  if (marker === undefined) {
    show('marker-state', 'window.__LEDGERKIT_DESKTOP__ is absent: not running in the desktop shell');
  } else {
    show('marker-state', 'window.__LEDGERKIT_DESKTOP__ is present', 'ok');
    show('marker-json', JSON.stringify(marker, null, 2));
  }
  document.getElementById('marker-json').hidden = marker === undefined;
}

function invoke(command, args) {
  if (typeof window.__LEDGERKIT_INVOKE__ !== 'function') {
    show('session-result', command + ': no command bridge on this page', 'error');
    report({ event: 'invoke', command, ok: false, error: 'no command bridge' });
    return;
  }
  show('session-result', command + ': waiting…');
  window.__LEDGERKIT_INVOKE__(command, args).then(
    (result) => {
      show('session-result', command + ' → ' + describe(result === undefined ? null : result), 'ok');
      report({ event: 'invoke', command, ok: true, result: result === undefined ? null : result });
    },
    (failure) => {
      show('session-result', command + ' failed: ' + describe(failure), 'error');
      report({ event: 'invoke', command, ok: false, error: describe(failure) });
    });
}

function openWindow(url) {
  const opened = window.open(url);
  const text = 'window.open(' + url + ') returned ' + (opened ? 'a window' : 'null');
  show('open-result', text);
  report({ event: 'open', url, returned: Boolean(opened) });
}

function on(id, handler) {
  document.getElementById(id).addEventListener('click', handler);
}

on('session-store', () => invoke('session_store', {
  refreshToken: document.getElementById('refresh-token').value,
}));
on('session-refresh', () => invoke('session_refresh', {}));
on('session-clear', () => invoke('session_clear', {}));
on('open-popup', () => openWindow('/popup.html'));
on('open-idporten', () => openWindow('https://login.idporten.no/'));
on('open-altinn', () => openWindow('https://www.altinn.no/'));
on('alert', () => {
  window.alert('Hello from the Ledgerkit demo');
  report({ event: 'alert-closed' });
});

showMarker();
reportReady({ origin: location.origin });

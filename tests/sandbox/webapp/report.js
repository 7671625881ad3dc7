// Tells the sandbox's servers what happened on this page: POST /__report on the
// page's own origin, which the servers append to reports.jsonl for the tests.
function report(details) {
  const body = JSON.stringify(Object.assign({ page: location.pathname }, details));
  return fetch('/__report', { method: 'POST', body, keepalive: true }).catch(() => {});
}

function reportReady(extra) {
  return report(Object.assign({
    event: 'ready',
    t: performance.now(),
    marker: JSON.stringify(window.__LEDGERKIT_DESKTOP__ || null),
  }, extra));
}

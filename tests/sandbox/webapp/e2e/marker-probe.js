// The first script of the page: what a page sees of the desktop marker before any script
// of its own has run, and whether it can change it.
(function () {
  'use strict';
  const name = '__LEDGERKIT_DESKTOP__';
  const has = Object.prototype.hasOwnProperty.call(window, name);
  const seen = { event: 'marker', top: window === window.top, href: location.href, present: has };
  if (has) {
    const marker = window[name];
    seen.json = JSON.stringify(marker);
    seen.enumerable = Object.keys(window).includes(name);
    const attempt = (key, change) => {
      try { change(); seen[key] = 'no error'; } catch (e) { seen[key] = e.name; }
    };
    attempt('assign', () => { window[name] = {}; });
    attempt('remove', () => { delete window[name]; });
    attempt('field', () => { marker.version = '9.9.9'; });
    attempt('rerun', () => {
      // The start-up script again, as a page could run it.
      (0, eval)("if (!('__LEDGERKIT_DESKTOP__' in window)) { Object.defineProperty(window, " +
        "'__LEDGERKIT_DESKTOP__', { value: Object.freeze({}) }); }");
    });
    attempt('push', () => { marker.features.push('extra'); marker.features.pop(); });
    seen.after = JSON.stringify(window[name]);
    seen.same = window[name] === marker;
  }
  fetch('/__report', { method: 'POST', body: JSON.stringify(seen), keepalive: true });
})();

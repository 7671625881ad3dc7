// The landing pages of the outside sites: say where they are served from and whether
// they have an opener, let a person close the window, and report that they loaded.
document.getElementById('origin').textContent = location.origin;
document.getElementById('opener').textContent = window.opener ? 'present' : 'absent';
document.getElementById('close').addEventListener('click', () => window.close());
reportReady({ origin: location.origin, opener: Boolean(window.opener) });

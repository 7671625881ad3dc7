// The demo web app: a small bookkeeping dashboard. In the desktop shell the login is
// handed to the shell (session_store) and found again at the next start (session_refresh);
// in a plain browser it lasts as long as the tab. Outcomes are reported to /__report.

const LOGIN_ORIGIN = 'https://login.idporten.no';
const NAME_KEY = 'ledgerkit-demo-user';

const INVOICES = [
  ['1047', 'Fjellvang Bakeri AS', '2026-12-28', 18400, 'sent'],
  ['1046', 'Havbris Kafé', '2026-12-21', 6250, 'sent'],
  ['1045', 'Tindeklatring Oslo', '2026-12-14', 24900, 'paid'],
  ['1044', 'Solsikke Barnehage', '2026-12-02', 8400, 'overdue'],
  ['1043', 'Berg & Sønn Rør', '2026-11-30', 4000, 'overdue'],
  ['1042', 'Kystlys Elektro', '2026-11-24', 31200, 'paid'],
];
const MONTHS = [['Jul', 121], ['Aug', 98], ['Sep', 143], ['Oct', 152], ['Nov', 164], ['Dec', 184]];
const STATUS = { sent: 'Sent', paid: 'Paid', overdue: 'Overdue' };

const kroner = (amount) => 'kr ' + amount.toLocaleString('nb-NO').replace(/\u00a0/g, ' ');
const inShell = () => typeof window.__LEDGERKIT_INVOKE__ === 'function';
const byId = (id) => document.getElementById(id);

function element(tag, attributes, ...children) {
  const node = document.createElement(tag);
  Object.assign(node, attributes || {});
  node.append(...children);
  return node;
}

function toast(text) {
  const box = byId('toast');
  box.textContent = text;
  box.hidden = false;
  clearTimeout(toast.timer);
  toast.timer = setTimeout(() => { box.hidden = true; }, 4000);
}

function remind(number, customer, amount) {
  const text = `Reminder for invoice ${number} sent to ${customer} (${kroner(amount)}).`;
  toast(text);
  if (window.Notification && Notification.permission === 'granted') {
    new Notification('Reminder sent', { body: text, tag: 'reminder-' + number });
  }
  report({ event: 'reminder', invoice: number });
}

function showInvoices() {
  const rows = byId('invoice-rows');
  for (const [number, customer, due, amount, status] of INVOICES) {
    const action = status === 'overdue'
      ? element('button', { className: 'link', textContent: 'Send reminder', onclick: () => remind(number, customer, amount) })
      : '';
    rows.append(element('tr', {},
      element('td', { className: 'mono' }, number),
      element('td', {}, customer),
      element('td', {}, due),
      element('td', { className: 'num' }, kroner(amount)),
      element('td', {}, element('span', { className: 'badge ' + status }, STATUS[status])),
      element('td', { className: 'num' }, action)));
  }
}

function showChart() {
  const top = Math.max(...MONTHS.map(([, value]) => value));
  for (const [month, value] of MONTHS) {
    const bar = element('div', { className: 'bar', title: `${month}: kr ${value} 000` });
    bar.style.height = Math.round(value / top * 100) + '%';
    byId('chart').append(element('div', { className: 'column' }, bar, element('span', {}, month)));
  }
}

function showAccount(name) {
  byId('user').textContent = name || '';
  byId('user').hidden = !name;
  byId('logout').hidden = !name;
  byId('login').hidden = Boolean(name);
  byId('login-banner').hidden = Boolean(name);
}

// A token of the form the shell keeps (three base64url parts); the demo has no real server.
function demoRefreshToken(name) {
  const part = (bytes) => btoa(String.fromCharCode(...bytes)).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
  const text = (value) => part(new TextEncoder().encode(JSON.stringify(value)));
  return [text({ alg: 'none' }), text({ sub: name }), part(crypto.getRandomValues(new Uint8Array(24)))].join('.');
}

async function loggedIn(name) {
  localStorage.setItem(NAME_KEY, name);
  if (inShell()) {
    await window.__LEDGERKIT_INVOKE__('session_store', { refreshToken: demoRefreshToken(name) });
  }
  showAccount(name);
  toast(`Welcome, ${name}.`);
  report({ event: 'logged-in', kept: inShell() });
}

async function logOut() {
  if (inShell()) await window.__LEDGERKIT_INVOKE__('session_clear', {});
  localStorage.removeItem(NAME_KEY);
  showAccount(null);
  report({ event: 'logged-out' });
}

function openLogin() {
  window.open(LOGIN_ORIGIN + '/login.html', 'login', 'width=460,height=600');
}

window.addEventListener('message', (event) => {
  if (event.origin !== LOGIN_ORIGIN || !event.data || event.data.type !== 'ledgerkit-demo-login') return;
  loggedIn(String(event.data.name || 'Demo user'));
});

// The saved login: the shell exchanges it for a fresh access token, or answers null.
async function restoreLogin() {
  if (!inShell()) return null;
  try {
    const token = await window.__LEDGERKIT_INVOKE__('session_refresh', {});
    return token ? (localStorage.getItem(NAME_KEY) || 'Demo user') : null;
  } catch (failure) {
    return null;
  }
}

byId('login').addEventListener('click', openLogin);
byId('login-banner-button').addEventListener('click', openLogin);
byId('logout').addEventListener('click', logOut);
showInvoices();
showChart();
// Where a test (or a person reading the report) finds the login button and the report link.
function place(id) {
  const r = byId(id).getBoundingClientRect();
  return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];
}

restoreLogin().then((name) => {
  showAccount(name);
  reportReady({ origin: location.origin, loggedIn: Boolean(name),
                places: { login: place('login-banner-button'), report: place('report-download') } });
});

"""The saved login, end to end: the demo web app in the main window calls
session_store, session_refresh and session_clear through the bridge; the token
lands in the sandbox's keyring, the API server sees the exchanges, and the log
file holds the session lines and never a token.

The demo pages are served unchanged except for /report.js, which every one of
them loads: the tests append a small driver to it. Each page load picks its own
channel, announces it in an "e2e-ready" report, and runs the steps the test
scripts at /__e2e/<channel> on that page's host, reporting each outcome.
"""

import re
import subprocess
import time

import pytest

from conftest import wait_until
from helpers import VERSION

APP = "app.ledgerkit.example"
API = "api.ledgerkit.example"
ACCOUNT = "https://api.ledgerkit.example/ledgerkit"
REFRESH_PATH = "/ledgerkit/api/v1/auth/refresh-token"
REFUSED = "command {} is not allowed on this page"
USER_AGENT = f"Ledgerkit-Desktop/{VERSION}"
TOKEN_1 = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJmaXJzdCJ9.Zmlyc3Qtc2lnbmF0dXJl"
TOKEN_2 = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJzZWNvbmQifQ.c2Vjb25kLXNpZ25hdHVyZQ"
# Pages whose /report.js carries the driver.
DRIVEN_HOSTS = (APP, "other.example", "sub.app.ledgerkit.example")

DRIVER = r"""
;(() => {
  if (window.__sessionTestDriver) return;
  window.__sessionTestDriver = true;
  const channel = Math.random().toString(36).slice(2);
  const done = new Set();
  const send = (details) => fetch('/__report', { method: 'POST', body: JSON.stringify(details) }).catch(() => {});
  // Frames have no bridge function; they try the bridge's scheme as any page could.
  const invoke = (command, args) => typeof window.__LEDGERKIT_INVOKE__ === 'function'
    ? window.__LEDGERKIT_INVOKE__(command, args)
    : fetch('ledgerkit-ipc://localhost/' + command, {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(args),
      }).then((response) => response.text().then((text) => {
        let value;
        try { value = JSON.parse(text); } catch (e) { value = text; }
        if (response.ok) return value;
        throw value;
      }));
  const run = (step) => {
    const outcome = (fields) => send(Object.assign({ event: 'e2e', id: step.id, channel }, fields));
    if (step.open) {
      outcome({ ok: Boolean(window.open(step.open)) });
    } else if (step.navigate) {
      outcome({ ok: true }).then(() => { location.href = step.navigate; });
    } else {
      invoke(step.command, step.args).then(
        (result) => outcome({ ok: true, result: result === undefined ? null : result }),
        (error) => outcome({ ok: false, error: typeof error === 'string' ? error : String(error && error.message || error) }));
    }
  };
  const poll = () => fetch('/__e2e/' + channel, { cache: 'no-store' })
    .then((response) => response.ok ? response.json() : [])
    .then((steps) => { for (const step of steps) if (!done.has(step.id)) { done.add(step.id); run(step); } })
    .catch(() => {})
    .finally(() => setTimeout(poll, 50));
  send({ event: 'e2e-ready', channel, top: window === window.top, path: location.pathname }).then(poll);
})();
"""


def run(*args, input=None):
    return subprocess.run(args, input=input, capture_output=True, text=True, timeout=20,
                          stdin=None if input is not None else subprocess.DEVNULL)


def saved_login():
    """The saved token, as any other client of the keyring finds it; None without one."""
    found = run("secret-tool", "lookup", "service", "com.ledgerkit.desktop", "username", ACCOUNT)
    return found.stdout if found.returncode == 0 else None


def api_requests(sandbox):
    return [r for r in sandbox.requests(API) if r["path"] == REFRESH_PATH]


def header(request, name):
    return [value for key, value in request["headers"] if key.lower() == name.lower()]


LINE = re.compile(r"^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[ledgerkit_desktop::session\]\[(\w+)\] (.*)$")


def session_lines(shell):
    """(level, message) of every session line in the log file, in order."""
    return [m.groups() for line in shell.log_text().splitlines() if (m := LINE.match(line))]


class Page:
    """One loaded page running the driver."""

    def __init__(self, sandbox, ready):
        self.sandbox = sandbox
        self.host = ready["host"]
        self.channel = ready["body"]["channel"]
        self.steps = []

    def send(self, step):
        step = dict(step, id=f"{self.channel}-{len(self.steps)}")
        self.steps.append(step)
        self.sandbox.script(f"{self.host} GET /__e2e/{self.channel}", {"json": self.steps})
        return step["id"]

    def outcome(self, step_id, timeout=20):
        return self.sandbox.wait_for_report(
            lambda r: r["body"].get("event") == "e2e" and r["body"].get("id") == step_id, timeout)["body"]

    def call(self, command, args=None, timeout=20):
        """The outcome of one command: {"ok": True, "result": ...} or {"ok": False, "error": ...}."""
        body = self.outcome(self.send({"command": command, "args": {} if args is None else args}), timeout)
        return {k: v for k, v in body.items() if k in ("ok", "result", "error")}


class Pages:
    """Finds pages by the "e2e-ready" report of their driver; each page load once."""

    def __init__(self, sandbox):
        self.sandbox = sandbox
        self.claimed = set()

    def wait(self, host, path, top=True, timeout=30):
        ready = self.sandbox.wait_for_report(
            lambda r: r["body"].get("event") == "e2e-ready" and r["host"] == host and r["port"] == 443
            and r["body"].get("path") == path and r["body"].get("top") == top
            and r["body"]["channel"] not in self.claimed,
            timeout)
        self.claimed.add(ready["body"]["channel"])
        return Page(self.sandbox, ready)


@pytest.fixture
def pages(sandbox):
    return Pages(sandbox)


@pytest.fixture
def start(sandbox, shell, pages):
    """Starts the shell on the demo web app; returns the main window's page."""
    # The demo's developer page, with its bridge buttons and cross-origin frame.
    for host in (APP, "sub.app.ledgerkit.example"):
        sandbox.script(f"{host} GET /", {"file": "developer.html"})
    original = (sandbox.www / "report.js").read_text(encoding="utf-8")
    for host in DRIVEN_HOSTS:
        sandbox.script(f"{host} GET /report.js", {
            "body": original + DRIVER,
            "headers": {"Content-Type": "text/javascript; charset=utf-8", "Cache-Control": "no-store"}})

    def started(env=None):
        shell.start(env=env)
        return pages.wait(APP, "/")
    return started


def assert_no_token_written(shell, *tokens):
    for text in (shell.log_text(), shell.process.stdout_text(), shell.process.stderr_text()):
        for token in tokens:
            assert token not in text


def test_store_refresh_and_clear_keep_use_and_forget_the_login(start, shell, sandbox):
    main = start()

    # Nothing saved: nothing to refresh, nothing sent, nothing logged.
    assert main.call("session_refresh") == {"ok": True, "result": None}
    assert api_requests(sandbox) == []

    assert main.call("session_store", {"refreshToken": TOKEN_1}) == {"ok": True, "result": None}
    assert saved_login() == TOKEN_1

    refreshed = main.call("session_refresh", {"ignored": True})
    assert refreshed["ok"] and refreshed["result"].startswith("sandbox-access."), refreshed
    access_token = refreshed["result"]
    assert saved_login() == TOKEN_1  # the same refresh token serves the next refresh

    assert main.call("session_clear") == {"ok": True, "result": None}
    assert saved_login() is None
    # Nothing left: clearing again sends nothing and still says so.
    assert main.call("session_clear") == {"ok": True, "result": None}

    sent = api_requests(sandbox)
    assert [r["method"] for r in sent] == ["POST", "DELETE"]
    for request in sent:
        assert header(request, "Authorization") == [f"Bearer {TOKEN_1}"]
        assert header(request, "User-Agent") == [USER_AGENT]
        assert (request["query"], request["body"]) == ("", "")
    assert session_lines(shell) == [
        ("INFO", "saved the login"),
        ("INFO", "refreshed the login"),
        ("INFO", "revoked the login"),
        ("INFO", "forgot the login"),
        ("INFO", "forgot the login"),
    ]
    assert_no_token_written(shell, TOKEN_1, access_token)


def test_refresh_failures_keep_the_login_and_a_rejection_forgets_it(start, shell, sandbox):
    main = start()
    assert main.call("session_store", {"refreshToken": TOKEN_1})["ok"]

    sandbox.script(f"{API} POST {REFRESH_PATH}", [{"status": 500, "body": "down"}, {"status": 401, "body": "expired"}])
    failed = "refreshing the login returned 500 Internal Server Error"
    assert main.call("session_refresh") == {"ok": False, "error": failed}
    assert saved_login() == TOKEN_1

    assert main.call("session_refresh") == {"ok": True, "result": None}
    assert saved_login() is None
    assert session_lines(shell) == [
        ("INFO", "saved the login"),
        ("WARN", failed),
        ("INFO", "the server rejected the saved login, forgetting it"),
    ]
    assert_no_token_written(shell, TOKEN_1)


def test_a_login_stored_while_a_refresh_waits_survives_its_rejection(start, shell, sandbox):
    main = start()
    assert main.call("session_store", {"refreshToken": TOKEN_1})["ok"]
    sandbox.script(f"{API} POST {REFRESH_PATH}", {"delay": 3, "status": 401})

    refresh = main.send({"command": "session_refresh", "args": {}})
    wait_until(lambda: api_requests(sandbox), 10, lambda: "the refresh never reached the API")
    assert main.call("session_store", {"refreshToken": TOKEN_2}) == {"ok": True, "result": None}
    assert saved_login() == TOKEN_2

    assert main.outcome(refresh)["result"] is None
    assert saved_login() == TOKEN_2
    assert session_lines(shell) == [
        ("INFO", "saved the login"),
        ("INFO", "saved the login"),
        ("INFO", "the server rejected the saved login, forgetting it"),
    ]
    assert_no_token_written(shell, TOKEN_1, TOKEN_2)


def test_slow_refreshes_hold_back_no_other_command(start, shell, sandbox):
    main = start()
    assert main.call("session_store", {"refreshToken": TOKEN_1})["ok"]
    sandbox.script(f"{API} POST {REFRESH_PATH}", {"delay": 8, "json": {"token": "slow.access.token"}})

    refreshes = [main.send({"command": "session_refresh", "args": {}}) for _ in range(12)]
    wait_until(lambda: len(api_requests(sandbox)) == 12, 10,
               lambda: f"{len(api_requests(sandbox))} of 12 refreshes reached the API")
    started = time.monotonic()
    assert main.call("session_store", {"refreshToken": TOKEN_2}) == {"ok": True, "result": None}
    took = time.monotonic() - started
    # All twelve are still waiting for the API: the store did not queue behind them.
    assert not any(r["body"].get("id") in refreshes for r in sandbox.reports()), "a refresh ended first"
    print(f"session_store answered in {took * 1000:.0f} ms with 12 refreshes in flight")
    assert saved_login() == TOKEN_2
    for refresh in refreshes:
        assert main.outcome(refresh)["result"] == "slow.access.token"


def test_the_refresh_exchange_refuses_a_redirect(start, sandbox):
    # Its token must never reach another host.
    main = start()
    assert main.call("session_store", {"refreshToken": TOKEN_1})["ok"]
    sandbox.script(f"{API} POST {REFRESH_PATH}",
                   {"status": 307, "headers": {"Location": "https://other.example/elsewhere"}})
    assert main.call("session_refresh") == {
        "ok": False, "error": "refreshing the login returned 307 Temporary Redirect"}
    assert not [r for r in sandbox.requests("other.example") if r["path"] == "/elsewhere"]


@pytest.mark.parametrize("api, detail", [
    # Every connection to the API is refused (its proxy is not there); the pages are not proxied.
    ({"https_proxy": "http://127.0.0.1:1", "no_proxy": ",".join(DRIVEN_HOSTS)}, "127.0.0.1 port 1"),
    # The API takes the request and never answers: the revocation's 5 s limit ends the wait.
    ("hang", "timed out after"),
], ids=["refused", "silent"])
def test_clear_forgets_the_login_when_the_api_is_unreachable(start, shell, sandbox, api, detail):
    if api == "hang":
        sandbox.script(f"{API} DELETE {REFRESH_PATH}", {"hang": True})
    main = start(env=api if isinstance(api, dict) else None)
    assert main.call("session_store", {"refreshToken": TOKEN_1})["ok"]

    assert main.call("session_clear", timeout=30) == {"ok": True, "result": None}
    assert saved_login() is None
    lines = session_lines(shell)
    assert lines[0] == ("INFO", "saved the login")
    assert lines[1][0] == "WARN" and lines[1][1].startswith("could not revoke the login: ") and detail in lines[1][1], lines
    assert lines[2:] == [("INFO", "forgot the login")]
    assert_no_token_written(shell, TOKEN_1)


MALFORMED = [
    "aaa.bbb",
    "aaa.bbb.ccc.ddd",
    "aaa..ccc",
    ".bbb.ccc",
    "aaa.bbb.",
    "aaa=.bbb.ccc",
    "aaa+.bbb.ccc",
    "aaa/.bbb.ccc",
    "aa a.bbb.ccc",
    "aaa.bbb.ccc ",
    "aaa.bbbé.ccc",
    "a" * 4092 + ".b.cc",  # 4,097 bytes
    "",
]


def test_store_refuses_what_is_not_a_refresh_token(start, shell, sandbox):
    main = start()
    for token in MALFORMED:
        assert main.call("session_store", {"refreshToken": token}) == {
            "ok": False, "error": "expected a refresh token"}, token
    prefix = "invalid args `refreshToken` for command `session_store`: "
    assert main.call("session_store", {"token": TOKEN_1}) == {
        "ok": False, "error": prefix + "command session_store missing required key refreshToken"}
    assert main.call("session_store", {"refreshToken": ["a", "b", "c"]}) == {
        "ok": False, "error": prefix + "invalid type: array, expected a string"}
    assert saved_login() is None and sandbox.secret_items() == []
    assert session_lines(shell) == []

    longest = "a" * 4091 + ".b.cc"  # 4,096 bytes
    assert main.call("session_store", {"refreshToken": longest, "extra": 1}) == {"ok": True, "result": None}
    assert saved_login() == longest


def test_other_windows_origins_and_frames_cannot_touch_the_login(start, shell, sandbox, pages):
    main = start()
    assert main.call("session_store", {"refreshToken": TOKEN_1})["ok"]

    def refused_everywhere(page):
        for command, args in (("session_store", {"refreshToken": TOKEN_2}), ("session_refresh", {}),
                              ("session_clear", {})):
            assert page.call(command, args) == {"ok": False, "error": REFUSED.format(command)}, (page.host, command)

    # The demo's cross-origin frame.
    refused_everywhere(pages.wait("other.example", "/frame.html", top=False))
    # A popup of the web app's own origin.
    main.outcome(main.send({"open": "/popup.html"}))
    refused_everywhere(pages.wait(APP, "/popup.html"))
    # The main window itself, once it shows another origin.
    main.outcome(main.send({"navigate": "https://sub.app.ledgerkit.example/"}))
    refused_everywhere(pages.wait("sub.app.ledgerkit.example", "/"))

    assert saved_login() == TOKEN_1
    assert len(sandbox.secret_items()) == 1
    assert api_requests(sandbox) == []
    assert session_lines(shell) == [("INFO", "saved the login")]
    assert_no_token_written(shell, TOKEN_1, TOKEN_2)

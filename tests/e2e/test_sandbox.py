"""The sandbox is what the other end-to-end tests take it for: names resolve to
local servers that clients verify like real ones, nothing outside can be
reached, the keyring answers without a prompt, and the servers record and
answer as scripted."""

import json
import os
import socket
import stat
import subprocess
import urllib.parse
import urllib.request
from pathlib import Path

import pytest

HOSTS = {
    "app.ledgerkit.example": "127.0.0.2",
    "api.ledgerkit.example": "127.0.0.3",
    "releases.ledgerkit.example": "127.0.0.4",
    "errors.ledgerkit.example": "127.0.0.5",
    "sub.app.ledgerkit.example": "127.0.0.6",
    "other.example": "127.0.0.7",
    "idporten.no": "127.0.0.8",
    "login.idporten.no": "127.0.0.8",
    "a.b.idporten.no": "127.0.0.8",
    "altinn.no": "127.0.0.9",
    "www.altinn.no": "127.0.0.9",
    "tt02.altinn.no": "127.0.0.9",
    "evilidporten.no": "127.0.0.10",
    "idporten.no.evil.example": "127.0.0.10",
    "xaltinn.no": "127.0.0.10",
    "altinn.no.evil.example": "127.0.0.10",
    "localhost": "127.0.0.1",
}
NOT_STATIC = {"api.ledgerkit.example", "releases.ledgerkit.example", "errors.ledgerkit.example"}
MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"


def run(*args, input=None, timeout=20):
    return subprocess.run(args, input=input, capture_output=True, text=True, timeout=timeout,
                          stdin=None if input is not None else subprocess.DEVNULL)


def curl(*args):
    """curl printing only the status code ('000' when nothing answered)."""
    return run("curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10", *args)


def test_names_resolve_to_their_loopback_addresses_and_others_fail_at_once():
    # getaddrinfo, as applications ask; the first answer is the one they use.
    resolved = {name: (run("getent", "ahostsv4", name).stdout.split() or [None])[0] for name in HOSTS}
    assert resolved == HOSTS
    # No DNS server is reachable; unknown names must fail rather than hang.
    for name in ("ledgerkit.example", "example.com", "evil.example"):
        assert run("getent", "hosts", name, timeout=5).returncode == 2, name


@pytest.mark.parametrize("url, status", [
    *[(f"https://{host}/", 404 if host in NOT_STATIC else 200)
      for host in HOSTS if host != "localhost"],
    ("https://app.ledgerkit.example:8443/", 200),
    ("http://app.ledgerkit.example/", 200),
])
def test_every_server_passes_certificate_verification(sandbox, url, status):
    result = curl(url)
    assert (result.returncode, result.stdout) == (0, str(status)), result.stderr


def test_servers_are_trusted_only_through_the_test_ca(sandbox, tmp_path):
    bundle = Path("/etc/ssl/certs/ca-certificates.crt").read_text()
    test_ca = sandbox.ca_cert.read_text()
    assert test_ca in bundle
    # The public roots are still there: nothing else is weakened.
    assert bundle.count("BEGIN CERTIFICATE") > 100

    page = run("curl", "-sS", "--max-time", "10", "https://app.ledgerkit.example/")
    assert page.returncode == 0 and "<title>Ledgerkit demo</title>" in page.stdout, page.stderr
    with urllib.request.urlopen("https://app.ledgerkit.example/popup.html", timeout=10) as response:
        assert b"Ledgerkit demo popup" in response.read()

    public_root = tmp_path / "one-public-root.pem"
    public_root.write_text(bundle[:bundle.index("-----END CERTIFICATE-----") + 26])
    for trust, exit_code in ((public_root, 60), (sandbox.ca_cert, 0)):  # 60: peer not verified
        result = curl("--cacert", str(trust), "https://app.ledgerkit.example/")
        assert result.returncode == exit_code, (trust, result.stderr)


@pytest.mark.parametrize("address", ["1.1.1.1", "2606:4700:4700::1111"])
def test_nothing_outside_the_machine_is_reachable(address):
    with pytest.raises(OSError):
        socket.create_connection((address, 443), timeout=2).close()


def test_network_is_loopback_and_the_inner_veth_pair_only():
    links = run("ip", "-o", "link", "show").stdout
    assert sorted(line.split(":")[1].strip().split("@")[0] for line in links.splitlines()) == \
        ["lo", "sbx0", "sbx1"]
    assert run("ip", "route", "show", "default").stdout.split()[:3] == ["default", "dev", "sbx0"]


def test_keyring_stores_and_finds_a_secret_without_a_prompt(sandbox):
    attributes = ["service", "sandbox-test", "username", "someone"]
    stored = run("secret-tool", "store", "--label=sandbox test", *attributes, input="s3cret value")
    assert stored.returncode == 0, stored.stderr
    found = run("secret-tool", "lookup", *attributes)
    assert (found.returncode, found.stdout) == (0, "s3cret value")
    # The private keyring, not the caller's.
    assert (sandbox.data_home / "keyrings" / "login.keyring").is_file()

    assert run("secret-tool", "clear", *attributes).returncode == 0
    assert run("secret-tool", "lookup", *attributes).returncode == 1


def test_home_and_xdg_folders_are_private(sandbox):
    state = str(sandbox.state)
    for name in ("HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"):
        assert os.environ[name].startswith(state + "/"), name
    assert stat.S_IMODE(sandbox.runtime_dir.stat().st_mode) == 0o700
    assert 'XDG_DOWNLOAD_DIR="$HOME/Downloads"' in (sandbox.config_home / "user-dirs.dirs").read_text()
    assert sandbox.downloads.is_dir()
    assert run("xdg-user-dir", "DOWNLOAD").stdout.strip() == str(sandbox.downloads)


def test_stand_ins_come_first_on_path(sandbox):
    sandbox.add_stand_in("xdg-open", exit_status=3)
    result = run("xdg-open", "https://other.example/a b")
    assert result.returncode == 3
    assert sandbox.stand_in_calls("xdg-open") == [["https://other.example/a b"]]


def test_reset_forgets_what_a_test_left(sandbox):
    sandbox.script("api.ledgerkit.example GET /x", {"status": 500})
    curl("https://api.ledgerkit.example/x")
    (sandbox.home / "left.txt").write_text("x")
    (sandbox.downloads / "report.pdf").write_text("x")
    (sandbox.data_home / "com.ledgerkit.desktop").mkdir()
    sandbox.add_stand_in("xdg-open")
    run("secret-tool", "store", "--label=x", "service", "reset-test", input="v")
    assert sandbox.requests() and sandbox.secret_items()

    sandbox.reset()

    assert sandbox.requests() == [] and sandbox.secret_items() == []
    assert sorted(p.name for p in sandbox.home.iterdir()) == [".cache", ".config", ".local", "Downloads"]
    assert list(sandbox.downloads.iterdir()) == []
    assert [p.name for p in sandbox.data_home.iterdir()] == ["keyrings"]
    assert not (sandbox.bin / "xdg-open").exists()
    assert curl("https://api.ledgerkit.example/x").stdout == "404"
    # The keyring still works after its items went.
    assert run("secret-tool", "store", "--label=x", "service", "reset-test", input="v").returncode == 0


def test_scripted_answers_come_in_order_and_every_request_is_recorded(sandbox):
    sandbox.script("api.ledgerkit.example POST /ledgerkit/api/v1/thing",
                   [{"status": 503, "headers": {"Retry-After": "7"}, "body": "busy"},
                    {"json": {"n": 2}}])
    answers = []
    for body in ("first", "second", "third"):
        answers.append(run("curl", "-sS", "-i", "--max-time", "10", "-H", "X-Twice: 1", "-H", "X-Twice: 2",
                           "--data-binary", body, "https://api.ledgerkit.example/ledgerkit/api/v1/thing?a=1").stdout)
    assert answers[0].startswith("HTTP/1.1 503") and "Retry-After: 7" in answers[0] and answers[0].endswith("busy")
    for answer in answers[1:]:
        assert answer.startswith("HTTP/1.1 200") and "Content-Type: application/json" in answer
        assert answer.endswith('{"n": 2}')

    recorded = sandbox.requests("api.ledgerkit.example")
    assert [(r["method"], r["path"], r["query"], r["body"], r["scheme"], r["port"]) for r in recorded] == [
        ("POST", "/ledgerkit/api/v1/thing", "a=1", body, "https", 443) for body in ("first", "second", "third")]
    assert [v for n, v in recorded[0]["headers"] if n == "X-Twice"] == ["1", "2"]

    # A host:port key wins over the bare host; an unscripted request gets the default.
    sandbox.script("app.ledgerkit.example:8443 GET /", {"status": 418})
    assert curl("https://app.ledgerkit.example:8443/").stdout == "418"
    assert curl("https://app.ledgerkit.example/").stdout == "200"
    # Changing a list starts it again from its first answer.
    sandbox.script("api.ledgerkit.example POST /ledgerkit/api/v1/thing", [{"status": 201}, {"status": 202}])
    assert [curl("-d", "x", "https://api.ledgerkit.example/ledgerkit/api/v1/thing").stdout
            for _ in range(3)] == ["201", "202", "202"]

    binary = subprocess.run(["curl", "-sS", "--max-time", "10", "--data-binary", "@-",
                             "https://api.ledgerkit.example/bin"], input=b"\xff\x00", capture_output=True)
    assert binary.returncode == 0
    last = sandbox.requests()[-1]
    assert (last["body"], last["body_base64"]) == ("/wA=", True)


@pytest.mark.parametrize("name", ['report.pdf', '../../etc/passwd', 'årsrapport 2024 "final".pdf'])
def test_download_names_are_sent_raw(sandbox, tmp_path, name):
    sandbox.script("app.ledgerkit.example GET /scripted-download", {"download": name})
    for path in ("/scripted-download", "/download/" + urllib.parse.quote(name, safe="")):
        headers = tmp_path / "headers"
        result = run("curl", "-sS", "-o", "/dev/null", "-D", str(headers), "--max-time", "10",
                     "https://app.ledgerkit.example" + path)
        assert result.returncode == 0, result.stderr
        assert f'Content-Disposition: attachment; filename="{name}"\r\n'.encode() in headers.read_bytes()


def test_hanging_and_delayed_answers_hold_up_no_other_request(sandbox):
    sandbox.script("api.ledgerkit.example GET /hang", {"hang": True})
    sandbox.script("api.ledgerkit.example GET /slow", {"delay": 0.3, "status": 202})
    hanging = subprocess.Popen(["curl", "-sS", "--max-time", "3", "https://api.ledgerkit.example/hang"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        sandbox.wait_for_request(lambda r: r["path"] == "/hang")
        assert curl("https://api.ledgerkit.example/slow").stdout == "202"
        assert curl("-X", "POST", "https://api.ledgerkit.example/ledgerkit/api/v1/auth/refresh-token").stdout == "200"
        assert hanging.wait(10) == 28  # curl's "operation timed out"
    finally:
        hanging.kill()
        hanging.wait()


@pytest.mark.parametrize("args, status", [
    pytest.param(["https://app.ledgerkit.example/no-such-page"], "404", id="missing page"),
    pytest.param(["--path-as-is", "https://app.ledgerkit.example/../run"], "404", id="path escape"),
    pytest.param(["-X", "OPTIONS", "https://other.example/__report"], "204", id="report preflight"),
    pytest.param(["-d", '{"event": "x"}', "https://other.example/__report"], "204", id="report"),
    pytest.param(["-X", "DELETE", "https://api.ledgerkit.example/ledgerkit/api/v1/auth/refresh-token"],
                 "204", id="token delete"),
    pytest.param(["https://api.ledgerkit.example/ledgerkit/api/v1/anything"], "404", id="other api path"),
    pytest.param(["https://releases.ledgerkit.example/feed.json"], "404", id="feed unscripted"),
])
def test_default_answers(sandbox, args, status):
    assert curl(*args).stdout == status


def test_scripted_files_stay_inside_the_web_app(sandbox):
    sandbox.script("other.example GET /page", [{"file": "popup.html"}, {"file": "../run"}])
    page = run("curl", "-sS", "--max-time", "10", "https://other.example/page")
    assert page.stdout == (sandbox.www / "popup.html").read_text()
    assert curl("https://other.example/page").stdout == "500"


def test_refresh_exchange_gives_a_fresh_token_each_time(sandbox):
    tokens = set()
    for _ in range(2):
        answer = run("curl", "-sS", "--max-time", "10", "-X", "POST",
                     "https://api.ledgerkit.example/ledgerkit/api/v1/auth/refresh-token")
        tokens.add(json.loads(answer.stdout)["token"])
    assert len(tokens) == 2


def test_webkit_loads_the_demo_over_verified_https(sandbox, x11, tmp_path):
    """MiniBrowser knows nothing of the sandbox: if the page reports back, WebKit
    resolved the names and trusted the servers through the system bundle."""
    env = dict(os.environ, WEBKIT_DISABLE_COMPOSITING_MODE="1")
    with open(tmp_path / "minibrowser.log", "wb") as output:
        browser = subprocess.Popen([MINIBROWSER, "https://app.ledgerkit.example/developer.html"], env=env,
                                   stdin=subprocess.DEVNULL, stdout=output, stderr=output,
                                   start_new_session=True)
    try:
        ready = sandbox.wait_for_report(
            lambda r: r["host"] == "app.ledgerkit.example" and r["body"].get("event") == "ready", timeout=40)
        assert ready["body"]["marker"] == "null"  # a plain browser has no desktop marker
        # The cross-origin frame is another host behind the same certificate.
        frame = sandbox.wait_for_report(
            lambda r: r["host"] == "other.example" and r["body"].get("event") == "frame-invoke")
        assert frame["body"]["ok"] is False

        window = x11.wait_for_window("Ledgerkit demo: developer page")
        x, y, width, height = x11.geometry(window)
        assert width > 0 and height > 0
        assert x11.screenshot(tmp_path / "screen.png").stat().st_size > 0
        x11.close(window)
        assert browser.wait(15) == 0
    finally:
        if browser.poll() is None:
            os.killpg(browser.pid, 9)
            browser.wait()
        print((tmp_path / "minibrowser.log").read_text(errors="replace")[-3000:])

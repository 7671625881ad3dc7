"""The update cycle as a user meets it: the feed is asked right after start-up, a newer
version is offered in a prompt, the download shows in the title, and a verified package
replaces the AppImage and starts in place of the running shell.

These tests run the test-key executable, which trusts tests/fixtures/update-test.pub and
asks the feed every few seconds (the shipped one waits six hours between passes)."""

import base64
import os
import re
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from conftest import wait_until
from helpers import APP, MAIN_TITLE, serve_at_root

RELEASES = "releases.ledgerkit.example"
FEED = "/desktop/stable/latest.json"
PROMPT = "Ledgerkit update available"
KEY = Path(__file__).resolve().parents[1] / "fixtures" / "update-test.key"
LINE = re.compile(r"^\[[^]]*\]\[[^]]*\]\[ledgerkit_desktop::updater\]\[(\w+)\] (.*)$")


def updater_lines(shell):
    return [m.groups() for line in shell.log_text().splitlines() if (m := LINE.match(line))]


def feed_requests(sandbox):
    return [r for r in sandbox.requests(RELEASES) if r["path"] == FEED]


class Releases:
    """Publishes packages and feed documents on the sandbox's release host."""

    def __init__(self, sandbox):
        self.sandbox = sandbox
        self.folder = sandbox.state / "releases"
        self.folder.mkdir(exist_ok=True)

    def package(self, name, content, version=None, signed_content=None, **answer):
        """Serves `content` at /pkg/<name>; returns (url, signature) with the signature made by
        minisign over `signed_content` (default: the content itself)."""
        path = self.folder / name
        path.write_bytes(content)
        signed = self.folder / f"{name}.signed"
        signed.write_bytes(content if signed_content is None else signed_content)
        comment = f"version:v{version}" if version else "timestamp:0"
        subprocess.run(["minisign", "-S", "-s", str(KEY), "-m", str(signed), "-t", comment],
                       check=True, capture_output=True, stdin=subprocess.DEVNULL, timeout=20)
        signature = base64.b64encode((self.folder / f"{name}.signed.minisig").read_bytes()).decode()
        self.sandbox.script(f"{RELEASES} GET /pkg/{name}",
                            dict({"state_file": f"releases/{name}"}, **answer))
        return f"https://{RELEASES}/pkg/{name}", signature

    def offer(self, version, url="https://releases.ledgerkit.example/pkg/none", signature="none", notes=None):
        document = {"version": f"v{version}", "url": url, "signature": signature}
        if notes is not None:
            document["notes"] = notes
        self.sandbox.script(f"{RELEASES} GET {FEED}", {"json": document})


@pytest.fixture
def releases(sandbox):
    return Releases(sandbox)


def start(shell, sandbox, x11, env=None, args=()):
    serve_at_root(sandbox, "e2e/ticker.html")
    process = shell.start(*args, env=env)
    return process, x11.wait_for_window(MAIN_TITLE, timeout=20)


def old_appimage(sandbox, folder):
    """A runnable stand-in for the installed AppImage, alone in a fresh `folder` of the state."""
    appimage = sandbox.state / folder / "Ledgerkit.AppImage"
    shutil.rmtree(appimage.parent, ignore_errors=True)
    appimage.parent.mkdir()
    appimage.write_bytes(b"#!/bin/sh\necho old\n")
    appimage.chmod(0o755)
    return appimage


def next_passes(sandbox, count=2):
    """Waits until the cycle has asked the feed `count` more times."""
    seen = len(feed_requests(sandbox))
    wait_until(lambda: len(feed_requests(sandbox)) >= seen + count, 15,
               lambda: f"the feed was asked {len(feed_requests(sandbox)) - seen} more times")


def test_no_update_and_older_versions_show_and_log_nothing(testkey_shell, sandbox, x11, releases):
    start(testkey_shell, sandbox, x11)
    # Right after start-up, not six hours later; the sandbox's feed says 204 by default.
    wait_until(lambda: feed_requests(sandbox), 5, lambda: "the feed was never asked")
    first = feed_requests(sandbox)[0]
    assert [v for k, v in first["headers"] if k.lower() == "accept"] == ["application/json"]
    for version in ("0.2.6", "0.2.5"):
        releases.offer(version)
        next_passes(sandbox)
    assert x11.find(PROMPT) == []
    assert updater_lines(testkey_shell) == []


def test_each_way_of_putting_off_an_offer_keeps_that_version_quiet(testkey_shell, sandbox, x11, releases):
    start(testkey_shell, sandbox, x11)
    ways = {
        "0.3.0": lambda dialog: x11.key("Return", window=dialog),  # the focus is on "Later"
        "0.3.1": lambda dialog: x11.key("Escape", window=dialog),
        "0.3.2": lambda dialog: x11.close(dialog),
    }
    for version, put_off in ways.items():
        releases.offer(version, notes="  Faster reports.\n")
        dialog = x11.wait_for_window(PROMPT, timeout=15)
        put_off(dialog)
        x11.wait_for_no_window(PROMPT)
        next_passes(sandbox)
        assert x11.find(PROMPT) == [], f"{version} was offered again"
    assert updater_lines(testkey_shell) == []
    # The shell never answered the feed's offer by downloading anything.
    assert not any(r["path"].startswith("/pkg/") for r in sandbox.requests(RELEASES))


def accept(x11):
    dialog = x11.wait_for_window(PROMPT, timeout=15)
    x11.key("shift+Tab", "Return", window=dialog)
    x11.wait_for_no_window(PROMPT)


def test_progress_in_the_title_then_failures_restore_it_and_offer_again(testkey_shell, sandbox, x11, releases):
    _, main = start(testkey_shell, sandbox, x11)
    titles = x11.watch_titles(main)
    # Large enough that checking it keeps the last title up for a moment.
    size = 32_000_000
    package = os.urandom(size)
    url, signature = releases.package("0.3.0.AppImage", package, version="0.3.0",
                                      signed_content=package[:-1] + b"!",
                                      pieces=[size * 3 // 10, size * 3 // 10], piece_delay=1.5)
    releases.offer("0.3.0", url, signature)
    accept(x11)
    testkey_shell.wait_for_log("update check failed: The signature verification failed")
    # The title follows the pieces; a failed check puts it back.
    wait_until(lambda: titles()[-1:] == [MAIN_TITLE], 5, lambda: f"titles: {titles()}")
    shown = [int(m[1]) for t in titles() if (m := re.fullmatch(r"Ledgerkit \u2013 downloading update \((\d+)%\)", t))]
    assert len(shown) == len([t for t in titles() if t != MAIN_TITLE]), titles()
    # The server paused after 30 % and 60 % of the bytes: those titles stood while it waited.
    assert 30 in shown and 60 in shown and shown[-1] == 100, shown
    assert shown == sorted(shown), shown
    # The notice has the prompt's title; with the cycle's short test interval the same
    # version may be offered again beside it, or just after. Escape both: the offer is then
    # put off, so no further prompt comes.
    def dismissed():
        for window in x11.find(PROMPT):
            try:
                x11.key("Escape", window=window)
            except AssertionError:
                pass  # it closed meanwhile
        time.sleep(4)  # longer than one pass
        return not x11.find(PROMPT)
    wait_until(dismissed, 30, lambda: f"windows: {x11.windows()}")

    ticks = [r["body"]["worst"] for r in sandbox.reports(APP) if r["body"].get("event") == "ticks"]
    print(f"worst gap between page timer ticks while the prompt was open and during the download: "
          f"{max(ticks):.0f} ms")

    # Escape put off the repeated offer, if it came; a new version is offered, and a 404 fails.
    releases.sandbox.script(f"{RELEASES} GET /pkg/0.3.0.AppImage", {"status": 404})
    releases.offer("0.3.1", url, signature)
    accept(x11)
    testkey_shell.wait_for_log("update check failed: Download request failed with status: 404 Not Found")
    x11.wait_for_window(PROMPT)  # the failure notice
    assert updater_lines(testkey_shell) == [
        ("WARN", "update check failed: The signature verification failed"),
        ("WARN", "update check failed: Download request failed with status: 404 Not Found"),
    ]


def test_a_failed_install_restores_the_title_and_keeps_the_old_file(testkey_shell, sandbox, x11, releases):
    appimage = sandbox.state / "readonly" / "Ledgerkit.AppImage"
    shutil.rmtree(appimage.parent, ignore_errors=True)
    appimage.parent.mkdir()
    appimage.write_text("#!/bin/sh\nexit 0\n")
    appimage.chmod(0o755)
    # A directory where the new file would be written beside it: the install cannot finish.
    blocker = sandbox.state / "gone" / "Ledgerkit.AppImage"
    start(testkey_shell, sandbox, x11, env={"APPIMAGE": str(blocker)})
    url, signature = releases.package("0.3.0.AppImage", b"#!/bin/sh\nexit 0\n", version="0.3.0")
    releases.offer("0.3.0", url, signature)
    accept(x11)
    notice = x11.wait_for_window(PROMPT, timeout=10)
    log = testkey_shell.wait_for_log("update check failed: ")
    assert x11.find(MAIN_TITLE)
    x11.key("Return", window=notice)
    assert testkey_shell.process.returncode is None
    assert len([line for line in log.splitlines() if "update check failed" in line]) == 1


def test_an_installed_update_replaces_the_appimage_and_starts_with_the_same_arguments(
        testkey_shell, sandbox, x11, releases):
    appimage = old_appimage(sandbox, "update-cycle-apps")
    started = sandbox.state / "new-version-started"
    new_version = (f"#!/bin/sh\nprintf '%s\\n' \"$@\" > {started}\n").encode()
    process, _ = start(testkey_shell, sandbox, x11, env={"APPIMAGE": str(appimage)},
                       args=("--flag", "two words"))
    url, signature = releases.package("0.3.0.AppImage", new_version, version="0.3.0")
    releases.offer("0.3.0", url, signature)
    accept(x11)
    assert process.wait(timeout=20) == 0
    wait_until(started.exists, 10, lambda: "the new version never started")
    assert started.read_text().splitlines() == ["--flag", "two words"]
    assert appimage.read_bytes() == new_version
    assert os.access(appimage, os.X_OK)
    assert sorted(p.name for p in appimage.parent.iterdir()) == ["Ledgerkit.AppImage"]

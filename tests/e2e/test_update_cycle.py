"""The update cycle as a user meets it: the feed is asked right after start-up, a newer
version is offered in a prompt, the download shows in the title, and a verified package
replaces the AppImage and starts in place of the running shell.

These tests run the test-key executable, which trusts tests/fixtures/update-test.pub and
asks the feed every few seconds (the shipped one waits six hours between passes)."""

import base64
import io
import os
import re
import shutil
import subprocess
import tarfile
import time
from pathlib import Path

import pytest

from conftest import wait_until
from helpers import APP, MAIN_TITLE, VERSION, serve_at_root

RELEASES = "releases.ledgerkit.example"
FEED = "/desktop/stable/latest.json"
PROMPT = "Ledgerkit update available"
KEY = Path(__file__).resolve().parents[1] / "fixtures" / "update-test.key"
LINE = re.compile(r"^\[[^]]*\]\[[^]]*\]\[ledgerkit_desktop::updater\]\[(\w+)\] (.*)$")


def updater_lines(shell):
    return [m.groups() for line in shell.log_text().splitlines() if (m := LINE.match(line))]


def altered(content):
    """`content` with its last byte changed: what a signature over it must not pass for."""
    return content[:-1] + bytes([content[-1] ^ 0xFF])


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


def old_appimage(sandbox, folder="update-cycle-apps", mode=0o755):
    """A runnable stand-in for the installed AppImage, alone in a fresh `folder` of the state."""
    appimage = sandbox.state / folder / "Ledgerkit.AppImage"
    shutil.rmtree(appimage.parent, ignore_errors=True)
    appimage.parent.mkdir()
    appimage.write_bytes(b"#!/bin/sh\necho old\n")
    appimage.chmod(mode)
    return appimage


def next_passes(sandbox, count=2):
    """Waits until the cycle has asked the feed `count` more times."""
    seen = len(feed_requests(sandbox))
    wait_until(lambda: len(feed_requests(sandbox)) >= seen + count, 15,
               lambda: f"the feed was asked {len(feed_requests(sandbox)) - seen} more times")


def tar_gz(name, content, mode):
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz", format=tarfile.PAX_FORMAT) as tar:
        info = tarfile.TarInfo(name)
        info.size, info.mode = len(content), mode
        tar.addfile(info, io.BytesIO(content))
    return buffer.getvalue()


def test_no_update_and_older_versions_show_and_log_nothing(testkey_shell, sandbox, x11, releases):
    start(testkey_shell, sandbox, x11)
    # Right after start-up, not six hours later; the sandbox's feed says 204 by default.
    wait_until(lambda: feed_requests(sandbox), 5, lambda: "the feed was never asked")
    first = feed_requests(sandbox)[0]
    assert [v for k, v in first["headers"] if k.lower() == "accept"] == ["application/json"]
    for version in (VERSION, "0.2.5"):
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
                                      signed_content=altered(package),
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
    start(testkey_shell, sandbox, x11, env={"APPIMAGE": str(appimage)})
    # A signed package without an AppImage in it: the install cannot finish.
    url, signature = releases.package("0.3.0.tar.gz", tar_gz("README", b"no AppImage here\n", 0o644),
                                      version="0.3.0")
    releases.offer("0.3.0", url, signature)
    accept(x11)
    notice = x11.wait_for_window(PROMPT, timeout=10)
    log = testkey_shell.wait_for_log("update check failed: binary for the current target not found in the archive")
    assert appimage.read_text() == "#!/bin/sh\nexit 0\n"
    assert x11.find(MAIN_TITLE)
    x11.key("Return", window=notice)
    assert testkey_shell.process.returncode is None
    assert len([line for line in log.splitlines() if "update check failed" in line]) == 1


def test_an_installed_update_replaces_the_appimage_and_starts_with_the_same_arguments(
        testkey_shell, sandbox, x11, releases):
    appimage = old_appimage(sandbox)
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



def test_a_packed_appimage_without_its_execute_bit_installs_runnable(testkey_shell, sandbox, x11, releases):
    appimage = old_appimage(sandbox, mode=0o750)
    started = sandbox.state / "new-version-started"
    new_version = f"#!/bin/sh\ntouch {started}\n".encode()
    process, _ = start(testkey_shell, sandbox, x11, env={"APPIMAGE": str(appimage)})
    url, signature = releases.package("0.3.0.tar.gz", tar_gz("Ledgerkit.AppImage", new_version, 0o644),
                                      version="0.3.0")
    releases.offer("0.3.0", url, signature)
    accept(x11)
    assert process.wait(timeout=20) == 0
    wait_until(started.exists, 10, lambda: "the new version never started")
    assert appimage.read_bytes() == new_version
    assert appimage.stat().st_mode & 0o7777 == 0o750


def test_a_new_version_that_cannot_start_shows_the_notice(testkey_shell, sandbox, x11, releases):
    appimage = old_appimage(sandbox)
    process, _ = start(testkey_shell, sandbox, x11, env={"APPIMAGE": str(appimage)})
    # Neither ELF nor a script: the kernel cannot start it.
    url, signature = releases.package("0.3.0.AppImage", b"not a program\n", version="0.3.0")
    releases.offer("0.3.0", url, signature)
    accept(x11)
    notice = x11.wait_for_window(PROMPT, timeout=15)
    testkey_shell.wait_for_log("failed to restart app: ")
    assert process.returncode is None
    x11.key("Return", window=notice)
    assert process.wait(timeout=20) == 0
    assert ("ERROR", f"failed to restart app: {appimage}: Exec format error") in updater_lines(testkey_shell)


def test_a_huge_version_and_long_notes_give_a_prompt_inside_the_screen(testkey_shell, sandbox, x11, releases):
    start(testkey_shell, sandbox, x11)
    screen_width, screen_height = x11.screen_size()
    notes = "\n".join(f"Line {n}: " + "word " * 12 for n in range(90))
    cases = {"later": ("0.3.0-" + "a" * 10_000, notes),
             "update": ("0.4.0", "x" * 3_000)}  # one word longer than any screen
    for answer, (version, case_notes) in cases.items():
        releases.offer(version, notes=case_notes)
        dialog = x11.wait_for_window(PROMPT, timeout=15)
        time.sleep(0.5)  # the first layout
        x, y, width, height = x11.geometry(dialog)
        assert 0 <= x and x + width <= screen_width, (x, width)
        assert 0 <= y and y + height <= screen_height, (y, height)
        # Both buttons answer from the keyboard: the focus starts on "Later".
        if answer == "later":
            x11.key("Return", window=dialog)
            x11.wait_for_no_window(PROMPT)
        else:
            x11.key("shift+Tab", "Return", window=dialog)
    # "Update and restart" fetched the package (the sandbox has none there).
    sandbox.wait_for_request(lambda r: r["host"] == RELEASES and r["path"].startswith("/pkg/"))


def test_an_unparsable_feed_is_named_by_position_not_by_its_text(testkey_shell, sandbox, x11, releases):
    start(testkey_shell, sandbox, x11)
    wait_until(lambda: testkey_shell.log_text().strip(), 10, lambda: "the log is empty")
    earlier = testkey_shell.log_text().splitlines()[0]
    feed = '{"version": "v0.3.0", "notes": "' + "secret-looking text " * 5_000
    assert len(feed) > 100_000
    sandbox.script(f"{RELEASES} GET {FEED}", {"body": feed, "headers": {"Content-Type": "application/json"}})
    next_passes(sandbox, 3)
    warnings = [m for level, m in updater_lines(testkey_shell) if level == "WARN"]
    assert warnings, updater_lines(testkey_shell)
    for line in testkey_shell.log_text().splitlines():
        assert "secret-looking" not in line
        assert len(line.encode()) < 1024, line[:200]
    assert warnings[0].startswith("update check failed: the update response is not valid JSON: "), warnings[0]
    assert "line 1, column 100033" in warnings[0], warnings[0]
    # Nothing rotated the log away.
    assert testkey_shell.log_text().splitlines()[0] == earlier


def test_a_killed_installs_leftovers_are_gone_after_the_next_start(testkey_shell, sandbox, x11):
    appimage = sandbox.state / "update-cycle-apps" / "Ledgerkit.AppImage"
    tmp = sandbox.state / "update-cycle-tmp"
    for folder in (appimage.parent, tmp):
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir()
    appimage.write_bytes(b"#!/bin/sh\necho old\n")
    appimage.chmod(0o755)
    # What an install killed half-way leaves: the new file being written beside the AppImage,
    # and the backup (a hard link) in the temp directory.
    half_written = appimage.parent / ".Ledgerkit.AppImage.update-Ab12Cd"
    half_written.write_bytes(os.urandom(1_000_000))
    backup = tmp / "ledgerkit-update-Qw34Er"
    backup.mkdir(mode=0o700)
    os.link(appimage, backup / "current_app.AppImage")
    keep = [appimage.parent / "notes.txt", tmp / "ledgerkit-update-notes", appimage.parent / ".Ledgerkit.AppImage.update-x"]
    keep[0].write_text("the user's\n")
    keep[1].mkdir()
    keep[2].write_text("not a name we make\n")
    start(testkey_shell, sandbox, x11, env={"APPIMAGE": str(appimage), "TMPDIR": str(tmp)})
    wait_until(lambda: not half_written.exists() and not backup.exists(), 10,
               lambda: f"left: {sorted(p.name for p in (*appimage.parent.iterdir(), *tmp.iterdir()))}")
    assert all(path.exists() for path in keep)
    assert appimage.read_bytes() == b"#!/bin/sh\necho old\n"


def test_an_appimage_that_cannot_be_replaced_is_not_offered_an_update(testkey_shell, sandbox, x11, releases):
    folder = sandbox.state / "read-only-apps"
    folder.mkdir(exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", str(folder)], check=True)
    try:
        appimage = folder / "Ledgerkit.AppImage"
        appimage.write_bytes(b"#!/bin/sh\necho old\n")
        appimage.chmod(0o755)
        subprocess.run(["mount", "-o", "remount,ro", str(folder)], check=True)
        start(testkey_shell, sandbox, x11, env={"APPIMAGE": str(appimage)})
        for version in ("0.3.0", "0.3.1"):
            releases.offer(version)
            next_passes(sandbox, 3)
            assert x11.find(PROMPT) == []
        assert updater_lines(testkey_shell) == [
            ("WARN", f"update {version} not offered: {appimage} cannot be replaced: Read-only file system")
            for version in ("0.3.0", "0.3.1")]
    finally:
        testkey_shell.stop_all()
        subprocess.run(["umount", "-l", str(folder)], check=False)

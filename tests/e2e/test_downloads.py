"""Page downloads: where files land, and how they are shown."""

import os
import signal
import subprocess
import sys
from pathlib import Path
from urllib.parse import unquote

import pytest

from conftest import read_jsonl, wait_until
from helpers import APP, start_on
from test_crash_reporter import reporter_of, subreaper, wait_until_connected  # noqa: F401
from test_error_tracking import ERRORS, read_envelope

SERVICES = Path(__file__).with_name("desktop_services.py")


@pytest.fixture
def desktop(sandbox):
    """Starts stand-ins of the file manager and/or portal; yields their call records."""
    started = []
    record = sandbox.state / "desktop-calls.jsonl"
    record.unlink(missing_ok=True)

    def start(*roles):
        process = subprocess.Popen([sys.executable, str(SERVICES), str(record), *roles],
                                   stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        started.append(process)
        assert process.stdout.readline().strip() == "ready"
        return lambda: read_jsonl(record)

    yield start
    for process in started:
        process.terminate()
        process.wait(timeout=5)


def start_downloads(shell, sandbox, x11, *gets, popup=()):
    query = "&".join([f"get={g}" for g in gets] + [f"popup={p}" for p in popup])
    # The web app's address sends the shell on to the download page with its list.
    sandbox.script(f"{APP} GET /", {"status": 302, "headers": {"Location": f"/e2e/downloads.html?{query}"}})
    shell.start()
    x11.wait_for_window("Ledgerkit", timeout=20)


def files(directory):
    return sorted(p.name for p in directory.iterdir())


def test_downloads_land_in_the_download_directory_and_are_shown(shell, sandbox, x11, desktop):
    calls = desktop("file-manager")
    sandbox.downloads.mkdir(exist_ok=True)
    (sandbox.downloads / "report.pdf").write_text("the user's own report")
    sandbox.script(f"{APP} GET /download/evil", {"download": "../../evil.txt", "body": "evil"})
    sandbox.script(f"{APP} GET /download/hidden", {"download": ".profile", "body": "hidden"})
    start_downloads(shell, sandbox, x11, "/download/report.pdf", "/download/report.pdf", "/download/evil",
                    "/download/hidden", popup=["/download/from-popup.txt"])

    wanted = ["evil.txt", "from-popup.txt", "profile", "report (1).pdf", "report (2).pdf", "report.pdf"]
    wait_until(lambda: len(calls()) == 5, 20, lambda: f"reveals: {calls()}; files: {files(sandbox.downloads)}")
    assert files(sandbox.downloads) == wanted
    assert (sandbox.downloads / "report.pdf").read_text() == "the user's own report"
    assert (sandbox.downloads / "report (1).pdf").read_text() == "sandbox download report.pdf\n"
    assert (sandbox.downloads / "evil.txt").read_text() == "evil"
    assert not (sandbox.home / "evil.txt").exists()
    shown = sorted(unquote(uri) for call in calls() for uri in call["uris"])
    assert shown == sorted(f"file://{sandbox.downloads / name}" for name in wanted if name != "report.pdf")
    assert all(call["method"] == "ShowItems" for call in calls())


def test_without_a_file_manager_the_portal_opens_the_folder(shell, sandbox, x11, desktop):
    calls = desktop("portal")
    start_downloads(shell, sandbox, x11, "/download/statement.csv")
    wait_until(calls, 20, lambda: f"no reveal; files: {files(sandbox.downloads)}")
    assert calls() == [{"method": "OpenDirectory", "path": str(sandbox.downloads / "statement.csv")}]


def test_failed_downloads_reveal_nothing_and_leave_nothing(shell, sandbox, x11, desktop):
    calls = desktop("file-manager")
    # The connection closes long before the announced length has arrived.
    sandbox.script(f"{APP} GET /download/broken", {
        "download": "broken.bin", "body": "only the start",
        "headers": {"Content-Length": "100000", "Connection": "close"}})
    start_downloads(shell, sandbox, x11, "/download/broken", "/download/after.txt")
    wait_until(calls, 20, lambda: f"no reveal; files: {files(sandbox.downloads)}")
    assert [c["uris"] for c in calls()] == [[f"file://{sandbox.downloads / 'after.txt'}"]]
    assert files(sandbox.downloads) == ["after.txt"]


def test_with_no_desktop_service_the_reveal_is_one_warning(shell, sandbox, x11):
    start_downloads(shell, sandbox, x11, "/download/alone.txt")
    log = shell.wait_for_log("could not reveal ", timeout=30)
    assert log.count("could not reveal") == 1
    assert f"[ledgerkit_desktop][WARN] could not reveal {sandbox.downloads / 'alone.txt'}: " in log
    assert files(sandbox.downloads) == ["alone.txt"]


def test_files_planted_under_the_engines_working_names_are_never_written(shell, sandbox, x11, desktop):
    calls = desktop("file-manager")
    downloads = sandbox.downloads
    downloads.mkdir(exist_ok=True)
    victim = sandbox.home / "victim.txt"
    victim.write_text("the user's own file")
    # What an extracted archive could leave behind: a link under the working name of one
    # download, a regular file and its backup under the working name of another.
    (downloads / "invoice.pdf.wkdownload").symlink_to(victim)
    (downloads / "notes.txt.wkdownload").write_text("the user's notes")
    (downloads / "notes.txt.wkdownload~").write_text("the user's older notes")
    (downloads / "notes.txt").write_text("the user's notes, saved")
    before = {p.name: (p.is_symlink(), p.read_bytes() if not p.is_symlink() else None)
              for p in downloads.iterdir()}
    start_downloads(shell, sandbox, x11, "/download/invoice.pdf", "/download/notes.txt")

    wait_until(lambda: len(calls()) == 2, 20, lambda: f"reveals: {calls()}; files: {files(downloads)}")
    assert victim.read_text() == "the user's own file"
    for name, (is_link, content) in before.items():
        path = downloads / name
        assert path.is_symlink() == is_link, name
        if not is_link:
            assert path.read_bytes() == content, name
    assert (downloads / "invoice.pdf.wkdownload").resolve() == victim
    assert not (downloads / "invoice.pdf").is_symlink()
    assert (downloads / "invoice.pdf").read_text() == "sandbox download invoice.pdf\n"
    assert (downloads / "notes (1).txt").read_text() == "sandbox download notes.txt\n"
    # Nothing of the shell's own working directories is left.
    assert sorted(files(downloads)) == sorted(list(before) + ["invoice.pdf", "notes (1).txt"])


def test_long_names_are_saved_whole_or_shortened_and_failures_are_logged(shell, sandbox, x11, desktop):
    calls = desktop("file-manager")
    names = {length: "n" * (length - 4) + ".pdf" for length in (244, 245, 255, 300)}
    names["wide"] = "å" * 200 + ".txt"  # 400 bytes of two-byte characters
    for key, name in names.items():
        sandbox.script(f"{APP} GET /download/long-{key}", {"download": name, "body": f"body {key}"})
    start_downloads(shell, sandbox, x11, *[f"/download/long-{key}" for key in names])

    wait_until(lambda: len(calls()) == len(names), 30, lambda: f"reveals: {calls()}; files: {files(sandbox.downloads)}")
    saved = {p.read_text(): p.name for p in sandbox.downloads.iterdir()}
    assert saved[f"body 244"] == names[244]
    assert saved[f"body 245"] == names[245]
    assert saved[f"body 255"] == names[255]
    for key in (300, "wide"):
        name = saved[f"body {key}"]
        assert len(name.encode()) <= 255 and names[key].startswith(name[:100]), name
    assert "could not download" not in shell.log_text()


def test_a_download_that_cannot_be_saved_is_one_warning(shell, sandbox, x11, desktop):
    desktop("file-manager")
    # The sandbox runs as root in its namespace, so a read-only folder would not stop it: a
    # file where the download folder should be does.
    if sandbox.downloads.exists():
        sandbox.downloads.rmdir()
    sandbox.downloads.write_text("not a folder")
    try:
        start_downloads(shell, sandbox, x11, "/download/locked.txt")
        log = shell.wait_for_log("could not download ", timeout=20)
    finally:
        sandbox.downloads.unlink()
    lines = [line for line in log.splitlines() if "could not download" in line]
    assert len(lines) == 1
    assert lines[0].endswith(f"[ledgerkit_desktop][WARN] could not download locked.txt: "
                             f"could not create {sandbox.downloads}/locked.txt: Not a directory")


def test_failed_downloads_and_reveals_send_no_path_or_name_in_breadcrumbs(shell, sandbox, x11, subreaper, tmp_path):
    # The log keeps the names; the crash report that follows carries none of them.
    secret = "Lonnsslipp-Kari-Nordmann-20.pdf"
    sandbox.script(f"{APP} GET /download/broken", {
        "download": "broken-Kari.bin", "body": "only the start",
        "headers": {"Content-Length": "100000", "Connection": "close"}})
    start_downloads(shell, sandbox, x11, f"/download/{secret}", "/download/broken")
    log = shell.wait_for_log("could not reveal ", timeout=30)
    log = shell.wait_for_log("could not download ", timeout=30)
    assert secret in log and "broken-Kari.bin" in log
    wait_until_connected(reporter_of(shell.process.pid))

    os.kill(shell.process.pid, signal.SIGSEGV)
    assert shell.process.wait(timeout=15) == -signal.SIGSEGV
    received = wait_until(lambda: sandbox.requests(ERRORS), 15, lambda: "no crash report")
    event = read_envelope(received[0], tmp_path)["items"][0]["json"]
    messages = [crumb.get("message", "") for crumb in event["breadcrumbs"]["values"]]
    assert "could not reveal <path>: " in "\n".join(messages), messages
    assert "could not download <path>: the connection closed" in "\n".join(messages), messages
    for message in messages:
        assert "Kari" not in message and str(sandbox.home) not in message, message
        assert len(message.encode()) <= 1024

"""What pages may ask of the desktop: the web app's notifications reach the desktop's
notification server with the app's name and icon, every other request is refused at once
and logged once with its kind and origin."""

import re
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import read_jsonl, wait_until
from helpers import APP, start_on

SERVER = Path(__file__).with_name("notification_server.py")
OTHER = "other.example"
# [date][time][target][level] message
LINE = re.compile(r"^\[[^]]*\]\[[^]]*\]\[ledgerkit_desktop\]\[(\w+)\] (refused the .*)$")


@pytest.fixture
def notifications(sandbox):
    """The notification server stand-in; yields a reader of the calls it received."""
    record = sandbox.state / "notifications.jsonl"
    record.unlink(missing_ok=True)
    process = subprocess.Popen([sys.executable, str(SERVER), str(record)],
                               stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    assert process.stdout.readline().strip() == "ready"
    yield lambda: read_jsonl(record)
    process.terminate()
    process.wait(timeout=5)


def ask(sandbox, x11, window, host):
    """Clicks the page of `host` once it is ready; returns what it reported."""
    sandbox.wait_for_report(lambda r: r["host"] == host and r["body"].get("event") == "ready", timeout=20)
    x11.click(window, 400, 300)
    return sandbox.wait_for_report(
        lambda r: r["host"] == host and r["body"].get("event") == "permissions", timeout=20)["body"]


def test_the_app_notifies_through_the_desktop_and_everything_else_is_refused_and_logged(
        shell, sandbox, x11, notifications):
    _, window = start_on(shell, sandbox, x11, "e2e/notify.html")

    app = ask(sandbox, x11, window, APP)
    assert (app["before"], app["asked"]) == ("granted", "granted")
    # Refused, not left to a prompt nobody sees: "error 1" is PERMISSION_DENIED.
    assert app["geolocation"] == ["error 1", "error 1"]
    sandbox.wait_for_report(lambda r: r["body"].get("event") == "notification-click" and r["host"] == APP)

    other = ask(sandbox, x11, window, OTHER)
    assert (other["before"], other["asked"]) == ("default", "denied")
    assert other["geolocation"] == ["error 1", "error 1"]

    calls = wait_until(lambda: [c for c in notifications() if c["method"] == "CloseNotification"] and notifications(),
                       10, lambda: f"the page's close never reached the server: {notifications()}")
    shown = [c for c in calls if c["method"] == "Notify"]
    assert shown == [{
        "method": "Notify", "id": 1, "app_name": "Ledgerkit", "replaces": 0, "icon": "ledgerkit",
        "summary": "Invoice 1044 is paid",
        # The server takes markup, so the page's text is escaped and shows as written.
        "body": "Solsikke &lt;b&gt;Barnehage&lt;/b&gt; &amp; co paid kr 8 400",
        "actions": ["default", ""], "desktop_entry": "ledgerkit",
        "image": [32, 32, 128, True, 8, 4, 32 * 32 * 4], "timeout": -1}]
    assert {"method": "CloseNotification", "id": 1} in calls

    refusals = [m.groups() for line in shell.log_text().splitlines() if (m := LINE.match(line))]
    assert sorted(refusals) == [
        ("INFO", f"refused the geolocation permission to https://{APP}"),
        ("INFO", f"refused the geolocation permission to https://{OTHER}"),
        ("INFO", f"refused the notifications permission to https://{OTHER}"),
    ]


def test_a_page_that_keeps_notifying_without_a_server_leaves_a_few_log_lines(shell, sandbox, x11):
    # No notification server: every one of the page's 1,000 notifications fails alike.
    start_on(shell, sandbox, x11, "e2e/notify-flood.html")
    flooded = sandbox.wait_for_report(lambda r: r["body"].get("event") == "flooded", timeout=20)
    assert flooded["body"]["permission"] == "granted"
    shell.wait_for_log("a notification could not be shown: ", timeout=20)
    time.sleep(3)  # the failures come back from the bus one by one
    lines = [line for line in shell.log_text().splitlines() if "could not be shown" in line]
    assert 1 <= len(lines) <= 3, lines
    assert shell.process.returncode is None

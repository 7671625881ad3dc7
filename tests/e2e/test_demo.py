"""The demo as a newcomer meets it: the dashboard of the demo web app, its login through the
trusted login service in a popup kept across a restart, its report download, and the demo
session that saves a screenshot of the framed window and ends by itself without a display."""

import os
import subprocess
from pathlib import Path

from conftest import wait_until
from helpers import APP, MAIN_TITLE

DEMO_SESSION = Path(__file__).parents[1] / "sandbox" / "demo-session"
API = "api.ledgerkit.example"
BRAND = (0x1F, 0x6F, 0x5C)  # the logo and the login button


def dashboard_ready(sandbox, count):
    """The `count`-th load of the dashboard."""
    def loads():
        return [r["body"] for r in sandbox.reports(APP)
                if r["body"].get("event") == "ready" and r["body"].get("page") == "/"]
    return wait_until(lambda: len(loads()) >= count and loads()[count - 1], 20,
                      lambda: f"dashboard loads: {loads()}")


def test_login_in_a_popup_survives_a_restart_and_the_report_downloads(shell, sandbox, x11):
    shell.start()
    window = x11.wait_for_window(MAIN_TITLE, timeout=20)
    first = dashboard_ready(sandbox, 1)
    assert first["loggedIn"] is False

    x11.click(window, *first["places"]["report"])
    report = sandbox.downloads / "annual-report-2025.pdf"
    wait_until(report.exists, 10, lambda: f"downloads: {list(sandbox.downloads.iterdir())}")

    x11.click(window, *first["places"]["login"])
    popup = x11.wait_for_window("Log in", timeout=15)
    login = sandbox.wait_for_report(
        lambda r: r["host"] == "login.idporten.no" and r["body"].get("event") == "ready")["body"]
    assert login["opener"] is True
    x11.click(popup, *login["place"])
    assert sandbox.wait_for_report(lambda r: r["body"].get("event") == "logged-in")["body"]["kept"] is True
    x11.wait_for_no_window("Log in")
    assert len(sandbox.secret_items()) == 1

    x11.close(window)
    assert shell.process.wait(15) == 0
    shell.start()
    assert dashboard_ready(sandbox, 2)["loggedIn"] is True
    assert [r["method"] for r in sandbox.requests(API)] == ["POST"]  # the saved login, exchanged


def brand_pixels(image):
    raw = subprocess.run(["convert", str(image), "rgb:-"], capture_output=True, check=True, timeout=30).stdout
    return sum(1 for pixel in zip(raw[0::3], raw[1::3], raw[2::3]) if pixel == BRAND)


def test_the_demo_saves_a_screenshot_of_the_framed_dashboard_and_ends_by_itself(sandbox, x11, tmp_path):
    screenshot = tmp_path / "demo.png"
    env = dict(os.environ, DEMO_SCREENSHOT=str(screenshot))
    assert env["SANDBOX_DISPLAY"] == "virtual"
    demo = subprocess.run(["bash", str(DEMO_SESSION), os.environ["LEDGERKIT_EXE"]], env=env,
                          capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
    assert demo.returncode == 0, demo.stdout + demo.stderr
    assert f"its screenshot: {screenshot}" in demo.stdout
    assert f"the shell's log: {tmp_path / 'demo.log'}" in demo.stdout
    assert "started on linux" in (tmp_path / "demo.log").read_text()

    # The window manager's frame around the 1280 × 832 client area, and the dashboard in it.
    width, height = map(int, subprocess.run(["identify", "-format", "%w %h", str(screenshot)],
                                            capture_output=True, text=True, check=True).stdout.split())
    assert 1280 < width < 1400 and 832 < height < 900, (width, height)
    assert brand_pixels(screenshot) > 500
    assert x11.windows() == []

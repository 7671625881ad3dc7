"""What the main window shows when its page fails to load, dies, hangs or is slow to come."""

import os
import re
import signal
import subprocess
import time
from contextlib import contextmanager
from pathlib import Path

import pytest

from conftest import wait_until
from helpers import APP, MAIN_TITLE, serve_at_root, wait_for_web_process

RECOVERED = "e2e/recovered.html"
ERROR_BLUE = "#2F62C9"  # the shell's own pages' button
THEME_BACKGROUND = "#F6F5F4"  # the default theme's window background


def artefact(x11, request, case):
    """A screenshot of the screen, kept beside the build (LEDGERKIT_EXE's folder's parent)."""
    folder = Path(os.environ["LEDGERKIT_EXE"]).resolve().parent.parent / "e2e-artefacts"
    folder.mkdir(parents=True, exist_ok=True)
    # Brackets of parametrized names would be read as a frame range by ImageMagick.
    return x11.screenshot(folder / re.sub(r"[^\w.-]", "_", f"{request.node.name}-{case}.png"))


def colours(path, geometry):
    """The colours (#RRGGBB) in the window's area of a screenshot, with their pixel counts."""
    x, y, width, height = geometry
    out = subprocess.run(["convert", str(path), "-crop", f"{width}x{height}+{x}+{y}", "+repage",
                          "-format", "%c", "histogram:info:-"], capture_output=True, text=True,
                         check=True).stdout
    return {m.group(2).upper(): int(m.group(1)) for m in re.finditer(r"(\d+):.*?(#[0-9A-Fa-f]{6})", out)}


def shows_own_page(x11, request, window, case):
    """Waits until the window shows one of the shell's own pages (its button's blue)."""
    def painted():
        return ERROR_BLUE in colours(artefact(x11, request, case), x11.geometry(window))
    wait_until(painted, 10, lambda: f"no page of the shell's own in {case}")


def bar_colour(x11, request, window, case):
    """The colour of a bar along the top of the window, or None over a white page."""
    x, y, width, _ = x11.geometry(window)
    seen = colours(artefact(x11, request, case), (x, y + 8, width, 24))
    top = max(seen, key=seen.get) if seen else None
    return top if top not in (None, "#FFFFFF") else None


def recovered(sandbox, since=0.0, timeout=10.0):
    """The report of recovered.html loaded after `since`, with the marker and the bridge working."""
    report = sandbox.wait_for_report(lambda r: r["body"].get("event") == "recovered" and r["time"] > since,
                                     timeout=timeout)
    assert report["body"]["marker"] and report["body"]["bridge"] == {"ok": True}
    return report


def warn_lines(shell):
    """The shell's own warnings (the update check's, say, left out)."""
    return [line for line in shell.log_text().splitlines() if "[ledgerkit_desktop][WARN]" in line]


def app_requests(sandbox, path="/"):
    return [r for r in sandbox.requests(APP) if r["method"] == "GET" and r["path"] == path]


@contextmanager
def rewritten(path, text):
    """Writes `text` into the (bind-mounted) file in place and puts the old text back after."""
    path = Path(path)
    old = path.read_bytes()
    path.write_text(text, encoding="utf-8")
    try:
        yield
    finally:
        path.write_bytes(old)


def hosts_without_app():
    text = Path("/etc/hosts").read_text(encoding="utf-8")
    return "".join(line for line in text.splitlines(keepends=True) if not re.search(rf"\s{re.escape(APP)}(\s|$)", line))


def test_an_empty_server_error_shows_the_error_page_retries_by_itself_and_on_request(shell, sandbox, x11, request):
    # The app sends the window on to an address whose path and query must stay out of the log.
    sandbox.script(f"{APP} GET /", {"status": 302, "headers": {"Location": "/books/2026?token=s3cr3t-t0k3n"}})
    sandbox.script(f"{APP} GET /books/2026", {"status": 500, "body": ""})
    shell.start()
    window = x11.wait_for_window(MAIN_TITLE, timeout=20)
    shell.wait_for_log("could not load https://app.ledgerkit.example (the service has a problem)")
    shows_own_page(x11, request, window, "server-error")

    # Retry (the page's focused button) asks again at once, before the first automatic retry.
    def asked():
        return len(app_requests(sandbox, "/books/2026"))
    before = asked()
    x11.key("Return", window=window)
    wait_until(lambda: asked() > before, 1.5, lambda: "Retry asked nothing")

    # Automatic retries go on; once the server answers, the app is back by itself.
    wait_until(lambda: asked() >= before + 2, 10, lambda: "no automatic retry")
    back = time.time()
    sandbox.script(f"{APP} GET /books/2026", {"file": RECOVERED})
    report = recovered(sandbox, timeout=20)
    assert time.time() - back < 17  # the longest wait by then is 16 s
    # Retries ask for the address that failed, not the start page.
    assert report["body"]["href"] == f"https://{APP}/books/2026?token=s3cr3t-t0k3n"
    warns = warn_lines(shell)
    assert len(warns) == 1, warns
    log = shell.log_text()
    assert "/books" not in log and "s3cr3t" not in log and "rec.tok.en1" not in log


def test_a_server_error_page_stays_while_the_app_is_retried_behind_it(shell, sandbox, x11, request):
    # A load balancer's page while the app is down.
    sandbox.script(f"{APP} GET /", {"status": 503, "body": "<p>Down for maintenance</p>"})
    shell.start()
    window = x11.wait_for_window(MAIN_TITLE, timeout=20)
    shell.wait_for_log("https://app.ledgerkit.example answered with an error page; keeping it and retrying")
    # Retries go on behind it (2 and 4 s), and the server's page is what the user sees.
    wait_until(lambda: len(app_requests(sandbox)) >= 3, 12, lambda: "no retries behind the page")
    assert ERROR_BLUE not in colours(artefact(x11, request, "kept"), x11.geometry(window))
    back = time.time()
    sandbox.script(f"{APP} GET /", {"file": RECOVERED})
    recovered(sandbox, since=back, timeout=20)
    assert time.time() - back < 17  # the longest wait by then is 16 s
    assert len(warn_lines(shell)) == 1, warn_lines(shell)


def test_an_unknown_name_offline_shows_the_page_and_the_network_coming_back_loads_the_app(
        shell, sandbox, x11, request):
    serve_at_root(sandbox, RECOVERED)
    subprocess.run(["ip", "route", "del", "default"], check=True)
    try:
        with rewritten("/etc/hosts", hosts_without_app()):
            shell.start()
            window = x11.wait_for_window(MAIN_TITLE, timeout=20)
            shell.wait_for_log("could not load https://app.ledgerkit.example (offline)")
            shows_own_page(x11, request, window, "offline")
            # Three automatic retries fail (2, 4 and 8 s); the next one is 16 s away.
            time.sleep(15)
    finally:
        subprocess.run(["ip", "route", "add", "default", "dev", "sbx0"], check=True)
    back = time.time()
    report = recovered(sandbox, timeout=20)
    assert report["time"] - back < 8, "the network's return did not start a retry"
    assert len(warn_lines(shell)) == 1


def test_route_changes_with_the_network_up_do_not_speed_up_the_retries(shell, sandbox, x11):
    sandbox.script(f"{APP} GET /", {"status": 500, "body": ""})
    shell.start()
    x11.wait_for_window(MAIN_TITLE, timeout=20)
    first = sandbox.wait_for_request(lambda r: r["host"] == APP and r["path"] == "/", timeout=20)["time"]
    shell.wait_for_log("could not load https://app.ledgerkit.example (the service has a problem)")
    # A VPN or a flapping link: routes come and go, the default route stays.
    try:
        for change in range(30):
            verb = "add" if change % 2 == 0 else "del"
            subprocess.run(["ip", "route", verb, "198.51.100.0/24", "dev", "sbx0"], check=True)
            time.sleep(0.5)
    finally:
        subprocess.run(["ip", "route", "del", "198.51.100.0/24", "dev", "sbx0"], capture_output=True)
    elapsed = time.time() - first
    # The schedule: 2, 4, 8, 16 s after each failure, plus a second of slack for each.
    allowed, waited = 1, 0.0
    for delay in (2, 4, 8, 16, 32):
        waited += delay
        if waited <= elapsed + 1:
            allowed += 1
    asked = len(app_requests(sandbox))
    print(f"{asked} requests in {elapsed:.1f} s, the schedule allows {allowed}")
    assert asked <= allowed


def test_an_untrusted_certificate_shows_a_page_that_cannot_be_bypassed(shell, sandbox, x11, request):
    bundle = Path("/etc/ssl/certs/ca-certificates.crt")
    ca = sandbox.ca_cert.read_text(encoding="utf-8").strip()
    serve_at_root(sandbox, RECOVERED)
    with rewritten(bundle, bundle.read_text(encoding="utf-8").replace(ca, "")):
        shell.start()
        window = x11.wait_for_window(MAIN_TITLE, timeout=20)
        shell.wait_for_log("could not load https://app.ledgerkit.example (the connection is not secure)")
        shows_own_page(x11, request, window, "insecure")
        x11.key("Return", window=window)
        time.sleep(3)
    assert not app_requests(sandbox)
    assert not sandbox.reports()
    assert len(warn_lines(shell)) == 1


def test_a_killed_content_process_comes_back_and_a_second_kill_shows_the_stopped_page(shell, sandbox, x11, request):
    serve_at_root(sandbox, RECOVERED)
    process = shell.start()
    window = x11.wait_for_window(MAIN_TITLE, timeout=20)
    recovered(sandbox, timeout=20)

    killed = time.time()
    os.kill(wait_for_web_process(process.pid), signal.SIGKILL)
    back = recovered(sandbox, since=killed)
    print(f"back {back['time'] - killed:.2f} s after the kill")
    shell.wait_for_log("the content process of https://app.ledgerkit.example crashed; reloading it")
    # A bar over the reloaded page says that unsaved text may be gone, until it is closed.
    width = x11.geometry(window)[2]
    wait_until(lambda: bar_colour(x11, request, window, "crash-bar"), 5, lambda: "no bar after the reload")
    x11.click(window, width - 22, 24)
    wait_until(lambda: not bar_colour(x11, request, window, "crash-bar-closed"), 5,
               lambda: "the bar stayed after its close button")

    again = time.time()
    os.kill(wait_for_web_process(process.pid), signal.SIGKILL)
    shell.wait_for_log("crashed again within a minute; showing the stopped page")
    shows_own_page(x11, request, window, "stopped")
    time.sleep(1)
    assert not [r for r in sandbox.reports() if r["time"] > again]

    reload = time.time()
    x11.key("Return", window=window)
    recovered(sandbox, since=reload)
    assert len(warn_lines(shell)) == 2


def test_a_hung_page_gets_the_notice_and_reload_recovers_it(shell, sandbox, x11, request):
    sandbox.script(f"{APP} GET /", [{"file": "e2e/hang.html"}, {"file": RECOVERED}])
    shell.start()
    window = x11.wait_for_window(MAIN_TITLE, timeout=20)
    hung = sandbox.wait_for_report(lambda r: r["body"].get("event") == "hanging", timeout=20)
    # A click and a key press that go unanswered, as a user's would.
    x11.click(window, 640, 400)
    x11.key("Tab", window=window)
    shell.wait_for_log("the page at https://app.ledgerkit.example stopped responding", timeout=10)
    assert time.time() - hung["time"] < 10
    artefact(x11, request, "notice")
    x11.key("alt+r", window=window)
    recovered(sandbox, since=hung["time"])
    assert not [line for line in warn_lines(shell) if "crashed" in line]


def test_a_slow_first_answer_shows_the_loading_state_until_the_page_comes(shell, sandbox, x11, request):
    sandbox.script(f"{APP} GET /", {"file": RECOVERED, "delay": 6})
    shell.start()
    window = x11.wait_for_window(MAIN_TITLE, timeout=20)

    def loading():
        seen = colours(artefact(x11, request, "loading"), x11.geometry(window))
        # The window's own background (the theme's) rather than a white or unpainted window.
        return seen and max(seen, key=seen.get) == THEME_BACKGROUND
    wait_until(loading, 5, lambda: "no loading state")
    recovered(sandbox, timeout=20)


def drag(x11, source, target, at):
    """Drags from the middle of the drag source to `at` in `target`, as a hand on a mouse does."""
    x11._run("xdotool", "mousemove", "--window", str(source), "100", "100", "mousedown", "1")
    for step in (110, 130, 160):
        x11._run("xdotool", "mousemove", "--window", str(source), str(step), str(step))
        time.sleep(0.1)
    x, y = at
    for dx in (-40, -20, 0):
        x11._run("xdotool", "mousemove", "--window", str(target), str(x + dx), str(y))
        time.sleep(0.3)
    x11._run("xdotool", "mouseup", "1")


@pytest.mark.parametrize("place", ["ordinary", "zone"])
def test_a_dropped_file_never_takes_the_window_away_from_the_app(shell, sandbox, x11, tmp_path, place):
    source_exe = Path(os.environ["LEDGERKIT_EXE"]).resolve().parent.parent / "tests" / "e2e-drag-source"
    invoice = tmp_path / "invoice.pdf"
    invoice.write_bytes(b"%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n")
    serve_at_root(sandbox, "e2e/drop.html")
    shell.start()
    window = x11.wait_for_window(MAIN_TITLE, timeout=20)
    page = sandbox.wait_for_report(lambda r: r["body"].get("event") == "here", timeout=20)["body"]["page"]
    source = subprocess.Popen([str(source_exe), str(invoice)], env=shell.env(), stdin=subprocess.DEVNULL)
    try:
        drag(x11, x11.wait_for_window("drag source"), window, (1000, 400) if place == "ordinary" else (300, 400))
        dropped = time.time()
        if place == "zone":
            report = sandbox.wait_for_report(lambda r: r["body"].get("event") == "dropped")["body"]
            print(f"the drop zone got types {report['types']}, files {report['files']}")
            assert report["page"] == page and "text/uri-list" in report["types"]
        wait_until(lambda: [r for r in sandbox.reports() if r["time"] > dropped + 1.5], 10,
                   lambda: "the page stopped reporting")
        later = [r["body"] for r in sandbox.reports() if r["time"] > dropped and r["body"].get("event") == "here"]
        assert later and all(r["page"] == page and r["href"] == f"https://{APP}/" for r in later)
    finally:
        source.terminate()
        source.wait(5)

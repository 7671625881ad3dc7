"""New windows: in-app popups, hand-offs to the desktop, and closing."""

import re

from conftest import wait_until
from helpers import MAIN_TITLE, start_on

EXPECTED_OPEN = [
    ("/e2e/popup-page.html?n=1", True),
    ("/e2e/popup-page.html?n=2", True),
    ("blob", True),
    ("about:blank", True),
    ("https://login.idporten.no/", True),
    ("https://a.b.idporten.no/", True),
    ("https://altinn.no/", True),
    ("https://tt02.altinn.no/", True),
    ("https://evilidporten.no/", False),
    ("https://idporten.no.evil.example/", False),
    ("https://xaltinn.no/path?secret=1#frag", False),
    ("http://app.ledgerkit.example/e2e/popup-page.html", False),
    ("https://app.ledgerkit.example:8443/e2e/popup-page.html", False),
    ("mailto:someone@example.org?subject=hello", False),
    ("tel:+4712345678", False),
    ("data:text/html,hello", False),
    ("file:///etc/hostname", False),
    ("javascript:void(0)", False),
]

HANDED_TO_DESKTOP = [
    "https://evilidporten.no/",
    "https://idporten.no.evil.example/",
    "https://xaltinn.no/path?secret=1#frag",
    "http://app.ledgerkit.example/e2e/popup-page.html",
    "https://app.ledgerkit.example:8443/e2e/popup-page.html",
    "mailto:someone@example.org?subject=hello",
    "tel:+4712345678",
]


# What the shell sets for the engine and the toolkit when the user has not.
SHELL_ENGINE_SETTINGS = ("WEBKIT_DISABLE_COMPOSITING_MODE", "WEBKIT_DISABLE_DMABUF_RENDERER",
                         "WEBKIT_DMABUF_RENDERER_DISABLE_GBM", "WEBKIT_WEB_RENDER_DEVICE_FILE",
                         "GTK_OVERLAY_SCROLLING", "LD_PRELOAD")


def messages(log):
    return [re.sub(r"^(\[[^]]*\]){4} ", "", line) for line in log.splitlines()]


def test_each_kind_of_address_opens_a_popup_goes_to_the_desktop_or_is_dropped(shell, sandbox, x11):
    sandbox.add_stand_in("xdg-open")
    # The user's own engine setting reaches the programs the shell starts; the shell's own do not.
    start_on(shell, sandbox, x11, "e2e/popups.html", env={"WEBKIT_DMABUF_RENDERER_DISABLE_GBM": "0"})
    opened = sandbox.wait_for_report(lambda r: r["body"].get("event") == "opened", timeout=20)["body"]
    assert [tuple(item) for item in opened["results"]] == EXPECTED_OPEN

    # Popups load the requested page and keep their opener; their titles follow the page.
    x11.wait_for_window("Popup page 1")
    x11.wait_for_window("Popup page 2")
    x11.wait_for_window("Blob popup")
    popups = wait_until(lambda: len(p := [r["body"] for r in sandbox.reports()
                                            if r["body"].get("event") == "popup"]) == 2 and p, 10,
                        lambda: f"popup reports: {sandbox.reports()}")
    assert sorted((p["n"], p["opener"]) for p in popups) == [("1", True), ("2", True)]

    calls = wait_until(lambda: len(c := sandbox.stand_in_calls("xdg-open")) == len(HANDED_TO_DESKTOP) and c, 10,
                       lambda: f"xdg-open calls: {sandbox.stand_in_calls('xdg-open')}")
    assert sorted(call[-1] for call in calls) == sorted(HANDED_TO_DESKTOP)
    for env in sandbox.stand_in_environments("xdg-open"):
        assert {name: env[name] for name in SHELL_ENGINE_SETTINGS if name in env} == {"WEBKIT_DMABUF_RENDERER_DISABLE_GBM": "0"}

    log = messages(shell.wait_for_log("opening tel:// in the system browser"))
    wanted = [
        "opening a popup for https://app.ledgerkit.example",
        "opening a popup for https://app.ledgerkit.example",
        "opening a popup for blob://",
        "opening a popup for about://",
        "opening a popup for https://login.idporten.no",
        "opening a popup for https://a.b.idporten.no",
        "opening a popup for https://altinn.no",
        "opening a popup for https://tt02.altinn.no",
        "opening https://evilidporten.no in the system browser",
        "opening https://idporten.no.evil.example in the system browser",
        "opening https://xaltinn.no in the system browser",
        "opening http://app.ledgerkit.example in the system browser",
        "opening https://app.ledgerkit.example in the system browser",
        "opening mailto:// in the system browser",
        "opening tel:// in the system browser",
    ]
    assert [m for m in log if m.startswith("opening")] == wanted
    # Paths, queries and fragments never reach the log; dropped schemes log nothing.
    assert not any(word in "\n".join(log) for word in ("secret", "frag", "hostname", "data:", "javascript"))


def test_a_failing_launcher_is_logged_and_nothing_else_happens(shell, sandbox, x11):
    sandbox.add_stand_in("xdg-open", exit_status=3)
    sandbox.script("app.ledgerkit.example GET /", {"body": "<script>window.open('https://other.example/')</script>",
                                                    "headers": {"Content-Type": "text/html"}})
    shell.start()
    x11.wait_for_window(MAIN_TITLE, timeout=20)
    log = shell.wait_for_log("could not open https://other.example in the system browser: ")
    assert "opening https://other.example in the system browser" in log
    assert len(x11.windows()) == 1


def test_popups_close_themselves_the_main_window_never_does(shell, sandbox, x11):
    _, main = start_on(shell, sandbox, x11, "e2e/closing.html")
    closed = sandbox.wait_for_report(lambda r: r["body"].get("event") == "closed", timeout=20)["body"]
    assert closed == {"event": "closed", "byClose": True, "byUrl": True, "renamed": False}
    x11.wait_for_window("Popup page renamed")
    still = sandbox.wait_for_report(lambda r: r["body"].get("event") == "main-still-here")["body"]
    assert still["href"] == "https://app.ledgerkit.example/"
    assert x11.find(MAIN_TITLE) == [main]
    assert sorted(title for _, title in x11.windows()) == [MAIN_TITLE, "Popup page renamed"]


def test_a_foreign_frame_opens_windows_only_with_a_click_while_the_app_needs_none(shell, sandbox, x11):
    sandbox.add_stand_in("xdg-open")
    _, main = start_on(shell, sandbox, x11, "e2e/gesture.html")
    app_popup = x11.wait_for_window("Popup page 3")
    assert sandbox.wait_for_report(lambda r: r["body"].get("event") == "app-open")["body"]["opened"]
    x11.close(app_popup)  # it would take the clicks below
    x11.wait_for_no_window("Popup page 3")

    timer = sandbox.wait_for_report(lambda r: r["body"].get("event") == "timer-open")["body"]
    # A hand-off returns no window either; what reached the desktop is checked below.
    assert timer["results"] == [False, False, False, False]
    assert x11.find("Popup page 7") == []

    x11.click(main, 300, 100)
    x11.close(x11.wait_for_window("Popup page 8"))
    x11.wait_for_no_window("Popup page 8")
    x11.click(main, 300, 300)
    calls = wait_until(lambda: any(c[-1] == "https://other.example/clicked" for c in sandbox.stand_in_calls("xdg-open")),
                       10, lambda: f"xdg-open calls: {sandbox.stand_in_calls('xdg-open')}")
    assert calls
    called = [c[-1] for c in sandbox.stand_in_calls("xdg-open")]
    assert "https://other.example/unasked" not in called
    assert "https://other.example/unasked-without-referer" not in called
    # mailto: never carries a Referer, so the page the window shows (the app) stands in.
    assert "mailto:unasked@other.example" in called

    log = messages(shell.log_text())
    refusals = [m for m in log if m.startswith("refused a window")]
    # Once per window and requester; a withheld Referer leaves the requester unknown.
    assert refusals == ["refused a window that https://other.example asked for without a user action",
                        "refused a window that a page asked for without a user action"]

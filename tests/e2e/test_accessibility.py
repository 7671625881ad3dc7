"""The shell's own controls as a screen reader and a keyboard user meet them: names and roles
on the accessibility bus, the events that announce changes, and what the keyboard reaches.
Each runs for a Norwegian and an English user."""

import os
import re
import signal
from pathlib import Path

import pytest

from atspi import ACCESSIBLE_ENV, name_of, role_of, states_of
from conftest import wait_until
from helpers import APP, MAIN_TITLE, start_on, wait_for_web_process

RECOVERED = "e2e/recovered.html"

NORWEGIAN = {
    "env": {"LANG": "nb_NO.UTF-8"},
    "find": "Søk på siden", "previous": "Forrige treff", "next": "Neste treff", "close": "Lukk søk",
    "position": "{} av {}",
    "unresponsive": "Ledgerkit svarer ikke.", "wait": "Vent", "reload": "Last inn på nytt",
    "connecting": "Kobler til …", "update": "Ny versjon av Ledgerkit",
    "crashed": "Ledgerkit ble lastet inn på nytt etter en feil. Tekst som ikke var lagret, kan ha gått tapt.",
    "crash_close": "Lukk",
    "server_error": "Ledgerkit har et problem", "retry": "Prøv igjen",
}
ENGLISH = {
    "env": {"LANG": "en_US.UTF-8"},
    "find": "Find in page", "previous": "Previous match", "next": "Next match", "close": "Close search",
    "position": "{} of {}",
    "unresponsive": "Ledgerkit is not responding.", "wait": "Wait", "reload": "Reload",
    "connecting": "Connecting …", "update": "Ledgerkit update available",
    "crashed": "Ledgerkit was reloaded after an error. Text that was not saved may have been lost.",
    "crash_close": "Close",
    "server_error": "Ledgerkit has a problem", "retry": "Retry",
}
USERS = pytest.mark.parametrize("words", [NORWEGIAN, ENGLISH], ids=["nb", "en"])


def artefact(x11, request, case):
    """A screenshot of the screen, kept beside the build (LEDGERKIT_EXE's folder's parent)."""
    folder = Path(os.environ["LEDGERKIT_EXE"]).resolve().parent.parent / "e2e-artefacts"
    folder.mkdir(parents=True, exist_ok=True)
    # Brackets in a file name are a frame selection to ImageMagick.
    return x11.screenshot(folder / (re.sub(r"[^\w.-]+", "_", f"{request.node.name}-{case}") + ".png"))


def start(shell, x11, sandbox, atspi, page, words):
    process, window = start_on(shell, sandbox, x11, page, env=dict(ACCESSIBLE_ENV, **words["env"]))
    app = atspi.application(process.pid)
    frame = atspi.wait_for(app, role="frame", name=MAIN_TITLE)
    return app, frame, window


def announced(atspi, text, after, timeout=10.0):
    return atspi.wait_for_event("object:announcement", lambda e: e.data == text, after=after, timeout=timeout)


def wait_for_focus(atspi, root, role, name, timeout=10.0):
    return wait_until(lambda: (atspi.pump(), (f := atspi.focused(root)) is not None
                               and role_of(f) == role and name_of(f) == name)[1], timeout,
                      lambda: f"the focus is on {role_of(atspi.focused(root))} {name_of(atspi.focused(root))!r},"
                      f" not {role} {name!r}")


def wait_for_page_focus(atspi, after):
    """Waits until the last thing to get the focus since `after` is the web view (or the page
    inside it). The web view's own object does not keep the focused state it announces."""
    def on_page():
        source = atspi.last_focus(after)
        return source is not None and (role_of(source) == "document web"
                                       or bool(atspi.find_all(source, role="document web")))
    wait_until(on_page, 10, lambda: f"the focus went last to {role_of(atspi.last_focus(after))} "
               f"{name_of(atspi.last_focus(after))!r}")


@USERS
def test_the_application_is_named_and_the_page_has_the_focus_at_start(shell, sandbox, x11, atspi, words,
                                                                       window_manager):
    # The window manager gives the new window the keyboard, as a desktop does.
    app, frame, _ = start(shell, x11, sandbox, atspi, "/e2e/keys.html", words)
    assert name_of(app) == "Ledgerkit"

    wait_for_page_focus(atspi, 0)


@USERS
def test_the_find_bar_names_its_buttons_and_announces_where_it_is(shell, sandbox, x11, atspi, words, request):
    _, frame, window = start(shell, x11, sandbox, atspi, "/e2e/keys.html", words)
    x11.key("ctrl+f", window=window)
    wait_for_focus(atspi, frame, "text", words["find"])
    for name in ("previous", "next", "close"):
        atspi.wait_for(frame, role="push button", name=words[name])
    # Every button in sight has a name of words, none an icon's name or none at all.
    shown = atspi.find_all(frame, role="push button", where=lambda b: "showing" in states_of(b))
    assert sorted(name_of(b) for b in shown) == sorted(words[n] for n in ("previous", "next", "close"))

    # The position follows the moves, round both ends, and each change is announced.
    position = words["position"]
    mark = atspi.mark()
    x11.type("apple")
    announced(atspi, position.format(1, 3), mark)
    count = atspi.wait_for(frame, role="status bar")
    for key, where in [("Return", 2), ("Return", 3), ("Return", 1), ("ctrl+shift+g", 3), ("shift+F3", 2)]:
        mark = atspi.mark()
        x11.key(key)
        announced(atspi, position.format(where, 3), mark)
        assert count.get_text(0, -1) == position.format(where, 3)
    artefact(x11, request, "find-bar")

    # Tab reaches the buttons in the order they stand; the close button closes the bar and the
    # page has the keys again.
    for name in ("previous", "next", "close"):
        x11.key("Tab")
        wait_for_focus(atspi, frame, "push button", words[name])
    mark = atspi.mark()
    x11.key("space")
    wait_for_page_focus(atspi, mark)
    wait_until(lambda: (atspi.pump(), not [e for e in atspi.find_all(frame, role="text", name=words["find"])
                                           if "showing" in states_of(e)])[1],
               10, lambda: f"the find bar is still in sight:\n{atspi.describe(frame)}")


@USERS
def test_the_unresponsive_page_bar_is_an_alert_that_takes_the_keyboard(shell, sandbox, x11, atspi, words, request):
    sandbox.script(f"{APP} GET /", [{"file": "e2e/hang.html"}, {"file": RECOVERED}])
    process = shell.start(env=dict(ACCESSIBLE_ENV, **words["env"]))
    window = x11.wait_for_window(MAIN_TITLE, timeout=20)
    frame = atspi.wait_for(atspi.application(process.pid), role="frame", name=MAIN_TITLE)
    mark = atspi.mark()
    hung = sandbox.wait_for_report(lambda r: r["body"].get("event") == "hanging", timeout=20)
    # A click and a key press that go unanswered, as a user's would.
    x11.click(window, 640, 400)
    x11.key("Tab", window=window)

    announced(atspi, words["unresponsive"], mark, timeout=15)
    bar = atspi.wait_for(frame, role="alert", name=words["unresponsive"])
    atspi.wait_for_states(bar, {"showing"})
    wait_for_focus(atspi, frame, "push button", words["wait"])
    # The buttons stand in the tree in the order they stand on the screen.
    buttons = atspi.find_all(bar, role="push button", where=lambda b: name_of(b) in (words["wait"], words["reload"]))
    assert [name_of(b) for b in buttons] == [words["wait"], words["reload"]]
    lefts = [b.get_extents(0).x for b in buttons]  # 0: screen coordinates
    assert lefts == sorted(lefts), lefts
    artefact(x11, request, "unresponsive-bar")

    # Back in the frozen page, F6 brings the keyboard to the bar again.
    x11.click(window, 640, 400)
    wait_until(lambda: (atspi.pump(), name_of(atspi.focused(frame)) != words["wait"])[1], 10,
               lambda: "the click left the focus on the bar")
    x11.key("F6")
    wait_for_focus(atspi, frame, "push button", words["wait"])

    # Tab goes on to Reload, and Return reloads the page.
    x11.key("Tab")
    wait_for_focus(atspi, frame, "push button", words["reload"])
    x11.key("Return")
    sandbox.wait_for_report(lambda r: r["body"].get("event") == "recovered" and r["time"] > hung["time"])


@USERS
def test_the_bar_after_a_crash_is_announced_and_its_close_button_named(shell, sandbox, x11, atspi, words):
    sandbox.script(f"{APP} GET /", {"file": RECOVERED})
    process = shell.start(env=dict(ACCESSIBLE_ENV, **words["env"]))
    frame = atspi.wait_for(atspi.application(process.pid), role="frame", name=MAIN_TITLE)
    sandbox.wait_for_report(lambda r: r["body"].get("event") == "recovered", timeout=20)
    mark = atspi.mark()
    os.kill(wait_for_web_process(process.pid), signal.SIGKILL)
    announced(atspi, words["crashed"], mark, timeout=15)
    bar = atspi.wait_for(frame, name=words["crashed"], where=lambda a: role_of(a) != "label")
    close = atspi.wait_for(bar, role="push button", name=words["crash_close"])
    close.do_action(0)
    wait_until(lambda: (atspi.pump(), "showing" not in states_of(bar))[1], 10,
               lambda: f"the bar still shows: {sorted(states_of(bar))}")


@USERS
def test_the_connecting_state_is_announced(shell, sandbox, x11, atspi, words):
    sandbox.script(f"{APP} GET /", {"file": RECOVERED, "delay": 6})
    mark = atspi.mark()
    process = shell.start(env=dict(ACCESSIBLE_ENV, **words["env"]))
    x11.wait_for_window(MAIN_TITLE, timeout=20)
    event = announced(atspi, words["connecting"], mark, timeout=5)
    assert event.source_role is not None
    frame = atspi.wait_for(atspi.application(process.pid), role="frame", name=MAIN_TITLE)
    atspi.wait_for(frame, role="label", name=words["connecting"])


@USERS
def test_the_update_prompt_is_announced_by_its_title(testkey_shell, sandbox, x11, atspi, words):
    sandbox.script("releases.ledgerkit.example GET /desktop/stable/latest.json",
                   {"json": {"version": "v99.0.0", "url": "https://releases.ledgerkit.example/pkg/none",
                             "signature": "none"}})
    process, _ = start_on(testkey_shell, sandbox, x11, "e2e/ticker.html", env=dict(ACCESSIBLE_ENV, **words["env"]))
    app = atspi.application(process.pid)
    dialog = atspi.wait_for(app, role="alert", name=words["update"], timeout=20)
    assert name_of(dialog) == words["update"]


@USERS
def test_the_error_page_has_its_button_focused_with_a_ring_in_sight(shell, sandbox, x11, atspi, words, window_manager,
                                                             request):
    sandbox.script(f"{APP} GET /", {"status": 500, "body": ""})
    mark = atspi.mark()
    process = shell.start(env=dict(ACCESSIBLE_ENV, **words["env"]))
    x11.wait_for_window(MAIN_TITLE, timeout=20)
    frame = atspi.wait_for(atspi.application(process.pid), role="frame", name=MAIN_TITLE)
    atspi.wait_for(frame, role="heading", name=words["server_error"], timeout=20)

    def on_retry():
        source = atspi.last_focus(mark)
        return source is not None and role_of(source) == "push button" and name_of(source) == words["retry"]
    wait_until(on_retry, 10, lambda: f"the focus went last to {role_of(atspi.last_focus(mark))} "
               f"{name_of(atspi.last_focus(mark))!r}")
    # The focus ring, for the eye (its contrast is checked where the page is made).
    artefact(x11, request, "focus-ring")

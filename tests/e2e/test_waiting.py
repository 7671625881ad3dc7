"""Never silent while waiting: the connecting state a screen reader can read as busy, and the
error page as soon as the engine knows the service refuses."""

import re
import time
from pathlib import Path

import pytest

from atspi import ACCESSIBLE_ENV, states_of
from helpers import APP, MAIN_TITLE
from test_recovery import RECOVERED, artefact, recovered, rewritten, shows_own_page

USERS = {
    "english": ({"LANGUAGE": "en_GB"}, "Connecting …"),
    "norwegian": ({"LANGUAGE": "nb_NO:en", "LANG": "nb_NO.UTF-8"}, "Kobler til …"),
}


@pytest.mark.parametrize("user", USERS)
def test_a_held_first_byte_shows_a_busy_connecting_state(shell, sandbox, x11, atspi, request, user):
    env, label = USERS[user]
    sandbox.script(f"{APP} GET /", {"file": RECOVERED, "delay": 6})
    process = shell.start(env={**ACCESSIBLE_ENV, **env})
    app = atspi.application(process.pid)
    held = sandbox.wait_for_request(lambda r: r["host"] == APP and r["path"] == "/", timeout=20)
    busy = atspi.wait_for(app, role="status bar", name=label, where=lambda a: "busy" in states_of(a))
    waited = time.time() - held["time"]
    assert waited < 1.5, f"connecting shown {waited:.2f} s after the request"
    # The window says so too, and both are told as it happens, not only there to be found.
    frame = atspi.wait_for(app, role="frame", name=MAIN_TITLE)
    assert "busy" in states_of(frame)
    for source in (label, MAIN_TITLE):
        atspi.wait_for_event("object:state-changed:busy", where=lambda e: e.detail1 == 1 and e.source_name == source)
    artefact(x11, request, "connecting")
    # The page comes: the state goes, and says it is no longer busy.
    mark = atspi.mark()
    recovered(sandbox, timeout=20)
    for source in (label, MAIN_TITLE):
        atspi.wait_for_event("object:state-changed:busy", after=mark,
                             where=lambda e: e.detail1 == 0 and e.source_name == source)
    assert "busy" not in states_of(busy) | states_of(frame)


def hosts_refusing_app():
    """The hosts file with the app on a loopback address where nothing listens."""
    text = Path("/etc/hosts").read_text(encoding="utf-8")
    return re.sub(rf"^\S+(\s+{re.escape(APP)}(\s|$))", r"127.0.0.77\1", text, flags=re.M)


def test_a_refused_connection_shows_the_error_page_within_a_second(shell, sandbox, x11, request):
    with rewritten("/etc/hosts", hosts_refusing_app()):
        shell.start()
        window = x11.wait_for_window(MAIN_TITLE, timeout=20)
        shown = time.monotonic()
        shell.wait_for_log("could not load https://app.ledgerkit.example (the service cannot be reached)")
        waited = time.monotonic() - shown
        assert waited < 1.0, f"the error page came {waited:.2f} s after the window"
        shows_own_page(x11, request, window, "refused")

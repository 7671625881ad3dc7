"""The update download's progress inside the main window: an accessible progress bar beside
the title's percentage, gone when the download ends."""

import os

import pytest

from atspi import ACCESSIBLE_ENV
from conftest import wait_until
from test_recovery import artefact
from test_update_cycle import altered, releases, start  # noqa: F401 (releases is a fixture)

USERS = {
    "english": ({"LANGUAGE": "en_GB"}, "Ledgerkit update available", "Downloading update"),
    "norwegian": ({"LANGUAGE": "nb_NO:en", "LANG": "nb_NO.UTF-8"}, "Ny versjon av Ledgerkit",
                  "Laster ned oppdatering"),
}


@pytest.mark.parametrize("user", USERS)
def test_a_slow_download_shows_an_accessible_progress_bar_until_it_ends(
        testkey_shell, sandbox, x11, atspi, releases, request, user):
    env, prompt, name = USERS[user]
    process, _ = start(testkey_shell, sandbox, x11, env={**ACCESSIBLE_ENV, **env})
    app = atspi.application(process.pid)
    size = 4_000_000
    package = os.urandom(size)
    # The server pauses after 30 % and 60 % of the bytes; the signature does not match.
    url, signature = releases.package("0.3.0.AppImage", package, version="0.3.0",
                                      signed_content=altered(package),
                                      pieces=[size * 3 // 10, size * 3 // 10], piece_delay=2)
    releases.offer("0.3.0", url, signature)
    dialog = x11.wait_for_window(prompt, timeout=15)
    x11.key("shift+Tab", "Return", window=dialog)

    bar = atspi.wait_for(app, role="progress bar", name=name, timeout=15)

    def value():
        atspi.pump()
        return round(bar.get_current_value() * 100)
    # It stands at each pause, as the title does.
    for percent in (30, 60):
        wait_until(lambda: value() == percent, 10, lambda: f"the bar shows {value()} %, not {percent} %")
    artefact(x11, request, "progress")
    # The download ended (and its package failed the check): the bar is gone.
    testkey_shell.wait_for_log("update check failed: The signature verification failed")

    def gone():
        atspi.pump()
        return not atspi.find_all(app, role="progress bar")
    wait_until(gone, 10, lambda: f"a progress bar is left:\n{atspi.describe(app)}")

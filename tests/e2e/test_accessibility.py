"""The shell's own controls as a screen reader and a keyboard user meet them: names and roles
on the accessibility bus, the events that announce changes, and what the keyboard reaches."""

from atspi import ACCESSIBLE_ENV
from helpers import MAIN_TITLE, start_on


def test_the_main_window_is_on_the_accessibility_bus(shell, sandbox, x11, atspi):
    process, _ = start_on(shell, sandbox, x11, "/e2e/keys.html", env=ACCESSIBLE_ENV)
    app = atspi.application(process.pid)
    atspi.wait_for(app, role="frame", name=MAIN_TITLE)

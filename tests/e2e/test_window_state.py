"""Windows come back where the user left them, from ".window-state.json"."""

import errno
import json
import os
import signal
import subprocess
import time

import pytest

from conftest import wait_until
from helpers import APP, MAIN_TITLE, start_on

FIELDS = ["width", "height", "x", "y", "prev_x", "prev_y", "maximized", "visible", "decorated", "fullscreen"]

pytestmark = pytest.mark.usefixtures("window_manager")


def state_file(sandbox):
    return sandbox.config_home / "com.ledgerkit.desktop" / ".window-state.json"


def read_state(sandbox):
    """The file's table; its text must be exactly what a two-space JSON writer makes."""
    text = state_file(sandbox).read_text(encoding="utf-8")
    table = json.loads(text)
    assert text == json.dumps(table, indent=2)
    for record in table.values():
        assert list(record) == FIELDS
    return table


def write_state(sandbox, content):
    """`content`: the table, the file's text, or a callable that makes the file at a path."""
    path = state_file(sandbox)
    path.parent.mkdir(parents=True, exist_ok=True)
    if callable(content):
        return content(path)
    path.write_text(content if isinstance(content, str) else json.dumps(content, indent=2), encoding="utf-8")


def record(width, height, x, y, prev_x=None, prev_y=None, maximized=False, fullscreen=False):
    return {"width": width, "height": height, "x": x, "y": y,
            "prev_x": x if prev_x is None else prev_x, "prev_y": y if prev_y is None else prev_y,
            "maximized": maximized, "visible": True, "decorated": True, "fullscreen": fullscreen}


def frame(x11, window_manager, window):
    """(x, y, width, height): the frame's top-left corner and the size inside it."""
    x, y, width, height = x11.geometry(window)
    left, _, top, _ = window_manager.frame_extents(window)
    return x - left, y - top, width, height


def wait_for_frame(x11, window_manager, window, expected):
    wait_until(lambda: frame(x11, window_manager, window) == expected, 10,
               lambda: f"frame {frame(x11, window_manager, window)}, expected {expected}")


def close_and_wait(x11, process, window):
    x11.close(window)
    assert process.wait(timeout=10) == 0


# A page that reports each click: a click reported means the shell has handled every window
# event before it (X events reach it in order), so it has seen a move the test just made.
CLICKS = ("<!doctype html><title>clicks</title><script src='/report.js'></script>"
          "<body style='margin:0;height:100vh'><script>reportReady();"
          "document.addEventListener('click', () => report({event: 'click'}));</script>")


def start_clickable(shell, sandbox, x11):
    sandbox.script(f"{APP} GET /", {"body": CLICKS, "headers": {"Content-Type": "text/html"}})
    ready = len([r for r in sandbox.reports() if r["body"].get("event") == "ready"])
    process = shell.start()
    window = x11.wait_for_window(MAIN_TITLE, timeout=20)
    wait_until(lambda: len([r for r in sandbox.reports() if r["body"].get("event") == "ready"]) > ready, 20,
               lambda: f"the page did not load: {sandbox.reports()}")
    return process, window


def seen_by_shell(sandbox, x11, window):
    clicks = lambda: len([r for r in sandbox.reports() if r["body"].get("event") == "click"])
    before = clicks()
    x11.click(window, 40, 40)
    wait_until(lambda: clicks() > before, 10, lambda: f"no click report: {sandbox.reports()}")


def assert_centred(x11, window_manager, window, size):
    x, y, width, height = x11.geometry(window)
    assert (width, height) == size
    left, right, top, bottom = window_manager.frame_extents(window)
    screen_width, screen_height = x11.screen_size()
    # Centred within what the frame adds.
    assert abs(2 * x + width - screen_width) <= 2 * (left + right)
    assert abs(2 * y + height - screen_height) <= 2 * (top + bottom)


def test_the_main_window_comes_back_at_its_last_size_and_place(shell, sandbox, x11, window_manager):
    first, window = start_on(shell, sandbox, x11, "e2e/close.html")
    assert_centred(x11, window_manager, window, (1280, 832))
    window_manager.move_resize(window, 150, 90, 1000, 700)
    wait_for_frame(x11, window_manager, window, (150, 90, 1000, 700))
    close_and_wait(x11, first, window)
    assert read_state(sandbox) == {"main": record(1000, 700, 150, 90, prev_x=320, prev_y=124)}

    _, window = start_on(shell, sandbox, x11, "e2e/close.html")
    wait_for_frame(x11, window_manager, window, (150, 90, 1000, 700))
    assert window_manager.state(window) == set()


@pytest.mark.parametrize("atoms, seen", [(("maximized_vert", "maximized_horz"), {"MAXIMIZED_VERT", "MAXIMIZED_HORZ"}),
                                         (("fullscreen",), {"FULLSCREEN"})])
def test_maximized_or_full_screen_comes_back_so_and_leaves_it_for_the_remembered_place(
        shell, sandbox, x11, window_manager, atoms, seen):
    first, window = start_clickable(shell, sandbox, x11)
    window_manager.move_resize(window, 200, 100, 1280, 832)
    wait_for_frame(x11, window_manager, window, (200, 100, 1280, 832))
    seen_by_shell(sandbox, x11, window)
    # Minimized and back first: openbox then moves a maximized window twice.
    window_manager.minimize(window)
    x11._run("xdotool", "windowactivate", str(window))
    wait_until(lambda: "HIDDEN" not in window_manager.state(window), 10, lambda: window_manager.state(window))
    seen_by_shell(sandbox, x11, window)
    window_manager.set_state(window, "add", *atoms)
    wait_until(lambda: window_manager.state(window) >= seen, 10, lambda: window_manager.state(window))
    close_and_wait(x11, first, window)
    saved = read_state(sandbox)["main"]
    assert (saved["width"], saved["height"], saved["prev_x"], saved["prev_y"]) == (1280, 832, 200, 100)
    assert (saved["maximized"], saved["fullscreen"]) == ("maximized_vert" in atoms, "fullscreen" in atoms)

    _, window = start_on(shell, sandbox, x11, "e2e/close.html")
    wait_until(lambda: window_manager.state(window) >= seen, 10, lambda: window_manager.state(window))
    window_manager.set_state(window, "remove", *atoms)
    wait_for_frame(x11, window_manager, window, (200, 100, 1280, 832))


def test_a_place_on_no_monitor_is_left_to_the_desktop_while_the_size_is_kept(shell, sandbox, x11, window_manager):
    write_state(sandbox, {"main": record(1000, 700, 5000, 3000)})
    _, window = start_on(shell, sandbox, x11, "e2e/close.html")
    assert_centred(x11, window_manager, window, (1000, 700))


@pytest.mark.parametrize("size", [(32767, 32767), (8192, 8192), (100, 50)])
def test_a_remembered_size_is_kept_within_the_work_area_and_the_minimum(shell, sandbox, x11, window_manager, size):
    # Without a window manager nothing else cuts the request down: the display server would
    # back the window with gigabytes.
    window_manager.stop()
    write_state(sandbox, {"main": record(*size, 0, 0)})
    started = time.monotonic()
    process, window = start_on(shell, sandbox, x11, "e2e/close.html")
    print(f"the main window came {time.monotonic() - started:.2f} s after the start")
    _, _, width, height = x11.geometry(window)
    screen_width, screen_height = x11.screen_size()
    assert 900 <= width <= screen_width and 600 <= height <= screen_height, (width, height)
    close_and_wait(x11, process, window)
    saved = read_state(sandbox)["main"]
    assert (saved["width"], saved["height"]) == (width, height)


@pytest.mark.parametrize("content, reason", [
    ("{\"main\": {\"width\": 1280,", "invalid JSON at byte 25"),
    ("[]", "invalid type: array, expected an object"),
    ({"main": record(1280, 832, 10, 10) | {"width": "1280"}},
     "`width` of a window's record: invalid type: string, expected an unsigned 32-bit integer"),
    ({"main": record(1280, 832, 10, 10) | {"visible": "yes"}},
     "`visible` of a window's record: invalid type: string, expected a boolean"),
    ({"main": record(100000, 832, 10, 10)}, "`width` of a window's record: 100000 is larger than any window"),
    ({"main": record(1280, 4294967296, 10, 10)}, "`height` of a window's record: 4294967296 out of range, expected an unsigned 32-bit integer"),
    # Not waited on nor read: a FIFO nobody writes would hold the start before any window.
    (os.mkfifo, "the file is not a regular file"),
    (lambda path: open(path, "wb").truncate(256 << 20), "the file is larger than 64 KiB"),  # sparse
])
def test_a_damaged_file_is_ignored_said_once_and_replaced_at_exit(shell, sandbox, x11, window_manager, content, reason):
    write_state(sandbox, content)
    started = time.monotonic()
    process, window = start_on(shell, sandbox, x11, "e2e/close.html")
    print(f"the main window came {time.monotonic() - started:.2f} s after the start")
    assert_centred(x11, window_manager, window, (1280, 832))
    log = shell.wait_for_log("ignored the saved window state")
    lines = [line for line in log.splitlines() if "window state" in line]
    assert len(lines) == 1
    assert lines[0].endswith(f"[ledgerkit_desktop][WARN] ignored the saved window state: {reason}"), lines[0]
    x, y, _, _ = frame(x11, window_manager, window)
    close_and_wait(x11, process, window)
    saved = read_state(sandbox)
    assert list(saved) == ["main"]
    assert saved["main"] | {"prev_x": 0, "prev_y": 0} == record(1280, 832, x, y, 0, 0)


def test_a_popup_reopened_under_its_label_takes_its_remembered_geometry(shell, sandbox, x11, window_manager):
    sandbox.script(f"{APP} GET /", {"body": "<title>opener</title><script>window.open('/e2e/popup-page.html?n=1')</script>",
                                    "headers": {"Content-Type": "text/html"}})
    first = shell.start()
    main = x11.wait_for_window(MAIN_TITLE, timeout=20)
    popup = x11.wait_for_window("Popup page 1", timeout=20)
    assert x11.geometry(popup)[2:] == (900, 760)
    window_manager.move_resize(popup, 300, 200, 700, 500)
    wait_for_frame(x11, window_manager, popup, (300, 200, 700, 500))
    x11.close(popup)
    x11.wait_for_no_window("Popup page 1")
    close_and_wait(x11, first, main)
    saved = read_state(sandbox)
    assert sorted(saved) == ["main", "popup-0"]
    assert {k: saved["popup-0"][k] for k in ("width", "height", "x", "y")} == {"width": 700, "height": 500, "x": 300, "y": 200}

    shell.start()
    x11.wait_for_window(MAIN_TITLE, timeout=20)
    popup = x11.wait_for_window("Popup page 1", timeout=20)
    wait_for_frame(x11, window_manager, popup, (300, 200, 700, 500))


def test_sigterm_from_the_session_saves_every_open_window(shell, sandbox, x11, window_manager):
    process, window = start_clickable(shell, sandbox, x11)
    window_manager.move_resize(window, 250, 150, 1100, 750)
    wait_for_frame(x11, window_manager, window, (250, 150, 1100, 750))
    # A signal does not queue behind the window's events.
    seen_by_shell(sandbox, x11, window)
    process.send_signal(signal.SIGTERM)
    assert process.wait(timeout=10) == 0
    assert read_state(sandbox) == {"main": record(1100, 750, 250, 150, prev_x=320, prev_y=124)}


@pytest.fixture
def full_config_dir(sandbox):
    """The program's configuration directory on a small file system that is full."""
    directory = state_file(sandbox).parent
    directory.mkdir(parents=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(directory)], check=True)
    yield directory
    subprocess.run(["umount", str(directory)], check=True)


def test_a_save_that_cannot_be_written_leaves_the_previous_file_whole(shell, sandbox, x11, window_manager, full_config_dir):
    before = {"main": record(1000, 700, 150, 90)}
    write_state(sandbox, before)
    old_text = state_file(sandbox).read_text()
    filler = os.open(full_config_dir / "filler", os.O_WRONLY | os.O_CREAT)
    try:
        while os.write(filler, b"\0" * 4096):
            pass
    except OSError as error:
        assert error.errno == errno.ENOSPC
    finally:
        os.close(filler)
    process, window = start_on(shell, sandbox, x11, "e2e/close.html")
    wait_for_frame(x11, window_manager, window, (150, 90, 1000, 700))
    window_manager.move_resize(window, 250, 150, 1100, 750)
    wait_for_frame(x11, window_manager, window, (250, 150, 1100, 750))
    close_and_wait(x11, process, window)
    assert state_file(sandbox).read_text() == old_text
    assert sorted(p.name for p in full_config_dir.iterdir()) == [".window-state.json", "filler"]
    assert "[WARN] could not save the window state: could not write the file: No space left on device" in shell.log_text()

"""The keys of every window, acted on only when the page leaves them unhandled, and printing."""

import json
import time
from pathlib import Path

from conftest import wait_until
from helpers import APP, MAIN_TITLE, start_on

PAGE = "e2e/keys.html"


def events(sandbox, name):
    # A report cut off by the program ending (Ctrl+Q while a key's report is in flight) arrives
    # as text, not an object.
    return [r["body"] for r in sandbox.reports()
            if isinstance(r["body"], dict) and r["body"].get("event") == name]


def wait_for_events(sandbox, name, count, timeout=10):
    return wait_until(lambda: len(e := events(sandbox, name)) >= count and e, timeout,
                      lambda: f"{count} {name!r} reports expected among {sandbox.reports()}")


def start_keys(shell, sandbox, x11, page=PAGE, env=None):
    process, window = start_on(shell, sandbox, x11, page, env=env)
    ready = wait_for_events(sandbox, "ready", 1, timeout=20)[0]
    return process, window, ready


def press_and_wait_for_size(sandbox, x11, window, key, changed):
    """Presses `key` and waits until a size the page reports after it satisfies
    `changed(width, height)`; returns that size. The reports of one resize animation arrive in
    any order, so every new one counts, not only the last to arrive."""
    before = len(events(sandbox, "resize"))
    x11.key(key, window=window)

    def sizes():
        return [(r["width"], r["height"]) for r in events(sandbox, "resize")[before:]]
    return wait_until(lambda: next((size for size in sizes() if changed(*size)), None), 10,
                      lambda: f"after {key}: sizes {sizes()}")


def header(request, name):
    return next((value for key, value in request["headers"] if key.lower() == name.lower()), "")


def test_reload_keys_reload_and_the_hard_one_bypasses_the_cache(shell, sandbox, x11):
    _, window, _ = start_keys(shell, sandbox, x11)
    for count, key in enumerate(["ctrl+r", "F5", "ctrl+shift+r"], start=2):
        x11.key(key, window=window)
        wait_for_events(sandbox, "ready", count)
    loads = [r for r in sandbox.requests(APP) if r["method"] == "GET" and r["path"] == "/"]
    assert len(loads) == 4
    revalidating = [f"{header(r, 'Cache-Control')} {header(r, 'Pragma')}" for r in loads[1:]]
    assert "no-cache" not in revalidating[0] and "no-cache" not in revalidating[1]
    assert "no-cache" in revalidating[2]


def test_zoom_steps_and_the_main_window_zoom_survives_ctrl_q(shell, sandbox, x11):
    process, window, ready = start_keys(shell, sandbox, x11)
    width = ready["width"]
    steps = [("ctrl+plus", lambda w, h: w < width), ("ctrl+0", lambda w, h: w == width),
             ("ctrl+minus", lambda w, h: w > width), ("ctrl+plus", lambda w, h: w == width),
             ("ctrl+plus", lambda w, h: w < width)]
    for key, changed in steps:
        zoomed_width, _ = press_and_wait_for_size(sandbox, x11, window, key, changed)
    assert abs(zoomed_width - width / 1.1) <= 1

    # Ctrl+Q ends the program through its exit hooks: the window state is written, with the
    # zoom beside the main window's geometry.
    x11.key("ctrl+q", window=window)
    assert process.wait(timeout=10) == 0
    state = json.loads((sandbox.config_home / "com.ledgerkit.desktop" / ".window-state.json").read_text())
    assert state["main"]["zoom"] == 1.1

    start_keys(shell, sandbox, x11)
    assert wait_for_events(sandbox, "ready", 2, timeout=20)[1]["width"] == zoomed_width


def test_find_bar_walks_the_matches_and_escape_closes_it(shell, sandbox, x11):
    _, window, ready = start_keys(shell, sandbox, x11)
    height = ready["height"]
    press_and_wait_for_size(sandbox, x11, window, "ctrl+f", lambda w, h: h < height)
    x11.type("apple")
    first = wait_until(lambda: next((s for s in events(sandbox, "selection") if s["text"].lower() == "apple"), None),
                       10, lambda: f"selections: {events(sandbox, 'selection')}")
    assert first["id"] == "a1"
    seen = len(events(sandbox, "selection"))
    # Enter goes to the next match, round to the first again; Ctrl+Shift+G goes back.
    for key in ["Return", "Return", "Return", "ctrl+shift+g"]:
        x11.key(key)
        seen += 1
        wait_for_events(sandbox, "selection", seen)
    assert [s["id"] for s in events(sandbox, "selection")[-4:]] == ["a2", "a3", "a1", "a3"]
    press_and_wait_for_size(sandbox, x11, window, "Escape", lambda w, h: h == height)


def test_history_keys_go_back_and_forward(shell, sandbox, x11):
    _, window, _ = start_keys(shell, sandbox, x11)
    x11.key("alt+Left", window=window)
    assert wait_for_events(sandbox, "popstate", 1)[0]["state"] is None
    x11.key("alt+Right", window=window)
    assert wait_for_events(sandbox, "popstate", 2)[1]["state"] == {"step": 2}


PREVENTED = ["ctrl+r", "F5", "ctrl+shift+r", "ctrl+plus", "ctrl+minus", "ctrl+0", "ctrl+f", "ctrl+p",
             "alt+Left", "ctrl+w", "ctrl+q"]


def test_keys_the_page_handles_stay_the_pages(shell, sandbox, x11):
    sandbox.script(f"{APP} GET /", {"status": 302, "headers": {"Location": "/e2e/keys.html?prevent"}})
    process = shell.start()
    window = x11.wait_for_window(MAIN_TITLE, timeout=20)
    assert wait_for_events(sandbox, "ready", 1, timeout=20)[0]["prevent"]
    for key in PREVENTED:
        x11.key(key, window=window)
    wait_for_events(sandbox, "key", len(PREVENTED))
    time.sleep(1)  # the shell's second look at each key comes after the page's
    assert len(events(sandbox, "ready")) == 1
    assert events(sandbox, "resize") == [] and events(sandbox, "popstate") == []
    assert x11.find("Print") == []
    assert process.returncode is None


def test_ctrl_w_closes_a_popup_never_the_main_window(shell, sandbox, x11):
    sandbox.script(f"{APP} GET /", {"headers": {"Content-Type": "text/html"}, "body":
                   "<title>opener</title><script src='/report.js'></script><script>"
                   "window.open('/e2e/popup-page.html?n=1');"
                   "addEventListener('keydown', e => report({event: 'key', key: e.key}));</script>"})
    process = shell.start()
    main = x11.wait_for_window(MAIN_TITLE, timeout=20)
    popup = x11.wait_for_window("Popup page 1", timeout=20)
    x11.key("ctrl+w", window=popup)
    x11.wait_for_no_window("Popup page 1")
    x11.key("ctrl+w", window=main)
    wait_for_events(sandbox, "key", 1)
    time.sleep(1)
    assert x11.find(MAIN_TITLE) == [main]
    assert process.returncode is None


def print_settings(sandbox, output):
    path = sandbox.config_home / "com.ledgerkit.desktop" / "print-settings.ini"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("[Print Settings]\nprinter=Print to File\noutput-file-format=pdf\n"
                    f"output-uri=file://{output}\n", encoding="utf-8")


def print_from_dialog(x11, output):
    dialog = x11.wait_for_window("Print", timeout=20)
    # The printers arrive a moment after the dialog: Enter prints once one is chosen.
    def printed():
        if output.exists() and output.stat().st_size > 0:
            return True
        try:
            x11.key("Return", window=dialog)
        except AssertionError:
            pass  # not mapped yet, or already gone after the last press
        return False
    wait_until(printed, 30, lambda: f"no PDF at {output}")
    assert output.read_bytes().startswith(b"%PDF")
    x11.wait_for_no_window("Print")


def test_ctrl_p_and_window_print_print_to_a_file_and_the_page_hears_of_it(shell, sandbox, x11):
    output = sandbox.home / "printed.pdf"
    print_settings(sandbox, output)
    _, window, _ = start_keys(shell, sandbox, x11)

    x11.key("ctrl+p", window=window)
    print_from_dialog(x11, output)
    wait_for_events(sandbox, "afterprint", 1)
    output.unlink()

    # window.print() returns at once: the page goes on while the dialog is open.
    sandbox.add_stand_in("xdg-open")
    x11.click(window, 200, 300)
    returned = wait_for_events(sandbox, "print-returned", 1)[0]
    dialog = x11.wait_for_window("Print")
    assert returned["ms"] < 1000

    # The preview is the job in a PDF, handed to the desktop's viewer; the dialog stays.
    x11.key("alt+v", window=dialog)
    call = wait_until(lambda: next(iter(sandbox.stand_in_calls("xdg-open")), None), 20,
                      lambda: "the preview was not opened")
    preview = Path(call[-1].removeprefix("file://"))
    assert preview.parent.name == "print-preview" and sandbox.cache_home in preview.parents
    assert preview.read_bytes().startswith(b"%PDF")
    print_from_dialog(x11, output)
    # Each job (the first print, the preview, this print) lays the page out for print.
    wait_for_events(sandbox, "afterprint", 3)
    printing = sorted(events(sandbox, "beforeprint") + events(sandbox, "afterprint"), key=lambda e: e["n"])
    assert [e["event"] for e in printing] == ["beforeprint", "afterprint"] * 3

"""The main window as a user and the web app meet it."""

import json
from pathlib import Path

import pytest

from conftest import wait_until as wait_for
from helpers import APP, MAIN_TITLE, VERSION, environment, start_on, wait_for_web_process

MARKER = {"features": ["session"], "platform": "linux", "shell": "wkgtk", "version": VERSION}


def test_opens_centred_at_its_size_with_a_minimum_and_a_fixed_title(shell, sandbox, x11):
    _, window = start_on(shell, sandbox, x11, "e2e/close.html")
    sandbox.wait_for_report(lambda r: r["body"].get("event") == "dialogs-done")
    x, y, width, height = x11.geometry(window)
    assert (width, height) == (1280, 832)
    screen_width, screen_height = x11.screen_size()
    assert (x, y) == ((screen_width - 1280) // 2, (screen_height - 832) // 2)
    assert "minimum size: 900 by 600" in x11.prop(window, "WM_NORMAL_HINTS")
    # The page has a title of its own; the window keeps the product's.
    assert x11.find(MAIN_TITLE) == [window]


def test_every_top_level_document_finds_the_frozen_marker_first(shell, sandbox, x11):
    start_on(shell, sandbox, x11, "e2e/marker.html")
    sandbox.wait_for_report(lambda r: r["host"] == "other.example" and r["body"].get("top"), timeout=20)
    reports = [r["body"] | {"host": r["host"]} for r in sandbox.reports() if r["body"].get("event") == "marker"]

    tops = [r for r in reports if r["top"]]
    # First load, reload, then a page of another origin.
    assert [r["host"] for r in tops] == [APP, APP, "other.example"]
    for seen in tops:
        assert seen["present"] and json.loads(seen["json"]) == MARKER
        assert seen["json"] == json.dumps(MARKER, separators=(",", ":"))
        assert not seen["enumerable"]
        # Strict-mode writes throw; nothing changes; running the script again is harmless.
        assert (seen["assign"], seen["remove"], seen["field"]) == ("TypeError",) * 3
        assert seen["rerun"] == "no error" and seen["push"] == "no error"
        assert seen["after"] == seen["json"] and seen["same"]

    frames = [r for r in reports if not r["top"]]
    assert {r["host"] for r in frames} >= {APP, "other.example"}
    assert not any(r["present"] for r in frames)


def test_close_alert_and_confirm_leave_the_main_window_and_its_page_alone(shell, sandbox, x11):
    _, window = start_on(shell, sandbox, x11, "e2e/close.html")
    done = sandbox.wait_for_report(lambda r: r["body"].get("event") == "dialogs-done")
    assert done["body"]["confirmed"].startswith("refused: command plugin:dialog|confirm is not allowed")
    still = sandbox.wait_for_report(lambda r: r["body"].get("event") == "still-here")
    assert still["body"] == {"event": "still-here", "href": f"https://{APP}/", "global": "kept"}
    assert [wid for wid, _ in x11.windows()] == [window]
    # Refused calls log nothing.
    assert "plugin:dialog" not in shell.log_text()


def test_start_up_line_is_written_once_after_the_window(shell, sandbox, x11):
    start_on(shell, sandbox, x11, "e2e/close.html")
    log = shell.wait_for_log(f"Ledgerkit {VERSION} started on linux")
    lines = [line for line in log.splitlines() if "started on" in line]
    assert len(lines) == 1
    assert lines[0].endswith(f"[ledgerkit_desktop][INFO] Ledgerkit {VERSION} started on linux")
    assert shell.process.stdout_text().count(f"Ledgerkit {VERSION} started on linux") == 1


# Without compositing the shell also turns off the engine's DMA-BUF probe, which would load the
# GL driver into its own process; with compositing on, the engine keeps its own choice.
NO_DMABUF_PROBE = {"WEBKIT_DISABLE_DMABUF_RENDERER": "1", "WEBKIT_DMABUF_RENDERER_DISABLE_GBM": "1",
                   "WEBKIT_WEB_RENDER_DEVICE_FILE": "/dev/null"}


@pytest.mark.parametrize("given, seen, probe", [(None, "1", NO_DMABUF_PROBE), ("1", "1", NO_DMABUF_PROBE),
                                                ("0", "0", {}), ("", "", {})])
def test_compositing_variable_is_set_only_when_unset(shell, sandbox, x11, given, seen, probe):
    process, _ = start_on(shell, sandbox, x11, "e2e/close.html", env={"WEBKIT_DISABLE_COMPOSITING_MODE": given})
    sandbox.wait_for_report(lambda r: r["body"].get("event") == "dialogs-done")
    web_process = wait_for_web_process(process.pid)
    seen_env = environment(web_process)
    assert seen_env.get("WEBKIT_DISABLE_COMPOSITING_MODE") == seen
    assert {name: seen_env[name] for name in NO_DMABUF_PROBE if name in seen_env} == probe
    if probe:
        drivers = [line.split()[-1] for line in Path(f"/proc/{process.pid}/maps").read_text().splitlines()
                   if "/dri/" in line or "libLLVM" in line]
        assert drivers == []


def test_a_users_own_render_device_stays(shell, sandbox, x11):
    process, _ = start_on(shell, sandbox, x11, "e2e/close.html", env={"WEBKIT_WEB_RENDER_DEVICE_FILE": "/dev/dri/renderD129"})
    seen_env = environment(wait_for_web_process(process.pid))
    assert seen_env["WEBKIT_WEB_RENDER_DEVICE_FILE"] == "/dev/dri/renderD129"
    assert seen_env["WEBKIT_DISABLE_DMABUF_RENDERER"] == "1"


# Loaded on their own ahead of the rest of the engine in the shell and preloaded into the
# engine's processes, unless the user preloads something of their own: the engine's speech
# voice, and GnuTLS (libcurl's already).
EARLY = ("libflite_cmu_time_awb.so.1", "libgnutls.so.30")


# (A user's own library here would come before the sanitizer build's runtime and stop it.)
@pytest.mark.parametrize("given", [None, ""])
def test_the_engine_processes_preload_the_libraries_the_shell_loaded_early(shell, sandbox, x11, given):
    process, _ = start_on(shell, sandbox, x11, "e2e/close.html", env={"LD_PRELOAD": given})
    seen = environment(wait_for_web_process(process.pid)).get("LD_PRELOAD")
    if given is not None:
        assert seen == given
        return
    assert seen and [Path(path).name for path in seen.split(":")] == list(EARLY)
    mapped = {line.split()[-1] for line in Path(f"/proc/{process.pid}/maps").read_text().splitlines()}
    for path in seen.split(":"):
        assert str(Path(path).resolve()) in mapped, path


def test_closing_the_main_window_ends_the_process_with_status_zero(shell, sandbox, x11):
    process, window = start_on(shell, sandbox, x11, "e2e/close.html")
    x11.close(window)
    assert process.wait(timeout=10) == 0


def test_a_log_that_cannot_be_opened_stops_start_up_before_any_window(shell, sandbox, x11):
    blocker = sandbox.home / "not-a-directory"
    blocker.write_text("a file where the data directory should be")
    process = shell.start(env={"XDG_DATA_HOME": str(blocker)})
    assert process.wait(timeout=20) == 1
    assert process.stderr_text().startswith("error while running Ledgerkit: ")
    assert x11.windows() == []


def test_web_data_stays_private_under_home_whatever_relative_xdg_values_say(shell, sandbox, x11, tmp_path):
    sandbox.script(f"{APP} GET /", {"body": "<title>cookie</title>set",
                                    "headers": {"Content-Type": "text/html",
                                                "Set-Cookie": "login=kept; Max-Age=86400; Secure; HttpOnly"}})
    relative = {"XDG_DATA_HOME": "data", "XDG_CACHE_HOME": "cache", "XDG_CONFIG_HOME": "config"}
    shell.start(env=relative, cwd=tmp_path)
    x11.wait_for_window(MAIN_TITLE, timeout=20)
    data = sandbox.home / ".local/share/com.ledgerkit.desktop"
    cookies = data / "webkit/cookies.sqlite"
    wait_for(lambda: cookies.exists(), 10, lambda: f"no cookie file; data: {sorted(data.rglob('*'))}")
    assert list(tmp_path.iterdir()) == []
    assert (data / "logs/Ledgerkit.log").exists()
    # The folders keep the cookies private, whatever mode the engine gives the file itself.
    for private in (data / "webkit", sandbox.home / ".cache/com.ledgerkit.desktop/webkit"):
        assert private.stat().st_mode & 0o777 == 0o700, private

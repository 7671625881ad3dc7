"""One running copy per user: a second start hands over to the first and ends."""

import json
import os
import re
import signal
import subprocess
import time

import pytest

from conftest import run_quiet, wait_until
from helpers import APP, MAIN_TITLE, start_on

BUS_NAME = "com.ledgerkit.desktop.SingleInstance"
OBJECT_PATH = "/com/ledgerkit/desktop/SingleInstance"

pytestmark = pytest.mark.usefixtures("window_manager")


def name_has_owner():
    reply = run_quiet("dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                      "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", f"string:{BUS_NAME}")
    assert reply.returncode == 0, reply.stderr
    return "boolean true" in reply.stdout


def wait_for_front(window_manager, x11, window):
    wait_until(lambda: "HIDDEN" not in window_manager.state(window) and window_manager.active() == window, 10,
               lambda: f"window {window:#x} not back: state {window_manager.state(window)}, "
                       f"active {window_manager.active()}")
    assert "Map State: IsViewable" in run_quiet("xwininfo", "-id", str(window)).stdout


def test_a_second_start_brings_the_minimized_window_back_and_ends(shell, sandbox, x11, window_manager, tmp_path):
    first, window = start_on(shell, sandbox, x11, "e2e/close.html")
    sandbox.wait_for_report(lambda r: r["body"].get("event") == "dialogs-done")

    def page_loads():
        return len([r for r in sandbox.requests(APP) if r["method"] == "GET"])
    loads = page_loads()
    # Plain, then with arguments that look like things to open and one that is not UTF-8, from
    # another directory.
    starts = [((), None), (("--new-window", "https://other.example/", "/etc/passwd", b"\xff\xfe"), tmp_path)]
    for args, cwd in starts:
        window_manager.minimize(window)
        second = shell.start(*args, cwd=cwd)
        assert second.wait(timeout=10) == 0
        wait_for_front(window_manager, x11, window)
        assert second.stdout_text() == "" and second.stderr_text() == ""

    assert first.returncode is None
    assert x11.windows() == [(window, MAIN_TITLE)]
    # Nothing reloaded, nothing opened, nothing logged about the hand-overs.
    assert page_loads() == loads
    assert sandbox.requests("other.example") == []
    assert shell.log_text().count("started on linux") == 1
    assert all(not any(part in line for part in ("other.example", "passwd", "new-window", str(tmp_path)))
               for line in shell.log_text().splitlines())


def test_the_name_is_held_while_running_takes_only_its_arguments_and_is_given_back(shell, sandbox, x11, window_manager):
    first, window = start_on(shell, sandbox, x11, "e2e/close.html")
    assert name_has_owner()
    window_manager.minimize(window)

    def call(*args):
        return run_quiet("dbus-send", "--session", "--print-reply", f"--dest={BUS_NAME}", OBJECT_PATH,
                         "org.SingleInstance.DBus.ExecuteCallback", *args)

    for wrong in (("string:x",), ("array:string:a",), ("string:x", "array:string:a"),
                  ("array:int32:1", "string:/")):
        reply = call(*wrong)
        assert reply.returncode != 0
        assert "org.freedesktop.DBus.Error.InvalidArgs" in reply.stderr, reply.stderr
    assert "HIDDEN" in window_manager.state(window)

    reply = call("array:string:ledgerkit-desktop,--anything", "string:/tmp")
    assert reply.returncode == 0, reply.stderr
    wait_for_front(window_manager, x11, window)

    x11.close(window)
    assert first.wait(timeout=10) == 0
    assert not name_has_owner()


def test_a_stopped_first_instance_holds_a_second_start_only_briefly(shell, sandbox, x11):
    first, window = start_on(shell, sandbox, x11, "e2e/close.html")
    os.kill(first.pid, signal.SIGSTOP)
    try:
        second = shell.start()
        # The call cannot be answered; it gives up after its own 2 s.
        assert second.wait(timeout=15) == 0
        assert [wid for wid, _ in x11.windows()] == [window]
    finally:
        os.kill(first.pid, signal.SIGCONT)
    assert first.returncode is None


def test_without_a_session_bus_each_start_runs_on_its_own(shell, sandbox, x11):
    no_bus = {"DBUS_SESSION_BUS_ADDRESS": f"unix:path={sandbox.state}/no-such-bus"}
    first, _ = start_on(shell, sandbox, x11, "e2e/close.html", env=no_bus)
    shell.wait_for_log("started on linux")
    assert not name_has_owner()
    second = shell.start(env=no_bus)
    wait_until(lambda: len(x11.find(MAIN_TITLE)) == 2, 20, lambda: f"windows: {x11.windows()}")
    assert first.returncode is None and second.returncode is None


# A first instance of an older version: the name and ExecuteCallback only, every call recorded.
OLDER_FIRST = r"""
import json, sys
from gi.repository import Gio, GLib
XML = ("<node><interface name='org.SingleInstance.DBus'><method name='ExecuteCallback'>"
       "<arg name='argv' type='as' direction='in'/><arg name='cwd' type='s' direction='in'/>"
       "</method></interface></node>")
record = open(sys.argv[1], "a")

def on_call(connection, sender, path, interface, method, parameters, invocation):
    record.write(json.dumps([interface, method, parameters.unpack()]) + "\n")
    record.flush()
    invocation.return_value(None)

bus = Gio.bus_get_sync(Gio.BusType.SESSION)
bus.register_object(sys.argv[2], Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0], on_call)
reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                      GLib.Variant("(su)", (sys.argv[3], 4)), None, Gio.DBusCallFlags.NONE, -1)
print("owned" if reply.unpack()[0] == 1 else "taken", flush=True)
GLib.MainLoop().run()
"""


def test_a_second_start_with_a_token_still_hands_over_to_an_older_first_once(shell, sandbox, tmp_path):
    calls = tmp_path / "calls.jsonl"
    older = subprocess.Popen(["python3", "-c", OLDER_FIRST, str(calls), OBJECT_PATH, BUS_NAME],
                             stdout=subprocess.PIPE, text=True)
    monitor = subprocess.Popen(["dbus-monitor", "--session", f"type='method_call',path='{OBJECT_PATH}'"],
                               stdout=subprocess.PIPE, text=True)
    try:
        assert older.stdout.readline().strip() == "owned"
        # A monitor once the bus has taken its name back.
        assert any("NameLost" in monitor.stdout.readline() for _ in range(20))
        second = shell.start("--extra", env={"XDG_ACTIVATION_TOKEN": "a-token", "DESKTOP_STARTUP_ID": "an-id"})
        assert second.wait(timeout=10) == 0
        assert second.stdout_text() == "" and second.stderr_text() == ""
        # Asked to come forward once, as before; the tokens went to an interface it does not know.
        wait_until(lambda: calls.exists() and calls.read_text(), 10, lambda: "no call")
        time.sleep(0.5)
        recorded = [json.loads(line) for line in calls.read_text().splitlines()]
        assert recorded == [["org.SingleInstance.DBus", "ExecuteCallback",
                             [[str(shell.exe), "--extra"], os.getcwd()]]]
        monitor.terminate()
        sent = re.findall(r"interface=([\w.]+); member=(\w+)", monitor.communicate(timeout=5)[0])
        assert sent == [("org.SingleInstance.DBus.Activation", "PrepareActivation"),
                        ("org.SingleInstance.DBus", "ExecuteCallback")]
    finally:
        for process in (older, monitor):
            process.terminate()
            process.wait(5)


@pytest.mark.parametrize("tokens", [{}, {"DESKTOP_STARTUP_ID": "launcher-1_TIME0"}, {"DESKTOP_STARTUP_ID": "launcher-2"}],
                         ids=["no-startup-id", "timestamp-startup-id", "startup-id"])
def test_on_x11_the_window_comes_forward_and_is_not_left_asking_for_attention(shell, sandbox, x11, window_manager,
                                                                             tokens):
    first, window = start_on(shell, sandbox, x11, "e2e/close.html")
    window_manager.minimize(window)
    second = shell.start(env=tokens)
    assert second.wait(timeout=10) == 0
    wait_for_front(window_manager, x11, window)
    wait_until(lambda: "DEMANDS_ATTENTION" not in window_manager.state(window), 5,
               lambda: f"still asking for attention: {window_manager.state(window)}, hints {x11.prop(window, 'WM_HINTS')}")
    assert "urgency" not in x11.prop(window, "WM_HINTS")

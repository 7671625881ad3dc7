"""The shell on a Wayland desktop: a headless sway started here, GDK_BACKEND=wayland and no X
display. The window shows and takes keys, its size comes back without a place Wayland never
tells, the file means the same to an X11 run, and a second start brings the window forward."""

import json
import os
import shutil
import socket
import struct
import subprocess
import time
from pathlib import Path

import pytest

from conftest import WindowManager, run_quiet, wait_until
from helpers import APP, MAIN_TITLE, environment, wait_for_web_process

# What the file holds for a place the window system never told.
NO_POSITION = -(2 ** 31)

CONFIG = """\
output HEADLESS-1 resolution 1920x1200 position 0 0
xwayland disable
default_border none
default_floating_border none
for_window [app_id=".*"] floating enable
focus_on_window_activation focus
"""

# Green, so a screenshot of it is not blank; every change of the field and of the page's
# viewport is reported.
TYPING = ("<!doctype html><meta charset='utf-8'><title>typing</title><script src='/report.js'></script>"
          "<body style='margin:0;height:100vh;background:#2a6'><input id='field' style='font-size:40px'>"
          "<script>const field = document.getElementById('field'); field.focus();"
          "const size = () => ({width: innerWidth, height: innerHeight}); reportReady(size());"
          "addEventListener('resize', () => report({event: 'resize', ...size()}));"
          "field.addEventListener('input', () => report({event: 'typed', value: field.value}));</script>")


class Sway:
    """A headless sway and what a user does on it."""

    def __init__(self, state):
        self.runtime_dir = Path(os.environ["XDG_RUNTIME_DIR"])
        config = state / "sway.config"
        config.write_text(CONFIG, encoding="utf-8")
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env |= {"WLR_BACKENDS": "headless", "WLR_RENDERER": "pixman", "WLR_LIBINPUT_NO_DEVICES": "1"}
        before = set(self.runtime_dir.glob("wayland-*"))
        self._log = open(state / "logs" / "sway.log", "ab")
        # Sway refuses to run as root, and the sandbox maps only root: a user namespace of its
        # own makes it an ordinary user, who still owns the sandbox's runtime directory.
        self.process = subprocess.Popen(["unshare", "--user", "--map-user=1000", "--map-group=1000", "--",
                                         "sway", "-c", str(config)], env=env, stdin=subprocess.DEVNULL,
                                        stdout=self._log, stderr=subprocess.STDOUT)
        socket_path = wait_until(
            lambda: next((p for p in self.runtime_dir.glob("wayland-*")
                          if p not in before and p.is_socket()), None), 20,
            lambda: f"sway did not start: {(state / 'logs' / 'sway.log').read_text(errors='replace')[-2000:]}")
        self.display = socket_path.name
        self.ipc = wait_until(lambda: next(iter(self.runtime_dir.glob(f"sway-ipc.*.{self.process.pid}.sock")), None),
                              10, lambda: "no sway IPC socket")
        self.env = {"WAYLAND_DISPLAY": self.display, "GDK_BACKEND": "wayland", "DISPLAY": None,
                    "XAUTHORITY": None}

    def stop(self):
        self.process.terminate()
        self.process.wait(5)
        self._log.close()

    def _tool(self, *args, timeout=10):
        env = {**os.environ, "WAYLAND_DISPLAY": self.display, "SWAYSOCK": str(self.ipc)}
        env.pop("DISPLAY", None)
        result = subprocess.run(args, capture_output=True, text=True, timeout=timeout, env=env,
                                stdin=subprocess.DEVNULL)
        if result.returncode != 0:
            raise AssertionError(f"{' '.join(args)} failed ({result.returncode}): {result.stderr.strip()}")
        return result.stdout

    def command(self, text):
        replies = json.loads(self._tool("swaymsg", "-r", text))
        assert all(reply.get("success") for reply in replies), replies

    def views(self):
        """Every window, as the compositor's tree describes it."""
        found = []

        def walk(node):
            if node.get("pid") is not None and node.get("type") in ("con", "floating_con"):
                found.append(node)
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                walk(child)
        walk(json.loads(self._tool("swaymsg", "-r", "-t", "get_tree")))
        return found

    def view_of(self, pid):
        return next((view for view in self.views() if view["pid"] == pid), None)

    def wait_for_view(self, pid, timeout=20):
        return wait_until(lambda: self.view_of(pid), timeout,
                          lambda: f"no window of pid {pid}: {[(v['pid'], v.get('name')) for v in self.views()]}")

    def content_size(self, pid):
        rect = self.view_of(pid)["window_rect"]
        return rect["width"], rect["height"]

    def type(self, text):
        # Each run brings its own keymap, and a key that comes before the compositor has taken
        # it is read with the old one: a modifier nobody reads goes first, then a pause.
        self._tool("wtype", "-M", "shift", "-m", "shift", "-s", "300", "-d", "20", text, timeout=30)

    def screenshot(self, path):
        self._tool("grim", str(path), timeout=30)
        return path

    def activation_token(self):
        """A token as a launcher gets it from the compositor."""
        return WaylandClient(self.runtime_dir / self.display).activation_token()


class WaylandClient:
    """Just enough of the Wayland wire protocol to ask the compositor for an activation token."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(10)
        self.sock.connect(str(path))
        self.next_id = 2
        self.buffer = b""

    def _new_id(self):
        self.next_id += 1
        return self.next_id - 1

    def _send(self, target, opcode, payload=b""):
        self.sock.sendall(struct.pack("<II", target, (8 + len(payload)) << 16 | opcode) + payload)

    @staticmethod
    def _string(text):
        data = text.encode() + b"\0"
        return struct.pack("<I", len(data)) + data + b"\0" * (-len(data) % 4)

    @staticmethod
    def _read_string(payload, at):
        (length,) = struct.unpack_from("<I", payload, at)
        return payload[at + 4:at + 4 + length - 1].decode(), at + 4 + length + (-length % 4)

    def _event(self):
        while len(self.buffer) < 8 or len(self.buffer) < struct.unpack_from("<I", self.buffer, 4)[0] >> 16:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise AssertionError("the compositor closed the connection")
            self.buffer += chunk
        target, word = struct.unpack_from("<II", self.buffer)
        size = word >> 16
        payload, self.buffer = self.buffer[8:size], self.buffer[size:]
        if target == 1 and word & 0xFFFF == 0:
            raise AssertionError(f"the compositor refused a request: {payload!r}")
        return target, word & 0xFFFF, payload

    def activation_token(self):
        registry, callback = self._new_id(), self._new_id()
        self._send(1, 1, struct.pack("<I", registry))  # wl_display.get_registry
        self._send(1, 0, struct.pack("<I", callback))  # wl_display.sync
        name = None
        while (event := self._event())[0] != callback:
            target, opcode, payload = event
            if target == registry and opcode == 0:
                (number,) = struct.unpack_from("<I", payload)
                interface, _ = self._read_string(payload, 4)
                if interface == "xdg_activation_v1":
                    name = number
        assert name is not None, "the compositor offers no xdg-activation"
        activation, token = self._new_id(), self._new_id()
        self._send(registry, 0, struct.pack("<I", name) + self._string("xdg_activation_v1")
                   + struct.pack("<II", 1, activation))
        self._send(activation, 1, struct.pack("<I", token))  # get_activation_token
        self._send(token, 3)  # commit
        while (event := self._event())[:2] != (token, 0):
            pass
        text, _ = self._read_string(event[2], 0)
        self.sock.close()
        return text


@pytest.fixture(scope="module")
def sway(_sandbox_session):
    if shutil.which("sway") is None:
        pytest.skip("sway is not installed (tools/install-deps installs it)")
    compositor = Sway(_sandbox_session.state)
    yield compositor
    compositor.stop()


@pytest.fixture
def desktop(sway):
    """The compositor as each test finds it: no window left over, every window allowed the focus."""
    wait_until(lambda: not sway.views(), 10, lambda: f"windows left over: {sway.views()}")
    sway.command("focus_on_window_activation focus")
    sway.command("workspace 1")
    return sway


def state_file(sandbox):
    return sandbox.config_home / "com.ledgerkit.desktop" / ".window-state.json"


def write_state(sandbox, table):
    state_file(sandbox).parent.mkdir(parents=True, exist_ok=True)
    state_file(sandbox).write_text(json.dumps(table, indent=2), encoding="utf-8")


def read_state(sandbox):
    return json.loads(state_file(sandbox).read_text(encoding="utf-8"))


def serve_typing(sandbox):
    sandbox.script(f"{APP} GET /", {"body": TYPING, "headers": {"Content-Type": "text/html"}})


def start(shell, sandbox, sway, extra=None):
    """Starts the shell on the compositor; returns the process once its page has loaded."""
    ready = len([r for r in sandbox.reports() if r["body"].get("event") == "ready"])
    process = shell.start(env={**sway.env, **(extra or {})})
    sway.wait_for_view(process.pid)
    wait_until(lambda: len([r for r in sandbox.reports() if r["body"].get("event") == "ready"]) > ready, 20,
               lambda: f"the page did not load: {sandbox.reports()}")
    return process


def close(sway, process):
    """Closes the window as the compositor's close does, and waits for the shell to end."""
    sway.command(f"[pid={process.pid}] kill")
    assert process.wait(timeout=10) == 0


def artefacts():
    folder = Path(os.environ["LEDGERKIT_EXE"]).resolve().parent.parent / "e2e-artefacts"
    folder.mkdir(exist_ok=True)
    return folder


def test_the_window_shows_and_takes_keys_without_an_x_display(shell, sandbox, desktop):
    serve_typing(sandbox)
    process = start(shell, sandbox, desktop)
    assert "DISPLAY" not in environment(process.pid)
    # The page's script reports before its first frame reaches the compositor.
    shot = artefacts() / "wayland-window.png"

    def colours():
        desktop.screenshot(shot)
        return int(run_quiet("identify", "-format", "%k", str(shot)).stdout or 0)
    wait_until(lambda: colours() > 2, 10, lambda: f"the screenshot {shot} is blank ({colours()} colours)")
    desktop.type("blåbærsyltetøy")
    sandbox.wait_for_report(lambda r: r["body"].get("value") == "blåbærsyltetøy")
    close(desktop, process)


def test_the_size_comes_back_through_ten_restarts_and_no_place_is_made_up(shell, sandbox, desktop, x11):
    serve_typing(sandbox)
    process = start(shell, sandbox, desktop)
    desktop.command(f"[pid={process.pid}] resize set 1000 700")
    wait_until(lambda: desktop.content_size(process.pid) == (1000, 700), 10,
               lambda: f"size {desktop.content_size(process.pid)}")
    # The compositor shows the size it asked for; the shell has taken it once the page has.
    wait_until(lambda: page_size(sandbox) == (1000, 700), 10, lambda: f"page size {page_size(sandbox)}")
    close(desktop, process)
    saved = read_state(sandbox)["main"]
    assert (saved["width"], saved["height"]) == (1000, 700)
    assert [saved[k] for k in ("x", "y", "prev_x", "prev_y")] == [NO_POSITION] * 4

    sizes = []
    for _ in range(10):
        process = start(shell, sandbox, desktop)
        sizes.append(desktop.content_size(process.pid))
        close(desktop, process)
    assert sizes == [(1000, 700)] * 10
    assert read_state(sandbox)["main"] == saved

    # On X11 the same size comes back, and the window system places the window: not at 0, 0.
    manager = WindowManager(sandbox.state)
    try:
        shell.start()
        window = x11.wait_for_window(MAIN_TITLE, timeout=20)
        x, y, width, height = x11.geometry(window)
        assert (width, height) == (1000, 700)
        assert (x, y) != (0, 0) and abs(2 * x + width - x11.screen_size()[0]) <= 40, (x, y)
    finally:
        manager.stop()


def page_size(sandbox):
    """The page's viewport as it last reported it."""
    sizes = [r["body"] for r in sandbox.reports() if r["body"].get("event") in ("ready", "resize")]
    return sizes[-1]["width"], sizes[-1]["height"]


def test_a_file_keeps_its_size_and_place_from_x11_to_wayland_and_back(shell, sandbox, desktop, x11):
    record = {"width": 1000, "height": 700, "x": 150, "y": 90, "prev_x": 320, "prev_y": 124,
              "maximized": False, "visible": True, "decorated": True, "fullscreen": False}
    write_state(sandbox, {"main": record})
    serve_typing(sandbox)
    process = start(shell, sandbox, desktop)
    assert desktop.content_size(process.pid) == (1000, 700)
    assert page_size(sandbox) == (1000, 700)
    close(desktop, process)
    assert read_state(sandbox) == {"main": record}

    # Under the window manager's frame, then with the toolkit's own title bar and shadow: the
    # page gets the same room each time, and the file stays as it was.
    manager = WindowManager(sandbox.state)
    try:
        for decorations in ({}, {"GTK_CSD": "1"}):
            process = shell.start(env=decorations)
            window = x11.wait_for_window(MAIN_TITLE, timeout=20)
            if not decorations:
                left, _, top, _ = manager.frame_extents(window)
                expected = (150 + left, 90 + top, 1000, 700)
                wait_until(lambda: x11.geometry(window) == expected, 10,
                           lambda: f"geometry {x11.geometry(window)}, expected {expected}")
            wait_until(lambda: page_size(sandbox) == (1000, 700), 10, lambda: f"page size {page_size(sandbox)}")
            x11.close(window)
            assert process.wait(timeout=10) == 0
            saved = read_state(sandbox)["main"]
            assert (saved["width"], saved["height"], saved["x"], saved["y"]) == (1000, 700, 150, 90), decorations
    finally:
        manager.stop()


def second_start(shell, sway, extra):
    started = time.monotonic()
    second = shell.start(env={**sway.env, **extra})
    assert second.wait(timeout=10) == 0
    print(f"the second start ended after {time.monotonic() - started:.2f} s")
    assert second.stdout_text() == "" and second.stderr_text() == ""


def test_a_second_start_with_its_launchers_token_focuses_the_first_window(shell, sandbox, desktop):
    serve_typing(sandbox)
    # The first's own token is not passed on to what it starts.
    first = start(shell, sandbox, desktop, {"XDG_ACTIVATION_TOKEN": "first-token", "DESKTOP_STARTUP_ID": "first-id"})
    web = environment(wait_for_web_process(first.pid))
    assert "XDG_ACTIVATION_TOKEN" not in web and "DESKTOP_STARTUP_ID" not in web
    desktop.command("workspace 2")
    assert not desktop.view_of(first.pid)["focused"]

    # A token the compositor never gave out is handed on as it is, and refused there: what
    # brings the window forward below is the launcher's token, not a request of the shell's own.
    second_start(shell, desktop, {"XDG_ACTIVATION_TOKEN": "not-a-token"})
    time.sleep(1)
    view = desktop.view_of(first.pid)
    assert not view["focused"] and not view["urgent"], view

    token = desktop.activation_token()
    second_start(shell, desktop, {"XDG_ACTIVATION_TOKEN": token, "DESKTOP_STARTUP_ID": token})
    wait_until(lambda: desktop.view_of(first.pid)["focused"], 10, lambda: desktop.view_of(first.pid))
    close(desktop, first)


def test_a_second_start_without_a_token_marks_the_first_window_urgent(shell, sandbox, desktop):
    serve_typing(sandbox)
    first = start(shell, sandbox, desktop)
    # As sway does by default: a window asking to come forward is marked, never focused.
    desktop.command("focus_on_window_activation urgent")
    desktop.command("workspace 2")
    second_start(shell, desktop, {})
    wait_until(lambda: desktop.view_of(first.pid)["urgent"], 10, lambda: desktop.view_of(first.pid))
    assert not desktop.view_of(first.pid)["focused"]
    close(desktop, first)

"""Fixtures for end-to-end tests, which run inside tests/sandbox/run:

    tests/sandbox/run -- python3 -m pytest tests/e2e

`sandbox` is the world around the shell: the local servers' records and
scripted answers, the private HOME, stand-ins on PATH. It is reset before
every test. `shell` starts the executable named by LEDGERKIT_EXE and stops it
afterwards. `x11` finds, measures, clicks and closes windows on the sandbox's
display.
"""

import ctypes
import json
import os
import re
import shutil
import signal
import subprocess
import threading
import time
from pathlib import Path

import pytest
from gi.repository import Gio, GLib

SCRIPT_FIELDS = {"status", "headers", "body", "json", "file", "delay", "hang", "download", "state_file",
                 "no_length", "pieces", "piece_delay"}
LOG_RELATIVE = Path("com.ledgerkit.desktop") / "logs" / "Ledgerkit.log"


def wait_until(predicate, timeout, describe):
    """Polls `predicate` until it returns something truthy, which is returned.

    On timeout fails the test with `describe()` (a callable, so that it shows
    the state at the end of the wait).
    """
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout} s: {describe()}")
        time.sleep(0.05)


def read_jsonl(path):
    try:
        text = Path(path).read_text(encoding="utf-8")
    except FileNotFoundError:
        return []
    # A line still being written has no newline yet.
    return [json.loads(line) for line in text.splitlines(keepends=True) if line.endswith("\n")]


def run_quiet(*args, timeout=10):
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL)


def tail(text, lines=40):
    return "\n".join(text.splitlines()[-lines:])


class Sandbox:
    """Paths of the sandbox and the local servers' records and scripted answers."""

    def __init__(self):
        env = os.environ
        self.state = Path(env["SANDBOX_STATE"])
        self.www = Path(env["SANDBOX_WWW"])
        self.home = Path(env["HOME"])
        self.data_home = Path(env["XDG_DATA_HOME"])
        self.config_home = Path(env["XDG_CONFIG_HOME"])
        self.cache_home = Path(env["XDG_CACHE_HOME"])
        self.runtime_dir = Path(env["XDG_RUNTIME_DIR"])
        self.downloads = self.home / "Downloads"
        self.bin = self.state / "bin"
        self.ca_cert = self.state / "tls" / "ca.crt"
        self.requests_file = self.state / "requests.jsonl"
        self.reports_file = self.state / "reports.jsonl"
        self.responses_file = self.state / "responses.json"
        self.stand_ins = self.state / "stand-ins"
        # Kept across resets: the unlocked keyring's files and the download-folder setting.
        self._keep = {self.data_home / "keyrings", self.config_home / "user-dirs.dirs"}
        self._secrets_bus = None

    # --- scripted answers -------------------------------------------------

    def script(self, key, responses):
        """Answers requests matching `key`, "HOST METHOD PATH" (no query;
        HOST may be "host:port"), with `responses` in order, the last one
        repeating. `responses` is one response object or a list of them;
        None removes the key. A response has any of: status, headers, body,
        json, file, delay, hang, download, state_file, no_length, pieces,
        piece_delay (see tests/sandbox/README.md)."""
        parts = key.split(" ")
        if len(parts) != 3 or not parts[2].startswith("/") or "?" in parts[2]:
            raise ValueError(f"a script key is 'HOST METHOD PATH' without a query: {key!r}")
        if isinstance(responses, dict):
            responses = [responses]
        for response in responses or []:
            unknown = set(response) - SCRIPT_FIELDS
            if unknown:
                raise ValueError(f"unknown response fields {sorted(unknown)} in {key!r}")
        try:
            table = json.loads(self.responses_file.read_text(encoding="utf-8"))
        except FileNotFoundError:
            table = {}
        if responses is None:
            table.pop(key, None)
        else:
            table[key] = responses
        tmp = self.responses_file.with_name(f"responses.{os.getpid()}.tmp")
        tmp.write_text(json.dumps(table, indent=1), encoding="utf-8")
        os.replace(tmp, self.responses_file)

    # --- what the servers saw ---------------------------------------------

    def requests(self, host=None):
        """Every request the servers received, oldest first: dicts with time,
        scheme, host, port, method, path, query, headers ([name, value]
        pairs), body and body_base64."""
        return [r for r in read_jsonl(self.requests_file) if host is None or r["host"] == host]

    def reports(self, host=None):
        """What pages posted to /__report: dicts with time, host, scheme, port, body."""
        return [r for r in read_jsonl(self.reports_file) if host is None or r["host"] == host]

    def wait_for_report(self, pred, timeout=10.0):
        """The first report for which `pred(report)` is true."""
        return wait_until(lambda: next((r for r in self.reports() if pred(r)), None), timeout,
                          lambda: f"no matching report among {self.reports()}")

    def wait_for_request(self, pred, timeout=10.0):
        """The first recorded request for which `pred(request)` is true."""
        def seen():
            return [f"{r['method']} {r['scheme']}://{r['host']}:{r['port']}{r['path']}"
                    for r in self.requests()]
        return wait_until(lambda: next((r for r in self.requests() if pred(r)), None), timeout,
                          lambda: f"no matching request among {seen()}")

    # --- stand-ins on PATH ------------------------------------------------

    def add_stand_in(self, name, exit_status=0):
        """Puts an executable `name` first on PATH that records its arguments
        (see `stand_in_calls`) and exits with `exit_status`."""
        self.stand_ins.mkdir(exist_ok=True)
        record = self.stand_ins / f"{name}.jsonl"
        path = self.bin / name
        path.write_text(
            "#!/usr/bin/python3\n"
            "import json, os, sys, time\n"
            f"with open({str(record)!r}, 'a', encoding='utf-8') as f:\n"
            "    f.write(json.dumps({'argv': sys.argv[1:], 'time': time.time(), 'env': dict(os.environ)}) + '\\n')\n"
            f"sys.exit({int(exit_status)})\n", encoding="utf-8")
        path.chmod(0o755)
        return path

    def stand_in_calls(self, name):
        """The argument lists a stand-in was called with, oldest first."""
        return [call["argv"] for call in read_jsonl(self.stand_ins / f"{name}.jsonl")]

    def stand_in_environments(self, name):
        """The environment of each call of a stand-in, oldest first."""
        return [call["env"] for call in read_jsonl(self.stand_ins / f"{name}.jsonl")]

    # --- the credential store ---------------------------------------------

    # gnome-keyring-daemon aborts (its own assertion, "invoke_get_property_in_idle_cb") on some
    # reads from clients that come and go at once, as a dbus-send per call did before every test.
    # So the suite speaks to it over one connection of its own that holds a session, as the
    # shell's libsecret does.
    SECRETS = "org.freedesktop.secrets"

    def _secrets_call(self, path, interface, method, args=None, reply="()"):
        try:
            if self._secrets_bus is None:
                bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
                bus.call_sync(self.SECRETS, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                              "OpenSession", GLib.Variant("(sv)", ("plain", GLib.Variant("s", ""))),
                              GLib.VariantType("(vo)"), Gio.DBusCallFlags.NONE, 10_000, None)
                self._secrets_bus = bus
            return self._secrets_bus.call_sync(self.SECRETS, path, interface, method, args,
                                               GLib.VariantType(reply), Gio.DBusCallFlags.NONE, 10_000,
                                               None).unpack()
        except GLib.Error as error:
            self._secrets_bus = None
            raise AssertionError(f"Secret Service: {interface}.{method} on {path}: {error.message}\n"
                                 f"{self._keyring_story()}") from None

    def _secret_paths(self, path, interface, name):
        value, = self._secrets_call(path, "org.freedesktop.DBus.Properties", "Get",
                                    GLib.Variant("(ss)", (interface, name)), "(v)")
        return list(value)

    def _keyring_story(self):
        """What the bus and the keyring daemon said, for a keyring that stopped answering."""
        owner = run_quiet("dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                          "/org/freedesktop/DBus", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                          f"string:{self.SECRETS}")
        logs = self.state / "logs"
        tails = []
        for name in ("keyring.log", "dbus.log"):
            try:
                tails.append(f"{name}: " + " | ".join(
                    (logs / name).read_text(errors="replace").splitlines()[-8:]))
            except OSError as error:
                tails.append(f"{name}: {error}")
        return f"owner of {self.SECRETS}: {(owner.stdout or owner.stderr).strip()}\n" + "\n".join(tails)

    def secret_items(self):
        """Object paths of every item in every collection of the keyring."""
        items = []
        for collection in self._secret_paths("/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                                             "Collections"):
            items += self._secret_paths(collection, "org.freedesktop.Secret.Collection", "Items")
        return items

    def clear_secrets(self):
        for item in self.secret_items():
            self._secrets_call(item, "org.freedesktop.Secret.Item", "Delete", reply="(o)")

    # --- between tests ----------------------------------------------------

    def _wipe(self, directory):
        if not directory.is_dir():
            return
        for child in directory.iterdir():
            if child in self._keep:
                continue
            if child.is_dir() and not child.is_symlink():
                if any(kept.is_relative_to(child) for kept in self._keep):
                    self._wipe(child)
                else:
                    shutil.rmtree(child)
            else:
                child.unlink()

    def reset(self):
        """Forgets requests, reports, scripted answers, stand-ins, stored
        secrets and everything in HOME and the XDG folders."""
        for path in (self.requests_file, self.reports_file, self.responses_file,
                     self.state / "responses.used.json"):
            path.unlink(missing_ok=True)
        shutil.rmtree(self.stand_ins, ignore_errors=True)
        self._wipe(self.bin)
        self.clear_secrets()
        for directory in (self.home, self.data_home, self.config_home, self.cache_home):
            self._wipe(directory)
        for directory in (self.downloads, self.data_home, self.config_home, self.cache_home):
            directory.mkdir(parents=True, exist_ok=True)


class ShellProcess:
    """One run of the executable; output goes to files in the state folder."""

    def __init__(self, args, env, output_stem, cwd=None):
        self.args = list(args)
        self.stdout_path = output_stem.with_suffix(".stdout")
        self.stderr_path = output_stem.with_suffix(".stderr")
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            # Its own process group, so that stopping it reaches the web processes too.
            self.popen = subprocess.Popen(self.args, env=env, stdin=subprocess.DEVNULL, cwd=cwd,
                                          stdout=out, stderr=err, start_new_session=True)
        self.pid = self.popen.pid

    @property
    def returncode(self):
        return self.popen.poll()

    def stdout_text(self):
        return self.stdout_path.read_text(encoding="utf-8", errors="replace")

    def stderr_text(self):
        return self.stderr_path.read_text(encoding="utf-8", errors="replace")

    def wait(self, timeout=10.0):
        """The exit status; fails the test if the process is still running."""
        try:
            return self.popen.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"{self.args[0]} still running after {timeout} s") from None

    def send_signal(self, sig):
        self.popen.send_signal(sig)

    def _signal_group(self, sig):
        try:
            os.killpg(self.pid, sig)
        except ProcessLookupError:
            pass

    def terminate(self, timeout=5.0):
        """SIGTERM to the process group, SIGKILL after `timeout`; the exit status."""
        if self.popen.poll() is None:
            self._signal_group(signal.SIGTERM)
            try:
                self.popen.wait(timeout)
            except subprocess.TimeoutExpired:
                self._signal_group(signal.SIGKILL)
                self.popen.wait(5)
        self._signal_group(signal.SIGKILL)
        return self.popen.returncode


class Shell:
    """Starts the executable named by LEDGERKIT_EXE in the sandbox."""

    # Everything the shell may see of the sandbox's environment.
    PASSED_ENV = ("HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR",
                  "PATH", "DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS",
                  "DBUS_SYSTEM_BUS_ADDRESS", "GNOME_KEYRING_CONTROL", "LANG", "NO_AT_BRIDGE",
                  "TMPDIR", "USER", "LOGNAME",
                  # the sanitizer build's settings
                  "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")

    def __init__(self, sandbox, exe, name):
        self.sandbox = sandbox
        self.exe = exe
        self.log_path = sandbox.data_home / LOG_RELATIVE
        self.processes = []
        self._output_dir = sandbox.state / "logs" / re.sub(r"[^\w.-]+", "_", name)

    def env(self, extra=None):
        """The clean environment; `extra` adds variables or, with None, removes them."""
        env = {k: os.environ[k] for k in self.PASSED_ENV if k in os.environ}
        for key, value in (extra or {}).items():
            if value is None:
                env.pop(key, None)
            else:
                env[key] = value
        return env

    def start(self, *args, env=None, cwd=None):
        """Starts the executable with `args` (in `cwd`); returns its ShellProcess."""
        self._output_dir.mkdir(parents=True, exist_ok=True)
        stem = self._output_dir / f"shell-{len(self.processes) + 1}"
        process = ShellProcess([str(self.exe), *args], self.env(env), stem, cwd)
        self.processes.append(process)
        return process

    @property
    def process(self):
        """The process started last."""
        return self.processes[-1]

    def log_text(self):
        try:
            return self.log_path.read_text(encoding="utf-8", errors="replace")
        except FileNotFoundError:
            return ""

    def wait_for_log(self, substring, timeout=10.0):
        """Waits for `substring` in the shell's log file; returns the whole log."""
        def describe():
            state = ", ".join(f"pid {p.pid}: {'running' if p.returncode is None else f'exit {p.returncode}'}"
                              for p in self.processes)
            return f"{substring!r} not in the log ({state}); log ends:\n{tail(self.log_text())}"
        return wait_until(lambda: substring in (text := self.log_text()) and text, timeout, describe)

    def stop_all(self):
        for process in self.processes:
            process.terminate()

    def failure_details(self):
        parts = []
        for process in self.processes:
            parts.append(f"--- {process.args} exit {process.returncode}")
            parts.append(f"stdout:\n{tail(process.stdout_text())}")
            parts.append(f"stderr:\n{tail(process.stderr_text())}")
        parts.append(f"--- {self.log_path}:\n{tail(self.log_text())}")
        return "\n".join(parts)


class _XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _XClientMessageEvent), ("pad", ctypes.c_long * 24)]


class _XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int),
                ("height", ctypes.c_int), ("border_width", ctypes.c_int), ("depth", ctypes.c_int),
                ("visual", ctypes.c_void_p), ("root", ctypes.c_ulong), ("c_class", ctypes.c_int),
                ("bit_gravity", ctypes.c_int), ("win_gravity", ctypes.c_int),
                ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int),
                ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


def _xlib():
    xlib = ctypes.CDLL("libX11.so.6")
    xlib.XSetErrorHandler(_IGNORE_X_ERRORS)  # a window may go while we look at it
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XDefaultRootWindow.restype = ctypes.c_ulong
    xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    xlib.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 4
    xlib.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p]
    xlib.XInternAtom.restype = ctypes.c_ulong
    xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    xlib.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long,
                                        ctypes.c_long, ctypes.c_int, ctypes.c_ulong] + [ctypes.c_void_p] * 5
    xlib.XFree.argtypes = [ctypes.c_void_p]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    return xlib


_IGNORE_X_ERRORS = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)


def _text_property(xlib, display, window, name, kind):
    actual, fmt = ctypes.c_ulong(), ctypes.c_int()
    items, after = ctypes.c_ulong(), ctypes.c_ulong()
    data = ctypes.POINTER(ctypes.c_ubyte)()
    if xlib.XGetWindowProperty(display, window, name, 0, 4096, 0, kind, ctypes.byref(actual),
                               ctypes.byref(fmt), ctypes.byref(items), ctypes.byref(after),
                               ctypes.byref(data)) != 0 or not data:
        return None
    try:
        if actual.value != kind or fmt.value != 8:
            return None
        return bytes(data[:items.value]).decode("utf-8", "replace")
    finally:
        xlib.XFree(data)


class X11:
    """Windows on the sandbox's display, seen and handled as a user would."""

    def __init__(self):
        self.display = os.environ["DISPLAY"]
        self._spies = []

    @staticmethod
    def _run(*args, timeout=10):
        result = run_quiet(*args, timeout=timeout)
        if result.returncode != 0:
            raise AssertionError(f"{' '.join(args)} failed ({result.returncode}): {result.stderr.strip()}")
        return result.stdout

    def windows(self):
        """(window id, title) of every viewable top-level window that has a title.

        Read with Xlib directly: `xdotool search` was seen to miss a dialog that had just
        replaced another one."""
        xlib = _xlib()
        display = xlib.XOpenDisplay(self.display.encode())
        if not display:
            raise AssertionError(f"cannot open display {self.display}")
        try:
            utf8 = xlib.XInternAtom(display, b"UTF8_STRING", 0)
            net_name = xlib.XInternAtom(display, b"_NET_WM_NAME", 0)
            result = []

            def children_of(window):
                root, parent = ctypes.c_ulong(), ctypes.c_ulong()
                children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
                if not xlib.XQueryTree(display, window, ctypes.byref(root), ctypes.byref(parent),
                                       ctypes.byref(children), ctypes.byref(count)):
                    return []
                ids = [children[i] for i in range(count.value)]
                if children:
                    xlib.XFree(children)
                return ids

            # Top-level windows, or under a window manager the first titled window inside
            # each frame.
            def visit(window, depth):
                attributes = _XWindowAttributes()
                if not xlib.XGetWindowAttributes(display, window, ctypes.byref(attributes)):
                    return
                # Not viewable, or a 1 × 1 helper such as the window manager's own check window.
                if attributes.map_state != 2 or attributes.width <= 1 or attributes.height <= 1:
                    return
                title = _text_property(xlib, display, window, net_name, utf8)
                if title is None:
                    title = _text_property(xlib, display, window, 39, 31)  # WM_NAME, STRING
                if title:
                    result.append((window, title))
                elif depth < 3:
                    for child in children_of(window):
                        visit(child, depth + 1)

            for window in children_of(xlib.XDefaultRootWindow(display)):
                visit(window, 1)
            return result
        finally:
            xlib.XCloseDisplay(display)

    def find(self, title, exact=True):
        """Ids of viewable windows titled `title` (containing it unless `exact`)."""
        return [wid for wid, name in self.windows() if name == title or (not exact and title in name)]

    def wait_for_window(self, title, timeout=10.0, exact=True):
        """The id of the first viewable window titled `title`."""
        return wait_until(lambda: next(iter(self.find(title, exact)), None), timeout,
                          lambda: f"no window titled {title!r}; windows: {self.windows()}")

    def wait_for_no_window(self, title, timeout=10.0, exact=True):
        wait_until(lambda: not self.find(title, exact), timeout,
                   lambda: f"a window titled {title!r} is still there: {self.windows()}")

    def geometry(self, window):
        """(x, y, width, height) of the window's client area, in screen pixels."""
        info = self._run("xwininfo", "-id", str(window))

        def field(label):
            return int(re.search(rf"{label}:\s+(-?\d+)", info).group(1))
        return (field("Absolute upper-left X"), field("Absolute upper-left Y"),
                field("Width"), field("Height"))

    def prop(self, window, name):
        """The value of X property `name` as xprop prints it ('' when not set)."""
        out = run_quiet("xprop", "-id", str(window), name).stdout.strip()
        return "" if "not found" in out or "no such atom" in out else out.split("=", 1)[-1].strip()

    def close(self, window):
        """Asks the window to close, as a window manager's close button does:
        a WM_DELETE_WINDOW message, which the application may act on or not."""
        xlib = ctypes.CDLL("libX11.so.6")
        xlib.XOpenDisplay.restype = ctypes.c_void_p
        xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        xlib.XInternAtom.restype = ctypes.c_ulong
        xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                    ctypes.c_void_p]
        xlib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        display = xlib.XOpenDisplay(self.display.encode())
        if not display:
            raise AssertionError(f"cannot open display {self.display}")
        try:
            event = _XEvent()
            event.xclient.type = 33  # ClientMessage
            event.xclient.window = window
            event.xclient.message_type = xlib.XInternAtom(display, b"WM_PROTOCOLS", 0)
            event.xclient.format = 32
            event.xclient.data[0] = xlib.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
            event.xclient.data[1] = 0  # CurrentTime
            if not xlib.XSendEvent(display, window, 0, 0, ctypes.byref(event)):
                raise AssertionError(f"could not send WM_DELETE_WINDOW to {window:#x}")
            xlib.XSync(display, 0)
        finally:
            xlib.XCloseDisplay(display)

    def screen_size(self):
        """(width, height) of the virtual display."""
        width, height = self._run("xdotool", "getdisplaygeometry").split()
        return int(width), int(height)

    def click(self, window, x, y, button=1):
        """Clicks at (x, y) relative to the window's client area."""
        self._run("xdotool", "mousemove", "--window", str(window), str(x), str(y),
                  "click", str(button))

    def key(self, *keys, window=None):
        """Presses and releases keys in xdotool's names, e.g. key("ctrl+a", "Return"), as a
        keyboard does: into `window` after giving it the focus. (Synthetic events sent to a
        window that closes on the press leave the toolkit with a press never released.)"""
        if window:
            self._run("xdotool", "windowfocus", "--sync", str(window))
        self._run("xdotool", "key", *keys)

    def watch_titles(self, window):
        """Starts recording every title `window` takes; call the result for the list so far."""
        spy = subprocess.Popen(["xprop", "-spy", "-id", str(window), "_NET_WM_NAME"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        seen = []

        def read():
            for line in spy.stdout:
                if "=" in line:
                    seen.append(json.loads(line.split("=", 1)[1].strip()))
        threading.Thread(target=read, daemon=True).start()
        self._spies.append(spy)
        return lambda: list(seen)

    def stop(self):
        for spy in self._spies:
            spy.terminate()
            spy.wait(5)

    def type(self, text):
        self._run("xdotool", "type", "--delay", "20", text, timeout=30)

    def screenshot(self, path):
        """Saves the whole screen to `path` (the format follows its extension)."""
        self._run("import", "-window", "root", str(path), timeout=30)
        return Path(path)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    setattr(item, f"report_{report.when}", report)


# What AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer write when they find
# something in a sanitizer build of the shell (its crash reporter writes to the same stderr).
SANITIZER_REPORT = re.compile(r"ERROR: (?:Address|Leak)Sanitizer|runtime error:")


def _running(controller, request):
    """The shell controller's life in a test: stopped afterwards, its output shown when the test
    failed, and a sanitizer's report in any of its processes' output fails the test."""
    yield controller
    controller.stop_all()
    failed = getattr(request.node, "report_call", None)
    if failed is not None and failed.failed:
        print(controller.failure_details())
    for process in controller.processes:
        text = process.stderr_text()
        if (found := SANITIZER_REPORT.search(text)):
            pytest.fail(f"a sanitizer reported in {process.stderr_path}:\n{tail(text[found.start():])}",
                        pytrace=False)


@pytest.fixture(scope="session")
def _sandbox_session():
    if "SANDBOX_STATE" not in os.environ:
        pytest.fail("end-to-end tests run in the sandbox: tests/sandbox/run -- python3 -m pytest tests/e2e",
                    pytrace=False)
    return Sandbox()


@pytest.fixture
def sandbox(_sandbox_session):
    _sandbox_session.reset()
    return _sandbox_session


@pytest.fixture
def shell(sandbox, request):
    exe = os.environ.get("LEDGERKIT_EXE")
    if not exe or not os.access(exe, os.X_OK):
        pytest.fail(f"LEDGERKIT_EXE must name the built executable (it is {exe!r})", pytrace=False)
    yield from _running(Shell(sandbox, Path(exe).resolve(), request.node.name), request)


@pytest.fixture
def testkey_shell(sandbox, request):
    """The executable that trusts tests/fixtures/update-test.pub, beside LEDGERKIT_EXE."""
    exe = Path(os.environ.get("LEDGERKIT_EXE", "")).resolve().with_name("ledgerkit-desktop-testkey")
    if not os.access(exe, os.X_OK):
        pytest.fail(f"no test-key executable at {exe}", pytrace=False)
    yield from _running(Shell(sandbox, exe, request.node.name), request)


@pytest.fixture
def x11():
    controller = X11()
    yield controller
    controller.stop()


class WindowManager:
    """Openbox on the sandbox's display, and what a user does with its help."""

    # Without the minimize animation, which slides the frame through in-between places that a
    # shell busy with other work may read back as where the window is.
    CONFIG = ('<openbox_config xmlns="http://openbox.org/3.4/rc">'
              "<theme><animateIconify>no</animateIconify></theme></openbox_config>")

    def __init__(self, state):
        config = state / "openbox-rc.xml"
        config.write_text(self.CONFIG, encoding="utf-8")
        log_path = state / "logs" / "openbox.log"
        self._log = open(log_path, "ab")
        self.process = subprocess.Popen(["openbox", "--sm-disable", "--config-file", str(config)],
                                        stdin=subprocess.DEVNULL, stdout=self._log,
                                        stderr=subprocess.STDOUT)
        # Ready once it names itself on the root window.
        wait_until(lambda: "Name: Openbox" in run_quiet("wmctrl", "-m").stdout, 10,
                   lambda: f"openbox did not start: {Path(log_path).read_text(errors='replace')}")

    def stop(self):
        self.process.terminate()
        self.process.wait(5)
        self._log.close()

    @staticmethod
    def state(window):
        """The _NET_WM_STATE atoms of `window`, without their prefix, e.g. {"HIDDEN"}."""
        out = run_quiet("xprop", "-id", str(window), "_NET_WM_STATE").stdout
        return set(re.findall(r"_NET_WM_STATE_(\w+)", out))

    @staticmethod
    def frame_extents(window):
        """(left, right, top, bottom) of the frame around `window`."""
        out = run_quiet("xprop", "-id", str(window), "_NET_FRAME_EXTENTS").stdout
        return tuple(int(n) for n in re.findall(r"\d+", out.split("=", 1)[-1]))

    @staticmethod
    def active():
        """The window the manager says has the focus, or None."""
        out = run_quiet("xdotool", "getactivewindow").stdout.strip()
        return int(out) if out else None

    @staticmethod
    def _do(*args):
        result = run_quiet(*args)
        if result.returncode != 0:
            raise AssertionError(f"{' '.join(args)} failed: {result.stderr.strip()}")

    def minimize(self, window):
        self._do("xdotool", "windowminimize", str(window))
        wait_until(lambda: "HIDDEN" in self.state(window), 10,
                   lambda: f"window {window:#x} not minimized: {self.state(window)}")

    def set_state(self, window, change, *atoms):
        """`change` is "add" or "remove"; atoms as wmctrl names them (maximized_vert, fullscreen)."""
        self._do("wmctrl", "-i", "-r", str(window), "-b", ",".join((change, *atoms)))

    def move_resize(self, window, x, y, width, height):
        """Puts the frame's top-left corner at (x, y) and makes the inside width × height."""
        self._do("wmctrl", "-i", "-r", str(window), "-e", f"0,{x},{y},{width},{height}")


@pytest.fixture
def window_manager(sandbox):
    manager = WindowManager(sandbox.state)
    yield manager
    manager.stop()


# --- the accessibility bus (tests/e2e/atspi.py) -------------------------------------------

@pytest.fixture(scope="session")
def _accessibility_bus(_sandbox_session):
    from atspi import AccessibilityBus
    bus = AccessibilityBus(_sandbox_session.state)
    yield bus
    bus.stop()


@pytest.fixture
def atspi(_accessibility_bus):
    """An AT-SPI client on a running accessibility bus. Ask for it before starting the shell,
    and start the shell with `atspi.ACCESSIBLE_ENV`: the registry must be up first."""
    from atspi import AtSpi
    client = AtSpi()
    yield client
    client.close()

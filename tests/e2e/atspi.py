"""An accessibility bus in the sandbox and a small AT-SPI client that reads it as a screen
reader would.

`AccessibilityBus` starts at-spi2-core's bus launcher and its registry. It must be up before
the shell starts: a program that finds no registry exposes nothing. The sandbox sets
NO_AT_BRIDGE=1 for every other test; a shell started with `ACCESSIBLE_ENV` drops it.

`AtSpi` is the client: it finds accessibles under an application by role and name, reads
their states and records events (announcements, state changes, focus) from the moment it
is made. It runs no main loop of its own: every wait dispatches what the bus delivered, so
callbacks and cached properties stay on the test's thread.
"""

import subprocess
import time

from conftest import run_quiet, wait_until

LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
# Passed to Shell.start(env=...): the shell connects to the accessibility bus.
ACCESSIBLE_ENV = {"NO_AT_BRIDGE": None}
# What the client listens for; a test names the kind it waits for.
EVENTS = ("object:announcement", "object:state-changed", "object:property-change:accessible-name",
          "object:property-change:accessible-description", "object:text-changed:insert",
          "focus:", "window:activate")
# A walk of the tree stops here: the page's own tree under the web view can be large.
MAX_NODES = 3000


def _session_call(*args):
    return run_quiet("dbus-send", "--session", "--print-reply", *args)


def _a11y_address():
    reply = _session_call("--dest=org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus.GetAddress")
    if reply.returncode != 0 or '"' not in reply.stdout:
        return None
    return reply.stdout.split('"')[1] or None


def _registry_answers(address):
    from gi.repository import Gio, GLib
    flags = (Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
             | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
    try:
        bus = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
        try:
            bus.call_sync("org.a11y.atspi.Registry", "/org/a11y/atspi/registry",
                          "org.freedesktop.DBus.Peer", "Ping", None, None, Gio.DBusCallFlags.NONE,
                          2000, None)
        finally:
            bus.close_sync(None)
        return True
    except GLib.Error:
        return False


class AccessibilityBus:
    """The bus launcher (which starts the accessibility bus) and the registry on it."""

    def __init__(self, state):
        self._log = open(state / "logs" / "at-spi-bus-launcher.log", "ab")
        self.process = subprocess.Popen([LAUNCHER, "--launch-immediately"], stdin=subprocess.DEVNULL,
                                        stdout=self._log, stderr=subprocess.STDOUT)

        def describe():
            status = self.process.poll()
            return f"the accessibility bus is not up (launcher {'running' if status is None else f'exit {status}'})"
        self.address = wait_until(_a11y_address, 10, describe)
        # The first call activates the registry on the accessibility bus.
        wait_until(lambda: _registry_answers(self.address), 10,
                   lambda: f"no registry answers on {self.address}")

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(5)
        self._log.close()


class Event:
    """An event as it arrived, its source read at once (it may be gone later)."""

    def __init__(self, raw):
        self.type = raw.type
        self.detail1, self.detail2 = raw.detail1, raw.detail2
        self.data = raw.any_data if isinstance(raw.any_data, (str, int, float)) else None
        self.source = raw.source
        self.source_role = role_of(raw.source)
        self.source_name = name_of(raw.source)
        self.time = time.monotonic()

    def __repr__(self):
        return (f"<{self.type} {self.detail1},{self.detail2} {self.data!r} "
                f"from {self.source_role} {self.source_name!r}>")


def role_of(accessible):
    try:
        return accessible.get_role_name()
    except Exception:  # the object went away
        return None


def name_of(accessible):
    try:
        return accessible.get_name()
    except Exception:
        return None


def states_of(accessible):
    """The accessible's states as names: {"focused", "showing", ...}."""
    import pyatspi
    state_set = accessible.get_state_set()
    return {pyatspi.stateToString(s) for s in state_set.get_states()}


def children_of(accessible):
    try:
        return [accessible.get_child_at_index(i) for i in range(accessible.get_child_count())]
    except Exception:
        return []


class AtSpi:
    """A client on the accessibility bus, as a screen reader sees the shell."""

    def __init__(self):
        # Imported here: the library connects to the accessibility bus on first use.
        import gi
        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi, GLib
        self._atspi = Atspi
        self._context = GLib.MainContext.default()
        self.events = []
        self._listener = Atspi.EventListener.new(lambda raw: self.events.append(Event(raw)))
        for kind in EVENTS:
            self._listener.register(kind)

    def close(self):
        for kind in EVENTS:
            self._listener.deregister(kind)

    def pump(self):
        """Dispatches what has arrived from the bus (events, cache updates)."""
        while self._context.pending():
            self._context.iteration(False)

    def _wait(self, predicate, timeout, describe):
        def step():
            self.pump()
            return predicate()
        return wait_until(step, timeout, describe)

    def applications(self):
        desktop = self._atspi.get_desktop(0)
        return children_of(desktop)

    def application(self, pid, timeout=20.0):
        """The application whose process is `pid`, once it is on the bus."""
        def found():
            for app in self.applications():
                try:
                    if app.get_process_id() == pid:
                        return app
                except Exception:
                    continue
            return None
        return self._wait(found, timeout, lambda: f"no application of pid {pid} on the bus; there are "
                          f"{[(name_of(a), a.get_process_id()) for a in self.applications()]}")

    def find_all(self, root, role=None, name=None, where=None):
        """Descendants of `root` (itself included) with `role` (as AT-SPI names it, e.g.
        "push button"), `name` and `where(accessible)` true, in tree order."""
        found, stack, seen = [], [root], 0
        while stack and seen < MAX_NODES:
            node = stack.pop()
            seen += 1
            if ((role is None or role_of(node) == role) and (name is None or name_of(node) == name)
                    and (where is None or where(node))):
                found.append(node)
            stack.extend(reversed(children_of(node)))
        return found

    def wait_for(self, root, role=None, name=None, where=None, timeout=10.0):
        """The first descendant matching, once there is one."""
        return self._wait(lambda: next(iter(self.find_all(root, role, name, where)), None), timeout,
                          lambda: f"nothing with role {role!r} and name {name!r} under "
                          f"{name_of(root)!r}:\n{self.describe(root)}")

    def wait_for_states(self, accessible, wanted, timeout=10.0):
        """Waits until `accessible` has every state in `wanted`; returns its states."""
        return self._wait(lambda: (s := states_of(accessible)) >= set(wanted) and s, timeout,
                          lambda: f"{role_of(accessible)} {name_of(accessible)!r} has states "
                          f"{sorted(states_of(accessible))}, not all of {sorted(wanted)}")

    def mark(self):
        """A position in the event record: wait_for_event(after=mark()) sees only later events."""
        self.pump()
        return len(self.events)

    def wait_for_event(self, kind, where=lambda e: True, after=0, timeout=10.0):
        """The first event from position `after` on whose type starts with `kind` and for which
        `where(event)` is true."""
        def found():
            return next((e for e in self.events[after:] if e.type.startswith(kind) and where(e)), None)
        return self._wait(found, timeout, lambda: f"no {kind} event that matches; since the mark: "
                          f"{[e for e in self.events[after:] if e.type.startswith(kind)] or self.events[after:][-30:]}")

    def last_focus(self, after=0):
        """The source of the latest event from `after` on that gave something the focus."""
        self.pump()
        gained = [e for e in self.events[after:] if e.type == "object:state-changed:focused" and e.detail1 == 1]
        return gained[-1].source if gained else None

    def focused(self, root):
        """The descendant of `root` that has the keyboard focus, or None."""
        return next(iter(self.find_all(root, where=lambda a: "focused" in states_of(a))), None)

    def describe(self, root, depth=0, limit=200):
        """The tree under `root`, one line per accessible: role, name, states that matter."""
        lines = []

        def visit(node, depth):
            if len(lines) >= limit:
                return
            interesting = sorted(states_of(node) & {"focused", "focusable", "showing", "busy", "sensitive"})
            lines.append(f"{'  ' * depth}{role_of(node)} {name_of(node)!r} {interesting}")
            for child in children_of(node):
                visit(child, depth + 1)
        visit(root, depth)
        return "\n".join(lines)

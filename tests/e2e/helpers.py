"""Small helpers shared by the end-to-end tests."""

import os
from pathlib import Path

# The program's version, as the build that made LEDGERKIT_EXE wrote it.
VERSION = (Path(os.environ.get("LEDGERKIT_EXE", "build/src/x")).resolve().parents[1] / "version.txt").read_text().strip()

APP = "app.ledgerkit.example"
APP_URL = "https://app.ledgerkit.example/"
MAIN_TITLE = "Ledgerkit"
REFUSED = "command session_store is not allowed on this page"


def serve_at_root(sandbox, page):
    """Makes the web app's address serve `page` (a path under the web app folder)."""
    sandbox.script(f"{APP} GET /", {"file": page})


def start_on(shell, sandbox, x11, page, env=None):
    """Starts the shell on `page` and waits for its main window."""
    serve_at_root(sandbox, page)
    process = shell.start(env=env)
    window = x11.wait_for_window(MAIN_TITLE, timeout=20)
    return process, window


def children(pid):
    """Process ids whose parent is `pid`."""
    found = []
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if int(fields[1]) == pid:
            found.append(int(stat.parent.name))
    return found


def process_name(pid):
    return Path(f"/proc/{pid}/comm").read_text().strip()


def environment(pid):
    raw = Path(f"/proc/{pid}/environ").read_bytes()
    return dict(item.split("=", 1) for item in raw.decode(errors="replace").split("\0") if "=" in item)


def wait_for_web_process(pid, timeout=10):
    """The WebKit web process the shell `pid` started."""
    from conftest import wait_until
    return wait_until(lambda: next((c for c in children(pid) if process_name(c).startswith("WebKitWebProces")), None),
                      timeout, lambda: f"no web process under {pid}: {[(c, process_name(c)) for c in children(pid)]}")

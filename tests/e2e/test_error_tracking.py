"""Error tracking as the service meets it: what the shipped executable sends to the ingest
server (errors.ledgerkit.example in the sandbox) when it stops, and when it does not.

Envelopes are read back with the service's own JavaScript envelope parser
(tests/support/envelope_reader, installed by tools/install-deps)."""

import base64
import json
import os
import re
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from conftest import Shell
from helpers import VERSION, start_on

ERRORS = "errors.ledgerkit.example"
READER = Path(__file__).resolve().parents[1] / "support" / "envelope_reader" / "read_envelope.mjs"
INTEGRATIONS = ["attach-stacktrace", "debug-images", "contexts", "panic", "process-stacktrace", "minidump"]


def shipped_dsn():
    """(public key, project number) of the DSN compiled into the executable."""
    data = Path(os.environ["LEDGERKIT_EXE"]).read_bytes()
    found = re.search(rb"https://([0-9a-f]{32})@errors\.ledgerkit\.example/([0-9]+)", data)
    assert found, "no DSN for errors.ledgerkit.example in the executable"
    return found.group(1).decode(), found.group(2).decode()


def read_envelope(request, tmp_path):
    body = request["body"]
    raw = base64.b64decode(body) if request["body_base64"] else body.encode("utf-8")
    path = tmp_path / f"envelope-{time.monotonic_ns()}.bin"
    path.write_bytes(raw)
    ran = subprocess.run(["node", str(READER), str(path)], capture_output=True, text=True, timeout=30)
    assert ran.returncode == 0, f"the envelope reader failed: {ran.stderr}"
    return json.loads(ran.stdout)


def build_id(path):
    notes = subprocess.run(["readelf", "-n", str(path)], capture_output=True, text=True).stdout
    return re.search(r"Build ID: ([0-9a-f]+)", notes).group(1)


def unusable_log_directory(sandbox):
    blocker = sandbox.home / "not-a-directory"
    blocker.write_text("a file where the data directory should be")
    return {"XDG_DATA_HOME": str(blocker)}


def test_a_stop_after_set_up_arrives_as_one_fatal_event_before_its_message(shell, sandbox, tmp_path):
    process = shell.start(env=unusable_log_directory(sandbox))
    assert process.wait(timeout=20) == 1
    message = process.stderr_text()
    assert message.startswith("error while running Ledgerkit: ") and message.count("\n") == 1

    received = sandbox.requests(ERRORS)
    assert len(received) == 1
    request = received[0]
    key, project = shipped_dsn()
    assert request["method"] == "POST" and request["path"] == f"/api/{project}/envelope/"
    auth = [value for name, value in request["headers"] if name.lower() == "x-sentry-auth"]
    assert len(auth) == 1 and auth[0].startswith("Sentry sentry_version=7, ")
    assert auth[0].endswith(f"sentry_key={key}")

    envelope = read_envelope(request, tmp_path)
    assert [item["header"]["type"] for item in envelope["items"]] == ["event"]
    event = envelope["items"][0]["json"]
    assert envelope["header"]["event_id"] == event["event_id"]
    assert event["level"] == "fatal" and event["platform"] == "native"
    assert event["release"] == f"ledgerkit-desktop@{VERSION}"
    assert event["environment"] == "production"
    assert "server_name" not in event and "user" not in event
    assert event["sdk"]["integrations"] == INTEGRATIONS
    assert {"os", "device", "runtime"} <= set(event["contexts"])
    exception = event["exception"]["values"][0]
    assert exception["value"] == message.rstrip("\n")
    assert exception["mechanism"] == {"type": "panic", "handled": False}

    # The executable is listed with its build id, and frames point into listed modules.
    exe = Path(os.environ["LEDGERKIT_EXE"]).resolve()
    images = event["debug_meta"]["images"]
    assert images[0]["code_file"] == str(exe) and images[0]["code_id"] == build_id(exe)
    ranges = [(int(i["image_addr"], 16), int(i["image_addr"], 16) + i["image_size"]) for i in images]
    frames = exception["stacktrace"]["frames"]
    assert frames and all(any(lo <= int(f["instruction_addr"], 16) < hi for lo, hi in ranges) for f in frames)
    assert any(f.get("in_app") for f in frames)


def test_a_hanging_service_holds_that_stop_two_seconds_at_most(shell, sandbox):
    key, project = shipped_dsn()
    sandbox.script(f"{ERRORS} POST /api/{project}/envelope/", {"hang": True})
    started = time.monotonic()
    process = shell.start(env=unusable_log_directory(sandbox))
    assert process.wait(timeout=20) == 1
    # Start-up up to the failure takes a moment of its own; the send adds at most 2 s.
    assert time.monotonic() - started < 5
    assert process.stderr_text().startswith("error while running Ledgerkit: ")
    assert len(sandbox.requests(ERRORS)) == 1


@pytest.mark.parametrize("module", ["missing", "beside in the working directory and LD_LIBRARY_PATH",
                                    "not a shared object"])
def test_a_start_without_its_gui_module_stops_with_the_place_and_reports_it(
        shell, sandbox, tmp_path, request, module):
    """The GUI module comes from beside the executable's real path and nowhere else."""
    folder = sandbox.state / "copied-exe"
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir()
    folder = folder.resolve()  # as /proc/self/exe names it
    exe = folder / "ledgerkit-desktop"
    shutil.copy2(shell.exe, exe)
    env = {}
    cwd = None
    real_module = shell.exe.with_name("ledgerkit-desktop-gui.so")
    if module == "not a shared object":
        (folder / real_module.name).write_text("not an ELF file")
        expected = f"could not load {folder / real_module.name}: "
    else:
        expected = (f"the module ledgerkit-desktop-gui.so is missing (looked for {folder / real_module.name} "
                    f"and {folder.parent / 'lib' / 'ledgerkit-desktop' / real_module.name})")
        if module != "missing":
            elsewhere = sandbox.state / "elsewhere"
            elsewhere.mkdir(exist_ok=True)
            shutil.copy2(real_module, elsewhere / real_module.name)
            env, cwd = {"LD_LIBRARY_PATH": str(elsewhere)}, elsewhere
    process = Shell(sandbox, exe, request.node.name).start(env=env, cwd=cwd)
    assert process.wait(timeout=20) == 1
    message = process.stderr_text()
    assert message.startswith("error while running Ledgerkit: " + expected), message
    assert message.count("\n") == 1

    received = sandbox.requests(ERRORS)
    assert len(received) == 1
    event = read_envelope(received[0], tmp_path)["items"][0]["json"]
    assert event["level"] == "fatal"
    assert event["exception"]["values"][0]["value"] == message.rstrip("\n")


def test_a_normal_run_and_close_send_nothing(shell, sandbox, x11):
    process, window = start_on(shell, sandbox, x11, "e2e/close.html")
    shell.wait_for_log(f"Ledgerkit {VERSION} started on linux")
    x11.close(window)
    assert process.wait(timeout=10) == 0
    assert sandbox.requests(ERRORS) == []

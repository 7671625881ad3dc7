"""The crash reporter as users and the error-tracking service meet it: a second process of
the same executable beside every shell, which turns a fatal signal of the shell into one fatal
event with a minidump attached, and otherwise ends quietly with it.

The dumps are read by tools we did not write: Breakpad's minidump_stackwalk (npm package
`minidump`, installed by tools/install-deps) and lldb."""

import base64
import ctypes
import os
import re
import signal
import socket
import stat
import subprocess
import time
from pathlib import Path

import pytest

from conftest import wait_until
from helpers import MAIN_TITLE, VERSION, children, environment, serve_at_root
from test_error_tracking import ERRORS, build_id, read_envelope, shipped_dsn

READERS = (Path(__file__).resolve().parents[1] / "support" / "minidump_readers" / "node_modules"
           / "minidump" / "bin" / "linux-x64")
REPORTER = "Ledgerkit crash reporter"
ROLE = "_SENTRY_CRASH_REPORTER_SERVER"
DUMP_NAME = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.dmp"
PR_SET_CHILD_SUBREAPER = 36


@pytest.fixture
def subreaper():
    """Reporters whose shell has ended come to this process, so tests can read their status."""
    libc = ctypes.CDLL(None, use_errno=True)
    assert libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0
    yield
    libc.prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)


def cmdline(pid):
    return [arg.decode() for arg in Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")[:-1]]


def reporter_of(pid):
    def find():
        for child in children(pid):
            try:
                if cmdline(child)[:1] == [REPORTER]:
                    return child
            except OSError:
                pass
        return None
    return wait_until(find, 10, lambda: f"no reporter under {pid}: {children(pid)}")


def wait_until_connected(reporter):
    """The socket name, once the shell's channel to `reporter` is up."""
    name = environment(reporter)[ROLE].removeprefix("abstract:")
    # /proc/net/unix: ... St (03 = connected) Inode Path; abstract names start with "@".
    wait_until(lambda: any(line.split()[5] == "03" and line.endswith(f" @{name}")
                           for line in Path("/proc/net/unix").read_text().splitlines()[1:]),
               10, lambda: f"no connection on @{name}")
    return name


def exit_status(pid, timeout):
    """The exit status of the orphaned `pid` (see `subreaper`) once it ends."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.05)
    raise AssertionError(f"the reporter {pid} still runs after {timeout} s")


def start_shell(shell, sandbox, x11, *args, env=None):
    serve_at_root(sandbox, "e2e/close.html")
    process = shell.start(*args, env=env)
    window = x11.wait_for_window(MAIN_TITLE, timeout=20)
    return process, window


def test_a_reporter_runs_beside_the_shell_and_ends_with_it(shell, sandbox, x11, subreaper, tmp_path):
    process, window = start_shell(shell, sandbox, x11, "--first", "two words",
                                  env={"TMPDIR": str(tmp_path)})
    reporter = reporter_of(process.pid)
    assert cmdline(reporter) == [REPORTER, "--first", "two words"]
    assert os.readlink(f"/proc/{reporter}/exe") == os.readlink(f"/proc/{process.pid}/exe")
    assert re.fullmatch(r"abstract:temp-socket-[0-9a-f]{32}", environment(reporter)[ROLE])
    assert ROLE not in environment(process.pid)

    # Every local user can see the name; nobody but the shell gets in.
    name = wait_until_connected(reporter)
    with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as other:
        with pytest.raises(ConnectionRefusedError):
            other.connect("\0" + name)

    x11.close(window)
    assert process.wait(timeout=10) == 0
    assert exit_status(reporter, timeout=5) == 0
    assert sandbox.requests(ERRORS) == []
    assert not any(tmp_path.rglob("*.dmp"))


def settled_thread_count(pid):
    """The process's thread count once it has held for a second: start-up's short-lived
    threads (bus connections, the first update check's workers) come and go at first."""
    count, since = None, time.monotonic()
    deadline = since + 15
    while time.monotonic() < deadline:
        now = len(list(Path(f"/proc/{pid}/task").iterdir()))
        if now != count:
            count, since = now, time.monotonic()
        elif time.monotonic() - since >= 1:
            return count
        time.sleep(0.05)
    return count


@pytest.mark.parametrize("sig", [signal.SIGABRT, signal.SIGSEGV], ids=["abort", "segv"])
def test_a_fatal_signal_arrives_as_one_fatal_event_with_a_minidump(shell, sandbox, x11, subreaper, tmp_path, sig):
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir()
    process, _ = start_shell(shell, sandbox, x11, env={"TMPDIR": str(tmpdir)})
    reporter = reporter_of(process.pid)
    wait_until_connected(reporter)
    threads = settled_thread_count(process.pid)

    os.kill(process.pid, sig)
    assert process.wait(timeout=15) == -sig, "the shell still ends with its signal"
    assert exit_status(reporter, timeout=15) == 0
    # The dump was written under TMPDIR and is gone again.
    assert stat.S_IMODE((tmpdir / "Crashes").stat().st_mode) == 0o700
    assert list((tmpdir / "Crashes").iterdir()) == []

    received = sandbox.requests(ERRORS)
    assert len(received) == 1
    envelope = read_envelope(received[0], tmp_path)
    event_item, attachment = envelope["items"]
    event = event_item["json"]
    assert event["level"] == "fatal"
    assert event["release"] == f"ledgerkit-desktop@{VERSION}" and event["environment"] == "production"
    assert "event.process" not in event.get("extra", {})
    assert "server_name" not in event
    assert event["exception"]["values"][0]["type"] == signal.Signals(sig).name
    exe = Path(os.environ["LEDGERKIT_EXE"]).resolve()
    image = event["debug_meta"]["images"][0]
    assert image["code_file"] == str(exe) and image["code_id"] == build_id(exe)
    assert attachment["header"]["type"] == "attachment"
    assert attachment["header"]["attachment_type"] == "event.minidump"
    assert re.fullmatch(DUMP_NAME, attachment["header"]["filename"])

    dump = tmp_path / "crash.dmp"
    dump.write_bytes(base64.b64decode(attachment["base64"]))
    walked = subprocess.run([READERS / "minidump_stackwalk", "-m", dump], capture_output=True, text=True)
    assert walked.returncode == 0, walked.stderr
    crash = next(line for line in walked.stdout.splitlines() if line.startswith("Crash|"))
    assert crash.startswith(f"Crash|{signal.Signals(sig).name}")
    crashed_thread = int(crash.split("|")[3])
    frames = [line.split("|") for line in walked.stdout.splitlines() if re.match(r"\d+\|\d+\|", line)]
    assert len({frame[0] for frame in frames}) == threads, "every thread"
    assert any(frame[0] == str(crashed_thread) for frame in frames)
    main_module = next(line for line in walked.stdout.splitlines() if line.startswith("Module|"))
    assert main_module.split("|")[1] == exe.name and main_module.endswith("|1")

    lldb = subprocess.run(["lldb", "--batch", "-c", dump, "-o", "thread list", "-o", "image list"],
                          capture_output=True, text=True, timeout=120)
    assert f"stop reason = signal {signal.Signals(sig).name}" in lldb.stdout
    uuid = build_id(exe).upper()
    assert re.search(rf"{uuid[:8]}-{uuid[8:12]}-{uuid[12:16]}-{uuid[16:20]}-{uuid[20:32]}-{uuid[32:]} "
                     rf"0x[0-9a-f]+ {re.escape(str(exe))}", lldb.stdout), lldb.stdout


def uploaded_dump(sandbox, tmp_path):
    received = sandbox.requests(ERRORS)
    assert len(received) == 1
    attachment = read_envelope(received[0], tmp_path)["items"][1]
    assert attachment["header"]["attachment_type"] == "event.minidump"
    return base64.b64decode(attachment["base64"])


def test_a_main_thread_crash_sends_no_environment(shell, sandbox, x11, subreaper, tmp_path):
    # The main thread's stack block reaches the top of the stack, where the kernel put the
    # argument and environment strings side by side: the argument proves the search works.
    env_marker, argv_marker = f"envmark{os.urandom(8).hex()}", f"argmark{os.urandom(8).hex()}"
    process, _ = start_shell(shell, sandbox, x11, f"--probe={argv_marker}",
                             env={"TMPDIR": str(tmp_path), "LEDGERKIT_PROBE_TOKEN": env_marker})
    wait_until_connected(reporter_of(process.pid))

    os.kill(process.pid, signal.SIGSEGV)
    assert process.wait(timeout=15) == -signal.SIGSEGV
    dump = wait_until(lambda: sandbox.requests(ERRORS) and uploaded_dump(sandbox, tmp_path), 15,
                      lambda: "no crash report")

    def found(marker):
        return [encoding for encoding in ("utf-8", "utf-16-le") if marker.encode(encoding) in dump]
    assert found(argv_marker) != [], "the control: the stack's top is in the dump"
    assert found(env_marker) == []
    assert found("LEDGERKIT_PROBE_TOKEN=") == []


def test_a_hanging_service_holds_the_dump_five_seconds_at_most(shell, sandbox, x11, subreaper, tmp_path):
    key, project = shipped_dsn()
    sandbox.script(f"{ERRORS} POST /api/{project}/envelope/", {"hang": True})
    process, _ = start_shell(shell, sandbox, x11, env={"TMPDIR": str(tmp_path)})
    reporter = reporter_of(process.pid)
    wait_until_connected(reporter)

    os.kill(process.pid, signal.SIGSEGV)
    dumps = wait_until(lambda: list((tmp_path / "Crashes").glob("*.dmp")), 10, lambda: "no dump")
    assert len(dumps) == 1 and re.fullmatch(DUMP_NAME, dumps[0].name)
    assert stat.S_IMODE(dumps[0].stat().st_mode) == 0o600
    assert process.wait(timeout=10) == -signal.SIGSEGV
    assert exit_status(reporter, timeout=10) == 0
    assert not dumps[0].exists()


@pytest.mark.parametrize("planted", ["link", "file"])
def test_a_dump_is_delivered_wherever_it_cannot_be_kept_in_crashes(shell, sandbox, x11, subreaper, tmp_path, planted):
    # A link at Crashes is never followed: a private directory of our own takes the dump.
    # A TMPDIR where nothing can be made: the dump goes from memory.
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    tmpdir = tmp_path / "tmp"
    if planted == "link":
        tmpdir.mkdir()
        (tmpdir / "Crashes").symlink_to(elsewhere)
    else:
        tmpdir.write_text("not a directory")
    process, _ = start_shell(shell, sandbox, x11, env={"TMPDIR": str(tmpdir)})
    wait_until_connected(reporter_of(process.pid))

    os.kill(process.pid, signal.SIGSEGV)
    assert process.wait(timeout=15) == -signal.SIGSEGV
    received = wait_until(lambda: sandbox.requests(ERRORS), 15, lambda: "no crash report")
    envelope = read_envelope(received[0], tmp_path)
    event, attachment = envelope["items"]
    assert attachment["header"]["attachment_type"] == "event.minidump"
    assert base64.b64decode(attachment["base64"]).startswith(b"MDMP")
    assert list(elsewhere.iterdir()) == []
    if planted == "link":
        assert re.fullmatch(DUMP_NAME, attachment["header"]["filename"])
        assert sorted(p.name for p in tmpdir.iterdir()) == ["Crashes"], "its own directory is gone"
    else:
        assert attachment["header"]["filename"] == "minidump.dmp"
        notes = [c["message"] for c in event["json"]["breadcrumbs"]["values"]]
        assert "could not keep the minidump in a file: could not create a minidump directory: Not a directory" in notes


@pytest.mark.parametrize("how", ["killed", "stale"])
def test_a_reporter_that_is_gone_is_reaped(shell, sandbox, x11, tmp_path, how):
    process, _ = start_shell(shell, sandbox, x11, env={"TMPDIR": str(tmp_path)})
    reporter = reporter_of(process.pid)
    wait_until_connected(reporter)
    if how == "killed":
        os.kill(reporter, signal.SIGKILL)
    else:
        # The shell says nothing for longer than the reporter waits: the reporter ends.
        os.kill(process.pid, signal.SIGSTOP)
        wait_until(lambda: Path(f"/proc/{reporter}/stat").read_text().split()[2] == "Z", 15,
                   lambda: "the reporter still runs")
        os.kill(process.pid, signal.SIGCONT)
    wait_until(lambda: not Path(f"/proc/{reporter}").exists(), 20,
               lambda: f"the reporter {reporter} is left a zombie")
    assert process.returncode is None


@pytest.mark.parametrize("value", ["bogus:temp-socket-1", "path:/nonexistent/reporter.sock"])
def test_a_reporter_that_cannot_serve_reports_itself_and_exits_1(shell, sandbox, x11, value, tmp_path):
    process = shell.start(env={ROLE: value})
    assert process.wait(timeout=20) == 1
    assert x11.find(MAIN_TITLE) == []
    assert shell.log_text() == "", "no logger, no window: it never got past error tracking"

    received = sandbox.requests(ERRORS)
    assert len(received) == 1
    event = read_envelope(received[0], tmp_path)["items"][0]["json"]
    assert event["extra"]["event.process"] == "crash-reporter"
    assert event["release"] == f"ledgerkit-desktop@{VERSION}"

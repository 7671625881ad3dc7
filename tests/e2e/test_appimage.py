"""The shell shipped as an AppImage: what the file holds, how it runs (mounted through FUSE,
or unpacked when FUSE is not there), that it leaves nothing behind however it ends, and the
whole update road from one AppImage to the next through a feed made by tools/release.

The AppImages are the test-key pair that `cmake --build build --target appimage-testkey`
makes next to the executable named by LEDGERKIT_EXE (build/appimage/testkey/)."""

import base64
import datetime
import json
import os
import re
import shutil
import signal
import struct
import subprocess
from pathlib import Path

import pytest

from conftest import Shell, run_quiet, wait_until
from helpers import MAIN_TITLE, VERSION, serve_at_root

ROOT = Path(__file__).resolve().parents[2]
KEY = ROOT / "tests" / "fixtures" / "update-test.key"
PUB = ROOT / "tests" / "fixtures" / "update-test.pub"
RELEASES = "releases.ledgerkit.example"
FEED = "/desktop/stable/latest.json"
PROMPT = "Ledgerkit update available"
BUNDLED = ["libarchive.so.13", "libfmt.so.9", "libsodium.so.23"]
# Where the executable (usr/bin) looks for its GUI module in an installed or packed layout.
MODULE = Path("usr/lib/ledgerkit-desktop/ledgerkit-desktop-gui.so")


def version_of(appimage):
    return run_quiet(str(appimage), "--appimage-version").stdout.strip()


@pytest.fixture(scope="module")
def pair():
    """(old, new): the test-key AppImages, the second one version higher."""
    folder = Path(os.environ.get("LEDGERKIT_EXE", "")).resolve().parents[1] / "appimage" / "testkey"
    found = sorted(folder.glob("Ledgerkit-*-x86_64.AppImage"),
                   key=lambda p: [int(n) for n in re.findall(r"\d+", version_of(p))])
    if len(found) != 2:
        pytest.fail(f"build the test AppImages first (cmake --build build --target appimage-testkey); "
                    f"found {found} in {folder}", pytrace=False)
    return found[0], found[1]


@pytest.fixture
def tmpdir_(sandbox):
    """A TMPDIR of the test's own, where the runtime makes its directory."""
    folder = sandbox.state / "tmp"
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir()
    return folder


def install(sandbox, appimage):
    """A copy of `appimage` where a user keeps it."""
    target = sandbox.state / "apps" / "Ledgerkit.AppImage"
    shutil.rmtree(target.parent, ignore_errors=True)
    target.parent.mkdir()
    shutil.copy2(appimage, target)
    return target


def mounts():
    """Mount points of the AppImage runtime's FUSE mounts."""
    return [line.split()[4] for line in Path("/proc/self/mountinfo").read_text().splitlines()
            if " - fuse.appimage " in line]


def shell_processes(tmp):
    """pid -> (executable, argv) of every shell process (not its crash reporter) running from a runtime directory under
    `tmp`. By executable: after an update the new runtime carries the old shell's argv[0]."""
    found = {}
    pattern = rf"{re.escape(str(tmp))}/appimage-run\.\w+/usr/bin/ledgerkit-desktop"
    for entry in Path("/proc").glob("[0-9]*"):
        try:
            exe = os.readlink(entry / "exe")
            argv = (entry / "cmdline").read_bytes().decode(errors="replace").split("\0")[:-1]
        except OSError:
            continue
        # The crash reporter is a second process of the same executable, under its own name.
        if re.fullmatch(pattern, exe) and argv[:1] != ["Ledgerkit crash reporter"]:
            found[int(entry.name)] = (exe, argv)
    return found


def check_running_from_image(tmp, expect_mount):
    """The process list shows the shell running from the AppImage's own directory, which is a
    FUSE mount or an unpacked copy; the loader finds every library there or on the host.
    Returns that directory."""
    processes = wait_until(lambda: shell_processes(tmp), 10, lambda: "no shell process runs from the image")
    assert len(processes) == 1, processes
    ((pid, (exe, argv)),) = processes.items()
    appdir = Path(exe).parents[2]
    assert (str(appdir) in mounts()) == expect_mount, (appdir, mounts())
    assert oct(appdir.stat().st_mode & 0o777) in ("0o700", "0o755")
    # The module comes from the image too, not from the build tree the executable was made in.
    maps = Path(f"/proc/{pid}/maps")
    wait_until(lambda: str(appdir / MODULE) in maps.read_text(), 10, lambda: f"{pid} has not mapped {MODULE}")
    ldd = run_quiet("ldd", exe, appdir / MODULE).stdout
    assert "not found" not in ldd, ldd
    resolved = dict(re.findall(r"^\s*(\S+) => (\S+)", ldd, re.MULTILINE))
    for soname in BUNDLED:
        assert os.path.normpath(resolved[soname]) == str(appdir / "usr" / "lib" / soname), ldd
    return appdir, argv


def no_fuse(command):
    """`command` in a mount namespace where /dev/fuse cannot mount anything."""
    return ["unshare", "--mount", "--", "sh", "-c",
            'mount --bind /dev/null /dev/fuse && exec "$@"', "sh", *command]


def test_the_appimage_holds_the_appdir(pair, tmp_path):
    old, new = pair
    assert version_of(old) == VERSION and re.fullmatch(r"\d+\.\d+\.\d+", version_of(new))
    header = old.read_bytes()[:16]
    assert header[:4] == b"\x7fELF" and header[8:11] == b"AI\x02"
    # The image starts right after the runtime's ELF and is a squashfs.
    offset = int(run_quiet(str(old), "--appimage-offset").stdout)
    assert old.read_bytes()[offset:offset + 4] == b"hsqs"

    result = subprocess.run([str(old), "--appimage-extract"], cwd=tmp_path, capture_output=True,
                            text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert result.returncode == 0, result.stderr
    root = tmp_path / "squashfs-root"
    entry = (root / "ledgerkit.desktop").read_text().splitlines()
    for line in ("Name=Ledgerkit", "Icon=ledgerkit", "Categories=Office;Finance;", "Type=Application"):
        assert line in entry
    assert os.access(root / "AppRun", os.X_OK) and os.access(root / "usr/bin/ledgerkit-desktop", os.X_OK)
    assert sorted(p.name for p in (root / "usr/lib").iterdir()) == sorted(BUNDLED + [MODULE.parent.name])
    assert list((root / MODULE.parent).iterdir()) == [root / MODULE]
    assert (root / ".DirIcon").resolve() == (root / "ledgerkit.png").resolve()
    for size in (32, 48, 64, 128, 256):
        png = (root / f"usr/share/icons/hicolor/{size}x{size}/apps/ledgerkit.png").read_bytes()
        assert png[:8] == b"\x89PNG\r\n\x1a\n" and struct.unpack(">II", png[16:24]) == (size, size)
    # A second extraction never writes over the first.
    again = subprocess.run([str(old), "--appimage-extract"], cwd=tmp_path, capture_output=True,
                           text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert again.returncode != 0 and "squashfs-root" in again.stderr


@pytest.mark.parametrize("damage", ["image cut short", "image garbled", "unknown option"])
def test_a_damaged_appimage_says_so_and_leaves_nothing(pair, tmp_path, tmpdir_, damage):
    old, _ = pair
    data = bytearray(old.read_bytes())
    offset = int(run_quiet(str(old), "--appimage-offset").stdout)
    args = []
    if damage == "image cut short":
        data = data[:offset + 40]
        expected = "no squashfs image after the runtime"
    elif damage == "image garbled":
        data[offset + 4:] = os.urandom(len(data) - offset - 4)
        expected = "squashfs image"
    else:
        args, expected = ["--appimage-frobnicate"], "unknown option --appimage-frobnicate"
    broken = tmp_path / "Broken.AppImage"
    broken.write_bytes(bytes(data))
    broken.chmod(0o755)
    result = subprocess.run([str(broken), *args], capture_output=True, text=True, timeout=30,
                            env=dict(os.environ, TMPDIR=str(tmpdir_)), stdin=subprocess.DEVNULL)
    assert result.returncode == 1 and expected in result.stderr, result
    assert broken.read_bytes() == bytes(data)
    wait_until(lambda: not any(tmpdir_.iterdir()), 5, lambda: f"left behind: {list(tmpdir_.iterdir())}")


def test_a_refused_extraction_leaves_nothing(pair, tmp_path, tmpdir_):
    """An image that passes every check until a pipe: what was unpacked before it goes, a
    read-only folder included."""
    old, _ = pair
    tree = tmp_path / "tree"
    (tree / "b-read-only").mkdir(parents=True)
    (tree / "a-file").write_text("first\n")
    (tree / "b-read-only" / "inner").write_text("inside\n")
    (tree / "b-read-only").chmod(0o555)
    os.mkfifo(tree / "c-pipe")
    subprocess.run(["mksquashfs", str(tree), str(tmp_path / "image"), "-comp", "zstd", "-noappend",
                    "-quiet", "-no-progress"], check=True, capture_output=True, timeout=60)
    offset = int(run_quiet(str(old), "--appimage-offset").stdout)
    crafted = tmp_path / "Crafted.AppImage"
    crafted.write_bytes(old.read_bytes()[:offset] + (tmp_path / "image").read_bytes())
    crafted.chmod(0o755)
    work = tmp_path / "work"
    work.mkdir()
    result = subprocess.run([str(crafted), "--appimage-extract"], cwd=work, capture_output=True,
                            text=True, timeout=60, stdin=subprocess.DEVNULL,
                            env=dict(os.environ, TMPDIR=str(tmpdir_)))
    assert result.returncode == 1 and "refusing the image entry" in result.stderr, result
    assert list(work.iterdir()) == []
    # Run with FUSE masked, it is unpacked into TMPDIR: refused there too, and removed.
    result = subprocess.run(no_fuse([str(crafted)]), capture_output=True, text=True, timeout=60,
                            stdin=subprocess.DEVNULL, env=dict(os.environ, TMPDIR=str(tmpdir_)))
    assert result.returncode == 1 and "refusing the image entry" in result.stderr, result
    wait_until(lambda: not any(tmpdir_.iterdir()), 5, lambda: f"left behind: {list(tmpdir_.iterdir())}")


@pytest.fixture
def appimage_shell(sandbox, request):
    """Makes a `Shell` for an AppImage; stops what they started and shows their output when the
    test failed."""
    shells = []

    def make(exe):
        shells.append(Shell(sandbox, exe, request.node.name))
        return shells[-1]
    yield make
    for shell in shells:
        shell.stop_all()
    failed = getattr(request.node, "report_call", None)
    if failed is not None and failed.failed:
        for shell in shells:
            print(shell.failure_details())


@pytest.mark.parametrize("fuse", [True, False], ids=["mounted", "unpacked"])
@pytest.mark.parametrize("end", [signal.SIGTERM, signal.SIGKILL], ids=["SIGTERM", "SIGKILL"])
def test_the_appimage_runs_and_leaves_nothing_behind(pair, sandbox, x11, tmpdir_, appimage_shell, fuse, end):
    old, _ = pair
    appimage = install(sandbox, old)
    serve_at_root(sandbox, "e2e/ticker.html")
    shell = appimage_shell(appimage)
    env = {"TMPDIR": str(tmpdir_)}
    if fuse:
        process = shell.start("--an-argument", env=env)
    else:
        # The wrapper execs the AppImage, so the pid is the runtime's either way.
        command = no_fuse([str(appimage), "--an-argument"])
        shell.exe = command[0]
        process = shell.start(*command[1:], env=env)
    shell.wait_for_log(f"Ledgerkit {VERSION} started on linux", timeout=40)
    x11.wait_for_window(MAIN_TITLE, timeout=20)
    appdir, argv = check_running_from_image(tmpdir_, expect_mount=fuse)
    assert argv[1:] == ["--an-argument"]
    assert (appdir / "AppRun").is_file()
    os.kill(process.pid, end)
    process.wait(timeout=30)
    # Ended by SIGKILL, the runtime cannot clean up itself: its shell dies with it, and the
    # watcher it left unmounts and removes the directory.
    wait_until(lambda: not shell_processes(tmpdir_), 10, lambda: f"still running: {shell_processes(tmpdir_)}")
    wait_until(lambda: not any(tmpdir_.iterdir()) and str(appdir) not in mounts(), 15,
               lambda: f"left behind: {list(tmpdir_.iterdir())}, mounts {mounts()}")


class Releases:
    def __init__(self, sandbox):
        self.sandbox = sandbox
        self.folder = sandbox.state / "releases"
        shutil.rmtree(self.folder, ignore_errors=True)
        self.folder.mkdir()

    def publish(self, appimage, notes):
        """Runs tools/release on `appimage` and serves its package and feed document."""
        result = subprocess.run(
            [str(ROOT / "tools" / "release"), "--key", str(KEY), "--base-url", f"https://{RELEASES}/pkg/",
             "--notes", notes, "--out", str(self.folder), str(appimage)],
            capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
        assert result.returncode == 0, result.stderr
        assert str(KEY) not in result.stdout + result.stderr
        package = self.folder / f"{appimage.name}.tar.gz"
        self.sandbox.script(f"{RELEASES} GET /pkg/{package.name}", {"state_file": f"releases/{package.name}"})
        document = json.loads((self.folder / "latest.json").read_text())
        self.sandbox.script(f"{RELEASES} GET {FEED}", {"json": document})
        return package, document


def test_an_appimage_updates_itself_to_the_next_one(pair, sandbox, x11, tmpdir_, appimage_shell):
    old, new = pair
    new_version = version_of(new)
    appimage = install(sandbox, old)
    package, document = Releases(sandbox).publish(new, notes="Faster reports.")

    # What tools/release made: the feed document, a package holding only the AppImage, and a
    # minisign signature over it that names the version.
    assert document["version"] == new_version and document["notes"] == "Faster reports."
    assert datetime.datetime.fromisoformat(document["pub_date"].replace("Z", "+00:00")).tzinfo
    entry = document["platforms"]["linux-x86_64-appimage"]
    assert entry["url"] == f"https://{RELEASES}/pkg/{new.name}.tar.gz"
    signature = base64.b64decode(entry["signature"]).decode()
    assert f"trusted comment: version:{new_version}" in signature.splitlines()
    assert subprocess.run(["minisign", "-V", "-q", "-p", str(PUB), "-m", str(package)],
                          capture_output=True, timeout=30).returncode == 0
    listing = subprocess.run(["tar", "-tvzf", str(package)], capture_output=True, text=True).stdout.splitlines()
    assert len(listing) == 1 and listing[0].startswith("-") and listing[0].endswith(f" {new.name}")

    serve_at_root(sandbox, "e2e/ticker.html")
    shell = appimage_shell(appimage)
    process = shell.start("--flag", "two words", env={"TMPDIR": str(tmpdir_)})
    shell.wait_for_log(f"Ledgerkit {VERSION} started on linux", timeout=40)
    check_running_from_image(tmpdir_, expect_mount=True)
    dialog = x11.wait_for_window(PROMPT, timeout=30)
    x11.key("shift+Tab", "Return", window=dialog)

    # The old runtime ends with its shell's status 0 once the new AppImage is in place.
    assert process.wait(timeout=60) == 0
    shell.wait_for_log(f"Ledgerkit {new_version} started on linux", timeout=40)
    assert version_of(appimage) == new_version and os.access(appimage, os.X_OK)
    assert sorted(p.name for p in appimage.parent.iterdir()) == [appimage.name]
    _, argv = check_running_from_image(tmpdir_, expect_mount=True)
    assert argv[1:] == ["--flag", "two words"]
    # The new runtime, the shell's parent, runs the file now at the path.
    (shell_pid,) = shell_processes(tmpdir_)
    runtime = int(Path(f"/proc/{shell_pid}/stat").read_text().rsplit(")", 1)[1].split()[1])
    assert os.readlink(f"/proc/{runtime}/exe") == str(appimage)
    os.kill(runtime, signal.SIGTERM)
    wait_until(lambda: not shell_processes(tmpdir_), 20, lambda: "the new shell is still running")
    wait_until(lambda: not any(tmpdir_.iterdir()) and not mounts(), 15,
               lambda: f"left behind: {list(tmpdir_.iterdir())}, mounts {mounts()}")


"""Redirects on the update road: release hosts answer the feed and the package with a redirect
to their storage. https to https is followed (up to 10 hops); a redirect to plain http or a
loop ends the check with its own text and nothing is asked over http. (The login exchange,
which refuses redirects, is in test_session.py.)"""

import pytest

from conftest import wait_until
from test_update_cycle import (FEED, PROMPT, RELEASES, accept, old_appimage,
                               releases, start, updater_lines)  # noqa: F401 (releases: fixture)

STORAGE = "other.example"


def moved(status, location):
    return {"status": status, "headers": {"Location": location}}


def test_a_feed_behind_a_redirect_is_read(testkey_shell, sandbox, x11, releases):
    url, signature = releases.package("0.3.0.AppImage", b"#!/bin/sh\nexit 0\n", version="0.3.0")
    # The feed document lives on the storage host; the release host points there.
    sandbox.script(f"{STORAGE} GET /feeds/latest.json",
                   {"json": {"version": "v0.3.0", "url": url, "signature": signature}})
    sandbox.script(f"{RELEASES} GET {FEED}", moved(302, f"https://{STORAGE}/feeds/latest.json"))
    start(testkey_shell, sandbox, x11)
    x11.wait_for_window(PROMPT, timeout=20)
    assert updater_lines(testkey_shell) == []


@pytest.mark.parametrize("status", [301, 302, 307, 308])
def test_a_package_behind_a_redirect_installs_and_restarts(testkey_shell, sandbox, x11, releases, status):
    appimage = old_appimage(sandbox, "redirect-apps")
    started = sandbox.state / "new-version-started"
    started.unlink(missing_ok=True)
    new_version = f"#!/bin/sh\ntouch {started}\n".encode()
    _, signature = releases.package("0.3.0.AppImage", new_version, version="0.3.0")
    sandbox.script(f"{STORAGE} GET /storage/0.3.0.AppImage", {"state_file": "releases/0.3.0.AppImage"})
    sandbox.script(f"{RELEASES} GET /download/0.3.0", moved(status, f"https://{STORAGE}/storage/0.3.0.AppImage"))
    process, _ = start(testkey_shell, sandbox, x11, env={"APPIMAGE": str(appimage)})
    releases.offer("0.3.0", f"https://{RELEASES}/download/0.3.0", signature)
    accept(x11)
    assert process.wait(timeout=20) == 0
    wait_until(started.exists, 10, lambda: "the new version never started")
    assert appimage.read_bytes() == new_version
    assert [r["path"] for r in sandbox.requests(STORAGE)] == ["/storage/0.3.0.AppImage"]


@pytest.mark.parametrize("answers, text", [
    ({"/download/0.3.0": moved(302, "http://app.ledgerkit.example/storage/0.3.0.AppImage")},
     "refused the redirect from https://releases.ledgerkit.example to http://app.ledgerkit.example: "
     "only https addresses are followed"),
    ({"/download/0.3.0": moved(302, "/download/again"), "/download/again": moved(307, "/download/0.3.0")},
     "the redirects from https://releases.ledgerkit.example run in a loop "
     "(back to https://releases.ledgerkit.example)"),
], ids=["to-http", "loop"])
def test_a_redirect_to_http_or_in_a_loop_ends_the_download(testkey_shell, sandbox, x11, releases, answers, text):
    _, signature = releases.package("0.3.0.AppImage", b"#!/bin/sh\nexit 0\n", version="0.3.0")
    for path, answer in answers.items():
        sandbox.script(f"{RELEASES} GET {path}", answer)
    start(testkey_shell, sandbox, x11)
    releases.offer("0.3.0", f"https://{RELEASES}/download/0.3.0", signature)
    accept(x11)
    testkey_shell.wait_for_log(f"update check failed: {text}")
    assert ("WARN", f"update check failed: {text}") in updater_lines(testkey_shell)
    assert not [r for r in sandbox.requests() if r["scheme"] == "http"], "a request went over plain http"

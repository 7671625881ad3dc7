"""The proxy on every path the shell opens: the web view's page, the login exchange
(session_refresh), the update check and an error event, with the proxy named by the desktop's
settings (GSettings' keyfile backend, as GNOME's Settings would store it), by the environment,
or by both. A CONNECT proxy peer records its tunnels."""

import pytest

from connect_proxy import ConnectProxy
from test_session import API, APP, REFRESH_PATH, TOKEN_1, pages, start  # noqa: F401 (fixtures)

RELEASES = "releases.ledgerkit.example"
ERRORS = "errors.ledgerkit.example"
CLIENT_HOSTS = (API, RELEASES, ERRORS)


@pytest.fixture
def proxies():
    made = [ConnectProxy(), ConnectProxy()]
    yield made
    for proxy in made:
        proxy.stop()


def desktop_setting(sandbox, proxy, ignore=()):
    """GNOME's manual proxy setting for http and https, with its "no proxy for" list."""
    host, port = proxy.server_address
    folder = sandbox.config_home / "glib-2.0" / "settings"
    folder.mkdir(parents=True, exist_ok=True)
    hosts = ", ".join(f"'{h}'" for h in ("localhost", *ignore))
    (folder / "keyfile").write_text(
        f"[system/proxy]\nmode='manual'\nignore-hosts=[{hosts}]\n\n"
        f"[system/proxy/http]\nhost='{host}'\nport={port}\n\n"
        f"[system/proxy/https]\nhost='{host}'\nport={port}\n")
    return {"GSETTINGS_BACKEND": "keyfile", "XDG_CURRENT_DESKTOP": "GNOME"}


def tunnelled(proxy):
    return {target.rpartition(":")[0] for target in proxy.tunnels()}


def open_every_path(start, shell, sandbox, env):
    """The page, a refresh, the start's update check, then (in a second start that stops
    early) an error event; each must reach its server."""
    main = start(env)
    assert main.call("session_store", {"refreshToken": TOKEN_1})["ok"]
    sandbox.script(f"{API} POST {REFRESH_PATH}", {"json": {"token": "proxied.access.token"}})
    assert main.call("session_refresh", timeout=30)["ok"]
    sandbox.wait_for_request(lambda r: r["host"] == RELEASES, timeout=20)
    shell.stop_all()

    blocker = sandbox.home / "not-a-directory"
    blocker.write_text("a file where the data directory should be")
    stopped = shell.start(env={**env, "XDG_DATA_HOME": str(blocker)})
    assert stopped.wait(timeout=30) == 1
    sandbox.wait_for_request(lambda r: r["host"] == ERRORS, timeout=10)


def test_the_desktop_setting_alone_carries_every_path(start, shell, sandbox, proxies):
    open_every_path(start, shell, sandbox, desktop_setting(sandbox, proxies[0]))
    assert tunnelled(proxies[0]) >= {APP, *CLIENT_HOSTS}, proxies[0].tunnels()


def test_the_environment_alone_carries_every_path(start, shell, sandbox, proxies):
    open_every_path(start, shell, sandbox, {"HTTPS_PROXY": proxies[0].url})
    assert tunnelled(proxies[0]) >= {APP, *CLIENT_HOSTS}, proxies[0].tunnels()


def test_the_environment_wins_over_the_desktop_for_the_client(start, shell, sandbox, proxies):
    env = desktop_setting(sandbox, proxies[1])
    env["HTTPS_PROXY"] = proxies[0].url
    open_every_path(start, shell, sandbox, env)
    assert tunnelled(proxies[0]) >= set(CLIENT_HOSTS), proxies[0].tunnels()
    assert not tunnelled(proxies[1]) & set(CLIENT_HOSTS), proxies[1].tunnels()


def test_a_host_the_desktop_exempts_goes_direct(start, shell, sandbox, proxies):
    open_every_path(start, shell, sandbox, desktop_setting(sandbox, proxies[0], ignore=CLIENT_HOSTS))
    assert APP in tunnelled(proxies[0]), proxies[0].tunnels()
    assert not tunnelled(proxies[0]) & set(CLIENT_HOSTS), proxies[0].tunnels()


def test_a_desktop_proxy_that_is_gone_fails_the_refresh_with_a_clear_text(start, shell, sandbox, proxies):
    env = desktop_setting(sandbox, proxies[0], ignore=(APP,))
    host, port = proxies[0].server_address
    proxies[0].stop()
    main = start(env)
    assert main.call("session_store", {"refreshToken": TOKEN_1})["ok"]
    answer = main.call("session_refresh", timeout=40)
    # curl's own words for the refused connection, after the address's scheme and host.
    assert not answer["ok"] and answer["error"].startswith(
        "could not refresh the login: error sending the request to https://api.ledgerkit.example: "
    ) and f"{host} port {port}" in answer["error"], answer
    # Nothing else waited on it.
    assert main.call("session_store", {"refreshToken": TOKEN_1})["ok"]

"""The command bridge: who may call, and what malformed calls get."""

from helpers import APP, REFUSED, start_on


def test_calls_from_the_web_app_reach_handlers_and_everything_else_is_refused(shell, sandbox, x11):
    start_on(shell, sandbox, x11, "e2e/bridge.html")
    results = sandbox.wait_for_report(lambda r: r["body"].get("event") == "bridge", timeout=20)["body"]["results"]
    errors = {name: result.get("error") for name, result in results.items() if not result["ok"]}

    # Passed the access check: the session handler itself answered.
    assert errors["handler"] == "expected a refresh token"
    assert errors["missing_key"] == (
        "invalid args `refreshToken` for command `session_store`: command session_store missing required key refreshToken")
    assert errors["wrong_type"] == (
        "invalid args `refreshToken` for command `session_store`: invalid type: number, expected a string")
    # Refused before any handler.
    assert errors["not_granted"] == "command plugin:dialog|message is not allowed on this page"
    assert errors["unknown"] == "command no_such_command is not allowed on this page"
    # Malformed requests.
    assert errors["not_json"] == "the command arguments are not valid JSON"
    assert errors["not_object"] == "the command arguments must be a JSON object"
    assert errors["oversized"] == "the command arguments are too large"
    assert errors["deep"] == "the command arguments are nested more than 128 levels deep"
    assert errors["get"] == "TypeError: Load failed"  # refused without an answer a page can read
    assert errors["bad_name"] == "the bridge needs a command name"
    # A request without an Origin is answered without running anything.
    assert results["no_cors"] == {"ok": True, "value": "sent"}

    frame = sandbox.wait_for_report(lambda r: r["body"].get("event") == "caller" and r["host"] == "other.example")
    assert (frame["body"]["top"], frame["body"]["result"]) == (False, {"ok": False, "error": REFUSED})
    # A sandboxed frame has an opaque origin ("null"): refused with no answer it can read.
    opaque = sandbox.wait_for_report(
        lambda r: r["body"].get("event") == "caller" and r["host"] == APP and not r["body"]["top"])
    assert opaque["body"]["result"] == {"ok": False, "error": "TypeError: Load failed"}
    assert sandbox.secret_items() == []
    assert "session_store" not in shell.log_text()


def test_only_the_web_app_origin_may_call_from_the_main_window(shell, sandbox, x11):
    start_on(shell, sandbox, x11, "e2e/bridge-tour.html")
    sandbox.wait_for_report(lambda r: r["body"].get("event") == "caller" and r["host"] == APP and r["port"] == 443,
                            timeout=30)
    calls = [(r["body"]["origin"], r["body"]["result"]) for r in sandbox.reports() if r["body"].get("event") == "caller"]
    assert calls == [
        ("https://other.example", {"ok": False, "error": REFUSED}),
        ("http://app.ledgerkit.example", {"ok": False, "error": REFUSED}),
        ("https://app.ledgerkit.example:8443", {"ok": False, "error": REFUSED}),
        ("https://sub.app.ledgerkit.example", {"ok": False, "error": REFUSED}),
        ("https://app.ledgerkit.example", {"ok": True, "value": None}),
    ]
    assert len(sandbox.secret_items()) == 1

"""The page's context menu as a screen reader reads it: every item the shell keeps is named
from the shell's own table, in the language of its error pages."""

import pytest

from atspi import ACCESSIBLE_ENV, name_of, states_of
from conftest import wait_until
from helpers import start_on

GUESS = "receive"  # the dictionaries' suggestion for the misspelt word typed below

LABELS = {
    "english": {
        "page": ["Back", "Forward", "Reload"],
        "field": ["Cut", "Copy", "Paste", "Delete", "Select All", "Insert Emoji"],
        "link": ["Download Link", "Copy Link Address"],
        "image": ["Download Image", "Copy Image"],
    },
    "norwegian": {
        "page": ["Tilbake", "Fremover", "Last inn på nytt"],
        "field": ["Klipp ut", "Kopier", "Lim inn", "Slett", "Merk alt", "Sett inn emoji"],
        "link": ["Last ned lenke", "Kopier lenkeadresse"],
        "image": ["Last ned bilde", "Kopier bilde"],
    },
}
ENV = {"english": {"LANGUAGE": "en_GB"}, "norwegian": {"LANGUAGE": "nb_NO:en", "LANG": "nb_NO.UTF-8"}}


def open_menu(atspi, app, x11, window, at, choose=None):
    """Right-clicks at `at` and returns the popped-up menu's items, in order, as (name,
    enabled) pairs; then chooses the item named `choose` (through its accessible action, as a
    screen reader does) or closes the menu."""
    x11.click(window, *at, button=3)
    menu = atspi.wait_for(app, role="menu", where=lambda a: "showing" in states_of(a))
    items = atspi.find_all(menu, where=lambda a: a.get_role_name() in ("menu item", "check menu item"))
    seen = [(name_of(item), "sensitive" in states_of(item)) for item in items]
    chosen = next((item for item in items if name_of(item) == choose), None)
    if chosen:
        chosen.do_action(0)
    else:
        x11.key("Escape", window=window)
    atspi.wait_for(app, role="frame", where=lambda a: not atspi.find_all(
        app, role="menu", where=lambda m: "showing" in states_of(m)))
    return seen


@pytest.mark.parametrize("user", ["english", "norwegian"])
def test_every_item_of_the_menus_speaks_the_users_language(shell, sandbox, x11, atspi, user):
    process, window = start_on(shell, sandbox, x11, "e2e/menus.html", env={**ACCESSIBLE_ENV, **ENV[user]})
    places = sandbox.wait_for_report(lambda r: r["body"].get("event") == "ready", timeout=20)["body"]
    app = atspi.application(process.pid)
    expected = LABELS[user]
    seen = {"page": open_menu(atspi, app, x11, window, (700, 500))}
    x11.click(window, *places["field"])
    x11.type("recieve ")
    x11.key("ctrl+Left", window=window)  # the caret back on the misspelt word
    on_word = (places["field"][0] - 150, places["field"][1])
    # The word is checked a moment after it is typed (sooner once the dictionaries are in).
    wait_until(lambda: (GUESS, True) in open_menu(atspi, app, x11, window, on_word), 15,
               lambda: "no spelling guesses in the field's menu")
    select_all = expected["field"][4]
    seen["field"] = open_menu(atspi, app, x11, window, on_word, choose=select_all)
    # A relabelled item still does its work.
    sandbox.wait_for_report(lambda r: r["body"].get("event") == "selected" and r["body"]["text"] == "recieve ")
    seen["link"] = open_menu(atspi, app, x11, window, places["link"])
    seen["image"] = open_menu(atspi, app, x11, window, places["image"])

    names = {place: [name for name, _ in items] for place, items in seen.items()}
    # The dictionaries' guesses first, then the shell's own names; nothing else.
    guesses = names["field"][:len(names["field"]) - len(expected["field"])]
    assert GUESS in guesses, names
    assert {**names, "field": names["field"][len(guesses):]} == expected
    # Greyed as the engine had them: no history to go back or forward in, nothing to cut.
    assert [name for name, enabled in seen["page"] if not enabled] == expected["page"][:2]
    assert [name for name, enabled in seen["field"] if not enabled] == [
        expected["field"][0], expected["field"][1], expected["field"][3]]

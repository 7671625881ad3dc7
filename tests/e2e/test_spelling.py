"""Spell checking in text fields, seen as a user sees it: real key presses into textareas,
then the red marks the engine draws under misspelt words, counted on a screenshot.

The dictionaries are loaded only when a page first takes an editing focus, so the first word,
a misspelt Norwegian one, is typed straight after the page is ready: nothing typed while they
load may go unchecked."""

import subprocess

import pytest

from conftest import wait_until
from helpers import start_on

WORDS = ["regnskapp", "regnskap", "invoice", "recieve"]


def red_pixels(screen, x, y, width, height):
    raw = subprocess.run(["convert", str(screen), "-crop", f"{width}x{height}+{x}+{y}", "rgb:-"],
                         capture_output=True, check=True, timeout=30).stdout
    pixels = zip(raw[0::3], raw[1::3], raw[2::3])
    return sum(1 for r, g, b in pixels if r > 160 and g < 110 and b < 110)


@pytest.mark.parametrize("env, marked", [
    # Norwegian users: Bokmål and English, so only the misspelt words of either are marked.
    ({"LANG": "nb_NO.UTF-8"}, ["regnskapp", "recieve"]),
    ({"LANGUAGE": "nb_NO:en"}, ["regnskapp", "recieve"]),
    # Everyone else: English only, so a correct Norwegian word is marked too.
    ({}, ["regnskapp", "regnskap", "recieve"]),
], ids=["norwegian", "norwegian-language-list", "english"])
def test_misspelt_words_are_marked_in_the_users_languages(shell, sandbox, x11, tmp_path, env, marked):
    _, window = start_on(shell, sandbox, x11, "e2e/spelling.html", env=env)
    rects = sandbox.wait_for_report(lambda r: r["body"].get("event") == "ready", timeout=20)["body"]["rects"]
    for index, ((x, y, width, height), word) in enumerate(zip(rects, WORDS)):
        x11.click(window, x + width // 2, y + height // 2)
        x11.type(word + " ")
        # As a person would, the next field only once the word shows: keys and a click made
        # while the GUI thread loads the dictionaries reach the page in no fixed order.
        typed = sandbox.wait_for_report(
            lambda r: r["body"].get("event") == "typed" and r["body"]["value"].strip() == word, timeout=20)
        assert typed["body"]["index"] == index, typed
    x11.click(window, 700, 500)  # away from the fields: no caret in the picture

    left, top, _, _ = x11.geometry(window)

    def marked_words():
        screen = x11.screenshot(tmp_path / "screen.png")
        # The lower part of each field, under the text, where the marks go.
        return [word for (x, y, width, height), word in zip(rects, WORDS)
                if red_pixels(screen, left + x, top + y + height // 2, width, height // 2) > 5]
    wait_until(lambda: marked_words() == marked, 10, lambda: f"marked: {marked_words()}, expected {marked}")

#!/usr/bin/env python3
"""A page asked to close that never answers does not hold the real program for ever.

The program is copied beside a local home page that reports unsaved changes. After a while
without the page's answer the program asks, in French, whether to close the window anyway or to
wait; waiting is the default and asks again later; closing anyway closes the window and lets the
end go on.

- The page's close hook runs an endless script; "Quitter" (Ctrl+Q): the question comes, Escape
  waits, the question comes again, "Fermer quand même" (Alt+F) ends the program with code 0.
- The page's close hook never answers; Ctrl+W on its window: the question comes, "Fermer quand
  même" closes the window, the last one, and the program ends with code 0.
"""

import os
import subprocess
import sys
import tempfile
import time

from e2e_support import fail, isolated_env, local_program, page_loaded, start_program, stop, wait_for, window_titled

PROGRAM = sys.argv[1]
QUESTION = "^La page ne répond pas$"

PAGE = """<!doctype html>
<html lang="fr"><head><meta charset="utf-8"><title>Accueil</title></head>
<body><p>Accueil</p>
<script>
window.Duziza = {File: {closeRequested() { document.title = 'Accueil demandé'; %s }}};
fetch('/__fichier__/etat?modifie=1', {method: 'POST'}).then(() => { document.title = 'Accueil modifié'; });
</script></body></html>
"""


def key(env, window, keys):
    # No window manager runs here: give the window the keyboard focus, then the keys.
    subprocess.run(["xdotool", "windowfocus", "--sync", window], check=True, env=env, timeout=30)
    subprocess.run(["xdotool", "key", keys], check=True, env=env, timeout=30)


def gone(env, pattern, seconds):
    """Fails unless no visible window matches within the given time."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", pattern], capture_output=True,
                               text=True, timeout=30, env=env).stdout.split()
        if not found:
            return
        time.sleep(0.1)
    fail("a window titled %r is still shown after %s s" % (pattern, seconds))


def ends_with_zero(started, seconds, what):
    try:
        code = started.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        fail("%s: the program was still running after %s s" % (what, seconds))
    if code != 0:
        fail("%s: the program ended with %r" % (what, code))


def run(root, name, hook, close_keys):
    program = local_program(os.path.join(root, name), PROGRAM, PAGE % hook)
    env = isolated_env(os.path.join(root, name))
    started, lines = start_program([program], env, root)
    try:
        wait_for(lines, page_loaded("local"), 60)
        window = window_titled(env, "^Accueil modifié", 30)
        key(env, window, close_keys)
        asked = time.monotonic()
        if name == "silent":
            # A page that still runs is given time to answer before the user is asked.
            deadline = asked + 5
            while time.monotonic() < deadline:
                if subprocess.run(["xdotool", "search", "--onlyvisible", "--name", QUESTION], capture_output=True,
                                  text=True, timeout=30, env=env).stdout.split():
                    fail("%s: the user was asked before the page had time to answer" % name)
                time.sleep(0.2)
        question = window_titled(env, QUESTION, 60)
        print("%s: asked after %.1f s" % (name, time.monotonic() - asked), flush=True)
        if started.poll() is not None:
            fail("%s: the program ended before the question was answered" % name)
        if close_keys == "ctrl+q":
            # Waiting is the default; the question comes again while the page stays silent.
            key(env, question, "Escape")
            gone(env, QUESTION, 10)
            if started.poll() is not None:
                fail("%s: the program ended although the user chose to wait" % name)
            question = window_titled(env, QUESTION, 60)
        key(env, question, "alt+f")
        ends_with_zero(started, 60, name)
    finally:
        stop(started)


def main():
    with tempfile.TemporaryDirectory(prefix="kivo-hung-page-e2e-") as root:
        run(root, "endless", "for (;;) {}", "ctrl+q")
        run(root, "silent", "", "ctrl+w")
    print("PASS", flush=True)


main()

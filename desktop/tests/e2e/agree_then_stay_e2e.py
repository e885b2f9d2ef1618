#!/usr/bin/env python3
"""A local page that agreed to be left keeps its protection until another page has really replaced
it, and the user is asked once.

The program is copied beside two local pages and started without a document: the local window
opens the local home, which reports unsaved changes and keeps its visitor with a "beforeunload"
handler. No server is registered, so a deep link to the new-document page of the flavor leads the
local window to the local new-document page.

- A home page without a close hook: the deep link asks it, it agrees at once (nobody was asked),
  the engine's question to leave comes, in French; "Rester sur la page" keeps the page. Ctrl+W
  then asks the page again (its agreement shows in its title) before the window closes.
- A home page whose close hook agrees: the deep link takes the window to the new-document page
  without asking a second time.
"""

import os
import subprocess
import sys
import tempfile
import time

from e2e_support import (fail, isolated_env, local_program, no_message, page_loaded, second_start, start_program, stop,
                         wait_for, window_titled)

PROGRAM = sys.argv[1]
LINK = "kivo-vuvedud://open?path=/duziza/vuvedud/nouveau/"
NEW_PAGE = page_loaded("local") + "kivo-local://localhost/duziza/local/vuvedud/nouveau/"
LEAVE_QUESTION = "^Quitter cette page\u00a0\\?$"

# Each agreement the page sends shows in its title, a while before it reaches the program.
HOME_PAGE = """<!doctype html>
<html lang="fr"><head><meta charset="utf-8"><title>Accueil</title></head>
<body style="min-height: 100vh"><p>Accueil</p>
<script>
const sent = window.fetch.bind(window);
let agreements = 0;
window.fetch = (address, options) => {
  if (String(address).startsWith('/__fichier__/fermer')) {
    agreements += 1;
    document.title = 'Accueil accord ' + agreements;
    return new Promise((done) => setTimeout(done, 3000)).then(() => sent(address, options));
  }
  return sent(address, options);
};
%s
addEventListener('beforeunload', (event) => { event.preventDefault(); event.returnValue = ''; });
fetch('/__fichier__/etat?modifie=1', {method: 'POST'}).then(() => { document.title = 'Accueil modifié'; });
</script></body></html>
"""
HOOK = "window.Duziza = {File: {closeRequested() { fetch('/__fichier__/fermer', {method: 'POST'}); }}};"

NEW_DOCUMENT_PAGE = """<!doctype html>
<html lang="fr"><head><meta charset="utf-8"><title>Nouveau</title></head>
<body><p>Nouveau</p></body></html>
"""


def key(env, window, keys):
    # No window manager runs here: give the window the keyboard focus, then the keys.
    subprocess.run(["xdotool", "windowfocus", "--sync", window], check=True, env=env, timeout=30)
    subprocess.run(["xdotool", "key", keys], check=True, env=env, timeout=30)


def start(root, name, hook):
    program = local_program(os.path.join(root, name), PROGRAM, HOME_PAGE % hook, NEW_DOCUMENT_PAGE)
    env = isolated_env(os.path.join(root, name))
    started, lines = start_program([program], env, root)
    wait_for(lines, page_loaded("local"), 60)
    window = window_titled(env, "^Accueil modifié", 30)
    # The page keeps its visitor only once the user acted in it.
    subprocess.run(["xdotool", "windowfocus", "--sync", window], check=True, env=env, timeout=30)
    subprocess.run(["xdotool", "mousemove", "--window", window, "200", "200", "click", "1"], check=True, env=env,
                   timeout=30)
    time.sleep(0.5)
    return program, env, started, lines


def agree_then_stay(root):
    program, env, started, lines = start(root, "stay", "")
    try:
        second_start(program, env, LINK)
        window_titled(env, "^Accueil accord 1", 30)
        question = window_titled(env, LEAVE_QUESTION, 30)
        key(env, question, "Escape")
        no_message(lines, NEW_PAGE, 2.0, "the local window left its page although the user stayed")
        window = window_titled(env, "^Accueil accord 1", 10)

        # Still protected: closing the window asks the page first.
        key(env, window, "ctrl+w")
        window_titled(env, "^Accueil accord 2", 30)
        try:
            code = started.wait(timeout=60)
        except subprocess.TimeoutExpired:
            fail("the program was still running after its last window was asked to close")
        if code != 0:
            fail("the program ended with %r" % code)
    finally:
        stop(started)


def asked_once(root):
    program, env, started, lines = start(root, "once", HOOK)
    try:
        second_start(program, env, LINK)
        window_titled(env, "^Accueil accord 1", 30)
        wait_for(lines, NEW_PAGE, 30)
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", LEAVE_QUESTION],
                               capture_output=True, text=True, timeout=30, env=env).stdout.split()
        if found:
            fail("the user was asked a second time whether to leave the page")
        if started.poll() is not None:
            fail("the program ended (%r)" % started.returncode)
    finally:
        stop(started)


def main():
    with tempfile.TemporaryDirectory(prefix="kivo-agree-then-stay-e2e-") as root:
        agree_then_stay(root)
        asked_once(root)
    print("PASS", flush=True)


main()

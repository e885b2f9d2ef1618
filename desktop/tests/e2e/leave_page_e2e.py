#!/usr/bin/env python3
"""A deep link asks the real program's local page before it takes the page elsewhere.

The program is copied beside two local pages and started without a document: the local window
opens the local home, which reports unsaved changes and answers the shell's close question by
refusing the first time and agreeing the second. No server is registered, so a deep link to the
new-document page of the flavor leads the local window to the local new-document page.

- A second start with that link: the home page is asked and refuses; the window keeps its page.
- The same link again: the page is asked and agrees; the window goes to the new-document page.
- That page keeps its visitor with a "beforeunload" handler: the same link again brings the
  question to leave, in French; "Rester sur la page" keeps the page.
"""

import os
import subprocess
import sys
import tempfile
import time

from e2e_support import (fail, isolated_env, local_program, no_message, page_loaded, second_start, start_program,
                         wait_for, window_titled)

PROGRAM = sys.argv[1]
LINK = "kivo-vuvedud://open?path=/duziza/vuvedud/nouveau/"
NEW_PAGE = page_loaded("local") + "kivo-local://localhost/duziza/local/vuvedud/nouveau/"

HOME_PAGE = """<!doctype html>
<html lang="fr"><head><meta charset="utf-8"><title>Accueil</title></head>
<body><p>Accueil</p>
<script>
let asked = 0;
window.Duziza = {File: {closeRequested() {
  asked += 1;
  document.title = 'Accueil demandé ' + asked;
  fetch('/__fichier__/' + (asked === 1 ? 'annuler' : 'fermer'), {method: 'POST'});
}}};
fetch('/__fichier__/etat?modifie=1', {method: 'POST'}).then(() => { document.title = 'Accueil modifié'; });
</script></body></html>
"""

NEW_DOCUMENT_PAGE = """<!doctype html>
<html lang="fr"><head><meta charset="utf-8"><title>Nouveau</title></head>
<body style="min-height: 100vh"><p>Nouveau</p>
<script>
addEventListener('beforeunload', (event) => { event.preventDefault(); event.returnValue = ''; });
</script></body></html>
"""


def main():
    with tempfile.TemporaryDirectory(prefix="kivo-leave-page-e2e-") as root:
        program = local_program(root, PROGRAM, HOME_PAGE, NEW_DOCUMENT_PAGE)
        env = isolated_env(root)

        started, lines = start_program([program], env, root)
        try:
            wait_for(lines, page_loaded("local"), 60)
            window_titled(env, "^Accueil modifié", 30)

            second_start(program, env, LINK)
            window_titled(env, "^Accueil demandé 1", 30)
            no_message(lines, NEW_PAGE, 2.0, "the local window left its page without the page's agreement")

            second_start(program, env, LINK)
            wait_for(lines, NEW_PAGE, 30)

            # The page keeps its visitor only once the user acted in it.
            page = window_titled(env, "^Nouveau", 30)
            subprocess.run(["xdotool", "windowfocus", "--sync", page], check=True, env=env, timeout=30)
            subprocess.run(["xdotool", "mousemove", "--window", page, "200", "200", "click", "1"], check=True,
                           env=env, timeout=30)
            time.sleep(0.5)
            second_start(program, env, LINK)
            question = window_titled(env, "^Quitter cette page\u00a0\\?$", 30)
            subprocess.run(["xdotool", "windowfocus", "--sync", question], check=True, env=env, timeout=30)
            subprocess.run(["xdotool", "key", "Escape"], check=True, env=env, timeout=30)
            no_message(lines, NEW_PAGE, 2.0, "the local window left its page without the page's agreement")
            window_titled(env, "^Nouveau", 10)
            if started.poll() is not None:
                fail("the program ended (%r)" % started.returncode)
        finally:
            if started.poll() is None:
                started.terminate()
                started.wait(timeout=30)
    print("PASS", flush=True)


main()

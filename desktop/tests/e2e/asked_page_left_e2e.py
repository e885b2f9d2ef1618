#!/usr/bin/env python3
"""A page asked whether it may be left, that goes elsewhere on its own instead of answering, leaves
no question behind: the next page is asked in its turn.

The program is copied beside two local pages and started without a document: the local window
opens the local home, which reports unsaved changes. No server is registered, so a deep link to the
new-document page of the flavor leads the local window to the local new-document page.

- A second start with that link: the home page is asked and, instead of answering, goes to the
  new-document page itself.
- That page reports unsaved changes too. The same link again: it is asked, and says so in its title.
"""

import os
import sys
import tempfile

from e2e_support import (fail, isolated_env, local_program, page_loaded, second_start, start_program, wait_for,
                         window_titled)

PROGRAM = sys.argv[1]
LINK = "kivo-vuvedud://open?path=/duziza/vuvedud/nouveau/"

HOME_PAGE = """<!doctype html>
<html lang="fr"><head><meta charset="utf-8"><title>Accueil</title></head>
<body><p>Accueil</p>
<script>
window.Duziza = {File: {closeRequested() { location.href = '/duziza/local/vuvedud/nouveau/'; }}};
fetch('/__fichier__/etat?modifie=1', {method: 'POST'}).then(() => { document.title = 'Accueil modifié'; });
</script></body></html>
"""

NEW_DOCUMENT_PAGE = """<!doctype html>
<html lang="fr"><head><meta charset="utf-8"><title>Nouveau</title></head>
<body><p>Nouveau</p>
<script>
window.Duziza = {File: {closeRequested() {
  document.title = 'Nouveau demandé';
  fetch('/__fichier__/annuler', {method: 'POST'});
}}};
fetch('/__fichier__/etat?modifie=1', {method: 'POST'}).then(() => { document.title = 'Nouveau modifié'; });
</script></body></html>
"""


def main():
    with tempfile.TemporaryDirectory(prefix="kivo-asked-page-left-e2e-") as root:
        program = local_program(root, PROGRAM, HOME_PAGE, NEW_DOCUMENT_PAGE)
        env = isolated_env(root)

        started, lines = start_program([program], env, root)
        try:
            wait_for(lines, page_loaded("local"), 60)
            window_titled(env, "^Accueil modifié", 30)

            second_start(program, env, LINK)
            window_titled(env, "^Nouveau modifié", 30)

            second_start(program, env, LINK)
            window_titled(env, "^Nouveau demandé", 30)
            if started.poll() is not None:
                fail("the program ended (%r)" % started.returncode)
        finally:
            if started.poll() is None:
                started.terminate()
                started.wait(timeout=30)
    print("PASS", flush=True)


main()

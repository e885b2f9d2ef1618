#!/usr/bin/env python3
"""A document handed over by a second start to a local page with unsaved changes, and a page that
left a question unanswered, in the real program.

The program is copied beside two local pages and started without a document: the local window
opens the local home, which reports unsaved changes. It has a close hook but no hook to be handed
a document. No server is registered, so a deep link to the new-document page of the flavor leads
the local window to the local new-document page.

- A second start with a spreadsheet file: the page is asked first, refuses, and stays.
- A deep link: the page is asked and does not answer. The same link again: the page is asked
  again, agrees, and the window goes to the new-document page.
"""

import os
import sys
import tempfile

from e2e_support import (fail, isolated_env, local_program, no_message, page_loaded, second_start, start_program, stop,
                         wait_for, window_titled)

PROGRAM = sys.argv[1]
LINK = "kivo-vuvedud://open?path=/duziza/vuvedud/nouveau/"
DOCUMENT_PAGE = page_loaded("local") + "kivo-local://localhost/duziza/local/vuvedud/?fichier="
NEW_PAGE = page_loaded("local") + "kivo-local://localhost/duziza/local/vuvedud/nouveau/"

HOME_PAGE = """<!doctype html>
<html lang="fr"><head><meta charset="utf-8"><title>Accueil</title></head>
<body><p>Accueil</p>
<script>
let asked = 0;
window.Duziza = {File: {closeRequested() {
  asked += 1;
  document.title = 'Accueil demandé ' + asked;
  if (asked === 1) { fetch('/__fichier__/annuler', {method: 'POST'}); }
  if (asked === 3) { fetch('/__fichier__/fermer', {method: 'POST'}); }
}}};
if (!location.search) {
  fetch('/__fichier__/etat?modifie=1', {method: 'POST'}).then(() => { document.title = 'Accueil modifié'; });
}
</script></body></html>
"""

NEW_DOCUMENT_PAGE = """<!doctype html>
<html lang="fr"><head><meta charset="utf-8"><title>Nouveau</title></head>
<body><p>Nouveau</p></body></html>
"""


def main():
    with tempfile.TemporaryDirectory(prefix="kivo-guarded-hand-over-e2e-") as root:
        program = local_program(root, PROGRAM, HOME_PAGE, NEW_DOCUMENT_PAGE)
        document = os.path.join(root, "budget.xlsx")
        with open(document, "wb") as written:
            written.write(b"PK\x03\x04")
        env = isolated_env(root)

        started, lines = start_program([program], env, root)
        try:
            wait_for(lines, page_loaded("local"), 60)
            window_titled(env, "^Accueil modifié", 30)

            second_start(program, env, document)
            window_titled(env, "^Accueil demandé 1", 30)
            no_message(lines, DOCUMENT_PAGE, 2.0, "the document replaced the page without its agreement")

            second_start(program, env, LINK)
            window_titled(env, "^Accueil demandé 2", 30)
            no_message(lines, NEW_PAGE, 1.0, "the local window left its page without the page's agreement")

            # Asked again, the page agrees at once: the window goes.
            second_start(program, env, LINK)
            wait_for(lines, NEW_PAGE, 30)
            if started.poll() is not None:
                fail("the program ended (%r)" % started.returncode)
        finally:
            stop(started)
    print("PASS", flush=True)


main()

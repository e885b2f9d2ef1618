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
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from e2e_support import fail, isolated_env, page_loaded, read_lines, wait_for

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


def window_titled(env, pattern, seconds):
    """The visible window whose title matches, or the test fails after the given time."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", pattern], capture_output=True,
                               text=True, timeout=30, env=env).stdout.split()
        if found:
            return found[0]
        time.sleep(0.1)
    fail("no visible window titled %r within %s s" % (pattern, seconds))


def second_start(program, env, *arguments):
    run = subprocess.run([program, *arguments], env=env, capture_output=True, timeout=60)
    if run.returncode != 0:
        fail("a second start ended with %d" % run.returncode)


def main():
    with tempfile.TemporaryDirectory(prefix="kivo-asked-page-left-e2e-") as root:
        app = os.path.join(root, "app")
        pages = os.path.join(app, "standalone", "pages")
        os.makedirs(pages)
        program = os.path.join(app, "kivo-vuvedud")
        shutil.copy2(PROGRAM, program)
        with open(os.path.join(pages, "home.html"), "w", encoding="utf-8") as page:
            page.write(HOME_PAGE)
        with open(os.path.join(pages, "new.html"), "w", encoding="utf-8") as page:
            page.write(NEW_DOCUMENT_PAGE)
        env = isolated_env(root)

        started = subprocess.Popen([program], env=env, cwd=root, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   text=True)
        lines = queue.Queue()
        threading.Thread(target=read_lines, args=(started.stdout, lines), daemon=True).start()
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

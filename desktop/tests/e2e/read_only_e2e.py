#!/usr/bin/env python3
"""The real program never replaces a document that its owner made read-only.

The program is copied beside a local page and started with a document, so the local window opens
that document's page. The page saves a new content over the document at once ("ecrire") and shows
the answer in its title. A document with no write permission bit at all is refused (410, with the
reason in French) whoever runs the program, root included, and stays as it was, beside nothing
new; a writable one is replaced and keeps its permission bits.
"""

import json
import os
import subprocess
import sys
import tempfile

from e2e_support import (document_in, fail, isolated_env, local_program, page_loaded, start_program, stop, wait_for,
                         window_titled)

PROGRAM = sys.argv[1]

PAGE = """<!doctype html>
<html lang="fr"><head><meta charset="utf-8"><title>Classeur</title></head>
<body><p>Classeur</p>
<script>
const token = new URLSearchParams(location.search).get('fichier');
fetch('/__fichier__/ecrire?jeton=' + encodeURIComponent(token), {method: 'POST', body: 'nouveau contenu'})
  .then(async (answer) => {
    document.title = 'Réponse ' + JSON.stringify([answer.status, (await answer.json()).detail || '']);
  });
</script></body></html>
"""

REFUSAL = "Le fichier n'est plus accessible (le fichier est en lecture seule) : utilisez « Enregistrer sous… »."


def run_once(root, scenario, mode, expected_status, expected_detail, expected_content):
    base = os.path.join(root, scenario)
    program = local_program(base, PROGRAM, PAGE)
    document = document_in(base, b"ancien contenu")
    documents = os.path.dirname(document)
    os.chmod(document, mode)
    env = isolated_env(base)
    process, lines = start_program([program, document], env, base)
    try:
        wait_for(lines, page_loaded("local"), 60)
        window = window_titled(env, "^Réponse ", 60)
        title = subprocess.run(["xdotool", "getwindowname", window], capture_output=True, text=True, timeout=30,
                               env=env, check=True).stdout.strip()
    finally:
        stop(process)
    answer = json.loads(title[len("Réponse "):].rsplit(" \u2014 ", 1)[0])
    if answer != [expected_status, expected_detail]:
        fail("%s: the page was answered %r" % (scenario, answer))
    with open(document, "rb") as source:
        content = source.read()
    if content != expected_content:
        fail("%s: the document holds %r" % (scenario, content))
    if os.stat(document).st_mode & 0o7777 != mode:
        fail("%s: the document's mode became %o" % (scenario, os.stat(document).st_mode & 0o7777))
    if sorted(os.listdir(documents)) != ["q.xlsx"]:
        fail("%s: the documents folder holds %r" % (scenario, sorted(os.listdir(documents))))
    print("%s: answered %d, document as expected" % (scenario, expected_status), flush=True)


def main():
    who = "root" if os.geteuid() == 0 else "the running user"
    with tempfile.TemporaryDirectory(prefix="kivo-read-only-e2e-") as root:
        run_once(root, "read-only as " + who.replace(" ", "-"), 0o444, 410, REFUSAL, b"ancien contenu")
        run_once(root, "writable", 0o640, 200, "", b"nouveau contenu")
    print("PASS", flush=True)


main()

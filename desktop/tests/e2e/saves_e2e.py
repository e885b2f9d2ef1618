#!/usr/bin/env python3
"""The real program lets a save under way land before it ends.

The program is copied beside a local page and started with a document, so the local window opens
that document's page and hides the launcher. On a key press the page saves a large new content
over the document ("ecrire"). As soon as the save's hidden temporary file appears beside the
document, the program is ended the way a user or the system ends it:

- "quit": the menu's shortcut Ctrl+Q;
- "last window": the local window's close shortcut Ctrl+W, the last window the user sees;
- SIGTERM (a logout, a shutdown, `kill`) and SIGHUP (the terminal went away) sent to the program
  alone: its web process still sends the whole content;
- SIGINT (Ctrl+C in a terminal) sent to the program's whole process group, its web processes with
  it, as a terminal does: the content may stop arriving.

Each time the program ends with code 0 and its single-instance socket is gone. The document holds
one content whole, the new one whenever all of it could arrive, and nothing of the program's is
left beside it.
"""

import os
import signal
import subprocess
import sys
import tempfile
import time

from e2e_support import (IDENTIFIER, document_in, fail, isolated_env, local_program, page_loaded, start_program,
                         stop, wait_for)

PROGRAM = sys.argv[1]
# Large enough that writing it takes a while after its temporary file appears.
SIZE = 160 * 1024 * 1024

PAGE = """<!doctype html>
<html lang="fr"><head><meta charset="utf-8"><title>Classeur</title></head>
<body><p>Classeur</p>
<script>
const token = new URLSearchParams(location.search).get('fichier');
document.addEventListener('keydown', async (event) => {
  if (event.key !== 's') return;
  const body = new Uint8Array(%d);
  for (let i = 0; i < 251; i++) body[i] = i;
  for (let filled = 251; filled < body.length; filled *= 2) body.copyWithin(filled, 0, filled);
  document.title = 'Envoi';
  const answer = await fetch('/__fichier__/ecrire?jeton=' + encodeURIComponent(token), {method: 'POST', body});
  document.title = 'Enregistré ' + answer.status;
});
</script></body></html>
""" % SIZE


def expected_content():
    return (bytes(range(251)) * (SIZE // 251 + 1))[:SIZE]


def xdotool(env, *arguments):
    return subprocess.run(["xdotool", *arguments], capture_output=True, text=True, timeout=30, env=env, check=True)


def wait_for_temporary(folder, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if any(name.endswith(".kivo-tmp") for name in os.listdir(folder)):
            return
        time.sleep(0.005)
    fail("no temporary file of the save appeared within %s s" % seconds)


def run_once(root, scenario, end, whole_content_arrives=True):
    """end: the key that ends the program, or (signal, whether to the whole process group)."""
    base = os.path.join(root, scenario)
    program = local_program(base, PROGRAM, PAGE)
    document = document_in(base, b"ancien contenu")
    documents = os.path.dirname(document)
    env = isolated_env(base)

    socket = os.path.join(env["XDG_RUNTIME_DIR"], IDENTIFIER + ".instance")

    started, lines = start_program([program, document], env, base)
    try:
        wait_for(lines, page_loaded("local"), 60)
        window = xdotool(env, "search", "--sync", "--onlyvisible", "--name", "^Classeur").stdout.split()[0]
        xdotool(env, "windowfocus", "--sync", window)
        xdotool(env, "key", "s")
        wait_for_temporary(documents, 60)
        if isinstance(end, str):
            xdotool(env, "key", end)
        else:
            number, whole_group = end
            if not os.path.exists(socket):
                fail("%s: no single-instance socket at %s while the program runs" % (scenario, socket))
            if whole_group:
                os.killpg(started.pid, number)
            else:
                started.send_signal(number)
        asked = time.monotonic()
        try:
            code = started.wait(timeout=60)
        except subprocess.TimeoutExpired:
            fail("%s: the program was still running 60 s after it was asked to end" % scenario)
        if code != 0:
            fail("%s: the program ended with code %d" % (scenario, code))
        print("%s: the program ended %.2f s after it was asked to" % (scenario, time.monotonic() - asked), flush=True)
    finally:
        stop(started)
    if os.path.exists(socket):
        fail("%s: the single-instance socket is left after the end" % scenario)
    left = sorted(os.listdir(documents))
    if left != ["q.xlsx"]:
        fail("%s: the documents folder holds %r after the end" % (scenario, left))
    with open(document, "rb") as source:
        content = source.read()
    if content == expected_content():
        return
    if whole_content_arrives or content != b"ancien contenu":
        fail("%s: the save under way did not land whole (the document holds %d bytes)" % (scenario, len(content)))
    print("%s: the content stopped arriving; the document kept its old content whole" % scenario, flush=True)


def main():
    with tempfile.TemporaryDirectory(prefix="kivo-saves-e2e-") as root:
        run_once(root, "quit", "ctrl+q")
        run_once(root, "last-window", "ctrl+w")
        run_once(root, "sigterm", (signal.SIGTERM, False))
        run_once(root, "sighup", (signal.SIGHUP, False))
        run_once(root, "sigint-group", (signal.SIGINT, True), whole_content_arrives=False)
    print("PASS", flush=True)


main()

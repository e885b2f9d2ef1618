#!/usr/bin/env python3
"""Document arguments of the real program, started from a folder as a user starts it.

Copies build/kivo-vuvedud into a temporary folder beside minimal standalone pages (the local mode
is installed next to the program file) and runs it under the X server of the test run with fresh
HOME and XDG folders. The data folder is left as an older version made it: open to everyone, with
a token file that names a document by its absolute path under a token that needs escaping.

- First start from folder A with the relative argument "budget.xlsx": the local window opens at
  the token registered for A's budget.xlsx. The program's diagnostics hide the token of the
  address, so the test page puts the token it received into its title, which the window shows.
- Second start from A with an argument that is not UTF-8, while A also holds the file whose name
  is that argument with its bad byte replaced: nothing is opened or registered.
- Second start from B with a relative document: registered by its absolute path; the data folder
  becomes private to the user and the token file too.
- After a restart, a first start with an argument that is not UTF-8 opens the local home and
  registers nothing.
"""

import json
import os
import queue
import shutil
import stat
import subprocess
import sys
import tempfile
import time

from e2e_support import (SECOND_START, data_dir as program_data_dir, fail, isolated_env, lines_within,
                         page_loaded, start_program, stop, wait_for)

PROGRAM = sys.argv[1]
LOCAL_HOME = "kivo-local://localhost/duziza/local/vuvedud/"
LOADED = page_loaded("local") + LOCAL_HOME
ODD_TOKEN = "jeton à part&1"
# The local home page, titled with the token of its address.
HOME_PAGE = ("<!doctype html><title>accueil</title><p>accueil</p><script>"
             "document.title = 'accueil ' + (new URLSearchParams(location.search).get('fichier') || '');</script>")


def start(env, cwd, *arguments):
    return start_program([PROGRAM, *arguments], env, cwd)


def wait_for_title(env, token, seconds):
    """Waits until the local window shows the page of the token."""
    expected = "accueil %s \u2014 KIVO Vuvedud" % token
    deadline = time.monotonic() + seconds
    while True:
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^accueil"], capture_output=True,
                               env=env, timeout=30).stdout.split()
        names = [subprocess.run(["xdotool", "getwindowname", window], capture_output=True, env=env,
                                timeout=30).stdout.decode("utf-8", "replace").rstrip("\n") for window in found]
        if expected in names:
            return
        if time.monotonic() > deadline:
            fail("no window titled %r; the local windows are titled %r" % (expected, names))
        time.sleep(0.1)


def second_start(env, cwd, *arguments):
    run = subprocess.run([PROGRAM, *arguments], env=env, cwd=cwd, capture_output=True, timeout=30)
    if run.returncode != 0:
        fail("a second start ended with %d" % run.returncode)


def registry(data):
    with open(os.path.join(data, "fichiers.json"), encoding="utf-8") as source:
        return json.load(source)


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def main():
    global PROGRAM
    with tempfile.TemporaryDirectory(prefix="kivo-documents-e2e-") as root:
        app = os.path.join(root, "app")
        os.makedirs(os.path.join(app, "standalone", "pages"))
        with open(os.path.join(app, "standalone", "pages", "home.html"), "w", encoding="utf-8") as page:
            page.write(HOME_PAGE)
        program = os.path.join(app, "kivo-vuvedud")
        shutil.copy2(PROGRAM, program)
        # The copy is the program under test: its standalone pages lie beside it.
        PROGRAM = program
        folder_a = os.path.join(root, "A")
        folder_b = os.path.join(root, "B")
        for folder in (folder_a, folder_b):
            os.makedirs(folder)
            with open(os.path.join(folder, "budget.xlsx"), "wb") as out:
                out.write(folder.encode() + b" budget")
        with open(os.path.join(folder_b, "nouveau.csv"), "wb") as out:
            out.write(b"b;1\n")
        # A name that is not UTF-8, and the name it becomes when its bad byte is replaced.
        with open(os.fsencode(folder_a) + b"/caf\xe9.xlsx", "wb") as out:
            out.write(b"latin-1 name")
        with open(os.path.join(folder_a, "caf\ufffd.xlsx"), "wb") as out:
            out.write(b"another file")

        env = isolated_env(root)
        data = program_data_dir(env)
        os.makedirs(data)
        os.chmod(data, 0o755)
        budget_a = os.path.join(folder_a, "budget.xlsx")
        with open(os.path.join(data, "fichiers.json"), "w", encoding="utf-8") as out:
            json.dump([[ODD_TOKEN, budget_a]], out, ensure_ascii=False)
        os.chmod(os.path.join(data, "fichiers.json"), 0o644)

        first, lines = start(env, folder_a, "budget.xlsx")
        try:
            loaded = wait_for(lines, page_loaded("local"), 60)
            if loaded != LOADED + "?fichier=***":
                fail("the first start opened %r, not a document of the local mode" % loaded)
            wait_for_title(env, ODD_TOKEN, 30)
            if registry(data) != [[ODD_TOKEN, budget_a]]:
                fail("the first start changed the registry: %r" % registry(data))

            second_start(env, folder_a, b"caf\xe9.xlsx")
            wait_for(lines, SECOND_START, 15)
            opened = [line for line in lines_within(lines, 3) if "?fichier=" in line]
            if opened:
                fail("an argument that is not UTF-8 opened a document: %r" % opened)
            if registry(data) != [[ODD_TOKEN, budget_a]]:
                fail("an argument that is not UTF-8 was registered: %r" % registry(data))

            second_start(env, folder_b, "nouveau.csv")
            wait_for(lines, LOADED + "?fichier=", 30)
            entries = registry(data)
            if len(entries) != 2 or entries[0] != [ODD_TOKEN, budget_a] or \
                    entries[1][1] != os.path.join(folder_b, "nouveau.csv"):
                fail("the second start registered %r" % entries)
            wait_for_title(env, entries[1][0], 30)
            if mode(data) != 0o700 or mode(os.path.join(data, "fichiers.json")) != 0o600:
                fail("the data folder is %o and the token file %o" %
                     (mode(data), mode(os.path.join(data, "fichiers.json"))))
        finally:
            stop(first)

        before = registry(data)
        again, lines = start(env, folder_a, b"caf\xe9.xlsx")
        try:
            loaded = wait_for(lines, page_loaded("local"), 60)
            if loaded != LOADED:
                fail("a first start with an argument that is not UTF-8 opened %r" % loaded)
            if registry(data) != before:
                fail("a first start with an argument that is not UTF-8 registered %r" % registry(data))
        finally:
            stop(again)
    print("PASS", flush=True)


main()

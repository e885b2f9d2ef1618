#!/usr/bin/env python3
"""The real program ends when its last visible window closes while the launcher is hidden.

The program is copied beside a small set of standalone pages, so it opens the window "local" at
start and hides the launcher. The local page opens a popup of a local page. Closing "local" keeps
the program running for the popup; closing the popup then ends it with code 0. The same with the
popup closed first: the program ends when "local" closes.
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

HOME_PAGE = """<!doctype html>
<html lang="fr"><head><meta charset="utf-8"><title>Page locale</title></head>
<body><p>Page locale</p>
<script>window.open('/duziza/local/vuvedud/nouveau/');</script>
</body></html>
"""

POPUP_PAGE = """<!doctype html>
<html lang="fr"><head><meta charset="utf-8"><title>Fenêtre surgie</title></head>
<body><p>Fenêtre surgie</p></body></html>
"""


def visible_window(env, title):
    found = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", title],
                           capture_output=True, text=True, timeout=30, env=env)
    ids = found.stdout.split()
    if len(ids) != 1:
        fail("expected one visible window titled %r, found %r" % (title, ids))
    return ids[0]


def close_window(env, window):
    # No window manager runs here: give the window the keyboard focus, then its close shortcut.
    subprocess.run(["xdotool", "windowfocus", "--sync", window], check=True, env=env, timeout=10)
    subprocess.run(["xdotool", "key", "ctrl+w"], check=True, env=env, timeout=10)


def run_once(root, order):
    app = os.path.join(root, order, "app")
    os.makedirs(os.path.join(app, "standalone", "pages"))
    program = os.path.join(app, "kivo-vuvedud")
    shutil.copy2(PROGRAM, program)
    with open(os.path.join(app, "standalone", "pages", "home.html"), "w", encoding="utf-8") as page:
        page.write(HOME_PAGE)
    with open(os.path.join(app, "standalone", "pages", "new.html"), "w", encoding="utf-8") as page:
        page.write(POPUP_PAGE)
    env = isolated_env(os.path.join(root, order))

    started = subprocess.Popen([program], env=env, cwd=root, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True)
    lines = queue.Queue()
    threading.Thread(target=read_lines, args=(started.stdout, lines), daemon=True).start()
    try:
        wait_for(lines, page_loaded("popup-1") + "kivo-local://localhost/duziza/local/vuvedud/nouveau/", 60)
        local = visible_window(env, "^Page locale")
        popup = visible_window(env, "^Fenêtre surgie")
        launcher = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^KIVO Vuvedud$"],
                                  capture_output=True, text=True, timeout=30, env=env).stdout.split()
        if launcher:
            fail("the launcher is visible beside the local window")

        first, second = (local, popup) if order == "local-first" else (popup, local)
        close_window(env, first)
        time.sleep(1.5)
        if started.poll() is not None:
            fail("%s: the program ended with a window still open (code %r)" % (order, started.returncode))
        close_window(env, second)
        try:
            code = started.wait(timeout=20)
        except subprocess.TimeoutExpired:
            fail("%s: the program kept running with no visible window" % order)
        if code != 0:
            fail("%s: the program ended with code %d" % (order, code))
    finally:
        if started.poll() is None:
            started.kill()
            started.wait()


def main():
    with tempfile.TemporaryDirectory(prefix="kivo-last-window-") as root:
        for order in ("local-first", "popup-first"):
            run_once(root, order)
    print("PASS", flush=True)


main()

#!/usr/bin/env python3
"""What the pages of the local mode do to their windows, with the real program.

The program is copied beside small standalone pages, so it opens the window "local" at start. The
local home page drives the run itself, one step after the other:

- It exports a document the way the account-less editor does: a `blob:` address clicked through a
  link with the download attribute "rapport.txt", while the Downloads folder already holds a
  "rapport.txt". The new file is "rapport (1).txt" with the exported text, the old one stays, and
  the page hears both alerts (its title carries them, Base64-encoded).
- It goes to a static file of the local scheme and to a mailto address: both refused, the page
  stays; the mailto address reaches the desktop's mail handler (a script here). The diagnostics
  say so, and say "page loaded" only for pages that loaded.
- It opens two popups. The first closes itself with window.close() and is gone. The second holds
  unsaved changes and calls window.close(): its page is asked (its close hook answers "annuler")
  and the window stays.
"""

import base64
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from e2e_support import (HANDED_OVER, PAGE_LOADED, fail, isolated_env, lines_within, navigation_refused,
                         page_loaded, read_lines, wait_for)

PROGRAM = sys.argv[1]
LOCAL_HOME = "kivo-local://localhost/duziza/local/vuvedud/"
POPUP = "kivo-local://localhost/duziza/local/vuvedud/nouveau/?action=***"
STATIC = "kivo-local://localhost/static/essai.css"
MAIL = "mailto:equipe@example.org"

HOME_PAGE = """<!doctype html>
<html lang="fr"><head><meta charset="utf-8"><title>Accueil local</title></head>
<body><a id="export" download="rapport.txt">Exporter</a>
<script>
var alerts = [];
function note(kind) {
  return function (message) {
    alerts.push([kind, message]);
    var json = JSON.stringify(alerts);
    document.title = 'alertes ' + btoa(String.fromCharCode.apply(null, new TextEncoder().encode(json)));
    if (kind === 'success') { setTimeout(leave, 300); }
  };
}
window.KIVOAlerts = {info: note('info'), success: note('success'), error: note('error')};
function leave() {
  location.href = '/static/essai.css';
  setTimeout(function () { location.href = 'mailto:equipe@example.org'; }, 1000);
  setTimeout(function () { window.open('/duziza/local/vuvedud/nouveau/?action=ferme'); }, 2000);
  setTimeout(function () { window.open('/duziza/local/vuvedud/nouveau/?action=garde'); }, 4000);
}
var link = document.getElementById('export');
link.href = URL.createObjectURL(new Blob(['contenu export\\u00e9'], {type: 'text/plain'}));
addEventListener('load', function () { link.click(); });
</script></body></html>
"""

POPUP_PAGE = """<!doctype html>
<html lang="fr"><head><meta charset="utf-8"><title>Fenêtre surgie</title></head>
<body><p>Fenêtre surgie</p>
<script>
var action = new URLSearchParams(location.search).get('action');
addEventListener('load', async function () {
  if (action === 'ferme') {
    document.title = 'Fenêtre qui se ferme';
    setTimeout(function () { window.close(); }, 300);
  } else {
    await fetch('/__fichier__/etat?modifie=1', {method: 'POST'});
    window.Duziza = {File: {closeRequested: function () {
      document.title = 'Fermeture demandée';
      fetch('/__fichier__/annuler', {method: 'POST'});
    }}};
    document.title = 'Fenêtre gardée';
    setTimeout(function () { window.close(); }, 300);
  }
});
</script></body></html>
"""


def window_titles(env, pattern):
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", pattern], capture_output=True,
                           env=env, timeout=30).stdout.split()
    return [subprocess.run(["xdotool", "getwindowname", window], capture_output=True, env=env,
                           timeout=30).stdout.decode("utf-8", "replace").rstrip("\n") for window in found]


def wait_for_title(env, pattern, seconds):
    """The titles of the visible windows matching pattern, once there is one."""
    deadline = time.monotonic() + seconds
    while True:
        titles = window_titles(env, pattern)
        if titles:
            return titles
        if time.monotonic() > deadline:
            fail("no visible window titled %r" % pattern)
        time.sleep(0.1)


def wait_in(lines, seen, message, seconds):
    """Waits for the exact message, keeping every message seen on the way."""
    deadline = time.monotonic() + seconds
    while message not in seen:
        if time.monotonic() > deadline:
            fail("no message %r within %s s; seen: %r" % (message, seconds, seen))
        seen.extend(lines_within(lines, 0.2))


def install_mail_handler(env, root):
    """A desktop mail handler that writes each address it is given into a file."""
    received = os.path.join(root, "courrier.txt")
    script = os.path.join(root, "courrier.sh")
    with open(script, "w", encoding="utf-8") as out:
        out.write('#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\n' % received)
    os.chmod(script, 0o755)
    applications = os.path.join(env["XDG_DATA_HOME"], "applications")
    os.makedirs(applications, exist_ok=True)
    with open(os.path.join(applications, "courrier-essai.desktop"), "w", encoding="utf-8") as out:
        out.write("[Desktop Entry]\nType=Application\nName=Courrier d'essai\nExec=%s %%u\n"
                  "MimeType=x-scheme-handler/mailto;\n" % script)
    os.makedirs(env["XDG_CONFIG_HOME"], exist_ok=True)
    with open(os.path.join(env["XDG_CONFIG_HOME"], "mimeapps.list"), "w", encoding="utf-8") as out:
        out.write("[Default Applications]\nx-scheme-handler/mailto=courrier-essai.desktop\n")
    return received


def main():
    with tempfile.TemporaryDirectory(prefix="kivo-local-pages-") as root:
        app = os.path.join(root, "app")
        os.makedirs(os.path.join(app, "standalone", "pages"))
        os.makedirs(os.path.join(app, "standalone", "static"))
        for name, text in (("pages/home.html", HOME_PAGE), ("pages/new.html", POPUP_PAGE),
                           ("static/essai.css", "p { color: black }\n")):
            with open(os.path.join(app, "standalone", name), "w", encoding="utf-8") as out:
                out.write(text)
        program = os.path.join(app, "kivo-vuvedud")
        shutil.copy2(PROGRAM, program)

        env = isolated_env(root)
        received = install_mail_handler(env, root)
        downloads = os.path.join(root, "Téléchargements")
        os.makedirs(downloads)
        with open(os.path.join(downloads, "rapport.txt"), "w", encoding="utf-8") as out:
            out.write("ancien")
        with open(os.path.join(env["XDG_CONFIG_HOME"], "user-dirs.dirs"), "w", encoding="utf-8") as out:
            out.write('XDG_DOWNLOAD_DIR="%s"\n' % downloads)

        started = subprocess.Popen([program], env=env, cwd=root, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE)
        lines = queue.Queue()
        threading.Thread(target=read_lines, args=(started.stderr, lines), daemon=True).start()
        seen = []
        try:
            seen.append(wait_for(lines, page_loaded("local"), 60))

            # The export: saved under the page's name, beside the file it must not replace.
            titles = wait_for_title(env, "^alertes ", 30)
            deadline = time.monotonic() + 30
            while not os.path.exists(os.path.join(downloads, "rapport (1).txt")) or "success" not in \
                    base64.b64decode(titles[0].split(" ")[1]).decode("utf-8"):
                if time.monotonic() > deadline:
                    fail("the export did not finish: %r in the Downloads folder, window titles %r"
                         % (sorted(os.listdir(downloads)), titles))
                time.sleep(0.1)
                titles = window_titles(env, "^alertes ")
            alerts = json.loads(base64.b64decode(titles[0].split(" ")[1]).decode("utf-8"))
            expected = [["info", "Téléchargement de « rapport (1).txt » dans votre dossier Téléchargements…"],
                        ["success", "« rapport (1).txt » est enregistré dans Téléchargements."]]
            if alerts != expected:
                fail("the page heard %r" % alerts)
            files = {}
            for name in sorted(os.listdir(downloads)):
                with open(os.path.join(downloads, name), encoding="utf-8") as source:
                    files[name] = source.read()
            if files != {"rapport.txt": "ancien", "rapport (1).txt": "contenu exporté"}:
                fail("the Downloads folder holds %r" % files)

            # The refused ways out: said as refusals, the mail address handed to the desktop.
            wait_in(lines, seen, navigation_refused("local") + STATIC, 30)
            wait_in(lines, seen, navigation_refused("local") + MAIL, 30)
            wait_in(lines, seen, HANDED_OVER + MAIL, 30)
            deadline = time.monotonic() + 30
            while not os.path.exists(received):
                if time.monotonic() > deadline:
                    fail("the mail handler was not started")
                time.sleep(0.1)
            with open(received, encoding="utf-8") as source:
                if source.read() != MAIL + "\n":
                    fail("the mail handler was given %r" % source.read())

            # The popup that closes itself goes.
            wait_in(lines, seen, page_loaded("popup-1") + POPUP, 60)
            wait_for_title(env, "^Fenêtre qui se ferme", 30)
            deadline = time.monotonic() + 30
            while window_titles(env, "^Fenêtre qui se ferme"):
                if time.monotonic() > deadline:
                    fail("the popup that called window.close() is still open")
                time.sleep(0.1)

            # The popup with unsaved changes is asked, and stays.
            wait_in(lines, seen, page_loaded("popup-2") + POPUP, 60)
            wait_for_title(env, "^Fermeture demandée", 30)
            seen.extend(lines_within(lines, 2))
            if not window_titles(env, "^Fermeture demandée"):
                fail("the popup with unsaved changes closed although its page kept it open")
            if started.poll() is not None:
                fail("the program ended with code %r" % started.returncode)

            # One line for each page that loaded, none for a refusal or a load that never was (the
            # hidden launcher loads its page beside them).
            loaded = [message for message in seen
                      if message.startswith(PAGE_LOADED) and not message.startswith(page_loaded("settings"))]
            if loaded != [page_loaded("local") + LOCAL_HOME, page_loaded("popup-1") + POPUP,
                          page_loaded("popup-2") + POPUP]:
                fail("the pages said loaded were %r" % loaded)
        finally:
            if started.poll() is None:
                started.kill()
                started.wait()
    print("PASS", flush=True)


main()

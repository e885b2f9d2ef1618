#!/usr/bin/env python3
"""A refusal leaves the page alone, in the real program.

The fake platform (fake_platform.py) runs on 127.0.0.1 over HTTPS; the program trusts its test
authority through a private mount namespace in which the system's certificate bundle holds it too
(the program's own requests trust only its compiled-in authorities; WebKit's trust the system's).
Default handlers of the test's own record the addresses handed to the system for https and
mailto.

The program starts with a deep link to the editor's new-document page of that server, which saves
with a POST that the server answers after 2 s, and follows one refused way out while each save is
under way: a link to another site, a mail link, a page of the server outside the application's
paths, the cloud pages, the injected "Connexion serveur…" link, about:srcdoc, about:blank#x, and a
button the user clicks (xdotool) whose script goes to a mail address.
Each save ends with the server's answer in the same document (its state and timer kept), the
window stays on its page, the links are handed to the system, and the other site sees no request.
"""

import json
import os
import subprocess
import sys
import tempfile
import time
import urllib.parse

from e2e_support import (data_dir, fail, isolated_env, navigation_refused, page_loaded, recording_handler,
                         start_program, stop, wait_for, window_titled)

PROGRAM = sys.argv[1]
FAKE_PLATFORM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_platform.py")
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
LINK = "kivo-vuvedud://open?path=/duziza/vuvedud/nouveau/"
STEPS = ["autre", "courriel", "hors", "nuage", "connexion", "srcdoc", "fragment", "bouton"]


def requests(folder):
    path = os.path.join(folder, "requests.log")
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as log:
        return log.read().splitlines()


def report(lines, name):
    prefix = "/__rapport__/" + name + "?"
    for line in lines:
        if line.startswith(prefix):
            return json.loads(urllib.parse.unquote(line[len(prefix):]))
    return None


def main():
    if os.geteuid() != 0:
        # The system's certificate bundle can be replaced in a mount namespace by root only.
        print("SKIP: needs root", flush=True)
        sys.exit(77)
    with tempfile.TemporaryDirectory(prefix="kivo-refusals-e2e-") as root:
        server_folder = os.path.join(root, "serveur")
        os.makedirs(server_folder)
        platform = subprocess.Popen([sys.executable, FAKE_PLATFORM, server_folder], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, text=True)
        try:
            ready = json.loads(platform.stdout.readline())
            server = "https://127.0.0.1:%d/" % ready["port"]
            other = "https://127.0.0.1:%d/" % ready["other_port"]
            bundle = os.path.join(root, "bundle.pem")
            with open(bundle, "w") as out:
                out.write(open(SYSTEM_BUNDLE).read() + "\n" + open(ready["ca"]).read())

            env = isolated_env(root)
            record = recording_handler(root, env, ["https", "mailto"])
            os.makedirs(data_dir(env))
            with open(os.path.join(data_dir(env), "desktop-settings.json"), "w", encoding="utf-8") as out:
                json.dump({"version": 1, "active": server, "auto_open": False,
                           "servers": [{"url": server, "label": "essai", "last_ok": 0, "last_latency_ms": 0,
                                        "last_opened": 0}]}, out)
            script = 'mount --bind "$1" "$2" && shift 2 && exec "$@"'
            process, lines = start_program(["unshare", "--mount", "--propagation", "private", "sh", "-c", script,
                                            "sh", bundle, SYSTEM_BUNDLE, PROGRAM, LINK], env, root)
            try:
                page = server + "duziza/vuvedud/nouveau/"
                wait_for(lines, page_loaded("main") + page, 60)
                # The last save is under way: the user clicks the page's button.
                button = window_titled(env, "^Sauvegarde bouton", 90)
                subprocess.run(["xdotool", "mousemove", "--window", button, "300", "300", "click", "1"], check=True,
                               env=env, timeout=30)
                deadline = time.monotonic() + 30
                while "/__rapport__/sauvegardes-finies" not in requests(server_folder):
                    if time.monotonic() > deadline:
                        fail("the page did not get through its saves: %r" % requests(server_folder))
                    time.sleep(0.2)
                seen = requests(server_folder)
                for name in STEPS:
                    result = report(seen, "sauvegarde-" + name)
                    expected = {"status": 200, "body": "enregistre", "etat": "vivant", "minuterie": True}
                    if name == "bouton":
                        # Clicked while the save was under way.
                        expected["clic"] = True
                    if result != expected:
                        fail("%s: the save under way ended with %r" % (name, result))
                    print("%s: the save under way ended with %r" % (name, result), flush=True)
                if any(line.startswith("other:/autre/") for line in seen):
                    fail("the other site saw the refused link: %r" % seen)

                # Each way out was refused to the page, and said so.
                for _ in STEPS:
                    wait_for(lines, navigation_refused("main"), 10)
                handed = []
                expected = [other + "autre/?pendant=1", "mailto:equipe@example.org", server + "dashboard/",
                            server + "cloud/", "mailto:bouton@example.org"]
                deadline = time.monotonic() + 15
                while time.monotonic() < deadline:
                    handed = open(record).read().split() if os.path.exists(record) else []
                    if len(handed) >= len(expected):
                        break
                    time.sleep(0.1)
                if handed != expected:
                    fail("handed to the system: %r" % handed)
                print("handed to the system: %r" % handed, flush=True)
            finally:
                stop(process)
        finally:
            platform.stdin.close()
            platform.wait(timeout=30)
    print("PASS", flush=True)


main()

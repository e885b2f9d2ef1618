#!/usr/bin/env python3
"""The local scheme and the file service in a real WebKitGTK window.

Copies the test program into a temporary folder next to a copy of the standalone fixture pages
(they lie beside the program file), writes a binary document, runs the program
under the X server of the test run with fresh HOME and XDG folders, and checks on disk that the
page read the document through "lire" and wrote it back with "ecrire".
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

PROGRAM = sys.argv[1]
FIXTURE = sys.argv[2]


def fail(message):
    print("FAIL: " + message, flush=True)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)


def main():
    with tempfile.TemporaryDirectory(prefix="kivo-local-e2e-") as root:
        app = os.path.join(root, "app")
        os.makedirs(app)
        program = os.path.join(app, "kivo-local-e2e")
        shutil.copy2(PROGRAM, program)
        shutil.copytree(FIXTURE, os.path.join(app, "standalone"))
        docs = os.path.join(root, "documents")
        os.makedirs(docs)
        document = os.path.join(docs, "mon classeur été.xlsx")
        original = bytes(range(256)) * 4096
        with open(document, "wb") as out:
            out.write(original)
        os.chmod(document, 0o600)
        env = dict(os.environ)
        for name in ("HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"):
            env[name] = os.path.join(root, name.lower())
            os.makedirs(env[name], exist_ok=True)
        env.pop("KIVO_LOCAL_LOG", None)
        tokens = os.path.join(root, "data", "fichiers.json")
        run = subprocess.run([program, document, tokens], env=env, capture_output=True, text=True, timeout=150)
        print(run.stdout)
        print(run.stderr, file=sys.stderr)
        check(run.returncode == 0, "the program ended with code %d" % run.returncode)
        lines = run.stdout.splitlines()
        result_lines = [line for line in lines if line.startswith("RESULT ")]
        check(len(result_lines) == 1, "no result line")
        result = json.loads(result_lines[0][len("RESULT "):])
        token = result["token"]

        check("error" not in result, "the page failed: %s" % result.get("error"))
        check(result["staticScript"] is True, "the static script was not loaded")
        read = result["read"]
        check(read["status"] == 200, "lire answered %s" % read["status"])
        check(read["type"] == "application/octet-stream", "lire type %r" % read["type"])
        check(read["name"] == "mon+classeur+%C3%A9t%C3%A9.xlsx", "lire name %r" % read["name"])
        check(read["token"] == token, "lire token %r" % read["token"])
        check(read["length"] == len(original), "lire length %r" % read["length"])
        check(read["first"] == [0, 1, 2, 3], "lire first bytes %r" % read["first"])
        concurrent = result["concurrent"]
        check(concurrent["answered"] == 54 and concurrent["failed"] == 0, "concurrent saves: %r" % concurrent)
        check(concurrent["torn"] == 0, "after concurrent saves the document was no whole save: %r" % concurrent)
        write = result["write"]
        check(write["status"] == 200, "ecrire answered %s" % write["status"])
        check(write["body"] == {"dossier": docs, "jeton": token, "nom": "mon classeur été.xlsx"},
              "ecrire body %r" % write["body"])
        check(result["unknown"] == {"status": 404,
                                    "body": {"detail": "Fichier inconnu : rouvrez-le depuis l'ordinateur."}},
              "unknown token: %r" % result["unknown"])
        check(result["get"] == 405, "GET of the file service answered %r" % result["get"])
        check(result["missing"] == {"status": 404, "nosniff": "nosniff", "body": "Page absente de l'application."},
              "missing page: %r" % result["missing"])
        check(result["css"] == {"status": 200, "type": "text/css; charset=utf-8"}, "css: %r" % result["css"])
        check(result["state"] == {"ok": True}, "etat: %r" % result["state"])
        check(result["guarded"] is True, "the window was not guarded after etat")
        check("CLOSED guarded=no" in lines, "the page did not close its window")

        with open(document, "rb") as written:
            on_disk = written.read()
        check(on_disk == original + b"\xff\x00A", "the document on disk is not what the page wrote")
        check(os.stat(document).st_mode & 0o777 == 0o600, "the document lost its permissions")
        check(sorted(os.listdir(docs)) == ["mon classeur été.xlsx"], "stray files: %r" % os.listdir(docs))
        with open(tokens, encoding="utf-8") as registry:
            check(json.load(registry) == [[token, document]], "fichiers.json does not hold the registration")
    print("PASS")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""The application's desktop entry as the desktop meets it, with the real program.

- At start the program writes its entry and icons into the user's data folder: the desktop offers
  it for every document type; chosen as the default for .xlsx, opening a document with `gio open`
  starts the program, whose start hands the document over to the running copy.
- `cmake --install` installs the program, the same entry naming the installed program, the icons
  and the desktop's type cache: a user who never ran the program is offered it too.
"""

import json
import os
import queue
import subprocess
import sys
import tempfile
import threading
import time

from e2e_support import SECOND_START, fail, isolated_env, page_loaded, read_lines, wait_for

PROGRAM = sys.argv[1]
CMAKE = sys.argv[2]
BUILD = sys.argv[3]
ENTRY = "org.kivo.vuvedud.desktop.desktop"
TYPES = [
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
    "application/vnd.ms-excel.sheet.macroEnabled.12",
    "application/vnd.ms-excel",
    "text/csv",
    "text/tab-separated-values",
    "application/vnd.oasis.opendocument.spreadsheet",
]


def gio(args, env):
    return subprocess.run(["gio"] + args, env=dict(env, LC_ALL="C.UTF-8"), capture_output=True, text=True,
                          timeout=30)


def offered(mime_type, env):
    listed = gio(["mime", mime_type], env).stdout
    return "Registered applications:\n" in listed and "\t" + ENTRY + "\n" in listed


def scheme_default_written(mimeapps):
    try:
        with open(mimeapps, encoding="utf-8") as defaults:
            return "x-scheme-handler/kivo-vuvedud=" + ENTRY in defaults.read()
    except OSError:
        return False


def check_entry(path, program):
    with open(path, encoding="utf-8") as entry:
        text = entry.read()
    if 'Exec="%s" %%U\n' % program not in text:
        fail("the entry %s does not start %s: %r" % (path, program, text))
    validated = subprocess.run(["desktop-file-validate", path], capture_output=True, text=True, timeout=30)
    if validated.returncode != 0 or validated.stdout:
        fail("desktop-file-validate: %s" % validated.stdout)


def main():
    with tempfile.TemporaryDirectory(prefix="kivo-desktop-entry-") as root:
        env = isolated_env(root, XDG_DATA_DIRS="/usr/share")
        data_home = env["XDG_DATA_HOME"]

        first = subprocess.Popen([PROGRAM], env=env, cwd=root, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True)
        lines = queue.Queue()
        threading.Thread(target=read_lines, args=(first.stdout, lines), daemon=True).start()
        try:
            wait_for(lines, page_loaded("settings"), 60)
            # The registration runs beside the launcher's first paint; the default for the link
            # scheme is the last file it writes.
            registered = os.path.join(env["XDG_CONFIG_HOME"], "mimeapps.list")
            deadline = time.monotonic() + 30
            while not scheme_default_written(registered):
                if time.monotonic() > deadline:
                    fail("the program did not register itself for its link scheme")
                time.sleep(0.05)
            check_entry(os.path.join(data_home, "applications", ENTRY), PROGRAM)
            for size in ("32x32", "128x128", "256x256"):
                if not os.path.exists(os.path.join(data_home, "icons", "hicolor", size, "apps",
                                                   "org.kivo.vuvedud.desktop.png")):
                    fail("no %s icon in the user's icon theme folder" % size)
            for mime_type in TYPES:
                if not offered(mime_type, env):
                    fail("the program is not offered for %s: %s" % (mime_type, gio(["mime", mime_type], env).stdout))

            # Chosen for .xlsx, as "Open with > Always" does: a document opened by the desktop reaches
            # the running copy.
            if gio(["mime", TYPES[0], ENTRY], env).returncode != 0:
                fail("gio could not make the program the default for .xlsx")
            default = gio(["mime", TYPES[0]], env).stdout
            if not default.startswith("Default application for ") or ": " + ENTRY + "\n" not in default:
                fail("the program is not the default for .xlsx: %s" % default)
            document = os.path.join(root, "Mes documents", "budget été.xlsx")
            os.makedirs(os.path.dirname(document))
            with open(document, "wb") as out:
                out.write(b"PK\x03\x04")
            opened = gio(["open", document], env)
            if opened.returncode != 0:
                fail("gio open failed: %s" % opened.stderr)
            report = json.loads(wait_for(lines, SECOND_START, 30)[len(SECOND_START):])
            if report["args"][1:] != [document]:
                fail("the running copy received %r" % report["args"])
        finally:
            first.terminate()
            first.wait(timeout=30)

        # Installed system-wide, the entry names the installed program and the desktop offers it to
        # a user whose own folders hold nothing of it.
        prefix = os.path.join(root, "prefix")
        installed = subprocess.run([CMAKE, "--install", BUILD, "--prefix", prefix], capture_output=True, text=True,
                                   timeout=120)
        if installed.returncode != 0:
            fail("cmake --install failed: %s" % (installed.stdout + installed.stderr))
        share = os.path.join(prefix, "share")
        if not os.access(os.path.join(prefix, "bin", "kivo-vuvedud"), os.X_OK):
            fail("the program was not installed")
        # The program is one file: it carries its navigation guard.
        if sorted(os.listdir(os.path.join(prefix, "bin"))) != ["kivo-vuvedud"]:
            fail("the program's folder holds %r" % sorted(os.listdir(os.path.join(prefix, "bin"))))
        check_entry(os.path.join(share, "applications", ENTRY), os.path.join(prefix, "bin", "kivo-vuvedud"))
        for size in ("32x32", "128x128", "256x256"):
            if not os.path.exists(os.path.join(share, "icons", "hicolor", size, "apps", "org.kivo.vuvedud.desktop.png")):
                fail("no %s icon installed" % size)
        other = isolated_env(os.path.join(root, "autre"), XDG_DATA_DIRS=share + ":/usr/share")
        for mime_type in TYPES + ["x-scheme-handler/kivo-vuvedud"]:
            if not offered(mime_type, other):
                fail("the installed program is not offered for %s" % mime_type)
    print("PASS", flush=True)


main()

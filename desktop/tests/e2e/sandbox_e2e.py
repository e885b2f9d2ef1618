#!/usr/bin/env python3
"""The real program's web processes run inside WebKit's sandbox.

Starts build/kivo-vuvedud with fresh folders and waits for the launcher page: every web process of
the program must be a child of bubblewrap, in mount and PID namespaces of its own; started by an
unprivileged user (as the program is run on a desktop), also in a user namespace of its own. Starts
with what makes WebKit leave its sandbox out (its variable for turning it off, the variables Snap
sets) must end with the French explanation, never as an unconfined start; as root, so must a run in
a private mount namespace where the sandbox tool cannot start.
"""

import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from e2e_support import (close_message_box, fail, isolated_env, loaded_pages, page_loaded, read_lines, wait_for,
                         without_diagnostics)

PROGRAM = os.path.abspath(sys.argv[1])
UNPRIVILEGED = 65534  # nobody
LOADED = page_loaded("settings") + "kivo-app://localhost/index.html"
FAILURE = ("Erreur pendant l’exécution de l’application KIVO dédiée: "
           "Le bac à sable des pages web ne peut pas être mis en place sur ce système : ")


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pid:
                found.append(int(entry))
    return found


def descendants(pid):
    found = []
    for child in children(pid):
        found.append(child)
        found.extend(descendants(child))
    return found


def command(pid):
    with open("/proc/%d/cmdline" % pid, "rb") as cmdline:
        return cmdline.read().split(b"\0")[0].decode()


def parent(pid):
    with open("/proc/%d/stat" % pid) as stat:
        return int(stat.read().rsplit(")", 1)[1].split()[1])


def namespace(pid, kind):
    return os.readlink("/proc/%d/ns/%s" % (pid, kind))


def check_confined(program, want_user_namespace, who):
    """Every web process under program: a bubblewrap child in namespaces of its own."""
    deadline = time.monotonic() + 20
    web = []
    while time.monotonic() < deadline:
        web = [p for p in descendants(program.pid) if command(p).endswith("/WebKitWebProcess")]
        if web:
            break
        time.sleep(0.1)
    if not web:
        fail("%s: no web process under the program" % who)
    kinds = ["mnt", "pid"] + (["user"] if want_user_namespace else [])
    for pid in web:
        if not command(parent(pid)).endswith("/bwrap"):
            fail("%s: web process %d is a child of %r, not of bubblewrap" % (who, pid, command(parent(pid))))
        for kind in kinds:
            if namespace(pid, kind) == namespace(program.pid, kind):
                fail("%s: web process %d shares the program's %s namespace" % (who, pid, kind))
    print("%s: %d web process(es) confined (%s namespaces)" % (who, len(web), ", ".join(kinds)), flush=True)


def run_and_check(argv, env, cwd, want_user_namespace, who):
    program = subprocess.Popen(argv, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lines = queue.Queue()
    threading.Thread(target=read_lines, args=(program.stdout, lines), daemon=True).start()
    try:
        wait_for(lines, LOADED, 60)
        check_confined(program, want_user_namespace, who)
    finally:
        program.kill()
        program.wait()


def check_refused(argv, extra, root, who):
    """A start that must end with the French explanation, with no page loaded and nothing left in
    its runtime folder."""
    refused_root = tempfile.mkdtemp(prefix="refused-", dir=root)
    refused_env = isolated_env(refused_root, **extra)
    program = subprocess.Popen(argv, env=refused_env, cwd=refused_root, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    try:
        close_message_box(refused_env)
        _, err = program.communicate(timeout=30)
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()
    if program.returncode != 1:
        fail("%s: the start ended with %d" % (who, program.returncode))
    if not without_diagnostics(err).startswith(FAILURE):
        fail("%s: the start said %r" % (who, err))
    if loaded_pages(err):
        fail("%s: the start loaded a page" % who)
    if os.listdir(refused_env["XDG_RUNTIME_DIR"]):
        fail("%s: the start left %r in the runtime folder" % (who, os.listdir(refused_env["XDG_RUNTIME_DIR"])))
    print("%s: refused" % who, flush=True)


def main():
    with tempfile.TemporaryDirectory(prefix="kivo-sandbox-") as root:
        os.chmod(root, 0o755)
        env = isolated_env(root)
        # The launcher page loads through the sandboxed web process: schemes and page commands work.
        run_and_check([PROGRAM], env, root, os.geteuid() != 0, "this user")

        # What makes WebKit leave its sandbox out (and run every page unconfined) refuses the start.
        for who, extra in (("sandbox turned off", {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1"}),
                           ("Snap's variables", {"SNAP": "/snap/kivo/1", "SNAP_NAME": "kivo", "SNAP_REVISION": "1"})):
            check_refused([PROGRAM], extra, root, who)

        if os.geteuid() != 0:
            print("not root: the unprivileged run and the run without the sandbox tool are left out", flush=True)
            print("PASS", flush=True)
            return

        # An unprivileged user, on an X server of its own that it may reach.
        display = ":%d" % (200 + os.getpid() % 500)
        xvfb = subprocess.Popen(["Xvfb", display, "-ac", "-nolisten", "tcp", "-screen", "0", "1280x1024x24"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(1.0)
            user_root = os.path.join(root, "unprivileged")
            os.makedirs(user_root)
            user_env = isolated_env(user_root, DISPLAY=display)
            user_env.pop("XAUTHORITY", None)
            for folder, _, files in os.walk(user_root):
                os.chown(folder, UNPRIVILEGED, UNPRIVILEGED)
                for name in files:
                    os.chown(os.path.join(folder, name), UNPRIVILEGED, UNPRIVILEGED)
            setpriv = ["setpriv", "--reuid=%d" % UNPRIVILEGED, "--regid=%d" % UNPRIVILEGED, "--clear-groups"]
            run_and_check(setpriv + [PROGRAM], user_env, user_root, True, "unprivileged user")
        finally:
            xvfb.kill()
            xvfb.wait()

        # The sandbox tool cannot start: the program says so and ends, no page is shown unconfined.
        script = "mount --bind /bin/false /usr/bin/bwrap && exec \"$0\""
        check_refused(["unshare", "--mount", "--propagation", "private", "sh", "-c", script, PROGRAM], {}, root,
                      "no usable sandbox tool")
    print("PASS", flush=True)


main()

#!/usr/bin/env python3
"""The program is one file: its navigation guard travels inside it.

Copies build/kivo-vuvedud alone into an empty folder beside a standalone page (as a user copies a
program, and as an update replaces one) and runs it under the X server of the test run with fresh
HOME and XDG folders and a recording default browser:

- The local page keeps what the guard gives it: a srcdoc frame renders, a link to another site is
  refused and handed to the system, and the page's later file service call arrives.
- The guard lies in a folder private to the user (mode 0700) under the runtime folder, named by the
  hash of its content; a damaged copy there is replaced at the next start; without a runtime
  folder it goes to the user's cache folder.
- The runtime folder, or without one the user's cache folder, reached through a symbolic link (a
  cache moved to another disk) serves: the guard goes into the real folder it names.
- A runtime folder that others may write into, or that another user owns, is refused: the program
  says so in French (standard error and a message box), names the fault, and shows no page.
- As root, in a private mount namespace where the runtime folder cannot hold a loadable module
  (mounted noexec), the guard does not load in the web process: the program says so and ends, and
  the message box is the only window it ever shows.
"""

import hashlib
import json
import os
import queue
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time

from e2e_support import (IDENTIFIER, close_message_box, fail, isolated_env, loaded_pages, page_loaded,
                         recording_handler, start_program, stop, wait_for, window_titled)

PROGRAM = os.path.abspath(sys.argv[1])
UNPRIVILEGED = 65534  # nobody
MODULE = "libkivo-navigation-guard.so"
OTHER_SITE = "https://autre.invalid/autre/?clic=1"
OTHERS_WRITE = "n’est pas un dossier privé de l’utilisateur (d’autres utilisateurs peuvent y écrire)"
OTHER_OWNER = "n’est pas un dossier privé de l’utilisateur (il appartient à un autre utilisateur)"
NOT_LOADED = "La protection de la navigation n’a pas pu être chargée dans les pages"
# The local home page: a srcdoc frame, then a link to another site, then a file service call; the
# results go into the title, which the window shows.
HOME_PAGE = """<!doctype html><title>garde</title><p>garde</p>
<a id="autre" href="%s">autre site</a>
<script>
const result = {frame: false};
addEventListener('message', (event) => { if (event.data === 'srcdoc') result.frame = true; });
const frame = document.createElement('iframe');
frame.srcdoc = "<p>cadre</p><script>parent.postMessage('srcdoc', '*')<\\/script>";
document.body.append(frame);
setTimeout(async () => {
  document.getElementById('autre').click();
  await new Promise((resolve) => setTimeout(resolve, 1500));
  try {
    result.etat = (await fetch('/__fichier__/etat', {method: 'POST'})).status;
  } catch (error) {
    result.etat = String(error);
  }
  document.title = 'garde ' + JSON.stringify(result);
}, 1500);
</script>""" % OTHER_SITE


def make_program_folder(root):
    """The program file alone, with its standalone page beside it."""
    app = os.path.join(root, "app")
    os.makedirs(os.path.join(app, "standalone", "pages"))
    with open(os.path.join(app, "standalone", "pages", "home.html"), "w", encoding="utf-8") as page:
        page.write(HOME_PAGE)
    program = os.path.join(app, "kivo-vuvedud")
    shutil.copy2(PROGRAM, program)
    return program


def window_title(env, prefix, seconds):
    """The name of the first visible window whose name starts with prefix."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^" + prefix], capture_output=True,
                               env=env, timeout=30).stdout.split()
        for window in found:
            name = subprocess.run(["xdotool", "getwindowname", window], capture_output=True, env=env,
                                  timeout=30).stdout.decode("utf-8", "replace").rstrip("\n")
            if name.startswith(prefix) and "{" in name:
                return name
        time.sleep(0.2)
    fail("no window titled %r… within %s s" % (prefix, seconds))


def guard_modules(base):
    """The guard modules under the program's folder in base, as paths."""
    found = []
    for folder, _, files in os.walk(os.path.join(base, IDENTIFIER)):
        found.extend(os.path.join(folder, name) for name in files if name.endswith(".so"))
    return found


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def check_guard_folder(base, who):
    """One guard module under base, in private folders, its folder named by its content's hash."""
    modules = guard_modules(base)
    if len(modules) != 1 or os.path.basename(modules[0]) != MODULE:
        fail("%s: expected one guard module under %s, found %r" % (who, base, modules))
    module = modules[0]
    with open(module, "rb") as source:
        digest = hashlib.sha256(source.read()).hexdigest()
    folder = os.path.dirname(module)
    if digest not in os.path.basename(folder):
        fail("%s: the guard's folder %r is not named by its content (%s)" % (who, folder, digest))
    while folder != base:
        if mode(folder) != 0o700 or os.lstat(folder).st_uid != os.geteuid():
            fail("%s: the folder %s is %o, owned by %d" % (who, folder, mode(folder), os.lstat(folder).st_uid))
        folder = os.path.dirname(folder)
    print("%s: guard in %s, private and named by its content" % (who, os.path.dirname(module)), flush=True)
    return module


def own_instance_folder(argv):
    """The start without a usable runtime folder: the program's single-instance socket then lies in
    a folder of /tmp named after the user, which every copy of the program started by that user
    shares, in any test run. As root, a folder of its own is mounted there for this start."""
    if os.geteuid() != 0:
        return argv
    shared = "/tmp/%s-%d" % (IDENTIFIER, os.getuid())
    os.makedirs(shared, mode=0o700, exist_ok=True)
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
            "mount -t tmpfs -o mode=0700 tmpfs \"$1\" && shift && exec \"$@\"", "sh", shared] + argv


def check_guarded_page(program, env, root, record, who):
    """Starts the program with a document: its local page keeps frames, refusals and hand-offs."""
    documents = os.path.join(root, "documents-" + who.replace(" ", "-"))
    os.makedirs(documents)
    with open(os.path.join(documents, "budget.xlsx"), "wb") as out:
        out.write(b"budget")
    if os.path.exists(record):
        os.remove(record)
    argv = [program, "budget.xlsx"]
    if "XDG_RUNTIME_DIR" not in env:
        argv = own_instance_folder(argv)
    process, lines = start_program(argv, env, documents)
    try:
        wait_for(lines, page_loaded("local"), 60)
        title = window_title(env, "garde ", 30)
        result = json.loads(title[len("garde "):].rsplit(" \u2014 ", 1)[0])
        if result != {"frame": True, "etat": 200}:
            fail("%s: the local page saw %r" % (who, result))
        deadline = time.monotonic() + 15
        while not os.path.exists(record) and time.monotonic() < deadline:
            time.sleep(0.1)
        handed = open(record).read().split() if os.path.exists(record) else []
        if handed != [OTHER_SITE]:
            fail("%s: the link to another site was handed over as %r" % (who, handed))
    finally:
        stop(process)
    print("%s: frame shown, link refused and handed over, file service reached" % who, flush=True)


class MappedWindows:
    """Records the top-level windows mapped on the display from now on (xev on the root window)."""

    def __init__(self, env):
        self.env = env
        self.lines = queue.Queue()
        self.said = ""
        # xev says nothing when it starts: a property set on the root window until it reports one
        # shows that it listens. An xev that ended (the display refused it) is started again.
        self.watcher = None
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if self.watcher is None or self.watcher.poll() is not None:
                self.start_watcher()
            subprocess.run(["xprop", "-root", "-f", "_KIVO_ESSAI", "8s", "-set", "_KIVO_ESSAI", "1"], env=env,
                           check=True, timeout=30)
            if any("_KIVO_ESSAI" in line for line in self.drain(0.2)):
                return
        fail("xev never reported a change of the root window (it said %r)" % self.said[-2000:])

    def start_watcher(self):
        if self.watcher is not None:
            self.said += self.watcher.stderr.read()
        self.watcher = subprocess.Popen(["stdbuf", "-oL", "xev", "-root", "-event", "substructure", "-event",
                                         "property"], env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True, errors="replace")
        threading.Thread(target=lambda out: [self.lines.put(line) for line in out], args=(self.watcher.stdout,),
                         daemon=True).start()

    def drain(self, seconds):
        seen = []
        deadline = time.monotonic() + seconds
        while True:
            try:
                seen.append(self.lines.get(timeout=max(0.0, deadline - time.monotonic())))
            except queue.Empty:
                return seen

    def stop(self):
        """The windows mapped (override-redirect windows, such as menus and tooltips, left out)."""
        self.watcher.terminate()
        self.watcher.wait(timeout=30)
        text = "".join(self.drain(1.0))
        return re.findall(r"MapNotify event,[^\n]*\n\s*event 0x[0-9a-f]+, window (0x[0-9a-f]+), override NO", text)


def check_refused_start(argv, env, cwd, sentence, who, while_shown=None):
    """The program shows its message box, and no other window, says the sentence on standard error
    and ends with 1. while_shown, when given, is called with the process while the box is shown."""
    mapped = MappedWindows(env)
    process = subprocess.Popen(argv, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        if while_shown is not None:
            window_titled(env, "^KIVO Vuvedud$", 60)
            while_shown(process)
        close_message_box(env)
        _, err = process.communicate(timeout=30)
    finally:
        stop(process)
        windows = mapped.stop()
    if len(windows) != 1:
        fail("%s: the program showed %d windows (%r), not its message box alone" % (who, len(windows), windows))
    if process.returncode != 1:
        fail("%s: the program ended with %r" % (who, process.returncode))
    if sentence not in err:
        fail("%s: the program said %r" % (who, err))
    if loaded_pages(err):
        fail("%s: a page was loaded" % who)
    print("%s: refused with %r" % (who, err.strip().splitlines()[-1]), flush=True)


def main():
    with tempfile.TemporaryDirectory(prefix="kivo-guard-e2e-") as root:
        os.chmod(root, 0o755)
        program = make_program_folder(root)
        env = isolated_env(root)
        record = recording_handler(root, env, ["https"])
        runtime = env["XDG_RUNTIME_DIR"]

        # Copied alone, the program keeps its guard.
        check_guarded_page(program, env, root, record, "program alone")
        module = check_guard_folder(runtime, "runtime folder")

        # A damaged guard is replaced; the intact one is what the pages get.
        with open(module, "r+b") as damaged:
            damaged.truncate(1000)
        check_guarded_page(program, env, root, record, "after damage")
        if check_guard_folder(runtime, "after damage") != module:
            fail("the damaged guard was not replaced in place")

        # Without a runtime folder, the user's cache folder holds it.
        no_runtime = dict(env)
        del no_runtime["XDG_RUNTIME_DIR"]
        check_guarded_page(program, no_runtime, root, record, "no runtime folder")
        check_guard_folder(env["XDG_CACHE_HOME"], "cache folder")

        # The runtime folder reached through a link: the guard goes into the folder it names.
        moved = os.path.join(root, "autre-disque")
        os.makedirs(os.path.join(moved, "runtime"), mode=0o700)
        os.symlink(os.path.join(moved, "runtime"), os.path.join(root, "runtime-lien"))
        check_guarded_page(program, dict(env, XDG_RUNTIME_DIR=os.path.join(root, "runtime-lien")), root, record,
                           "runtime folder through a link")
        check_guard_folder(os.path.join(moved, "runtime"), "runtime folder through a link")

        # No runtime folder, and the cache folder (~/.cache) a link to another disk.
        linked_home = os.path.join(root, "maison-lien")
        os.makedirs(linked_home)
        os.makedirs(os.path.join(moved, "cache"), mode=0o700)
        os.symlink(os.path.join(moved, "cache"), os.path.join(linked_home, ".cache"))
        linked_cache = dict(no_runtime, HOME=linked_home)
        del linked_cache["XDG_CACHE_HOME"]
        check_guarded_page(program, linked_cache, root, record, "cache folder through a link")
        check_guard_folder(os.path.join(moved, "cache"), "cache folder through a link")

        # Runtime folders that are not the user's own.
        open_runtime = os.path.join(root, "ouvert")
        os.makedirs(open_runtime)
        os.chmod(open_runtime, 0o777)
        # Not the single instance's folder either: the socket goes to the private fallback.
        check_refused_start(own_instance_folder([program]), dict(env, XDG_RUNTIME_DIR=open_runtime), root,
                            OTHERS_WRITE, "runtime folder writable by others")
        if os.listdir(open_runtime):
            fail("a refused start left %r in the runtime folder" % os.listdir(open_runtime))
        if os.geteuid() == 0:
            foreign = os.path.join(root, "autrui")
            os.makedirs(foreign, mode=0o700)
            os.chown(foreign, UNPRIVILEGED, UNPRIVILEGED)
            check_refused_start(own_instance_folder([program]), dict(env, XDG_RUNTIME_DIR=foreign), root,
                                OTHER_OWNER, "runtime folder of another user")

            # The guard is in place but its web process cannot load it.
            noexec = os.path.join(root, "noexec")
            os.makedirs(noexec, mode=0o700)
            script = "mount -t tmpfs -o noexec,mode=0700 tmpfs \"$1\" && exec \"$0\""
            def start_again(first):
                # A start while the copy that cannot run says so is not taken by that copy (which
                # ends), in the copy's mount namespace where its socket lies; without a display, so
                # that it shows no box of its own.
                again = dict(env, XDG_RUNTIME_DIR=noexec)
                again.pop("DISPLAY", None)
                run = subprocess.run(["nsenter", "--mount=/proc/%d/ns/mnt" % first.pid, program, "encore.xlsx"],
                                     env=again, cwd=root, capture_output=True, text=True, timeout=120)
                if run.returncode == 0:
                    fail("a start while the guard's message is shown was taken by the copy that ends")
                print("start while the message is shown: %r" % run.stderr.strip().splitlines()[-1:], flush=True)

            check_refused_start(["unshare", "--mount", "--propagation", "private", "sh", "-c", script, program,
                                 noexec], dict(env, XDG_RUNTIME_DIR=noexec), root, NOT_LOADED,
                                "guard not loadable", start_again)
        else:
            print("not root: the other user's folder and the unloadable guard are left out", flush=True)
    print("PASS", flush=True)


main()

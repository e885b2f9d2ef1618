"""What the end-to-end scripts share: failing with a message, an environment in which the real
program sees only temporary folders of its own, and reading the program's diagnostic messages.

The program writes its diagnostics on standard error as GLib debug messages of its log domain when
G_MESSAGES_DEBUG names it: "(org.kivo.vuvedud.desktop:4239): kivo-vuvedud-DEBUG: 10:42:07.315: page
loaded in window settings: kivo-app://localhost/index.html". The scripts read the message after the
time."""

import io
import json
import os
import pty
import queue
import re
import select
import shutil
import signal
import subprocess
import sys
import threading
import time

IDENTIFIER = "org.kivo.vuvedud.desktop"
LOG_DOMAIN = "kivo-vuvedud"
# GLib's line of a debug message: "(program:pid): " (unless G_MESSAGES_PREFIXED says otherwise), the
# domain and level, the local time, the message.
DEBUG_LINE = re.compile(r"(?:\([^()]*:\d+\): )?" + re.escape(LOG_DOMAIN) +
                        r"-DEBUG: \d\d:\d\d:\d\d\.\d{3}: (.*)")

# Beginnings of the program's diagnostic messages.
PAGE_LOADED = "page loaded in window "
PAGE_LOAD_FAILED = "page load failed in window "
NAVIGATION_REFUSED = "navigation refused in window "
HANDED_OVER = "address handed to the system: "
SECOND_START = "second start: "
COMMAND_ANSWERED = "command answered: "


def page_loaded(label):
    """The beginning of the message of a page loaded in the window of that label, up to its address."""
    return PAGE_LOADED + label + ": "


def page_load_failed(label):
    """The beginning of the message of a failed load of the page of that label's window, up to its
    address (the reason follows the address in parentheses)."""
    return PAGE_LOAD_FAILED + label + ": "


def navigation_refused(label):
    """The beginning of the message of a navigation refused to the page of that label's window."""
    return NAVIGATION_REFUSED + label + ": "


def without_diagnostics(text):
    """The text of a standard error stream without the program's diagnostic messages."""
    return "".join(line for line in text.splitlines(keepends=True) if not DEBUG_LINE.match(line))


def fail(message):
    print("FAIL: " + message, flush=True)
    sys.exit(1)


def isolated_env(root, **extra):
    """The environment of this process with HOME, the XDG folders and the runtime folder made anew
    under root, the program's diagnostics on (and only the program's), and no start-up address.
    Keyword arguments are added last."""
    home = os.path.join(root, "home")
    runtime = os.path.join(root, "runtime")
    os.makedirs(home)
    os.makedirs(runtime, mode=0o700)
    env = dict(os.environ)
    env.update({
        "HOME": home,
        "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "XDG_CACHE_HOME": os.path.join(home, ".cache"),
        "XDG_STATE_HOME": os.path.join(home, ".local", "state"),
        "XDG_RUNTIME_DIR": runtime,
        "G_MESSAGES_DEBUG": LOG_DOMAIN,
    })
    env.pop("KIVO_APP_URL", None)
    env.update(extra)
    return env


def local_program(base, program, page, new_page=None):
    """A copy of the program in base/app beside the standalone page home.html with the given
    text, and the new-document page new.html when one is given; answers the copy's path."""
    app = os.path.join(base, "app")
    pages = os.path.join(app, "standalone", "pages")
    os.makedirs(pages)
    copy = os.path.join(app, "kivo-vuvedud")
    shutil.copy2(program, copy)
    for name, text in (("home.html", page), ("new.html", new_page)):
        if text is not None:
            with open(os.path.join(pages, name), "w", encoding="utf-8") as out:
                out.write(text)
    return copy


def document_in(base, content):
    """The document base/documents/q.xlsx, made with the given bytes."""
    documents = os.path.join(base, "documents")
    os.makedirs(documents)
    document = os.path.join(documents, "q.xlsx")
    with open(document, "wb") as out:
        out.write(content)
    return document


def data_dir(env):
    return os.path.join(env["XDG_DATA_HOME"], IDENTIFIER)


def diagnostic(line):
    """The message of a diagnostic line of the program, or None for any other line."""
    match = DEBUG_LINE.fullmatch(line)
    return match.group(1) if match else None


def loaded_pages(output):
    """The messages of pages loaded, in the whole output of a program that has ended."""
    messages = (diagnostic(line) for line in output.splitlines())
    return [message for message in messages if message is not None and message.startswith(PAGE_LOADED)]


def read_lines(stream, lines):
    """Echoes the program's output (long lines cut short) and queues each of its diagnostic
    messages; the stream may be text or bytes. Give the program's standard error (or its standard
    output with standard error sent there)."""
    empty = "" if isinstance(stream, io.TextIOBase) else b""
    for raw in iter(stream.readline, empty):
        line = (raw if isinstance(raw, str) else raw.decode("utf-8", "replace")).rstrip("\n")
        shown = line.rstrip()
        print("program: " + (shown if len(shown) < 300 else shown[:300] + "… (%d characters)" % len(shown)),
              flush=True)
        message = diagnostic(line)
        if message is not None:
            lines.put(message)


def lines_within(lines, seconds):
    """The messages queued within the given time."""
    seen = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            seen.append(lines.get(timeout=max(0.05, deadline - time.monotonic())))
        except queue.Empty:
            break
    return seen


def wait_for(lines, prefix, seconds):
    """The first queued message that starts with prefix, or the test fails after the given time."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            line = lines.get(timeout=max(0.05, deadline - time.monotonic()))
        except queue.Empty:
            break
        if line.startswith(prefix):
            return line
    fail("no message starting with %r within %s s" % (prefix, seconds))


def start_program(argv, env, cwd):
    """Starts the program with its output echoed, in a process group of its own that its WebKit
    processes share; answers the process and the queue of its diagnostic messages."""
    process = subprocess.Popen(argv, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               start_new_session=True)
    lines = queue.Queue()
    threading.Thread(target=read_lines, args=(process.stdout, lines), daemon=True).start()
    return process, lines


def run_on_terminal(command, env, seconds, **options):
    """Runs the command with a terminal as its standard input, output and error, as from a shell.
    Returns its exit code (None when it was still running after the given time: it is killed) and
    everything it wrote."""
    master, slave = pty.openpty()
    try:
        process = subprocess.Popen(command, env=env, stdin=slave, stdout=slave, stderr=slave, **options)
    finally:
        os.close(slave)
    output = b""
    deadline = time.monotonic() + seconds
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], max(0.01, deadline - time.monotonic()))
            if not ready:
                continue
            try:
                chunk = os.read(master, 65536)
            except OSError:
                # The terminal's last writer has ended.
                chunk = b""
            if not chunk:
                break
            output += chunk
        try:
            code = process.wait(timeout=max(0.5, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            code = None
    finally:
        os.close(master)
    return code, output.decode("utf-8", "replace").replace("\r\n", "\n")


def no_message(lines, prefix, seconds, complaint="unexpected message"):
    """Fails the test when a message that starts with prefix is queued within the given time."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            line = lines.get(timeout=max(0.05, deadline - time.monotonic()))
        except queue.Empty:
            return
        if line.startswith(prefix):
            fail("%s: %r" % (complaint, line[:300]))


def live_members(group):
    """The processes of the process group that have not ended."""
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry, encoding="utf-8", errors="replace") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] != "Z" and int(fields[2]) == group:
            members.append(int(entry))
    return members


def stop(process):
    """Ends the program, then the processes it started in its group (WebKit's network and web
    processes, which may still be writing into the test's folders), and waits for them."""
    if process.poll() is None:
        process.kill()
        process.wait()
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        return
    deadline = time.monotonic() + 10
    while live_members(process.pid) and time.monotonic() < deadline:
        time.sleep(0.05)


def close_message_box(env, seconds=30):
    """Closes the program's one message box (a dialog titled with the product name) with its OK
    button; fails when none, or more than one, is shown within the given time. A window that
    carries the same title but is not a dialog (the launcher, shown before the web process tells
    what went wrong) is passed over."""
    deadline = time.monotonic() + seconds
    boxes = []
    while time.monotonic() < deadline:
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^KIVO Vuvedud$"],
                               capture_output=True, text=True, timeout=30, env=env).stdout.split()
        boxes = [window for window in found if is_dialog(env, window)]
        if boxes:
            break
        time.sleep(0.1)
    if len(boxes) != 1:
        fail("expected the program's message box, found dialogs %r" % boxes)
    subprocess.run(["xdotool", "windowfocus", "--sync", boxes[0]], check=True, env=env, timeout=10)
    subprocess.run(["xdotool", "key", "Return"], check=True, env=env, timeout=10)


def is_dialog(env, window):
    """Whether the X window says it is a dialog (a window gone meanwhile is not)."""
    kind = subprocess.run(["xprop", "-id", window, "_NET_WM_WINDOW_TYPE"], capture_output=True, text=True,
                          timeout=30, env=env).stdout
    return "_NET_WM_WINDOW_TYPE_DIALOG" in kind


def window_titled(env, pattern, seconds):
    """The visible window whose title matches, or the test fails after the given time."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", pattern], capture_output=True,
                               text=True, timeout=30, env=env).stdout.split()
        if found:
            return found[0]
        time.sleep(0.1)
    fail("no visible window titled %r within %s s" % (pattern, seconds))


def second_start(program, env, *arguments):
    """Starts the program again with the arguments; fails unless the start hands them over."""
    run = subprocess.run([program, *arguments], env=env, capture_output=True, timeout=60)
    if run.returncode != 0:
        fail("a second start ended with %d" % run.returncode)


class TestServer:
    """Drives tests/support/https_server.py (given as script): one JSON command a line, one answer a
    line."""

    def __init__(self, script, folder):
        self.process = subprocess.Popen([sys.executable, script, folder], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        ready = json.loads(self.process.stdout.readline())
        if not ready.get("ready"):
            fail("the HTTPS test server did not start")
        # The PEM file of the test certificate authority that signed the server's certificate.
        self.ca = ready["ca"]

    def command(self, request):
        self.process.stdin.write(json.dumps(request) + "\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=10)


def recording_handler(root, env, schemes):
    """Makes a default handler of the given URL schemes in env's XDG folders that writes each address
    it is given, one a line, into a file under root; answers that file's path."""
    record = os.path.join(root, "handed-over.txt")
    script = os.path.join(root, "handler.sh")
    with open(script, "w") as out:
        out.write("#!/bin/sh\nprintf '%%s\\n' \"$1\" >> %s\n" % record)
    os.chmod(script, 0o755)
    applications = os.path.join(env["XDG_DATA_HOME"], "applications")
    os.makedirs(applications, exist_ok=True)
    types = "".join("x-scheme-handler/%s;" % scheme for scheme in schemes)
    with open(os.path.join(applications, "kivo-essai-handler.desktop"), "w") as out:
        out.write("[Desktop Entry]\nType=Application\nName=Essai\nExec=%s %%u\nMimeType=%s\nNoDisplay=true\n"
                  % (script, types))
    os.makedirs(env["XDG_CONFIG_HOME"], exist_ok=True)
    with open(os.path.join(env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as out:
        out.write("[Default Applications]\n" + "".join(
            "x-scheme-handler/%s=kivo-essai-handler.desktop\n" % scheme for scheme in schemes))
    return record

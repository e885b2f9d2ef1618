"""What the end-to-end scripts share: failing with a message, an environment in which the real
program sees only temporary folders of its own, and reading the program's diagnostic messages.

The program writes its diagnostics on standard error as GLib debug messages of its log domain when
G_MESSAGES_DEBUG names it: "(org.kivo.vuvedud.desktop:4239): kivo-vuvedud-DEBUG: 10:42:07.315: page
loaded in window settings: kivo-app://localhost/index.html". The scripts read the message after the
time."""

import io
import os
import queue
import re
import sys
import time

IDENTIFIER = "org.kivo.vuvedud.desktop"
LOG_DOMAIN = "kivo-vuvedud"
# GLib's line of a debug message: "(program:pid): " (unless G_MESSAGES_PREFIXED says otherwise), the
# domain and level, the local time, the message.
DEBUG_LINE = re.compile(r"(?:\([^()]*:\d+\): )?" + re.escape(LOG_DOMAIN) +
                        r"-DEBUG: \d\d:\d\d:\d\d\.\d{3}: (.*)")

# Beginnings of the program's diagnostic messages.
PAGE_LOADED = "page loaded in window "
SECOND_START = "second start: "
COMMAND_ANSWERED = "command answered: "


def page_loaded(label):
    """The beginning of the message of a page loaded in the window of that label, up to its address."""
    return PAGE_LOADED + label + ": "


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

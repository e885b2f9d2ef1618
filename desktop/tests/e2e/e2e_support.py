"""What the end-to-end scripts share: failing with a message, an environment in which the real
program sees only temporary folders of its own, and reading the lines the program prints."""

import io
import os
import queue
import sys
import time

IDENTIFIER = "org.kivo.vuvedud.desktop"


def fail(message):
    print("FAIL: " + message, flush=True)
    sys.exit(1)


def isolated_env(root, **extra):
    """The environment of this process with HOME, the XDG folders and the runtime folder made anew
    under root, the program's load and command reports on, and no start-up address. Keyword
    arguments are added last."""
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
        "KIVO_TEST_REPORT_LOADS": "1",
    })
    env.pop("KIVO_APP_URL", None)
    env.update(extra)
    return env


def data_dir(env):
    return os.path.join(env["XDG_DATA_HOME"], IDENTIFIER)


def read_lines(stream, lines):
    """Echoes the program's output (long lines cut short) and queues each of its lines; the stream
    may be text or bytes."""
    empty = "" if isinstance(stream, io.TextIOBase) else b""
    for raw in iter(stream.readline, empty):
        line = (raw if isinstance(raw, str) else raw.decode("utf-8", "replace")).rstrip("\n")
        shown = line.rstrip()
        print("program: " + (shown if len(shown) < 300 else shown[:300] + "… (%d characters)" % len(shown)),
              flush=True)
        lines.put(line)


def wait_for(lines, prefix, seconds):
    """The first queued line that starts with prefix, or the test fails after the given time."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            line = lines.get(timeout=max(0.05, deadline - time.monotonic()))
        except queue.Empty:
            break
        if line.startswith(prefix):
            return line
    fail("no line starting with %r within %s s" % (prefix, seconds))

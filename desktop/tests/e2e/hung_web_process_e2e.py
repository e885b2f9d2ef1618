#!/usr/bin/env python3
"""A first web process that never says whether its navigation guard runs keeps no window hidden for
ever.

The program holds its windows back until the web process it starts first has said that the
navigation guard runs in it. Here that process is stopped (SIGSTOP) as soon as it appears, before
the guard can answer: the launcher window must show all the same, within the program's wait and a
margin for a loaded machine, and the program must say why in its diagnostics. Stopping the process
may come too late on a given run (the guard answered first); the test then says so and checks that
the window showed, which is the ordinary start.
"""

import os
import signal
import sys
import tempfile
import time

from e2e_support import fail, isolated_env, live_members, start_program, stop, wait_for, window_titled

PROGRAM = sys.argv[1]
NOT_SAID = "start-up: the first web process has not said whether its navigation guard runs"
GUARD_RUNNING = "start-up: navigation guard running"


def web_process_of(group):
    """The WebKit web process of the program's process group, or None."""
    for pid in live_members(group):
        try:
            with open("/proc/%d/comm" % pid, encoding="utf-8", errors="replace") as comm:
                if comm.read().strip().startswith("WebKitWebProces"):
                    return pid
        except OSError:
            continue
    return None


def main():
    with tempfile.TemporaryDirectory(prefix="kivo-hung-web-process-e2e-") as root:
        env = isolated_env(root)
        started, lines = start_program([PROGRAM], env, root)
        stopped = None
        try:
            deadline = time.monotonic() + 60
            while stopped is None:
                if time.monotonic() > deadline:
                    fail("no web process appeared within 60 s")
                stopped = web_process_of(started.pid)
                if stopped is None:
                    time.sleep(0.002)
            os.kill(stopped, signal.SIGSTOP)
            asked = time.monotonic()
            found = None
            while found is None:
                line = wait_for(lines, "start-up: ", 60)
                if line.startswith(NOT_SAID) or line.startswith(GUARD_RUNNING):
                    found = line
            if found.startswith(GUARD_RUNNING):
                print("the guard answered before its process was stopped: an ordinary start", flush=True)
            else:
                print("windows released %.2f s after the web process was stopped" % (time.monotonic() - asked),
                      flush=True)
            window_titled(env, "^KIVO Vuvedud$", 30)
        finally:
            if stopped is not None:
                try:
                    os.kill(stopped, signal.SIGCONT)
                except ProcessLookupError:
                    pass
            stop(started)
    print("PASS", flush=True)


main()

#!/usr/bin/env python3
"""Second starts against a running copy that does not answer, with the real program.

- A start that reaches the running copy hands over before it starts any process: no sandbox
  trial, no web engine process, nothing but the program itself.
- With the running copy stopped (SIGSTOP) and its connection queue full, two new starts both end
  in time with a non-zero code and the French message, and neither becomes a second copy nor takes
  the socket.
- A start that gave up while the copy was stopped is not carried out when the copy resumes.
- With only the running copy's main thread stopped (its main loop hangs, its other threads run on),
  a new start ends in time with a non-zero code and the French message, and is not carried out
  once the main loop runs again.
- Started without a terminal (as from a file manager), a start whose hand-over failed says so in
  a message box.
"""

import ctypes
import json
import os
import queue
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from e2e_support import (IDENTIFIER, SECOND_START, fail, isolated_env, loaded_pages, lines_within, page_loaded,
                         run_on_terminal, start_program, wait_for)

PROGRAM = sys.argv[1]
NOT_TAKEN = "KIVO Vuvedud est déjà ouvert, mais n’a pas pris en charge ce nouveau lancement."
# A start waits for the running copy about 10 s; CI machines are slow, so the bound is generous.
ANSWER_WITHIN = 40


def second_starts(lines, expected, quiet=5):
    """The argument lists of the second starts the running copy reports: once the expected number
    has come (the copy is given up to a minute for them, which only a loaded machine needs), and
    then any that come within `quiet` seconds more."""
    seen = []
    deadline = time.monotonic() + 60
    while len(seen) < expected and time.monotonic() < deadline:
        try:
            line = lines.get(timeout=max(0.05, deadline - time.monotonic()))
        except queue.Empty:
            break
        if line.startswith(SECOND_START):
            seen.append(json.loads(line[len(SECOND_START):])["args"][1:])
    return seen + [json.loads(line[len(SECOND_START):])["args"][1:] for line in lines_within(lines, quiet)
                   if line.startswith(SECOND_START)]


def check_no_process_started(env, root):
    """A start that reaches the running copy creates no process and runs no other program."""
    trace = os.path.join(root, "trace.txt")
    traced = subprocess.run(["strace", "-f", "-qq", "-e", "trace=execve,clone,clone3,fork,vfork", "-o", trace,
                             PROGRAM, "--trace"], env=env, capture_output=True, text=True, timeout=60)
    if traced.returncode != 0:
        fail("the traced second start ended with %d: %s" % (traced.returncode, traced.stderr[-2000:]))
    with open(trace, encoding="utf-8", errors="replace") as file:
        calls = [line.rstrip("\n") for line in file]
    programs = [line for line in calls if " execve(" in line]
    if len(programs) != 1:
        fail("the second start ran other programs: %r" % programs[1:])
    # A thread is a clone with CLONE_THREAD; anything else is a new process.
    processes = [line for line in calls
                 if ("clone(" in line or "clone3(" in line or "fork(" in line) and "resumed>" not in line
                 and "CLONE_THREAD" not in line]
    if processes:
        fail("the second start created processes: %r" % processes)


def fill_queue(path):
    """Connections that fill the stopped copy's connection queue."""
    fillers = []
    while True:
        peer = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        peer.setblocking(False)
        try:
            peer.connect(path)
        except BlockingIOError:
            peer.close()
            return fillers
        fillers.append(peer)
        if len(fillers) > 4096:
            fail("the connection queue of the stopped copy never filled")


LIBC = ctypes.CDLL(None, use_errno=True)
LIBC.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
LIBC.ptrace.restype = ctypes.c_long
PTRACE_DETACH = 17
PTRACE_SEIZE = 0x4206
PTRACE_INTERRUPT = 0x4207
WALL = 0x40000000


def ptrace(request, thread):
    if LIBC.ptrace(request, thread, None, None) != 0:
        fail("ptrace(%#x, %d) failed: %s" % (request, thread, os.strerror(ctypes.get_errno())))


class MainThreadHeld:
    """Holds the process's main thread alone (a main loop that hangs), its other threads running on."""

    def __init__(self, process):
        self.thread = process.pid
        ptrace(PTRACE_SEIZE, self.thread)
        ptrace(PTRACE_INTERRUPT, self.thread)
        _, status = os.waitpid(self.thread, WALL)
        if not os.WIFSTOPPED(status):
            fail("the main thread did not stop (%#x)" % status)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        ptrace(PTRACE_DETACH, self.thread)


def check_refused(name, code, output, bound, path):
    if code is None:
        fail("%s was still running after %d s" % (name, ANSWER_WITHIN))
    if code == 0:
        fail("%s ended with code 0" % name)
    if NOT_TAKEN not in output:
        fail("%s said %r" % (name, output[-2000:]))
    if loaded_pages(output):
        fail("%s opened a window: it became a second copy" % name)
    if not os.path.exists(path) or os.stat(path).st_ino != bound:
        fail("%s took the socket of the running copy" % name)


def check_message_box(root):
    """With no terminal, a start whose hand-over was dropped shows its message in a window."""
    env = isolated_env(os.path.join(root, "box"))
    path = os.path.join(env["XDG_RUNTIME_DIR"], IDENTIFIER + ".instance")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(4)

    def drop_every_hand_over():
        while True:
            try:
                peer, _ = listener.accept()
            except OSError:
                return
            peer.recv(65536)
            peer.close()

    threading.Thread(target=drop_every_hand_over, daemon=True).start()
    start = subprocess.Popen([PROGRAM, "--sans-terminal"], env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        window = None
        deadline = time.monotonic() + ANSWER_WITHIN
        while window is None and time.monotonic() < deadline and start.poll() is None:
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(start.pid), "--name",
                                    "KIVO Vuvedud"], capture_output=True, text=True)
            window = found.stdout.split()[0] if found.stdout.split() else None
            time.sleep(0.2)
        if window is None:
            fail("the start without a terminal showed no message box (it ended with %r)" % start.poll())
        # The box answers its OK button: the start ends then, with a non-zero code.
        subprocess.run(["xdotool", "windowfocus", "--sync", window], capture_output=True, timeout=10)
        subprocess.run(["xdotool", "key", "--window", window, "Return"], capture_output=True, timeout=10)
        try:
            code = start.wait(timeout=20)
        except subprocess.TimeoutExpired:
            fail("the message box did not close on its OK button")
        if code == 0:
            fail("the start without a terminal ended with code 0")
        if NOT_TAKEN not in start.stderr.read():
            fail("the start without a terminal did not write its message on standard error as well")
    finally:
        if start.poll() is None:
            start.kill()
            start.wait()
        listener.close()


def main():
    with tempfile.TemporaryDirectory(prefix="kivo-frozen-copy-") as root:
        env = isolated_env(root)
        path = os.path.join(env["XDG_RUNTIME_DIR"], IDENTIFIER + ".instance")

        check_message_box(root)

        first, lines = start_program([PROGRAM], env, root)
        try:
            wait_for(lines, page_loaded("settings"), 60)
            check_no_process_started(env, root)
            if second_starts(lines, 1) != [["--trace"]]:
                fail("the traced second start did not reach the running copy once")
            bound = os.stat(path).st_ino

            # Stopped, the copy cannot take a hand-over: the start gives up, and the copy does not
            # carry it out once it runs again.
            first.send_signal(signal.SIGSTOP)
            try:
                code, output = run_on_terminal([PROGRAM, "--abandonne"], env, ANSWER_WITHIN)
                check_refused("a start while the copy was stopped", code, output, bound, path)
            finally:
                first.send_signal(signal.SIGCONT)
            late = second_starts(lines, 0)
            if late:
                fail("the resumed copy carried out a start that had given up: %r" % late)

            # The main loop hangs, the serving thread runs: the hand-over is not taken, so the
            # start fails in its time, and is not carried out once the main loop runs again.
            with MainThreadHeld(first):
                code, output = run_on_terminal([PROGRAM, "--boucle-figee"], env, ANSWER_WITHIN)
                check_refused("a start while the copy's main loop hung", code, output, bound, path)
            late = second_starts(lines, 0)
            if late:
                fail("the copy carried out a start that had given up while its main loop hung: %r" % late)

            # Stopped with a full connection queue: a connection to the copy cannot even be made.
            # Two starts at once: the second must not wait for the first without limit.
            first.send_signal(signal.SIGSTOP)
            fillers = []
            try:
                fillers = fill_queue(path)
                results = {}

                def attempt(name):
                    results[name] = run_on_terminal([PROGRAM, "--" + name], env, ANSWER_WITHIN)

                attempts = [threading.Thread(target=attempt, args=(name,)) for name in ("gel-a", "gel-b")]
                for thread in attempts:
                    thread.start()
                for thread in attempts:
                    thread.join()
                for name, (code, output) in sorted(results.items()):
                    check_refused("a start (%s) while the stopped copy's queue was full" % name, code, output,
                                  bound, path)
            finally:
                for peer in fillers:
                    peer.close()
                first.send_signal(signal.SIGCONT)

            # The copy serves again, and only the starts that succeeded reach it.
            began = subprocess.run([PROGRAM, "--apres-reprise"], env=env, capture_output=True, text=True,
                                   timeout=60)
            if began.returncode != 0:
                fail("a start after the copy resumed ended with %d: %s" % (began.returncode, began.stderr[-2000:]))
            seen = second_starts(lines, 1)
            if seen != [["--apres-reprise"]]:
                fail("after resuming, the copy carried out %r" % seen)
            if first.poll() is not None:
                fail("the running copy ended (%r)" % first.returncode)
        finally:
            if first.poll() is None:
                first.terminate()
                first.wait(timeout=30)
    print("PASS", flush=True)


main()

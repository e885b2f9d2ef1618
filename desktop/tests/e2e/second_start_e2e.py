#!/usr/bin/env python3
"""Second starts against the real running program, with real processes and its real socket.

- Argument lists as large as the kernel lets a start have (9,000 paths; several MiB of arguments
  under an unlimited stack, control characters included) reach the running copy whole, and the
  later starts still reach that same copy.
- Broken hand-overs (truncated, not JSON, of the wrong shape, oversized, a peer that sends
  nothing, a peer of another user) are refused while the running copy goes on serving others.
- A start that reaches a listening copy which does not take its hand-over never takes the socket:
  it says so in French and ends with a non-zero code. A socket file that nobody listens on is
  taken over.
- A runtime folder whose path is longer than a socket address can hold (100 characters, the
  socket's path then 134) serves: the program starts, its socket lies in that folder, and a second
  start hands over to it.
"""

import json
import os
import resource
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time

from e2e_support import (IDENTIFIER, SECOND_START, fail, isolated_env, loaded_pages, no_message, page_loaded,
                         run_on_terminal, start_program, wait_for)

PROGRAM = sys.argv[1]


def start(args, env, **options):
    try:
        return subprocess.run([PROGRAM] + args, env=env, capture_output=True, text=True, timeout=60, **options)
    except subprocess.TimeoutExpired:
        fail("a start with %d arguments was still running after 60 s (a second running copy?)" % len(args))


def hand_over(args, env, lines, **options):
    """A second start that must reach the running copy with exactly its arguments."""
    began = time.monotonic()
    second = start(args, env, **options)
    if second.returncode != 0:
        fail("a second start with %d arguments ended with %d: %s" % (len(args), second.returncode,
                                                                      second.stderr[-2000:]))
    report = json.loads(wait_for(lines, SECOND_START, 60)[len(SECOND_START):])
    if report["args"][1:] != args:
        fail("the running copy received %d arguments instead of %d" % (len(report["args"]) - 1, len(args)))
    return time.monotonic() - began


def raw_peer(path, payload, hold=False):
    """Sends the bytes and closes, or keeps the connection open without ending the message."""
    peer = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    peer.connect(path)
    if payload:
        try:
            peer.sendall(payload)
        except (BrokenPipeError, ConnectionResetError):
            pass
    if hold:
        return peer
    try:
        peer.shutdown(socket.SHUT_WR)
        peer.settimeout(10)
        answer = peer.recv(1)
    except OSError:
        answer = b""
    peer.close()
    return answer


def peer_of_other_user(path, payload):
    """A hand-over sent by the user nobody; answers what it received back."""
    child = os.fork()
    if child == 0:
        code = 3
        try:
            os.setgid(65534)
            os.setuid(65534)
            code = 0 if raw_peer(path, payload) == b"" else 1
        finally:
            os._exit(code)
    _, status = os.waitpid(child, 0)
    return os.waitstatus_to_exitcode(status)


def check_long_runtime_path(root):
    """The program runs and takes second starts with a runtime folder of a path 100 characters long."""
    env = isolated_env(os.path.join(root, "long"))
    runtime = os.path.join(root, "long", "")
    runtime += "r" * (100 - len(runtime))
    os.makedirs(runtime, mode=0o700)
    env["XDG_RUNTIME_DIR"] = runtime
    first, lines = start_program([PROGRAM], env, root)
    try:
        wait_for(lines, page_loaded("settings"), 60)
        path = os.path.join(runtime, IDENTIFIER + ".instance")
        if not stat.S_ISSOCK(os.lstat(path).st_mode):
            fail("no socket at %s" % path)
        hand_over(["--chemin-long"], env, lines)
    finally:
        if first.poll() is None:
            first.terminate()
            first.wait(timeout=30)


def main():
    with tempfile.TemporaryDirectory(prefix="kivo-second-start-") as root:
        check_long_runtime_path(root)

        env = isolated_env(root)
        path = os.path.join(env["XDG_RUNTIME_DIR"], IDENTIFIER + ".instance")

        first, lines = start_program([PROGRAM], env, root)
        try:
            wait_for(lines, page_loaded("settings"), 60)

            # 9,000 paths, 1.2 MB: above the old message limit, well within the kernel's.
            paths = ["/home/utilisateur/Documents/Comptabilité/classeur-%05d-%s.xlsx" % (n, "x" * 70)
                     for n in range(9000)]
            assert 1_100_000 < sum(len(p) + 1 for p in paths) < 1_900_000
            hand_over(paths, env, lines)

            # The most the kernel passes: with an unlimited stack a start may carry about 6 MiB of
            # arguments and environment. Control characters are what the hand-over encodes
            # largest.
            def unlimited_stack():
                resource.setrlimit(resource.RLIMIT_STACK, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

            env_bytes = sum(len(k) + len(v) + 2 + 8 for k, v in env.items())
            budget = 6 * 1024 * 1024 - env_bytes - len(PROGRAM) - 64 * 1024
            # 8 bytes that the hand-over writes as 38: six control characters and a letter.
            unit = "\x01" * 5 + "\x1f" + "é"
            piece = "%04d" + unit * 12_000
            size = len((piece % 0).encode()) + 1 + 8
            big = [piece % n for n in range(budget // size)]
            if len(big) < 55:
                fail("the test could not build a large argument list (%d pieces)" % len(big))
            hand_over(big, env, lines, preexec_fn=unlimited_stack)

            # One byte of arguments more than the kernel takes: the start cannot happen at all.
            try:
                start(big + ["y" * (128 * 1024 - 1)] * 10, env, preexec_fn=unlimited_stack)
                fail("the kernel started a program with more than its limit of arguments")
            except OSError:
                pass

            # Broken hand-overs: refused, nothing reaches the application, the copy stays up.
            held = raw_peer(path, b'{"args":["/p","tenu"],"cwd":"/', hold=True)
            cases = [
                ("truncated", b'{"args":["/p","coupe"],"cwd":"/'),
                ("not JSON", b"ceci n'est pas du JSON"),
                ("empty", b""),
                ("wrong shape", b'{"args":"/p","cwd":"/"}'),
                ("argument not text", b'{"args":["/p",7],"cwd":"/"}'),
                ("trailing bytes", b'{"args":["/p"],"cwd":"/"}{"args":[],"cwd":"/"}'),
                ("oversized", b'{"args":["/p","' + b"a" * (64 * 1024 * 1024) + b'"],"cwd":"/"}'),
            ]
            for name, payload in cases:
                answer = raw_peer(path, payload)
                if answer != b"":
                    fail("the %s hand-over was acknowledged" % name)
            no_message(lines, SECOND_START, 1.0)
            # While a peer holds a connection without finishing its message, others get through.
            took = hand_over(["--apres-refus"], env, lines)
            # A start stuck behind the silent peer would give up after 10 s, and the peer is not
            # dropped before 12 s: anything shorter shows it went through beside the peer.
            if took > 9.0:
                fail("a hand-over behind a silent peer took %.1f s" % took)
            held.close()

            # A peer of another user reaching the socket (its folder is the user's own; here it is
            # opened on purpose) is not heard.
            os.chmod(root, 0o711)
            os.chmod(env["XDG_RUNTIME_DIR"], 0o711)
            os.chmod(path, 0o777)
            code = peer_of_other_user(path, b'{"args":["/p","intrus"],"cwd":"/"}')
            if code != 0:
                fail("the other user's hand-over was acknowledged or failed to connect (%d)" % code)
            no_message(lines, SECOND_START, 1.0)
            os.chmod(env["XDG_RUNTIME_DIR"], 0o700)
            os.chmod(root, 0o700)
            hand_over(["--toujours-la"], env, lines)
            if first.poll() is not None:
                fail("the running copy ended (%r)" % first.returncode)
        finally:
            if first.poll() is None:
                first.kill()
                first.wait(timeout=30)

        # The copy ended without cleaning up (SIGKILL): its socket file stays, nobody listens, and
        # the next start takes it over.
        if not os.path.exists(path):
            fail("the test expected a socket file left behind")
        taker, taker_lines = start_program([PROGRAM], env, root)
        try:
            wait_for(taker_lines, page_loaded("settings"), 60)
        finally:
            taker.terminate()
            taker.wait(timeout=30)
        # Ended by SIGTERM, as a session ends, the copy removed its socket file.
        if os.path.exists(path):
            fail("the copy ended by SIGTERM left its socket file")

        # A listening copy that accepts but never takes the hand-over (it drops it, or it is
        # stuck): the new start reports the failure and leaves the socket to that copy.
        for behaviour in ("drops", "silent"):
            listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            listener.bind(path)
            listener.listen(4)
            bound = os.stat(path).st_ino

            def serve():
                peer, _ = listener.accept()
                if behaviour == "drops":
                    peer.recv(16)
                    peer.close()
                else:
                    while peer.recv(65536):
                        pass
                    time.sleep(30)

            threading.Thread(target=serve, daemon=True).start()
            began = time.monotonic()
            # From a terminal, which is told (without one, a message box would wait for the user).
            code, said = run_on_terminal([PROGRAM, "--abandon"], env, 60)
            if code is None:
                fail("a start whose hand-over was %s was still running after 60 s" % behaviour)
            if code == 0:
                fail("a start whose hand-over was %s ended with code 0" % behaviour)
            if "KIVO Vuvedud" not in said or "n’a pas" not in said:
                fail("a start whose hand-over was %s said %r" % (behaviour, said))
            if loaded_pages(said):
                fail("a start whose hand-over was %s opened a window" % behaviour)
            # The start gives up after 10 s; the rest is the program's own start on a loaded machine.
            if time.monotonic() - began > 40:
                fail("the failed hand-over took %.1f s" % (time.monotonic() - began))
            if not os.path.exists(path) or os.stat(path).st_ino != bound:
                fail("the start took the socket of the listening copy")
            # The listener is still the one reached at the path.
            probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            probe.connect(path)
            probe.close()
            listener.close()
            os.unlink(path)
    print("PASS", flush=True)


main()

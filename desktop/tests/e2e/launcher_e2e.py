#!/usr/bin/env python3
"""The launcher page in the real program, end to end, under the X server of the test run.

Starts build/kivo-vuvedud with a fresh HOME and XDG folders and follows the page's calls of the
program's commands through the test-only report lines: the page asks desktop_state and
module_info at start, sees no server and shows its first-run view. A server address of the local
HTTPS test server (tests/support/https_server.py) is typed into the first-run form: the page asks
save_server, the program probes that server and, since the program trusts only its compiled-in
authorities and never the test authority, answers the refused verdict with its diagnostic, which
the page shows. Nothing is stored. A screenshot goes to tests/artifacts/launcher-first-run.png.

Outgoing HTTPS of the program other than to 127.0.0.1 goes to a proxy port that refuses, so the
automatic update check cannot leave the machine.
"""

import json
import os
import subprocess
import sys
import tempfile
import threading
import time

from e2e_support import data_dir as program_data_dir, fail, isolated_env

PROGRAM = sys.argv[1]
ARTIFACTS = sys.argv[2]
SERVER_SCRIPT = sys.argv[3]
POSITIVE = '{"service":"kivo-web","reachable":true,"backend_reachable":true}'


class Lines:
    """Every line the program printed, kept so that a wait finds lines that came before it."""

    def __init__(self, stream):
        self.lines = []
        self.taken = set()
        self.changed = threading.Condition()
        threading.Thread(target=self.read, args=(stream,), daemon=True).start()

    def read(self, stream):
        for line in iter(stream.readline, ""):
            print("program: " + line.rstrip(), flush=True)
            with self.changed:
                self.lines.append(line.rstrip("\n"))
                self.changed.notify_all()

    def take(self, accept, seconds, what):
        """The first line not taken yet that accept() turns into a value."""
        deadline = time.monotonic() + seconds
        with self.changed:
            while True:
                for index, line in enumerate(self.lines):
                    if index in self.taken:
                        continue
                    value = accept(line)
                    if value is not None:
                        self.taken.add(index)
                        return value
                left = deadline - time.monotonic()
                if left <= 0:
                    fail("no %s within %s s" % (what, seconds))
                self.changed.wait(left)


def wait_for_command(lines, name, seconds):
    """The report of the next answer to the command."""
    prefix = "kivo-test: command "

    def accept(line):
        if line.startswith(prefix):
            report = json.loads(line[len(prefix):])
            if report["command"] == name:
                return report
        return None

    return lines.take(accept, seconds, "answer to " + name)


def wait_for_line(lines, prefix, seconds):
    return lines.take(lambda line: line if line.startswith(prefix) else None, seconds, "line " + prefix)


class TestServer:
    """Drives tests/support/https_server.py: one JSON command a line, one answer a line."""

    def __init__(self, folder):
        self.process = subprocess.Popen([sys.executable, SERVER_SCRIPT, folder], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        ready = json.loads(self.process.stdout.readline())
        if not ready.get("ready"):
            fail("the HTTPS test server did not start")

    def command(self, request):
        self.process.stdin.write(json.dumps(request) + "\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=10)


def xdotool(env, *args):
    subprocess.run(["xdotool", *args], check=True, env=env, timeout=30)


def main():
    os.makedirs(ARTIFACTS, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="kivo-launcher-e2e-") as root:
        server = TestServer(os.path.join(root, "server"))
        port = server.command({"cmd": "serve", "body": POSITIVE})["port"]
        refused = server.command({"cmd": "refused"})["port"]

        # Proxy variables send the program's own outside requests (the update check) to a refused
        # port; the test server on the loopback is reached directly.
        env = isolated_env(
            root,
            HTTPS_PROXY="http://127.0.0.1:%d" % refused,
            ALL_PROXY="http://127.0.0.1:%d" % refused,
            NO_PROXY="127.0.0.1,localhost",
        )
        for name in ("http_proxy", "https_proxy", "all_proxy", "no_proxy"):
            env.pop(name, None)
        data_dir = program_data_dir(env)

        program = subprocess.Popen([PROGRAM], env=env, cwd=root, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True)
        lines = Lines(program.stdout)
        try:
            wait_for_line(lines, "kivo-test: loaded settings kivo-app://localhost/index.html", 60)

            # The start sequence: the state, with no server registered, then the first-run view.
            state = wait_for_command(lines, "desktop_state", 20)
            if not state["ok"]:
                fail("desktop_state refused: %s" % state["reply"])
            reply = json.loads(state["reply"])
            if reply["servers"] != [] or reply["active"] != "" or reply["version"] != "0.1.0" or \
                    reply["platform_open"] or reply["local_open"]:
                fail("unexpected first state %r" % reply)
            info = wait_for_command(lines, "module_info", 20)
            if not info["ok"] or json.loads(info["reply"])["name"] != "KIVO Vuvedud":
                fail("module_info: %r" % info)

            found = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "^KIVO Vuvedud$"],
                                   capture_output=True, text=True, timeout=30, env=env)
            ids = found.stdout.split()
            if len(ids) != 1:
                fail("expected one visible launcher window, found %r" % ids)
            window = ids[0]

            # The first-run view focuses its address field: type a server and send the form.
            xdotool(env, "windowfocus", "--sync", window)
            time.sleep(0.5)
            address = "https://127.0.0.1:%d" % port
            xdotool(env, "type", "--delay", "15", address)
            xdotool(env, "key", "Tab")
            xdotool(env, "type", "--delay", "15", "Serveur de test")
            xdotool(env, "key", "Return")

            saved = wait_for_command(lines, "save_server", 30)
            if not saved["ok"]:
                fail("save_server refused: %s" % saved["reply"])
            answer = json.loads(saved["reply"])
            diagnostic = answer["diagnostic"]
            if diagnostic["url"] != address + "/" or not diagnostic["address_ok"] or diagnostic["web_ok"] or \
                    diagnostic["backend_ok"] or not diagnostic["message"]:
                fail("unexpected verdict %r" % diagnostic)
            if answer["state"]["servers"] != []:
                fail("a refused server was registered: %r" % answer["state"])
            # The program reached the test server itself and refused its certificate. The server
            # notes the broken handshake on its own thread, possibly after the program answered.
            deadline = time.monotonic() + 10
            while True:
                entries = server.command({"cmd": "log", "port": port})["entries"]
                if any("handshake_error" in entry for entry in entries):
                    break
                if time.monotonic() > deadline:
                    fail("the test server saw no refused handshake: %r" % entries)
                time.sleep(0.1)

            # Let the page draw the diagnostic, then photograph the screen.
            time.sleep(1.0)
            shot = os.path.join(ARTIFACTS, "launcher-first-run.png")
            subprocess.run(["import", "-window", "root", shot], check=True, env=env, timeout=30)

            if os.path.exists(os.path.join(data_dir, "desktop-settings.json")):
                fail("the refused registration wrote the settings")

            xdotool(env, "windowfocus", "--sync", window)
            xdotool(env, "key", "ctrl+w")
            try:
                code = program.wait(timeout=20)
            except subprocess.TimeoutExpired:
                fail("the program did not end when its last window was closed")
            if code != 0:
                fail("the program ended with code %d" % code)
        finally:
            if program.poll() is None:
                program.kill()
                program.wait()
            server.close()
    print("PASS", flush=True)


main()

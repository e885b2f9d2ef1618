#!/usr/bin/env python3
"""The launcher page in the real program, end to end, under the X server of the test run.

Starts build/kivo-vuvedud with a fresh HOME and XDG folders and follows the page's calls of the
program's commands through the program's diagnostic messages: the page asks desktop_state and
module_info at start, sees no server and shows its first-run view. A server address of the local
HTTPS test server (tests/support/https_server.py) is typed into the first-run form: the page asks
save_server, the program probes that server and, since the program trusts only its compiled-in
authorities and never the test authority, answers the refused verdict with its diagnostic, which
the page shows. Nothing is stored. A screenshot goes to tests/artifacts/launcher-first-run.png and
must show the diagnostic's green and red step marks.

A second run starts with two registered servers of that test server (the active one unreachable for
the program, since it refuses its certificate) and the platform window opened from the home view.
The menu item "Se connecter à un serveur KIVO…" of the platform window shows the launcher with its
drawer: the page reads desktop_state first and so knows that the platform window is open, and
"Utiliser" on the other server (reached with the keyboard) changes nothing and says why inside the
drawer, where tests/artifacts/launcher-drawer-message.png must show the message box.

A third run, with the same two servers, opens the drawer and presses its "Tester", then "Tester et
enregistrer", with Space: each button is disabled while its command runs, which makes WebKit drop the
focus from it, and a second Space must press it again.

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

from e2e_support import (COMMAND_ANSWERED, TestServer, data_dir as program_data_dir, diagnostic, fail,
                         isolated_env, page_load_failed, page_loaded)

PROGRAM = sys.argv[1]
ARTIFACTS = sys.argv[2]
SERVER_SCRIPT = sys.argv[3]
POSITIVE = '{"service":"kivo-web","reachable":true,"backend_reachable":true}'


class Lines:
    """Every diagnostic message of the program, kept so that a wait finds messages that came before it."""

    def __init__(self, stream):
        self.messages = []
        self.taken = set()
        self.changed = threading.Condition()
        threading.Thread(target=self.read, args=(stream,), daemon=True).start()

    def read(self, stream):
        for line in iter(stream.readline, ""):
            print("program: " + line.rstrip(), flush=True)
            message = diagnostic(line.rstrip("\n"))
            if message is None:
                continue
            with self.changed:
                self.messages.append(message)
                self.changed.notify_all()

    def take(self, accept, seconds, what):
        """The first message not taken yet that accept() turns into a value."""
        deadline = time.monotonic() + seconds
        with self.changed:
            while True:
                for index, line in enumerate(self.messages):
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

    def accept(line):
        if line.startswith(COMMAND_ANSWERED):
            report = json.loads(line[len(COMMAND_ANSWERED):])
            if report["command"] == name:
                return report
        return None

    return lines.take(accept, seconds, "answer to " + name)


def wait_for_line(lines, prefix, seconds):
    return lines.take(lambda line: line if line.startswith(prefix) else None, seconds, "message " + prefix)


def xdotool(env, *args):
    subprocess.run(["xdotool", *args], check=True, env=env, timeout=30)


def visible_windows(env, name):
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name], capture_output=True, text=True,
                           timeout=30, env=env)
    return found.stdout.split()


def geometry(env, window):
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], check=True, capture_output=True,
                         text=True, env=env, timeout=30).stdout
    geo = dict(line.split("=", 1) for line in out.split())
    return tuple(int(geo[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))


def screenshot(env, name):
    shot = os.path.join(ARTIFACTS, name)
    subprocess.run(["import", "-window", "root", shot], check=True, env=env, timeout=30)
    return shot


def count_colour(shot, box, colour, tolerance=24):
    """How many pixels of the area box (x, y, width, height) of the screenshot are near colour."""
    x, y, width, height = box
    raw = subprocess.run(["convert", shot, "-crop", "%dx%d+%d+%d" % (width, height, x, y), "+repage", "-depth", "8",
                          "rgb:-"], check=True, capture_output=True, timeout=30).stdout
    r, g, b = colour
    count = 0
    for i in range(0, len(raw) - 2, 3):
        if abs(raw[i] - r) <= tolerance and abs(raw[i + 1] - g) <= tolerance and abs(raw[i + 2] - b) <= tolerance:
            count += 1
    return count


# Colours of the launcher's light scheme.
OK_MARK = (0x25, 0xB0, 0x03)
BAD_MARK = (0xED, 0x20, 0x00)
PRIMARY_SOFT = (0xE5, 0xED, 0xFF)
DRAWER_WIDTH = 460


def main():
    os.makedirs(ARTIFACTS, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="kivo-launcher-e2e-") as root:
        server = TestServer(SERVER_SCRIPT, os.path.join(root, "server"))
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
            wait_for_line(lines, page_loaded("settings") + "kivo-app://localhost/index.html", 60)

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

            # Let the page draw the diagnostic, then photograph the screen: the address step is
            # marked passed (green) and the web step failed (red).
            time.sleep(1.0)
            shot = screenshot(env, "launcher-first-run.png")
            box = geometry(env, window)
            marks = {"green": count_colour(shot, box, OK_MARK), "red": count_colour(shot, box, BAD_MARK)}
            if min(marks.values()) < 100:
                fail("the screenshot shows no diagnostic marks: %r pixels" % marks)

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

        try:
            keyboard_keeps_its_place(root, port, env)
            drawer_over_open_platform(root, port, env)
        finally:
            server.close()
    print("PASS", flush=True)


def two_servers(port):
    """Settings with two registered servers of the test server, the first one active."""
    active = "https://127.0.0.1:%d/" % port
    other = "https://localhost:%d/" % port
    return {
        "version": 1, "active": active, "auto_open": False,
        "servers": [
            {"url": active, "label": "127.0.0.1:%d" % port, "last_ok": 0, "last_latency_ms": 0, "last_opened": 0},
            {"url": other, "label": "Recette", "last_ok": 1790000000, "last_latency_ms": 40, "last_opened": 0},
        ],
    }


def start_at_home(root, home, env, settings):
    """Starts the program with a home folder of its own holding the settings, and waits for the
    launcher's home view to have checked the active server (unreachable: the program refuses the
    test server's certificate). Answers the program, its messages and the launcher window."""
    env = dict(env, HOME=os.path.join(root, home))
    for name, sub in (("XDG_DATA_HOME", ".local/share"), ("XDG_CONFIG_HOME", ".config"), ("XDG_CACHE_HOME", ".cache"),
                      ("XDG_STATE_HOME", ".local/state")):
        env[name] = os.path.join(env["HOME"], sub)
    data_dir = program_data_dir(env)
    os.makedirs(data_dir)
    with open(os.path.join(data_dir, "desktop-settings.json"), "w", encoding="utf-8") as out:
        json.dump(settings, out)

    program = subprocess.Popen([PROGRAM], env=env, cwd=root, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               text=True)
    lines = Lines(program.stdout)
    try:
        wait_for_line(lines, page_loaded("settings") + "kivo-app://localhost/index.html", 60)
        state = wait_for_command(lines, "desktop_state", 20)
        if not state["ok"] or json.loads(state["reply"])["active"] != settings["active"]:
            fail("desktop_state at start: %r" % state)
        check = wait_for_command(lines, "check_active", 30)
        if not check["ok"] or json.loads(check["reply"])["web_ok"]:
            fail("the active server was not found unreachable: %r" % check)

        launchers = visible_windows(env, "^KIVO Vuvedud$")
        if len(launchers) != 1:
            fail("expected one visible launcher window, found %r" % launchers)
    except BaseException:
        stop(program)
        raise
    return program, lines, launchers[0], env


def stop(program):
    if program.poll() is None:
        program.terminate()
        try:
            program.wait(timeout=20)
        except subprocess.TimeoutExpired:
            program.kill()
            program.wait()


def keyboard_keeps_its_place(root, port, env):
    """"Tester" and "Tester et enregistrer" pressed with Space in the drawer: WebKit drops the focus
    from a button while it is disabled, so the page must give it back; a second Space must press
    the same button again."""
    program, lines, launcher, env = start_at_home(root, "home3", env, two_servers(port))
    try:
        # The first Tab of the page reaches "Serveurs"; Return opens the drawer, which puts the
        # focus into its address field.
        xdotool(env, "windowfocus", "--sync", launcher)
        time.sleep(0.3)
        xdotool(env, "key", "Tab")
        xdotool(env, "key", "Return")
        time.sleep(1.0)
        xdotool(env, "type", "--delay", "15", "https://127.0.0.1:%d" % port)
        for steps, command in ((2, "probe_server"), (1, "save_server")):
            for _ in range(steps):
                xdotool(env, "key", "Tab")
            xdotool(env, "key", "space")
            wait_for_command(lines, command, 30)
            # The button is enabled again once the answer is drawn; the focus is back on it.
            time.sleep(1.0)
            xdotool(env, "key", "space")
            again = wait_for_command(lines, command, 30)
            if not again["ok"]:
                fail("%s pressed again was refused: %r" % (command, again))
            time.sleep(1.0)
    finally:
        stop(program)


def drawer_over_open_platform(root, port, env):
    """The drawer opened from the platform window's menu, and its "Utiliser" while that window is open."""
    program, lines, launcher, env = start_at_home(root, "home2", env, two_servers(port))
    try:
        # The home view opens the platform with Ctrl+O; the launcher hides itself. The platform
        # window's page fails (the program refuses the test server's certificate).
        xdotool(env, "windowfocus", "--sync", launcher)
        time.sleep(0.3)
        xdotool(env, "key", "ctrl+o")
        wait_for_line(lines, page_load_failed("main"), 60)
        deadline = time.monotonic() + 20
        while True:
            platform = [w for w in visible_windows(env, ".") if w != launcher]
            if len(platform) == 1 and launcher not in visible_windows(env, "."):
                break
            if time.monotonic() > deadline:
                fail("the platform window did not replace the launcher: %r" % visible_windows(env, "."))
            time.sleep(0.2)

        # "Se connecter à un serveur KIVO…" from the platform window's menu.
        xdotool(env, "windowfocus", "--sync", platform[0])
        time.sleep(0.3)
        xdotool(env, "key", "ctrl+comma")

        def fresh_state(line):
            if line.startswith(COMMAND_ANSWERED):
                report = json.loads(line[len(COMMAND_ANSWERED):])
                if report["command"] == "desktop_state" and report["ok"] and \
                        json.loads(report["reply"])["platform_open"]:
                    return report
            return None

        lines.take(fresh_state, 20, "desktop_state read by the drawer opened from the menu")

        # The drawer focuses its address field; three steps back is the other server's "Utiliser".
        xdotool(env, "windowfocus", "--sync", launcher)
        time.sleep(1.0)
        box = geometry(env, launcher)
        drawer = (box[0] + box[2] - DRAWER_WIDTH, box[1], DRAWER_WIDTH, box[3])
        before = count_colour(screenshot(env, "launcher-drawer.png"), drawer, PRIMARY_SOFT, 6)
        for _ in range(3):
            xdotool(env, "key", "shift+Tab")
        xdotool(env, "key", "Return")
        time.sleep(1.0)
        after = count_colour(screenshot(env, "launcher-drawer-message.png"), drawer, PRIMARY_SOFT, 6)

        if any('"command": "select_server"' in line or '"command":"select_server"' in line for line in lines.messages):
            fail("\"Utiliser\" changed the active server while the platform window shows another")
        print("primary-tinted pixels in the drawer: %d before, %d after" % (before, after), flush=True)
        # The message box (a primary-tinted band across the drawer, a line or two high) appeared.
        if after - before < 8000:
            fail("the drawer shows no message: %d primary-tinted pixels before, %d after" % (before, after))
    finally:
        stop(program)


main()

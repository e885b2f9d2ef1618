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

Then the drawer's keyboard (Shift+Tab and Tab go round it and never leave it), and the server
registry beside an open platform window: the active server removed while the window shows it (the
window keeps it, "Revenir à la plateforme" brings it back, its close settles the other server), and
a server registered while the window is open by kivo-launcher-trust-e2e (the program whose probes
also trust the test authority), then a quit: the next start of the program uses that server.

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
# The program whose launcher probes also trust the test server's authority (given to it in
# KIVO_TEST_PROBE_CA): the only way a test server can be registered.
TRUSTING_PROGRAM = sys.argv[4]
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

    def pass_over(self):
        """Later waits look only at messages that come after this call."""
        with self.changed:
            self.taken.update(range(len(self.messages)))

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


def ends_at_key(env, program, key, when):
    """Presses the key; the program must end with code 0 within 30 s."""
    xdotool(env, "key", key)
    try:
        code = program.wait(timeout=30)
    except subprocess.TimeoutExpired:
        fail("the program did not end " + when)
    if code != 0:
        fail("the program ended with code %d %s" % (code, when))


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
            ends_at_key(env, program, "ctrl+w", "when its last window was closed")
        finally:
            if program.poll() is None:
                program.kill()
                program.wait()

        try:
            keyboard_keeps_its_place(root, port, env)
            drawer_over_open_platform(root, port, env)
            drawer_keeps_the_keyboard(root, port, env)
            removal_keeps_the_open_platform(root, port, env)
            registration_waits_through_a_quit(root, port, env, server.ca)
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


def start_at_home(root, home, env, settings, program_file=PROGRAM, active=None, reachable=False):
    """Starts the program with a home folder of its own holding the settings (None: the settings
    a run before left there), and waits for the launcher's home view to have checked the active
    server: unreachable when the program refuses the test server's certificate, reachable when it
    trusts it. The active server at start must be `active` (by default the one of the settings).
    Answers the program, its messages and the launcher window."""
    env = dict(env, HOME=os.path.join(root, home))
    for name, sub in (("XDG_DATA_HOME", ".local/share"), ("XDG_CONFIG_HOME", ".config"), ("XDG_CACHE_HOME", ".cache"),
                      ("XDG_STATE_HOME", ".local/state")):
        env[name] = os.path.join(env["HOME"], sub)
    data_dir = program_data_dir(env)
    if settings is not None:
        os.makedirs(data_dir)
        with open(os.path.join(data_dir, "desktop-settings.json"), "w", encoding="utf-8") as out:
            json.dump(settings, out)
        active = settings["active"] if active is None else active

    program = subprocess.Popen([program_file], env=env, cwd=root, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               text=True)
    lines = Lines(program.stdout)
    try:
        wait_for_line(lines, page_loaded("settings") + "kivo-app://localhost/index.html", 60)
        state = wait_for_command(lines, "desktop_state", 20)
        if not state["ok"] or json.loads(state["reply"])["active"] != active:
            fail("desktop_state at start: %r, expected the active server %r" % (state, active))
        check = wait_for_command(lines, "check_active", 30)
        if not check["ok"] or json.loads(check["reply"])["web_ok"] != reachable:
            fail("the active server was not found %s: %r" % ("reachable" if reachable else "unreachable", check))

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


def open_drawer_with_keyboard(env, launcher):
    """The first Tab of the page reaches "Serveurs"; Return opens the drawer, which puts the focus
    into its address field."""
    xdotool(env, "windowfocus", "--sync", launcher)
    time.sleep(0.3)
    xdotool(env, "key", "Tab")
    xdotool(env, "key", "Return")
    time.sleep(1.0)


def keyboard_keeps_its_place(root, port, env):
    """"Tester" and "Tester et enregistrer" pressed with Space in the drawer: WebKit drops the focus
    from a button while it is disabled, so the page must give it back; a second Space must press
    the same button again."""
    program, lines, launcher, env = start_at_home(root, "home3", env, two_servers(port))
    try:
        open_drawer_with_keyboard(env, launcher)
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
        # The home view opens the platform with Ctrl+O; the launcher hides itself. Then the drawer
        # comes from the platform window's menu, its address field focused; three steps back is
        # the other server's "Utiliser".
        platform = open_platform_from_home(env, lines, launcher)
        drawer_from_platform(env, lines, platform, launcher)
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


def state_with_platform(lines, platform_open, seconds, what):
    """The next DesktopState answered whose platform_open is the one given."""

    def accept(line):
        if line.startswith(COMMAND_ANSWERED):
            report = json.loads(line[len(COMMAND_ANSWERED):])
            if report["command"] == "desktop_state" and report["ok"]:
                state = json.loads(report["reply"])
                if state["platform_open"] == platform_open:
                    return state
        return None

    return lines.take(accept, seconds, what)


def open_platform_from_home(env, lines, launcher):
    """Ctrl+O in the home view: the platform window opens and replaces the launcher. Answers it.
    The platform window's page fails (the program refuses the test server's certificate)."""
    xdotool(env, "windowfocus", "--sync", launcher)
    time.sleep(0.3)
    xdotool(env, "key", "ctrl+o")
    wait_for_line(lines, page_load_failed("main"), 60)
    deadline = time.monotonic() + 20
    while True:
        platform = [w for w in visible_windows(env, ".") if w != launcher]
        if len(platform) == 1 and launcher not in visible_windows(env, "."):
            return platform[0]
        if time.monotonic() > deadline:
            fail("the platform window did not replace the launcher: %r" % visible_windows(env, "."))
        time.sleep(0.2)


def drawer_from_platform(env, lines, platform, launcher):
    """"Se connecter à un serveur KIVO…" (Ctrl+,) in the platform window: the launcher comes back
    with its drawer, which read the state first and so knows the platform window is open. The
    drawer's address field has the focus."""
    xdotool(env, "windowfocus", "--sync", platform)
    time.sleep(0.3)
    xdotool(env, "key", "ctrl+comma")

    state_with_platform(lines, True, 20, "desktop_state read by the drawer opened from the menu")
    xdotool(env, "windowfocus", "--sync", launcher)
    time.sleep(1.0)


def drawer_keeps_the_keyboard(root, port, env):
    """Tab and Shift+Tab go round the open drawer. WebKitGTK gives Shift+Tab to the page as the key
    "Unidentified" (code "Tab"): a wrap that tests only the key lets the focus leave the page, where
    the next key does nothing. The drawer's controls, in order: "✕", the active server's ✎ and 🗑,
    the other server's "Utiliser", ✎ and 🗑, the address and label fields, "Tester", "Tester et
    enregistrer"; opening the drawer focuses the address field."""
    program, lines, launcher, env = start_at_home(root, "home4", env, two_servers(port))
    try:
        open_drawer_with_keyboard(env, launcher)
        # Six steps back reach "✕"; the seventh wraps to "Tester et enregistrer", which Space presses.
        for _ in range(7):
            xdotool(env, "key", "shift+Tab")
            time.sleep(0.1)
        xdotool(env, "key", "space")
        wait_for_command(lines, "save_server", 20)
        # The pressed button has the focus again once it is enabled: one step on wraps to "✕",
        # three more reach the other server's "Utiliser".
        time.sleep(1.0)
        for _ in range(4):
            xdotool(env, "key", "Tab")
            time.sleep(0.1)
        xdotool(env, "key", "Return")
        chosen = wait_for_command(lines, "select_server", 20)
        if not chosen["ok"] or json.loads(chosen["reply"])["active"] != "https://localhost:%d/" % port:
            fail("\"Utiliser\" reached after Tab round the drawer: %r" % chosen)
    finally:
        stop(program)


def removal_keeps_the_open_platform(root, port, env):
    """The active server removed from the drawer while the platform window shows it: the platform
    window keeps it and "Revenir à la plateforme" (Ctrl+O) brings that window back; once the
    window is closed the other server is the active one, in the launcher and in the settings."""
    settings = two_servers(port)
    active, other = settings["servers"][0]["url"], settings["servers"][1]["url"]
    program, lines, launcher, env = start_at_home(root, "home5", env, settings)
    try:
        platform = open_platform_from_home(env, lines, launcher)
        drawer_from_platform(env, lines, platform, launcher)
        # Four steps back from the address field: the active server's 🗑, pressed twice.
        for _ in range(4):
            xdotool(env, "key", "shift+Tab")
            time.sleep(0.1)
        xdotool(env, "key", "Return")
        time.sleep(0.3)
        xdotool(env, "key", "Return")
        removed = wait_for_command(lines, "remove_server", 20)
        state = json.loads(removed["reply"]) if removed["ok"] else None
        if state is None or [s["url"] for s in state["servers"]] != [other] or state["active"] != active:
            fail("the removal while the platform window is open: %r" % removed)

        xdotool(env, "key", "Escape")
        time.sleep(0.5)
        xdotool(env, "key", "ctrl+o")
        back = wait_for_command(lines, "open_platform", 20)
        if not back["ok"]:
            fail("\"Revenir à la plateforme\" was refused: %r" % back)

        # The platform window closes: the launcher comes back on the other server.
        lines.pass_over()
        xdotool(env, "windowfocus", "--sync", platform)
        time.sleep(0.3)
        xdotool(env, "key", "ctrl+w")

        after = state_with_platform(lines, False, 30, "desktop_state once the platform window closed")
        if after["active"] != other:
            fail("after the platform window closed the active server is %r, not %r" % (after["active"], other))
        with open(os.path.join(program_data_dir(env), "desktop-settings.json"), encoding="utf-8") as saved:
            if json.load(saved)["active"] != other:
                fail("the settings file does not name the other server as the active one")
    finally:
        stop(program)


def registration_waits_through_a_quit(root, port, env, ca):
    """A server registered from the drawer while the platform window shows another one; then the
    program is quit (Ctrl+Q) instead of closing that window. The next start opens on the server
    registered, as the drawer promised."""
    shown = "https://localhost:%d/" % port
    registered = "https://127.0.0.1:%d/" % port
    settings = {
        "version": 1, "active": shown, "auto_open": False,
        "servers": [{"url": shown, "label": "Siège", "last_ok": 0, "last_latency_ms": 0, "last_opened": 0}],
    }
    trusting = dict(env, KIVO_TEST_PROBE_CA=ca)
    program, lines, launcher, run_env = start_at_home(root, "home6", trusting, settings, TRUSTING_PROGRAM,
                                                      reachable=True)
    try:
        platform = open_platform_from_home(run_env, lines, launcher)
        drawer_from_platform(run_env, lines, platform, launcher)
        xdotool(run_env, "type", "--delay", "15", registered)
        xdotool(run_env, "key", "Return")
        saved = wait_for_command(lines, "save_server", 30)
        answer = json.loads(saved["reply"]) if saved["ok"] else None
        if answer is None or answer["activated"] or answer["state"]["active"] != shown or \
                answer["state"]["servers"][0]["url"] != registered:
            fail("the registration while the platform window is open: %r" % saved)

        ends_at_key(run_env, program, "ctrl+q", "at Ctrl+Q")
    finally:
        stop(program)

    # The program itself, started again: the registered server is the active one.
    program, lines, launcher, run_env = start_at_home(root, "home6", env, None, PROGRAM, active=registered)
    stop(program)


main()

#!/usr/bin/env python3
"""End-to-end run of the real program under the X server of the test run.

Starts build/kivo-vuvedud with a fresh HOME and XDG folders, waits until the launcher page has
loaded from the embedded files (the program's diagnostic message, on standard error), checks that
the network library was not loaded for it, saves a screenshot into tests/artifacts/, checks what
the window shows, hands a second start over to the running copy, checks that starting wrote
nothing into the data folder, and closes the window with its menu shortcut: the process ends with
code 0. A start without a display fails with the assembly's message.
"""

import json
import os
import queue
import subprocess
import sys
import tempfile
import threading
import time

from e2e_support import (IDENTIFIER, SECOND_START, data_dir as program_data_dir, fail, isolated_env,
                         loaded_pages, page_loaded, read_lines, wait_for, without_diagnostics)

PROGRAM = sys.argv[1]
ARTIFACTS = sys.argv[2]


def average_colour(shot, x, y, width, height):
    out = subprocess.run(["convert", shot, "-crop", "%dx%d+%d+%d" % (width, height, x, y), "+repage",
                          "-resize", "1x1!", "-depth", "8", "txt:-"],
                         check=True, capture_output=True, text=True).stdout
    # "0,0: (r,g,b)  #RRGGBB  srgb(...)"
    hexa = out.strip().splitlines()[-1].split("#")[1][:6]
    return tuple(int(hexa[i:i + 2], 16) for i in (0, 2, 4))


def main():
    os.makedirs(ARTIFACTS, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="kivo-e2e-") as root:
        env = isolated_env(root)
        data_dir = program_data_dir(env)
        runtime = env["XDG_RUNTIME_DIR"]

        # Without a display the build step fails: the message, code 1, no hand-over socket left.
        headless = dict(env)
        headless.pop("DISPLAY", None)
        headless.pop("WAYLAND_DISPLAY", None)
        failed = subprocess.run([PROGRAM], env=headless, cwd=root, capture_output=True, text=True, timeout=60)
        if failed.returncode != 1:
            fail("a start without display ended with %d" % failed.returncode)
        if not without_diagnostics(failed.stderr).startswith("Erreur pendant l’exécution de l’application KIVO dédiée: "):
            fail("a start without display said %r" % failed.stderr)
        if os.listdir(runtime):
            fail("a failed start left %r in the runtime folder" % os.listdir(runtime))

        # Only standard error is read: the diagnostics go there, never to standard output.
        first = subprocess.Popen([PROGRAM], env=env, cwd=root, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE, text=True)
        lines = queue.Queue()
        threading.Thread(target=read_lines, args=(first.stderr, lines), daemon=True).start()
        try:
            wait_for(lines, page_loaded("settings") + "kivo-app://localhost/index.html", 60)

            # The start loads no more than the launcher needs: the network library is opened by the
            # first transfer, and the launcher with no server registered makes none.
            with open("/proc/%d/maps" % first.pid) as maps:
                network = [line.split()[-1] for line in maps if "libcurl" in line]
            if network:
                fail("the start loaded %s before any transfer" % sorted(set(network)))

            found = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "^KIVO Vuvedud$"],
                                   capture_output=True, text=True, timeout=30, env=env)
            ids = found.stdout.split()
            if len(ids) != 1:
                fail("expected one visible window titled KIVO Vuvedud, found %r" % ids)
            window = ids[0]
            geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], check=True,
                                      capture_output=True, text=True, env=env).stdout
            geo = dict(line.split("=", 1) for line in geometry.split())
            x, y, width, height = (int(geo[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
            # The page is 980 x 680; the menu bar comes on top of it.
            if width != 980 or not 680 < height < 760:
                fail("window is %d x %d" % (width, height))

            # Let the page paint its images, then photograph the screen.
            time.sleep(1.0)
            shot = os.path.join(ARTIFACTS, "launcher.png")
            subprocess.run(["import", "-window", "root", shot], check=True, env=env, timeout=30)

            # The launcher shows its dark blue side panel on the left and its light form on the right.
            panel = average_colour(shot, x + 20, y + 120, 280, 400)
            form = average_colour(shot, x + width - 400, y + 300, 350, 300)
            if not (panel[2] > panel[0] + 40 and panel[2] > 90):
                fail("left panel is not the launcher's blue: %r" % (panel,))
            if min(form) < 200:
                fail("form area is not light: %r" % (form,))

            # A second start hands its arguments and working directory over and ends with code 0.
            elsewhere = os.path.join(root, "elsewhere")
            os.makedirs(elsewhere)
            second = subprocess.run([PROGRAM, "--nouveau", "kivo-vuvedud://open?path=%2Fduziza%2F"], env=env,
                                    cwd=elsewhere, capture_output=True, text=True, timeout=30)
            if second.returncode != 0:
                fail("second start ended with %d: %s" % (second.returncode, second.stdout + second.stderr))
            if loaded_pages(second.stderr):
                fail("the second start opened a window of its own")
            report = json.loads(wait_for(lines, SECOND_START, 15)[len(SECOND_START):])
            if report["args"][1:] != ["--nouveau", "kivo-vuvedud://open?path=%2Fduziza%2F"]:
                fail("running copy received %r" % report["args"])
            if report["cwd"] != elsewhere:
                fail("running copy received the working directory %r" % report["cwd"])

            if os.path.exists(data_dir):
                fail("starting wrote into the data folder: %r" % sorted(os.listdir(data_dir)))

            # Closing the last window ends the process with code 0.
            # No window manager runs here: give the window the keyboard focus directly, then type.
            subprocess.run(["xdotool", "windowfocus", "--sync", window], check=True, env=env, timeout=10)
            subprocess.run(["xdotool", "key", "ctrl+w"], check=True, env=env, timeout=10)
            try:
                code = first.wait(timeout=20)
            except subprocess.TimeoutExpired:
                fail("the program did not end when its last window was closed")
            if code != 0:
                fail("the program ended with code %d" % code)
            # On the way out the single-instance claim is released, so the next start runs.
            if os.path.exists(os.path.join(runtime, IDENTIFIER + ".instance")):
                fail("the single-instance socket outlived the program")
        finally:
            if first.poll() is None:
                first.kill()
                first.wait()

        # Two starts at the same moment: one becomes the running copy, the other hands over to it.
        racers = [subprocess.Popen([PROGRAM, "--course-%d" % n], env=env, cwd=root, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True) for n in (1, 2)]
        try:
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and all(racer.poll() is None for racer in racers):
                time.sleep(0.05)
            ended = [racer for racer in racers if racer.poll() is not None]
            if len(ended) != 1 or ended[0].returncode != 0:
                fail("of two simultaneous starts, %d ended (codes %r)" % (len(ended), [r.returncode for r in ended]))
            runner = next(racer for racer in racers if racer.poll() is None)
            race_lines = queue.Queue()
            threading.Thread(target=read_lines, args=(runner.stdout, race_lines), daemon=True).start()
            report = json.loads(wait_for(race_lines, SECOND_START, 30)[len(SECOND_START):])
            if report["args"][1:] != [ended[0].args[1]]:
                fail("the running copy received %r" % report["args"])
        finally:
            for racer in racers:
                if racer.poll() is None:
                    racer.kill()
                    racer.wait()
    print("PASS", flush=True)


main()

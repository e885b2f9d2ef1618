#!/usr/bin/env python3
"""A platform page that cannot load, in the real program: the window says why in French, and the
program's diagnostics say that the load failed, never that the page loaded.

The program starts with a deep link to an editor page of its active server, which is, in turn:

- a port of 127.0.0.1 that refuses connections: "Serveur injoignable";
- an HTTPS server whose certificate the program refuses (it trusts only its compiled-in
  authorities, never the test's): "Certificat refusé";
- port 9, which the web engine refuses to use whatever answers there: "Port refusé".

Each time the diagnostics say "page load failed in window main:" with the address and a reason,
the window shows the French page, and no "page loaded in window main" line comes.
"""

import json
import os
import sys
import tempfile

from e2e_support import (TestServer, data_dir, fail, isolated_env, no_message, page_load_failed, page_loaded,
                         start_program, stop, wait_for, window_titled)

PROGRAM = sys.argv[1]
SERVER_SCRIPT = sys.argv[2]
LINK = "kivo-vuvedud://open?path=/duziza/vuvedud/nouveau/"
LOAD_FAILED = page_load_failed("main")


def check_failure(root, name, port, refused_proxy, title):
    """Starts the program on the server at this port; its page fails with the French page of that title."""
    server = "https://127.0.0.1:%d/" % port
    # The program's own outside requests (the update check) go to a refused port.
    env = isolated_env(os.path.join(root, name), HTTPS_PROXY="http://127.0.0.1:%d" % refused_proxy,
                       ALL_PROXY="http://127.0.0.1:%d" % refused_proxy, NO_PROXY="127.0.0.1,localhost")
    for variable in ("http_proxy", "https_proxy", "all_proxy", "no_proxy"):
        env.pop(variable, None)
    os.makedirs(data_dir(env))
    with open(os.path.join(data_dir(env), "desktop-settings.json"), "w", encoding="utf-8") as out:
        json.dump({"version": 1, "active": server, "auto_open": False,
                   "servers": [{"url": server, "label": name, "last_ok": 0, "last_latency_ms": 0,
                                "last_opened": 0}]}, out)
    process, lines = start_program([PROGRAM, LINK], env, root)
    try:
        failed = wait_for(lines, LOAD_FAILED, 60)
        address, _, reason = failed[len(LOAD_FAILED):].partition(" (")
        if not address.startswith(server + "duziza/vuvedud/nouveau/") or len(reason) < 3 or not reason.endswith(")"):
            fail("%s: the failure was said as %r" % (name, failed))
        window_titled(env, "^" + title, 30)
        no_message(lines, page_loaded("main"), 3.0, "%s: a page that failed was said to be loaded" % name)
    finally:
        stop(process)
    print("%s: %r, and the window shows %r" % (name, failed, title), flush=True)


def main():
    with tempfile.TemporaryDirectory(prefix="kivo-load-failures-e2e-") as root:
        server = TestServer(SERVER_SCRIPT, os.path.join(root, "server"))
        try:
            refused = server.command({"cmd": "refused"})["port"]
            untrusted = server.command({"cmd": "serve", "cert": "untrusted"})["port"]
            check_failure(root, "closed-port", refused, refused, "Serveur injoignable")
            check_failure(root, "refused-certificate", untrusted, refused, "Certificat refusé")
            check_failure(root, "blocked-port", 9, refused, "Port refusé")
        finally:
            server.close()
    print("PASS", flush=True)


main()

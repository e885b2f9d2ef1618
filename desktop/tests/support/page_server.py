#!/usr/bin/env python3
"""A plain HTTP server on 127.0.0.1 that serves the files of one folder, as a web site of someone
else would serve its pages to the program's web views.

Usage: page_server.py FOLDER

Writes {"port": N} as its first line (the port is chosen by the system) and ends when its standard
input closes.
"""
import functools
import http.server
import json
import os
import sys
import threading


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def main():
    handler = functools.partial(Quiet, directory=sys.argv[1])
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(json.dumps({"port": server.server_address[1]}), flush=True)
    sys.stdin.read()
    os._exit(0)


main()

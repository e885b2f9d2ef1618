#!/usr/bin/env python3
"""A local HTTPS update service for the updater's tests, on 127.0.0.1 only.

Usage: update_server.py FOLDER

Makes a self-signed certificate for 127.0.0.1 and localhost in FOLDER with the openssl command,
listens on a port chosen by the system and writes one JSON line to standard output:
{"port": N, "cert": "FOLDER/cert.pem"}. It ends when its standard input closes.

Every request reads FOLDER/routes.json afresh: an object from request path (without the query)
to a route; the key "*" answers paths without a route of their own, else 404. A route (every
key optional):
  status    the status code (200)
  file      a file whose bytes are the body
  body      the body as text (when there is no file)
  delay     seconds to wait before answering (0)
  truncate  send only this many bytes of the body, while Content-Length announces all of it,
            then close the connection
  stall     send only this many bytes of the body, while Content-Length announces all of it,
            then nothing more while the client waits
  announce  the Content-Length to announce instead of the body's own length; the whole body is
            sent, then the connection is closed (a file that changed size while it was served)
  endless   true: send the head without a length, then body bytes without end
  drip      [bytes, seconds]: send the whole body, announced by Content-Length, this many bytes
            at a time with this pause between them (a slow but steady link)
  hangup    true: close the connection without any answer
Each request path (with its query) is appended as one line to FOLDER/requests.log.
"""
import json
import os
import shutil
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

FOLDER = sys.argv[1]
LOCK = threading.Lock()


def make_certificate():
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", f"{FOLDER}/key.pem", "-out", f"{FOLDER}/cert.pem", "-days", "2",
         "-subj", "/CN=KIVO update test service",
         "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
         "-addext", "basicConstraints=critical,CA:FALSE",
         "-addext", "keyUsage=critical,digitalSignature",
         "-addext", "extendedKeyUsage=serverAuth"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def routes():
    try:
        with open(f"{FOLDER}/routes.json", encoding="utf-8") as source:
            return json.load(source)
    except (OSError, ValueError):
        return {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with LOCK:
            with open(f"{FOLDER}/requests.log", "a", encoding="utf-8") as log:
                log.write(self.path + "\n")
        table = routes()
        path = self.path.split("?", 1)[0]
        route = table.get(path, table.get("*"))
        if route is None:
            self.answer(404, b"absent")
            return
        time.sleep(route.get("delay", 0))
        if route.get("hangup"):
            self.close_connection = True
            return
        if route.get("endless"):
            self.endless()
            return
        if "file" in route and not any(key in route for key in ("truncate", "stall", "announce", "drip")):
            self.send_file(route.get("status", 200), route["file"])
            return
        if "file" in route:
            with open(route["file"], "rb") as source:
                body = source.read()
        else:
            body = route.get("body", "").encode("utf-8")
        if "stall" in route:
            self.stall(body, route["stall"])
            return
        if "announce" in route:
            self.announce(body, route["announce"])
            return
        if "drip" in route:
            self.drip(body, *route["drip"])
            return
        self.answer(route.get("status", 200), body, route.get("truncate"))

    def send_file(self, status, path):
        """Streams the file, so that large packages need no memory here either."""
        try:
            with open(path, "rb") as source:
                self.send_response(status)
                self.send_header("Content-Length", str(os.fstat(source.fileno()).st_size))
                self.send_header("Content-Type", "application/octet-stream")
                self.end_headers()
                shutil.copyfileobj(source, self.wfile, 1 << 20)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True

    def stall(self, body, sent):
        try:
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[:sent])
            self.wfile.flush()
            while self.connection.recv(1):
                pass
        except (OSError, ssl.SSLError):
            pass
        self.close_connection = True

    def drip(self, body, size, pause):
        try:
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Content-Type", "application/octet-stream")
            self.end_headers()
            self.wfile.flush()
            for at in range(0, len(body), size):
                time.sleep(pause)
                self.wfile.write(body[at:at + size])
                self.wfile.flush()
        except (OSError, ssl.SSLError):
            self.close_connection = True

    def announce(self, body, length):
        try:
            self.send_response(200)
            self.send_header("Content-Length", str(length))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            self.wfile.flush()
        except (OSError, ssl.SSLError):
            pass
        self.close_connection = True

    def endless(self):
        try:
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            chunk = b"\x7fELF" * (1 << 14)
            while True:
                self.wfile.write(chunk)
        except (OSError, ssl.SSLError):
            pass
        self.close_connection = True

    def answer(self, status, body, truncate=None):
        try:
            self.send_response(status)
            if status != 204:
                self.send_header("Content-Length", str(len(body)))
            self.send_header("Content-Type", "application/octet-stream")
            if truncate is not None:
                self.send_header("Connection", "close")
            self.end_headers()
            if status == 204:
                return
            if truncate is not None:
                self.wfile.write(body[:truncate])
                self.wfile.flush()
                self.close_connection = True
                return
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True


def main():
    make_certificate()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(f"{FOLDER}/cert.pem", f"{FOLDER}/key.pem")
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(json.dumps({"port": server.server_address[1], "cert": f"{FOLDER}/cert.pem"}), flush=True)
    sys.stdin.read()
    os._exit(0)


if __name__ == "__main__":
    main()

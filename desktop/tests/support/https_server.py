#!/usr/bin/env python3
"""Local HTTPS peers for the probe's tests and benchmark, on 127.0.0.1 only.

Usage: https_server.py FOLDER

Makes two test certificate authorities in FOLDER with the openssl command ("ca", trusted by the
tests, and "other-ca", trusted by nobody) and then answers commands, one JSON object a line on
standard input, each with one JSON object a line on standard output. It ends when its standard
input closes. Every listener gets a port chosen by the system.

  {"cmd": "serve", ...behaviour...}  -> {"port": N}   a new HTTPS listener
  {"cmd": "proxy"}                   -> {"port": N}   a new CONNECT proxy
  {"cmd": "refused"}                 -> {"port": N}   a port that is bound but refuses connections
  {"cmd": "log", "port": N}          -> {"entries": [...]}  what a listener has seen

The first line written is {"ready": true, "ca": "FOLDER/ca.pem"}.

Behaviour of a listener (every key optional):
  cert     "good" (127.0.0.1 and localhost, from "ca"), "untrusted" (the same names, from
           "other-ca") or "wrong-host" (only other-host.invalid, from "ca")
  mode     "reply"       answer each request (default)
           "stall-body"  send the head and part of the body, then nothing more
           "endless"     send the head, then body bytes without end
           "silent"      accept the TCP connection and never say anything
           "no-reply"    complete TLS, read the request, never answer
           "close"       complete TLS, read the request, close the connection
           "garbage"     complete TLS, read the request, answer bytes that are not HTTP
           "chunked"     send the head, wait body_delay seconds, then the body as one chunk
                         followed by a trailer field
  status   the reply's status code (200)
  body     the reply's body as text (empty)
  delay    seconds to wait between reading the request and answering (0)
  body_delay  seconds between the head and the body in "chunked" mode (0)
  headers  extra reply headers, an object
"""
import json
import os
import socket
import ssl
import subprocess
import sys
import threading
import time

HOLD = threading.Event()  # never set: connections that must stay silent wait on it
LOCK = threading.Lock()
LOGS = {}  # port -> list of entries
SOCKETS = []  # keeps held connections open


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_authority(folder, name):
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", f"{folder}/{name}.key", "-out", f"{folder}/{name}.pem", "-days", "2",
            "-subj", f"/CN=KIVO test authority {name}",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")


def make_leaf(folder, name, authority, names):
    with open(f"{folder}/{name}.ext", "w") as ext:
        ext.write("basicConstraints=CA:FALSE\n")
        ext.write("keyUsage=critical,digitalSignature\n")
        ext.write("extendedKeyUsage=serverAuth\n")
        ext.write("subjectAltName=" + ",".join(names) + "\n")
    openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", f"{folder}/{name}.key", "-out", f"{folder}/{name}.csr", "-subj", f"/CN={name}")
    openssl("x509", "-req", "-in", f"{folder}/{name}.csr", "-CA", f"{folder}/{authority}.pem",
            "-CAkey", f"{folder}/{authority}.key", "-CAcreateserial", "-days", "2",
            "-out", f"{folder}/{name}.pem", "-extfile", f"{folder}/{name}.ext")


def make_contexts(folder):
    make_authority(folder, "ca")
    make_authority(folder, "other-ca")
    local = ["IP:127.0.0.1", "DNS:localhost"]
    make_leaf(folder, "good", "ca", local)
    make_leaf(folder, "untrusted", "other-ca", local)
    make_leaf(folder, "wrong-host", "ca", ["DNS:other-host.invalid"])
    contexts = {}
    for name in ("good", "untrusted", "wrong-host"):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(f"{folder}/{name}.pem", f"{folder}/{name}.key")
        # The server prefers h2, so a client that offered it would get it: the log shows what
        # the client offered.
        context.set_alpn_protocols(["h2", "http/1.1"])
        contexts[name] = context
    return contexts


def log(port, entry):
    with LOCK:
        LOGS.setdefault(port, []).append(entry)


def read_head(stream):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = stream.recv(65536)
        if not chunk:
            return None
        data += chunk
        if len(data) > 1 << 20:
            return None
    return data.split(b"\r\n\r\n", 1)[0].decode("latin-1")


def hold(connection):
    with LOCK:
        SOCKETS.append(connection)
    HOLD.wait()


def reason(status):
    return {200: "OK", 302: "Found", 404: "Not Found", 503: "Service Unavailable"}.get(status, "Status")


def serve_connection(port, spec, context, raw):
    mode = spec.get("mode", "reply")
    if mode == "silent":
        hold(raw)
        return
    try:
        stream = context.wrap_socket(raw, server_side=True)
    except (ssl.SSLError, OSError) as error:
        log(port, {"handshake_error": str(error)})
        raw.close()
        return
    try:
        head = read_head(stream)
        if head is None:
            stream.close()
            return
        lines = head.split("\r\n")
        log(port, {
            "alpn": stream.selected_alpn_protocol(),
            "tls": stream.version(),
            "request_line": lines[0],
            "headers": [line.split(":", 1)[0].strip().lower() + ":" + line.split(":", 1)[1].strip()
                        for line in lines[1:] if ":" in line],
        })
        if mode == "no-reply":
            hold(stream)
            return
        if mode == "close":
            stream.close()
            return
        if mode == "garbage":
            stream.sendall(b"this is not HTTP at all\r\n\r\n")
            stream.close()
            return
        time.sleep(float(spec.get("delay", 0)))
        status = int(spec.get("status", 200))
        body = spec.get("body", "").encode("utf-8")
        head_lines = [f"HTTP/1.1 {status} {reason(status)}", "Content-Type: application/json"]
        for name, value in spec.get("headers", {}).items():
            head_lines.append(f"{name}: {value}")
        if mode == "endless":
            stream.sendall(("\r\n".join(head_lines + ["Connection: close"]) + "\r\n\r\n").encode())
            chunk = b" " * 65536
            while True:
                stream.sendall(chunk)
        if mode == "chunked":
            head_lines += ["Transfer-Encoding: chunked", "Trailer: X-Check", "Connection: close"]
            stream.sendall(("\r\n".join(head_lines) + "\r\n\r\n").encode())
            time.sleep(float(spec.get("body_delay", 0)))
            stream.sendall(f"{len(body):x}\r\n".encode() + body + b"\r\n0\r\nX-Check: 1\r\n\r\n")
            stream.close()
            return
        if mode == "stall-body":
            head_lines.append(f"Content-Length: {len(body) + 1000}")
            stream.sendall(("\r\n".join(head_lines) + "\r\n\r\n").encode() + body)
            hold(stream)
            return
        head_lines += [f"Content-Length: {len(body)}", "Connection: close"]
        stream.sendall(("\r\n".join(head_lines) + "\r\n\r\n").encode() + body)
        stream.close()
    except OSError:
        stream.close()


def listen():
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(128)
    return server


def accept_loop(server, handler):
    port = server.getsockname()[1]
    while True:
        connection, _ = server.accept()
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=handler, args=(port, connection), daemon=True).start()


def pump(source, target):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            target.sendall(data)
    except OSError:
        pass
    finally:
        for end in (source, target):
            try:
                end.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def proxy_connection(port, client):
    try:
        head = read_head(client)
        if head is None:
            client.close()
            return
        method, target, _ = head.split("\r\n")[0].split(" ", 2)
        log(port, {"method": method, "target": target})
        host, _, target_port = target.rpartition(":")
        if method != "CONNECT" or host not in ("127.0.0.1", "localhost"):
            client.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            client.close()
            return
        upstream = socket.create_connection((host, int(target_port)))
        client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        threading.Thread(target=pump, args=(upstream, client), daemon=True).start()
        pump(client, upstream)
    except OSError:
        client.close()


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    contexts = make_contexts(folder)
    refused = []  # bound, never listening: connections to them are refused
    print(json.dumps({"ready": True, "ca": f"{folder}/ca.pem"}), flush=True)
    for line in sys.stdin:
        if not line.strip():
            continue
        command = json.loads(line)
        kind = command.get("cmd")
        if kind == "serve":
            server = listen()
            context = contexts[command.get("cert", "good")]
            handler = lambda port, connection, spec=command, context=context: \
                serve_connection(port, spec, context, connection)
            threading.Thread(target=accept_loop, args=(server, handler), daemon=True).start()
            answer = {"port": server.getsockname()[1]}
        elif kind == "proxy":
            server = listen()
            threading.Thread(target=accept_loop, args=(server, proxy_connection), daemon=True).start()
            answer = {"port": server.getsockname()[1]}
        elif kind == "refused":
            closed = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            closed.bind(("127.0.0.1", 0))
            refused.append(closed)
            answer = {"port": closed.getsockname()[1]}
        elif kind == "log":
            with LOCK:
                answer = {"entries": list(LOGS.get(int(command["port"]), []))}
        else:
            answer = {"error": f"unknown command {kind}"}
        print(json.dumps(answer), flush=True)


if __name__ == "__main__":
    main()

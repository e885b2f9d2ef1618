#!/usr/bin/env python3
"""A fake platform server on 127.0.0.1 for the platform window's end-to-end test.

Usage: fake_platform.py FOLDER

Makes a test certificate authority and a server certificate for 127.0.0.1 in FOLDER with the
openssl command, listens with HTTPS on two ports chosen by the system (the platform, and another
site on the same host) and writes one JSON line
{"port": N, "other_port": M, "ca": "FOLDER/ca.pem", "cert": "FOLDER/server.pem"}. Every request
line is appended to FOLDER/requests.log as it arrives, prefixed with "other:" for the other site.
It ends when its standard input closes.

Pages:
  /duziza/app/vuvedud/   the platform's home: a title, an account menu panel and a frame from the
                         other site; once loaded it reports what the shell injected to
                         /__rapport__/main, opens a popup on /duziza/vuvedud/fiche/, then goes
                         to the other site's /autre/ and, a moment later, to an outside address
  /duziza/vuvedud/fiche/ the popup's page: reports to /__rapport__/popup
  /cadre/                the other site's framed page: reports to its own /__rapport__/cadre
  /autre/                a page of the other site
  /__rapport__/...       answers 204
  /duziza/nav/           a page with links and a form towards the other site, a slow site, a dead
                         site and the local host's http form, and frames of every kind; once its
                         same-origin, srcdoc and data frames have spoken it reports them to
                         /__rapport__/cadres
  /embed/carte/          a same-origin page outside the application's paths, framed by /duziza/nav/
Platform: /duziza/vers-autre/ redirects to the other site's /autre/?redirige=1.
Other site: /rebond/ redirects to the platform's /duziza/app/vuvedud/?rebond=1; POSTs are logged
as "other:POST PATH". Slow site ("slow:"): answers after 5 s. Dead site ("dead:"): accepts the
connection, logs it and never answers. Proxy ("proxy:"): a plain HTTP proxy that logs each request
line and answers 502; the JSON line gives the ports as slow_port, dead_port and proxy_port.
  /duziza/app/vuvedud/exports/  a page of download links: telecharger(href, name) clicks a link
                         (name null: no download attribute), its KIVOAlerts reports each alert to
                         /__rapport__/alerte as [kind, text, rank]; reports /__rapport__/pret once its script ran
  /exports/rapport       an attachment named "Rapport annuel.pdf" (outside the application routes)
  /duziza/app/vuvedud/fichier.bin   a file the web view cannot show, without a name
  /duziza/app/vuvedud/lent/x.bin    an attachment named "x.bin", its body sent over about 1.5 s;
                         answered two requests at a time
  /duziza/app/vuvedud/lent/long.bin a file sent over about 4 s
  /duziza/app/vuvedud/horsligne/  a page titled "Plateforme hors ligne" that registers a service
                         worker keeping it in the Cache API (and serving it from there when the
                         network fails); reports /__rapport__/horsligne?pret once it is kept
  /duziza/app/vuvedud/coupe/ the first request gets no answer (the connection closes), the next
                         ones a page titled "Plateforme revenue"
  /duziza/sauve/         a page that saves: sauver(name) posts to /__lent__/enregistrer?name, which
                         the server answers after 2 s (or after N s with the pair delai=N), then reports the answer, whether the page
                         kept its state and whether its timer ran to /__rapport__/sauvegarde-name;
                         links to the other site, a mail address, a page outside the application's
                         paths and the cloud pages
  /duziza/vuvedud/nouveau/ the same page, which follows each of its refused ways out (and the
                         injected link, about:srcdoc and about:blank#x) in turn while a save is
                         under way, then, with the last save under way, shows a button over the
                         whole page (title "Sauvegarde bouton") whose click goes to a mail
                         address, and reports /__rapport__/sauvegardes-finies
"""
import http.server
import json
import os
import socket
import ssl
import subprocess
import sys
import threading
import time

HOME = """<!doctype html>
<html lang="fr"><head><meta charset="utf-8"><title>Plateforme d’essai</title></head>
<body>
<nav class="kivo-app__menu-panel"><a href="/duziza/profil/">Profil</a><a href="/logout/">Déconnexion</a></nav>
<iframe id="cadre" src="https://127.0.0.1:@OTHER@/cadre/"></iframe>
<script>
window.addEventListener('load', function () {
  setTimeout(function () {
    var shell = window.KIVODesktopShell;
    var link = document.getElementById('kivo-desktop-server');
    var changed = false;
    try { shell.settingsRoute = '/ailleurs/'; changed = shell.settingsRoute !== '/__kivo_desktop_server_settings__'; } catch (e) {}
    var report = {
      shell: typeof shell,
      version: shell && shell.version,
      os: shell && shell.os,
      route: shell && shell.settingsRoute,
      frozen: !!shell && Object.isFrozen(shell) && !changed,
      link: link ? link.getAttribute('href') : null,
      linkText: link ? link.textContent : null,
      linkBefore: link && link.nextElementSibling ? link.nextElementSibling.textContent : null
    };
    report.popupRefused = window.open('/duziza/vuvedud/fiche/') === null;
    fetch('/__rapport__/main?' + encodeURIComponent(JSON.stringify(report))).then(function () {
      location.href = 'https://127.0.0.1:@OTHER@/autre/';
      setTimeout(function () { location.href = 'https://ailleurs.example/page?x=1'; }, 500);
    });
  }, 0);
});
</script>
</body></html>
"""

POPUP = """<!doctype html>
<html lang="fr"><head><meta charset="utf-8"><title>Fiche</title></head>
<body><p>Fiche</p>
<script>
window.addEventListener('load', function () {
  var link = document.getElementById('kivo-desktop-server');
  var report = {shell: typeof window.KIVODesktopShell, button: link ? link.style.position : null};
  fetch('/__rapport__/popup?' + encodeURIComponent(JSON.stringify(report)));
});
</script>
</body></html>
"""


FRAMED = """<!doctype html>
<html lang="fr"><head><meta charset="utf-8"><title>Cadre</title></head>
<body><p>Cadre</p>
<script>fetch('/__rapport__/cadre?' + encodeURIComponent(JSON.stringify({inFrame: window.top !== window})));</script>
</body></html>
"""

NAV = """<!doctype html>
<html lang="fr"><head><meta charset="utf-8"><title>Navigation</title></head>
<body>
<a id="autre" href="https://127.0.0.1:@OTHER@/autre/?clic=1">Autre site</a>
<a id="lent" href="https://127.0.0.1:@SLOW@/lent/">Site lent</a>
<a id="mort" href="https://127.0.0.1:@DEAD@/mort/">Site mort</a>
<a id="rebond" href="https://127.0.0.1:@OTHER@/rebond/">Rebond</a>
<a id="vers-autre" href="/duziza/vers-autre/">Vers l’autre site</a>
<a id="local" href="http://kivo-local.localhost/duziza/local/vuvedud/?x=1">Local</a>
<form id="envoi" method="post" action="https://127.0.0.1:@OTHER@/recoit/"><input name="secret" value="s3cret"></form>
<iframe src="/embed/carte/"></iframe>
<iframe srcdoc="<script>parent.postMessage('srcdoc', '*')</script>"></iframe>
<iframe src="data:text/html,<script>parent.postMessage('data', '*')</script>"></iframe>
<iframe src="https://127.0.0.1:@OTHER@/cadre/"></iframe>
<iframe src="http://kivo-local.localhost/static/cadre.html"></iframe>
<iframe src="http://kivo-local.localhost.:8080/static/cadre.html"></iframe>
<img src="http://kivo-local.localhost/static/image.png" alt="">
<script>
var seen = {};
addEventListener('message', function (event) {
  seen[event.data] = true;
  if (seen.carte && seen.srcdoc && seen.data) {
    fetch('/__rapport__/cadres?' + encodeURIComponent(JSON.stringify(seen)));
  }
});
</script>
</body></html>
"""

CARTE = """<!doctype html>
<html lang="fr"><head><meta charset="utf-8"><title>Carte</title></head>
<body><p>Carte</p><script>parent.postMessage('carte', '*');</script></body></html>
"""

OTHER_PAGE = """<!doctype html>
<html lang="fr"><head><meta charset="utf-8"><title>Autre site</title></head><body><p>Autre</p></body></html>
"""

# The platform's offline shell: the page registers a service worker that keeps it in the Cache API
# and answers from there when the network fails.
OFFLINE = """<!doctype html>
<html lang="fr"><head><meta charset="utf-8"><title>Plateforme hors ligne</title></head>
<body><p>Plateforme</p>
<script>
navigator.serviceWorker.register('/duziza/app/vuvedud/horsligne/sw.js', {scope: '/duziza/app/vuvedud/horsligne/'})
  .then(function () { return navigator.serviceWorker.ready; })
  .then(function () { return caches.open('coquille'); })
  .then(function (cache) { return cache.match('/duziza/app/vuvedud/horsligne/'); })
  .then(function (kept) { fetch('/__rapport__/horsligne?' + (kept ? 'pret' : 'absent')); },
        function (error) { fetch('/__rapport__/horsligne?' + encodeURIComponent('erreur ' + error)); });
</script>
</body></html>
"""

SERVICE_WORKER = b"""
self.addEventListener('install', function (event) {
  event.waitUntil(caches.open('coquille').then(function (cache) {
    return cache.add('/duziza/app/vuvedud/horsligne/');
  }).then(function () { return self.skipWaiting(); }));
});
self.addEventListener('activate', function (event) { event.waitUntil(self.clients.claim()); });
self.addEventListener('fetch', function (event) {
  if (event.request.mode !== 'navigate') { return; }
  event.respondWith(fetch(event.request).catch(function () {
    return caches.open('coquille').then(function (cache) {
      return cache.match('/duziza/app/vuvedud/horsligne/');
    });
  }));
});
"""

SAVE = """<!doctype html>
<html lang="fr"><head><meta charset="utf-8"><title>Sauvegarde</title></head>
<body>
<nav class="kivo-app__menu-panel"><a href="/logout/">Déconnexion</a></nav>
<a id="autre" href="https://127.0.0.1:@OTHER@/autre/?pendant=1">Autre site</a>
<a id="courriel" href="mailto:equipe@example.org">Écrire</a>
<a id="hors" href="/dashboard/">Tableau de bord</a>
<a id="nuage" href="/cloud/">Nuage</a>
<script>
window.etat = 'vivant';
window.battements = 0;
setInterval(function () { window.battements += 1; }, 100);
addEventListener('load', function () { setTimeout(function () { fetch('/__rapport__/sauve-pret'); }, 0); });
window.sauver = function (name, then, seconds) {
  var before = window.battements;
  fetch('/__lent__/enregistrer?' + name + (seconds ? '&delai=' + seconds : ''),
        {method: 'POST', body: 'contenu ' + name})
    .then(function (response) {
      return response.text().then(function (text) { return {status: response.status, body: text}; });
    }, function (error) { return {error: String(error)}; })
    .then(function (result) {
      result.etat = window.etat;
      if (window.clic !== undefined) result.clic = window.clic;
      result.minuterie = window.battements > before;
      return fetch('/__rapport__/sauvegarde-' + name + '?' + encodeURIComponent(JSON.stringify(result)));
    })
    .then(function () { if (then) then(); });
};
// At the editor's new-document page, the page follows each refused way out in turn while a save
// is under way, then reports that it is done.
var STEPS = [
  ['autre', function () { document.getElementById('autre').click(); }],
  ['courriel', function () { document.getElementById('courriel').click(); }],
  ['hors', function () { document.getElementById('hors').click(); }],
  ['nuage', function () { document.getElementById('nuage').click(); }],
  ['connexion', function () { document.getElementById('kivo-desktop-server').click(); }],
  ['srcdoc', function () { location.href = 'about:srcdoc'; }],
  ['fragment', function () { location.href = 'about:blank#x'; }],
  // A button over the whole page, whose script goes to a mail address once the user clicks it.
  ['bouton', function () {
    var button = document.createElement('button');
    button.textContent = 'Écrire au support';
    button.style.cssText = 'position:fixed;inset:0;z-index:3000;font-size:40px';
    button.onclick = function () {
      window.clic = true;
      button.remove();
      location.href = 'mailto:bouton@example.org';
    };
    document.body.append(button);
    document.title = 'Sauvegarde bouton';
  }]
];
function step(rank) {
  if (rank === STEPS.length) { fetch('/__rapport__/sauvegardes-finies'); return; }
  // The button's save waits for the user's click: it is answered after 10 s.
  window.sauver(STEPS[rank][0], function () { step(rank + 1); }, STEPS[rank][0] === 'bouton' ? 10 : 0);
  setTimeout(STEPS[rank][1], 400);
}
if (location.pathname === '/duziza/vuvedud/nouveau/') {
  addEventListener('load', function () { setTimeout(function () { step(0); }, 0); });
}
</script>
</body></html>
"""

BACK = """<!doctype html>
<html lang="fr"><head><meta charset="utf-8"><title>Plateforme revenue</title></head><body><p>Revenue</p></body></html>
"""

EXPORTS = """<!doctype html>
<html lang="fr"><head><meta charset="utf-8"><title>Exports</title></head>
<body><p>Exports</p>
<script>
window.KIVOAlerts = {};
// Reports may reach the server out of order (one request each): each carries its rank.
var alertsSeen = 0;
['info', 'success', 'error'].forEach(function (kind) {
  window.KIVOAlerts[kind] = function (text) {
    fetch('/__rapport__/alerte?' + encodeURIComponent(JSON.stringify([kind, text, alertsSeen++])));
  };
});
window.blobAddress = function (text) {
  return URL.createObjectURL(new Blob([text], {type: 'application/octet-stream'}));
};
window.telecharger = function (href, name, detached) {
  var link = document.createElement('a');
  link.href = href;
  if (name !== null) { link.download = name; }
  if (!detached) { document.body.appendChild(link); }
  link.click();
};
fetch('/__rapport__/pret');
</script>
</body></html>
"""

# path -> (headers, body, seconds between its 10 parts)
FILES = {
    "/exports/rapport": ({"Content-Type": "application/pdf",
                          "Content-Disposition": 'attachment; filename="Rapport annuel.pdf"'}, b"%PDF-rapport", 0),
    "/duziza/app/vuvedud/fichier.bin": ({"Content-Type": "application/octet-stream"}, b"contenu binaire", 0),
    "/duziza/app/vuvedud/horsligne/sw.js": ({"Content-Type": "text/javascript"}, SERVICE_WORKER, 0),
    "/duziza/app/vuvedud/lent/x.bin": ({"Content-Type": "application/octet-stream",
                                        "Content-Disposition": 'attachment; filename="x.bin"'},
                                       b"x" * 100000, 0.15),
    "/duziza/app/vuvedud/lent/long.bin": ({"Content-Type": "application/octet-stream"}, b"L" * 200000, 0.4),
}

CUT_ONCE = threading.Event()

# Files answered two at a time: the first request waits for the second, so that both answers
# arrive together.
PAIRED = {"/duziza/app/vuvedud/lent/x.bin": threading.Barrier(2)}


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_certificates(folder):
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", f"{folder}/ca.key", "-out", f"{folder}/ca.pem", "-days", "2",
            "-subj", "/CN=KIVO test platform authority",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    with open(f"{folder}/server.ext", "w") as ext:
        ext.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                  "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1\n")
    openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", f"{folder}/server.key", "-out", f"{folder}/server.csr", "-subj", "/CN=127.0.0.1")
    openssl("x509", "-req", "-in", f"{folder}/server.csr", "-CA", f"{folder}/ca.pem",
            "-CAkey", f"{folder}/ca.key", "-CAcreateserial", "-days", "2",
            "-out", f"{folder}/server.pem", "-extfile", f"{folder}/server.ext")


def main():
    folder = sys.argv[1]
    make_certificates(folder)
    log_lock = threading.Lock()
    log_path = os.path.join(folder, "requests.log")

    def make_handler(prefix, pages, redirects=None):
        redirects = redirects or {}
        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def answer(self, status, body=b"", content_type="text/html; charset=utf-8"):
                self.send_response(status)
                if body:
                    self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(body)

            def send_file(self, headers, body, pause):
                self.send_response(200)
                for name, value in headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                part = len(body) // 10 if pause else len(body)
                try:
                    for start in range(0, len(body), part):
                        self.wfile.write(body[start:start + part])
                        self.wfile.flush()
                        time.sleep(pause)
                except OSError:
                    pass

            def note(self, line):
                with log_lock, open(log_path, "a", encoding="utf-8") as log:
                    log.write(prefix + line + "\n")

            def do_POST(self):
                self.note("POST " + self.path)
                self.rfile.read(int(self.headers.get("Content-Length", "0")))
                if not prefix and self.path.startswith("/__lent__/"):
                    query = dict(pair.partition("=")[::2] for pair in self.path.partition("?")[2].split("&"))
                    time.sleep(int(query.get("delai") or 2))
                    self.answer(200, b"enregistre", "text/plain")
                    return
                self.answer(200, OTHER_PAGE.encode("utf-8"))

            def do_GET(self):
                self.note(self.path)
                path = self.path.split("?", 1)[0]
                if prefix == "slow:":
                    time.sleep(5)
                    self.answer(200, OTHER_PAGE.encode("utf-8"))
                elif prefix == "proxy:":
                    self.answer(502, b"proxy", "text/plain")
                elif path in redirects:
                    self.send_response(302)
                    self.send_header("Location", redirects[path]())
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                elif not prefix and path == "/duziza/app/vuvedud/coupe/" and not CUT_ONCE.is_set():
                    # The connection ends without an answer, once.
                    CUT_ONCE.set()
                    self.close_connection = True
                elif not prefix and path in FILES:
                    if path in PAIRED:
                        try:
                            PAIRED[path].wait(timeout=10)
                        except threading.BrokenBarrierError:
                            pass
                    self.send_file(*FILES[path])
                elif path in pages:
                    self.answer(200, pages[path]().encode("utf-8"))
                elif path.startswith("/__rapport__/"):
                    self.answer(204)
                else:
                    self.answer(404, b"absent", "text/plain")

        return Handler

    def serve(handler, tls=True):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        server.daemon_threads = True
        if not tls:
            threading.Thread(target=server.serve_forever, daemon=True).start()
            return server
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(f"{folder}/server.pem", f"{folder}/server.key")
        # The handshake happens in the connection's own thread, so a client that never finishes
        # one blocks nobody else.
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        return server

    def dead_site():
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        held = []

        def accept():
            while True:
                connection, _ = listener.accept()
                held.append(connection)
                with log_lock, open(log_path, "a", encoding="utf-8") as log:
                    log.write("dead:connection\n")

        threading.Thread(target=accept, daemon=True).start()
        return listener.getsockname()[1]

    ports = {}
    other = serve(make_handler("other:", {"/cadre/": lambda: FRAMED, "/autre/": lambda: OTHER_PAGE},
                               {"/rebond/": lambda: f"https://127.0.0.1:{ports['port']}/duziza/app/vuvedud/?rebond=1"}))
    other_port = other.server_address[1]
    slow = serve(make_handler("slow:", {}))
    proxy = serve(make_handler("proxy:", {}), tls=False)
    dead_port = dead_site()

    def nav_page():
        return (NAV.replace("@OTHER@", str(other_port)).replace("@SLOW@", str(slow.server_address[1]))
                .replace("@DEAD@", str(dead_port)))

    server = serve(make_handler("", {
        "/duziza/app/vuvedud/": lambda: HOME.replace("@OTHER@", str(other_port)),
        "/duziza/vuvedud/fiche/": lambda: POPUP,
        "/duziza/app/vuvedud/exports/": lambda: EXPORTS,
        "/duziza/app/vuvedud/coupe/": lambda: BACK,
        "/duziza/app/vuvedud/horsligne/": lambda: OFFLINE,
        "/duziza/nav/": nav_page,
        "/duziza/sauve/": lambda: SAVE.replace("@OTHER@", str(other_port)),
        "/duziza/vuvedud/nouveau/": lambda: SAVE.replace("@OTHER@", str(other_port)),
        "/embed/carte/": lambda: CARTE,
    }, {"/duziza/vers-autre/": lambda: f"https://127.0.0.1:{other_port}/autre/?redirige=1"}))
    ports["port"] = server.server_address[1]
    print(json.dumps({"port": server.server_address[1], "other_port": other_port,
                      "slow_port": slow.server_address[1], "dead_port": dead_port,
                      "proxy_port": proxy.server_address[1], "ca": f"{folder}/ca.pem",
                      "cert": f"{folder}/server.pem"}), flush=True)
    sys.stdin.read()
    for each in (server, other, slow, proxy):
        each.shutdown()


if __name__ == "__main__":
    main()

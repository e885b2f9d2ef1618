// Test harness: headless Chromium with a scripted stand-in for the program behind
// window.kivoShell.invoke, installed before the page's own script runs.
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startServer } from './server.mjs';

export const ARTIFACTS = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../artifacts/launcher');

// Fixed wall-clock time of every test: 2026-10-07 10:00:00 UTC.
export const NOW = Date.UTC(2026, 9, 7, 10, 0, 0);
export const NOW_SECS = Math.floor(NOW / 1000);

export const PAGES = [
  ['home', 'Accueil et modèles'],
  ['sheet', 'Nouveau classeur (KIVO Vuvedud)'],
  ['collect', 'Collecte : classeurs à remplir'],
  ['outbox', 'Collecte : mes envois'],
  ['parcels', 'Collecte : recevoir des fiches'],
  ['shared', 'Partagés avec moi'],
];

export const MODULE_INFO = {
  name: 'KIVO Vuvedud',
  start: '/duziza/app/',
  pages: PAGES,
  open_server: 'https://kivo.sorvel.eu',
};

export const OK = (message = 'Plateforme KIVO et service de données disponibles (42 ms).') => ({
  url: '', address_ok: true, web_ok: true, backend_ok: true, latency_ms: 42, message,
});
export const DEGRADED = (message = 'Le service de données ne répond pas.') => ({
  url: '', address_ok: true, web_ok: true, backend_ok: false, latency_ms: 0, message,
});
export const DOWN = (message = 'Serveur injoignable (délai dépassé).') => ({
  url: '', address_ok: true, web_ok: false, backend_ok: false, latency_ms: 0, message,
});

export function server(url, label, extra = {}) {
  return { url, label, last_ok: NOW_SECS - 120, last_latency_ms: 38, last_opened: 0, ...extra };
}

// The stand-in for the program, run in the page before its scripts. It keeps a small registry
// like the real commands do, answers the probing commands from scripted results, records every
// call, and can hold calls until the test releases them.
function installFakeShell(config) {
  const calls = [];
  const held = [];
  const p = {
    active: config.active ?? '',
    auto_open: config.auto_open ?? true,
    servers: config.servers ?? [],
    platform_open: config.platform_open ?? false,
    // A server registered while the platform window was open.
    pending: '',
    local_available: config.local_available ?? false,
    local_open: config.local_open ?? false,
    module: config.module,
    checks: config.checks ?? [],
    checkDefault: config.checkDefault ?? null,
    probes: config.probes ?? {},
    refuse: config.refuse ?? {},
    hold: new Set(config.hold ?? []),
  };
  const violations = [];
  window.addEventListener('securitypolicyviolation', (event) => {
    violations.push(`${event.violatedDirective} ${event.blockedURI}`);
  });

  const copy = (value) => JSON.parse(JSON.stringify(value));
  const snapshot = () => copy({
    active: p.active,
    auto_open: p.auto_open,
    servers: p.servers,
    version: '0.1.0',
    os: config.os ?? 'Windows',
    platform_open: p.platform_open,
    local_available: p.local_available,
    local_open: p.local_open,
  });
  const normalize = (address) => {
    let text = String(address).trim();
    if (!text.includes('://')) text = 'https://' + text;
    const url = new URL(text);
    if (url.protocol !== 'https:') throw 'Adresse de serveur invalide.';
    return url.origin + '/';
  };
  const probe = (address) => {
    let url;
    try {
      url = normalize(address);
    } catch (_) {
      throw 'Adresse de serveur invalide.';
    }
    const result = p.probes[url] || {
      address_ok: true, web_ok: false, backend_ok: false, latency_ms: 0, message: 'Serveur injoignable.',
    };
    return { ...copy(result), url };
  };
  const handlers = {
    desktop_state: () => snapshot(),
    check_active: () => {
      if (!p.active) throw 'Aucun serveur n’est encore configuré.';
      const next = p.checks.length ? p.checks.shift() : p.checkDefault;
      if (!next) throw 'Aucune réponse de test prévue.';
      if (next.error) throw next.error;
      return { ...next, url: p.active };
    },
    probe_server: (args) => probe(args.address),
    // Like the program: while the platform window is open the active server stays as it is (the
    // registered one waits for the window to close), and the reply's last key says whether the
    // registered server is the active one.
    save_server: (args) => {
      const diagnostic = probe(args.address);
      let activated = false;
      if (diagnostic.address_ok && diagnostic.web_ok && diagnostic.backend_ok) {
        const url = diagnostic.url;
        const old = p.servers.find((s) => s.url === url);
        const label = (args.label ?? '').trim().slice(0, 60) || new URL(url).host;
        p.servers = p.servers.filter((s) => s.url !== url);
        p.servers.unshift({
          url, label, last_ok: Math.floor(Date.now() / 1000), last_latency_ms: diagnostic.latency_ms,
          last_opened: old ? old.last_opened : 0,
        });
        p.servers = p.servers.slice(0, 12);
        if (!p.platform_open || p.active === url) {
          p.active = url;
          p.pending = '';
        } else {
          p.pending = url;
        }
        activated = p.active === url;
      }
      return { diagnostic, state: snapshot(), activated };
    },
    select_server: (args) => {
      if (!p.servers.some((s) => s.url === args.url)) throw 'Serveur inconnu sur ce poste.';
      if (p.platform_open && p.active !== args.url) throw 'Fermez d’abord la fenêtre de la plateforme pour changer de serveur.';
      p.active = args.url;
      p.pending = '';
      return snapshot();
    },
    // The platform window keeps the server it shows until it closes (closePlatform below).
    remove_server: (args) => {
      p.servers = p.servers.filter((s) => s.url !== args.url);
      if (p.pending === args.url) p.pending = '';
      if (p.active === args.url && !p.platform_open) p.active = p.servers.length ? p.servers[0].url : '';
      return snapshot();
    },
    set_auto_open: (args) => {
      p.auto_open = args.enabled;
      return snapshot();
    },
    open_platform: () => {
      p.platform_open = true;
      return null;
    },
    module_info: () => {
      if (!p.module) throw 'Module indisponible.';
      return copy(p.module);
    },
    open_signup: () => null,
    open_local: () => {
      p.local_open = true;
      return null;
    },
  };
  const answer = (command, args) => {
    if (p.refuse[command]) throw p.refuse[command];
    const handler = handlers[command];
    if (!handler) throw 'Commande inconnue.';
    return handler(args);
  };
  const run = (command, args) => new Promise((resolve, reject) => {
    try {
      resolve(answer(command, args));
    } catch (error) {
      // The shell rejects with the command's sentence; an Error is what WebKit's reply carries.
      reject(config.errorsAsError && typeof error === 'string' ? new Error(error) : error);
    }
  });

  window.__kivoTest = {
    calls,
    program: p,
    // The platform window closes, as the program settles it: a waiting server becomes active, a
    // removed active server gives way to the first registered one.
    closePlatform() {
      p.platform_open = false;
      if (p.pending && p.servers.some((s) => s.url === p.pending)) p.active = p.pending;
      p.pending = '';
      if (!p.servers.some((s) => s.url === p.active)) p.active = p.servers.length ? p.servers[0].url : '';
    },
    violations,
    held: () => held.map((h) => h.command),
    release(command) {
      const index = held.findIndex((h) => h.command === command);
      if (index < 0) throw new Error('nothing held for ' + command);
      const [h] = held.splice(index, 1);
      run(h.command, h.args).then(h.resolve, h.reject);
    },
  };
  if (config.noShell) return;
  window.kivoShell = Object.freeze({
    invoke(command, args) {
      calls.push({ command, args: copy(args ?? {}) });
      if (p.hold.has(command)) {
        return new Promise((resolve, reject) => held.push({ command, args, resolve, reject }));
      }
      return run(command, args);
    },
  });
}

export class Harness {
  async start() {
    this.server = await startServer();
    this.browser = await chromium.launch({
      executablePath: process.env.KIVO_CHROMIUM || '/usr/bin/chromium',
      args: [
        '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync',
      ],
    });
  }

  async stop() {
    await this.browser?.close();
    await this.server?.close();
  }

  // Opens the launcher page with the given program configuration. The clock is installed first so
  // that every timer of the page runs on the test's time.
  async open(config = {}, options = {}) {
    const context = await this.browser.newContext({
      viewport: options.viewport ?? { width: 980, height: 680 },
      colorScheme: options.colorScheme ?? 'light',
      reducedMotion: options.reducedMotion ?? 'no-preference',
    });
    const page = await context.newPage();
    const consoleProblems = [];
    page.on('console', (message) => {
      const text = message.text();
      if (message.type() === 'error' || /Content Security Policy/i.test(text)) consoleProblems.push(text);
    });
    page.on('pageerror', (error) => consoleProblems.push('page error: ' + error.message));
    // The clock stands still at NOW; only the test moves it.
    await page.clock.install({ time: NOW - 1000 });
    await page.clock.pauseAt(NOW);
    await page.addInitScript(installFakeShell, { module: MODULE_INFO, ...config });
    await page.goto(this.server.origin + '/index.html');
    return new Launcher(page, context, consoleProblems);
  }
}

export class Launcher {
  constructor(page, context, consoleProblems) {
    this.page = page;
    this.context = context;
    this.consoleProblems = consoleProblems;
  }

  close() {
    return this.context.close();
  }

  view() {
    return this.page.evaluate(() => document.body.dataset.view);
  }

  text(selector) {
    return this.page.locator(selector).first().textContent();
  }

  message() {
    return this.text('[data-result]');
  }

  visible(selector) {
    return this.page.locator(selector).first().isVisible();
  }

  // Every call the page made, as [command, args] pairs.
  async calls() {
    return (await this.page.evaluate(() => window.__kivoTest.calls)).map((c) => [c.command, c.args]);
  }

  async commands() {
    return (await this.calls()).map(([command]) => command);
  }

  async count(command) {
    return (await this.commands()).filter((c) => c === command).length;
  }

  program(change) {
    return this.page.evaluate(change);
  }

  pushChecks(...results) {
    return this.page.evaluate((list) => window.__kivoTest.program.checks.push(...list), results);
  }

  release(command) {
    return this.page.evaluate((name) => window.__kivoTest.release(name), command);
  }

  // Lets promise callbacks and pending work of the page run without moving the clock much.
  async settle() {
    await this.page.clock.runFor(1);
    await this.page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));
    await this.page.clock.runFor(1);
  }

  async advance(ms) {
    await this.page.clock.runFor(ms);
    await this.settle();
  }

  async violations() {
    const inPage = await this.page.evaluate(() => window.__kivoTest.violations);
    return [...inPage, ...this.consoleProblems];
  }

  async screenshot(name, { fullPage = true } = {}) {
    mkdirSync(ARTIFACTS, { recursive: true });
    await this.page.screenshot({ path: path.join(ARTIFACTS, name + '.png'), fullPage, animations: 'disabled' });
  }
}

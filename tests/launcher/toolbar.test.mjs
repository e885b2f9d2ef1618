// The page script injected into platform pages (platform-toolbar.js), run as the program injects
// it: the frozen KIVODesktopShell object first, then the script, before the page's own scripts.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { chromium } from 'playwright-core';
import { SRC_DIR } from './server.mjs';

const ORIGIN = 'https://plateforme.exemple.fr';
const PREFIX = 'window.KIVODesktopShell=Object.freeze({version:"0.1.0",os:"windows",settingsRoute:"/__kivo_desktop_server_settings__"});\n';
const FIXED_STYLE = 'position:fixed;right:12px;bottom:12px;z-index:2000;border:1px solid #cbd0dd;border-radius:20px;padding:6px 12px;color:#0b2545;background:#fff;font:600 12px system-ui;text-decoration:none';

let browser;
let script;
before(async () => {
  script = await readFile(path.join(SRC_DIR, 'platform-toolbar.js'), 'utf8');
  browser = await chromium.launch({
    executablePath: process.env.KIVO_CHROMIUM || '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
});
after(() => browser?.close());

// Serves `body` as a platform page (no network: the route answers) with the script injected.
async function platformPage(body, { prefix = PREFIX } = {}) {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.route(`${ORIGIN}/**`, (route) =>
    route.fulfill({ contentType: 'text/html; charset=utf-8', body: `<!doctype html><html><body>${body}</body></html>` }));
  await page.addInitScript({ content: prefix + script });
  await page.goto(`${ORIGIN}/duziza/app/vuvedud/?kivo_app=duziza`);
  return { page, close: () => context.close() };
}

const links = (page) => page.$$eval('#kivo-desktop-server', (nodes) => nodes.map((a) => ({
  parent: a.parentElement.className || a.parentElement.tagName,
  next: a.nextElementSibling ? a.nextElementSibling.id : null,
  href: a.getAttribute('href'),
  text: a.textContent,
  style: a.getAttribute('style'),
})));

describe('platform page script', () => {
  const CASES = [
    {
      name: 'a menu panel with children: before its last element child',
      body: '<div class="kivo-app__menu-panel"><a id="profil">Profil</a><a id="quitter">Se déconnecter</a></div>',
      expected: { parent: 'kivo-app__menu-panel', next: 'quitter', style: null },
    },
    {
      name: 'an empty menu panel: its last child',
      body: '<div class="kivo-app__menu-panel">texte seul</div>',
      expected: { parent: 'kivo-app__menu-panel', next: null, style: null },
    },
    {
      name: 'no menu panel (login page): the fixed button at the bottom right',
      body: '<form><input name="login"></form>',
      expected: { parent: 'BODY', next: null, style: FIXED_STYLE },
    },
  ];
  for (const c of CASES) {
    test(c.name, async () => {
      const { page, close } = await platformPage(c.body);
      try {
        assert.deepEqual(await links(page), [{
          ...c.expected, href: '/__kivo_desktop_server_settings__', text: 'Connexion serveur…',
        }]);
      } finally {
        await close();
      }
    });
  }

  test('a page that already has the link gets no second one', async () => {
    const { page, close } = await platformPage('<a id="kivo-desktop-server" href="/x">déjà là</a>');
    try {
      assert.equal((await links(page)).length, 1);
      assert.equal((await links(page))[0].text, 'déjà là');
    } finally {
      await close();
    }
  });

  test('mounts at once when the document is already complete, once only', async () => {
    const { page, close } = await platformPage('<p>page</p>');
    try {
      await page.evaluate(() => document.getElementById('kivo-desktop-server').remove());
      await page.evaluate(script);
      assert.equal((await links(page)).length, 1);
      await page.evaluate(script);
      assert.equal((await links(page)).length, 1);
    } finally {
      await close();
    }
  });

  test('the shell object is frozen; without it the fixed route is used', async () => {
    const frozen = await platformPage('<p>page</p>');
    try {
      const after = await frozen.page.evaluate(() => {
        try { window.KIVODesktopShell.settingsRoute = '/ailleurs'; } catch (_) { /* frozen */ }
        return [Object.isFrozen(window.KIVODesktopShell), window.KIVODesktopShell.settingsRoute,
          window.KIVODesktopShell.version, window.KIVODesktopShell.os];
      });
      assert.deepEqual(after, [true, '/__kivo_desktop_server_settings__', '0.1.0', 'windows']);
    } finally {
      await frozen.close();
    }
    const bare = await platformPage('<p>page</p>', { prefix: '' });
    try {
      assert.equal((await links(bare.page))[0].href, '/__kivo_desktop_server_settings__');
    } finally {
      await bare.close();
    }
  });

  test('a settingsRoute given by the shell object is used', async () => {
    const prefix = 'window.KIVODesktopShell=Object.freeze({version:"0.1.0",os:"windows",settingsRoute:"/__autre__"});\n';
    const { page, close } = await platformPage('<p>page</p>', { prefix });
    try {
      assert.equal((await links(page))[0].href, '/__autre__');
    } finally {
      await close();
    }
  });
});

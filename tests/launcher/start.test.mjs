// What the launcher shows when it starts: outside the program, first run, automatic opening and
// its once-per-run rule, and the home view.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { DOWN, OK, server, until, useHarness } from './common.mjs';

const withPage = useHarness();
const A = 'https://kivo.exemple.fr/';
const B = 'https://b.exemple.fr:8443/';

describe('start sequence', () => {
  test('outside the program: view "first", the message, every control disabled, no command', async () => {
    await withPage({ noShell: true }, async (l) => {
      assert.equal(await l.view(), 'first');
      assert.equal(await l.message(), 'Ouvrez cet écran dans KIVO Duziza.');
      const enabled = await l.page.evaluate(() =>
        [...document.querySelectorAll('button, input')].filter((c) => !c.disabled).length);
      assert.equal(enabled, 0);
      assert.deepEqual(await l.calls(), []);
      // The functions the program calls do nothing before a state was loaded.
      await l.page.evaluate(() => {
        window.showServerSettings();
        window.refreshDesktopState();
      });
      await l.advance(500);
      assert.equal(await l.page.getAttribute('#server-settings', 'aria-hidden'), 'true');
      assert.deepEqual(await l.calls(), []);
      // Ctrl+O and the online event start nothing.
      await l.page.keyboard.press('Control+O');
      await l.page.context().setOffline(true);
      await l.page.context().setOffline(false);
      await l.settle();
      assert.deepEqual(await l.calls(), []);
    });
  });

  test('no server registered: view "first", address field focused after 50 ms, nothing opened', async () => {
    await withPage({ servers: [], active: '', auto_open: true }, async (l) => {
      assert.equal(await l.view(), 'first');
      const focused = () => document.activeElement && document.activeElement.matches('[data-first-address]');
      assert.equal(await l.page.evaluate(focused), false);
      await l.advance(60);
      assert.equal(await l.page.evaluate(focused), true);
      assert.equal(await l.count('open_platform'), 0);
      assert.equal(await l.count('check_active'), 0);
      assert.equal(await l.page.evaluate(() => sessionStorage.getItem('kivo-duziza-desktop-auto')), null);
    });
  });

  test('a refused desktop_state: view "first" and the refusal on the message line', async () => {
    await withPage({ refuse: { desktop_state: 'Réglages indisponibles.' } }, async (l) => {
      assert.equal(await l.view(), 'first');
      assert.equal(await l.message(), 'Réglages indisponibles.');
    });
  });

  test('refusals that arrive as Error objects are shown by their message', async () => {
    await withPage({ refuse: { desktop_state: 'Réglages indisponibles.' }, errorsAsError: true }, async (l) => {
      assert.equal(await l.message(), 'Réglages indisponibles.');
    });
  });

  const VERSION_CASES = [
    { os: 'Windows', hint: 'Ctrl+O', version: 'v0.1.0 · Windows' },
    { os: 'Linux', hint: 'Ctrl+O', version: 'v0.1.0 · Linux' },
    { os: 'macOS', hint: '⌘O', version: 'v0.1.0 · macOS' },
  ];
  for (const c of VERSION_CASES) {
    test(`version text and open key hint on ${c.os}`, async () => {
      await withPage({ os: c.os, active: A, servers: [server(A, 'Siège')], auto_open: false, checkDefault: OK() }, async (l) => {
        assert.equal(await l.text('[data-version]'), c.version);
        assert.equal(await l.text('[data-open] kbd'), c.hint);
      });
    });
  }
});

describe('automatic opening', () => {
  test('splash with the label, a successful check, then the platform opens with the automatic message', async () => {
    await withPage({ active: A, servers: [server(A, 'Ministère — production')], hold: ['check_active'] }, async (l) => {
      assert.equal(await l.view(), 'splash');
      assert.equal(await l.text('[data-splash-host]'), 'Ministère — production');
      assert.equal(await l.text('[data-splash-step]'), 'Vérification du Web et du Backend');
      await l.program(() => window.__kivoTest.program.checks.push({
        address_ok: true, web_ok: true, backend_ok: true, latency_ms: 40, message: 'Disponible.',
      }));
      await l.release('check_active');
      await until(l, () => window.__kivoTest.calls.some((c) => c.command === 'open_platform'));
      await l.settle();
      const calls = await l.calls();
      assert.deepEqual(calls.find(([c]) => c === 'open_platform'), ['open_platform', { target: 'home' }]);
      assert.equal(await l.message(),
        'KIVO Duziza ouvert automatiquement. Cette fenêtre reste disponible pour changer de serveur.');
      // The window is hidden by the program now; the page stays on the splash.
      assert.equal(await l.view(), 'splash');
      assert.equal(await l.page.evaluate(() => sessionStorage.getItem('kivo-duziza-desktop-auto')), '1');
    });
  });

  test('the splash names the host when the active server has no label', async () => {
    await withPage({ active: B, servers: [server(B, '')], hold: ['check_active'] }, async (l) => {
      assert.equal(await l.text('[data-splash-host]'), 'b.exemple.fr:8443');
    });
  });

  test('runs once per run: a reload within the run shows home and checks without opening', async () => {
    await withPage({ active: A, servers: [server(A, 'Siège')], checkDefault: OK() }, async (l) => {
      await until(l, () => window.__kivoTest.calls.some((c) => c.command === 'open_platform'));
      await l.page.reload();
      await until(l, () => document.body.dataset.view === 'home');
      await until(l, () => document.querySelector('.kd-status').dataset.status === 'ok');
      assert.equal(await l.count('check_active'), 1);
      assert.equal(await l.count('open_platform'), 0);
    });
  });

  test('session storage that fails counts as not yet tried', async () => {
    const config = { active: A, servers: [server(A, 'Siège')], checkDefault: OK() };
    await withPage(config, async (l) => {
      await l.page.addInitScript(() => {
        Object.defineProperty(window, 'sessionStorage', { get() { throw new Error('refusé'); } });
      });
      await l.page.reload();
      await until(l, () => window.__kivoTest.calls.some((c) => c.command === 'open_platform'));
    });
  });

  const BLOCKED = [
    { name: 'automatic opening off', program: { auto_open: false } },
    { name: 'platform window already open', program: { platform_open: true } },
    { name: 'local window already open', program: { local_open: true } },
  ];
  for (const c of BLOCKED) {
    test(`no automatic opening when ${c.name}: home view and a check`, async () => {
      await withPage({ active: A, servers: [server(A, 'Siège')], checkDefault: OK(), ...c.program }, async (l) => {
        assert.equal(await l.view(), 'home');
        await until(l, () => document.querySelector('.kd-status').dataset.status === 'ok');
        assert.equal(await l.count('open_platform'), 0);
        assert.equal(await l.count('check_active'), 1);
      });
    });
  }

  test('"Rester sur cet écran" cancels the pending opening for good', async () => {
    await withPage({ active: A, servers: [server(A, 'Siège')], checkDefault: DOWN(), hold: ['check_active'] }, async (l) => {
      assert.equal(await l.view(), 'splash');
      await l.page.click('[data-cancel-auto]');
      await l.settle();
      assert.equal(await l.view(), 'home');
      await l.program(() => window.__kivoTest.program.hold.clear());
      await l.release('check_active');
      await l.release('check_active');
      await l.settle();
      await l.program(() => window.__kivoTest.program.checks.push(
        { address_ok: true, web_ok: true, backend_ok: true, latency_ms: 5, message: 'ok' }));
      // The two overlapping failures scheduled one retry, 15 s later.
      await l.advance(15000);
      await until(l, () => document.querySelector('.kd-status').dataset.status === 'ok');
      assert.equal(await l.count('open_platform'), 0);
    });
  });

  test('"Rester sur cet écran" also prevents the offline opening', async () => {
    const servers = [server(A, 'Siège', { last_opened: 1_700_000_000 })];
    await withPage({ active: A, servers, checkDefault: DOWN(), hold: ['check_active'] }, async (l) => {
      await l.page.click('[data-cancel-auto]');
      await l.program(() => window.__kivoTest.program.hold.clear());
      await l.release('check_active');
      await l.release('check_active');
      await l.settle();
      await l.settle();
      assert.equal(await l.view(), 'home');
      assert.equal(await l.count('open_platform'), 0);
    });
  });

  test('refreshDesktopState after an automatic opening leaves the splash', async () => {
    await withPage({ active: A, servers: [server(A, 'Siège')], checkDefault: OK() }, async (l) => {
      await until(l, () => window.__kivoTest.calls.some((c) => c.command === 'open_platform'));
      assert.equal(await l.view(), 'splash');
      await l.page.evaluate(() => window.refreshDesktopState());
      await until(l, () => document.body.dataset.view === 'home');
      assert.equal(await l.text('[data-open] span'), 'Revenir à la plateforme');
      // With every server gone meanwhile, the refresh leads to the first-run view.
      await l.program(() => { window.__kivoTest.program.servers = []; window.__kivoTest.program.active = ''; });
      await l.page.evaluate(() => window.refreshDesktopState());
      await until(l, () => document.body.dataset.view === 'first');
    });
  });

  test('a refused refresh writes its refusal', async () => {
    await withPage({ active: A, servers: [server(A, 'Siège')], auto_open: false, checkDefault: OK() }, async (l) => {
      await l.program(() => { window.__kivoTest.program.refuse.desktop_state = 'Réglages indisponibles.'; });
      await l.page.evaluate(() => window.refreshDesktopState());
      await until(l, () => document.querySelector('[data-result]').textContent === 'Réglages indisponibles.');
    });
  });
});

describe('home view', () => {
  test('the active server card: label, address, last success, initials, switch, open button', async () => {
    const servers = [server(B, 'Autre'), server(A, 'Ministère — production', { last_ok: 0 })];
    await withPage({ active: A, servers, auto_open: false, checkDefault: OK() }, async (l) => {
      assert.equal(await l.text('[data-active-label]'), 'Ministère — production');
      assert.equal(await l.text('[data-active-initials]'), 'MP');
      assert.equal(await l.text('[data-open] span'), 'Ouvrir la plateforme');
      assert.equal(await l.page.isChecked('[data-auto-open]'), false);
      // The successful check reloads the state; the stamp of the fake is unchanged: never reached.
      assert.equal(await l.text('[data-active-host]'), A + ' · connexion jamais vérifiée');
    });
  });

  const AGO = [
    { elapsed: 0, text: 'à l’instant' },
    { elapsed: 59, text: 'à l’instant' },
    { elapsed: 60, text: 'il y a 1 min' },
    { elapsed: 89, text: 'il y a 1 min' },
    { elapsed: 90, text: 'il y a 2 min' },
    { elapsed: 3599, text: 'il y a 60 min' },
    { elapsed: 3600, text: 'il y a 1 h' },
    { elapsed: 86399, text: 'il y a 24 h' },
    { elapsed: 86400, text: '6 oct. 2026' },
    { elapsed: -500, text: 'à l’instant' },
  ];
  test('times since the last success, table of cases', async () => {
    const servers = AGO.map((c, i) => server(`https://s${i}.exemple.fr/`, `S${i}`, { last_ok: 1_791_367_200 - c.elapsed }));
    await withPage({ active: servers[0].url, servers, auto_open: false, checkDefault: DOWN() }, async (l) => {
      await l.page.evaluate(() => window.showServerSettings());
      await l.advance(50);
      const lines = await l.page.$$eval('.kd-srv small:nth-of-type(2)', (nodes) => nodes.map((n) => n.textContent));
      AGO.forEach((c, i) => {
        const expected = i === 0 ? 'Actif · vérifié ' + c.text : 'Vérifié ' + c.text + ' · 38 ms';
        assert.equal(lines[i], expected, `elapsed ${c.elapsed}`);
      });
    });
  });

  // An address has no initials: servers listed under their address get the neutral mark.
  const INITIALS = [
    ['https://127.0.0.1:8444/', '127.0.0.1:8444', 'K'],
    ['https://i1.exemple.fr/', 'Ministère — production', 'MP'],
    ['https://i2.exemple.fr/', '', 'K'],
    ['https://i3.exemple.fr/', 'i3.exemple.fr', 'K'],
    ['https://[::1]:8444/', '[::1]:8444', 'K'],
    ['https://i5.exemple.fr/', '---', 'K'],
    ['https://i6.exemple.fr/', 'siège', 'S'],
    ['https://i7.exemple.fr/', 'école   normale supérieure', 'ÉN'],
    ['https://i8.exemple.fr/', '3e région', '3R'],
  ];
  test('initials of labels, table of cases', async () => {
    const servers = INITIALS.map(([url, label]) => server(url, label));
    await withPage({ active: servers[0].url, servers, auto_open: false, checkDefault: DOWN() }, async (l) => {
      assert.equal(await l.text('[data-active-initials]'), 'K');
      await l.page.evaluate(() => window.showServerSettings());
      await l.advance(50);
      const avatars = await l.page.$$eval('.kd-srv__avatar', (nodes) => nodes.map((n) => n.textContent));
      assert.deepEqual(avatars, INITIALS.map(([, , initials]) => initials));
    });
  });
});

// The check of the active server: status box, retries of 15, 30, 60, 60… seconds with their
// countdown, the offline fallback, the network pill and the network's return.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { DEGRADED, DOWN, OK, server, until, useHarness } from './common.mjs';

const withPage = useHarness();
const A = 'https://kivo.exemple.fr/';
const status = (l) => l.page.evaluate(() => document.querySelector('.kd-status').dataset.status);

describe('status of the active server', () => {
  const CASES = [
    { name: 'available', result: OK('Tout répond (12 ms).'), kind: 'ok', title: 'Serveur disponible', hint: false },
    { name: 'data service down', result: DEGRADED('Le Backend ne répond pas.'), kind: 'degraded', title: 'Service de données indisponible', hint: true },
    { name: 'unreachable', result: DOWN('Délai dépassé.'), kind: 'down', title: 'Serveur injoignable', hint: true },
    // The probe's own sentence begins with the title: the detail does not say it twice.
    {
      name: 'refused connection', result: DOWN('Serveur injoignable. Vérifiez l’adresse et votre connexion Internet.'),
      kind: 'down', title: 'Serveur injoignable', detail: 'Vérifiez l’adresse et votre connexion Internet.', hint: true,
    },
    { name: 'check refused', result: { error: 'Aucun serveur n’est encore configuré.' }, kind: 'down', title: 'Vérification impossible', hint: true },
  ];
  for (const c of CASES) {
    test(`${c.name}: status "${c.kind}", title and detail`, async () => {
      await withPage({ active: A, servers: [server(A, 'Siège')], auto_open: false, checks: [c.result], checkDefault: DOWN() }, async (l) => {
        await until(l, () => document.querySelector('.kd-status').dataset.status !== 'checking');
        assert.equal(await status(l), c.kind);
        assert.equal(await l.text('[data-status-title]'), c.title);
        assert.equal(await l.text('[data-status-detail]'), c.detail ?? (c.result.error || c.result.message));
        assert.equal(await l.visible('[data-offline-hint]'), c.hint);
        assert.equal(await l.visible('[data-recheck]'), c.kind !== 'ok');
      });
    });
  }

  test('while checking: the status names the host and no hint is shown', async () => {
    await withPage({ active: 'https://kivo.exemple.fr:8443/', servers: [server('https://kivo.exemple.fr:8443/', 'Siège')], auto_open: false, hold: ['check_active'] }, async (l) => {
      assert.equal(await status(l), 'checking');
      assert.equal(await l.text('[data-status-title]'), 'Vérification de la connexion…');
      assert.equal(await l.text('[data-status-detail]'), 'kivo.exemple.fr:8443');
      assert.equal(await l.visible('[data-offline-hint]'), false);
    });
  });

  test('a refused check is not retried by itself; "Réessayer" checks again', async () => {
    await withPage({ active: A, servers: [server(A, 'Siège')], auto_open: false, checks: [{ error: 'Réglages indisponibles.' }], checkDefault: OK() }, async (l) => {
      await until(l, () => document.querySelector('.kd-status').dataset.status === 'down');
      // The hint promises no automatic retry, since none is pending.
      assert.equal(await l.visible('[data-retry-line]'), false);
      await l.advance(300_000);
      assert.equal(await l.count('check_active'), 1);
      await l.page.click('[data-recheck]');
      await until(l, () => document.querySelector('.kd-status').dataset.status === 'ok');
      assert.equal(await l.count('check_active'), 2);
    });
  });
});

test('a refused state after a successful check keeps the last state and shows the refusal', async () => {
  await withPage({ active: A, servers: [server(A, 'Siège')], auto_open: false, checkDefault: OK(), hold: ['check_active'] }, async (l) => {
    await l.program(() => { window.__kivoTest.program.refuse.desktop_state = 'Réglages indisponibles.'; });
    await l.release('check_active');
    await until(l, () => document.querySelector('.kd-status').dataset.status === 'ok');
    await l.settle();
    assert.equal(await l.message(), 'Réglages indisponibles.');
    assert.equal(await l.text('[data-active-label]'), 'Siège');
  });
});

describe('retries', () => {
  test('15, 30, 60, 60 seconds with the countdown, then the platform opens on the first success', async () => {
    await withPage({ active: A, servers: [server(A, 'Siège')], checkDefault: DOWN() }, async (l) => {
      await until(l, () => document.body.dataset.view === 'home');
      assert.equal(await l.count('check_active'), 1);
      assert.equal(await l.text('[data-retry-in]'), 'dans 15 s');
      assert.equal(await l.visible('[data-retry-line]'), true);
      await l.advance(1000);
      assert.equal(await l.text('[data-retry-in]'), 'dans 14 s');
      await l.advance(13000);
      assert.equal(await l.text('[data-retry-in]'), 'dans 1 s');
      assert.equal(await l.count('check_active'), 1);

      let checks = 1;
      for (const delay of [15, 30, 60, 60]) {
        if (delay !== 15) {
          assert.equal(await l.text('[data-retry-in]'), `dans ${delay} s`);
          await l.advance(delay * 1000 - 1000);
          assert.equal(await l.count('check_active'), checks, `no check before ${delay} s`);
        }
        await l.advance(1000);
        checks += 1;
        assert.equal(await l.count('check_active'), checks, `check after ${delay} s`);
      }
      assert.equal(await l.text('[data-retry-in]'), 'dans 60 s');
      assert.equal(await l.count('open_platform'), 0);

      await l.pushChecks(OK());
      await l.advance(60000);
      await until(l, () => window.__kivoTest.calls.some((c) => c.command === 'open_platform'));
      assert.equal(await status(l), 'ok');
      assert.equal(await l.message(),
        'KIVO Duziza ouvert automatiquement. Cette fenêtre reste disponible pour changer de serveur.');
      // The successful check reset the delay and stopped the cycle.
      await l.advance(600_000);
      assert.equal(await l.count('check_active'), checks + 1);
    });
  });

  test('two overlapping checks that fail advance the schedule once: the next retry comes after 15 s', async () => {
    await withPage({ active: A, servers: [server(A, 'Siège')], auto_open: false, checkDefault: DOWN(), hold: ['check_active'] }, async (l) => {
      await l.page.click('[data-recheck]');
      await l.settle();
      assert.equal(await l.count('check_active'), 2);
      await l.program(() => window.__kivoTest.program.hold.clear());
      await l.release('check_active');
      await l.release('check_active');
      await until(l, () => document.querySelector('.kd-status').dataset.status === 'down');
      await l.settle();
      assert.equal(await l.text('[data-retry-in]'), 'dans 15 s');
      await l.advance(15000);
      assert.equal(await l.count('check_active'), 3);
      // The schedule then goes on as after a single failure.
      assert.equal(await l.text('[data-retry-in]'), 'dans 30 s');
    });
  });

  test('a success that overlaps a failure ends the cycle: no retry stays pending', async () => {
    await withPage({ active: A, servers: [server(A, 'Siège')], auto_open: false, checks: [DOWN(), OK()], hold: ['check_active'] }, async (l) => {
      await l.page.click('[data-recheck]');
      await l.settle();
      await l.program(() => window.__kivoTest.program.hold.clear());
      await l.release('check_active');
      await l.release('check_active');
      await until(l, () => document.querySelector('.kd-status').dataset.status === 'ok');
      await l.advance(120_000);
      assert.equal(await l.count('check_active'), 2);
      assert.equal(await status(l), 'ok');
    });
  });

  test('"Réessayer" resets the delay to 15 s', async () => {
    await withPage({ active: A, servers: [server(A, 'Siège')], auto_open: false, checkDefault: DOWN() }, async (l) => {
      await l.advance(15000);
      await l.settle();
      assert.equal(await l.text('[data-retry-in]'), 'dans 30 s');
      await l.page.click('[data-recheck]');
      await l.settle();
      assert.equal(await l.count('check_active'), 3);
      assert.equal(await l.text('[data-retry-in]'), 'dans 15 s');
    });
  });

  test('a degraded server keeps being retried', async () => {
    await withPage({ active: A, servers: [server(A, 'Siège')], auto_open: false, checkDefault: DEGRADED() }, async (l) => {
      await l.advance(15000);
      await l.advance(30000);
      assert.equal(await l.count('check_active'), 3);
      assert.equal(await status(l), 'degraded');
    });
  });

  test('the network: pill, offline title, and a check at once on its return', async () => {
    await withPage({ active: A, servers: [server(A, 'Siège')], auto_open: false, checkDefault: DOWN() }, async (l) => {
      assert.equal(await l.text('[data-net] span'), 'Réseau disponible');
      assert.equal(await l.page.evaluate(() => document.querySelector('[data-net]').classList.contains('is-offline')), false);
      await l.advance(15000); // second failure: the next retry waits 30 s
      await l.context.setOffline(true);
      await l.settle();
      assert.equal(await l.text('[data-net] span'), 'Hors connexion');
      assert.equal(await l.page.evaluate(() => document.querySelector('[data-net]').classList.contains('is-offline')), true);
      await l.page.click('[data-recheck]');
      await l.settle();
      assert.equal(await l.text('[data-status-title]'), 'Ce PC est hors connexion');
      const before = await l.count('check_active');
      await l.context.setOffline(false);
      await l.settle();
      assert.equal(await l.text('[data-net] span'), 'Réseau disponible');
      assert.equal(await l.count('check_active'), before + 1);
      assert.equal(await l.text('[data-retry-in]'), 'dans 15 s');
    });
  });

  test('the network\'s return outside the home view starts no check', async () => {
    await withPage({ servers: [], active: '' }, async (l) => {
      await l.context.setOffline(true);
      await l.context.setOffline(false);
      await l.settle();
      assert.equal(await l.count('check_active'), 0);
    });
  });
});

describe('offline fallback', () => {
  const OPENED = [server(A, 'Siège', { last_opened: 1_790_000_000 })];

  test('unreachable at start after an earlier opening: the platform opens at once, offline', async () => {
    await withPage({ active: A, servers: OPENED, checkDefault: DOWN() }, async (l) => {
      await until(l, () => window.__kivoTest.calls.some((c) => c.command === 'open_platform'));
      await l.settle();
      assert.equal(await l.view(), 'home');
      assert.equal(await l.message(),
        'Serveur injoignable : KIVO Duziza est ouvert hors connexion. Vos documents seront synchronisés à son retour.');
      assert.equal(await l.visible('[data-open-offline]'), true);
      assert.equal(await l.visible('[data-offline-never]'), false);
      // Later successful checks do not open it a second time.
      await l.pushChecks(OK());
      await l.advance(15000);
      await until(l, () => document.querySelector('.kd-status').dataset.status === 'ok');
      assert.equal(await l.count('open_platform'), 1);
    });
  });

  test('never opened before: no offline opening, the note instead of the button', async () => {
    await withPage({ active: A, servers: [server(A, 'Siège')], checkDefault: DOWN() }, async (l) => {
      await until(l, () => document.body.dataset.view === 'home');
      assert.equal(await l.count('open_platform'), 0);
      assert.equal(await l.visible('[data-open-offline]'), false);
      assert.equal(await l.visible('[data-offline-never]'), true);
      assert.equal(await l.message(), '');
    });
  });

  test('a refused offline opening keeps its refusal on the message line', async () => {
    await withPage({ active: A, servers: OPENED, checkDefault: DOWN(), refuse: { open_platform: 'Fenêtre indisponible.' } }, async (l) => {
      await until(l, () => window.__kivoTest.calls.some((c) => c.command === 'open_platform'));
      await l.settle();
      assert.equal(await l.view(), 'home');
      assert.equal(await l.message(), 'Fenêtre indisponible.');
    });
  });

  test('"Travailler hors connexion" opens the platform, not as an automatic opening', async () => {
    await withPage({ active: A, servers: OPENED, auto_open: false, checkDefault: DOWN() }, async (l) => {
      await until(l, () => document.querySelector('.kd-status').dataset.status === 'down');
      await l.page.click('[data-open-offline]');
      await l.settle();
      assert.deepEqual((await l.calls()).filter(([c]) => c === 'open_platform'), [['open_platform', { target: 'home' }]]);
      assert.equal(await l.message(), '');
    });
  });
});

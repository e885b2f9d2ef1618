// The server drawer: opening and closing, the server list and its actions, and the forms with
// their diagnostic lists.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { DEGRADED, DOWN, OK, server, until, useHarness } from './common.mjs';

const withPage = useHarness();
const A = 'https://kivo.exemple.fr/';
const B = 'https://b.exemple.fr:8443/';
const C = 'https://c.exemple.fr/';

const base = (extra = {}) => ({
  active: A,
  servers: [server(A, 'Ministère — production'), server(B, '', { last_latency_ms: 0 }), server(C, 'Campus', { last_ok: 0 })],
  auto_open: false,
  checkDefault: OK(),
  ...extra,
});

const drawerState = (l) => l.page.evaluate(() => {
  const drawer = document.querySelector('#server-settings');
  return {
    open: drawer.classList.contains('is-open'),
    ariaHidden: drawer.getAttribute('aria-hidden'),
    expanded: document.querySelector('[data-settings-toggle]').getAttribute('aria-expanded'),
    backdrop: !document.querySelector('.kd-backdrop').hidden,
    visible: getComputedStyle(drawer).visibility,
  };
});

async function openDrawer(l) {
  await l.page.click('[data-settings-toggle]');
  await l.advance(300);
}

describe('drawer', () => {
  test('opens: backdrop, is-open on the next frame, aria states, address field focused after 120 ms', async () => {
    await withPage(base(), async (l) => {
      await l.page.click('[data-settings-toggle]');
      const first = await drawerState(l);
      assert.equal(first.open, false);
      assert.equal(first.backdrop, true);
      assert.equal(first.ariaHidden, 'false');
      assert.equal(first.expanded, 'true');
      await l.advance(20);
      assert.equal((await drawerState(l)).open, true);
      const focused = () => document.activeElement === document.querySelector('[data-server]');
      assert.equal(await l.page.evaluate(focused), false);
      await l.advance(110);
      assert.equal(await l.page.evaluate(focused), true);
    });
  });

  const CLOSERS = [
    // The backdrop covers the toggle while the drawer is open; the keyboard still reaches it.
    { name: 'the toggle', close: (l) => l.page.locator('[data-settings-toggle]').dispatchEvent('click') },
    { name: 'the ✕ button', close: (l) => l.page.click('.kd-drawer [data-drawer-close]') },
    { name: 'the backdrop', close: (l) => l.page.mouse.click(40, 300) },
    { name: 'Escape', close: (l) => l.page.keyboard.press('Escape') },
  ];
  for (const c of CLOSERS) {
    test(`closes with ${c.name}; the backdrop goes after 220 ms`, async () => {
      await withPage(base(), async (l) => {
        await openDrawer(l);
        await c.close(l);
        await l.settle();
        const closing = await drawerState(l);
        assert.deepEqual([closing.open, closing.ariaHidden, closing.expanded, closing.backdrop], [false, 'true', 'false', true]);
        await l.advance(220);
        assert.equal((await drawerState(l)).backdrop, false);
      });
    });
  }

  test('closed, the drawer is invisible and Escape does nothing', async () => {
    await withPage(base(), async (l) => {
      await l.page.keyboard.press('Escape');
      await l.advance(300);
      const s = await drawerState(l);
      assert.equal(s.visible, 'hidden');
      assert.equal(s.backdrop, false);
      assert.equal(await l.view(), 'home');
    });
  });

  test('reopened within 220 ms of closing, the backdrop stays', async () => {
    await withPage(base(), async (l) => {
      await openDrawer(l);
      await l.page.keyboard.press('Escape');
      await l.advance(100);
      await l.page.evaluate(() => window.showServerSettings());
      await l.advance(300);
      const s = await drawerState(l);
      assert.equal(s.open, true);
      assert.equal(s.backdrop, true);
    });
  });

  test('showServerSettings opens the drawer once a state is loaded', async () => {
    await withPage(base(), async (l) => {
      await l.page.evaluate(() => window.showServerSettings());
      await l.advance(50);
      assert.equal((await drawerState(l)).open, true);
    });
  });

  // The program shows the launcher with the drawer from its menu after the platform window was
  // opened for the active server: the page's copy of the state predates that window.
  test('showServerSettings reads the state first: "Utiliser" then knows the platform window is open', async () => {
    await withPage(base(), async (l) => {
      assert.equal(await l.text('[data-open] span'), 'Ouvrir la plateforme');
      await l.program(() => { window.__kivoTest.program.platform_open = true; });
      const before = await l.count('desktop_state');
      await l.page.evaluate(() => window.showServerSettings());
      await l.advance(300);
      assert.equal((await drawerState(l)).open, true);
      assert.equal(await l.count('desktop_state'), before + 1);
      assert.equal(await l.text('[data-open] span'), 'Revenir à la plateforme');
      await l.page.locator('.kd-srv').nth(1).getByText('Utiliser').click();
      await l.settle();
      assert.equal(await l.message(), 'Fermez d’abord la fenêtre de la plateforme pour changer de serveur.');
      assert.equal(await l.count('select_server'), 0);
    });
  });

  test('showServerSettings with a refused state still opens the drawer and says why', async () => {
    await withPage(base(), async (l) => {
      await l.program(() => { window.__kivoTest.program.refuse.desktop_state = 'Réglages indisponibles.'; });
      await l.page.evaluate(() => window.showServerSettings());
      await l.advance(300);
      assert.equal((await drawerState(l)).open, true);
      assert.equal(await l.text('[data-drawer-result]'), 'Réglages indisponibles.');
    });
  });

  const FOCUS_CASES = [
    { name: 'the toggle, closed by Escape', opener: '[data-settings-toggle]', close: (l) => l.page.keyboard.press('Escape') },
    { name: 'the toggle, closed by ✕', opener: '[data-settings-toggle]', close: (l) => l.page.click('.kd-drawer [data-drawer-close]') },
    { name: 'the program, from the open button, closed by the backdrop', opener: '[data-open]', byProgram: true, close: (l) => l.page.mouse.click(40, 300) },
  ];
  for (const c of FOCUS_CASES) {
    test(`opened from ${c.name}: the focus goes back to the opener`, async () => {
      await withPage(base(), async (l) => {
        if (c.byProgram) {
          await l.page.focus(c.opener);
          await l.page.evaluate(() => window.showServerSettings());
        } else {
          await l.page.click(c.opener);
        }
        await l.advance(300);
        assert.equal(await l.page.evaluate(() => document.activeElement.matches('[data-server]')), true);
        await c.close(l);
        await l.advance(300);
        assert.equal(await l.page.evaluate((s) => document.activeElement === document.querySelector(s), c.opener), true);
      });
    });
  }

  test('opened with nothing focused: the focus goes to the toggle', async () => {
    await withPage(base(), async (l) => {
      await l.page.evaluate(() => window.showServerSettings());
      await l.advance(300);
      await l.page.keyboard.press('Escape');
      await l.advance(300);
      assert.equal(await l.page.evaluate(() => document.activeElement.matches('[data-settings-toggle]')), true);
    });
  });
});

describe('server list', () => {
  test('rows in registry order with names, addresses, state lines and actions', async () => {
    await withPage(base(), async (l) => {
      await openDrawer(l);
      const rows = await l.page.$$eval('.kd-srv', (nodes) => nodes.map((row) => ({
        active: row.classList.contains('is-active'),
        avatar: row.querySelector('.kd-srv__avatar').textContent,
        texts: [...row.querySelectorAll('strong, small')].map((n) => n.textContent),
        buttons: [...row.querySelectorAll('.kd-srv__actions button')].map((b) => [b.textContent, b.title, b.getAttribute('aria-label')]),
      })));
      assert.deepEqual(rows, [
        {
          active: true, avatar: 'MP', texts: ['Ministère — production', A, 'Actif · vérifié il y a 2 min'],
          buttons: [['✎', 'Modifier', 'Modifier Ministère — production'], ['🗑', 'Retirer', 'Retirer Ministère — production']],
        },
        {
          active: false, avatar: 'K', texts: ['b.exemple.fr:8443', B, 'Vérifié il y a 2 min'],
          buttons: [['Utiliser', '', null], ['✎', 'Modifier', 'Modifier b.exemple.fr:8443'], ['🗑', 'Retirer', 'Retirer b.exemple.fr:8443']],
        },
        {
          active: false, avatar: 'C', texts: ['Campus', C, 'Jamais vérifié'],
          buttons: [['Utiliser', '', null], ['✎', 'Modifier', 'Modifier Campus'], ['🗑', 'Retirer', 'Retirer Campus']],
        },
      ]);
    });
  });

  test('labels and addresses are shown as text, never as markup', async () => {
    const evil = '<img src=x data-injected>Évil';
    await withPage({ ...base(), servers: [server(A, evil)] }, async (l) => {
      await openDrawer(l);
      assert.equal(await l.text('.kd-srv strong'), evil);
      assert.equal(await l.text('[data-active-label]'), evil);
      assert.equal(await l.page.locator('[data-injected]').count(), 0);
    });
  });

  test('"Utiliser" selects the server, redraws the list and checks it', async () => {
    await withPage(base(), async (l) => {
      await openDrawer(l);
      await l.page.locator('.kd-srv').nth(2).getByText('Utiliser').click();
      await until(l, () => document.querySelector('[data-active-label]').textContent === 'Campus');
      assert.deepEqual((await l.calls()).find(([c]) => c === 'select_server'), ['select_server', { url: C }]);
      assert.equal(await l.page.locator('.kd-srv.is-active strong').textContent(), 'Campus');
      assert.equal(await l.count('check_active'), 2);
    });
  });

  test('"Utiliser" while the platform window is open only asks to close it first', async () => {
    await withPage(base({ platform_open: true }), async (l) => {
      await openDrawer(l);
      await l.page.locator('.kd-srv').nth(1).getByText('Utiliser').click();
      await l.settle();
      assert.equal(await l.message(), 'Fermez d’abord la fenêtre de la plateforme pour changer de serveur.');
      assert.equal(await l.count('select_server'), 0);
      assert.equal(await l.page.locator('.kd-srv.is-active strong').textContent(), 'Ministère — production');
    });
  });

  test('a refused selection keeps the state and shows the refusal', async () => {
    await withPage(base({ refuse: { select_server: 'Serveur inconnu sur ce poste.' } }), async (l) => {
      await openDrawer(l);
      await l.page.locator('.kd-srv').nth(1).getByText('Utiliser').click();
      await l.settle();
      assert.equal(await l.message(), 'Serveur inconnu sur ce poste.');
      assert.equal(await l.page.locator('.kd-srv.is-active strong').textContent(), 'Ministère — production');
    });
  });

  test('✎ puts the address and label into the fields and focuses the address', async () => {
    await withPage(base(), async (l) => {
      await openDrawer(l);
      await l.page.locator('.kd-srv').nth(1).getByTitle('Modifier').click();
      assert.equal(await l.page.inputValue('[data-server]'), B);
      assert.equal(await l.page.inputValue('[data-server-label]'), '');
      await l.page.locator('.kd-srv').nth(0).getByTitle('Modifier').click();
      assert.equal(await l.page.inputValue('[data-server]'), A);
      assert.equal(await l.page.inputValue('[data-server-label]'), 'Ministère — production');
      assert.equal(await l.page.evaluate(() => document.activeElement.matches('[data-server]')), true);
    });
  });

  test('removal takes two clicks; after 3000 ms the button is disarmed and a click arms it again', async () => {
    await withPage(base(), async (l) => {
      await openDrawer(l);
      const button = l.page.locator('.kd-srv').nth(1).locator('.kd-srv__actions button:last-child');
      const look = () => button.evaluate((b) => [b.dataset.confirm ?? null, b.textContent, b.title, b.getAttribute('aria-label')]);
      const ARMED = ['1', '?', 'Cliquer de nouveau pour confirmer', 'Appuyer de nouveau pour retirer b.exemple.fr:8443'];
      await button.click();
      assert.deepEqual(await look(), ARMED);
      await l.advance(2990);
      assert.deepEqual(await look(), ARMED);
      await l.advance(10);
      assert.deepEqual(await look(), [null, '🗑', 'Retirer', 'Retirer b.exemple.fr:8443']);
      await button.click();
      assert.equal(await l.count('remove_server'), 0);
      await l.advance(1000);
      await button.click();
      await l.settle();
      assert.deepEqual((await l.calls()).filter(([c]) => c === 'remove_server'), [['remove_server', { url: B }]]);
      assert.deepEqual(await l.page.$$eval('.kd-srv strong', (n) => n.map((x) => x.textContent)), ['Ministère — production', 'Campus']);
      assert.equal(await l.view(), 'home');
    });
  });

  test('removing the last server leads to the view "first" and an empty list', async () => {
    await withPage({ active: A, servers: [server(A, 'Seul')], auto_open: false, checkDefault: OK() }, async (l) => {
      await openDrawer(l);
      const button = l.page.locator('.kd-srv .kd-srv__actions button:last-child');
      await button.click();
      await button.click();
      await until(l, () => document.body.dataset.view === 'first');
      assert.equal(await l.text('[data-server-list]'), 'Aucun serveur enregistré.');
    });
  });
});

describe('removal while the platform window is open', () => {
  const OPEN = { platform_open: true };
  const KEPT = 'Serveur retiré de ce PC. La plateforme ouverte reste sur ce serveur jusqu’à sa fermeture ; ';
  const CASES = [
    {
      name: 'the active server, others left',
      servers: () => [server(A, 'Ministère — production'), server(B), server(C, 'Campus')],
      remove: 0,
      message: KEPT + 'un autre serveur enregistré sera ensuite utilisé.',
      settled: B,
    },
    {
      name: 'the only server',
      servers: () => [server(A, 'Seul')],
      remove: 0,
      message: KEPT + 'ajoutez ensuite un serveur pour vous reconnecter.',
      settled: '',
    },
    {
      name: 'another server',
      servers: () => [server(A, 'Ministère — production'), server(B), server(C, 'Campus')],
      remove: 1,
      message: '',
      settled: A,
    },
  ];
  for (const c of CASES) {
    test(`${c.name}: the platform keeps its server, the home view leads back to it`, async () => {
      await withPage({ active: A, servers: c.servers(), auto_open: false, checkDefault: OK(), ...OPEN }, async (l) => {
        await openDrawer(l);
        const button = l.page.locator('.kd-srv').nth(c.remove).locator('.kd-srv__actions button:last-child');
        await button.click();
        await button.click();
        await l.settle();
        assert.equal(await l.program(() => window.__kivoTest.program.active), A);
        assert.equal(await l.message(), c.message);
        if (c.message) assert.deepEqual(await l.page.$eval('[data-drawer-result]', (n) => [n.hidden, n.textContent]), [false, c.message]);
        assert.equal(await l.view(), 'home');
        assert.equal(await l.text('[data-open] span'), 'Revenir à la plateforme');

        // The platform window closes: the program settles the active server and the page shows it.
        await l.program(() => window.__kivoTest.closePlatform());
        await l.page.evaluate(() => window.refreshDesktopState());
        await until(l, () => document.querySelector('[data-open] span').textContent === 'Ouvrir la plateforme' || document.body.dataset.view === 'first');
        await l.settle();
        assert.equal(await l.program(() => window.__kivoTest.program.active), c.settled);
        assert.equal(await l.view(), c.settled ? 'home' : 'first');
        if (c.settled) assert.deepEqual(await l.page.$$eval('.kd-srv.is-active', (rows) => rows.map((row) => row.dataset.url)), [c.settled]);
      });
    });
  }
});

describe('forms and diagnostics', () => {
  const DIAG_CASES = [
    {
      name: 'an address that does not normalize (refused probe)',
      address: 'http://kivo.exemple.fr',
      items: [['Adresse valide et sécurisée (HTTPS)', 'bad'], ['Serveur Web KIVO joignable', 'skip'],
        ['Service de données (Backend) disponible', 'skip']],
      summary: 'Adresse de serveur invalide.',
    },
    {
      name: 'a partial probe (web up, data service down)',
      address: 'partiel.exemple.fr',
      items: [['Adresse valide et sécurisée (HTTPS)', 'ok'], ['Serveur Web KIVO joignable', 'ok'],
        ['Service de données (Backend) disponible', 'bad']],
      summary: 'Le service de données ne répond pas.',
    },
    {
      name: 'an unreachable server',
      address: 'https://loin.exemple.fr',
      items: [['Adresse valide et sécurisée (HTTPS)', 'ok'], ['Serveur Web KIVO joignable', 'bad'],
        ['Service de données (Backend) disponible', 'skip']],
      summary: 'Serveur injoignable (délai dépassé).',
    },
    {
      name: 'a working server',
      address: 'https://bon.exemple.fr/',
      items: [['Adresse valide et sécurisée (HTTPS)', 'ok'], ['Serveur Web KIVO joignable', 'ok'],
        ['Service de données (Backend) disponible', 'ok']],
      summary: 'Plateforme KIVO et service de données disponibles (42 ms).',
    },
  ];
  const probes = {
    'https://partiel.exemple.fr/': DEGRADED(),
    'https://loin.exemple.fr/': DOWN(),
    'https://bon.exemple.fr/': OK(),
  };
  const readDiag = (l, selector) => l.page.$$eval(`${selector} li`, (items) =>
    items.map((li) => [li.textContent, li.dataset.state ?? null, li.className]));

  for (const c of DIAG_CASES) {
    test(`"Tester" with ${c.name}`, async () => {
      await withPage(base({ probes, hold: ['probe_server'] }), async (l) => {
        await openDrawer(l);
        await l.page.fill('[data-server]', c.address);
        await l.page.click('[data-probe]');
        // While the probe runs: the three steps without states and the button disabled.
        assert.deepEqual(await readDiag(l, '[data-diag]'), c.items.map(([text]) => [text, null, '']));
        assert.equal(await l.page.isDisabled('[data-probe]'), true);
        await l.release('probe_server');
        await l.settle();
        assert.deepEqual(await readDiag(l, '[data-diag]'), [...c.items.map(([t, s]) => [t, s, '']), [c.summary, null, 'is-summary']]);
        assert.equal(await l.page.isDisabled('[data-probe]'), false);
        assert.deepEqual((await l.calls()).find(([n]) => n === 'probe_server'), ['probe_server', { address: c.address }]);
        assert.equal(await l.count('save_server'), 0);
      });
    });
  }

  test('skipped steps read "non testé", not as a step still running', async () => {
    await withPage(base({ probes, hold: ['probe_server'] }), async (l) => {
      await openDrawer(l);
      await l.page.fill('[data-server]', 'http://kivo.exemple.fr');
      await l.page.click('[data-probe]');
      const marks = () => l.page.$$eval('[data-diag] li:not(.is-summary)', (items) => items.map((li) => [
        li.dataset.state ?? null, getComputedStyle(li, '::before').content, getComputedStyle(li, '::after').content,
      ]));
      const running = (await marks())[0][1];
      await l.release('probe_server');
      await l.settle();
      const done = await marks();
      assert.deepEqual(done.map(([state]) => state), ['bad', 'skip', 'skip']);
      for (const [, before, after] of done.slice(1)) {
        assert.notEqual(before, running);
        assert.equal(after, '"non testé"');
      }
    });
  });

  test('"Tester et enregistrer" that fails keeps the fields and the state, and says so', async () => {
    await withPage(base({ probes }), async (l) => {
      await openDrawer(l);
      await l.page.fill('[data-server]', 'partiel.exemple.fr');
      await l.page.fill('[data-server-label]', 'Partiel');
      await l.page.click('[data-test]');
      await l.settle();
      assert.equal(await l.page.inputValue('[data-server]'), 'partiel.exemple.fr');
      assert.equal(await l.page.locator('.kd-srv').count(), 3);
      assert.equal(await l.message(), 'Serveur non enregistré. Le service de données ne répond pas.');
      assert.equal(await l.text('[data-drawer-result]'), 'Serveur non enregistré. Le service de données ne répond pas.');
    });
  });

  test('"Tester et enregistrer" that succeeds: fields emptied, list redrawn, home, message', async () => {
    await withPage(base({ probes, hold: ['save_server'] }), async (l) => {
      await openDrawer(l);
      await l.page.fill('[data-server]', 'bon.exemple.fr');
      await l.page.fill('[data-server-label]', '  Bon serveur ');
      await l.page.press('[data-server-label]', 'Enter');
      await l.settle();
      assert.equal(await l.page.isDisabled('[data-test]'), true);
      assert.equal(await l.page.isDisabled('[data-probe]'), true);
      await l.release('save_server');
      await until(l, () => document.querySelector('[data-result]').textContent !== '');
      assert.equal(await l.message(), 'Serveur vérifié et enregistré sur ce PC.');
      assert.deepEqual((await l.calls()).find(([n]) => n === 'save_server'),
        ['save_server', { address: 'bon.exemple.fr', label: '  Bon serveur ' }]);
      assert.equal(await l.page.inputValue('[data-server]'), '');
      assert.equal(await l.page.inputValue('[data-server-label]'), '');
      assert.equal(await l.page.isDisabled('[data-test]'), false);
      assert.equal(await l.page.locator('.kd-srv.is-active strong').textContent(), 'Bon serveur');
      assert.equal(await l.text('[data-active-label]'), 'Bon serveur');
      assert.equal(await l.view(), 'home');
    });
  });
});

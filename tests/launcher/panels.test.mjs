// The product name and page tiles, the first-run form, the personal-account and local-mode
// panels, the automatic-opening switch and the keyboard.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { DEGRADED, MODULE_INFO, OK, server, until, useHarness } from './common.mjs';

const withPage = useHarness();
const A = 'https://kivo.exemple.fr/';
const SIGNUP = 'https://kivo.sorvel.eu';
const home = (extra = {}) => ({ active: A, servers: [server(A, 'Siège')], auto_open: false, checkDefault: OK(), ...extra });

describe('product name and page tiles', () => {
  test('the texts present at load read the product name; later messages keep "KIVO Duziza"', async () => {
    await withPage(home(), async (l) => {
      assert.equal(await l.page.title(), 'KIVO Vuvedud');
      const body = await l.page.evaluate(() => document.body.textContent);
      assert.equal(body.includes('KIVO Duziza'), false);
      assert.equal(await l.text('.kd-brand__name b'), 'KIVO Vuvedud');
      assert.equal(await l.text('.kd-switch span:last-child'), 'Ouvrir automatiquement KIVO Vuvedud au démarrage');
      // Accessible names follow the texts they stand for.
      assert.equal(await l.page.getAttribute('.kd-brand', 'aria-label'), 'KIVO Vuvedud');
      assert.equal(await l.page.getByRole('complementary', { name: 'KIVO Vuvedud' }).count(), 1);
      await l.page.locator('.kd-switch').click();
      await l.settle();
      assert.equal(await l.message(), 'KIVO Duziza s’ouvrira automatiquement au prochain démarrage.');
    });
  });

  const NAME_CASES = [
    { name: 'a refused module_info', module: null, title: 'KIVO Duziza', tiles: 0 },
    { name: 'the platform name itself', module: { ...MODULE_INFO, name: 'KIVO Duziza' }, title: 'KIVO Duziza', tiles: 5 },
    { name: 'an empty name', module: { ...MODULE_INFO, name: '' }, title: 'KIVO Duziza', tiles: 5 },
  ];
  for (const c of NAME_CASES) {
    test(`no renaming with ${c.name}`, async () => {
      await withPage(home({ module: c.module }), async (l) => {
        assert.equal(await l.page.title(), c.title);
        assert.equal(await l.text('.kd-brand__name b'), 'KIVO Duziza');
        assert.equal(await l.page.locator('.kd-tile').count(), c.tiles);
      });
    });
  }

  test('one tile per page but "home", in order; a click opens that page', async () => {
    await withPage(home(), async (l) => {
      const tiles = await l.page.$$eval('[data-pages] .kd-tile', (nodes) =>
        nodes.map((n) => [n.querySelector('b').textContent, n.querySelector('span').textContent, n.type]));
      assert.deepEqual(tiles, MODULE_INFO.pages.slice(1).map(([, label]) => ['›', label, 'button']));
      await l.page.getByText('Collecte : mes envois').click();
      await l.settle();
      assert.deepEqual((await l.calls()).filter(([c]) => c === 'open_platform'), [['open_platform', { target: 'outbox' }]]);
      assert.equal(await l.message(), '');
    });
  });

  test('a refused opening shows the refusal and the home view', async () => {
    await withPage(home({ refuse: { open_platform: 'Un autre serveur est ouvert : fermez d’abord sa fenêtre.' } }), async (l) => {
      await l.page.click('[data-open]');
      await l.settle();
      assert.equal(await l.message(), 'Un autre serveur est ouvert : fermez d’abord sa fenêtre.');
      assert.equal(await l.view(), 'home');
    });
  });
});

describe('keyboard', () => {
  const KEYS = ['Control+o', 'Control+O', 'Meta+o', 'Control+Shift+O'];
  for (const key of KEYS) {
    test(`${key} in the home view opens the platform`, async () => {
      await withPage(home(), async (l) => {
        await l.page.keyboard.press(key);
        await l.settle();
        assert.deepEqual((await l.calls()).filter(([c]) => c === 'open_platform'), [['open_platform', { target: 'home' }]]);
      });
    });
  }

  const OTHER_VIEWS = [
    { name: 'first', config: { servers: [], active: '' } },
    { name: 'splash', config: { active: A, servers: [server(A, 'Siège')], hold: ['check_active'] } },
  ];
  for (const c of OTHER_VIEWS) {
    test(`Ctrl+O in the view "${c.name}" does nothing`, async () => {
      await withPage(c.config, async (l) => {
        assert.equal(await l.view(), c.name);
        await l.page.keyboard.press('Control+o');
        await l.settle();
        assert.equal(await l.count('open_platform'), 0);
      });
    });
  }
});

describe('first-run form', () => {
  const probes = { 'https://kivo.exemple.fr/': OK(), 'https://partiel.exemple.fr/': DEGRADED() };

  test('a failed test keeps the view "first" with the diagnostic', async () => {
    await withPage({ servers: [], active: '', probes }, async (l) => {
      await l.page.fill('[data-first-address]', 'partiel.exemple.fr');
      await l.page.click('[data-first-form] button[type="submit"]');
      await l.settle();
      assert.equal(await l.view(), 'first');
      assert.equal(await l.page.locator('[data-first-diag] li[data-state="bad"]').count(), 1);
      assert.equal(await l.count('open_platform'), 0);
    });
  });

  test('the browser does not judge the address: an empty field still reaches the program', async () => {
    await withPage({ servers: [], active: '', probes }, async (l) => {
      await l.page.click('[data-first-form] button[type="submit"]');
      await l.settle();
      assert.deepEqual((await l.calls()).find(([c]) => c === 'save_server'), ['save_server', { address: '', label: '' }]);
      assert.equal(await l.text('[data-first-diag] .is-summary'), 'Adresse de serveur invalide.');
    });
  });

  test('a registered server opens the platform as an automatic opening, then the home view', async () => {
    await withPage({ servers: [], active: '', probes, hold: ['save_server'] }, async (l) => {
      await l.page.fill('[data-first-address]', 'kivo.exemple.fr');
      await l.page.fill('[data-first-label]', 'Ministère — production');
      await l.page.press('[data-first-address]', 'Enter');
      await l.settle();
      assert.equal(await l.page.isDisabled('[data-first-form] button[type="submit"]'), true);
      await l.release('save_server');
      await until(l, () => document.body.dataset.view === 'home');
      assert.deepEqual((await l.calls()).filter(([c]) => c === 'open_platform'), [['open_platform', { target: 'home' }]]);
      assert.equal(await l.message(),
        'KIVO Duziza ouvert automatiquement. Cette fenêtre reste disponible pour changer de serveur.');
      assert.equal(await l.text('[data-active-label]'), 'Ministère — production');
      assert.equal(await l.page.isDisabled('[data-first-form] button[type="submit"]'), false);
    });
  });
});

describe('personal account', () => {
  test('hidden when the program offers no sign-up server', async () => {
    await withPage(home({ module: { ...MODULE_INFO, open_server: null } }), async (l) => {
      assert.equal(await l.visible('[data-signup]'), false);
    });
  });

  test('"Créer mon compte": registers the sign-up server, opens the sign-up page, home view', async () => {
    const probes = { [SIGNUP + '/']: OK() };
    await withPage({ servers: [], active: '', probes }, async (l) => {
      assert.equal(await l.visible('[data-signup]'), true);
      await l.page.click('[data-signup-go]');
      await until(l, () => document.body.dataset.view === 'home');
      await l.settle();
      assert.deepEqual((await l.calls()).find(([c]) => c === 'save_server'),
        ['save_server', { address: SIGNUP, label: 'KIVO Vuvedud — compte personnel' }]);
      assert.equal(await l.count('open_signup'), 1);
      assert.equal(await l.message(), 'Inscription ouverte : adresse, code reçu par e-mail, puis mot de passe.');
      assert.equal(await l.text('[data-active-label]'), 'KIVO Vuvedud — compte personnel');
    });
  });

  test('"Créer mon compte" with a refused sign-up page shows the refusal', async () => {
    const probes = { [SIGNUP + '/']: OK() };
    await withPage({ servers: [], active: '', probes, refuse: { open_signup: 'Inscription non proposée par cette application.' } }, async (l) => {
      await l.page.click('[data-signup-go]');
      await until(l, () => document.body.dataset.view === 'home');
      await l.settle();
      assert.equal(await l.message(), 'Inscription non proposée par cette application.');
    });
  });

  const FAILING = ['[data-signup-go]', '[data-signup-login]'];
  for (const button of FAILING) {
    test(`${button} when the accounts server does not answer`, async () => {
      await withPage({ servers: [], active: '' }, async (l) => {
        await l.page.click(button);
        await l.settle();
        assert.equal(await l.message(),
          'Le serveur des comptes personnels ne répond pas. Réessayez plus tard ou continuez sans compte.');
        assert.equal(await l.visible('[data-signup-diag]'), true);
        assert.equal(await l.view(), 'first');
        assert.equal(await l.count('open_signup') + await l.count('open_platform'), 0);
      });
    });
  }

  test('"J’ai déjà un compte": registers, opens the platform, asks to sign in', async () => {
    const probes = { [SIGNUP + '/']: OK() };
    await withPage({ servers: [], active: '', probes }, async (l) => {
      await l.page.click('[data-signup-login]');
      await until(l, () => document.body.dataset.view === 'home');
      await l.settle();
      assert.deepEqual((await l.calls()).filter(([c]) => c === 'open_platform'), [['open_platform', { target: 'home' }]]);
      assert.equal(await l.message(), 'Connectez-vous avec votre adresse e-mail et votre mot de passe.');
    });
  });
});

test('"J’ai déjà un compte" with a refused opening keeps the refusal, not the sign-in hint', async () => {
  const probes = { [SIGNUP + '/']: OK() };
  await withPage({ servers: [], active: '', probes, refuse: { open_platform: 'Fenêtre indisponible.' } }, async (l) => {
    await l.page.click('[data-signup-login]');
    await until(l, () => document.body.dataset.view === 'home');
    await l.settle();
    assert.equal(await l.message(), 'Fenêtre indisponible.');
  });
});

describe('local mode', () => {
  const CASES = [
    { name: 'standalone pages installed', config: { local_available: true }, shown: true },
    { name: 'standalone pages absent', config: { local_available: false }, shown: false },
  ];
  for (const c of CASES) {
    test(`panel with ${c.name}`, async () => {
      await withPage(home(c.config), async (l) => {
        assert.equal(await l.visible('[data-local]'), c.shown);
      });
    });
  }

  test('"Continuer sans compte" opens the local window; a refusal is shown', async () => {
    await withPage(home({ local_available: true }), async (l) => {
      await l.page.click('[data-open-local]');
      await l.settle();
      assert.equal(await l.count('open_local'), 1);
      assert.equal(await l.message(), '');
      await l.program(() => { window.__kivoTest.program.refuse.open_local = 'Pages locales absentes.'; });
      await l.page.click('[data-open-local]');
      await l.settle();
      assert.equal(await l.message(), 'Pages locales absentes.');
    });
  });
});

describe('automatic-opening switch', () => {
  const CASES = [
    { from: false, message: 'KIVO Duziza s’ouvrira automatiquement au prochain démarrage.' },
    { from: true, message: 'Cet écran s’affichera au prochain démarrage.' },
  ];
  for (const c of CASES) {
    test(`switching ${c.from ? 'off' : 'on'}`, async () => {
      // Automatic opening that is on at start with the platform open shows the home view.
      await withPage(home({ auto_open: c.from, platform_open: c.from }), async (l) => {
        assert.equal(await l.page.isChecked('[data-auto-open]'), c.from);
        await l.page.locator('.kd-switch').click();
        await l.settle();
        assert.deepEqual((await l.calls()).find(([n]) => n === 'set_auto_open'), ['set_auto_open', { enabled: !c.from }]);
        assert.equal(await l.message(), c.message);
      });
    });
  }

  test('a refusal keeps the position the user gave and shows the refusal', async () => {
    await withPage(home({ refuse: { set_auto_open: 'Réglages indisponibles.' } }), async (l) => {
      await l.page.locator('.kd-switch').click();
      await l.settle();
      assert.equal(await l.page.isChecked('[data-auto-open]'), true);
      assert.equal(await l.message(), 'Réglages indisponibles.');
    });
  });
});

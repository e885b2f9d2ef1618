// Where the page's messages land: the message line is the last element of a page taller than the
// window, and the drawer covers it while open. Every message must be seen where the user is.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { DEGRADED, DOWN, OK, server, until, useHarness } from './common.mjs';

const withPage = useHarness();
const A = 'https://kivo.exemple.fr/';
const B = 'https://b.exemple.fr:8443/';
const OTHER_OPEN = 'La plateforme d’un autre serveur est ouverte. Fermez-la après avoir enregistré votre travail, puis réessayez.';
const CLOSE_FIRST = 'Fermez d’abord la fenêtre de la plateforme pour changer de serveur.';
const WAITS = 'Serveur enregistré. Il sera utilisé une fois la plateforme fermée.';
const SIGNUP = 'https://kivo.sorvel.eu/';

const home = (extra = {}) => ({
  active: A,
  servers: [server(A, 'Siège', { last_opened: 1_790_000_000 }), server(B, 'Recette')],
  auto_open: false,
  checkDefault: OK(),
  local_available: true,
  ...extra,
});

// Where an element is drawn, seen from the window: inside it, and not covered at its centre.
function seen(l, selector) {
  return l.page.$eval(selector, (node) => {
    const box = node.getBoundingClientRect();
    const inside = box.height > 0 && box.top >= -1 && box.bottom <= innerHeight + 1 && box.left >= -1 && box.right <= innerWidth + 1;
    const top = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    return { text: node.textContent, inside, uncovered: Boolean(top && node.contains(top)) };
  });
}

describe('the message line outside the drawer', () => {
  const CASES = [
    {
      name: '"Revenir à la plateforme" refused',
      config: home({ platform_open: true, refuse: { open_platform: OTHER_OPEN } }),
      control: '[data-open]',
      message: OTHER_OPEN,
    },
    {
      name: 'a page tile refused',
      config: home({ platform_open: true, refuse: { open_platform: OTHER_OPEN } }),
      control: '.kd-tile:first-child',
      message: OTHER_OPEN,
    },
  ];
  for (const c of CASES) {
    test(`${c.name}: brought into view, the focus left on the control`, async () => {
      await withPage(c.config, async (l) => {
        await until(l, () => document.querySelector('.kd-status').dataset.status === 'ok');
        assert.equal((await seen(l, '[data-result]')).inside, false, 'the message line starts out of sight');
        await l.page.click(c.control);
        await until(l, (text) => document.querySelector('[data-result]').textContent === text, c.message);
        await l.settle();
        assert.deepEqual(await seen(l, '[data-result]'), { text: c.message, inside: true, uncovered: true });
        assert.equal(await l.page.evaluate((s) => document.activeElement === document.querySelector(s), c.control), true);
      });
    });
  }
});

describe('messages while the drawer is open', () => {
  async function openDrawer(l) {
    await l.page.click('[data-settings-toggle]');
    await l.advance(300);
  }

  test('"Utiliser" while the platform window is open: the drawer says why nothing happens', async () => {
    await withPage(home({ platform_open: true }), async (l) => {
      await openDrawer(l);
      await l.page.locator('.kd-srv').nth(1).getByText('Utiliser').click();
      await l.settle();
      assert.equal(await l.message(), CLOSE_FIRST);
      assert.deepEqual(await seen(l, '[data-drawer-result]'), { text: CLOSE_FIRST, inside: true, uncovered: true });
    });
  });

  test('a registration in the drawer: its confirmation is shown in the drawer', async () => {
    await withPage(home({ probes: { 'https://bon.exemple.fr/': OK() } }), async (l) => {
      await openDrawer(l);
      await l.page.fill('[data-server]', 'bon.exemple.fr');
      await l.page.click('[data-test]');
      await until(l, () => document.querySelector('[data-result]').textContent !== '');
      assert.deepEqual(await seen(l, '[data-drawer-result]'),
        { text: 'Serveur vérifié et enregistré sur ce PC.', inside: true, uncovered: true });
    });
  });

  test('a message written before the drawer opened is not repeated in it', async () => {
    await withPage(home({ platform_open: true, refuse: { open_platform: OTHER_OPEN } }), async (l) => {
      await l.page.click('[data-open]');
      await l.settle();
      assert.equal(await l.message(), OTHER_OPEN);
      await openDrawer(l);
      assert.equal(await l.visible('[data-drawer-result]'), false);
      // Closing the drawer leaves the message line as it was.
      await l.page.keyboard.press('Escape');
      await l.advance(300);
      assert.equal((await seen(l, '[data-result]')).text, OTHER_OPEN);
    });
  });
});

// The window sizes of the launcher: the usual one, the widest single-column one, the smallest.
const SIZES = [{ width: 980, height: 680 }, { width: 760, height: 680 }, { width: 480, height: 560 }];

// Whether an element is drawn whole inside what the window shows of it: within the window and
// within every scrolling box around it (the drawer's body), and not covered at its centre.
function shown(l, selector) {
  return l.page.$eval(selector, (node) => {
    const box = node.getBoundingClientRect();
    let top = 0;
    let bottom = innerHeight;
    let left = 0;
    let right = innerWidth;
    for (let parent = node.parentElement; parent; parent = parent.parentElement) {
      if (getComputedStyle(parent).overflowY === 'visible') continue;
      const clip = parent.getBoundingClientRect();
      top = Math.max(top, clip.top);
      bottom = Math.min(bottom, clip.bottom);
      left = Math.max(left, clip.left);
      right = Math.min(right, clip.right);
    }
    const inside = box.height > 0 && box.top >= top - 1 && box.bottom <= bottom + 1 && box.left >= left - 1 && box.right <= right + 1;
    const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    return { inside, uncovered: Boolean(hit && node.contains(hit)), box: [box.top, box.bottom], clip: [top, bottom] };
  });
}

describe('the answer to a button is seen where the button is, at every window size', () => {
  // The program's own sentences, which take two lines in a narrow window.
  const probes = {
    'https://partiel.exemple.fr/': DEGRADED(),
    'https://bon.exemple.fr/': OK(),
    'https://loin.exemple.fr/': DOWN('Serveur injoignable. Vérifiez l’adresse et votre connexion Internet.'),
  };
  const NOT_SAVED = 'Serveur non enregistré. Le service de données ne répond pas.';
  const CASES = [
    { name: 'the drawer\'s "Tester"', config: home({ probes }), drawer: true, fill: { '[data-server]': 'bon.exemple.fr' }, press: '[data-probe]', verdict: '[data-diag]' },
    { name: 'the drawer\'s failed "Tester et enregistrer"', config: home({ probes }), drawer: true, fill: { '[data-server]': 'partiel.exemple.fr' }, press: '[data-test]', verdict: '[data-diag]', band: NOT_SAVED },
    { name: 'the first-run form', config: { servers: [], active: '', probes }, fill: { '[data-first-address]': 'loin.exemple.fr' }, enter: '[data-first-address]', press: '[data-first-form] [type="submit"]', verdict: '[data-first-diag]' },
    { name: 'a failed "Créer mon compte"', config: { servers: [], active: '' }, press: '[data-signup-go]', verdict: '[data-signup-diag]' },
  ];
  for (const size of SIZES) {
    for (const c of CASES) {
      test(`${size.width}×${size.height}: ${c.name}`, async () => {
        await withPage(c.config, { viewport: size }, async (l) => {
          if (c.drawer) {
            await l.page.click('[data-settings-toggle]');
            await l.advance(300);
          }
          for (const [selector, value] of Object.entries(c.fill ?? {})) await l.page.fill(selector, value);
          // The first-run form is sent from its field with Enter, as its focus invites.
          if (c.enter) await l.page.press(c.enter, 'Enter');
          else await l.page.click(c.press);
          await until(l, (s) => document.querySelector(s + ' .is-summary') !== null, c.verdict);
          await l.settle();
          const verdict = await shown(l, c.verdict);
          assert.equal(verdict.inside && verdict.uncovered, true, `the verdict is out of sight: ${JSON.stringify(verdict)}`);
          const button = await shown(l, c.press);
          assert.equal(button.inside, true, `the button went out of sight: ${JSON.stringify(button)}`);
          if (c.band) {
            assert.deepEqual(await seen(l, '[data-drawer-result]'), { text: c.band, inside: true, uncovered: true });
          }
        });
      });
    }
  }
});

describe('a server registered while the platform window is open', () => {
  const probes = { 'https://bon.exemple.fr/': OK(), [SIGNUP]: OK() };
  const CASES = [
    {
      name: 'the drawer\'s "Tester et enregistrer"',
      act: async (l) => {
        await l.page.click('[data-settings-toggle]');
        await l.advance(300);
        await l.page.fill('[data-server]', 'bon.exemple.fr');
        await l.page.click('[data-test]');
      },
      registered: 'https://bon.exemple.fr/',
    },
    { name: '"Créer mon compte"', act: (l) => l.page.click('[data-signup-go]'), registered: SIGNUP },
    { name: '"J’ai déjà un compte"', act: (l) => l.page.click('[data-signup-login]'), registered: SIGNUP },
  ];
  for (const c of CASES) {
    test(`${c.name}: registered, not made active; used once the platform window is closed`, async () => {
      await withPage(home({ platform_open: true, probes }), async (l) => {
        await until(l, () => document.querySelector('.kd-status').dataset.status === 'ok');
        await c.act(l);
        await until(l, (text) => document.querySelector('[data-result]').textContent === text, WAITS);
        await l.settle();
        const program = await l.program(() => ({ active: window.__kivoTest.program.active, servers: window.__kivoTest.program.servers.map((s) => s.url) }));
        assert.equal(program.active, A);
        assert.equal(program.servers[0], c.registered);
        // Nothing was opened on the platform window, which still shows the first server.
        assert.equal(await l.count('open_signup') + await l.count('open_platform'), 0);
        assert.equal(await l.text('[data-active-label]'), 'Siège');
        assert.equal(await l.text('[data-open] span'), 'Revenir à la plateforme');

        // The platform window closes: the program makes the waiting server active, shows the
        // launcher and refreshes its page. The server waited in the program, not in the page,
        // which selects nothing itself.
        await l.program(() => window.__kivoTest.closePlatform());
        await l.page.evaluate(() => window.refreshDesktopState());
        await until(l, () => document.querySelector('[data-open] span').textContent === 'Ouvrir la plateforme');
        await l.settle();
        assert.equal(await l.count('select_server'), 0);
        assert.equal(await l.program(() => window.__kivoTest.program.active), c.registered);
        // The drawer, still open after the drawer's registration, lists the new state.
        const rows = await l.page.$$eval('.kd-srv', (nodes) => nodes.map((row) => [row.dataset.url, row.classList.contains('is-active')]));
        assert.deepEqual(rows.filter(([, active]) => active), [[c.registered, true]]);
        assert.notEqual(await l.text('[data-active-label]'), 'Siège');
      });
    });
  }
});

describe('the first-run form while the platform window shows a removed server', () => {
  // The launcher page reloaded after its only server was removed: the platform window still shows
  // that server, so the one registered now waits and nothing is opened.
  test('the server waits for the platform window to close', async () => {
    const probes = { 'https://bon.exemple.fr/': OK() };
    await withPage({ servers: [], active: A, platform_open: true, probes, checkDefault: OK() }, async (l) => {
      assert.equal(await l.view(), 'first');
      await l.page.fill('[data-first-address]', 'bon.exemple.fr');
      await l.page.click('[data-first-form] [type="submit"]');
      await until(l, (text) => document.querySelector('[data-result]').textContent === text, WAITS);
      assert.equal(await l.count('open_platform'), 0);
      assert.equal(await l.view(), 'home');
      assert.equal(await l.program(() => window.__kivoTest.program.active), A);
    });
  });
});

describe('the launcher shown again', () => {
  test('after the first-run form opened the platform: at its top, without the old message', async () => {
    const probes = { 'https://bon.exemple.fr/': OK() };
    await withPage({ servers: [], active: '', probes, checkDefault: OK() }, { viewport: { width: 480, height: 560 } }, async (l) => {
      await l.page.fill('[data-first-address]', 'bon.exemple.fr');
      await l.page.click('[data-first-form] [type="submit"]');
      await until(l, () => document.querySelector('[data-result]').textContent.startsWith('KIVO Duziza ouvert automatiquement'));
      await l.settle();
      assert.notEqual(await l.page.evaluate(() => scrollY), 0, 'the message line was brought into view');
      // The platform window closes; the program shows the launcher and refreshes it.
      await l.program(() => { window.__kivoTest.program.platform_open = false; });
      await l.page.evaluate(() => window.refreshDesktopState());
      await until(l, () => document.querySelector('.kd-status').dataset.status === 'ok');
      assert.equal(await l.message(), '');
      assert.equal(await l.page.evaluate(() => scrollY), 0);
      assert.equal(await l.view(), 'home');
    });
  });

  test('from the menu, with the drawer: the old message is gone too', async () => {
    await withPage(home({ auto_open: true, checkDefault: OK() }), async (l) => {
      await until(l, () => document.querySelector('[data-result]').textContent.startsWith('KIVO Duziza ouvert automatiquement'));
      await l.page.evaluate(() => window.showServerSettings());
      await l.advance(300);
      assert.equal(await l.message(), '');
      assert.equal(await l.visible('[data-drawer-result]'), false);
    });
  });
});

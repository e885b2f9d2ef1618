// Where the page's messages land: the message line is the last element of a page taller than the
// window, and the drawer covers it while open. Every message must be seen where the user is.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { OK, server, until, useHarness } from './common.mjs';

const withPage = useHarness();
const A = 'https://kivo.exemple.fr/';
const B = 'https://b.exemple.fr:8443/';
const OTHER_OPEN = 'La plateforme d’un autre serveur est ouverte. Fermez-la après avoir enregistré votre travail, puis réessayez.';
const CLOSE_FIRST = 'Fermez d’abord la fenêtre de la plateforme pour changer de serveur.';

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

// The keyboard in the launcher: the open drawer keeps it as a modal dialog, and a list redrawn
// under a focused control leaves the focus on the matching row.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { OK, server, useHarness } from './common.mjs';

const withPage = useHarness();
const A = 'https://kivo.exemple.fr/';
const B = 'https://b.exemple.fr/';
const C = 'https://c.exemple.fr/';

const home = (extra = {}) => ({
  active: A,
  servers: [server(A, 'Siège'), server(B, 'Recette'), server(C, 'Campus')],
  auto_open: false,
  checkDefault: OK(),
  local_available: true,
  ...extra,
});

// The focused element, described: inside the drawer or not, its row's server and its action.
const focused = (l) => l.page.evaluate(() => {
  const node = document.activeElement;
  const row = node && node.closest('.kd-srv');
  return {
    inDrawer: document.querySelector('#server-settings').contains(node),
    tag: node ? node.tagName : null,
    row: row ? row.dataset.url : null,
    text: node ? node.textContent : null,
  };
});

async function openWithKeyboard(l) {
  await l.page.focus('[data-settings-toggle]');
  await l.page.keyboard.press('Enter');
  await l.advance(300);
}

describe('the open drawer is a modal dialog', () => {
  test('a dialog, the page behind inert; Tab and Shift+Tab stay inside', async () => {
    await withPage(home(), async (l) => {
      await openWithKeyboard(l);
      const marks = await l.page.evaluate(() => ({
        role: document.querySelector('#server-settings').getAttribute('role'),
        modal: document.querySelector('#server-settings').getAttribute('aria-modal'),
        inert: document.querySelector('.kd-app').inert,
      }));
      assert.deepEqual(marks, { role: 'dialog', modal: 'true', inert: true });
      for (const key of ['Tab', 'Shift+Tab']) {
        for (let i = 0; i < 24; i += 1) {
          await l.page.keyboard.press(key);
          const now = await focused(l);
          assert.equal(now.inDrawer, true, `${key} ×${i + 1} left the drawer for ${now.tag} ${now.text}`);
        }
      }
    });
  });

  // WebKitGTK gives Shift+Tab to the page as the key "Unidentified" with the code "Tab";
  // Chromium's own Shift+Tab never looks like that, so the event is made here.
  test('Shift+Tab as WebKitGTK reports it wraps from the first control to the last', async () => {
    await withPage(home(), async (l) => {
      await openWithKeyboard(l);
      const moved = await l.page.evaluate(() => {
        const drawer = document.querySelector('#server-settings');
        const controls = Array.from(drawer.querySelectorAll('button, input')).filter((n) => !n.disabled && n.getClientRects().length > 0);
        controls[0].focus();
        const event = new KeyboardEvent('keydown', { key: 'Unidentified', code: 'Tab', shiftKey: true, bubbles: true, cancelable: true });
        controls[0].dispatchEvent(event);
        return { prevented: event.defaultPrevented, last: document.activeElement === controls[controls.length - 1] };
      });
      assert.deepEqual(moved, { prevented: true, last: true });
    });
  });

  const CLOSERS = [
    { name: 'Escape', close: (l) => l.page.keyboard.press('Escape') },
    { name: 'the ✕ button', close: (l) => l.page.click('.kd-drawer [data-drawer-close]') },
    { name: 'the backdrop', close: (l) => l.page.mouse.click(40, 300) },
  ];
  for (const c of CLOSERS) {
    test(`closed with ${c.name}: the page behind works again and the focus is back on the opener`, async () => {
      await withPage(home(), async (l) => {
        await openWithKeyboard(l);
        await c.close(l);
        await l.advance(300);
        assert.equal(await l.page.evaluate(() => document.querySelector('.kd-app').inert), false);
        assert.equal(await l.page.evaluate(() => document.activeElement === document.querySelector('[data-settings-toggle]')), true);
        await l.page.keyboard.press('Tab');
        assert.equal((await focused(l)).inDrawer, false);
      });
    });
  }
});

describe('the focus after the server list is redrawn', () => {
  test('"Utiliser": on the same server\'s row, which no longer offers "Utiliser"', async () => {
    await withPage(home(), async (l) => {
      await openWithKeyboard(l);
      await l.page.locator('.kd-srv').nth(1).getByText('Utiliser').focus();
      await l.page.keyboard.press('Enter');
      await l.settle();
      assert.equal(await l.program(() => window.__kivoTest.program.active), B);
      assert.deepEqual(await focused(l), { inDrawer: true, tag: 'BUTTON', row: B, text: '✎' });
    });
  });

  test('a confirmed removal: on the row that takes its place, or the address field when none is left', async () => {
    await withPage(home({ servers: [server(A, 'Siège'), server(B, 'Recette')] }), async (l) => {
      await openWithKeyboard(l);
      const remove = (url) => l.page.locator(`.kd-srv[data-url="${url}"] [aria-label^="Retirer"]`);
      await remove(B).focus();
      await l.page.keyboard.press('Enter');
      await l.page.keyboard.press('Enter');
      await l.settle();
      // The removed row was the last: the focus goes to the row before it.
      assert.deepEqual(await focused(l), { inDrawer: true, tag: 'BUTTON', row: A, text: '✎' });
      await remove(A).focus();
      await l.page.keyboard.press('Enter');
      await l.page.keyboard.press('Enter');
      await l.settle();
      assert.equal(await l.page.evaluate(() => document.activeElement === document.querySelector('[data-server]')), true);
    });
  });
});

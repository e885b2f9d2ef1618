// Style rules the page depends on, the content security policy, and screenshots of the main
// views in both colour schemes and three widths (tests/artifacts/launcher/).
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { describe, test } from 'node:test';
import { DEGRADED, DOWN, OK, server, until, useHarness } from './common.mjs';
import { SRC_DIR } from './server.mjs';

const withPage = useHarness();
const A = 'https://kivo.exemple.fr/';
const SERVERS = [
  server(A, 'Ministère — production', { last_opened: 1_790_000_000 }),
  server('https://kivo.region-exemple.fr/', 'Région — recette', { last_ok: 1_791_280_000, last_latency_ms: 61 }),
  server('https://campus.exemple.fr:8443/', ''),
];

describe('document', () => {
  test('no inline script, no inline style, no event-handler attribute', async () => {
    const html = await readFile(path.join(SRC_DIR, 'index.html'), 'utf8');
    assert.doesNotMatch(html, /<script(?![^>]*\bsrc=)[^>]*>/i);
    assert.doesNotMatch(html, /<style\b/i);
    assert.doesNotMatch(html, /\sstyle\s*=/i);
    assert.doesNotMatch(html, /\son[a-z]+\s*=/i);
    // The script is the last element of the body.
    assert.match(html, /<script src="main\.js"><\/script>\s*<\/body>/);
  });

  test('every class of the document begins with "kd-" or is a state mark', async () => {
    await withPage({ active: A, servers: SERVERS, auto_open: false, checkDefault: OK(), local_available: true }, async (l) => {
      await l.page.evaluate(() => window.showServerSettings());
      await l.advance(300);
      const classes = await l.page.evaluate(() =>
        [...new Set([...document.querySelectorAll('[class]')].flatMap((n) => [...n.classList]))]);
      const odd = classes.filter((c) => !c.startsWith('kd-') && !/^is-[a-z-]+$/.test(c));
      assert.deepEqual(odd, []);
    });
  });

  test('the content security policy is in force: an inline script is blocked and reported', async () => {
    await withPage({ servers: [], active: '' }, async (l) => {
      await l.page.evaluate(() => {
        const script = document.createElement('script');
        script.textContent = 'window.__ran = true;';
        document.body.append(script);
      });
      await l.settle();
      assert.equal(await l.page.evaluate(() => window.__ran === true), false);
      const seen = await l.violations();
      assert.ok(seen.some((v) => v.startsWith('script-src')), `violations seen: ${seen}`);
      // Empty the record so that the harness's own check of this test passes.
      await l.page.evaluate(() => { window.__kivoTest.violations.length = 0; });
      l.consoleProblems.length = 0;
    });
  });
});

describe('style', () => {
  test('an element that carries hidden is never displayed', async () => {
    await withPage({ active: A, servers: SERVERS, auto_open: false, checkDefault: OK() }, async (l) => {
      const displays = await l.page.$$eval('[hidden]', (nodes) => nodes.map((n) => getComputedStyle(n).display));
      assert.ok(displays.length >= 4);
      assert.deepEqual([...new Set(displays)], ['none']);
    });
  });

  const SCHEMES = [
    { scheme: 'light', tokens: { '--kd-primary': '#3874ff', '--kd-bg': '#f5f7fa', '--kd-surface': '#fff', '--kd-night': '#0b2854' } },
    { scheme: 'dark', tokens: { '--kd-primary': '#5e91f2', '--kd-bg': '#0f111a', '--kd-surface': '#141824', '--kd-night': '#0b2854' } },
  ];
  for (const c of SCHEMES) {
    test(`${c.scheme} scheme: tokens, and the local-mode panel keeps its light card`, async () => {
      await withPage({ active: A, servers: SERVERS, auto_open: false, checkDefault: OK(), local_available: true }, { colorScheme: c.scheme }, async (l) => {
        const tokens = await l.page.evaluate((names) => {
          const style = getComputedStyle(document.documentElement);
          return Object.fromEntries(names.map((n) => [n, style.getPropertyValue(n).trim()]));
        }, Object.keys(c.tokens));
        assert.deepEqual(tokens, c.tokens);
        const card = await l.page.$eval('[data-local]', (n) => getComputedStyle(n).backgroundColor);
        assert.equal(card, 'rgb(244, 248, 255)');
      });
    });
  }

  const WIDTHS = [
    { width: 980, columns: 2, points: true },
    { width: 761, columns: 2, points: true },
    { width: 760, columns: 1, points: false },
    { width: 480, columns: 1, points: false },
  ];
  for (const c of WIDTHS) {
    test(`${c.width} px wide: ${c.columns} column(s), brand points ${c.points ? 'shown' : 'hidden'}`, async () => {
      await withPage({ active: A, servers: SERVERS, auto_open: false, checkDefault: OK() }, { viewport: { width: c.width, height: 800 } }, async (l) => {
        const layout = await l.page.evaluate(() => ({
          columns: getComputedStyle(document.querySelector('.kd-app')).gridTemplateColumns.split(' ').length,
          points: getComputedStyle(document.querySelector('.kd-brand__points')).display !== 'none',
          foot: getComputedStyle(document.querySelector('.kd-brand__foot')).display !== 'none',
          scrollWidth: document.documentElement.scrollWidth,
          actions: getComputedStyle(document.querySelector('.kd-actions')).gridTemplateColumns.split(' ').length,
        }));
        assert.equal(layout.columns, c.columns);
        assert.equal(layout.points, c.points);
        assert.equal(layout.foot, c.points);
        assert.equal(layout.scrollWidth, c.width, 'nothing overflows the window');
        assert.equal(layout.actions, c.width <= 480 ? 1 : 2);
      });
    });
  }

  test('the closed drawer shows nothing at the right edge; the open one is at most the window wide', async () => {
    await withPage({ active: A, servers: SERVERS, auto_open: false, checkDefault: OK() }, { viewport: { width: 420, height: 700 } }, async (l) => {
      const closed = await l.page.$eval('#server-settings', (n) => ({
        visibility: getComputedStyle(n).visibility,
        left: n.getBoundingClientRect().left,
      }));
      assert.equal(closed.visibility, 'hidden');
      assert.ok(closed.left >= 420, `left edge at ${closed.left}`);
      await l.page.evaluate(() => window.showServerSettings());
      await l.advance(50);
      await l.page.waitForTimeout(400); // the slide is a CSS transition in real time
      const open = await l.page.$eval('#server-settings', (n) => n.getBoundingClientRect().toJSON());
      assert.equal(Math.round(open.left), 0);
      assert.equal(Math.round(open.width), 420);
    });
  });

  test('reduced motion: no panel animation and a slower ring', async () => {
    await withPage({ active: A, servers: SERVERS, hold: ['check_active'] }, { reducedMotion: 'reduce' }, async (l) => {
      const motion = await l.page.evaluate(() => ({
        panel: getComputedStyle(document.querySelector('.kd-splash')).animationName,
        ring: getComputedStyle(document.querySelector('.kd-ring'), '::before').animationDuration,
      }));
      assert.deepEqual(motion, { panel: 'none', ring: '3s' });
    });
  });
});

// The main views, each drawn in both schemes at three widths, with what each must show.
const OTHER_OPEN = 'La plateforme d’un autre serveur est ouverte. Fermez-la après avoir enregistré votre travail, puis réessayez.';
const CLOSE_FIRST = 'Fermez d’abord la fenêtre de la plateforme pour changer de serveur.';

// How an element is seen from the window: drawn, entirely inside it, and not covered at its centre.
function seen(l, selector) {
  return l.page.$eval(selector, (node) => {
    const box = node.getBoundingClientRect();
    const top = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    return {
      text: node.textContent,
      inside: box.height > 0 && box.top >= -1 && box.bottom <= innerHeight + 1 && box.left >= -1 && box.right <= innerWidth + 1,
      uncovered: Boolean(top && node.contains(top)),
    };
  });
}

// Displayed elements that reach past the right edge of the window, and the page's scroll width.
function overflow(l) {
  return l.page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    const past = [];
    for (const node of document.body.querySelectorAll('*')) {
      const style = getComputedStyle(node);
      if (style.visibility === 'hidden' || node.closest('[hidden]')) continue;
      const box = node.getBoundingClientRect();
      if (box.width > 0 && box.right > width + 0.5) {
        past.push(`${node.tagName.toLowerCase()}.${[...node.classList].join('.')} ends at ${Math.round(box.right)}`);
      }
    }
    return { scrollWidth: document.documentElement.scrollWidth, width, past };
  });
}

const VIEWS = [
  {
    name: 'home',
    // "Revenir à la plateforme" refused: the answer is in sight, the focus stays on the button.
    config: {
      active: A, servers: SERVERS, auto_open: true, platform_open: true, checkDefault: OK(), local_available: true,
      refuse: { open_platform: OTHER_OPEN },
    },
    viewportOnly: true,
    ready: () => document.querySelector('.kd-status').dataset.status === 'ok',
    async act(l) {
      await l.page.click('[data-open]');
      await l.settle();
    },
    async check(l) {
      assert.equal(await l.text('[data-open] span'), 'Revenir à la plateforme');
      assert.deepEqual(await seen(l, '[data-result]'), { text: OTHER_OPEN, inside: true, uncovered: true });
      assert.equal(await l.page.evaluate(() => document.activeElement.matches('[data-open]')), true);
    },
  },
  {
    name: 'home-unreachable',
    config: { active: A, servers: SERVERS, auto_open: false, checkDefault: DOWN('Serveur injoignable. Vérifiez l’adresse et votre connexion Internet.') },
    ready: () => document.querySelector('.kd-status').dataset.status === 'down',
    async check(l) {
      assert.deepEqual(await seen(l, '[data-status-title]'), { text: 'Serveur injoignable', inside: true, uncovered: true });
      assert.equal(await l.text('[data-status-detail]'), 'Vérifiez l’adresse et votre connexion Internet.');
      assert.equal(await l.visible('[data-offline-hint]'), true);
      assert.equal(await l.text('[data-retry-in]'), 'dans 15 s');
      assert.equal(await l.text('[data-active-initials]'), 'MP');
    },
  },
  {
    name: 'first',
    config: { servers: [], active: '', local_available: true, probes: { 'https://kivo.exemple.fr/': DOWN() } },
    async act(l) {
      await l.page.fill('[data-first-address]', 'kivo.exemple.fr');
      await l.page.click('[data-first-form] button[type="submit"]');
      await l.settle();
    },
    async check(l) {
      const items = await l.page.$$eval('[data-first-diag] li', (nodes) => nodes.map((li) => [
        li.dataset.state ?? null, getComputedStyle(li, '::after').content,
      ]));
      assert.deepEqual(items, [['ok', 'none'], ['bad', 'none'], ['skip', '"non testé"'], [null, 'none']]);
      assert.equal((await seen(l, '[data-first-diag] li[data-state="skip"]')).uncovered, true);
    },
  },
  {
    name: 'splash',
    config: { active: A, servers: SERVERS, hold: ['check_active'] },
    async check(l) {
      assert.deepEqual(await seen(l, '[data-splash-host]'), { text: 'Ministère — production', inside: true, uncovered: true });
      assert.equal(await l.visible('.kd-ring'), true);
    },
  },
  {
    name: 'drawer',
    // "Utiliser" while the platform window is open, a refused test, and an armed remove button.
    config: { active: A, servers: SERVERS, auto_open: false, platform_open: true, checkDefault: OK(), probes: {} },
    viewportOnly: true,
    async act(l) {
      await l.page.evaluate(() => window.showServerSettings());
      await l.advance(150);
      await l.page.fill('[data-server]', 'http://ancien.exemple.fr');
      await l.page.click('[data-probe]');
      await l.settle();
      await l.page.locator('.kd-srv').nth(1).getByText('Utiliser').click();
      await l.settle();
      await l.page.locator('.kd-srv').nth(2).locator('.kd-srv__actions button:last-child').click();
      await l.page.waitForTimeout(400); // the slide is a CSS transition in real time
    },
    async check(l) {
      assert.deepEqual(await seen(l, '[data-drawer-result]'), { text: CLOSE_FIRST, inside: true, uncovered: true });
      assert.equal(await l.count('select_server'), 0);
      assert.equal(await l.page.locator('.kd-srv').nth(2).locator('.kd-srv__actions button:last-child').getAttribute('aria-label'),
        'Appuyer de nouveau pour retirer campus.exemple.fr:8443');
      assert.equal((await seen(l, '[data-diag] .is-summary')).text, 'Adresse de serveur invalide.');
    },
  },
];
const SIZES = [
  { width: 980, height: 680 },
  { width: 760, height: 900 },
  { width: 480, height: 900 },
];

describe('screenshots', () => {
  for (const v of VIEWS) {
    for (const scheme of ['light', 'dark']) {
      test(`${v.name}, ${scheme}, at ${SIZES.map((s) => s.width).join(', ')} px`, async () => {
        for (const size of SIZES) {
          await withPage(v.config, { colorScheme: scheme, viewport: size }, async (l) => {
            if (v.ready) await until(l, v.ready);
            if (v.act) await v.act(l);
            await l.screenshot(`${v.name}-${scheme}-${size.width}`, { fullPage: !v.viewportOnly });
            await v.check(l);
            const wide = await overflow(l);
            assert.deepEqual(wide.past, [], `past the right edge at ${size.width} px`);
            assert.equal(wide.scrollWidth, wide.width, `nothing overflows horizontally at ${size.width} px`);
          });
        }
      });
    }
  }
});

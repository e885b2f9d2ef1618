// Shared set-up of the launcher page test files: one browser and one server per file, one
// browser context per test, and the check that the page broke no content security rule.
import assert from 'node:assert/strict';
import { after, before } from 'node:test';
import { Harness } from './harness.mjs';

export * from './harness.mjs';

export function useHarness() {
  const harness = new Harness();
  before(() => harness.start());
  after(() => harness.stop());

  // Opens the page, runs the body, then checks that nothing was blocked and closes the context.
  return async function withPage(config, options, body) {
    if (typeof options === 'function') {
      body = options;
      options = {};
    }
    const launcher = await harness.open(config, options);
    try {
      await until(launcher, () => document.body.dataset.view !== 'loading');
      await launcher.settle();
      await body(launcher);
      assert.deepEqual(await launcher.violations(), [], 'content security policy violations or page errors');
    } finally {
      await launcher.close();
    }
  };
}

// Waits, letting the page's promises run, until the page function answers true.
export async function until(launcher, predicate, arg) {
  for (let i = 0; i < 60; i += 1) {
    if (await launcher.page.evaluate(predicate, arg)) return;
    await launcher.settle();
  }
  throw new Error('condition never met: ' + predicate.toString());
}

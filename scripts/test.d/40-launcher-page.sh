#!/usr/bin/env bash
# The launcher page in headless Chromium, driven by playwright-core under Node's test runner.
set -euo pipefail
cd "$(dirname "$0")/../../tests/launcher"
[ -d node_modules/playwright-core ] || PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund
node --test --test-concurrency=1 --test-reporter=spec ./*.test.mjs

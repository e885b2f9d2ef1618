#!/usr/bin/env bash
# Node packages of the launcher page tests (playwright-core drives Debian's Chromium; it never
# downloads a browser of its own).
set -euo pipefail
cd "$(dirname "$0")/../../../tests/launcher"
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund

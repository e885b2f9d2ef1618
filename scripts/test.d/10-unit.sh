#!/usr/bin/env bash
# Unit and integration tests of the native program (plain build), under a virtual X server.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/test-env.sh
xvfb-run -a -s "-screen 0 1600x1200x24" ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 300

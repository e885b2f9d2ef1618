#!/usr/bin/env bash
# Every fuzz target for a few seconds from its seed corpus (libFuzzer with the sanitizers).
set -euo pipefail
cd "$(dirname "$0")/../.."
bench/fuzz/run 5

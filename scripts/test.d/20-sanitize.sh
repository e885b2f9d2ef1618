#!/usr/bin/env bash
# The same tests built with AddressSanitizer and UndefinedBehaviorSanitizer; any report fails.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/test-env.sh
cmake -S desktop -B build-san -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKIVO_SANITIZE=ON
cmake --build build-san
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$PWD/scripts/ubsan.supp"
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0"
xvfb-run -a -s "-screen 0 1600x1200x24" ctest --test-dir build-san --output-on-failure -j "$(nproc)" --timeout 600

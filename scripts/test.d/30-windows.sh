#!/usr/bin/env bash
# The Windows system services and the program file's resources, cross-compiled with mingw-w64;
# then the resources of the built program file are checked.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S desktop/windows -B build-windows -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/desktop/cmake/toolchains/mingw-w64.cmake"
cmake --build build-windows
python3 desktop/windows/check_resources.py build-windows/kivo-os-check.exe desktop/flavors/vuvedud/icons/icon.ico

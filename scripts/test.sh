#!/usr/bin/env bash
# The test command: installs what is missing, builds, runs every test.
# Warnings are errors here. Extra arguments go to the CMake configure step
# (e.g. -DSUTURA_SANITIZE=address,undefined).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${SUTURA_BUILD_DIR:-$root/build}"
bash "$root/scripts/build.sh" -DSUTURA_WERROR=ON "$@"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"

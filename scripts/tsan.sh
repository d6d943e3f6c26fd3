#!/usr/bin/env bash
# Builds the test binaries whose code runs threads with ThreadSanitizer into
# build-tsan and runs them there: the platform's events and file calls, the
# streams' background sync, the common library, the player engine, the
# FFmpeg log bridge, the HLS writer, the exporter (HLS and merge, over the
# fake and the real engine) and the command line. Extra arguments go to the
# CMake configure step.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${SUTURA_TSAN_BUILD_DIR:-$root/build-tsan}"
suites=(platform_tests streams_tests common_tests player_tests avglue_tests hls_tests exporter_tests exporter_hls_tests
        hls_e2e_tests merge_export_tests cli_tests)
bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSUTURA_SANITIZE=thread -DSUTURA_WERROR=ON \
      -DSUTURA_BUILD_BENCH=OFF "$@" >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${suites[@]}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" -L "^($(IFS='|'; echo "${suites[*]}"))\$"

#!/usr/bin/env bash
# Builds each fuzz target (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) into build-fuzz and gives it a smoke run, not
# a long fuzz: every seed of its corpus once, then a fixed number of inputs
# mutated from them with a fixed seed (the same inputs on every run). New
# inputs go to a scratch folder; the committed seeds stay as they are.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${SUTURA_FUZZ_BUILD_DIR:-$root/build-fuzz}"
runs="${SUTURA_FUZZ_RUNS:-20000}"
bash "$root/scripts/install-deps.sh" fuzz
cmake -S "$root" -B "$build" -DSUTURA_FUZZ=ON -DSUTURA_BUILD_TESTS=OFF -DSUTURA_BUILD_BENCH=OFF -DSUTURA_WERROR=ON \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
targets=(file:corpus nal:corpus-nal playlist:corpus-playlist merge:corpus ac3:corpus-ac3)
names=()
for t in "${targets[@]}"; do names+=("sutura_fuzz_${t%%:*}"); done
cmake --build "$build" -j "$(nproc)" --target "${names[@]}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
findings="$build/findings"
mkdir -p "$findings"
# Runs a fuzzer; its last line, or all it said when it fails.
run() {
  if ! "$@" >"$scratch/log" 2>&1; then
    cat "$scratch/log"
    echo "fuzz-smoke: $1 failed; what it found is in $findings" >&2
    exit 1
  fi
  tail -n 1 "$scratch/log"
}
for t in "${targets[@]}"; do
  name="sutura_fuzz_${t%%:*}"
  seeds="$root/fuzz/${t#*:}"
  mkdir -p "$scratch/$name"
  echo "fuzz-smoke: $name over $seeds, then $runs inputs"
  run "$build/fuzz/$name" -runs=0 -rss_limit_mb=2048 -artifact_prefix="$findings/" "$seeds"
  run "$build/fuzz/$name" -seed=1 -runs="$runs" -rss_limit_mb=2048 -max_total_time=300 \
      -artifact_prefix="$findings/" "$scratch/$name" "$seeds"
done
echo "fuzz-smoke: every target ran its seeds and $runs inputs without a finding"

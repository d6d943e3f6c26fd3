#!/usr/bin/env bash
# AES-128-CTR throughput of AP4_OmaDcfCtrSampleEncrypter on 64 KiB samples
# against `openssl speed -evp aes-128-ctr` on the same machine, in one run.
# Prints both in MB/s and their ratio (target: at least 0.8).
#
#   bench/crypto_vs_openssl.sh [BUILD_DIR]     (default: ./build)
set -euo pipefail

build_dir=${1:-build}
# shellcheck source=bench/bench-lib.sh
source "$(dirname "$0")/bench-lib.sh"
bench="$build_dir/bench/crypto_bench"
need_built crypto_vs_openssl "$bench" "crypto_bench target"

ours_json=$("$bench" --benchmark_filter='BM_OmaDcfCtrSampleEncrypter/65536' --benchmark_format=json 2>/dev/null)
ours=$(printf '%s\n' "$ours_json" | sed -n 's/.*"bytes_per_second": *\([0-9.eE+-]*\).*/\1/p' | head -n 1)
if [[ -z "$ours" ]]; then
  echo "crypto_vs_openssl: no figure from $bench" >&2
  exit 1
fi

# -mr gives "+F:<n>:AES-128-CTR:<bytes per second>" for the one size asked.
# Older builds without -seconds/-bytes fall back to their defaults.
speed=$(openssl speed -mr -evp aes-128-ctr -bytes 65536 -seconds 3 2>/dev/null ||
        openssl speed -mr -evp aes-128-ctr 2>/dev/null)
peer=$(printf '%s\n' "$speed" | awk -F: '/^\+F:/ { print $NF }' | tail -n 1)
if [[ -z "$peer" ]]; then
  echo "crypto_vs_openssl: no figure from openssl speed" >&2
  exit 1
fi

awk -v ours="$ours" -v peer="$peer" 'BEGIN {
  printf "AP4_OmaDcfCtrSampleEncrypter, 64 KiB samples: %10.1f MB/s\n", ours / 1e6
  printf "openssl speed -evp aes-128-ctr, 64 KiB:       %10.1f MB/s\n", peer / 1e6
  printf "ratio (ours / openssl):                       %10.3f   (target >= 0.8)\n", ours / peer
}'

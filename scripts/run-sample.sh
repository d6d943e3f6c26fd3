#!/usr/bin/env bash
# The run command: installs what is missing, builds, serves the bundled
# sample stream (samples/hls) from a loopback HTTP server, exports it with
# the demo key (samples/demo-key.txt) to sample.mp4 (or $1), and says what
# it wrote.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${SUTURA_BUILD_DIR:-$root/build}"
out="${1:-$root/sample.mp4}"

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE="${SUTURA_BUILD_TYPE:-RelWithDebInfo}" >/dev/null
cmake --build "$build" -j "$(nproc)" --target sutura_cli sutura_test_server

work="$(mktemp -d)"
server_pid=""
cleanup() {
  if [[ -n "$server_pid" ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$build/tests/tools/sutura_test_server" "$root/samples/hls" --port-file "$work/port" >/dev/null &
server_pid=$!
for _ in $(seq 1 100); do [[ -s "$work/port" ]] && break; sleep 0.1; done
[[ -s "$work/port" ]] || { echo "run-sample: the sample server did not start" >&2; exit 1; }
url="http://127.0.0.1:$(cat "$work/port")/playlist.m3u8"

echo "exporting $url to $out (demo key)"
start=$(date +%s.%N)
"$build/cli/sutura" hls "$url" -o "$out" --key-file "$root/samples/demo-key.txt" --overwrite
end=$(date +%s.%N)
"$build/cli/sutura" info "$out" | grep '^track'
awk -v s="$start" -v e="$end" -v size="$(stat -c %s "$out")" -v out="$out" \
  'BEGIN { printf "%s: %d bytes, video encrypted (encv, odkm), audio clear, %.2f s\n", out, size, e - s }'

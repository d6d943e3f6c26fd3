#!/usr/bin/env bash
# output-hashes.sh BUILD_DIR [--check]
#
# Makes the outputs whose bytes must not change when the code is only
# reorganised, and prints one SHA-256 per output: the HLS writer benchmark's
# program over a small stream, `sutura hls` exports served from the test
# server, `sutura remux` of a recording and `sutura merge` of MP4 pieces,
# transport-stream pieces and both mixed, each clear and with a fixed key.
# Every input is transport streams with their audio muxed in, made here by
# ffmpeg with fixed settings (one x264 thread, bit-exact muxers), or the
# bundled sample; the inputs' own hashes are printed too, so that a
# difference in them (another ffmpeg) is told apart from one in our output.
#
# With --check the hashes are compared with scripts/output-hashes.expected:
# the differing lines are printed and the exit status is 1.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
usage() { echo "usage: output-hashes.sh BUILD_DIR [--check]" >&2; exit 2; }
[ $# -ge 1 ] || usage
build="$(cd "$1" && pwd)"
check=false
if [ $# -ge 2 ]; then
  [ "$2" = "--check" ] || usage
  check=true
fi
expected_file="$root/scripts/output-hashes.expected"
sutura="$build/cli/sutura"
bench="$build/bench/hls_writer_bench"
server="$build/tests/tools/sutura_test_server"
for tool in "$sutura" "$bench" "$server"; do
  [ -x "$tool" ] || { echo "output-hashes: $tool is not built" >&2; exit 1; }
done

work="$(mktemp -d)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
key=000102030405060708090a0b0c0d0e0f
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
exact=(-fflags +bitexact -flags:v +bitexact -flags:a +bitexact)

# ---- inputs
mkdir -p "$work/in" "$work/hls/h264" "$work/hls/hevc" "$work/hls/sample" "$work/out"
video=(-f lavfi -i "testsrc2=size=320x180:rate=25")
audio=(-f lavfi -i "sine=frequency=440:sample_rate=48000")
# A key frame every 2 s, B-frames, PAT and PMT only before key frames (as
# hls_writer_bench wants them).
ff "${video[@]}" "${audio[@]}" -t 8 -c:v libx264 -threads 1 -preset veryfast -bf 2 -g 50 -pix_fmt yuv420p \
   -c:a aac -b:a 64k "${exact[@]}" -f mpegts -pat_period 3600 -sdt_period 3600 "$work/in/h264.ts"
ff "${video[@]}" "${audio[@]}" -t 6 -c:v libx265 -x265-params "log-level=error:pools=none:frame-threads=1" \
   -g 50 -pix_fmt yuv420p -c:a aac -b:a 64k "${exact[@]}" -f mpegts "$work/in/hevc.ts"
for name in h264 hevc; do
  ff -i "$work/in/$name.ts" -c copy "${exact[@]}" -f hls -hls_time 2 -hls_list_size 0 -hls_playlist_type vod \
     -hls_segment_filename "$work/hls/$name/segment%d.ts" "$work/hls/$name/playlist.m3u8"
done
cp "$root"/samples/hls/* "$work/hls/sample/"
# MP4 pieces: the H.264 stream's segments, remuxed by ffmpeg.
pieces_ts=("$work"/hls/h264/segment0.ts "$work"/hls/h264/segment1.ts "$work"/hls/h264/segment2.ts)
pieces_mp4=()
for i in 0 1 2; do
  ff -i "${pieces_ts[$i]}" -c copy "${exact[@]}" "$work/in/piece$i.mp4"
  pieces_mp4+=("$work/in/piece$i.mp4")
done

# ---- the server
"$server" "$work/hls" --port-file "$work/port" >/dev/null &
server_pid=$!
for _ in $(seq 1 100); do [ -s "$work/port" ] && break; sleep 0.1; done
[ -s "$work/port" ] || { echo "output-hashes: the test server did not start" >&2; exit 1; }
base="http://127.0.0.1:$(cat "$work/port")"

# ---- outputs
run() {  # NAME COMMAND...: runs the command, which writes $work/out/NAME
  local name="$1"
  shift
  if ! "$@" >"$work/log" 2>&1; then
    cat "$work/log" >&2
    echo "output-hashes: making $name failed" >&2
    exit 1
  fi
}
run bench-h264-clear.mp4 "$bench" "$work/in/h264.ts" "$work/out/bench-h264-clear.mp4"
run bench-h264-key.mp4 "$bench" "$work/in/h264.ts" "$work/out/bench-h264-key.mp4" --key "$key"
for name in sample h264 hevc; do
  run "hls-$name-clear.mp4" "$sutura" hls "$base/$name/playlist.m3u8" -o "$work/out/hls-$name-clear.mp4" -q
  run "hls-$name-key.mp4" "$sutura" hls "$base/$name/playlist.m3u8" -o "$work/out/hls-$name-key.mp4" -q --key "$key"
done
run remux-h264-clear.mp4 "$sutura" remux "$work/in/h264.ts" -o "$work/out/remux-h264-clear.mp4" -q
run remux-h264-key.mp4 "$sutura" remux "$work/in/h264.ts" -o "$work/out/remux-h264-key.mp4" -q --key "$key"
mixed=("${pieces_mp4[0]}" "${pieces_ts[1]}" "${pieces_mp4[2]}")
for kind in mp4 ts mixed; do
  case "$kind" in
    mp4) pieces=("${pieces_mp4[@]}") ;;
    ts) pieces=("${pieces_ts[@]}") ;;
    mixed) pieces=("${mixed[@]}") ;;
  esac
  run "merge-$kind-clear.mp4" "$sutura" merge "${pieces[@]}" -o "$work/out/merge-$kind-clear.mp4" -q
  run "merge-$kind-key.mp4" "$sutura" merge "${pieces[@]}" -o "$work/out/merge-$kind-key.mp4" -q --key "$key"
done

# ---- hashes: inputs first, then outputs, each as "HASH  NAME"
hashes() {
  (cd "$work" && find in hls -type f \( -name '*.ts' -o -name '*.mp4' \) | LC_ALL=C sort | sed 's|^|input/|' |
     while read -r name; do printf '%s  %s\n' "$(sha256sum "${name#input/}" | cut -d' ' -f1)" "$name"; done)
  (cd "$work/out" && LC_ALL=C ls | while read -r name; do
     printf '%s  %s\n' "$(sha256sum "$name" | cut -d' ' -f1)" "output/$name"; done)
}
hashes >"$work/hashes"

if ! $check; then
  cat "$work/hashes"
  exit 0
fi
[ -f "$expected_file" ] || { echo "output-hashes: no $expected_file" >&2; exit 1; }
if diff -u "$expected_file" "$work/hashes" >"$work/diff"; then
  echo "output-hashes: all $(grep -c '  output/' "$work/hashes") outputs are byte for byte as expected"
  exit 0
fi
cat "$work/diff"
if grep -q '^[-+][0-9a-f]*  input/' "$work/diff"; then
  echo "output-hashes: the inputs differ from the expected ones (another ffmpeg?): the outputs cannot be compared" >&2
else
  echo "output-hashes: outputs differ from the expected ones" >&2
fi
exit 1

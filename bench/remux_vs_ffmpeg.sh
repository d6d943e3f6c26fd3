#!/usr/bin/env bash
# `sutura remux in.ts -o out.mp4` against `ffmpeg -i in.ts -c copy out.mp4`
# on one ~200 MB H.264+AAC transport stream (the input hls_vs_ffmpeg.sh
# makes), in one run. Checks first that the samples are identical: the MD5
# of every packet of the video and of the audio stream of our clear output
# (ffprobe -show_data_hash) against ffmpeg's, in order. Then prints the wall
# times (the best of ROUNDS runs each, the processes timed from start to
# exit) of ours without and with a key (the video then encrypted) and of
# ffmpeg, the ratios (target: at most 1.0) and the peak resident memories
# (target for ours: below 64 MiB).
#
#   bench/remux_vs_ffmpeg.sh [BUILD_DIR]     (default: ./build; ROUNDS=3)
#
# Build the sutura_cli target first, in a Release build for a meaningful
# figure. The input is made once and kept in BUILD_DIR/bench-data/ (its
# name carries a hash of the recipe, the same as hls_vs_ffmpeg.sh's).
# Needs ffmpeg, ffprobe and GNU time (/usr/bin/time). Not run by CI.
set -euo pipefail

build_dir=${1:-build}
rounds=${ROUNDS:-3}
# shellcheck source=bench/bench-lib.sh
source "$(dirname "$0")/bench-lib.sh"
sutura="$build_dir/cli/sutura"
need_built remux_vs_ffmpeg "$sutura" "sutura_cli target"
need_gnu_time remux_vs_ffmpeg
warn_if_debug remux_vs_ffmpeg "$build_dir"

name=remux_vs_ffmpeg
# shellcheck source=bench/bench-input.sh
source "$(dirname "$0")/bench-input.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
key=000102030405060708090a0b0c0d0e0f
cat "$input" >/dev/null  # every run reads it from the page cache

clear_wall="" clear_rss="" keyed_wall="" keyed_rss="" peer_wall="" peer_rss=""
for ((round = 0; round < rounds; ++round)); do
  rm -f "$work/clear.mp4" "$work/keyed.mp4"
  timed "$work/rss" "$sutura" remux "$input" -o "$work/clear.mp4" -q
  clear_wall=$(best "$wall" "$clear_wall")
  clear_rss=$(most "$rss" "$clear_rss")
  timed "$work/rss" "$sutura" remux "$input" -o "$work/keyed.mp4" --key "$key" -q
  keyed_wall=$(best "$wall" "$keyed_wall")
  keyed_rss=$(most "$rss" "$keyed_rss")
  timed "$work/rss" ffmpeg -nostdin -hide_banner -nostats -loglevel error -y -i "$input" -c copy "$work/ffmpeg.mp4"
  peer_wall=$(best "$wall" "$peer_wall")
  peer_rss=$(most "$rss" "$peer_rss")
done

# The samples, stream by stream: one MD5 per packet, in decode order.
hashes() {
  ffprobe -v error -select_streams "$2" -show_entries packet=data_hash -show_data_hash md5 -of csv=p=0 "$1"
}
same=yes
for stream in v:0 a:0; do
  hashes "$work/clear.mp4" "$stream" >"$work/ours.$stream"
  hashes "$work/ffmpeg.mp4" "$stream" >"$work/peer.$stream"
  if [[ ! -s "$work/peer.$stream" ]] || ! cmp -s "$work/ours.$stream" "$work/peer.$stream"; then
    same=no
    echo "remux_vs_ffmpeg: stream $stream differs: $(wc -l <"$work/ours.$stream") packets of ours," \
      "$(wc -l <"$work/peer.$stream") of ffmpeg's" >&2
  fi
done
packets=$(cat "$work/ours.v:0" "$work/ours.a:0" | wc -l)

size=$(stat -L -c %s "$input")
awk -v size="$size" -v rounds="$rounds" -v same="$same" -v packets="$packets" \
    -v cw="$clear_wall" -v crss="$clear_rss" -v kw="$keyed_wall" -v krss="$keyed_rss" \
    -v pw="$peer_wall" -v prss="$peer_rss" 'BEGIN {
  printf "input: %.1f MB H.264+AAC transport stream; best of %d rounds\n", size / 1e6, rounds
  printf "samples identical to ffmpeg -c copy: %s (%d packets, MD5 each)\n", same, packets
  printf "sutura remux:          wall %8.3f s   peak RSS %8.1f MiB   (target < 64 MiB)\n", cw, crss / 1024
  printf "sutura remux --key:    wall %8.3f s   peak RSS %8.1f MiB   (target < 64 MiB)\n", kw, krss / 1024
  printf "ffmpeg -c copy:        wall %8.3f s   peak RSS %8.1f MiB\n", pw, prss / 1024
  printf "ratio (ours / ffmpeg):      %8.3f clear, %.3f with the key   (target <= 1.0)\n", cw / pw, kw / pw
}'
[[ "$same" == yes ]]

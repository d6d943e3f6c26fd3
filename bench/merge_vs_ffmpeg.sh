#!/usr/bin/env bash
# `sutura merge` of three ~200 MB MP4 pieces against `cat` of the same
# pieces into one file and against `ffmpeg -f concat -c copy`, in one run.
# The pieces are the ~200 MB H.264+AAC stream that hls_vs_ffmpeg.sh makes,
# copied into an MP4 by ffmpeg, three times over (the merge reads them as
# three pieces of one programme). Prints the wall times (the best of ROUNDS
# runs each, the processes timed from start to exit) of ours without and
# with a key (the video then encrypted), of cat, of cat followed by a sync
# of its output (ours puts its output on disk before it names it) and of
# ffmpeg; the ratios (targets: without a key at most the time of cat
# followed by a sync, since ours syncs its output before naming it; with a
# key at most ffmpeg's time, which does not encrypt); and the peak
# resident memories, with ours also less the resident memory of
# `sutura --version` (the libraries loaded and nothing merged; target for
# the merge: at most 16 MiB, whatever the pieces' size).
#
#   bench/merge_vs_ffmpeg.sh [BUILD_DIR]     (default: ./build; ROUNDS=3)
#
# Build the sutura_cli target first, in a Release build for a meaningful
# figure. The piece is made once and kept in BUILD_DIR/bench-data/. The
# outputs (some 600 MB each) go to a temporary folder that is removed at
# the end. Needs ffmpeg and GNU time (/usr/bin/time). Not run by CI.
set -euo pipefail

build_dir=${1:-build}
rounds=${ROUNDS:-3}
# shellcheck source=bench/bench-lib.sh
source "$(dirname "$0")/bench-lib.sh"
sutura="$build_dir/cli/sutura"
need_built merge_vs_ffmpeg "$sutura" "sutura_cli target"
need_gnu_time merge_vs_ffmpeg
warn_if_debug merge_vs_ffmpeg "$build_dir"

name=merge_vs_ffmpeg
# shellcheck source=bench/bench-input.sh
source "$(dirname "$0")/bench-input.sh"
piece="${input%.ts}.mp4"
if [[ ! -f "$piece" ]]; then
  echo "$name: making $piece (once)" >&2
  ffmpeg -nostdin -hide_banner -loglevel error -y -i "$input" -c copy "$piece.part.mp4"
  mv "$piece.part.mp4" "$piece"
fi
# The concat list names it from another folder.
piece=$(realpath "$piece")
size=$(wc -c <"$piece")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
key=000102030405060708090a0b0c0d0e0f
pieces=("$piece" "$piece" "$piece")
for p in "${pieces[@]}"; do echo "file '$p'"; done >"$work/list.txt"
cat "$piece" >/dev/null  # from the page cache, for every contestant

# Runs "$@" ROUNDS times, each into a fresh output ($work/out or
# $work/out.mp4); sets `wall` (the best) and `rss` (the largest, KiB).
rounds_of() {
  local most_wall="" most_rss=""
  for ((round = 0; round < rounds; ++round)); do
    rm -f "$work/out" "$work/out.mp4"
    timed "$work/rss" "$@"
    most_wall=$(best "$wall" "$most_wall")
    most_rss=$(most "$rss" "$most_rss")
  done
  wall=$most_wall rss=$most_rss
}

timed "$work/rss" "$sutura" --version >/dev/null
base_rss=$rss

rounds_of bash -c 'cat "$@" >"'"$work"'/out"' cat "${pieces[@]}"
cat_wall=$wall cat_rss=$rss
# Our merge puts its output on disk before it names it; this is cat doing
# the same.
rounds_of bash -c 'cat "$@" >"'"$work"'/out" && sync --data "'"$work"'/out"' cat "${pieces[@]}"
synced_wall=$wall
rounds_of "$sutura" merge "${pieces[@]}" -o "$work/out.mp4" -q
clear_wall=$wall clear_rss=$rss
rounds_of "$sutura" merge "${pieces[@]}" -o "$work/out.mp4" --key "$key" -q
keyed_wall=$wall keyed_rss=$rss
rounds_of ffmpeg -nostdin -hide_banner -loglevel error -y -f concat -safe 0 -i "$work/list.txt" -c copy "$work/out.mp4"
peer_wall=$wall peer_rss=$rss

awk -v size="$size" -v rounds="$rounds" -v cw="$cat_wall" -v crss="$cat_rss" -v ow="$clear_wall" \
    -v orss="$clear_rss" -v kw="$keyed_wall" -v krss="$keyed_rss" -v pw="$peer_wall" -v prss="$peer_rss" \
    -v base="$base_rss" -v sw="$synced_wall" 'BEGIN {
  printf "pieces: 3 x %.1f MB H.264+AAC MP4; best of %d rounds\n", size / 1e6, rounds
  printf "cat of the pieces:        wall %8.3f s   peak RSS %8.1f MiB\n", cw, crss / 1024
  printf "cat, then sync --data:    wall %8.3f s\n", sw
  printf "sutura merge:             wall %8.3f s   peak RSS %8.1f MiB   (%.1f MiB above sutura --version)\n", ow, orss / 1024, (orss - base) / 1024
  printf "sutura merge --key:       wall %8.3f s   peak RSS %8.1f MiB   (%.1f MiB above sutura --version)\n", kw, krss / 1024, (krss - base) / 1024
  printf "ffmpeg -f concat -c copy: wall %8.3f s   peak RSS %8.1f MiB\n", pw, prss / 1024
  printf "sutura --version:                             peak RSS %8.1f MiB\n", base / 1024
  printf "ratio merge / cat:        %.3f\n", ow / cw
  printf "ratio merge / cat + sync: %.3f   (target <= 1.0)\n", ow / sw
  printf "ratio merge --key / ffmpeg: %.3f (target <= 1.0)\n", kw / pw
}'

#!/usr/bin/env bash
# The HLS writer against `ffmpeg -i in.ts -c copy out.mp4` on one ~200 MB
# H.264+AAC transport stream, in one run: hls_writer_bench feeds the stream
# to the writer in 5 MiB batches of whole segments (with a key, so the video
# is encrypted), ffmpeg remuxes the same file. Prints both wall times (the
# best of ROUNDS runs each, the processes timed from start to exit), their
# ratio (target: at most 1.0), both peak resident memories and the least
# CPU time (user + sys) of each; also the ratio against ffmpeg followed by
# a sync of its output, since our writer syncs its file before it is done,
# and the time the disk alone takes to write and sync as many bytes.
#
#   bench/hls_vs_ffmpeg.sh [BUILD_DIR]     (default: ./build; ROUNDS=3)
#
# Build hls_writer_bench first, in a Release build for a meaningful figure.
# The input is made once and kept in BUILD_DIR/bench-data/ (its name
# carries a hash of the recipe). Not run by CI.
set -euo pipefail

build_dir=${1:-build}
rounds=${ROUNDS:-3}
# shellcheck source=bench/bench-lib.sh
source "$(dirname "$0")/bench-lib.sh"
bench="$build_dir/bench/hls_writer_bench"
need_built hls_vs_ffmpeg "$bench" "hls_writer_bench target"
warn_if_debug hls_vs_ffmpeg "$build_dir"

name=hls_vs_ffmpeg
# shellcheck source=bench/bench-input.sh
source "$(dirname "$0")/bench-input.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
key=000102030405060708090a0b0c0d0e0f
cat "$input" >/dev/null  # both read it from the page cache

have_time=0
[[ -x /usr/bin/time ]] && have_time=1
ours_wall="" ours_rss="" peer_wall="" peer_rss="" synced_wall="" ours_cpu="" peer_cpu="" disk_wall=""
# Each run writes a new file, as the export does (it writes a fresh ".tmp"
# file): the output of the run before is deleted first, untimed, so that
# neither side pays for truncating it.
for ((round = 0; round < rounds; ++round)); do
  rm -f "$work/ours.mp4"
  t0=$(now)
  if ((have_time)); then
    report=$(/usr/bin/time -f '%U %S' -o "$work/ours.cpu" "$bench" "$input" "$work/ours.mp4" --key "$key")
  else
    report=$("$bench" "$input" "$work/ours.mp4" --key "$key")
  fi
  t1=$(now)
  ours_wall=$(best "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" "$ours_wall")
  ours_rss=$(most "$(printf '%s\n' "$report" | sed -n 's/^peak_rss_kib=//p')" "$ours_rss")

  rm -f "$work/ffmpeg.mp4"
  t0=$(now)
  if ((have_time)); then
    /usr/bin/time -f '%M %U %S' -o "$work/ffmpeg.rss" \
      ffmpeg -nostdin -hide_banner -nostats -benchmark -y -i "$input" -c copy "$work/ffmpeg.mp4" \
      2>"$work/ffmpeg.log"
  else
    ffmpeg -nostdin -hide_banner -nostats -benchmark -y -i "$input" -c copy "$work/ffmpeg.mp4" \
      2>"$work/ffmpeg.log"
  fi
  t1=$(now)
  peer_wall=$(best "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" "$peer_wall")
  if ((have_time)); then
    read -r rss user sys < <(tail -n 1 "$work/ffmpeg.rss")
    peer_cpu=$(best "$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')" "$peer_cpu")
    read -r user sys < <(tail -n 1 "$work/ours.cpu")
    ours_cpu=$(best "$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')" "$ours_cpu")
  else
    rss=$(sed -n 's/.*bench: maxrss=\([0-9]*\)[kK]i\{0,1\}B.*/\1/p' "$work/ffmpeg.log" | tail -n 1)
  fi
  peer_rss=$(most "${rss:-0}" "$peer_rss")

  # Our writer ends with its file on disk (the final flush syncs it);
  # ffmpeg leaves it in the page cache. The same remux followed by a sync
  # of its output compares like with like.
  rm -f "$work/ffmpeg.mp4"
  t0=$(now)
  ffmpeg -nostdin -hide_banner -nostats -loglevel error -y -i "$input" -c copy "$work/ffmpeg.mp4"
  sync --data "$work/ffmpeg.mp4"
  t1=$(now)
  synced_wall=$(best "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" "$synced_wall")

  # What the disk alone needs to take as many bytes and sync them: the
  # least time any writer that ends with its file on disk can take.
  out_size=$(stat -c %s "$work/ours.mp4")
  rm -f "$work/disk"
  t0=$(now)
  dd if=/dev/zero of="$work/disk" bs=1M count="$out_size" iflag=count_bytes conv=fdatasync status=none
  t1=$(now)
  disk_wall=$(best "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" "$disk_wall")
  rm -f "$work/disk"
done

size=$(stat -c %s "$input")
batches=$(printf '%s\n' "$report" | sed -n 's/^batches=//p')
awk -v size="$size" -v batches="$batches" -v ow="$ours_wall" -v pw="$peer_wall" -v orss="$ours_rss" \
    -v prss="$peer_rss" -v sw="$synced_wall" -v rounds="$rounds" -v oc="$ours_cpu" -v pc="$peer_cpu" \
    -v dw="$disk_wall" 'BEGIN {
  printf "input: %.1f MB H.264+AAC transport stream, %d batches; best of %d rounds\n", size / 1e6, batches, rounds
  printf "hls_writer_bench (key):        wall %8.3f s   peak RSS %8.1f MiB\n", ow, orss / 1024
  printf "ffmpeg -c copy:                wall %8.3f s   peak RSS %8.1f MiB\n", pw, prss / 1024
  printf "ffmpeg -c copy, then synced:   wall %8.3f s\n", sw
  printf "as many bytes written and synced alone: wall %.3f s\n", dw
  printf "ratio (ours / ffmpeg):              %8.3f     (target <= 1.0)\n", ow / pw
  printf "ratio (ours / ffmpeg synced):       %8.3f\n", ow / sw
  if (oc != "" && pc != "") printf "CPU user+sys (least): ours %.2f s, ffmpeg %.2f s\n", oc, pc
}'

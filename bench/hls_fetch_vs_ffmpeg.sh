#!/usr/bin/env bash
# `sutura hls URL` against `ffmpeg -i URL -c copy out.mp4` on one ~120 MB
# H.264+AAC stream cut into 20 segments (a media playlist made by ffmpeg's
# hls muxer), served from loopback by sutura_test_server, in one run: first
# with a delay of DELAY_MS (default 100) before every answer, where our
# parallel fetch counts (target ratio: at most 0.5), then without a delay
# (target ratio: at most 1.0). Then the same picture with its audio in a
# rendition of its own (a master playlist naming a video-only variant and
# an audio rendition, each cut into 20 segments), both ways: ours fetches
# the rendition beside the variant; ffmpeg maps the video and the audio
# (`-map 0:v -map 0:a`). Ours runs with a key (the video encrypted),
# ffmpeg copies the streams. Prints both wall times (the best of ROUNDS runs
# each, the processes timed from start to exit), their ratio and both peak
# resident memories (target for ours: below 64 MiB).
#
#   bench/hls_fetch_vs_ffmpeg.sh [BUILD_DIR]     (default: ./build; ROUNDS=3, DELAY_MS=100, JOBS=)
#
# Build the sutura_cli and sutura_test_server targets first, in a Release
# build for a meaningful figure; JOBS, when set, is passed as --jobs. The
# streams are made once and kept in BUILD_DIR/bench-data/ (their folders'
# names carry a hash of the recipe). Needs ffmpeg and GNU time
# (/usr/bin/time). Not run by CI.
set -euo pipefail

build_dir=${1:-build}
rounds=${ROUNDS:-3}
delay_ms=${DELAY_MS:-100}
jobs=${JOBS:-}
sutura="$build_dir/cli/sutura"
server="$build_dir/tests/tools/sutura_test_server"
# shellcheck source=bench/bench-lib.sh
source "$(dirname "$0")/bench-lib.sh"
for tool in "$sutura" "$server"; do
  need_built hls_fetch_vs_ffmpeg "$tool" "sutura_cli and sutura_test_server targets"
done
need_gnu_time hls_fetch_vs_ffmpeg
warn_if_debug hls_fetch_vs_ffmpeg "$build_dir"

# 120 s at 8 Mbit/s with a key frame every 2 s, cut into 6 s segments; the
# audio muxed in, or (the second recipe) in a rendition of its own.
source_args='-f lavfi -i testsrc2=size=640x360:rate=25,noise=alls=40:allf=t
-f lavfi -i sine=frequency=440:sample_rate=48000,aformat=channel_layouts=stereo -t 120'
codec_args='-c:v libx264 -preset veryfast -bf 2 -g 50 -b:v 8M -maxrate 8M -bufsize 8M -pix_fmt yuv420p
-c:a aac -b:a 128k -f hls -hls_time 6 -hls_list_size 0 -hls_playlist_type vod'
muxed_recipe="$source_args $codec_args"
separate_recipe="$source_args -map 0:v -map 1:a $codec_args"
data_dir="$build_dir/bench-data"

# Makes the stream of a recipe once (NAME RECIPE SEGMENTS PLAYLIST, then
# arguments that go before the segments' name); sets `stream` to its folder.
make_stream() {
  local name=$1 recipe=$2 segment_names=$3 playlist=$4
  shift 4
  stream="$data_dir/$name-$(printf '%s|' "$recipe" "$@" | md5sum | cut -c1-12)"
  if [[ ! -d "$stream" ]]; then
    echo "hls_fetch_vs_ffmpeg: making $stream (once)" >&2
    rm -rf "$stream.part"
    mkdir -p "$stream.part"
    # shellcheck disable=SC2086  # the recipe is a word list
    ffmpeg -nostdin -hide_banner -loglevel error -y $recipe "$@" -hls_segment_filename "$stream.part/$segment_names" \
      "$stream.part/$playlist"
    rm -rf "$stream"
    mv "$stream.part" "$stream"
  fi
}
make_stream hls-fetch "$muxed_recipe" 's%02d.ts' index.m3u8
muxed_stream=$stream
make_stream hls-fetch-separate "$separate_recipe" 's%v_%02d.ts' 'p%v.m3u8' \
  -var_stream_map 'v:0,agroup:aud a:0,agroup:aud,default:yes' -master_pl_name master.m3u8
separate_stream=$stream
segments=$(grep -c '^s[0-9]*\.ts$' "$muxed_stream/index.m3u8")
size=$(cat "$muxed_stream"/s*.ts | wc -c)

work=$(mktemp -d)
server_pid=""
stop_server() {
  if [[ -n "$server_pid" ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}
trap 'stop_server; rm -rf "$work"' EXIT
key=000102030405060708090a0b0c0d0e0f
cat "$muxed_stream"/* "$separate_stream"/* >/dev/null  # the server reads them from the page cache

# Starts the server over a stream's folder (FOLDER PLAYLIST DELAY) and sets `url`.
start_server() {
  rm -f "$work/port"
  "$server" "$1" --delay-ms "$3" --port-file "$work/port" >/dev/null 2>"$work/server.log" &
  server_pid=$!
  for ((i = 0; i < 100; ++i)); do
    [[ -s "$work/port" ]] && break
    sleep 0.05
  done
  if [[ ! -s "$work/port" ]]; then
    echo "hls_fetch_vs_ffmpeg: the server did not start:" >&2
    cat "$work/server.log" >&2
    exit 1
  fi
  url="http://127.0.0.1:$(cat "$work/port")/$2"
}

# One setting (LABEL FOLDER PLAYLIST DELAY FFMPEG_MAPS...): ROUNDS runs of
# each, alternating; prints one block.
measure() {
  local label=$1 folder=$2 playlist=$3 delay=$4 ours_wall="" ours_rss="" peer_wall="" peer_rss="" wall rss
  shift 4
  start_server "$folder" "$playlist" "$delay"
  local job_args=()
  [[ -n "$jobs" ]] && job_args=(--jobs "$jobs")
  for ((round = 0; round < rounds; ++round)); do
    rm -f "$work/ours.mp4"
    timed "$work/rss" "$sutura" hls "$url" -o "$work/ours.mp4" --key "$key" -q "${job_args[@]}"
    ours_wall=$(best "$wall" "$ours_wall")
    ours_rss=$(most "$rss" "$ours_rss")

    timed "$work/rss" ffmpeg -nostdin -hide_banner -nostats -loglevel error -y -i "$url" "$@" -c copy "$work/ffmpeg.mp4"
    peer_wall=$(best "$wall" "$peer_wall")
    peer_rss=$(most "$rss" "$peer_rss")
  done
  stop_server
  awk -v label="$label" -v delay="$delay" -v ow="$ours_wall" -v pw="$peer_wall" -v orss="$ours_rss" -v prss="$peer_rss" \
      -v target="$( ((delay > 0)) && echo 0.5 || echo 1.0)" 'BEGIN {
    printf "%s, delay %d ms per request:\n", label, delay
    printf "  sutura hls (key):   wall %8.3f s   peak RSS %8.1f MiB   (target < 64 MiB)\n", ow, orss / 1024
    printf "  ffmpeg -c copy:     wall %8.3f s   peak RSS %8.1f MiB\n", pw, prss / 1024
    printf "  ratio (ours / ffmpeg):   %8.3f     (target <= %s)\n", ow / pw, target
  }'
}

awk -v size="$size" -v segments="$segments" -v rounds="$rounds" -v jobs="${jobs:-default}" 'BEGIN {
  printf "stream: %.1f MB H.264+AAC in %d segments over loopback HTTP; best of %d rounds; jobs %s\n",
         size / 1e6, segments, rounds, jobs
}'
measure "muxed audio" "$muxed_stream" index.m3u8 "$delay_ms"
measure "muxed audio" "$muxed_stream" index.m3u8 0
measure "separate audio rendition" "$separate_stream" master.m3u8 "$delay_ms" -map 0:v -map 0:a
measure "separate audio rendition" "$separate_stream" master.m3u8 0 -map 0:v -map 0:a

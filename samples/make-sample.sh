#!/usr/bin/env bash
# Makes the bundled sample: a six-second HLS stream (H.264 with B-frames and
# AAC, 320x180, three two-second MPEG-TS segments and a media playlist) in
# samples/hls/. The files are committed; run this again only to remake them.
set -euo pipefail
cd "$(dirname "$0")"
rm -rf hls
mkdir -p hls
ffmpeg -nostdin -hide_banner -loglevel error -y \
  -f lavfi -i testsrc2=size=320x180:rate=25 \
  -f lavfi -i sine=frequency=440:sample_rate=44100 \
  -t 6 -c:v libx264 -preset veryfast -bf 2 -g 50 -pix_fmt yuv420p -c:a aac -b:a 64k \
  -f hls -hls_time 2 -hls_list_size 0 -hls_playlist_type vod \
  -hls_segment_filename hls/segment%d.ts hls/playlist.m3u8

# Sourced by the benchmarks that share the ~200 MB H.264+AAC transport
# stream: sets `input` to its path in "$build_dir/bench-data", making it
# once (its name carries a hash of the recipe). Needs build_dir and a
# `name` for messages.
#
# A key frame every 2 s (one segment each); a PAT and PMT only before key
# frames, where hls_writer_bench lets a segment start.
recipe='-f lavfi -i testsrc2=size=640x360:rate=25,noise=alls=40:allf=t
-f lavfi -i sine=frequency=440:sample_rate=48000,aformat=channel_layouts=stereo -t 190
-c:v libx264 -preset veryfast -bf 2 -g 50 -b:v 8M -maxrate 8M -bufsize 8M -pix_fmt yuv420p
-c:a aac -b:a 128k -f mpegts -pat_period 3600 -sdt_period 3600'
data_dir="$build_dir/bench-data"
input="$data_dir/hls-bench-$(printf '%s' "$recipe" | md5sum | cut -c1-12).ts"
if [[ ! -f "$input" ]]; then
  mkdir -p "$data_dir"
  echo "$name: making $input (once)" >&2
  # shellcheck disable=SC2086  # the recipe is a word list
  ffmpeg -nostdin -hide_banner -loglevel error -y $recipe "$input.part.ts"
  mv "$input.part.ts" "$input"
fi

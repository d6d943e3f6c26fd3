# Sourced by the benchmark scripts: timing helpers and the build check.

# Seconds since the epoch, with nanoseconds.
now() { date +%s.%N; }
# The smaller / larger of two numbers; an empty second one loses.
best() { awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a < b) ? a : b }'; }
most() { awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a > b) ? a : b }'; }

# Warns (as NAME) when BUILD_DIR is a Debug build, whose figures mean little.
warn_if_debug() {
  if grep -q '^CMAKE_BUILD_TYPE:STRING=Debug$' "$2/CMakeCache.txt" 2>/dev/null; then
    echo "$1: warning: $2 is a Debug build" >&2
  fi
}

# Fails (as NAME) when the built FILE is missing, naming the TARGETS to
# build.
need_built() {
  if [[ ! -x "$2" ]]; then
    echo "$1: $2 not found (build the $3)" >&2
    exit 1
  fi
}

# Fails (as NAME) without GNU time, which the peak memories come from.
need_gnu_time() {
  if [[ ! -x /usr/bin/time ]]; then
    echo "$1: /usr/bin/time (GNU time) is needed for the peak memories" >&2
    exit 1
  fi
}

# Runs the command after RSS_FILE under GNU time, which writes its peak
# resident size there; sets `wall` (s) and `rss` (KiB).
# shellcheck disable=SC2034  # wall and rss are the caller's
timed() {
  local rss_file=$1 t0 t1
  shift
  t0=$(now)
  /usr/bin/time -f '%M' -o "$rss_file" "$@"
  t1=$(now)
  wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
  rss=$(tail -n 1 "$rss_file")
}

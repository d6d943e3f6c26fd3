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

#!/usr/bin/env bash
# Installs BUILD_DIR into a temporary prefix and checks what a host gets
# there: the libraries' SONAMEs, the command's version, and a small host
# (tests/install/Consumer.cpp) built once through pkg-config and once
# through find_package(Sutura), each run against the installed libraries.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:?usage: install-check.sh BUILD_DIR}" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

fail() { echo "install-check: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
version="$(sed -n 's/^#define SUTURA_VERSION_STRING "\(.*\)"$/\1/p' "$prefix/include/sutura/SuturaVersion.h")"
[ -n "$version" ] || fail "the installed SuturaVersion.h gives no version"
major="${version%%.*}"
libdir="$(dirname "$(find "$prefix" -name "libsutura.so" | head -n 1)")"
[ -d "$libdir" ] || fail "no libsutura.so installed"

for lib in sutura zdcommon zdcoreplayer; do
  [ -L "$libdir/lib$lib.so" ] || fail "lib$lib.so is not a link to the versioned library"
  soname="$(readelf -d "$libdir/lib$lib.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')"
  [ "$soname" = "lib$lib.so.$major" ] || fail "lib$lib.so has SONAME '$soname', not lib$lib.so.$major"
  [ -e "$libdir/lib$lib.so.$version" ] || fail "no lib$lib.so.$version"
done

[ "$("$prefix/bin/sutura" --version)" = "sutura $version" ] || fail "the installed sutura does not say version $version"

export PKG_CONFIG_PATH="$libdir/pkgconfig"
[ "$(pkg-config --modversion sutura)" = "$version" ] || fail "pkg-config gives another version"
# shellcheck disable=SC2046
c++ -std=c++17 -o "$work/consumer-pc" "$root/tests/install/Consumer.cpp" $(pkg-config --cflags --libs sutura) \
  || fail "a host does not build with pkg-config's flags"
[ "$(LD_LIBRARY_PATH="$libdir" "$work/consumer-pc")" = "$version" ] || fail "the pkg-config host does not run"

cmake -S "$root/tests/install" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  -DSUTURA_EXPECTED_VERSION="$version" >/dev/null || fail "find_package(Sutura $version) failed"
cmake --build "$work/consumer" >/dev/null || fail "a host does not build with find_package(Sutura)"
# The imported targets carry the libraries' paths: no LD_LIBRARY_PATH.
[ "$("$work/consumer/consumer")" = "$version" ] || fail "the find_package host does not run"

echo "install-check: version $version installs with its SONAMEs, pkg-config and find_package work"

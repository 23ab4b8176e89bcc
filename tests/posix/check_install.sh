#!/bin/sh
# Installs the build tree into a scratch prefix and builds a C program
# against it twice: with pkg-config and with find_package(hostlink).
# Usage: check_install.sh BUILD_DIR PROBE_DIR C_COMPILER [CMAKE]
set -eu
build=$1 probe=$2 cc=$3 cmake=${4:-cmake}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix

"$cmake" --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'libhostlink.so.1' | head -n 1)")
test -n "$libdir"
test -f "$prefix/include/hostlink.h"

# A sanitized build needs its run time first; the probe only runs the library.
sanitizer_libs=$(ldd "$libdir/libhostlink.so.1" | awk '/lib(asan|ubsan|tsan)/ {print $3}' | tr '\n' ':')
run() { LD_PRELOAD="$sanitizer_libs" LD_LIBRARY_PATH="$libdir" ASAN_OPTIONS=detect_leaks=0 "$@"; }
want="the link is busy: another program is using the port"

export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046
"$cc" -o "$scratch/probe_pc" "$probe/probe.c" $(pkg-config --cflags --libs hostlink)
test "$(run "$scratch/probe_pc")" = "$want"
test "$(pkg-config --modversion hostlink)" = "1.0.0"

"$cmake" -S "$probe" -B "$scratch/probe_build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" >/dev/null
"$cmake" --build "$scratch/probe_build" >/dev/null
test "$(run "$scratch/probe_build/probe")" = "$want"
echo "pkg-config and find_package both build against the installed library"

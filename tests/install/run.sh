#!/usr/bin/env bash
# Installs the built library into a temporary prefix and builds small
# outside C programs against it, once with find_package(dovaduvi) and once
# with pkg-config, then runs them: app (the library alone), sim_scan (a scan
# from the installed simulator, libdovaduvi-sim), the README's caller example
# as written, and the installed dovaduvi-scan.
#
#   run.sh BUILD_DIR WORK_DIR C_COMPILER [SANITIZE]
set -euo pipefail
build=$1
work=$2
cc=$3
sanitize=${4:-}
here=$(cd "$(dirname "$0")" && pwd)

flags=""
if [ -n "$sanitize" ]; then
  flags="-fsanitize=$sanitize -fno-omit-frame-pointer"
fi

rm -rf "$work"
mkdir -p "$work"
prefix="$work/prefix"

echo "== install into $prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log"
test -f "$prefix/include/dovaduvi/dovaduvi.h"
test -f "$prefix/include/dovaduvi/driver.h"
test -f "$prefix/include/dovaduvi/window.h"
test -f "$prefix/include/dovaduvi/simulator.h"
test -f "$prefix/include/dovaduvi/replay.h"
pc=$(find "$prefix" -name dovaduvi.pc -print -quit)
test -n "$pc"
config=$(find "$prefix" -name dovaduviConfig.cmake -print -quit)
test -n "$config"

echo "== find_package(dovaduvi)"
cmake -S "$here/app" -B "$work/app-cmake" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
  >"$work/app-cmake.log"
cmake --build "$work/app-cmake" >>"$work/app-cmake.log"
"$work/app-cmake/app"
# Page files go to $TMPDIR/<folder>: a folder of this test's own.
export TMPDIR="$work/tmp"
mkdir -p "$TMPDIR"
timeout 120 "$work/app-cmake/sim_scan"

echo "== pkg-config dovaduvi"
export PKG_CONFIG_PATH="$(dirname "$pc")"
cflags=$(pkg-config --cflags dovaduvi)
libs=$(pkg-config --libs dovaduvi)
libdir=$(pkg-config --variable=libdir dovaduvi)
echo "cflags: $cflags"
echo "libs:   $libs"
# Relocatable: the paths lie inside the prefix the files were installed to.
case "$(cd "$libdir" && pwd)" in "$(cd "$prefix" && pwd)"/*) ;; *) echo "libdir $libdir outside $prefix"; exit 1;; esac
# shellcheck disable=SC2086
"$cc" $flags -std=c11 -Wall -Wextra -Werror "$here/app/app.c" $cflags $libs -o "$work/app-pc"
LD_LIBRARY_PATH="$libdir" "$work/app-pc"

echo "== pkg-config dovaduvi-sim"
simlibs=$(pkg-config --libs dovaduvi-sim)
echo "libs:   $simlibs"
# The simulator comes before the library on the link line, and that is fine:
# it exports its C interface (the simulator's and the replay's) and nothing
# else (no second window API).
case "$simlibs" in *-ldovaduvi-sim*-ldovaduvi*) ;; *) echo "unexpected order: $simlibs"; exit 1;; esac
extra=$(nm -D --defined-only "$libdir/libdovaduvi-sim.so" | awk '$2 == "T" || $2 == "D" || $2 == "B" {print $3}' \
  | grep -v '^DvdSimulator' | grep -v '^DvdReplay' || true)
if [ -n "$extra" ]; then echo "libdovaduvi-sim exports more than its C interface: $extra"; exit 1; fi
# shellcheck disable=SC2086
"$cc" $flags -std=c11 -Wall -Wextra -Werror "$here/app/sim_scan.c" $(pkg-config --cflags dovaduvi-sim) \
  $simlibs -o "$work/sim-scan-pc"
LD_LIBRARY_PATH="$libdir" timeout 120 "$work/sim-scan-pc"

echo "== the README's caller example scans from the simulator as written"
sed -n '/<!-- caller-example -->/,/<!-- \/caller-example -->/p' "$here/../../README.md" \
  | grep -v '^<!--' | grep -v '^```' >"$work/readme-example.c"
test -s "$work/readme-example.c"
# Its build line: cc scan.c $(pkg-config --cflags --libs dovaduvi-sim)
# shellcheck disable=SC2046
"$cc" $flags -std=c11 -Wall -Wextra -Werror "$work/readme-example.c" \
  $(pkg-config --cflags --libs dovaduvi-sim) -o "$work/readme-example"
# It makes the page folder where the library puts it: under $TMPDIR.
example_tmp="$work/example-tmp"
mkdir -p "$example_tmp"
TMPDIR="$example_tmp" LD_LIBRARY_PATH="$libdir" timeout 120 "$work/readme-example" \
  >"$work/readme-example.out"
cat "$work/readme-example.out"
test "$(grep -c '^page: ' "$work/readme-example.out")" -eq 2
grep -q '^page: '"$example_tmp"'/myscans/' "$work/readme-example.out"
grep -q '^status: job ended$' "$work/readme-example.out"
test "$(find "$example_tmp/myscans" -type f | wc -l)" -eq 2
# A page folder that cannot be made: it says why, and its exit code tells.
status=0
TMPDIR=/proc/nonexistent LD_LIBRARY_PATH="$libdir" timeout 120 "$work/readme-example" \
  >/dev/null 2>"$work/readme-example.err" || status=$?
cat "$work/readme-example.err"
test "$status" -eq 2
grep -q '/proc/nonexistent/myscans' "$work/readme-example.err"

echo "== installed dovaduvi-scan"
if [ -x "$prefix/bin/dovaduvi-scan" ]; then
  "$prefix/bin/dovaduvi-scan" --version
fi
echo "install test passed"

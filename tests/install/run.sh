#!/usr/bin/env bash
# Installs the built library into a temporary prefix and builds a small
# outside C program against it, once with find_package(dovaduvi) and once
# with pkg-config, then runs both (and the installed dovaduvi-scan).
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

echo "== the README's caller example builds"
sed -n '/<!-- caller-example -->/,/<!-- \/caller-example -->/p' "$here/../../README.md" \
  | grep -v '^<!--' | grep -v '^```' >"$work/readme-example.c"
test -s "$work/readme-example.c"
# shellcheck disable=SC2086
"$cc" $flags -std=c11 -Wall -Wextra -Werror "$work/readme-example.c" $cflags $libs \
  -o "$work/readme-example"

echo "== installed dovaduvi-scan"
if [ -x "$prefix/bin/dovaduvi-scan" ]; then
  "$prefix/bin/dovaduvi-scan" --version
fi
echo "install test passed"

#!/usr/bin/env bash
# Configures the sources for the prefix /usr (nothing is built), as a user
# does who configured the tree before with the default prefix, and checks
# where its install would put the SANE backend's files: the backend in a
# folder that Debian's libsane searches for backends (as its dll reports
# them), one below the library (where the backend looks for it first), its
# configuration files in /etc/sane.d, the folder that libsane and the
# backend read (not /usr/etc/sane.d).
#
#   sane_prefix_usr.sh SOURCE_DIR WORK_DIR
set -euo pipefail
src=$1
work=$2
fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work/conf"
cmake -S "$src" -B "$work/usr" -DDOVADUVI_BUILD_TESTS=OFF -DDOVADUVI_BUILD_BENCH=OFF \
  -DDOVADUVI_BUILD_TOOLS=OFF >"$work/configure.log"
cmake -S "$src" -B "$work/usr" -DCMAKE_INSTALL_PREFIX=/usr >>"$work/configure.log"
rules=$work/usr/sane/cmake_install.cmake
[ -f "$rules" ] || fail "no install rules for the SANE backend"

# The folder that the install rules give a file (`name` ends its path),
# with the prefix put in.
dest() {
  awk -v name="$1" '
    /file\(INSTALL DESTINATION "/ { split($0, q, "\""); dir = q[2] }
    dir != "" && index($0, "/" name "\"") { print dir; exit }
    /\)$/ { dir = "" }' "${2:-$rules}" | sed 's|${CMAKE_INSTALL_PREFIX}|/usr|'
}
backend_dir=$(dest libsane-dovaduvi.so.1)
conf_dir=$(dest dovaduvi.conf)
dlld_dir=$(dest dll.d/dovaduvi)
lib_dir=$(dest libdovaduvi.so.0 "$work/usr/cmake_install.cmake")
echo "backend: $backend_dir; dovaduvi.conf: $conf_dir; dll.d entry: $dlld_dir; library: $lib_dir"

# Where libsane's dll looks for backends.
echo dovaduvi-probe >"$work/conf/dll.conf"
search=$(SANE_CONFIG_DIR="$work/conf" SANE_DEBUG_DLL=255 scanimage -L 2>&1 |
  sed -n "s/.*searching backend \`dovaduvi-probe' in \`\([^']*\)'.*/\1/p")
[ -n "$search" ] || fail "libsane's dll does not say where it searches"
echo "libsane searches: $search"
case ":$search:" in *":$backend_dir:"*) ;; *) fail "libsane does not look in $backend_dir";; esac
[ "$backend_dir" = "$lib_dir/sane" ] || fail "the backend goes to $backend_dir, not below the library ($lib_dir)"
[ "$conf_dir" = /etc/sane.d ] || fail "dovaduvi.conf goes to $conf_dir, not /etc/sane.d"
[ "$dlld_dir" = /etc/sane.d/dll.d ] || fail "the dll.d entry goes to $dlld_dir, not /etc/sane.d/dll.d"
echo "SANE files for the prefix /usr: where libsane finds them"

#!/usr/bin/env bash
# Builds the Debian packages from a copy of this tree (dpkg-buildpackage
# writes into the parent folder, so the clone stays clean), checks them with
# lintian, installs them with apt-get, runs their autopkgtest tests against
# the installed files, and purges them again. The machine ends as it began:
# the installed packages and /etc are compared before and after.
#
#   ci/debian-packages.sh [WORK_DIR]     (as root; default a temporary folder,
#                                        removed again when all went well)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
own_work=
if [ $# -ge 1 ]; then
  work=$1
else
  work=$(mktemp -d /tmp/dovaduvi-deb.XXXXXX)
  own_work=1
fi
jobs=${DEB_JOBS:-$(nproc)}
export DEBIAN_FRONTEND=noninteractive

rm -rf "$work"
mkdir -p "$work/src"
src="$work/src/dovaduvi"
mkdir -p "$src"
if [ -d "$root/.git" ] || [ -f "$root/.git" ]; then
  (cd "$root" && git ls-files -co --exclude-standard -z | tar --null -cf - -T -) | tar -xf - -C "$src"
else
  tar -C "$root" --exclude='./build*' --exclude='./obj-*' -cf - . | tar -xf - -C "$src"
fi

# What the machine holds now: packages, users and groups, and /etc (the
# backup copies that adduser and deluser leave, "passwd-" and the like,
# and the linker cache, which ldconfig rewrites, are left out).
snapshot() {
  dpkg-query -W -f '${db:Status-Abbrev} ${Package}:${Architecture} ${Version}\n' | sort >"$1.pkgs"
  (cd /etc && find . -xdev \( -type f -o -type l \) ! -name '*-' ! -name 'ld.so.cache' \
     -printf '%p %m %u:%g\n' | sort) >"$1.etc"
  (cd /etc && find . -xdev -type f ! -name '*-' ! -name 'ld.so.cache' -print0 \
     | sort -z | xargs -0 md5sum) >"$1.etc-sums"
}
snapshot "$work/before"

echo "== dpkg-buildpackage"
start=$(date +%s)
(cd "$src" && dpkg-buildpackage -us -uc -b -j"$jobs") >"$work/build.log" 2>&1 || {
  tail -n 60 "$work/build.log"; exit 1; }
echo "built in $(($(date +%s) - start)) s"
debs=
for d in "$work/src"/*.deb; do
  case "$d" in *-dbgsym_*) ;; *) debs="$debs ./$(basename "$d")" ;; esac
done
for d in $debs; do
  echo "-- $d"
  dpkg-deb -c "$work/src/$d" | awk '$1 !~ /^d/ {print "   " $6 ($7 ? " " $7 " " $8 : "")}'
done

# The symbols files hold every export: one more export, or one fewer in a
# later version, fails the build (dpkg-gensymbols -c4, as debian/rules
# runs it).
echo "== symbols files"
for lib in libdovaduvi0 libdovaduvi-sim0; do
  pkgdir="$src/debian/$lib"
  grep -v '^ .*@Base' "$src/debian/$lib.symbols" >"$work/$lib.fewer"
  grep '^ .*@Base' "$src/debian/$lib.symbols" | tail -n +2 >>"$work/$lib.fewer"
  if (cd "$src" && dpkg-gensymbols -c4 -p"$lib" -P"$pkgdir" -I"$work/$lib.fewer" \
      -O"$work/$lib.out") >"$work/$lib.log" 2>&1; then
    echo "$lib: an export missing from the symbols file went unnoticed"; exit 1
  fi
  { cat "$src/debian/$lib.symbols"; echo " DvdNoSuchExport@Base 0.1.0"; } >"$work/$lib.more"
  if (cd "$src" && dpkg-gensymbols -v99 -c4 -p"$lib" -P"$pkgdir" -I"$work/$lib.more" \
      -O"$work/$lib.out") >"$work/$lib.log" 2>&1; then
    echo "$lib: an export lost from the library went unnoticed"; exit 1
  fi
  echo "$lib: a changed export fails the build"
done

echo "== lintian --pedantic"
# (Its scratch files go to the work folder, not /tmp.)
mkdir -p "$work/lintian-tmp"
TMPDIR="$work/lintian-tmp" lintian --pedantic --display-info --fail-on error,warning \
  "$work/src"/*.changes

echo "== apt-get install"
# shellcheck disable=SC2086
(cd "$work/src" && apt-get install -y -q --no-install-recommends $debs)

echo "== autopkgtest"
status=0
autopkgtest --no-built-binaries --output-dir "$work/autopkgtest" "$src/" -- null || status=$?

echo "== purge"
snapshot "$work/installed"
new=$(comm -13 <(awk '{print $2}' "$work/before.pkgs" | sort) \
  <(awk '{print $2}' "$work/installed.pkgs" | sort) | xargs)
echo "purging: $new"
# shellcheck disable=SC2086
apt-get purge -y -q $new
snapshot "$work/after"
for part in pkgs etc etc-sums; do
  if ! diff -u "$work/before.$part" "$work/after.$part"; then
    echo "the machine is not as it was ($part)"
    status=1
  fi
done
if [ "$status" -ne 0 ]; then
  echo "Debian packages: FAILED"
  exit 1
fi
if [ -n "$own_work" ]; then rm -rf "$work"; fi
echo "Debian packages: built, lintian-clean, tested and purged"

#!/usr/bin/env bash
# The benchmark table: page writers beside dd and ImageMagick's convert,
# whole jobs at real speed beside the pauses the protocol mandates, and the
# CPU time of an idle connection, each measured in this one run and printed
# as one table (bench/table.py says what each row is).
#
#   bench/run-table.sh           the full table (about a quarter of an hour)
#   bench/run-table.sh --quick   fewer runs and pages (about a minute)
#
# Installs the packages of ci/packages.txt and bench/packages.txt that are
# missing, then configures and builds in ./build (DOVADUVI_BUILD_DIR
# overrides it), as ./dev does.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${DOVADUVI_BUILD_DIR:-$root/build}
jobs=$(nproc 2>/dev/null || echo 2)

missing=()
for pkg in $(cat "$root/ci/packages.txt" "$root/bench/packages.txt" | grep -v '^\s*#'); do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "run-table: installing ${missing[*]}" >&2
  sudo=()
  if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -q >&2
  "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
fi

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDOVADUVI_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target dvd_writer_bench dvd_job_bench -j"$jobs" >/dev/null
exec python3 "$root/bench/table.py" --build "$build" "$@"

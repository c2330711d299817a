#!/usr/bin/env bash
# The benchmark tables: page writers beside dd and ImageMagick's convert and
# the CPU time of an idle connection; and whole runs of dovaduvi-scan against
# its simulator, from the tool's start to its exit, cut into the pauses the
# protocol mandates, the waits for polling cycles and the rest. Each figure
# is measured in this one run (bench/table.py and bench/scan_bench.py say
# how).
#
#   bench/run-table.sh           the full tables (about a quarter of an hour)
#   bench/run-table.sh --quick   fewer runs and pages (a few minutes)
#
# Installs the packages of ci/packages.txt, ci/packages-test.txt and
# bench/packages.txt that are missing, then configures and builds in ./build (DOVADUVI_BUILD_DIR
# overrides it), as ./dev does.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${DOVADUVI_BUILD_DIR:-$root/build}
jobs=$(nproc 2>/dev/null || echo 2)

missing=()
for pkg in $(cat "$root/ci/packages.txt" "$root/ci/packages-test.txt" "$root/bench/packages.txt" | grep -v '^\s*#'); do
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
cmake --build "$build" --target dvd_writer_bench dvd_idle_bench dovaduvi-scan -j"$jobs" >/dev/null
exec python3 "$root/bench/table.py" --build "$build" "$@"

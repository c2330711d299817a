#!/usr/bin/env bash
# The wall time of one 300 dpi colour A4 page from the simulated scanner,
# scanned once through each way in: dovaduvi-scan, scanimage through the
# dovaduvi SANE backend, and scanimage through saned on loopback (the net
# backend; skipped when port 6566 is taken). The simulator runs at its own
# speed (no clock speed-up), so the times are those a user would see. One
# run of each; prints a table.
#
#   bench/sane_bench.sh [BUILD_DIR]     (default ./build)
#
# Needs scanimage and saned (Debian's sane-utils) and a build with the tool
# and the backend (cmake --build BUILD_DIR).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
tool=$build/tools/dovaduvi-scan
backend_dir=$build/sane
device=sim
dpi=300

for f in "$tool" "$backend_dir/libsane-dovaduvi.so.1"; do
  [ -e "$f" ] || { echo "sane_bench: $f is missing: build first (cmake --build $build)" >&2; exit 2; }
done
for p in scanimage saned; do
  command -v "$p" >/dev/null || [ -x "/usr/sbin/$p" ] ||
    { echo "sane_bench: $p is missing: apt-get install --no-install-recommends sane-utils" >&2; exit 2; }
done
saned_bin=$(command -v saned || echo /usr/sbin/saned)

work=$(mktemp -d "${TMPDIR:-/tmp}/dvd-sane-bench-XXXXXX")
saned_pid=
cleanup() {
  if [ -n "$saned_pid" ]; then
    kill -TERM -- "-$saned_pid" 2>/dev/null || true
    wait "$saned_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# A configuration folder with the dovaduvi backend alone and its simulated
# scanner, one sheet on the flatbed.
conf=$work/sane.d
mkdir -p "$conf" "$work/tmp"
echo dovaduvi >"$conf/dll.conf"
printf 'usb off\nsimulate\nsim-pages 1\n' >"$conf/dovaduvi.conf"
echo 127.0.0.1 >"$conf/saned.conf"
client=$work/client.d
mkdir -p "$client"
echo net >"$client/dll.conf"
printf 'connect_timeout = 30\n127.0.0.1\n' >"$client/net.conf"

now() { date +%s%N; }
rows=()
# measure NAME OUTPUT COMMAND...: one run, its wall time and the output's size.
measure() {
  local name=$1 out=$2
  shift 2
  local t0 t1 rc=0
  t0=$(now)
  "$@" >"$work/$name.log" 2>&1 || rc=$?
  t1=$(now)
  if [ "$rc" -ne 0 ]; then
    echo "sane_bench: $name failed ($rc):" >&2
    cat "$work/$name.log" >&2
    rows+=("$name|failed|-")
    return
  fi
  local bytes
  bytes=$(stat -c %s "$out")
  rows+=("$name|$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", (b - a) / 1e9 }')|$bytes")
}

echo "one A4 colour page at $dpi dpi from the simulated scanner, each way once ..." >&2

measure "dovaduvi-scan (BMP)" "$work/scans/page-001.bmp" \
  env TMPDIR="$work/tmp" "$tool" --simulate --sim-pages 1 --source flatbed --mode color \
  --resolution "$dpi" --paper a4 --quiet --output "$work/scans"

measure "scanimage, dovaduvi backend (PNM)" "$work/local.pnm" \
  env SANE_CONFIG_DIR="$conf" LD_LIBRARY_PATH="$backend_dir" TMPDIR="$work/tmp" \
  scanimage -d "dovaduvi:$device" --source Flatbed --mode Color --resolution "$dpi" \
  --format=pnm -o "$work/local.pnm"

if (exec 3<>/dev/tcp/127.0.0.1/6566) 2>/dev/null; then
  echo "sane_bench: port 6566 is taken: no run through saned" >&2
  rows+=("scanimage through saned (PNM)|port 6566 taken|-")
else
  setsid env SANE_CONFIG_DIR="$conf" LD_LIBRARY_PATH="$backend_dir" TMPDIR="$work/tmp" \
    "$saned_bin" -l -e -b 127.0.0.1 >"$work/saned.log" 2>&1 &
  saned_pid=$!
  for _ in $(seq 600); do
    (exec 3<>/dev/tcp/127.0.0.1/6566) 2>/dev/null && break
    kill -0 "$saned_pid" 2>/dev/null || { cat "$work/saned.log" >&2; exit 1; }
    sleep 0.05
  done
  measure "scanimage through saned (PNM)" "$work/net.pnm" \
    env SANE_CONFIG_DIR="$client" \
    scanimage -d "net:127.0.0.1:dovaduvi:$device" --source Flatbed --mode Color \
    --resolution "$dpi" --format=pnm -o "$work/net.pnm"
fi

printf '\n| %-34s | %8s | %12s |\n' "way in" "wall (s)" "bytes"
printf '|%s|%s|%s|\n' "$(printf -- '-%.0s' $(seq 36))" "$(printf -- '-%.0s' $(seq 10))" \
  "$(printf -- '-%.0s' $(seq 14))"
for row in "${rows[@]}"; do
  IFS='|' read -r name secs bytes <<<"$row"
  printf '| %-34s | %8s | %12s |\n' "$name" "$secs" "$bytes"
done

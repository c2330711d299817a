#!/usr/bin/env bash
# Build the fuzz targets with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer, and run each for a bounded time (15 s each by
# default, FUZZ_SECONDS to change; FUZZ_RUNS=N runs N inputs each instead).
# Exits non-zero on a crash, a broken invariant, a leak, a hang (a unit
# slower than 10 s) or a read past a block.
#
#   fuzz/run.sh [build-folder] [target...]
#
# Targets: raw color gray (the page writers), frame_cuts, drain,
# machine_info, scan_request, scan_settings; all of them by default.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build-fuzz}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
[ $# -gt 0 ] && shift
seconds=${FUZZ_SECONDS:-15}
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(raw color gray frame_cuts drain machine_info scan_request scan_settings)

cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDOVADUVI_FUZZ=ON -DDOVADUVI_SANITIZE=address,undefined \
  -DDOVADUVI_BUILD_TESTS=OFF -DDOVADUVI_BUILD_BENCH=OFF -DDOVADUVI_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" \
  --target "${targets[@]/#/dvd_fuzz_}" dvd_pagefile_fuzz_seeds

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tmp"
"$build/fuzz/dvd_pagefile_fuzz_seeds" "$work/seeds"
# ScanSettings as a real client sends it.
mkdir -p "$work/seeds/scan_settings"
printf '%s' '<scan:ScanSettings xmlns:pwg="http://www.pwg.org/schemas/2010/12/sm" xmlns:scan="http://schemas.hp.com/imaging/escl/2011/05/03"><pwg:Version>2.0</pwg:Version><pwg:ScanRegions><pwg:ScanRegion><pwg:ContentRegionUnits>escl:ThreeHundredthsOfInches</pwg:ContentRegionUnits><pwg:XOffset>0</pwg:XOffset><pwg:YOffset>0</pwg:YOffset><pwg:Width>2550</pwg:Width><pwg:Height>3508</pwg:Height></pwg:ScanRegion></pwg:ScanRegions><pwg:InputSource>Feeder</pwg:InputSource><scan:ColorMode>Grayscale8</scan:ColorMode><pwg:DocumentFormat>image/png</pwg:DocumentFormat><scan:XResolution>75</scan:XResolution><scan:YResolution>75</scan:YResolution><scan:Duplex>true</scan:Duplex></scan:ScanSettings>' \
  > "$work/seeds/scan_settings/observed"

for target in "${targets[@]}"; do
  case "$target" in
    raw | color | gray | frame_cuts) limits=(-max_len=65536 -dict="$root/fuzz/pagefile.dict") ;;
    drain) limits=(-max_len=16384 -dict="$root/fuzz/pagefile.dict") ;;
    scan_settings) limits=(-max_len=4096 -dict="$root/fuzz/scan_settings.dict") ;;
    *) limits=(-max_len=256) ;;
  esac
  if [ -n "${FUZZ_RUNS:-}" ]; then
    bound=(-runs="$FUZZ_RUNS")
    echo "=== fuzzing $target for $FUZZ_RUNS inputs"
  else
    bound=(-max_total_time="$seconds")
    echo "=== fuzzing $target for ${seconds} s"
  fi
  mkdir -p "$work/corpus-$target"
  (cd "$work" && TMPDIR="$work/tmp" \
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$build/fuzz/dvd_fuzz_$target" "${bound[@]}" -timeout=10 "${limits[@]}" \
      -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$build/fuzz/crash-$target-" \
      "$work/corpus-$target" "$work/seeds/$target")
done
echo "=== fuzzing: no crash"

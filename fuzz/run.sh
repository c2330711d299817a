#!/usr/bin/env bash
# Build the page writer fuzz targets with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer, and run each for a bounded time (20 s each by
# default, FUZZ_SECONDS to change). Exits non-zero on a crash, a leak, a hang
# (a unit slower than 10 s) or a read past a block.
#
#   fuzz/run.sh [build-folder]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build-fuzz}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
seconds=${FUZZ_SECONDS:-20}

cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDOVADUVI_FUZZ=ON -DDOVADUVI_SANITIZE=address,undefined \
  -DDOVADUVI_BUILD_TESTS=OFF -DDOVADUVI_BUILD_BENCH=OFF -DDOVADUVI_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" \
  --target dvd_fuzz_raw dvd_fuzz_color dvd_fuzz_gray dvd_pagefile_fuzz_seeds

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tmp"
"$build/fuzz/dvd_pagefile_fuzz_seeds" "$work/seeds"

for writer in raw color gray; do
  echo "=== fuzzing the $writer writer for ${seconds} s"
  mkdir -p "$work/corpus-$writer"
  (cd "$work" && TMPDIR="$work/tmp" \
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$build/fuzz/dvd_fuzz_$writer" -max_total_time="$seconds" -timeout=10 \
      -max_len=65536 -rss_limit_mb=2048 -print_final_stats=1 \
      -dict="$root/fuzz/pagefile.dict" -artifact_prefix="$build/fuzz/crash-$writer-" \
      "$work/corpus-$writer" "$work/seeds/$writer")
done
echo "=== fuzzing: no crash"

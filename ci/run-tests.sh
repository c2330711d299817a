#!/usr/bin/env bash
# Runs the test suite of a build folder in two passes:
# - every test but the tool's, one per core;
# - the tool's end-to-end tests (label "tools"), two per core: each drives
#   dovaduvi-scan against the simulator at the scanner's own pace and spends
#   nearly all its time waiting, not computing.
# Both passes always run; the exit code is non-zero when either fails.
#
#   ci/run-tests.sh BUILD_FOLDER [CTEST_ARGUMENT]...
set -uo pipefail
build=$1
shift
jobs=$(nproc 2>/dev/null || echo 2)
status=0
ctest --test-dir "$build" --output-on-failure -j"$jobs" -LE '^tools$' "$@" || status=1
ctest --test-dir "$build" --output-on-failure -j$((jobs * 2)) -L '^tools$' "$@" || status=1
exit $status

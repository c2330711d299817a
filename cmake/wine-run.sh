#!/usr/bin/env bash
# Runs a Windows program under Wine for CTest (CMAKE_CROSSCOMPILING_EMULATOR).
#
# Wine's helper processes inherit the program's stdout and stderr and keep
# them open after the program has ended, which makes CTest wait seconds per
# test. The program's output therefore goes to files and is replayed once it
# has ended, without the CR of its CR LF line ends (so that gtest's test list
# parses). The exit code is the program's.
#
# WINEPREFIX is taken from the environment (tests/win32/run-wine-tests.sh
# sets up one prefix per run); WINEDEBUG defaults to -all.
set -u
: "${WINEDEBUG:=-all}"
: "${WINEDLLOVERRIDES:=winemenubuilder.exe=d;mscoree=d;mshtml=d}"
export WINEDEBUG WINEDLLOVERRIDES

tmp=$(mktemp -d "${TMPDIR:-/tmp}/wine-run.XXXXXX") || exit 125
trap 'rm -rf "$tmp"' EXIT
wine "$@" >"$tmp/out" 2>"$tmp/err" </dev/null
rc=$?
sed 's/\r$//' "$tmp/out"
sed 's/\r$//' "$tmp/err" >&2
exit $rc

#!/usr/bin/env bash
# Builds dovaduvi.dll with mingw-w64 and runs its tests under Wine.
#
#   tests/win32/run-wine-tests.sh [build-dir]      (default: build-win32)
#
# 1. cross-builds the DLL, the unit tests and the Windows callers
#    (test build: DOVADUVI_TEST_HOOKS=ON lets the DLL take the test clock
#    speed-up from DOVADUVI_TEST_CLOCK_SCALE);
# 2. checks the DLL's export table (nine names at ordinals 1-9) and that it
#    imports system DLLs only, for the test build and for the product build
#    (which must not contain the test hook);
# 3. makes a fresh Wine prefix in the build folder;
# 4. runs the platform-independent unit tests under Wine (each test program
#    once, with the tests that are about POSIX left out);
# 5. runs the Windows callers: the C caller on the import library; the
#    exports, the usbscan driver without a scanner and a whole session with
#    the simulator; FreeLibrary while the library's threads run, and a
#    connection left so that another program ends it; thousands of loads and
#    unloads that leave the process's handles and TLS indexes as they were;
#    a second process whose connection is refused; then the log file with
#    DebugMode set by `wine reg add`, once as Windows 7 (image class search)
#    and once after `winecfg -v winxp64` as 5.2 (service key), and with it
#    the traces of the refused connection and of a temporary folder that the
#    ANSI code page cannot spell.
# Exits non-zero on the first failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-win32}
mkdir -p "$build"
build=$(cd "$build" && pwd)
jobs=$(nproc)
scale=${DOVADUVI_TEST_CLOCK_SCALE:-25}

for tool in x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-objdump wine wineserver; do
  command -v "$tool" >/dev/null || {
    echo "missing $tool: apt-get install -y --no-install-recommends $(grep -v '^\s*#' "$root/ci/packages-windows.txt" | xargs)"
    exit 2
  }
done

step() { echo; echo "--- $*"; }

step "cross-building into $build"
cmake -S "$root" -B "$build" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DDOVADUVI_TEST_HOOKS=ON \
  -DDOVADUVI_BUILD_TOOLS=OFF -DDOVADUVI_BUILD_BENCH=OFF >/dev/null
# The DLL, the Windows callers and the unit tests that cross-build; the
# other test folders test the POSIX layer and its stand-ins.
unit_tests=(
  "tests/win32/platform_win32_test.exe"
  "tests/win32/platform_portable_test.exe --gtest_filter=-EventHandles.InvalidHandlesFailCleanly:EventHandles.StaleHandleNeverReachesANewObject"
  "tests/win32/format_win32_test.exe"
  "tests/win32/last_error_win32_test.exe"
  "tests/simulator/simulator_test.exe"
  "tests/device/dvd_device_tests.exe"
)
targets="dovaduvi dovaduvi_caller dovaduvi_c_caller"
for t in "${unit_tests[@]}"; do
  exe=${t%% *}
  exe=${exe##*/}
  targets="$targets ${exe%.exe}"
done
cmake --build "$build" -j"$jobs" --target $targets

bin=$build/tests/win32
dll=$bin/dovaduvi.dll
step "export and import tables of $dll"
bash "$root/tests/win32/check-exports.sh" "$dll"

# The product DLL, as it ships: the same tables, and no test hook in it.
step "product DLL (DOVADUVI_TEST_HOOKS=OFF)"
cmake -S "$root" -B "$build/product" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DDOVADUVI_TEST_HOOKS=OFF -DBUILD_TESTING=OFF \
  -DDOVADUVI_BUILD_TOOLS=OFF -DDOVADUVI_BUILD_BENCH=OFF >/dev/null
cmake --build "$build/product" -j"$jobs" --target dovaduvi
bash "$root/tests/win32/check-exports.sh" "$build/product/api/dovaduvi.dll"
if grep -q DOVADUVI_TEST_CLOCK_SCALE "$build/product/api/dovaduvi.dll"; then
  echo "the product DLL contains the test clock hook"
  exit 1
fi
grep -q DOVADUVI_TEST_CLOCK_SCALE "$dll" || { echo "the test DLL lacks its clock hook"; exit 1; }

step "fresh Wine prefix"
export WINEPREFIX=$build/wineprefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d"
export DOVADUVI_TEST_CLOCK_SCALE=$scale
wineserver -k 2>/dev/null || true
rm -rf "$WINEPREFIX"
wine wineboot --init >/dev/null 2>&1
wineserver -w
wineserver -p
wine wineboot >/dev/null 2>&1
cleanup() { wineserver -k 2>/dev/null || true; wineserver -w 2>/dev/null || true; }
trap cleanup EXIT
drive_c=$WINEPREFIX/drive_c

# One program at a time: named events are global to the Wine session, and
# programs use the same names.
for t in "${unit_tests[@]}"; do
  read -r exe args <<<"$t"
  step "unit tests: $exe"
  # shellcheck disable=SC2086
  "$root/cmake/wine-run.sh" "$build/$exe" --gtest_brief=1 $args
done

run_caller() {  # run_caller <description> <gtest filter> [VAR=value ...]
  local what=$1 filter=$2
  shift 2
  step "caller: $what"
  env "$@" "$root/cmake/wine-run.sh" "$bin/dovaduvi_caller.exe" --gtest_filter="$filter" \
    --gtest_brief=1
}

step "C caller on the import library"
"$root/cmake/wine-run.sh" "$bin/dovaduvi_c_caller.exe"

# The log folder must exist; the library never creates it.
mkdir -p "$drive_c/windows/TWAIN_32/DIDIVOVA"
service='HKLM\System\CurrentControlSet\Services\DOVADUVI\Parameters'
image='HKLM\System\CurrentControlSet\Services\Class\Image'
regset() {  # regset <key> <value name> <type> <data>
  wine reg add "$1" /v "$2" /t "$3" /d "$4" /f >/dev/null 2>&1
}

run_caller "exports, no scanner, no DebugMode (Windows 7)" \
  "Exports.*:NoScanner.*:Log.FileIsLeftAloneWithoutBitZero:Log.WindowsVersionIsTheOneTheRunSet" \
  DVD_EXPECT_OS=6.1
run_caller "a session with the simulator, and the capture of its link" "Session.*:Capture.*"
# FreeLibrary while the library's threads run: each test in a process of its
# own, as each leaves the DLL mapped or not.
for t in WhileConnectedTheProcessRunsOnAndConnectsAfterALoadAgain \
  DuringConnectionAttemptsTheProcessRunsOnAndConnectsAfterALoadAgain \
  AfterDisconnectTheDllIsUnmappedAtOnce \
  AConnectionEndedAfterTheUnloadLeavesNothingOpenAndAnotherProgramConnects; do
  run_caller "unload: $t" "Unload.$t"
done
# A host that loads the library again and again: each test in a process in
# which nothing else holds the DLL.
for t in TwoThousandLoadsWithoutAnExportTakeNothingFromTheProcess \
  SessionsOfAHostTakeNothingFromTheProcess; do
  run_caller "reload: $t" "Reload.$t"
done
# A second process's connection is refused; it starts a second copy of the
# caller while its own connection runs.
run_caller "two processes" "InUse.*"

# Windows 7: the library searches the image class, whose matching subkey
# asks for the file and the debugger (0x11); the service key's 0 must not
# count. The second subkey's id is spelt in lower case.
regset "$image\\0000" MatchingDeviceId REG_SZ 'USB\VID_0000&PID_0000'
regset "$image\\0001" MatchingDeviceId REG_SZ 'usb\vid_7a5c&pid_1a02&mi_02'
regset "$image\\0001\\Parameters" DebugMode REG_DWORD 17
regset "$service" DebugMode REG_DWORD 0
debug_out=$build/wine-debugstr.txt
step "caller: DebugMode 0x11 in the image class, as Windows 7"
if ! WINEDEBUG=-all,+debugstr DVD_EXPECT_OS=6.1 "$root/cmake/wine-run.sh" \
  "$bin/dovaduvi_caller.exe" --gtest_brief=1 \
  --gtest_filter="Log.LoadAppendsALineFeedAndLinesEndInCrLf:Log.WindowsVersionIsTheOneTheRunSet:LogAppend.*" \
  2>"$debug_out"; then
  cat "$debug_out"
  exit 1
fi
grep -q 'OutputDebugStringA "DoVadUviLogon() is called\\n\\r\\n"' "$debug_out" || {
  echo "bit 4: the trace line did not reach OutputDebugStringA"
  cat "$debug_out"
  exit 1
}
echo "bit 4: the trace line reached OutputDebugStringA"

# The refused connection of a second process says so in its trace.
step "caller: two processes, DebugMode 0x11: the refusal is traced"
if ! WINEDEBUG=-all,+debugstr "$root/cmake/wine-run.sh" "$bin/dovaduvi_caller.exe" \
  --gtest_brief=1 --gtest_filter="InUse.SecondProcessIsRefusedAndTheFirstConnectionRunsOn" \
  2>"$debug_out"; then
  cat "$debug_out"
  exit 1
fi
grep -q 'OutputDebugStringA "=== DoVadUviConnect refused: the named events belong to another process\\n\\r\\n"' \
  "$debug_out" || {
  echo "the second process's refusal was not traced"
  cat "$debug_out"
  exit 1
}
echo "the second process traced its refusal"

# TMP and TEMP name a folder that the ANSI code page cannot spell (the test
# sets them in its own process): the failed free-space query is traced once
# per job, and a page whose file could not be created there is a failed
# page, never posted.
run_caller "a temporary folder the ANSI code page cannot spell, DebugMode 0x11" \
  "AnsiTempPath.*" DVD_EXPECT_LOG=1

# Still Windows 7: a DebugMode in the service key alone is not looked at.
regset "$image\\0001\\Parameters" DebugMode REG_DWORD 0
regset "$service" DebugMode REG_DWORD 1
run_caller "DebugMode 1 in the service key only, as Windows 7" \
  "Log.FileIsLeftAloneWithoutBitZero:Log.WindowsVersionIsTheOneTheRunSet" DVD_EXPECT_OS=6.1

# Windows XP x64 (5.2): the service key decides.
step "winecfg -v winxp64"
wine winecfg -v winxp64 >/dev/null 2>&1
run_caller "DebugMode 1 in the service key, as 5.2" \
  "Log.LoadAppendsALineFeedAndLinesEndInCrLf:Log.WindowsVersionIsTheOneTheRunSet" \
  DVD_EXPECT_OS=5.2
# Without the service key: it is looked up all the same (and left behind,
# created empty), and the image class is not searched.
regset "$image\\0001\\Parameters" DebugMode REG_DWORD 17
wine reg delete "$service" /f >/dev/null 2>&1
run_caller "no service key, DebugMode 0x11 in the image class, as 5.2" \
  "Log.FileIsLeftAloneWithoutBitZero:Log.WindowsVersionIsTheOneTheRunSet" DVD_EXPECT_OS=5.2
wine reg query "$service" >/dev/null 2>&1 || {
  echo "the lookup did not leave the service key behind"
  exit 1
}
echo "the lookup left the empty service key behind"

step "all Wine tests passed"

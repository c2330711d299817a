#!/usr/bin/env bash
# Checks the export and import tables of dovaduvi.dll:
#   - the nine interface exports under their undecorated names at ordinals
#     1 to 9, in the order of the interface table, then the driver plug-in
#     calls at 10 and 11 and the capture of the device link at 12, and
#     nothing else;
#   - imports from system DLLs only (no compiler run-time DLL such as
#     libwinpthread-1.dll or libstdc++-6.dll).
# Usage: check-exports.sh path/to/dovaduvi.dll
set -euo pipefail
dll=${1:?usage: check-exports.sh dovaduvi.dll}
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}
dump=$("$objdump" -p "$dll")

expected="1 DoVadUviConnect
2 DoVadUviStart
3 DoVadUviDisConnect
4 DoVadUviCancel
5 DoVadUviNextPageReq
6 GetMachineInfo
7 DoVadUviStartAfterJam
8 DoVadUviCancelAfterJam
9 DoVadUviLogon
10 DoVadUviSetDriver
11 DoVadUviDefaultDriver
12 DoVadUviSetCapture"

# The "[Ordinal/Name Pointer] Table" lists "[ index] Name" with the ordinal
# as index + ordinal base.
base=$(printf '%s\n' "$dump" | sed -n 's/^Ordinal Base[[:space:]]*\([0-9]*\).*/\1/p')
actual=$(printf '%s\n' "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' \
  | sed -n 's/^[[:space:]]*\[[[:space:]]*\([0-9]*\)\][[:space:]]*\([A-Za-z0-9_]*\).*/\1 \2/p' \
  | awk -v base="${base:-1}" '{ print $1 + base, $2 }' | sort -n)
dllname=$(printf '%s\n' "$dump" | sed -n 's/^Name[[:space:]]\{1,\}[0-9a-f]\{1,\} \(.*\)$/\1/p' | head -n 1)

status=0
if [ "$actual" != "$expected" ]; then
  echo "export table differs:"
  diff <(echo "$expected") <(echo "$actual") || true
  status=1
else
  echo "exports: the nine interface names at ordinals 1-9, DoVadUviSetDriver @10, DoVadUviDefaultDriver @11, DoVadUviSetCapture @12"
fi
if [ "$dllname" != "dovaduvi.dll" ]; then
  echo "export directory names '$dllname', not dovaduvi.dll"
  status=1
fi

# Imports: DLLs that every Windows system has in its system folder.
system_dlls="kernel32.dll user32.dll advapi32.dll setupapi.dll msvcrt.dll ntdll.dll"
imports=$(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*\(.*\)$/\1/p' \
  | tr 'A-Z' 'a-z' | sort -u)
for imp in $imports; do
  case " $system_dlls " in
    *" $imp "*) ;;
    *) echo "imports a DLL that is not a system DLL: $imp"; status=1 ;;
  esac
done
echo "imports: $(echo $imports)"
exit $status

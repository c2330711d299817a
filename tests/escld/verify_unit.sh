#!/bin/sh
# systemd-analyze verify on the server's unit as installed, with ExecStart on
# the server just built (verify wants the program to exist). Any complaint
# about the unit fails the test, as verify itself exits 0 on many of them.
# Usage: verify_unit.sh UNIT SERVER
set -u
unit=$1
server=$2
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "skipped: systemd-analyze is not installed (Debian's systemd)"
  exit 77
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed "s#^ExecStart=[^ ]*#ExecStart=$server#" "$unit" >"$dir/dovaduvi-escld.service"
out=$(timeout 60 systemd-analyze verify "$dir/dovaduvi-escld.service" 2>&1)
rc=$?
printf '%s\n' "$out"
if [ $rc -ne 0 ]; then
  echo "systemd-analyze verify failed ($rc)"
  exit 1
fi
if printf '%s\n' "$out" | grep -q "dovaduvi-escld"; then
  echo "systemd-analyze verify complains about the unit"
  exit 1
fi
grep -q '^Type=' "$dir/dovaduvi-escld.service" && grep '^Type=' "$dir/dovaduvi-escld.service"
exit 0

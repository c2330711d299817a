#!/usr/bin/env bash
# Installs the build into a staging prefix and scans with Debian's
# scanimage from the staged SANE backend alone: the backend in SANE's
# backend folder, dovaduvi.conf and dll.d/dovaduvi in SANE's configuration
# folder, libdovaduvi.so.0 found from the backend's own place (nothing of
# the build tree on any search path). The configuration is the staged one,
# with the simulated scanner switched on as a user would: one line added to
# dovaduvi.conf.
#
#   sane_run.sh BUILD_DIR WORK_DIR PYTHON SIM_PATTERN
set -euo pipefail
build=$1
work=$2
python=$3
pattern=$4
here=$(cd "$(dirname "$0")" && pwd)

rm -rf "$work"
mkdir -p "$work/tmp" "$work/out"
prefix="$work/prefix"
fail() { echo "FAIL: $*" >&2; exit 1; }

echo "== install into $prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log"
backend=$(find "$prefix" -name libsane-dovaduvi.so.1 -print -quit)
[ -n "$backend" ] || fail "no libsane-dovaduvi.so.1 under $prefix"
backend_dir=$(dirname "$backend")
[ "$(basename "$backend_dir")" = sane ] || fail "the backend lies in $backend_dir, not in a sane/ folder"
conf_dir=$(find "$prefix" -type d -name sane.d -print -quit)
[ -n "$conf_dir" ] || fail "no sane.d folder under $prefix"
[ -f "$conf_dir/dovaduvi.conf" ] || fail "no $conf_dir/dovaduvi.conf"
[ "$(grep -v '^\s*#' "$conf_dir/dll.d/dovaduvi" | xargs)" = dovaduvi ] ||
  fail "$conf_dir/dll.d/dovaduvi does not name the backend"
echo "backend: ${backend#"$prefix"/}, configuration: ${conf_dir#"$prefix"/}"

# The staged backend takes the staged library, not the build tree's or one
# installed on this machine.
lib=$(ldd "$backend" | awk '$1 == "libdovaduvi.so.0" { print $3 }')
case "$lib" in "$prefix"/*) ;; *) fail "the staged backend loads libdovaduvi.so.0 from '$lib'";; esac

# A user's configuration: the staged files, with the simulated scanner on.
cp -r "$conf_dir" "$work/sane.d"
printf 'simulate\nsim-pattern classic\nsim-pages 2\nsim-size 64x48\n' >>"$work/sane.d/dovaduvi.conf"
run_scanimage() {
  env -u LD_LIBRARY_PATH SANE_CONFIG_DIR="$work/sane.d" LD_LIBRARY_PATH="$backend_dir" \
    TMPDIR="$work/tmp" timeout 120 scanimage "$@"
}

echo "== scanimage -L"
run_scanimage -L >"$work/list.txt"
cat "$work/list.txt"
grep -q "^device \`dovaduvi:sim' is a " "$work/list.txt" || fail "the simulated scanner is not listed"

echo "== scanimage --batch from the feeder"
(cd "$work/out" && run_scanimage -d dovaduvi:sim --source ADF --mode Color --resolution 90 \
  --format=png --batch=page%d.png) 2>"$work/batch.txt" || { cat "$work/batch.txt"; fail "the batch failed"; }
[ "$(cd "$work/out" && ls | xargs)" = "page1.png page2.png" ] || fail "pages: $(ls "$work/out")"
DVD_SIM_PATTERN="$pattern" DVD_TESTS_DIR="$here/.." "$python" - "$work/out" <<'EOF'
import os, sys
sys.path.insert(0, os.path.join(os.environ["DVD_TESTS_DIR"], "tools"))
from tool_support import bgr_to_rgb, open_image, pattern_pixels
for n in (1, 2):
    im = open_image(os.path.join(sys.argv[1], "page%d.png" % n))
    assert im.size == (64, 48) and im.mode == "RGB", (n, im.size, im.mode)
    assert im.tobytes() == bgr_to_rgb(pattern_pixels("color", n, 64, 48)), "page %d is not pattern %d" % (n, n)
print("both pages show the simulator's pattern")
EOF
left=$(find "$work/tmp" -type f)
[ -z "$left" ] || fail "files left in the temporary folder: $left"
echo "SANE install test passed"

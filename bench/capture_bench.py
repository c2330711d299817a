#!/usr/bin/env python3
"""The cost of capturing the device link: whole runs of dovaduvi-scan against
its simulator with --capture FILE and without, timed as the user waits.

Each case is one process `dovaduvi-scan --simulate --sim-pages N
--sim-size WxH -r 200 --format bmp`, from its start to its exit; its peak
resident set comes from GNU time. The runs alternate (off, on, off, on,
...) so that a slower moment of the machine falls on both alike, and the
table gives the median of each. The capture's file goes to a temporary
folder and is checked with `tshark -r` when tshark is there.

    bench/capture_bench.py --tool build/tools/dovaduvi-scan
                           [--pages 1,10,50] [--runs 5] [--size 800x600]

A benchmark run by hand, not part of the test suite.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import tempfile
import time


def run(tool, pages, size, folder, capture):
    out = os.path.join(folder, "pages")
    shutil.rmtree(out, ignore_errors=True)
    cmd = ["/usr/bin/time", "-f", "%M", tool, "--simulate", "--sim-pages", str(pages),
           "--sim-size", size, "-r", "200", "--format", "bmp", "--quiet", "--output", out]
    if capture:
        cmd += ["--capture", capture]
    start = time.monotonic()
    p = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    wall = time.monotonic() - start
    if p.returncode != 0:
        raise SystemExit("run failed: %s\n%s" % (" ".join(cmd), p.stderr))
    peak_kib = int(p.stderr.strip().splitlines()[-1])
    return wall, peak_kib


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--pages", default="1,10,50")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--size", default="800x600")
    ap.add_argument("--dir", default=None, help="folder of the pages and the capture")
    a = ap.parse_args()
    tshark = shutil.which("tshark")
    rows = []
    with tempfile.TemporaryDirectory(dir=a.dir) as folder:
        capture = os.path.join(folder, "link.pcapng")
        for pages in [int(p) for p in a.pages.split(",")]:
            off, on, peak_off, peak_on = [], [], [], []
            size = 0
            for _ in range(a.runs):
                w, m = run(a.tool, pages, a.size, folder, None)
                off.append(w)
                peak_off.append(m)
                w, m = run(a.tool, pages, a.size, folder, capture)
                on.append(w)
                peak_on.append(m)
                size = os.path.getsize(capture)
            if tshark:
                subprocess.run([tshark, "-r", capture, "-q"], check=True,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            rows.append((pages, statistics.median(off), statistics.median(on),
                         max(peak_off), max(peak_on), size))
    print("| pages | off (s) | on (s) | on / off | peak off (MiB) | peak on (MiB) | capture (MiB) |")
    print("|---|---|---|---|---|---|---|")
    for pages, off, on, poff, pon, size in rows:
        print("| %d | %.3f | %.3f | %.4f | %.1f | %.1f | %.1f |" % (
            pages, off, on, on / off, poff / 1024.0, pon / 1024.0, size / 1048576.0))


if __name__ == "__main__":
    main()

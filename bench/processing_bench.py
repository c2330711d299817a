#!/usr/bin/env python3
"""The page processing's cost: each step on an A4 page at 300 dpi (time and
peak resident set, a process per step, the median of three runs), and a
10-page feeder job of dovaduvi-scan with --ocr (and with every step) beside
the same job without, as the user waits for it (wall time and peak resident
set from GNU time).

    bench/processing_bench.py --build build-rel [--pages 10] [--runs 3] [--long 30]

With --long N one more job with --ocr of N pages shows that the peak
resident set does not grow with the page count.
"""

import argparse
import os
import statistics
import subprocess
import tempfile


def step_table(bench, runs):
    with tempfile.TemporaryDirectory() as d:
        page = os.path.join(d, "page.bmp")
        subprocess.run([bench, "make", page], check=True)
        rows = []
        for step in ["load", "ink", "skew", "turn", "save", "ocr"]:
            ms, kib = [], []
            for _ in range(runs):
                out = subprocess.run([bench, step, page], check=True,
                                     stdout=subprocess.PIPE).stdout.decode().split()
                ms.append(float(out[1]))
                kib.append(int(out[2]))
            rows.append((step, statistics.median(ms), max(kib) / 1024))
    return rows


def job(tool, pages, extra):
    with tempfile.TemporaryDirectory() as d:
        env = dict(os.environ, TMPDIR=d)
        out = os.path.join(d, "out.pdf")
        p = subprocess.run(["/usr/bin/time", "-f", "%e %M", tool, "--simulate", "--source", "adf",
                            "--sim-pages", str(pages), "-r", "300", "--format", "pdf", "-o", out,
                            "--quiet"] + extra, env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, check=False)
        if p.returncode != 0:
            raise SystemExit(p.stderr.decode())
        wall, kib = p.stderr.decode().strip().splitlines()[-1].split()
        return float(wall), int(kib) / 1024


def main():
    a = argparse.ArgumentParser()
    a.add_argument("--build", default="build")
    a.add_argument("--pages", type=int, default=10)
    a.add_argument("--runs", type=int, default=3)
    a.add_argument("--long", type=int, default=0)
    o = a.parse_args()
    bench = os.path.join(o.build, "bench", "dvd_processing_bench")
    tool = os.path.join(o.build, "tools", "dovaduvi-scan")
    print("| step (A4, 300 dpi, colour) | ms | peak RSS MiB |")
    print("|---|---:|---:|")
    for step, ms, mib in step_table(bench, o.runs):
        print("| %s | %.0f | %.0f |" % (step, ms, mib))
    print()
    print("| %d-page feeder job, 300 dpi, --format pdf | wall s | ratio | peak RSS MiB |" % o.pages)
    print("|---|---:|---:|---:|")
    cases = [("plain", []), ("--ocr eng", ["--ocr", "eng"]),
             ("--skip-blank --deskew --ocr eng", ["--skip-blank", "--deskew", "--ocr", "eng"])]
    base = None
    for name, extra in cases:
        walls, mibs = [], []
        for _ in range(o.runs):
            w, m = job(tool, o.pages, extra)
            walls.append(w)
            mibs.append(m)
        wall = statistics.median(walls)
        base = base or wall
        print("| %s | %.1f | %.3f | %.0f |" % (name, wall, wall / base, max(mibs)))
    if o.long:
        wall, mib = job(tool, o.long, ["--ocr", "eng"])
        print("| --ocr eng, %d pages | %.1f | (%.2f s a page) | %.0f |" % (o.long, wall,
                                                                       wall / o.long, mib))


if __name__ == "__main__":
    main()

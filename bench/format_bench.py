#!/usr/bin/env python3
"""The output formats of dovaduvi-scan: time to write a page, and memory.

1. Time to write one A4 colour page (from the simulator, at --resolution,
   300 dpi by default) in each format: dvd_format_bench hands the library's
   bitmap page file to the tool's output layer (best of --repeats runs),
   beside ImageMagick's `convert` turning the same bitmap file into that
   format (best of --repeats; "-" when convert is not installed or its
   policy refuses the format).
2. Peak memory of a PDF job: `dovaduvi-scan --format pdf` of --pages sheets
   from the simulator's feeder (5 and 50 by default), its peak resident set
   as GNU time (/usr/bin/time) reports it, beside the same job kept as
   bitmap files.

    bench/format_bench.py --build build [--resolution 300] [--pages 5,50]
                          [--repeats 3] [--skip-memory]

A benchmark run by hand, not part of the test suite; the 50-page job takes
as long as the simulator takes to send 50 pages (about 7 minutes at 300 dpi).
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

FORMATS = ["pdf", "png", "tiff", "pnm", "bmp"]
TIME = "/usr/bin/time"  # GNU time (Debian package time)
EXTENSION = {"pdf": "pdf", "png": "png", "tiff": "tif", "pnm": "ppm", "bmp": "bmp"}


def scan(tool, args, out):
    """Runs the tool; returns (exit status, peak RSS in MiB, seconds).

    The peak is the tool's own, as GNU time reports it for the child it
    forks: the rusage of a child of this script would also hold the peak
    of the Python process it was forked from, which is larger than the
    tool's."""
    report = tempfile.NamedTemporaryFile(delete=False)
    report.close()
    argv = [TIME, "-f", "%M", "-o", report.name, tool, "--simulate", "--output", out, "-q"] + args
    try:
        with tempfile.TemporaryFile() as err:
            start = time.monotonic()
            p = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=err)
            seconds = time.monotonic() - start
            err.seek(0)
            text = err.read().decode(errors="replace")
        with open(report.name) as f:
            lines = f.read().split()
        peak = int(lines[-1]) / 1024.0 if lines and lines[-1].isdigit() else float("nan")
    finally:
        os.unlink(report.name)
    if p.returncode != 0:
        sys.stderr.write(text)
    return p.returncode, peak, seconds


def convert_time(convert, bmp, fmt, repeats, work):
    """Best time and size of convert's file, or (None, why not)."""
    if convert is None:
        return None, "not installed"
    best, size = None, None
    for r in range(repeats):
        out = os.path.join(work, "im%d.%s" % (r, EXTENSION[fmt]))
        start = time.monotonic()
        p = subprocess.run([convert, bmp, out], stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE)
        secs = time.monotonic() - start
        if p.returncode != 0 or not os.path.exists(out):
            # Debian's ImageMagick policy refuses to write PDF.
            return None, "refused" if b"security policy" in p.stderr else "failed"
        size = os.path.getsize(out)
        best = secs if best is None else min(best, secs)
    return best, size


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build", help="the build folder")
    parser.add_argument("--resolution", type=int, default=300)
    parser.add_argument("--pages", default="5,50", help="page counts of the memory runs")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--skip-memory", action="store_true")
    args = parser.parse_args()
    tool = os.path.join(args.build, "tools", "dovaduvi-scan")
    bench = os.path.join(args.build, "bench", "dvd_format_bench")
    for p in (tool, bench, TIME):
        if not os.access(p, os.X_OK):
            sys.exit("%s is not built (cmake --build %s)" % (p, args.build))
    convert = shutil.which("convert")

    work = tempfile.mkdtemp(prefix="dvd-format-bench-")
    try:
        rc, _, _ = scan(tool, ["--source", "flatbed", "-r", str(args.resolution),
                               "--format", "bmp"], os.path.join(work, "page"))
        if rc != 0:
            sys.exit("the tool could not scan the page (exit status %d)" % rc)
        bmp = os.path.join(work, "page", "page-001.bmp")
        ours = {}
        out = subprocess.run([bench, bmp, str(args.resolution), str(args.repeats)], check=True,
                             stdout=subprocess.PIPE).stdout.decode()
        for line in out.splitlines():
            name, secs, size = line.split()
            ours[name] = (float(secs), int(size))

        print("One A4 colour page at %d dpi (%.1f MB bitmap), best of %d:" %
              (args.resolution, os.path.getsize(bmp) / 1e6, args.repeats))
        print("%-6s %12s %12s   %16s %12s" % ("format", "dovaduvi", "size", "ImageMagick", "size"))
        refused = False
        for fmt in FORMATS:
            secs, size = ours[fmt]
            im_secs, im_size = convert_time(convert, bmp, fmt, args.repeats, work)
            refused = refused or im_size == "refused"
            im = ("%14.3f s" % im_secs) if im_secs is not None else "%16s" % im_size
            im_sz = ("%9.1f MB" % (im_size / 1e6)) if im_secs is not None else "%12s" % "-"
            print("%-6s %10.3f s %9.1f MB   %s %s" % (fmt, secs, size / 1e6, im, im_sz))
        if convert is None:
            print("(ImageMagick's convert is not installed: apt-get install imagemagick)")
        elif refused:
            print("(refused: by ImageMagick's security policy, /etc/ImageMagick-6/policy.xml)")

        if args.skip_memory:
            return 0
        print()
        print("Peak memory of a job from the feeder at %d dpi:" % args.resolution)
        print("%5s  %-6s %10s %9s" % ("pages", "format", "peak RSS", "time"))
        for pages in [int(p) for p in args.pages.split(",") if p]:
            for fmt in ("pdf", "bmp"):
                folder = os.path.join(work, "mem-%s-%d" % (fmt, pages))
                rc, peak, secs = scan(tool, ["--source", "adf", "--sim-pages", str(pages), "-r",
                                             str(args.resolution), "--format", fmt], folder)
                print("%5d  %-6s %6.1f MiB %7.1f s%s" %
                      (pages, fmt, peak, secs, "" if rc == 0 else "  (exit status %d)" % rc),
                      flush=True)
                shutil.rmtree(folder, ignore_errors=True)
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

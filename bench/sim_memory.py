#!/usr/bin/env python3
"""Peak memory of dovaduvi-scan scanning from the simulator.

Runs `dovaduvi-scan --simulate --sim-pages N -r DPI` once per page count,
each run a child process of its own, and prints the child's peak resident
set size (getrusage of the child, through wait4) and its run time. The page
files go to a temporary folder that is removed afterwards.

    bench/sim_memory.py --tool build/tools/dovaduvi-scan [--pages 1,10,50]
                        [--resolution 300] [--limit-mib 64] [-- EXTRA OPTIONS]

With --limit-mib the exit status is 1 when a run's peak is above the limit.
A benchmark run by hand, not part of the test suite.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time


def run(tool, pages, dpi, extra):
    out = tempfile.mkdtemp(prefix="dvd-sim-memory-")
    try:
        argv = [tool, "--simulate", "--sim-pages", str(pages), "-r", str(dpi), "--output", out] + extra
        # Its error output goes to a file: a pipe read only after the wait
        # would stall a child that writes more than the pipe holds.
        with tempfile.TemporaryFile() as err_file:
            start = time.monotonic()
            child = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=err_file)
            # wait4 gives the rusage of this one child (ru_maxrss in KiB on Linux).
            _, status, usage = os.wait4(child.pid, 0)
            child.returncode = os.waitstatus_to_exitcode(status)
            seconds = time.monotonic() - start
            err_file.seek(0)
            err = err_file.read().decode(errors="replace")
        files = len(os.listdir(out))
        return child.returncode, usage.ru_maxrss / 1024.0, seconds, files, err
    finally:
        shutil.rmtree(out, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", required=True, help="the dovaduvi-scan to run")
    parser.add_argument("--pages", default="1,10,50", help="page counts, comma-separated")
    parser.add_argument("--resolution", type=int, default=300)
    parser.add_argument("--limit-mib", type=float, default=0.0)
    parser.add_argument("extra", nargs="*", help="more options for the tool (after --)")
    args = parser.parse_args()

    over = False
    print(f"{'pages':>5}  {'peak RSS':>10}  {'time':>8}  files  exit")
    for pages in [int(p) for p in args.pages.split(",") if p]:
        rc, peak, seconds, files, err = run(args.tool, pages, args.resolution, args.extra)
        print(f"{pages:>5}  {peak:>6.1f} MiB  {seconds:>6.1f} s  {files:>5}  {rc:>4}", flush=True)
        if rc != 0:
            sys.stderr.write(err)
        if args.limit_mib and peak > args.limit_mib:
            over = True
    return 1 if over else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The benchmark table of dovaduvi, from one run (bench/run-table.sh runs it).

    bench/table.py --build BUILD [--quick]

Rows, each measured in this run, side by side:
  * page writers: an A4 page in colour, grey and raw (plain RGB pixels) at
    300 and 600 dpi through its writer (dvd_writer_bench, a process of its
    own per run), beside `dd` writing the same bytes (a copy of the page file
    just written, read from the page cache) with bs=4096 and with the
    writer's own block size (its 256 KiB output buffer), and ImageMagick's
    `convert` of the same plain pixels to a BMP file. MB/s of the page file's bytes; the median of several runs,
    the programs taking turns (7 runs); the ratio is the writer's time over the
    other's (below 1: the writer is faster). The writer's time runs from
    its created file to the closed file, as dd reports its own (the copy and
    the close, not the open); convert's is its whole run. Peak RSS of each (GNU time).
    Instructions per byte of the page's stream: the writer's calls alone,
    counted by callgrind (valgrind), once per page.
  * idle: the process's CPU time over 60 s while connected and idle
    (dvd_idle_bench).

And a second table, of whole runs of dovaduvi-scan against its simulator
(bench/scan_bench.py, whose comment says how each figure is taken): colour
A4 jobs of 1, 10 and 50 pages at 200 and 300 dpi, bitmap and JPEG pages,
each from the tool's start to its exit, cut into the pauses the protocol
mandates (counted on the wire), the waits for polling cycles, and the rest;
and each job's polling waits on a line of their own.

--quick: one run per writer, callgrind at 300 dpi only, jobs of 1 and 3
pages, 10 s idle.
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import scan_bench

TIME = "/usr/bin/time"  # GNU time, for the peak RSS of each program
CONVERT = "/usr/bin/convert-im6.q16"  # Debian's imagemagick (not any convert on the PATH)
WRITER_BLOCK = 256 * 1024


def run(argv):
    """Runs argv; returns (exit code, stdout text, stderr text, seconds, peak RSS MiB).

    The peak comes from GNU time, which starts the program from its own small
    process: a program started straight from this one would inherit this
    process's size into its peak (Linux keeps the peak across exec)."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err, \
            tempfile.NamedTemporaryFile(mode="r") as peak:
        start = time.monotonic()
        code = subprocess.call([TIME, "-f", "%M", "-o", peak.name] + argv,
                               stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        seconds = time.monotonic() - start
        out.seek(0)
        err.seek(0)
        kib = re.findall(r"^(\d+)$", peak.read(), re.M)
        return (code, out.read().decode(errors="replace"), err.read().decode(errors="replace"),
                seconds, int(kib[-1]) / 1024.0 if kib else 0.0)


def fields(text):
    return dict(re.findall(r"(\w+)=(\S+)", text))


def fail(what, code, err):
    sys.stderr.write(f"table: {what} failed ({code})\n{err}\n")
    sys.exit(1)


def writer_row(bench, kind, dpi, runs, callgrind, work):
    folder = os.path.basename(work)
    tmp_root = os.path.dirname(work)
    times = {"writer": [], "dd4096": [], "ddblock": [], "convert": []}
    rss = {k: 0.0 for k in times}
    stream = size = 0
    pixels = None
    if kind != "raw":
        pixels = os.path.join(work, "pixels")
        code, out, err, _, _ = run([bench, "pixels", kind, str(dpi), pixels])
        if code != 0:
            fail("the pixel file", code, err)
        f = fields(out)
        geometry = f"{f['width']}x{f['height']}"
    for _ in range(runs):
        code, out, err, _, peak = run([bench, "write", kind, str(dpi), folder],)
        if code != 0:
            fail(f"the {kind} writer", code, err)
        f = fields(out)
        stream, size = int(f["stream"]), int(f["file"])
        times["writer"].append(float(f["seconds"]))
        rss["writer"] = max(rss["writer"], peak)
        # dd copies the page file just written (from the page cache): the
        # same bytes, which it reads with one copy as the writer takes each
        # block with one.
        for key, bs in (("dd4096", 4096), ("ddblock", WRITER_BLOCK)):
            target = os.path.join(work, "dd.out")
            code, out, err, _, peak = run(["dd", f"if={f['path']}", f"of={target}", f"bs={bs}"])
            if code != 0:
                fail("dd", code, err)
            copied = re.search(r"^(\d+) bytes .*copied, ([0-9.e+-]+) s", err, re.M)
            if int(copied.group(1)) != size:
                fail("dd (a short copy)", 1, err)
            times[key].append(float(copied.group(2)))
            rss[key] = max(rss[key], peak)
            os.unlink(target)
        os.unlink(f["path"])
        if pixels:
            target = os.path.join(work, "convert.bmp")
            source = ("rgb:" if kind == "colour" else "gray:") + pixels
            code, out, err, seconds, peak = run([CONVERT, "-size", geometry, "-depth", "8",
                                                 source, "bmp:" + target])
            if code != 0:
                fail("convert", code, err)
            times["convert"].append(seconds)
            rss["convert"] = max(rss["convert"], peak)
            os.unlink(target)
    instructions = None
    if callgrind:
        out_file = os.path.join(work, "callgrind.out")
        code, out, err, _, _ = run(["valgrind", "--tool=callgrind", "--collect-atstart=no",
                                    "--toggle-collect=DvdBench*", f"--callgrind-out-file={out_file}",
                                    bench, "write", kind, str(dpi), folder])
        if code != 0:
            fail("callgrind", code, err)
        with open(out_file) as f:
            text = f.read()
        total = re.search(r"^(?:summary|totals):\s+(\d+)", text, re.M)
        instructions = int(total.group(1)) / stream
        os.unlink(fields(out)["path"])
        os.unlink(out_file)
    if pixels:
        os.unlink(pixels)
    median = {k: statistics.median(v) if v else None for k, v in times.items()}
    return {"kind": kind, "dpi": dpi, "stream": stream, "size": size, "median": median,
            "rss": rss, "instructions": instructions, "runs": runs}


def idle_row(bench, seconds):
    code, out, err, _, peak = run([bench, str(seconds)])
    if code != 0:
        fail("the idle connection", code, err)
    f = fields(out)
    f["rss"] = peak
    return f


def mbs(size, seconds):
    return f"{size / 1e6 / seconds:,.0f} MB/s"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    writer = os.path.join(args.build, "bench", "dvd_writer_bench")
    idle_bench = os.path.join(args.build, "bench", "dvd_idle_bench")
    tool = os.path.join(args.build, "tools", "dovaduvi-scan")
    for program in (writer, idle_bench, tool, CONVERT, TIME,
                    shutil.which("valgrind") or "valgrind"):
        if not os.access(program, os.X_OK):
            sys.stderr.write(f"table: {program} is missing\n")
            return 1

    runs = 1 if args.quick else 7
    work = tempfile.mkdtemp(prefix="dvd-bench-", dir=tempfile.gettempdir())
    rows = []
    try:
        writers = []
        for kind in ("colour", "grey", "raw"):
            for dpi in (300, 600):
                print(f"table: {kind} page at {dpi} dpi", file=sys.stderr, flush=True)
                writers.append(writer_row(writer, kind, dpi, runs,
                                          callgrind=not args.quick or dpi == 300, work=work))
        idle_seconds = 10 if args.quick else 60
        print(f"table: {idle_seconds} s connected and idle", file=sys.stderr, flush=True)
        idle = idle_row(idle_bench, idle_seconds)
        jobs = []
        for pages, dpi, kind in scan_bench.cases((1, 3) if args.quick else (1, 10, 50),
                                                 (200, 300), ("bitmap", "jpeg")):
            print(f"table: dovaduvi-scan, {pages} page(s) at {dpi} dpi, {kind}", file=sys.stderr,
                  flush=True)
            try:
                jobs.append(scan_bench.run_case(tool, pages, dpi, kind, work))
            except (RuntimeError, ValueError, OSError) as e:
                fail(f"dovaduvi-scan, {pages} page(s) at {dpi} dpi, {kind}", 1, str(e))
    finally:
        shutil.rmtree(work, ignore_errors=True)

    for w in writers:
        m, r = w["median"], w["rss"]
        name = f"{w['kind']} {w['dpi']} dpi writer, {w['size'] / 1e6:.1f} MB"
        ir = f"{w['instructions']:.3f} instr/byte" if w["instructions"] is not None else ""
        refs = [("dd bs=4096", "dd4096"), (f"dd bs={WRITER_BLOCK}", "ddblock"),
                ("convert", "convert")]
        first = True
        for label, key in refs:
            if m[key] is None:
                continue
            rows.append((name if first else "", mbs(w["size"], m["writer"]) if first else "",
                         f"{label}: {mbs(w['size'], m[key])}", f"{m['writer'] / m[key]:.2f}",
                         f"{r['writer']:.1f} / {r[key]:.1f} MiB",
                         (ir + f", median of {w['runs']}") if first else ""))
            first = False
    rows.append((f"connected and idle, {float(idle['seconds']):.0f} s",
                 f"{float(idle['cpu']):.3f} s CPU", "goal: 0.1 % of a core",
                 f"{float(idle['share']):.3f} %", f"{idle['rss']:.1f} MiB", ""))

    header = ("case", "dovaduvi", "beside it", "ratio", "peak RSS", "notes")
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for row in rows:
        print("| " + " | ".join(row) + " |")
    print()
    print("ratio: writers, the writer's time over the other's (below 1: the writer is faster; "
          "dd copies the page file just written); idle, the share of one core. Peak RSS: the "
          "writer's process / the other's.")
    print()
    print("Whole runs of dovaduvi-scan --simulate, from its start to its exit "
          "(bench/scan_bench.py):")
    print()
    print("\n".join(scan_bench.job_table(jobs)))
    short = [j for j in jobs if j["saved"] != j["pages"]]
    for j in short:
        sys.stderr.write(f"table: {scan_bench.case_name(j)}: {j['saved']} pages saved\n")
    return 1 if short else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Whole runs of dovaduvi-scan against its simulator, timed as the user waits.

Each case is one process `dovaduvi-scan --simulate --sim-pages N -r DPI`
(bitmap pages: --format bmp; JPEG pages: --format jpeg), from its start to
its exit, connection and disconnect included. Its wall time is cut into:

  mandated   the pauses the protocol sets, counted on the wire: 1500 ms
             before the logon's answer is read, 1530 ms before the machine
             information's and the scan request's answers, 31 ms before the
             first read of a page and after an empty read, 1 ms before
             every other page read, the 200 ms jam test before each page's
             first PageDataReq, 1000 ms after each "not yet", and the 500 ms
             after JobEndReq when the disconnect waits for it;
  polling    the waits for a polling cycle: the tool's 50 ms look at the
             connection (connect), READY's 500 ms cycle until it takes up
             the start (start), the monitor thread's 500 ms cycles until it
             hands over the first page, a later page, and the end of the
             pages (first, later, end), and the monitor's last cycle that
             the disconnect waits for (disconnect);
  rest       everything else: the work of the tool, the library and the
             simulator, and the time past the end of each pause.

Only what lies on the way from the start to the exit counts: a page handed
over while the scan thread reads the next one costs the user nothing, so
its wait is not counted (the waits of every page are in `handed_over`).

Where the times come from:
  * the process: its start and its exit here, and its peak resident set and
    CPU time from GNU time (/usr/bin/time -f), never this script's size;
  * the wire: the simulator writes every call of its driver table to the
    file that DOVADUVI_SIM_WIRE names, stamped in microseconds (the
    simulator's header, dovaduvi/simulator.h);
  * the library's log file (DebugMode 0x01, through a registry file of this
    run: DOVADUVI_REGISTRY, DOVADUVI_WINDIR): the calls of the exports and
    the hand-overs of the monitor thread, in milliseconds.

    bench/scan_bench.py --tool build/tools/dovaduvi-scan [--pages 1,10,50]
                        [--resolutions 200,300] [--kinds bitmap,jpeg]
                        [--limit-mib MIB] [-- EXTRA TOOL OPTIONS]

With --limit-mib the exit status is 1 when a run's peak is above the limit.
bench/table.py runs the same cases as part of the benchmark table. A
benchmark run by hand, not part of the test suite.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

TIME = "/usr/bin/time"  # GNU time (Debian package time)
SET_TIMEOUT = 0x8000202C
KINDS = {"bitmap": ["--format", "bmp"], "jpeg": ["--format", "jpeg"]}

# DebugMode 0x01: the trace goes to the log file only.
REGISTRY = """REGEDIT4

[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Class\\Image\\0000]
"MatchingDeviceId"="USB\\\\VID_7A5C&PID_1A02&MI_02"

[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Class\\Image\\0000\\Parameters]
"DebugMode"=dword:00000001
"""

# The polling waits, in the order they come.
POLLS = [
    ("connect", "connect (the tool's 50 ms look)"),
    ("start", "start (READY's cycle)"),
    ("first", "first page"),
    ("later", "later pages"),
    ("end", "end of the pages"),
    ("disconnect", "disconnect (the monitor's last cycle)"),
]


class Exchange:
    """One line of the wire file."""
    __slots__ = ("start", "end", "thread", "call", "ok", "pipe", "size", "bytes", "ioctl",
                 "request", "head")

    def __init__(self, fields):
        self.start, self.end, self.thread = int(fields[0]), int(fields[1]), int(fields[2])
        self.call, self.ok = fields[3], fields[4] == "1"
        self.pipe, self.size, self.bytes = int(fields[6]), int(fields[7]), int(fields[8])
        self.ioctl = int(fields[9], 16) if fields[9] != "-" else None
        self.request = int(fields[10], 16) if fields[10] != "-" else None
        self.head = fields[11] if fields[11] != "-" else ""

    def reply(self):
        """Bytes 4 and 5 of a reply or message ("8280"), "" when it has none."""
        return self.head[8:12]

    def is_set_timeout(self):
        return self.call == "ioctl" and self.ioctl == SET_TIMEOUT


def read_wire(path):
    """The wire file: (realtime minus monotonic in microseconds, exchanges)."""
    offset = None
    exchanges = []
    with open(path) as f:
        for line in f:
            if line.startswith("#"):
                m = re.search(r"monotonic_us=(\d+) realtime_us=(\d+)", line)
                if m:
                    offset = int(m.group(2)) - int(m.group(1))
                continue
            fields = line.rstrip("\n").split(" ", 12)
            if len(fields) >= 12:
                exchanges.append(Exchange(fields))
    if offset is None:
        raise ValueError("the wire file has no clock line")
    return offset, exchanges


STAMP = re.compile(r"(\d{4})/(\d\d)/(\d\d) (\d\d):(\d\d):(\d\d):(\d{3})  ")


def read_log(text, offset):
    """The log's messages as (monotonic microseconds, message), in the file's
    order. The stamp and the message of a line are two writes, so lines of
    two threads may interleave: every message takes the stamp written last
    before it (within a millisecond of its own)."""
    messages = []
    pieces = STAMP.split(text)
    # pieces: text before the first stamp, then 7 stamp fields and a text each.
    for i in range(1, len(pieces) - 7, 8):
        y, mo, d, h, mi, s, ms = (int(v) for v in pieces[i:i + 7])
        wall = time.mktime((y, mo, d, h, mi, s, 0, 0, -1))
        # The stamp's milliseconds are cut, not rounded: take the middle.
        mono = int(wall) * 1000000 + ms * 1000 + 500 - offset
        for message in pieces[i + 7].replace("\r", "").split("\n"):
            if message:
                messages.append((mono, message))
    return messages


def pauses_before(scan):
    """The pause the scan thread makes before each of its exchanges, in
    microseconds, from what came before it on the wire."""
    pause = [0] * len(scan)
    reply_wait = False  # a message was written; its answer is read next
    logon = False       # ... and it was the logon, which passes its byte count
    reply_tries = 0
    reading = False     # page data: ReadData after a ready PageDataReq
    first_read = False
    last_empty = False
    not_yet = False     # the last PageDataReq answered "not yet"
    after_job_end = False
    for i, x in enumerate(scan):
        if after_job_end:
            pause[i] = 500000  # JOB_END: 500 ms after a job ended, then READY
            after_job_end = False
        if x.call == "write":
            reply_wait, logon, reply_tries, reading = True, x.reply() == "2181", 0, False
        elif x.call == "read":
            if reply_wait:
                pause[i] = 1500000 if (logon and reply_tries == 0) else 1530000
                reply_tries += 1
                if x.bytes > 0:
                    reply_wait = False
            elif reading:
                pause[i] = 31000 if first_read or last_empty else 1000
                first_read = False
            last_empty = x.bytes == 0
        elif x.is_set_timeout():
            nxt = scan[i + 1] if i + 1 < len(scan) else None
            if nxt is not None and nxt.request == 0x82:
                # The jam test before a page's first poll; a second after "not yet".
                pause[i] += 1000000 if not_yet else 200000
        elif x.request is not None:
            reading = False
            if x.request == 0x82:
                ready = x.reply() == "8280"
                not_yet = x.ok and not ready
                reading = first_read = ready
            elif x.request == 0x83:
                after_job_end = x.ok and x.reply() == "8380"
    # Each transfer sends its time-out right before itself: a read's pause
    # lies before that time-out setting, which belongs to the read's try.
    for i in range(1, len(scan)):
        if scan[i].call == "read" and pause[i] and scan[i - 1].is_set_timeout():
            pause[i - 1] += pause[i]
            pause[i] = 0
    return pause


def count_scan(scan, pause, a, b):
    """What the scan thread's exchanges between a and b spent: (mandated
    pauses, time past their ends, time in the calls, least margin)."""
    mandated = past = inside = 0
    margin = None
    previous_end = a
    for i, x in enumerate(scan):
        # An exchange that starts at b still has its pause within the segment.
        if x.end <= a or x.start > b:
            if x.end <= a:
                previous_end = max(previous_end, x.end)
            continue
        gap = max(0, x.start - max(previous_end, a))
        if pause[i]:
            mandated += min(pause[i], gap)
            past += max(0, gap - pause[i])
            m = gap - pause[i]
            margin = m if margin is None else min(margin, m)
        inside += min(x.end, b) - max(x.start, a)
        previous_end = x.end
    return mandated, past, inside, margin


def decompose(start, end, wire, log, pages):
    """Cuts the run from start to end (monotonic microseconds) into the
    segments on the way from the start to the exit, each [from, to, what,
    kind] with kind "scan" (the scan thread's calls and the pauses between
    them), "polling:KEY" (POLLS) or "rest"; returns the totals and the
    segments."""
    scan_thread = next(x.thread for x in wire if x.request == 0x41)
    scan = [x for x in wire if x.thread == scan_thread]
    pause = pauses_before(scan)

    def index(test, after=0):
        return next(i for i in range(after, len(scan)) if test(scan[i]))

    def group_start(i):
        # A request begins with its time-out setting.
        return i - 1 if i > 0 and scan[i - 1].is_set_timeout() else i

    scan_request = index(lambda x: x.call == "write" and x.reply() == "8100")
    s0 = group_start(scan_request)  # the scan request's first exchange
    handshake_end = scan[s0 - 1].end
    confirmed = [x.end for x in scan if x.request == 0x90 and x.ok]
    job_end = index(lambda x: x.request == 0x83)
    end_pages_set = scan[group_start(job_end)].start  # EndPageEvent is set just before
    disconnect = index(lambda x: x.request == 0x42, job_end)
    teardown = scan[group_start(disconnect)].start
    closes = [x for x in scan[disconnect + 1:] if x.call == "close"]

    def at(text, after=-1):
        """The index and time of the first log message after index `after`
        that holds text."""
        for i in range(after + 1, len(log)):
            if text in log[i][1]:
                return i, log[i][0]
        raise ValueError(f"the log has no line '{text}'")

    _, connected = at("=== ConnectEvent is signaled")
    _, start_called = at("=== DoVadUviStart() is Called")
    _, start_taken = at("DoVadUviThread  :  ScanStartEvent is signaled")
    handed = []  # (log index, time) of each page's hand-over
    for _ in range(pages):
        handed.append(at("DoVadUviSubThread  :  FileID = [", handed[-1][0] if handed else -1))
    _, end_posted = at("This page is last page (size = 0 && EndPage)")
    _, disconnect_called = at("=== DoVadUviDisConnect() is Called")
    if len(confirmed) != pages:
        raise ValueError(f"{len(confirmed)} pages confirmed on the wire, {pages} expected")

    def request_after(i):
        """The tool's next page request after log message i."""
        return at("=== DoVadUviNextPageReq() is Called", i)[1]

    segments = []  # built backwards

    def add(a, b, what, kind):
        segments.append([a, b, what, kind])

    def scan_chain(x, what):
        # The log's times, good to a millisecond, stay between the wire's.
        taken = min(start_taken, scan[s0].start)
        called = min(start_called, taken)
        seen = min(max(connected, handshake_end), called)
        add(scan[s0].start, x, what, "scan")
        add(taken, scan[s0].start, "the scan thread sends ScanReq", "rest")
        add(called, taken, "READY takes up the start", "polling:start")
        add(seen, called, "the tool sees the connection", "polling:connect")
        add(handshake_end, seen, "DoVadUviConnect returns", "rest")
        add(wire[0].start, handshake_end, "the tool's device list, the handshake", "scan")
        add(start, wire[0].start, "the tool starts", "rest")

    def handed_over(k):
        """Page k (1-based) reaches the tool."""
        queued = confirmed[k - 1]
        requested = request_after(handed[k - 2][0]) if k > 1 else queued
        ready = max(queued, requested)
        add(ready, handed[k - 1][1], f"page {k}: the monitor's cycle",
            "polling:first" if k == 1 else "polling:later")
        if requested > queued:
            add(handed[k - 2][1], requested, f"the tool stores page {k - 1}", "rest")
            handed_over(k - 1)
        else:
            scan_chain(queued, f"the job on the wire to page {k}")

    closing = closes[0].start if closes else scan[disconnect].end
    add(closes[-1].end if closes else closing, end, "the tool ends", "rest")
    add(closing, closes[-1].end if closes else closing, "the device is closed", "rest")
    add(scan[disconnect].end, closing, "the scan thread waits for the monitor to end",
        "polling:disconnect")
    add(teardown, scan[disconnect].end, "DisconnectReq", "rest")
    if disconnect_called > scan[job_end].end + 500000:
        # The scan thread was back in READY: the disconnect waited for the tool.
        add(disconnect_called, teardown, "the scan thread takes up the disconnect", "rest")
        add(end_posted, disconnect_called, "the tool ends its job", "rest")
        requested = request_after(handed[-1][0]) if pages else end_pages_set
        add(max(requested, end_pages_set), end_posted, "the end of the pages: the monitor's cycle",
            "polling:end")
        if requested > end_pages_set and pages:
            add(handed[-1][1], requested, f"the tool stores page {pages}", "rest")
            handed_over(pages)
        else:
            scan_chain(end_pages_set, "the job on the wire to its end")
    else:
        add(scan[job_end].end, teardown, "JobEndReq's 500 ms, READY", "scan")
        scan_chain(scan[job_end].end, "the job on the wire to JobEndReq")

    # Forwards, each from where the one before it ends: the log's times are
    # good to a millisecond, so keep the cuts in order and within the run.
    segments.reverse()
    cut = start
    for s in segments:
        s[0] = cut
        s[1] = min(max(s[1], cut), end)
        cut = s[1]
    segments[-1][1] = end

    totals = {"wall": end - start, "mandated": 0, "polling": 0, "rest": 0, "past": 0,
              "inside": 0, "handshake": 0, "margin": None}
    totals.update({key: 0 for key, _ in POLLS})
    for a, b, what, kind in segments:
        if kind == "scan":
            mandated, past, inside, margin = count_scan(scan, pause, a, b)
            totals["mandated"] += mandated
            totals["rest"] += (b - a) - mandated
            totals["past"] += past
            totals["inside"] += inside
            if what.startswith("the tool's device list"):
                totals["handshake"] += mandated
            if margin is not None:
                totals["margin"] = margin if totals["margin"] is None else min(totals["margin"],
                                                                                 margin)
        elif kind.startswith("polling:"):
            totals["polling"] += b - a
            totals[kind.split(":")[1]] += b - a
        else:
            totals["rest"] += b - a
    # Every page's wait for its hand-over, on the way or not.
    totals["handed_over"] = []
    for k in range(1, pages + 1):
        requested = request_after(handed[k - 2][0]) if k > 1 else confirmed[0]
        totals["handed_over"].append(handed[k - 1][1] - max(confirmed[k - 1], requested))
    return totals, segments


def run_case(tool, pages, dpi, kind, work, extra=()):
    """One run of the tool; its totals, peak RSS (MiB), CPU seconds and the
    number of pages it saved."""
    case = tempfile.mkdtemp(prefix="case-", dir=work)
    windir = os.path.join(case, "windows")
    os.makedirs(os.path.join(windir, "TWAIN_32", "DIDIVOVA"))
    registry = os.path.join(case, "registry.reg")
    with open(registry, "w") as f:
        f.write(REGISTRY)
    wire_path = os.path.join(case, "wire.txt")
    log_path = os.path.join(windir, "TWAIN_32", "DIDIVOVA", "dovaduvi.log")
    out = os.path.join(case, "pages")
    report = os.path.join(case, "time.txt")
    env = dict(os.environ, DOVADUVI_SIM_WIRE=wire_path, DOVADUVI_REGISTRY=registry,
               DOVADUVI_WINDIR=windir)
    for name in ("DOVADUVI_DEBUG_OUTPUT", "DOVADUVI_PASSWORD"):
        env.pop(name, None)
    argv = [TIME, "-f", "%M %U %S", "-o", report, tool, "--simulate", "--sim-pages", str(pages),
            "-r", str(dpi), "--output", out, "-q"] + KINDS[kind] + list(extra)
    try:
        # Its output goes to a file: a pipe read only after the wait would
        # stall a child that writes more than the pipe holds.
        with tempfile.TemporaryFile() as err:
            begin = time.monotonic_ns() // 1000
            code = subprocess.call(argv, stdin=subprocess.DEVNULL, stdout=err, stderr=err, env=env)
            finish = time.monotonic_ns() // 1000
            err.seek(0)
            text = err.read().decode(errors="replace")
        if code != 0:
            raise RuntimeError(f"dovaduvi-scan exited with {code}:\n{text}")
        with open(report) as f:
            fields = f.read().split()
        peak, cpu = int(fields[-3]) / 1024.0, float(fields[-2]) + float(fields[-1])
        saved = len(os.listdir(out)) if os.path.isdir(out) else 0
        offset, wire = read_wire(wire_path)
        with open(log_path, encoding="latin-1") as f:
            log = read_log(f.read(), offset)
        totals, segments = decompose(begin, finish, wire, log, pages)
    finally:
        shutil.rmtree(case, ignore_errors=True)
    return {"pages": pages, "dpi": dpi, "kind": kind, "rss": peak, "cpu": cpu, "saved": saved,
            "totals": totals, "segments": segments}


def seconds(us):
    return f"{us / 1e6:.2f} s"


def case_name(r):
    return f"{r['pages']} page{'s' if r['pages'] != 1 else ''}, {r['dpi']} dpi, {r['kind']}"


def job_table(results):
    """The job table (Markdown), and each job's polling waits on a line."""
    lines = ["| pages | dpi | kind | wall | mandated pauses | polling-cycle waits | rest "
             "(library/tool work) | peak RSS | CPU | notes |",
             "|---|---|---|---|---|---|---|---|---|---|"]
    for r in results:
        t = r["totals"]
        margin = f"{t['margin']} us" if t["margin"] is not None else "-"
        lines.append(
            f"| {r['pages']} | {r['dpi']} | {r['kind']} | {seconds(t['wall'])} | "
            f"{seconds(t['mandated'])} | {seconds(t['polling'])} | {seconds(t['rest'])} | "
            f"{r['rss']:.1f} MiB | {r['cpu']:.2f} s | rest: {seconds(t['past'])} past the "
            f"pauses, {seconds(t['inside'])} in the simulator; least margin {margin} |")
    if results:
        handshake = sorted({round(r["totals"]["handshake"] / 1e4) / 100 for r in results})
        lines += ["", "The mandated pauses hold the handshake's "
                  + " or ".join(f"{h:.2f} s" for h in handshake)
                  + " (1.5 s and 1.53 s before its two answers) in every run. Least margin: by "
                  "how much a pause came out longer than mandated at the least (negative: cut "
                  "short)."]
    lines.append("")
    for r in results:
        t = r["totals"]
        parts = ", ".join(f"{label} {t[key] / 1e6:.3f} s" for key, label in POLLS)
        waits = t["handed_over"]
        every = (f"; every page's hand-over, on the way or beside it, waited "
                 f"{sum(waits) / 1e6:.2f} s in all" if waits else "")
        lines.append(f"polling-cycle waits, {case_name(r)}: {seconds(t['polling'])}: {parts}{every}")
    return lines


def cases(pages, resolutions, kinds):
    return [(p, d, k) for k in kinds for d in resolutions for p in pages]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", required=True, help="the dovaduvi-scan to run")
    parser.add_argument("--pages", default="1,10,50", help="page counts, comma-separated")
    parser.add_argument("--resolutions", default="200,300", help="dpi, comma-separated")
    parser.add_argument("--kinds", default="bitmap,jpeg", help="bitmap, jpeg or both")
    parser.add_argument("--limit-mib", type=float, default=0.0)
    parser.add_argument("--segments", action="store_true",
                        help="also print each run's way from the start to the exit")
    parser.add_argument("extra", nargs="*", help="more options for the tool (after --)")
    args = parser.parse_args()
    for tool in (args.tool, TIME):
        if not os.access(tool, os.X_OK):
            sys.stderr.write(f"scan_bench: {tool} is missing\n")
            return 1
    numbers = lambda text: [int(v) for v in text.split(",") if v]
    kinds = [k for k in args.kinds.split(",") if k]
    if any(k not in KINDS for k in kinds):
        parser.error("--kinds takes bitmap and jpeg")

    work = tempfile.mkdtemp(prefix="dvd-scan-bench-")
    results = []
    try:
        for pages, dpi, kind in cases(numbers(args.pages), numbers(args.resolutions), kinds):
            print(f"scan_bench: {pages} page(s) at {dpi} dpi, {kind}", file=sys.stderr, flush=True)
            r = run_case(args.tool, pages, dpi, kind, work, args.extra)
            results.append(r)
            if args.segments:
                for a, b, what, kind_ in r["segments"]:
                    print(f"  {(b - a) / 1e6:9.3f} s  {kind_:18} {what}", file=sys.stderr)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("\n".join(job_table(results)))
    over = [r for r in results if args.limit_mib and r["rss"] > args.limit_mib]
    for r in over:
        sys.stderr.write(f"scan_bench: {case_name(r)}: {r['rss']:.1f} MiB, above "
                         f"{args.limit_mib:g} MiB\n")
    short = [r for r in results if r["saved"] != r["pages"]]
    for r in short:
        sys.stderr.write(f"scan_bench: {case_name(r)}: {r['saved']} pages saved\n")
    return 1 if over or short else 0


if __name__ == "__main__":
    sys.exit(main())

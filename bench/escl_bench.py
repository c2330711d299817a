#!/usr/bin/env python3
"""The eSCL server, timed as its clients wait, beside dovaduvi-scan.

Every case runs dovaduvi-escld --simulate (the normal build, in real time)
on a free port of 127.0.0.1, and measures:

  jobs       300 dpi colour feeder jobs of 1 and 10 pages: Debian's scanimage
             with sane-airscan (--batch, PNG files) from its start to its
             exit, the server's scanner connected before, beside
             dovaduvi-scan --simulate writing the same pages as PNG files,
             its connect and disconnect included (goal: eSCL at most 1.05
             times the tool);
  first byte from the POST of a job to the first byte of page 1's body
             (the raw client of tests/escld, one page);
  formats    each page's NextDocument, from the request to the last byte,
             as PNG and as JPEG (the server encodes; the scanner's own JPEG
             when asked for JPEG), beside dovaduvi-scan writing the library's
             bitmap files: per page, the later pages of a 5-page job (the
             first carries the job's start);
  memory     the server's peak resident set (VmHWM) after a job of 5 and of
             50 pages fetched as PNG (flat: the pages stream row by row);
  status     ScannerStatus answers per second from one client asking again
             at once, during a 10-page job, and that job's time beside the
             same job unpolled.

    bench/escl_bench.py --escld build/escld/dovaduvi-escld
                        --tool build/tools/dovaduvi-scan [--dpi 300]

A benchmark run by hand, not part of the test suite; bench/escl_bench.py's
arithmetic is tested by tests/bench/test_escl_bench.py.
"""
import argparse
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "escld"))
import escl_client  # noqa: E402

SCANIMAGE = shutil.which("scanimage") or "/usr/bin/scanimage"
GOAL = 1.05


# ---------------------------------------------------------------- arithmetic

def vm_hwm_kib(status_text):
    """The peak resident set in KiB from the text of /proc/PID/status."""
    m = re.search(r"^VmHWM:\s+(\d+) kB$", status_text, re.M)
    if not m:
        raise ValueError("no VmHWM in the status")
    return int(m.group(1))


def later_pages(times):
    """Mean seconds of the pages after the first (the first carries the
    job's start); the only one when there is just one."""
    rest = times[1:] or times
    return sum(rest) / len(rest)


def marginal(total_many, total_one, many):
    """Seconds per page beyond the first, from a run of `many` pages and a
    run of one (each run's fixed start and end cancel out)."""
    return (total_many - total_one) / (many - 1)


def ratio_row(name, escl, tool, connect):
    """A job's row: eSCL, the tool, their ratio against the goal, and the
    same with the server's connect added to the eSCL job."""
    r = escl / tool if tool > 0 else float("inf")
    rc = (escl + connect) / tool if tool > 0 else float("inf")
    verdict = "yes" if r <= GOAL else "no"
    return (f"| {name} | {escl:.2f} s | {tool:.2f} s | {r:.3f} | {verdict} | "
            f"{escl + connect:.2f} s ({rc:.3f}) |")


def table(results):
    """The Markdown tables of one run (results: what main() collects)."""
    lines = [f"| {results['dpi']} dpi colour feeder job | eSCL (scanimage + sane-airscan) | "
             f"dovaduvi-scan | ratio | within {GOAL}x | eSCL with the server's connect "
             "(ratio) |", "|---|---|---|---|---|---|"]
    for pages, escl, tool in results["jobs"]:
        lines.append(ratio_row(f"{pages} page{'s' if pages != 1 else ''}", escl, tool,
                               results["connect"]))
    lines += ["", "The server's scanner is connected before its job is timed (in service it "
              f"is: the server's start to a connected scanner took {results['connect']:.2f} s); "
              "dovaduvi-scan's time holds its connect and disconnect.",
              "", "| measure | value |", "|---|---|"]
    lines.append(f"| first byte of page 1 after the POST | {results['first_byte']:.3f} s |")
    for name, secs in results["formats"]:
        lines.append(f"| per page (pages 2-5), {name} | {secs:.3f} s |")
    for pages, kib in results["memory"]:
        lines.append(f"| server peak RSS, {pages}-page job | {kib / 1024:.1f} MiB |")
    rate, polled, unpolled = results["status"]
    lines.append(f"| ScannerStatus answers per second during a job | {rate:.0f} |")
    lines.append(f"| 10-page job polled / unpolled | {polled:.2f} s / {unpolled:.2f} s "
                 f"({(polled / unpolled - 1) * 100:+.1f} %) |")
    return lines


# ---------------------------------------------------------------- running

class Server:
    def __init__(self, escld, work, args=()):
        self.root = tempfile.mkdtemp(prefix="server-", dir=work)
        tmp = os.path.join(self.root, "tmp")
        state = os.path.join(self.root, "state")
        os.mkdir(tmp)
        os.mkdir(state)
        env = dict(os.environ, TMPDIR=tmp)
        env.pop("DOVADUVI_TEST_CLOCK_SCALE", None)
        self.proc = subprocess.Popen([escld, "--simulate", "--no-mdns", "--listen", "127.0.0.1:0",
                                      "--state-dir", state, "--name", "Bench"] + list(args),
                                     env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        seen, deadline = b"", time.monotonic() + 60
        while True:
            m = re.search(rb"listening on (http://127\.0\.0\.1:(\d+)/eSCL)\n", seen)
            if m:
                break
            if time.monotonic() > deadline or self.proc.poll() is not None:
                self.stop()
                raise RuntimeError("dovaduvi-escld did not start: %r" % seen)
            if select.select([self.proc.stdout], [], [], 0.1)[0]:
                seen += os.read(self.proc.stdout.fileno(), 4096)
        self.url, self.port = m.group(1).decode(), int(m.group(2))
        self.escl = escl_client.Escl("127.0.0.1", self.port)
        # A server in service has its scanner connected before a client
        # comes: the jobs are timed from then on, and the connect on its own.
        while self.escl.get("/eSCL/ScannerCapabilities").status != 200:
            if time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("dovaduvi-escld's scanner did not connect")
            time.sleep(0.02)
        self.connect_seconds = time.monotonic() - (deadline - 60)
        threading.Thread(target=lambda: self.proc.stdout.read(), daemon=True).start()

    def peak_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            return vm_hwm_kib(f.read())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        shutil.rmtree(self.root, ignore_errors=True)


def scanimage_job(server, work, pages, dpi):
    conf = tempfile.mkdtemp(prefix="conf-", dir=work)
    out = tempfile.mkdtemp(prefix="out-", dir=work)
    with open(os.path.join(conf, "dll.conf"), "w") as f:
        f.write("airscan\n")
    with open(os.path.join(conf, "airscan.conf"), "w") as f:
        f.write('[devices]\n"Bench" = %s, eSCL\n[options]\ndiscovery = disable\n'
                'ws-discovery = off\n' % server.url)
    env = dict(os.environ, SANE_CONFIG_DIR=conf)
    begin = time.monotonic()
    p = subprocess.run([SCANIMAGE, "-d", "airscan:e0:Bench", "--source", "ADF", "--mode", "Color",
                        "--resolution", str(dpi), "--format=png", "--batch=p%d.png"], cwd=out,
                       env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=1800)
    took = time.monotonic() - begin
    saved = len(os.listdir(out))
    shutil.rmtree(out, ignore_errors=True)
    shutil.rmtree(conf, ignore_errors=True)
    if p.returncode != 0 or saved != pages:
        raise RuntimeError("scanimage: exit %d, %d of %d pages:\n%s" %
                           (p.returncode, saved, pages, p.stderr.decode(errors="replace")))
    return took


def tool_job(tool, work, pages, dpi, fmt):
    out = tempfile.mkdtemp(prefix="tool-", dir=work)
    env = dict(os.environ, TMPDIR=work)
    begin = time.monotonic()
    p = subprocess.run([tool, "--simulate", "--sim-pages", str(pages), "--source", "adf",
                        "--mode", "color", "-r", str(dpi), "--format", fmt, "--output", out, "-q"],
                       env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=1800)
    took = time.monotonic() - begin
    saved = len(os.listdir(out))
    shutil.rmtree(out, ignore_errors=True)
    if p.returncode != 0 or saved != pages:
        raise RuntimeError("dovaduvi-scan: exit %d, %d of %d pages:\n%s" %
                           (p.returncode, saved, pages, p.stderr.decode(errors="replace")))
    return took


def raw_job(server, pages, dpi, fmt, first_byte=False):
    """A feeder job fetched by the raw client: each page's seconds (from the
    request to its last byte), and the seconds from the POST to the first
    byte of page 1's body when asked."""
    escl = server.escl
    t0 = time.monotonic()
    r, job = escl.post_job(escl_client.scan_settings(source="Feeder", mode="RGB24", fmt=fmt,
                                                     dpi=dpi, duplex=False))
    if r.status != 201:
        raise RuntimeError("POST ScanJobs: %r" % r)
    first = None
    if first_byte:
        s = escl_client.connect("127.0.0.1", server.port, timeout=600)
        s.sendall(escl_client.encode("GET", job + "/NextDocument", "127.0.0.1", server.port))
        head = b""
        while b"\r\n\r\n" not in head:
            head += s.recv(1)
        if b" 200 " not in head.split(b"\r\n", 1)[0]:
            raise RuntimeError("NextDocument: %r" % head)
        s.recv(1)
        first = time.monotonic() - t0
        while s.recv(1 << 20):
            pass
        s.close()
        escl.call("DELETE", job)
        return [], first
    times = []
    while True:
        begin = time.monotonic()
        page = escl.get(job + "/NextDocument", timeout=600)
        if page.status == 404:
            break
        if page.status == 503:
            continue
        if page.status != 200:
            raise RuntimeError("NextDocument: %r" % page)
        times.append(time.monotonic() - begin)
    escl.call("DELETE", job)
    if len(times) != pages:
        raise RuntimeError("%d of %d pages" % (len(times), pages))
    return times, first


def status_rate(server, pages, dpi):
    """ScannerStatus answers per second during a job of `pages`, and the
    job's seconds."""
    answers, stop = [0], threading.Event()

    def poll():
        while not stop.is_set():
            if server.escl.get("/eSCL/ScannerStatus", timeout=10).status == 200:
                answers[0] += 1

    t = threading.Thread(target=poll)
    begin = time.monotonic()
    t.start()
    try:
        raw_job(server, pages, dpi, "image/png")
    finally:
        stop.set()
        t.join()
    took = time.monotonic() - begin
    return answers[0] / took, took


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--escld", required=True, help="the dovaduvi-escld to run")
    parser.add_argument("--tool", required=True, help="the dovaduvi-scan to run beside it")
    parser.add_argument("--dpi", type=int, default=300)
    parser.add_argument("--memory-pages", default="5,50")
    args = parser.parse_args()
    for exe in (args.escld, args.tool, SCANIMAGE):
        if not os.access(exe, os.X_OK):
            sys.stderr.write(f"escl_bench: {exe} is missing\n")
            return 1
    work = tempfile.mkdtemp(prefix="dvd-escl-bench-")
    results = {"jobs": [], "formats": [], "memory": [], "dpi": args.dpi}

    def say(text):
        print("escl_bench: " + text, file=sys.stderr, flush=True)

    try:
        for pages in (1, 10):
            say(f"{pages}-page jobs")
            server = Server(args.escld, work, ["--sim-pages", str(pages)])
            results["connect"] = server.connect_seconds
            try:
                escl = scanimage_job(server, work, pages, args.dpi)
            finally:
                server.stop()
            results["jobs"].append((pages, escl, tool_job(args.tool, work, pages, args.dpi,
                                                          "png")))
        say("first byte and formats")
        server = Server(args.escld, work, ["--sim-pages", "10000"])
        try:
            results["first_byte"] = raw_job(server, 1, args.dpi, "image/png", True)[1]
        finally:
            server.stop()
        for fmt in ("image/png", "image/jpeg"):
            server = Server(args.escld, work, ["--sim-pages", "5"])
            try:
                times, _ = raw_job(server, 5, args.dpi, fmt)
            finally:
                server.stop()
            results["formats"].append((fmt + " through eSCL", later_pages(times)))
        five = tool_job(args.tool, work, 5, args.dpi, "bmp")
        one = tool_job(args.tool, work, 1, args.dpi, "bmp")
        results["formats"].append(("bitmap file by dovaduvi-scan", marginal(five, one, 5)))
        for pages in [int(v) for v in args.memory_pages.split(",")]:
            say(f"memory, {pages} pages")
            server = Server(args.escld, work, ["--sim-pages", str(pages)])
            try:
                raw_job(server, pages, args.dpi, "image/png")
                results["memory"].append((pages, server.peak_kib()))
            finally:
                server.stop()
        say("status during a job")
        server = Server(args.escld, work, ["--sim-pages", "10"])
        try:
            rate, polled = status_rate(server, 10, args.dpi)
        finally:
            server.stop()
        server = Server(args.escld, work, ["--sim-pages", "10"])
        try:
            begin = time.monotonic()
            raw_job(server, 10, args.dpi, "image/png")
            unpolled = time.monotonic() - begin
        finally:
            server.stop()
        results["status"] = (rate, polled, unpolled)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("\n".join(table(results)))
    return 0


if __name__ == "__main__":
    sys.exit(main())

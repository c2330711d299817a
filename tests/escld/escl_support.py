"""What the eSCL server's end-to-end tests share.

Server: dovaduvi-escld (the test build, on the library with the test clock
speed-up) with --simulate on a free port of 127.0.0.1 (port 0, read back
from its "listening on" line), its state folder, TMPDIR (where the page
folder goes) and access log inside the test's temporary folder. It runs in
a process group of its own, dies with the test process (parent-death
signal) and is killed when the test ends.

Client: Debian's scanimage with Debian's sane-airscan, from a SANE
configuration folder of the test's own: dll.conf names only `airscan`,
airscan.conf names the server as a device and turns both discoveries off.

Pages are decoded with Pillow and held against the simulator's pattern (the
sim-pattern helper prints it).

Environment: DVD_ESCLD (the server), DVD_SIM_PATTERN (the helper),
DVD_SCAN (dovaduvi-scan, for the scanner's own JPEG), DVD_CLOCK_SCALE.
"""

import ctypes
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import escl_client

ESCLD = os.environ.get("DVD_ESCLD", "")
PATTERN = os.environ.get("DVD_SIM_PATTERN", "")
SCAN = os.environ.get("DVD_SCAN", "")
SCALE = os.environ.get("DVD_CLOCK_SCALE", "20")
SCANIMAGE = shutil.which("scanimage") or "/usr/bin/scanimage"
DEVICE = "airscan:e0:Dovaduvi"
PR_SET_PDEATHSIG = 1

# scanimage's exit status: SANE's status of the call that failed.
SANE_GOOD, SANE_CANCELLED, SANE_BUSY, SANE_JAMMED, SANE_NO_DOCS, SANE_COVER_OPEN = 0, 2, 3, 6, 7, 8


def _die_with_parent():
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def units(mm):
    """Millimetres in 1/300 inch, rounded as the client rounds them."""
    return int(mm * 300 / 25.4 + 0.5)


def pixels(u, dpi):
    """The pixels of u/300 inch at dpi: round half up of u * dpi / 300."""
    return (u * dpi * 2 + 300) // 600


def pattern(mode, n, w, h):
    """The simulator's page n, w x h, as Pillow gives it: RGB or grey rows."""
    data = subprocess.run([PATTERN, "color" if mode == "Color" else "gray", str(n), str(w), str(h),
                           "--sim-pattern", "classic"],
                          check=True, stdout=subprocess.PIPE, timeout=60).stdout
    if mode != "Color":
        return data
    out = bytearray(len(data))
    out[0::3], out[1::3], out[2::3] = data[2::3], data[1::3], data[0::3]
    return bytes(out)


def decode(path_or_bytes):
    import io
    from PIL import Image  # python3-pil: an independent decoder
    im = Image.open(io.BytesIO(path_or_bytes) if isinstance(path_or_bytes, bytes) else path_or_bytes)
    im.load()
    return im


def page_difference(im, mode, n, pad=1):
    """None when the decoded page im is the simulator's page n in every
    pixel, but for at most `pad` white (255) columns at its right and rows
    at its bottom: the scanner's page in whole pixels may come out a pixel
    short of the size the client computes, and that pixel is padded white.
    Else a description of the first difference."""
    want_mode = "RGB" if mode == "Color" else "L"
    if im.mode != want_mode:
        return "mode %s, not %s" % (im.mode, want_mode)
    w, h = im.size
    bpp = 3 if mode == "Color" else 1
    got = im.tobytes()
    for cols in range(pad + 1):
        for rows in range(pad + 1):
            pw, ph = w - cols, h - rows
            if pw <= 0 or ph <= 0:
                continue
            inner = b"".join(got[y * w * bpp:(y * w + pw) * bpp] for y in range(ph))
            if inner != pattern(mode, n, pw, ph):
                continue
            right = b"".join(got[(y * w + pw) * bpp:(y + 1) * w * bpp] for y in range(ph))
            bottom = got[ph * w * bpp:]
            if set(right + bottom) <= {255}:
                return None
    want = pattern(mode, n, w, h)
    at = next(i for i in range(len(got)) if got[i] != want[i])
    y, x = divmod(at // bpp, w)
    # Which page it is, if another one.
    for other in range(1, 12):
        if other != n and got == pattern(mode, other, w, h):
            return "%dx%d: shows page %d, not page %d" % (w, h, other, n)
    return "%dx%d: first difference at x=%d y=%d (got %r, want %r)" % (
        w, h, x, y, got[at - at % bpp:at - at % bpp + bpp], want[at - at % bpp:at - at % bpp + bpp])


class AccessLog:
    """The server's access log: (address, method, path, status) per line."""
    LINE = re.compile(r'^(\S+) \S+ \S+ \[[^\]]+\] "(\S+) (\S+) [^"]*" (\d{3}) \S+')

    def __init__(self, path):
        self.path = path
        self.skip = 0  # lines of the harness's own before the test's

    def entries(self):
        try:
            with open(self.path, encoding="utf-8", errors="replace") as f:
                text = f.read()
        except FileNotFoundError:
            return []
        out = []
        for line in text.splitlines():
            m = self.LINE.match(line)
            if m:
                out.append((m.group(1), m.group(2), m.group(3), int(m.group(4))))
        return out[self.skip:]

    def requests(self, skip_status=True):
        """'METHOD path-tail status' of each line, the job's id replaced by
        JOB and the path's /eSCL/ left off; ScannerStatus lines left off
        when skip_status."""
        out = []
        for _, method, path, status in self.entries():
            tail = re.sub(r"^/eSCL/", "", path)
            tail = re.sub(r"ScanJobs/[^/]+", "ScanJobs/JOB", tail)
            if skip_status and tail == "ScannerStatus":
                continue
            out.append("%s %s %d" % (method, tail, status))
        return out

    def wait_for(self, predicate, timeout, what):
        deadline = time.monotonic() + timeout
        while True:
            entries = self.entries()
            if predicate(entries):
                return entries
            if time.monotonic() > deadline:
                raise AssertionError("access log: no %s after %d s:\n%s" %
                                     (what, timeout, "\n".join(map(str, entries))))
            time.sleep(0.02)


class Server:
    """One dovaduvi-escld --simulate of the test's own."""

    def __init__(self, test, args=(), listen=("127.0.0.1:0",), start_timeout=30):
        self.test = test
        self.root = tempfile.mkdtemp(prefix="dvd-escl-")
        test.addCleanup(shutil.rmtree, self.root, True)
        self.tmp = os.path.join(self.root, "tmp")
        self.state = os.path.join(self.root, "state")
        self.out = os.path.join(self.root, "out")
        for d in (self.tmp, self.state, self.out):
            os.mkdir(d)
        self.log_path = os.path.join(self.root, "escld.log")
        self.access = AccessLog(os.path.join(self.root, "access.log"))
        cmd = [ESCLD, "--simulate", "--no-mdns", "--state-dir", self.state,
               "--access-log", self.access.path, "--name", "Dovaduvi"]
        for a in listen:
            cmd += ["--listen", a]
        # The classic pattern, different in every pixel, unless the test
        # chooses the pages.
        if not any(a.startswith("--sim-pattern") for a in args):
            cmd += ["--sim-pattern", "classic"]
        cmd += list(args)
        env = dict(os.environ)
        env["TMPDIR"] = self.tmp
        env["DOVADUVI_TEST_CLOCK_SCALE"] = SCALE
        env.pop("DOVADUVI_DEBUG_OUTPUT", None)
        env["TSAN_OPTIONS"] = (env.get("TSAN_OPTIONS", "") + " atexit_sleep_ms=0").strip()
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=self.log,
                                     start_new_session=True, preexec_fn=_die_with_parent)
        test.addCleanup(self.stop)
        self.urls = []
        seen = b""
        deadline = time.monotonic() + start_timeout
        fd = self.proc.stdout.fileno()
        while len(self.urls) < len(listen):
            if time.monotonic() > deadline:
                test.fail("dovaduvi-escld does not listen after %d s:\n%s%s" %
                          (start_timeout, seen.decode(errors="replace"), self.stderr()))
            ready, _, _ = select.select([fd], [], [], 0.1)
            if not ready:
                continue
            chunk = os.read(fd, 4096)
            if not chunk:
                self.proc.wait(10)
                test.fail("dovaduvi-escld ended with %s before it listened:\n%s%s" %
                          (self.proc.returncode, seen.decode(errors="replace"), self.stderr()))
            seen += chunk
            self.urls = re.findall(rb"dovaduvi-escld: listening on (https?://\S+/eSCL)\n", seen)
        self.urls = [u.decode() for u in self.urls]
        self.url = self.urls[0]
        m = re.match(r"(https?)://(\[[^\]]+\]|[^:/]+):(\d+)/eSCL$", self.url)
        self.tls = m.group(1) == "https"
        self.host = m.group(2).strip("[]")
        self.port = int(m.group(3))
        self.escl = escl_client.Escl(self.host, self.port, tls=self.tls)
        # It listens before the scanner is connected (ScannerStatus says Down
        # and the capabilities are 503 meanwhile): the tests begin once it
        # is.
        asked = 0
        while True:
            try:
                asked += 1
                r = self.escl.get("/eSCL/ScannerCapabilities", timeout=5)
                if r.status == 200:
                    break
            except OSError:
                r = None
            if time.monotonic() > deadline or self.proc.poll() is not None:
                test.fail("dovaduvi-escld's scanner is not connected after %d s (%r):\n%s" %
                          (start_timeout, r, self.stderr()))
            time.sleep(0.1)
        # The access log of the test begins after these.
        self.access.wait_for(lambda e: len(e) >= asked, 10, "line for each request")
        self.access.skip = asked
        # Later output is read away so that the server never blocks on it.
        import threading
        threading.Thread(target=self._drain, daemon=True).start()

    def _drain(self):
        try:
            while os.read(self.proc.stdout.fileno(), 65536):
                pass
        except OSError:
            pass

    def stderr(self):
        if not self.log.closed:
            self.log.flush()
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")[-6000:]

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()
        self.proc.stdout.close()
        self.proc = None
        self.log.close()
        # Under a sanitizer the server's reports go to its stderr.
        text = self.stderr()
        for mark in ("ERROR: AddressSanitizer", "runtime error:", "WARNING: ThreadSanitizer",
                     "ERROR: LeakSanitizer"):
            if mark in text:
                self.test.fail("dovaduvi-escld under the sanitizer:\n" + text)

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def page_files(self):
        """Every file below the server's TMPDIR (its page folder lies there)."""
        found = []
        for d, _, names in os.walk(self.tmp):
            found += [os.path.relpath(os.path.join(d, n), self.tmp) for n in names]
        return sorted(found)

    # ------------------------------------------------------------ client

    def client(self, url=None, name="Dovaduvi"):
        """A SANE configuration folder naming this server (or url)."""
        return Client(self, url or self.url, name)


class Client:
    def __init__(self, server, url, name):
        self.server = server
        self.conf = tempfile.mkdtemp(prefix="conf-", dir=server.root)
        with open(os.path.join(self.conf, "dll.conf"), "w") as f:
            f.write("airscan\n")
        with open(os.path.join(self.conf, "airscan.conf"), "w") as f:
            f.write('[devices]\n"%s" = %s, eSCL\n[options]\ndiscovery = disable\n'
                    'ws-discovery = off\n' % (name, url))
        self.out = tempfile.mkdtemp(prefix="out-", dir=server.root)
        self.env = dict(os.environ)
        self.env["SANE_CONFIG_DIR"] = self.conf
        for k in ("LD_LIBRARY_PATH", "SANE_DEBUG_AIRSCAN", "SANE_DEBUG_DLL", "LD_PRELOAD",
                  "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"):
            self.env.pop(k, None)
        self.device = "airscan:e0:" + name

    def path(self, name):
        return os.path.join(self.out, name)

    def files(self):
        return sorted(os.listdir(self.out))

    def args(self, args):
        return [SCANIMAGE] + (["-d", self.device] if args[:1] not in (["-L"],) else []) + args

    def run(self, args, timeout=60):
        return subprocess.run(self.args(args), cwd=self.out, env=self.env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=timeout)

    def popen(self, args, **kw):
        return subprocess.Popen(self.args(args), cwd=self.out, env=self.env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, **kw)


class EsclTestCase(unittest.TestCase):
    """Assertions the tests share."""

    def assertRun(self, proc, code=0, server=None):
        out = proc.stdout if isinstance(proc.stdout, bytes) else b""
        msg = "scanimage exit %s, not %s\nstdout: %s\nstderr: %s" % (
            proc.returncode, code, out[:1000].decode("utf-8", "replace"),
            proc.stderr.decode("utf-8", "replace")[-3000:])
        if server is not None:
            msg += "\n--- access log:\n%s\n--- server:\n%s" % (
                "\n".join(server.access.requests(False)), server.stderr())
        self.assertEqual(proc.returncode, code, msg)

    def assertPage(self, path, mode, n, size=None, fmt="PNG", pad=1):
        im = decode(path)
        self.assertEqual(im.format, fmt, path)
        if size is not None:
            self.assertEqual(im.size, size, path)
        diff = page_difference(im, mode, n, pad)
        self.assertIsNone(diff, "%s is not page %d: %s" % (os.path.basename(path), n, diff))

    def assertNoPageFiles(self, server, timeout=10):
        """The server's page folder empty again (it may take a moment after
        the job's end)."""
        deadline = time.monotonic() + timeout
        while server.page_files() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(server.page_files(), [], "page files left in the server's TMPDIR")


def all_ids(module):
    ids = []

    def walk(s):
        for t in s:
            if isinstance(t, unittest.TestSuite):
                walk(t)
            else:
                ids.append(t.id().split(".", 1)[1])

    walk(unittest.TestLoader().loadTestsFromModule(module))
    return ids


def main(module, argv):
    """--list: the test ids of the module, one a line; else run those named
    (all without a name)."""
    if argv[1:] == ["--list"]:
        print("\n".join(all_ids(module)))
        return 0
    if not ESCLD or not PATTERN:
        print("DVD_ESCLD and DVD_SIM_PATTERN must name the server and the helper", file=sys.stderr)
        return 2
    names = argv[1:] or all_ids(module)
    suite = unittest.TestLoader().loadTestsFromNames(names, module)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1

"""What the mDNS tests share: a private network and mount namespace with a
D-Bus system bus and an avahi daemon of their own on `lo` only (so that no
packet leaves the machine and the machine's own daemons are not touched),
line readers for the processes they watch, avahi-browse's records parsed,
and the runner that CTest calls (--list, or the ids of the tests to run).

The runner re-executes itself in `unshare -n -m`; where that is not
permitted (not root, no namespaces) it says why and exits 77 (skipped).
"""

import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

INSIDE = "DVD_ESCL_MDNS_NAMESPACE"
SKIP = 77
STEP = 20  # seconds: the bound on any one wait

AVAHI_CONF = """[server]
use-ipv4=yes
use-ipv6=yes
allow-interfaces=lo
enable-dbus=yes
ratelimit-interval-usec=0
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
publish-addresses=yes
[reflector]
enable-reflector=no
"""


SUPPRESSIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tsan.supp")


def child_env(extra=None):
    """The environment of the programs under test: ThreadSanitizer told of
    libdbus's own lock order and not to sleep at the exit."""
    env = dict(os.environ, **(extra or {}))
    env["TSAN_OPTIONS"] = (env.get("TSAN_OPTIONS", "") + " atexit_sleep_ms=0 suppressions="
                           + SUPPRESSIONS).strip()
    return env


def tool(name):
    return shutil.which(name) or shutil.which(name, path="/usr/sbin:/sbin:/usr/bin")


def why_not():
    """Why the namespace tests cannot run here, or None."""
    for name in ("unshare", "ip", "dbus-daemon", "avahi-daemon", "avahi-browse",
                 "avahi-publish-service"):
        if not tool(name):
            return "%s is not installed" % name
    if os.geteuid() != 0:
        return "not root: no private network and mount namespace with daemons of its own"
    r = subprocess.run(["unshare", "-n", "-m", "true"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, timeout=STEP)
    if r.returncode != 0:
        return "unshare -n -m is not permitted: " + r.stderr.decode(errors="replace").strip()
    return None


class Lines:
    """The lines a process writes to one pipe, read on a thread of their own,
    waited for with a bound."""

    def __init__(self, pipe):
        self.q = queue.Queue()
        self.seen = []
        self.pos = 0
        self.thread = threading.Thread(target=self._read, args=(pipe,), daemon=True)
        self.thread.start()

    def _read(self, pipe):
        for raw in iter(pipe.readline, b""):
            self.q.put(raw.decode(errors="replace").rstrip("\n"))
        self.q.put(None)

    def wait(self, pred, timeout=STEP, what="a line", consume=True):
        """The first line after the last one waited for for which pred is
        true. consume=False leaves the place where the next wait starts."""
        start = self.pos
        i = start
        end = time.monotonic() + timeout
        while True:
            while i < len(self.seen):
                if pred(self.seen[i]):
                    if consume:
                        self.pos = i + 1
                    return self.seen[i]
                i += 1
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError("no %s within %ss; seen: %r" % (what, timeout, self.seen[-20:]))
            try:
                line = self.q.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise AssertionError("the stream ended before %s; seen: %r" % (what, self.seen[-20:]))
            self.seen.append(line)

    def drain(self, seconds):
        """Everything that comes within `seconds` (for "nothing more")."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            try:
                line = self.q.get(timeout=max(0.0, end - time.monotonic()))
            except queue.Empty:
                break
            if line is None:
                break
            self.seen.append(line)
        return self.seen


def unescape(name):
    """avahi-browse -p escapes: \\032 (decimal) and \\. for a dot."""
    name = re.sub(r"\\(\d{3})", lambda m: chr(int(m.group(1))), name)
    return re.sub(r"\\(.)", r"\1", name)


def parse_txt(field):
    return re.findall(r'"((?:[^"\\]|\\.)*)"', field)


class Record:
    def __init__(self, fields):
        self.event = fields[0]
        self.interface, self.protocol = fields[1], fields[2]
        self.name = unescape(fields[3])
        self.type = fields[4]
        if self.event == "=":
            self.host, self.address, self.port = fields[6], fields[7], int(fields[8])
            self.txt = parse_txt(fields[9])
        else:
            self.txt = []

    def keys(self):
        out = {}
        for item in self.txt:
            k, _, v = item.partition("=")
            out[k] = v
        return out


class Browser:
    """avahi-browse -rp TYPE running: '+' new, '=' resolved, '-' removed."""

    def __init__(self, test, service_type="_uscan._tcp"):
        self.proc = subprocess.Popen(["avahi-browse", "-rp", service_type],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        test.addCleanup(stop, self.proc)
        self.lines = Lines(self.proc.stdout)

    def wait(self, event, name=None, timeout=STEP):
        def match(line):
            f = line.split(";")
            if len(f) < 5 or f[0] != event:
                return False
            return name is None or unescape(f[3]) == name

        what = "'%s' for %r" % (event, name)
        return Record(self.lines.wait(match, timeout, what).split(";"))


def browse_all(service_type="_uscan._tcp"):
    """One dump of what the daemon knows (avahi-browse -rtp), resolved records."""
    r = subprocess.run(["avahi-browse", "-rtp", service_type], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, timeout=STEP)
    return [Record(l.split(";")) for l in r.stdout.decode().splitlines() if l.startswith("=;")]


def stop(proc, sig=signal.SIGTERM):
    if proc.poll() is None:
        try:
            proc.send_signal(sig)
            proc.wait(timeout=STEP)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    for f in (proc.stdin, proc.stdout, proc.stderr):
        if f:
            f.close()


class Network:
    """The namespace's D-Bus and avahi daemon. Call once per process."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="dvd-escl-mdns-")
        self.conf = os.path.join(self.root, "avahi-daemon.conf")
        with open(self.conf, "w") as f:
            f.write(AVAHI_CONF)
        # Fresh /run: this namespace's bus socket and the daemon's pid file.
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run"], check=True, timeout=STEP)
        os.makedirs("/run/dbus")
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=STEP)
        subprocess.run(["ip", "link", "set", "lo", "multicast", "on"], check=True, timeout=STEP)
        self.avahi = None
        self.bus_pid = None

    def start_bus(self):
        r = subprocess.run(["dbus-daemon", "--system", "--fork", "--print-pid"], check=True,
                           stdout=subprocess.PIPE, timeout=STEP)
        self.bus_pid = int(r.stdout.split()[0])

    def stop_bus(self, wait=True):
        if self.bus_pid and not wait:
            os.kill(self.bus_pid, signal.SIGTERM)
            self.bus_pid = None
        if self.bus_pid:
            os.kill(self.bus_pid, signal.SIGTERM)
            end = time.monotonic() + STEP
            while os.path.exists("/proc/%d" % self.bus_pid) and time.monotonic() < end:
                time.sleep(0.02)
            self.bus_pid = None
            for left in ("/run/dbus/pid", "/run/dbus/system_bus_socket"):
                if os.path.exists(left):
                    os.unlink(left)

    def start_avahi(self):
        self.avahi = subprocess.Popen(
            [tool("avahi-daemon"), "--file=" + self.conf, "--no-chroot", "--no-rlimits",
             ], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.avahi_log = Lines(self.avahi.stderr)
        self.avahi_log.wait(lambda l: "Server startup complete" in l, what="avahi's start-up")

    def stop_avahi(self):
        if self.avahi:
            stop(self.avahi)
            self.avahi = None


NETWORK = None


def network():
    global NETWORK
    if NETWORK is None:
        NETWORK = Network()
    return NETWORK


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
    """--list: the test ids, one a line; else run those named (all without a
    name), inside a namespace of their own."""
    if argv[1:] == ["--list"]:
        print("\n".join(all_ids(module)))
        return 0
    if os.environ.get(INSIDE) != "1":
        reason = why_not()
        if reason:
            print("skipped: " + reason, file=sys.stderr)
            return SKIP
        env = dict(os.environ, **{INSIDE: "1"})
        return subprocess.run(["unshare", "-n", "-m", "--propagation", "private", sys.executable]
                              + argv, env=env).returncode
    names = argv[1:] or all_ids(module)
    suite = unittest.TestLoader().loadTestsFromNames(names, module)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if NETWORK is not None:
        NETWORK.stop_avahi()
        NETWORK.stop_bus(wait=False)
        shutil.rmtree(NETWORK.root, True)
    return 0 if result.wasSuccessful() else 1

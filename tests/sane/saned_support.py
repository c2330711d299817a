"""A scanner shared on the network, on loopback: Debian's saned serving a
SANE backend from a configuration folder of its own, and a client
configuration folder whose only backend is `net`, pointing at 127.0.0.1.

saned listens on the SANE port, 6566, and nowhere else, so only one server
runs at a time (CTest runs these tests under one resource lock). The server
runs in a process group of its own that is killed when the test ends, also
when it fails; it also dies with the test process (parent-death signal), so
a test killed by a time-out leaves no server behind.

saned needs neither inetd nor a user of its own here: with -l it listens by
itself, and without -u it stays the user who runs the tests (root in CI),
who can read the test's private configuration folders. Debian's own
service runs it as the user saned instead (README).
"""

import ctypes
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time

SANED = os.environ.get("DVD_SANED", "/usr/sbin/saned")
SCANIMAGE = os.environ.get("DVD_SCANIMAGE", "/usr/bin/scanimage")
HOST = "127.0.0.1"
PORT = 6566
PR_SET_PDEATHSIG = 1


def _die_with_parent():
    # In the server process, before exec: it gets SIGKILL when the test
    # process ends, however that ends.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def port_accepts(host=HOST, port=PORT):
    try:
        with socket.create_connection((host, port), timeout=1):
            return True
    except OSError:
        return False


def port_released(timeout):
    """Waits until nothing listens on the SANE port any more; False if
    something still does after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while port_accepts():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def read_until(stream, pattern, timeout):
    """Reads `stream` (a pipe) until its bytes match `pattern` (a bytes
    regex); returns what was read, or None at its end or after `timeout`
    seconds."""
    fd = stream.fileno()
    got = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.1)
        if not ready:
            continue
        chunk = os.read(fd, 4096)
        if not chunk:
            return None
        got += chunk
        if re.search(pattern, got):
            return got
    return None


def wait_for_end_record(fd, timeout):
    """Waits until the data connection `fd` of SANE's net client holds the
    whole rest of the scan: saned's records (a 4-byte big-endian length and
    that many bytes) up to its end record (length 0xffffffff and a status
    byte), looked at without taking them. Returns the status, or None after
    `timeout` seconds."""
    peek = socket.socket(fileno=os.dup(fd))
    try:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            ready, _, _ = select.select([peek], [], [], 0.1)
            if not ready:
                continue
            data = peek.recv(1 << 24, socket.MSG_PEEK | socket.MSG_DONTWAIT)
            at = 0
            while at + 4 <= len(data):
                n = int.from_bytes(data[at:at + 4], "big")
                if n == 0xFFFFFFFF:
                    if at + 5 <= len(data):
                        return data[at + 4]
                    break
                at += 4 + n
            time.sleep(0.01)  # more is on its way; peeking again at once would spin
        return None
    finally:
        os.close(peek.detach())


def write_config(folder, files):
    """files: {relative name: text}."""
    for name, text in files.items():
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)


class Network:
    """One server and one client on loopback, in a folder of their own.

    backend: the name the server's dll loads; library_dir: where its
    libsane-<backend>.so.1 lies (searched first); server_files: further
    files of the server's configuration folder (the backend's own)."""

    def __init__(self, test, backend, library_dir, server_files=None, start_timeout=60):
        self.test = test
        self.root = tempfile.mkdtemp(prefix="dvd-saned-")
        test.addCleanup(shutil.rmtree, self.root, True)
        self.server_dir = os.path.join(self.root, "server")
        self.client_dir = os.path.join(self.root, "client")
        self.server_tmp = os.path.join(self.root, "server-tmp")
        self.out = os.path.join(self.root, "out")
        for d in (self.server_dir, self.client_dir, self.server_tmp, self.out):
            os.makedirs(d)
        files = {
            "dll.conf": backend + "\n",
            # The hosts that may use the scanners: this one, by address.
            "saned.conf": "# Hosts that may use the scanners of this machine\n%s\n" % HOST,
        }
        files.update(server_files or {})
        write_config(self.server_dir, files)
        write_config(self.client_dir, {
            "dll.conf": "net\n",
            "net.conf": "connect_timeout = 30\n%s\n" % HOST,
        })
        self.log_path = os.path.join(self.root, "saned.log")
        self.library_dir = library_dir
        self.start_timeout = start_timeout
        self.proc = None

    # ------------------------------------------------------------ server

    def start(self):
        if not port_released(10):
            self.test.fail("port %d on %s is taken by another process, such as the machine's own "
                           "saned (systemctl stop saned.socket, or service saned stop): stop it "
                           "first" % (PORT, HOST))
        env = dict(os.environ)
        env["SANE_CONFIG_DIR"] = self.server_dir
        env["LD_LIBRARY_PATH"] = self.library_dir
        env["TMPDIR"] = self.server_tmp
        env.pop("DOVADUVI_DEBUG_OUTPUT", None)
        env["TSAN_OPTIONS"] = (env.get("TSAN_OPTIONS", "") + " atexit_sleep_ms=0").strip()
        log = open(self.log_path, "wb")
        # -l: a daemon of its own (no inetd), -e: its log to stderr,
        # -b: loopback only. It forks a child for each client.
        self.proc = subprocess.Popen([SANED, "-l", "-e", "-b", HOST, "-d", "3"], env=env,
                                     stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                     start_new_session=True, preexec_fn=_die_with_parent)
        log.close()
        self.test.addCleanup(self.stop)
        deadline = time.monotonic() + self.start_timeout
        while not port_accepts():
            if self.proc.poll() is not None:
                self.test.fail("saned ended with %d before it listened:\n%s" %
                               (self.proc.returncode, self.log()))
            if time.monotonic() > deadline:
                self.test.fail("saned does not listen on %s:%d after %d s:\n%s" %
                               (HOST, PORT, self.start_timeout, self.log()))
            time.sleep(0.05)
        return self

    def stop(self):
        if self.proc is None:
            return
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass
        # Its children (one per client, and the one it starts for Avahi,
        # which holds the listening socket it was forked with) are in its
        # group too.
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()
        self.proc = None
        port_released(10)

    def log(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    def server_files_left(self):
        """Every file and folder below the server's temporary folder."""
        found = []
        for d, dirs, names in os.walk(self.server_tmp):
            found += [os.path.relpath(os.path.join(d, n), self.server_tmp) for n in dirs + names]
        return sorted(found)

    # ------------------------------------------------------------ client

    def client_env(self):
        env = dict(os.environ)
        env["SANE_CONFIG_DIR"] = self.client_dir
        env.pop("LD_LIBRARY_PATH", None)
        return env

    def scanimage_on_server(self, args, timeout=120):
        """scanimage with the server's own configuration, no network."""
        env = dict(os.environ)
        env["SANE_CONFIG_DIR"] = self.server_dir
        env["LD_LIBRARY_PATH"] = self.library_dir
        env["TMPDIR"] = self.server_tmp
        return subprocess.run([SCANIMAGE] + args, cwd=self.out, env=env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=timeout)

    def scanimage(self, args, timeout=120, **kw):
        return subprocess.run([SCANIMAGE] + args, cwd=self.out, env=self.client_env(),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=timeout, **kw)

    def scanimage_started(self, args, stdout=subprocess.PIPE):
        return subprocess.Popen([SCANIMAGE] + args, cwd=self.out, env=self.client_env(),
                                stdin=subprocess.DEVNULL, stdout=stdout,
                                stderr=subprocess.PIPE)

    def explain(self, result):
        """What a failed client run and the server said."""
        return "scanimage exit %s\nstdout: %s\nstderr: %s\n--- saned:\n%s" % (
            result.returncode, result.stdout[-2000:].decode(errors="replace")
            if isinstance(result.stdout, bytes) else result.stdout,
            result.stderr.decode(errors="replace"), self.log()[-6000:])

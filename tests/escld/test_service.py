#!/usr/bin/env python3
"""dovaduvi-escld as systemd starts it (Type=notify), with the unit's
command line: READY=1 reaches $NOTIFY_SOCKET only once the server answers
on its socket, STOPPING=1 when SIGTERM ends it, and the password file in
the credentials folder (mode 600) is taken without a warning.

Environment: DVD_ESCLD (the server).
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import unittest
import urllib.request

ESCLD = os.environ.get("DVD_ESCLD", "")
STEP = 20


class NotifyTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="dvd-escld-service-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(self.sock.close)
        self.path = os.path.join(self.root, "notify")
        self.sock.bind(self.path)
        self.sock.settimeout(STEP)

    def message(self):
        return self.sock.recv(4096).decode()

    def test_ready_once_it_answers_and_stopping_at_the_end(self):
        creds = os.path.join(self.root, "credentials")
        os.mkdir(creds, 0o700)
        with open(os.path.join(creds, "password"), "w") as f:
            f.write("secret\n")
        os.chmod(os.path.join(creds, "password"), 0o600)
        env = dict(os.environ, NOTIFY_SOCKET=self.path, TMPDIR=self.root)
        env.pop("DOVADUVI_PASSWORD", None)
        env["TSAN_OPTIONS"] = (env.get("TSAN_OPTIONS", "") + " atexit_sleep_ms=0").strip()
        # As the unit's ExecStart has it, %d and %S filled in.
        proc = subprocess.Popen(
            [ESCLD, "--password-file", os.path.join(creds, "password"), "--state-dir",
             os.path.join(self.root, "state"), "--simulate", "--no-mdns", "--listen",
             "127.0.0.1:0"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, env=env)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        self.assertEqual(self.message(), "READY=1")
        # Ready means listening: the address is printed and answers.
        line = proc.stdout.readline().decode()
        self.assertRegex(line, r"^dovaduvi-escld: listening on http://127\.0\.0\.1:\d+/eSCL$")
        url = line.split(" on ", 1)[1].strip()
        with urllib.request.urlopen(url + "/ScannerStatus", timeout=STEP) as r:
            self.assertEqual(r.status, 200)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.message(), "STOPPING=1")
        self.assertEqual(proc.wait(timeout=STEP), 0, proc.stderr.read().decode())
        self.assertNotIn(b"password", proc.stderr.read())


if __name__ == "__main__":
    if sys.argv[1:] == ["--list"]:
        print("\n".join("NotifyTest." + n for n in unittest.TestLoader().getTestCaseNames(NotifyTest)))
        sys.exit(0)
    if not ESCLD:
        print("DVD_ESCLD must name the server", file=sys.stderr)
        sys.exit(2)
    names = sys.argv[1:] or None
    suite = (unittest.TestLoader().loadTestsFromNames(names, sys.modules[__name__]) if names
             else unittest.TestLoader().loadTestsFromTestCase(NotifyTest))
    sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)

#!/usr/bin/env python3
"""The announcer (escld/mdns.h) against a real avahi daemon on `lo`, driven
by escl-mdns-announce: the record and its TXT keys as a client browses
them, withdrawn and published again as the scanner goes and comes, renamed
on a collision, back after the daemon restarts, and said once when there
is no daemon.

Environment: DVD_MDNS_ANNOUNCE (the helper).
"""

import os
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mdns_support as ms  # noqa: E402

ANNOUNCE = os.environ.get("DVD_MDNS_ANNOUNCE", "")
UUID = "4509a320-00a0-008f-00b6-002507510eca"


class Announcer:
    def __init__(self, test, *args):
        self.proc = subprocess.Popen([ANNOUNCE] + list(args), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     env=ms.child_env())
        test.addCleanup(ms.stop, self.proc)
        self.out = ms.Lines(self.proc.stdout)
        self.out.wait(lambda l: l == "ready", what="ready", consume=False)

    def send(self, command):
        self.proc.stdin.write((command + "\n").encode())
        self.proc.stdin.flush()
        self.out.wait(lambda l: l == "done " + command, what="done " + command, consume=False)

    def said(self, text, timeout=ms.STEP):
        return self.out.wait(lambda l: text in l, timeout, repr(text))


class Base(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        net = ms.network()
        if net.bus_pid is None:
            net.start_bus()

    def setUp(self):
        self.net = ms.network()
        if self.net.avahi is None:
            self.net.start_avahi()
        self.addCleanup(self.net.stop_avahi)


class RecordTest(Base):
    def test_record_holds_every_txt_key(self):
        cases = [
            ([], "_uscan._tcp", {"is": "platen", "duplex": "F", "cs": "color,grayscale"}, None),
            (["--tls", "--feeder", "--duplex", "--mono", "--icon", "/eSCL/ScannerIcon"],
             "_uscans._tcp", {"is": "platen,adf", "duplex": "T", "cs": "color,grayscale,binary"},
             "https://%s:18090/eSCL/ScannerIcon"),
        ]
        for i, (extra, stype, keys, icon) in enumerate(cases):
            with self.subTest(stype=stype):
                name = "Scanner %d" % i
                browser = ms.Browser(self, stype)
                a = Announcer(self, "--name", name, "--port", "18090", "--ty", "Maker Model 9",
                              "--note", "Office", "--uuid", UUID, *extra)
                a.send("publish")
                a.said("announced as '%s'" % name)
                r = browser.wait("=", name)
                self.assertEqual(r.type, stype)
                self.assertEqual(r.port, 18090)
                self.assertEqual(r.address, "127.0.0.1")
                got = r.keys()
                want = {"txtvers": "1", "vers": "2.0", "rs": "eSCL", "ty": "Maker Model 9",
                        "note": "Office", "uuid": UUID,
                        "pdl": "application/octet-stream,image/jpeg,image/png,application/pdf"}
                want.update(keys)
                if icon:
                    want["representation"] = icon % r.host
                self.assertEqual(got, want)
                a.send("quit")
                a.said("stopped")
                browser.wait("-", name)

    def test_loopback_only_server_is_announced_on_lo(self):
        browser = ms.Browser(self)
        a = Announcer(self, "--name", "Loopback", "--port", "18091", "--loopback")
        a.send("publish")
        r = browser.wait("=", "Loopback")
        self.assertEqual(r.interface, "lo")


class PresenceTest(Base):
    def test_withdrawn_while_the_scanner_is_gone_and_back_after(self):
        browser = ms.Browser(self)
        a = Announcer(self, "--name", "Comes and goes", "--port", "18092")
        a.send("publish")
        browser.wait("=", "Comes and goes")
        a.send("withdraw")
        a.said("'Comes and goes' withdrawn")
        browser.wait("-", "Comes and goes")
        self.assertEqual(ms.browse_all(), [])
        a.send("publish")
        browser.wait("=", "Comes and goes")
        self.assertEqual([r.name for r in ms.browse_all()], ["Comes and goes"])

    def test_record_goes_with_the_process_however_it_ends(self):
        for how in ("quit", signal.SIGTERM, signal.SIGKILL):
            with self.subTest(how=str(how)):
                browser = ms.Browser(self)
                a = Announcer(self, "--name", "Ends", "--port", "18093")
                a.send("publish")
                browser.wait("=", "Ends")
                if how == "quit":
                    a.send("quit")
                else:
                    a.proc.send_signal(how)
                a.proc.wait(timeout=ms.STEP)
                browser.wait("-", "Ends")


class CollisionTest(Base):
    def test_a_taken_name_is_renamed(self):
        browser = ms.Browser(self)
        other = subprocess.Popen(["avahi-publish-service", "-s", "Taken", "_uscan._tcp", "9999",
                                  "rs=eSCL"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.addCleanup(ms.stop, other)
        ms.Lines(other.stdout).wait(lambda l: "Established" in l, what="the other record")
        a = Announcer(self, "--name", "Taken", "--port", "18094")
        a.send("publish")
        a.said("the name 'Taken' is taken; renamed to 'Taken #2'")
        a.said("announced as 'Taken #2'")
        mine = browser.wait("=", "Taken #2")
        self.assertEqual(mine.port, 18094)
        ports = {r.name: r.port for r in ms.browse_all()}
        self.assertEqual(ports, {"Taken": 9999, "Taken #2": 18094})
        a.send("name")
        a.said("name 'Taken #2'")


class DaemonTest(Base):
    def test_announced_again_after_the_daemon_restarts(self):
        a = Announcer(self, "--name", "Survivor", "--port", "18095")
        a.send("publish")
        a.said("announced as 'Survivor'")
        self.net.stop_avahi()
        a.said("the avahi daemon went away")
        self.net.start_avahi()
        a.said("announced as 'Survivor'")
        browser = ms.Browser(self)
        self.assertEqual(browser.wait("=", "Survivor").port, 18095)

    def test_announced_again_after_the_system_bus_restarts(self):
        # The bus connection fails (not only the daemon): a new client, made
        # again until the bus is back (every 5 s).
        a = Announcer(self, "--name", "Phoenix", "--port", "18098")
        a.send("publish")
        a.said("announced as 'Phoenix'")
        self.net.stop_avahi()
        self.net.stop_bus()
        self.net.start_bus()
        self.net.start_avahi()
        a.said("announced as 'Phoenix'", timeout=ms.STEP)
        browser = ms.Browser(self)
        self.assertEqual(browser.wait("=", "Phoenix").port, 18098)
        self.assertEqual(sum("no avahi daemon" in l for l in a.out.seen), 0, a.out.seen)

    def test_without_a_daemon_it_says_so_once_and_announces_once_one_comes(self):
        self.net.stop_avahi()
        a = Announcer(self, "--name", "Patient", "--port", "18096")
        a.said("no avahi daemon")
        for command in ("publish", "withdraw", "publish"):
            a.send(command)  # answered at once, without a daemon
        self.net.start_avahi()
        a.said("announced as 'Patient'")
        self.assertEqual(sum("no avahi daemon" in l for l in a.out.seen), 1, a.out.seen)
        browser = ms.Browser(self)
        self.assertEqual(browser.wait("=", "Patient").port, 18096)


class NoBusTest(Base):
    def setUp(self):
        self.net = ms.network()
        self.net.stop_avahi()
        self.net.stop_bus()

    def tearDown(self):
        self.net.start_bus()

    def test_without_a_system_bus_it_says_so_once(self):
        a = Announcer(self, "--name", "Alone", "--port", "18097")
        a.said("no avahi daemon")
        a.send("publish")
        a.send("quit")
        a.said("stopped")
        self.assertEqual(sum("no avahi daemon" in l for l in a.out.seen), 1, a.out.seen)


if __name__ == "__main__":
    if sys.argv[1:] != ["--list"] and not ANNOUNCE:
        print("DVD_MDNS_ANNOUNCE must name escl-mdns-announce", file=sys.stderr)
        sys.exit(2)
    sys.exit(ms.main(sys.modules[__name__], sys.argv))

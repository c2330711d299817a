#!/usr/bin/env python3
"""dovaduvi-escld's announcement end to end, in a private network and mount
namespace with an avahi daemon of its own on `lo`: avahi-browse shows the
record with the TXT keys that match what the server offers; the record goes
when the server stops; a taken name is renamed; no scanner, no record;
without a daemon the server says so once and serves; and sane-airscan with
discovery on finds the server and scans a pixel-exact page from it.

Environment: DVD_ESCLD (the server), DVD_SIM_PATTERN (the simulator's
pattern), DVD_SCANIMAGE (Debian's scanimage), DVD_SIM_CLOCK_SCALE.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mdns_support as ms  # noqa: E402

ESCLD = os.environ.get("DVD_ESCLD", "")
PATTERN = os.environ.get("DVD_SIM_PATTERN", "")
SCANIMAGE = os.environ.get("DVD_SCANIMAGE", "") or shutil.which("scanimage") or ""
PORT = 18090  # the namespace's own loopback: no other test shares it
NS = {"pwg": "http://www.pwg.org/schemas/2010/12/sm",
      "scan": "http://schemas.hp.com/imaging/escl/2011/05/03"}
FORMATS = "application/octet-stream,image/jpeg,image/png,application/pdf"


class Server:
    def __init__(self, test, *args, scheme="http"):
        self.root = tempfile.mkdtemp(prefix="dvd-escld-mdns-")
        test.addCleanup(shutil.rmtree, self.root, True)
        env = ms.child_env({"TMPDIR": self.root})
        self.proc = subprocess.Popen(
            [ESCLD, "--simulate", "--listen", "127.0.0.1:%d" % PORT,
             "--state-dir", os.path.join(self.root, "state"),
             # The abstract pattern, different in every pixel.
             "--sim-pattern", "classic"] + list(args),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        test.addCleanup(ms.stop, self.proc)
        self.out = ms.Lines(self.proc.stdout)
        self.err = ms.Lines(self.proc.stderr)
        self.out.wait(lambda l: "listening on %s://127.0.0.1:%d/eSCL" % (scheme, PORT) in l,
                      what="the server listening")

    def get(self, path):
        with urllib.request.urlopen("http://127.0.0.1:%d/eSCL/%s" % (PORT, path),
                                    timeout=ms.STEP) as r:
            return r.status, r.read()

    def wait_connected(self):
        """Until the scanner is there (capabilities answer 200, not 503)."""
        end = time.monotonic() + ms.STEP
        while True:
            try:
                return self.get("ScannerCapabilities")
            except urllib.error.HTTPError as e:
                if e.code != 503 or time.monotonic() > end:
                    raise
            time.sleep(0.1)

    def said(self, text, timeout=ms.STEP):
        return self.err.wait(lambda l: text in l, timeout, repr(text), consume=False)

    def capabilities(self):
        status, body = self.get("ScannerCapabilities")
        return ET.fromstring(body)


def expected_txt(caps, name):
    """The TXT keys as the capabilities imply them."""
    modes = {e.text for e in caps.iter("{%s}ColorMode" % NS["scan"])}
    cs = [k for k, m in (("color", "RGB24"), ("grayscale", "Grayscale8"),
                         ("binary", "BlackAndWhite1")) if m in modes]
    sources = []
    if caps.find("scan:Platen", NS) is not None:
        sources.append("platen")
    if caps.find("scan:Adf", NS) is not None:
        sources.append("adf")
    duplex = caps.find("scan:Adf/scan:AdfDuplexInputCaps", NS) is not None
    return {"txtvers": "1", "vers": "2.0", "rs": "eSCL",
            "ty": caps.find("pwg:MakeAndModel", NS).text,
            "note": name,
            "uuid": caps.find("scan:UUID", NS).text,
            "pdl": FORMATS, "cs": ",".join(cs), "is": ",".join(sources),
            "duplex": "T" if duplex else "F"}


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
    def test_record_shows_what_the_server_offers_and_goes_with_it(self):
        browser = ms.Browser(self)
        server = Server(self, "--name", "Office")
        record = browser.wait("=", "Office")
        self.assertEqual((record.interface, record.port), ("lo", PORT))
        got = record.keys()
        want = expected_txt(server.capabilities(), "Office")
        want["representation"] = "http://%s:%d/eSCL/ScannerIcon" % (record.host, PORT)
        self.assertEqual(got, want)
        # The icon is there (the host's .local name is not resolved here).
        status, icon = server.get("ScannerIcon")
        self.assertEqual((status, icon[:8]), (200, b"\x89PNG\r\n\x1a\n"))
        server.proc.send_signal(signal.SIGTERM)
        self.assertEqual(server.proc.wait(timeout=ms.STEP), 0)
        browser.wait("-", "Office")

    def test_https_server_is_announced_as_uscans(self):
        openssl = shutil.which("openssl")
        if not openssl:
            self.skipTest("openssl is not installed: no certificate for the TLS server")
        root = tempfile.mkdtemp(prefix="dvd-escld-tls-")
        self.addCleanup(shutil.rmtree, root, True)
        cert, key = os.path.join(root, "cert.pem"), os.path.join(root, "key.pem")
        subprocess.run([openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=dovaduvi test", "-keyout", key, "-out", cert],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=ms.STEP)
        plain = ms.Browser(self)
        secure = ms.Browser(self, "_uscans._tcp")
        server = Server(self, "--name", "Secure", "--tls-cert", cert, "--tls-key", key,
                        scheme="https")
        record = secure.wait("=", "Secure")
        self.assertEqual(record.port, PORT)
        self.assertEqual(record.keys()["representation"],
                         "https://%s:%d/eSCL/ScannerIcon" % (record.host, PORT))
        server.proc.send_signal(signal.SIGTERM)
        server.proc.wait(timeout=ms.STEP)
        secure.wait("-", "Secure")
        self.assertFalse(any(l.startswith("=;") for l in plain.lines.seen), plain.lines.seen)

    def test_a_taken_name_is_renamed(self):
        other = subprocess.Popen(["avahi-publish-service", "-s", "Office", "_uscan._tcp", "9999",
                                  "rs=eSCL"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.addCleanup(ms.stop, other)
        ms.Lines(other.stdout).wait(lambda l: "Established" in l, what="the other record")
        browser = ms.Browser(self)
        server = Server(self, "--name", "Office")
        server.said("renamed to 'Office #2'")
        self.assertEqual(browser.wait("=", "Office #2").port, PORT)
        self.assertEqual({r.name: r.port for r in ms.browse_all()},
                         {"Office": 9999, "Office #2": PORT})

    def test_no_record_without_a_scanner_or_with_no_mdns(self):
        for args, connects in ((["--sim-no-device"], False), (["--no-mdns"], True)):
            with self.subTest(args=args):
                server = Server(self, "--name", "Nobody", *args)
                if connects:
                    server.wait_connected()  # the scanner is there, as is the hook's call
                self.assertEqual(server.get("ScannerStatus")[0], 200)
                # Wait until a second record would have come with the first.
                mark = subprocess.Popen(["avahi-publish-service", "-s", "Mark", "_uscan._tcp",
                                         "9998"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                self.addCleanup(ms.stop, mark)
                ms.Lines(mark.stdout).wait(lambda l: "Established" in l, what="the mark")
                self.assertEqual([r.name for r in ms.browse_all()], ["Mark"])
                ms.stop(mark)
                ms.stop(server.proc)


class NoDaemonTest(Base):
    def test_without_a_daemon_it_says_so_once_and_serves(self):
        self.net.stop_avahi()
        server = Server(self, "--name", "Alone")
        server.said("no avahi daemon")
        status, body = server.wait_connected()
        self.assertEqual(status, 200)
        self.assertIn(b"ScannerCapabilities", body)
        self.assertEqual(server.get("ScannerStatus")[0], 200)
        server.proc.send_signal(signal.SIGTERM)
        server.proc.wait(timeout=ms.STEP)
        rest = server.err.drain(0)
        self.assertEqual(sum("no avahi daemon" in l for l in rest), 1, rest)


class AirscanTest(Base):
    def test_sane_airscan_finds_it_by_mdns_and_scans_pixel_exact(self):
        if not SCANIMAGE:
            self.skipTest("scanimage is not installed (sane-utils)")
        conf = tempfile.mkdtemp(prefix="dvd-escld-airscan-")
        self.addCleanup(shutil.rmtree, conf, True)
        with open(os.path.join(conf, "dll.conf"), "w") as f:
            f.write("airscan\n")
        with open(os.path.join(conf, "airscan.conf"), "w") as f:
            f.write("[options]\ndiscovery = enable\nws-discovery = off\n")
        env = dict(os.environ, SANE_CONFIG_DIR=conf)
        browser = ms.Browser(self)
        Server(self, "--name", "Found")
        browser.wait("=", "Found")
        r = subprocess.run([SCANIMAGE, "-L"], env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        listed = r.stdout.decode()
        self.assertRegex(listed, r"device `airscan:e0:Found' is a eSCL Found ip=127\.0\.0\.1")
        out = os.path.join(conf, "page.png")
        r = subprocess.run([SCANIMAGE, "-d", "airscan:e0:Found", "--resolution", "90",
                            "--mode", "Color", "-x", "40", "-y", "30", "--format=png",
                            "-o", out], env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=90)
        self.assertEqual(r.returncode, 0, r.stderr)
        check_pixels(self, out)


def check_pixels(test, path):
    """The simulator's page 1 of the size the client asked for. Where the
    scanner's page is narrower (its own rounding of the area), the server
    pads it with white: at most the last 2 columns, each all white."""
    from PIL import Image  # python3-pil: an independent decoder
    im = Image.open(path)
    im.load()
    test.assertEqual(im.mode, "RGB")
    w, h = im.size
    # 40 x 30 mm at 90 dpi, as the client computes it: millimetres to 1/300
    # inch (472 x 354), then round half up of that times 90/300.
    test.assertEqual((w, h), (142, 106))
    data = subprocess.run([PATTERN, "color", "1", str(w), str(h), "--sim-pattern", "classic"],
                          check=True,
                          stdout=subprocess.PIPE).stdout
    want = bytearray(len(data))
    want[0::3], want[1::3], want[2::3] = data[2::3], data[1::3], data[0::3]
    got = im.tobytes()

    def column(buf, x):
        return b"".join(buf[(y * w + x) * 3:(y * w + x) * 3 + 3] for y in range(h))

    scanned = w
    while scanned > w - 2 and column(got, scanned - 1) == b"\xff" * (3 * h) \
            and column(want, scanned - 1) != column(got, scanned - 1):
        scanned -= 1
    for x in range(scanned):
        test.assertTrue(column(got, x) == column(want, x), "column %d is not the pattern's" % x)


if __name__ == "__main__":
    if sys.argv[1:] != ["--list"] and not (ESCLD and PATTERN):
        print("DVD_ESCLD and DVD_SIM_PATTERN must name the server and sim-pattern",
              file=sys.stderr)
        sys.exit(2)
    sys.exit(ms.main(sys.modules[__name__], sys.argv))

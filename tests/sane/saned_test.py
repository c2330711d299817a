#!/usr/bin/env python3
"""The dovaduvi backend shared on the network: Debian's saned on loopback
serves it from a configuration folder with one simulated scanner, and
Debian's scanimage on a client configuration whose only backend is `net`
lists and scans it as net:127.0.0.1:dovaduvi:<device>; a front end of
its own on libsane (saned_client.py) does what scanimage cannot. Pages are
decoded with Pillow and held against the simulator's own pattern.

Environment: DVD_SANE_LIBDIR (the folder of libsane-dovaduvi.so.1),
DVD_SIM_PATTERN (the pattern helper).

  saned_test.py --list | saned_test.py [ID]...
"""

import os
import re
import signal
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tools"))

import saned_client  # noqa: E402
import saned_support  # noqa: E402
from tool_support import all_ids, bgr_to_rgb, open_image, pattern_pixels  # noqa: E402

LIBDIR = os.environ.get("DVD_SANE_LIBDIR", "")

# The simulated scanner of the server's dovaduvi.conf, and the page the
# tests ask for: small, so that a page takes a moment, not a minute.
DEVICE = "sim"
W, H = 120, 80
# The simulator's page for an A4 request at 90 dpi.
A4_90DPI = (744, 1052)


def network(test, pages, size=(W, H), extra=""):
    """A server whose dovaduvi backend offers the simulated scanner alone,
    with `pages` sheets in its feeder, each of `size` pixels (None: as the
    request makes it), and the settings `extra`."""
    conf = ("# The simulated scanner alone\nusb off\nsimulate\nsim-pattern classic\n"
            "sim-pages %d\n" % pages)
    if size:
        conf += "sim-size %dx%d\n" % size
    conf += extra
    return saned_support.Network(test, "dovaduvi", LIBDIR, {"dovaduvi.conf": conf}).start()


NET_DEVICE = "net:%s:dovaduvi:%s" % (saned_support.HOST, DEVICE)


class SharedScannerTest(unittest.TestCase):
    def assertRan(self, net, result, code=0):
        self.assertEqual(result.returncode, code, net.explain(result))

    def assertPage(self, path, mode, pattern, size=(W, H)):
        """path shows page `pattern` of the simulator, every pixel of it."""
        im = open_image(path)
        self.assertEqual(im.size, size, path)
        if mode == "Color":
            self.assertEqual(im.mode, "RGB", path)
            want = bgr_to_rgb(pattern_pixels("color", pattern, *size))
        else:
            self.assertEqual(im.mode, "L", path)
            want = pattern_pixels("gray", pattern, *size)
        self.assertTrue(im.tobytes() == want, "%s does not show pattern %d" % (path, pattern))

    def assertNothingLeftOnServer(self, net):
        # The page files live on the server; every one, and the backend's
        # folder for them, is gone once the client has closed.
        deadline = time.monotonic() + 30
        while net.server_files_left() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(net.server_files_left(), [], net.log()[-4000:])


class NetworkListTest(SharedScannerTest):
    def test_client_sees_the_scanner_and_its_options_as_the_server_does(self):
        net = network(self, pages=1)
        r = net.scanimage(["-L"])
        self.assertRan(net, r)
        listed = re.findall(r"^device `([^']*)' is a (.*)$", r.stdout.decode(), re.M)
        self.assertEqual([name for name, _ in listed], [NET_DEVICE], net.explain(r))
        here = net.scanimage_on_server(["-L"])
        self.assertRan(net, here)
        # Vendor, model and type cross the network as they are.
        self.assertIn("device `dovaduvi:%s' is a %s\n" % (DEVICE, listed[0][1]),
                      here.stdout.decode())

        # Every option with its constraint, value, group and state (an
        # inactive or advanced one among them) crosses the network too.
        r = net.scanimage(["-d", NET_DEVICE, "-A"])
        self.assertRan(net, r)
        here = net.scanimage_on_server(["-d", "dovaduvi:" + DEVICE, "-A"])
        self.assertRan(net, here)

        def options(out):
            return out.decode().split(":\n", 1)[1]

        self.assertEqual(options(r.stdout), options(here.stdout))
        for option in ("--mode", "--resolution", "--source", "-l ", "-t ", "-x ", "-y ",
                       "[inactive]", "[advanced]"):
            self.assertIn(option, options(r.stdout))


class NetworkFaultTest(SharedScannerTest):
    # The fault in the server's dovaduvi.conf, the status the client's
    # scanimage ends with, and its words for it.
    FAULTS = [
        ("sim-jam-at 1", 6, "Document feeder jammed"),
        ("sim-cover-open-at 1", 8, "Scanner cover is open"),
    ]

    def test_a_jam_and_an_open_cover_are_told_as_such(self):
        for fault, status, words in self.FAULTS:
            with self.subTest(fault=fault):
                net = network(self, pages=1, extra=fault + "\nsim-clear-after 600000\n")
                r = net.scanimage(["-d", NET_DEVICE, "--source", "ADF", "--format=pnm",
                                   "-o", "page.pnm"])
                self.assertEqual(r.returncode, status, net.explain(r))
                self.assertIn(words, r.stderr.decode())
                net.stop()


class NetworkScanTest(SharedScannerTest):
    def test_feeder_batch_of_three_pages_then_the_end_of_the_documents(self):
        # A4 pages at 90 dpi (2.3 MB each): more than the sockets between
        # saned and scanimage hold, so saned cannot read a page to its end
        # before scanimage has asked for its size (see
        # test_page_size_holds_while_saned_reads_the_page_ahead).
        net = network(self, pages=3, size=None)
        r = net.scanimage(["-d", NET_DEVICE, "--source", "ADF", "--mode", "Color",
                           "--resolution", "90", "--format=png", "--batch=page%d.png"])
        self.assertRan(net, r)
        self.assertEqual(sorted(os.listdir(net.out)), ["page1.png", "page2.png", "page3.png"],
                         net.explain(r))
        for n in (1, 2, 3):
            self.assertPage(os.path.join(net.out, "page%d.png" % n), "Color", n, A4_90DPI)
        self.assertIn("Batch terminated, 3 pages scanned", r.stderr.decode(), net.explain(r))
        self.assertNothingLeftOnServer(net)

    def test_cancel_in_the_middle_of_a_page_then_a_full_scan(self):
        # Pages as large as the request makes them: an A4 page at 300 dpi
        # takes seconds to cross, one at 90 dpi a moment.
        net = network(self, pages=3, size=None)
        # To standard output: scanimage removes an -o file whose scan failed.
        cancelled = os.path.join(net.out, "cancelled.pnm")
        with open(cancelled, "wb") as image:
            p = net.scanimage_started(["-d", NET_DEVICE, "--source", "ADF", "--mode", "Gray",
                                       "--resolution", "300", "--format=pnm", "-p"], stdout=image)
        try:
            # Its rows have begun to arrive (the progress is above 0 %): cancel.
            seen = saned_support.read_until(p.stderr, rb"Progress: +([1-9][0-9]*\.[0-9]|0\.[1-9])",
                                            timeout=90)
            self.assertIsNotNone(seen, "no rows arrived:\n" + net.log()[-4000:])
            p.send_signal(signal.SIGINT)
            _, err = p.communicate(timeout=60)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        err = seen.decode(errors="replace") + err.decode(errors="replace")
        # scanimage cancels from its signal handler. When the signal finds
        # it waiting in a read of the data connection, SANE's net client
        # turns the interrupted read into an I/O error after its cancel;
        # between reads it ends with the cancel's own status.
        self.assertIn("trying to stop scanner", err)
        self.assertIn(p.returncode, (2, 9), err + net.log()[-4000:])
        with open(cancelled, "rb") as f:
            head = f.readline(), f.readline(), f.readline(), f.readline()
            rows = f.read()
        self.assertEqual((head[0], head[2], head[3]), (b"P5\n", b"2480 3507\n", b"255\n"), head)
        self.assertLess(len(rows), 2480 * 3507, "the whole page arrived before the cancel")
        # What did cross is the page's beginning.
        self.assertTrue(rows == pattern_pixels("gray", 1, 2480, 3507)[:len(rows)])

        r = net.scanimage(["-d", NET_DEVICE, "--source", "ADF", "--mode", "Gray",
                           "--resolution", "90", "--format=png", "-o", "after.png"])
        self.assertRan(net, r)
        # A4 at 90 dpi; the first page of the new job.
        self.assertPage(os.path.join(net.out, "after.png"), "Gray", 1, A4_90DPI)
        self.assertNothingLeftOnServer(net)


class NetworkFrontEndTest(SharedScannerTest):
    """A front end of its own on libsane (saned_client), for what scanimage
    cannot show: a cancel at a moment the test chooses, and the next scan on
    the same connection, so on the same backend in the same saned."""

    def test_cancel_mid_page_then_a_full_page_on_one_connection(self):
        net = network(self, pages=3, size=None)
        sane = saned_client.client(net.client_dir)
        self.addCleanup(sane.exit)
        sane.open(NET_DEVICE)
        for name, value in (("source", "ADF"), ("mode", "Gray"), ("resolution", 300)):
            sane.set(name, value)
        self.assertEqual(sane.start(), saned_client.GOOD, net.log()[-4000:])
        p = sane.parameters()
        self.assertEqual((p.pixels_per_line, p.bytes_per_line, p.lines), (2480, 2480, 3507))
        rows = b""
        while len(rows) < 10 * 2480:  # ten rows of an A4 page at 300 dpi
            status, got = sane.read(4096)
            self.assertEqual(status, saned_client.GOOD, net.log()[-4000:])
            rows += got
        self.assertEqual(rows, pattern_pixels("gray", 1, 2480, 3507)[:len(rows)])
        sane.cancel()
        status, got = sane.read(4096)
        self.assertEqual((status, got), (saned_client.CANCELLED, b""))

        # The next scan on the same handle: the whole page, read in
        # non-blocking mode through the select fd.
        sane.set("resolution", 90)
        self.assertEqual(sane.start(), saned_client.GOOD, net.log()[-4000:])
        p = sane.parameters()
        self.assertEqual((p.pixels_per_line, p.lines), A4_90DPI)
        status, page = sane.read_page_nonblocking(timeout=60)
        self.assertEqual(status, saned_client.EOF, net.log()[-4000:])
        self.assertEqual(len(page), A4_90DPI[0] * A4_90DPI[1])
        self.assertTrue(page == pattern_pixels("gray", 1, *A4_90DPI), "not the first page")
        sane.exit()
        self.assertNothingLeftOnServer(net)

    # saned reads the backend ahead of its client: by the time a client asks
    # for the parameters of the page it has just started, saned may have
    # read that page to its end. The page's own size must hold then, or the
    # client writes a wrong size into its image header (a wrong PNM header,
    # or libpng aborting a PNG).
    def test_page_size_holds_while_saned_reads_the_page_ahead(self):
        net = network(self, pages=1)
        sane = saned_client.client(net.client_dir)
        self.addCleanup(sane.exit)
        sane.open(NET_DEVICE)
        for name, value in (("source", "ADF"), ("mode", "Gray"), ("resolution", 90)):
            sane.set(name, value)
        self.assertEqual(sane.start(), saned_client.GOOD, net.log()[-4000:])
        # The whole page and saned's end record wait on the data connection.
        self.assertEqual(saned_support.wait_for_end_record(sane.select_fd(), 60),
                         saned_client.EOF, net.log()[-4000:])
        p = sane.parameters()
        self.assertEqual((p.pixels_per_line, p.bytes_per_line, p.lines), (W, W, H))
        status, page = sane.read_page_nonblocking(timeout=60)
        self.assertEqual((status, len(page)), (saned_client.EOF, W * H))


def main(argv):
    module = sys.modules[__name__]
    if argv[1:] == ["--list"]:
        print("\n".join(all_ids(module)))
        return 0
    if not LIBDIR or not os.environ.get("DVD_SIM_PATTERN"):
        print("DVD_SANE_LIBDIR and DVD_SIM_PATTERN must name the backend's folder and the "
              "pattern helper", file=sys.stderr)
        return 2
    names = argv[1:] or all_ids(module)
    suite = unittest.TestLoader().loadTestsFromNames(names, module)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))

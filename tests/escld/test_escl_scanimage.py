#!/usr/bin/python3
"""The eSCL server with a real client: Debian's scanimage and sane-airscan
against dovaduvi-escld --simulate on a free port of 127.0.0.1 (escl_support:
each test with a server, a SANE configuration folder, a TMPDIR and an
output folder of its own). Pages are decoded with Pillow and held against
the simulator's own pattern; the server's access log shows the requests
the client made.

  test_escl_scanimage.py --list          the test ids, one a line (CTest registers each)
  test_escl_scanimage.py ID [ID ...]     run those tests
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import escl_client
from escl_support import (SANE_CANCELLED, SANE_COVER_OPEN, SANE_JAMMED, SANE_NO_DOCS, SCAN,
                          EsclTestCase, Server, decode, main, page_difference, pattern, pixels,
                          units)

# The simulator's scan area, A4 (210 x 297 mm), and its whole page in
# pixels at 90 dpi.
A4_W, A4_H = units(210), units(297)
A4_90 = (pixels(A4_W, 90), pixels(A4_H, 90))

FLATBED = ["--source", "Flatbed", "--format=png"]
FEEDER = ["--source", "ADF", "--resolution", "90", "--format=png", "--batch=page-%d.png"]


def feeder_requests(pages):
    """The requests of a feeder batch of `pages` pages as the access log shows
    them (ScannerStatus left out): the capabilities, the job, one
    NextDocument per page, the 404 that ends the pages, the DELETE."""
    return (["GET ScannerCapabilities 200", "POST ScanJobs 201"] +
            ["GET ScanJobs/JOB/NextDocument 200"] * pages +
            ["GET ScanJobs/JOB/NextDocument 404", "DELETE ScanJobs/JOB 200"])


class ListAndOptionsTest(EsclTestCase):
    def test_list_names_the_configured_server(self):
        server = Server(self)
        p = server.client().run(["-L"], timeout=30)
        self.assertRun(p)
        self.assertRegex(p.stdout.decode(),
                         r"device `airscan:e0:Dovaduvi' is a eSCL .* ip=127\.0\.0\.1")

    def test_all_options_are_what_the_simulated_scanner_offers(self):
        # The simulated scanner: 90 to 600 dpi, colour and grey, flatbed and
        # a duplex feeder, A4 (2480 x 3508 in 1/300 inch).
        server = Server(self)
        p = server.client().run(["-A"], timeout=30)
        self.assertRun(p, server=server)
        out = p.stdout.decode()
        self.assertRegex(out, r"--resolution 90\|200\|300\|400\|600dpi \[\d+\]")
        self.assertRegex(out, r"--mode Color\|Gray(\|Lineart)? \[Color\]")
        self.assertRegex(out, r"--source Flatbed\|ADF\|ADF Duplex \[Flatbed\]")
        self.assertRegex(out, r"-x 0\.\.209\.973mm")
        self.assertRegex(out, r"-y 0\.\.297\.011mm")
        self.assertEqual(server.access.requests(), ["GET ScannerCapabilities 200"])


class FlatbedTest(EsclTestCase):
    def test_colour_and_grey_pages_are_pixel_exact(self):
        server = Server(self)
        client = server.client()
        for mode, dpi in (("Color", 90), ("Gray", 200)):
            with self.subTest(mode=mode, dpi=dpi):
                name = "%s.png" % mode.lower()
                p = client.run(FLATBED + ["--mode", mode, "--resolution", str(dpi), "-o", name])
                self.assertRun(p, server=server)
                self.assertPage(client.path(name), mode, 1,
                                (pixels(A4_W, dpi), pixels(A4_H, dpi)))
        # Each scan: the pre-check, the job, its page, the 404 after it, the
        # DELETE.
        self.assertEqual(server.access.requests(False)[-5:],
                         ["GET ScannerStatus 200", "POST ScanJobs 201",
                          "GET ScanJobs/JOB/NextDocument 200", "GET ScanJobs/JOB/NextDocument 404",
                          "DELETE ScanJobs/JOB 200"])
        self.assertNoPageFiles(server)

    def test_an_area_has_exactly_the_size_the_client_computes(self):
        # 100.33 mm is 1185/300 inch, 355.5 pixels at 90 dpi: the client
        # expects 356 and pads a narrower page with white.
        server = Server(self)
        client = server.client()
        p = client.run(FLATBED + ["--mode", "Color", "--resolution", "90", "-l", "10", "-t", "20",
                                  "-x", "100.33", "-y", "100", "-o", "area.png"])
        self.assertRun(p, server=server)
        self.assertEqual((pixels(units(100.33), 90), pixels(units(100), 90)), (356, 354))
        self.assertPage(client.path("area.png"), "Color", 1, (356, 354), pad=0)
        # The client crops what is too big, so the server's own sizes are
        # seen by the raw client: round half up of each side at 90 dpi.
        for region, size in (((118, 236, 1185, 1772), (356, 532)),
                             ((0, 0, 1181, 1181), (354, 354)),
                             ((0, 0, 305, 1185), (92, 356))):
            with self.subTest(region=region):
                r, job = server.escl.post_job(escl_client.scan_settings(dpi=90, region=region))
                self.assertEqual(r.status, 201, r)
                page = server.escl.get(job + "/NextDocument")
                self.assertEqual(page.status, 200, page)
                server.escl.call("DELETE", job)
                im = decode(page.body)
                self.assertEqual(im.size, size)
                self.assertIsNone(page_difference(im, "Color", 1, pad=0))
                server.escl.wait_idle()

    def test_jpeg_is_the_scanners_own_and_decodes_as_the_client_decodes_it(self):
        # Asked for JPEG, the server sends the bytes the scanner made: the
        # same as dovaduvi-scan keeps with --format jpeg for the same page.
        if not SCAN:
            self.skipTest("DVD_SCAN does not name dovaduvi-scan")
        server = Server(self)
        r, job = server.escl.post_job(escl_client.scan_settings(
            source="Platen", mode="RGB24", fmt="image/jpeg", dpi=90))
        self.assertEqual(r.status, 201, r)
        page = server.escl.get(job + "/NextDocument")
        self.assertEqual(page.status, 200, page)
        self.assertEqual(page.headers.get("content-type"), "image/jpeg")
        self.assertEqual(server.escl.get(job + "/NextDocument").status, 404)
        self.assertIn(server.escl.call("DELETE", job).status, (200, 404))
        im = decode(page.body)
        self.assertEqual((im.format, im.mode, im.size), ("JPEG", "RGB", A4_90))

        tool = os.path.join(server.root, "tool")
        os.mkdir(tool)
        env = dict(os.environ, TMPDIR=server.tmp)
        t = subprocess.run([SCAN, "--simulate", "--sim-pattern", "classic", "--source", "flatbed",
                            "--mode", "color", "-r", "90", "--format", "jpeg", "-o", "page.jpg"],
                           cwd=tool, env=env,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        self.assertEqual(t.returncode, 0, t.stderr.decode())
        with open(os.path.join(tool, "page.jpg"), "rb") as f:
            own = f.read()
        self.assertTrue(page.body == own, "the served JPEG (%d bytes) is not the scanner's own "
                        "(%d bytes)" % (len(page.body), len(own)))
        # Close to the pattern: the right page, the right way round.
        want = pattern("Color", 1, *A4_90)
        got = im.tobytes()
        mean = sum(abs(a - b) for a, b in zip(got[::97], want[::97])) / len(got[::97])
        self.assertLess(mean, 12, "the JPEG does not look like page 1")


class FeederTest(EsclTestCase):
    def test_a_batch_of_five_comes_in_order_then_the_end_of_the_documents(self):
        server = Server(self, ["--sim-pages", "5"])
        client = server.client()
        p = client.run(FEEDER)
        self.assertRun(p, server=server)
        self.assertEqual(client.files(), ["page-%d.png" % n for n in range(1, 6)])
        for n in range(1, 6):
            self.assertPage(client.path("page-%d.png" % n), "Color", n, A4_90)
        err = p.stderr.decode()
        self.assertIn("Document feeder out of documents", err)
        self.assertIn("Batch terminated, 5 pages scanned", err)
        self.assertEqual(server.access.requests(), feeder_requests(5))
        self.assertNoPageFiles(server)

    def test_duplex_gives_front_and_back_of_each_sheet(self):
        server = Server(self, ["--sim-pages", "2"])
        client = server.client()
        p = client.run(["--source", "ADF Duplex", "--mode", "Gray"] + FEEDER[2:])
        self.assertRun(p, server=server)
        self.assertEqual(client.files(), ["page-%d.png" % n for n in range(1, 5)])
        # Front 1, back 1, front 2, back 2: pattern n is page n.
        for n in range(1, 5):
            self.assertPage(client.path("page-%d.png" % n), "Gray", n, A4_90)
        self.assertEqual(server.access.requests(), feeder_requests(4))

    def test_an_empty_feeder_is_refused_before_a_job(self):
        server = Server(self, ["--sim-empty-feeder"])
        client = server.client()
        p = client.run(FEEDER)
        self.assertRun(p, SANE_NO_DOCS, server=server)
        self.assertEqual(client.files(), [])
        self.assertIn("Document feeder out of documents", p.stderr.decode())
        # Refused at the POST, so no job follows and no DELETE.
        self.assertEqual(server.access.requests(), ["GET ScannerCapabilities 200",
                                                    "POST ScanJobs 409"])
        self.assertEqual(server.escl.adf_state(), "ScannerAdfEmpty")
        self.assertNoPageFiles(server)
        # The flatbed still scans.
        p = client.run(FLATBED + ["--mode", "Color", "--resolution", "90", "-o", "flat.png"])
        self.assertRun(p, server=server)
        self.assertPage(client.path("flat.png"), "Color", 1, A4_90)


class CancelTest(EsclTestCase):
    def cancel_mid_page(self):
        """A flatbed scan whose page is slow (the simulator takes 25 of its
        seconds for it, within the library's 30 polls of a page), SIGINT to
        scanimage
        while it waits on NextDocument: it must end within 2 s with
        SANE's cancelled status, its DELETE taken. The server and client."""
        server = Server(self, ["--sim-scan-time", "25"])
        client = server.client()
        proc = client.popen(FLATBED + ["--mode", "Color", "--resolution", "90", "-o", "cut.png"])
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        server.access.wait_for(lambda e: any(m == "POST" and s == 201 for _, m, _, s in e), 30,
                               "job")
        time.sleep(0.3)
        self.assertIsNone(proc.poll(), "scanimage ended before the page was done")
        proc.send_signal(signal.SIGINT)
        sent = time.monotonic()
        try:
            _, err = proc.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            self.fail("scanimage still runs 10 s after SIGINT")
        took = time.monotonic() - sent
        self.assertEqual(proc.returncode, SANE_CANCELLED, err.decode())
        self.assertLess(took, 2.0, "scanimage ended %.1f s after SIGINT" % took)
        self.assertIn("DELETE ScanJobs/JOB 200", server.access.requests())
        self.assertEqual(server.escl.jobs()[0][1], "Canceled")
        return server, client

    def test_sigint_mid_page_ends_the_clients_wait_at_once(self):
        self.cancel_mid_page()

    def test_after_a_cancel_mid_page_the_next_scan_works(self):
        # The client's own retries of its POST (10, a second apart) are the
        # time the server has to be ready again.
        server, client = self.cancel_mid_page()
        p = client.run(FLATBED + ["--mode", "Gray", "--resolution", "90", "-o", "next.png"],
                       timeout=90)
        self.assertRun(p, server=server)
        self.assertPage(client.path("next.png"), "Gray", 1, A4_90)
        self.assertNoPageFiles(server)


class CaptureTest(EsclTestCase):
    def test_the_server_records_the_device_link_with_the_password_masked(self):
        """--capture: every transfer of the server's connection in a pcapng
        file, whole once the server has stopped, with the logon password
        masked."""
        root = tempfile.mkdtemp(prefix="dvd-escl-capture-")
        self.addCleanup(shutil.rmtree, root, True)
        capture = os.path.join(root, "link.pcapng")
        secret = os.path.join(root, "password")
        with open(secret, "w") as f:
            f.write("s3cret-logon\n")
        os.chmod(secret, 0o600)
        server = Server(self, ["--capture", capture, "--password-file", secret])
        client = server.client()
        p = client.run(FLATBED + ["--mode", "Gray", "--resolution", "90", "-o", "grey.png"])
        self.assertRun(p, server=server)
        self.assertPage(client.path("grey.png"), "Gray", 1, A4_90)
        server.stop()
        with open(capture, "rb") as f:
            data = f.read()
        self.assertEqual(data[:4], b"\x0a\x0d\x0d\x0a", "not a pcapng file")
        self.assertNotIn(b"s3cret-logon", data)
        if shutil.which("tshark") is None:
            self.skipTest("tshark is not installed: the file's packets are not decoded")
        t = subprocess.run(["tshark", "-r", capture, "-T", "fields", "-e", "usb.endpoint_address"],
                           capture_output=True, timeout=60)
        self.assertEqual(t.returncode, 0, t.stderr.decode())
        endpoints = t.stdout.decode().split()
        # The vendor requests on the control pipe, the messages written and
        # the page read on the bulk pipes.
        self.assertEqual(sorted(set(endpoints)), ["0x02", "0x80", "0x81"])


class FeederFaultTest(EsclTestCase):
    def test_jam_and_open_cover_at_page_two_keep_page_one(self):
        for option, code, adf in (("--sim-jam-at", SANE_JAMMED, "ScannerAdfJam"),
                                  ("--sim-cover-open-at", SANE_COVER_OPEN, "ScannerAdfDoorOpen")):
            with self.subTest(option=option):
                server = Server(self, ["--sim-pages", "3", option, "2"])
                client = server.client()
                p = client.run(FEEDER)
                self.assertRun(p, code, server=server)
                self.assertEqual(client.files(), ["page-1.png"])
                self.assertPage(client.path("page-1.png"), "Color", 1, A4_90)
                # Page 1, then 409 for page 2; the client's DELETE gives the
                # job up.
                self.assertEqual(server.access.requests(),
                                 ["GET ScannerCapabilities 200", "POST ScanJobs 201",
                                  "GET ScanJobs/JOB/NextDocument 200",
                                  "GET ScanJobs/JOB/NextDocument 409", "DELETE ScanJobs/JOB 200"])
                self.assertNoPageFiles(server)
                server.escl.wait_idle()
                self.assertIn(server.escl.jobs()[0][1], ("Canceled", "Aborted"))
                # The next scan works.
                p = client.run(FLATBED + ["--mode", "Color", "--resolution", "90", "-o",
                                          "next.png"])
                self.assertRun(p, server=server)
                self.assertPage(client.path("next.png"), "Color", 1, A4_90)
                server.stop()

    def test_the_status_shows_a_jam_until_the_job_is_given_up(self):
        for option, adf in (("--sim-jam-at", "ScannerAdfJam"),
                            ("--sim-cover-open-at", "ScannerAdfDoorOpen")):
            with self.subTest(option=option):
                # The fault clears 2 s after it came; the job waits for the
                # DELETE all the same.
                server = Server(self, ["--sim-pages", "3", option, "2", "--sim-clear-after",
                                       "2000"])
                escl = server.escl
                r, job = escl.post_job(escl_client.scan_settings(source="Feeder", dpi=90,
                                                                 duplex=False))
                self.assertEqual(r.status, 201, r)
                page = escl.get(job + "/NextDocument")
                self.assertEqual(page.status, 200, page)
                self.assertIsNone(page_difference(decode(page.body), "Color", 1))
                fault = escl.get(job + "/NextDocument")
                self.assertEqual(fault.status, 409, fault)
                self.assertEqual((escl.state(), escl.adf_state()), ("Stopped", adf))
                self.assertEqual(escl.call("DELETE", job).status, 200)
                escl.wait_idle()
                self.assertIn(escl.jobs()[0][1], ("Canceled", "Aborted"))
                server.stop()


class ClientsTest(EsclTestCase):
    def test_a_second_client_gets_503_and_scans_after_the_first(self):
        # A 3-page job of about a second per page (20 simulator seconds at
        # the test clock's speed): the second client's POST comes while it
        # runs, and its retries (10, a second apart) outlast it.
        server = Server(self, ["--sim-pages", "3", "--sim-scan-time", "20"])
        a = server.client()
        b = server.client()
        first = a.popen(FEEDER)
        self.addCleanup(lambda: first.poll() is None and first.kill())
        server.access.wait_for(lambda e: any(m == "POST" and s == 201 for _, m, _, s in e), 30,
                               "job")
        second = b.popen(FLATBED + ["--mode", "Gray", "--resolution", "90", "-o", "b.png"])
        self.addCleanup(lambda: second.poll() is None and second.kill())
        out_a, err_a = first.communicate(timeout=90)
        out_b, err_b = second.communicate(timeout=90)
        self.assertEqual(first.returncode, 0, err_a.decode())
        self.assertEqual(second.returncode, 0, err_b.decode())
        for n in range(1, 4):
            self.assertPage(a.path("page-%d.png" % n), "Color", n, A4_90)
        self.assertPage(b.path("b.png"), "Gray", 1, A4_90)
        log = server.access.requests()
        self.assertIn("POST ScanJobs 503", log)
        # B's job begins after A's ended.
        posts = [i for i, r in enumerate(log) if r == "POST ScanJobs 201"]
        deletes = [i for i, r in enumerate(log) if r.startswith("DELETE")]
        self.assertEqual(len(posts), 2, log)
        self.assertLess(deletes[0], posts[1], log)

    def test_status_polled_every_100_ms_during_a_job_changes_no_page(self):
        # Half a second a page: a few polls for each.
        server = Server(self, ["--sim-pages", "5", "--sim-scan-time", "10"])
        client = server.client()
        answers, states = [], set()
        stop = threading.Event()

        def poll():
            while not stop.is_set():
                try:
                    r = server.escl.get("/eSCL/ScannerStatus", timeout=5)
                    answers.append(r.status)
                    if r.status == 200:
                        states.add(r.xml().findtext("pwg:State", namespaces=escl_client.NS))
                except OSError as e:
                    answers.append(repr(e))
                stop.wait(0.1)

        poller = threading.Thread(target=poll)
        poller.start()
        try:
            p = client.run(FEEDER, timeout=90)
        finally:
            stop.set()
            poller.join(10)
        self.assertRun(p, server=server)
        for n in range(1, 6):
            self.assertPage(client.path("page-%d.png" % n), "Color", n, A4_90)
        self.assertGreater(len(answers), 3)
        self.assertEqual(set(answers), {200}, answers)
        self.assertIn("Processing", states)
        self.assertEqual(server.access.requests(), feeder_requests(5))


class AddressTest(EsclTestCase):
    def test_ipv6_loopback_and_https_give_the_same_page(self):
        for how in ("ipv6", "https"):
            with self.subTest(how=how):
                if how == "ipv6":
                    server = Server(self, listen=("[::1]:0",))
                    self.assertRegex(server.url, r"^http://\[::1\]:\d+/eSCL$")
                else:
                    folder = self.certificate()
                    server = Server(self, ["--tls-cert", os.path.join(folder, "cert.pem"),
                                           "--tls-key", os.path.join(folder, "key.pem")])
                    self.assertRegex(server.url, r"^https://127\.0\.0\.1:\d+/eSCL$")
                client = server.client()
                p = client.run(FLATBED + ["--mode", "Color", "--resolution", "90", "-o", "p.png"])
                self.assertRun(p, server=server)
                self.assertPage(client.path("p.png"), "Color", 1, A4_90)
                server.stop()

    def certificate(self):
        """A self-signed certificate for a name that is not the address, made
        here: the client does not check it."""
        folder = tempfile.mkdtemp(prefix="dvd-escl-tls-")
        self.addCleanup(shutil.rmtree, folder, True)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=scanner.test", "-keyout", os.path.join(folder, "key.pem"),
                        "-out", os.path.join(folder, "cert.pem")], check=True,
                       capture_output=True, timeout=60)
        return folder


if __name__ == "__main__":
    sys.exit(main(sys.modules[__name__], sys.argv))

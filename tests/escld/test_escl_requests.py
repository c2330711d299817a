#!/usr/bin/python3
"""Bad requests to the eSCL server from a raw-socket client of our own
(escl_client): wrong paths, methods and jobs, bad and hostile XML, bodies
too big, paths that try to leave the route table, a job used from another
address, idle connections and a slow sender, a peer outside the access
list. After each group the server must still answer, and a real client's
scan (Debian's scanimage with sane-airscan) must be pixel-exact.

  test_escl_requests.py --list          the test ids, one a line (CTest registers each)
  test_escl_requests.py ID [ID ...]     run those tests
"""

import socket
import sys
import time
import uuid

import escl_client
from escl_client import NS, scan_settings
from escl_support import EsclTestCase, Server, main, pixels, units

A4_90 = (pixels(units(210), 90), pixels(units(297), 90))
OTHER = "127.0.0.2"  # a second loopback address, for "another client"


class RequestTestCase(EsclTestCase):
    def still_serves(self, server):
        """The server answers, runs no job, and a real scan is pixel-exact."""
        self.assertTrue(server.alive(), "the server ended:\n" + server.stderr())
        server.escl.wait_idle()
        client = server.client()
        p = client.run(["--source", "Flatbed", "--mode", "Color", "--resolution", "90",
                        "--format=png", "-o", "after.png"])
        self.assertRun(p, server=server)
        self.assertPage(client.path("after.png"), "Color", 1, A4_90)
        self.assertNoPageFiles(server)


class RouteTest(RequestTestCase):
    def test_unknown_paths_methods_and_jobs(self):
        server = Server(self)
        escl = server.escl
        job = "/eSCL/ScanJobs/" + str(uuid.uuid4())
        for method, path, status in (
                ("GET", "/", 404),
                ("GET", "/eSCL", 404),
                ("GET", "/eSCL/", 404),
                ("GET", "/eSCL/ScannerIcon.png", 404),
                ("GET", "/escl/ScannerStatus", 404),
                ("GET", "/eSCL/ScannerStatus/extra", 404),
                ("GET", "/ScannerStatus", 404),
                ("GET", job + "/NextDocument", 404),
                ("GET", job + "/ScanImageInfo", 404),
                ("DELETE", job, 404),
                ("GET", "/eSCL/ScanJobs/not-a-job/NextDocument", 404),
                ("PUT", "/eSCL/ScannerStatus", 405),
                ("POST", "/eSCL/ScannerCapabilities", 405),
                ("DELETE", "/eSCL/ScannerStatus", 405),
                ("GET", "/eSCL/ScanJobs", 405)):
            with self.subTest(method=method, path=path):
                r = escl.call(method, path)
                self.assertEqual(r.status, status, r)
                if status == 405:
                    self.assertIn("allow", r.headers, r)
        # The Allow header names what the path takes.
        for method, path, allowed in (("PUT", "/eSCL/ScannerStatus", {"GET"}),
                                      ("GET", "/eSCL/ScanJobs", {"POST"})):
            r = escl.call(method, path)
            self.assertEqual(set(r.headers.get("allow", "").replace(" ", "").split(",")) -
                             {"HEAD"}, allowed, r)
        # A method no server knows, and a request line that is not HTTP.
        for raw in (b"BREW /eSCL/ScannerStatus HTTP/1.1\r\nHost: x\r\n\r\n",
                    b"GET\r\n\r\n"):
            with self.subTest(raw=raw[:20]):
                r = escl.call(None, None, raw=raw)
                self.assertTrue(r is None or 400 <= r.status < 600, r)
                if r is not None:
                    self.assertNotEqual(r.status // 100, 2, r)
        self.still_serves(server)

    def test_paths_that_try_to_leave_the_routes(self):
        server = Server(self)
        escl = server.escl
        hp = "%s:%d" % (server.host, server.port)
        for path in ("/eSCL/../eSCL/ScannerStatus",
                     "/eSCL/ScanJobs/../ScannerStatus",
                     "/eSCL/../../../../etc/passwd",
                     "/eSCL/%2e%2e/eSCL/ScannerStatus",
                     "/eSCL/%2E%2E/%2e%2e/etc/passwd",
                     "/eSCL/ScanJobs/%2e%2e%2fScannerStatus",
                     "/eSCL/ScanJobs/..%2f..%2fetc%2fpasswd/NextDocument",
                     "//eSCL/ScannerStatus",
                     "/eSCL//ScannerStatus",
                     "/eSCL/./ScannerStatus",
                     "/eSCL/ScannerStatus%00",
                     "http://%s/../../etc/passwd" % hp,
                     "http://elsewhere.test/eSCL/../../etc/passwd",
                     "file:///etc/passwd",
                     "*"):
            with self.subTest(path=path):
                r = escl.call("GET", path)
                self.assertTrue(r is None or r.status in (400, 404), r)
                if r is not None:
                    self.assertNotIn(b"root:", r.body)
                    self.assertNotIn(b"ScannerStatus>", r.body)
        self.still_serves(server)


class XmlTest(RequestTestCase):
    def post(self, server, body, ctype="text/xml"):
        r, _ = server.escl.post_job(body, headers={"Content-Type": ctype})
        return r

    def test_bad_xml_and_dtds_are_refused_and_start_nothing(self):
        server = Server(self)
        good = scan_settings(dpi=90)
        head = good[:good.index(">") + 1]
        bomb = ('<?xml version="1.0"?><!DOCTYPE s [<!ENTITY a "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa">'
                '<!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;"><!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;">'
                '<!ENTITY d "&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;">]>')
        for name, body in (
                ("empty", ""),
                ("not XML", "ScanSettings please"),
                ("unclosed", good[:-20]),
                ("two roots", good + good),
                ("wrong root", good.replace("scan:ScanSettings", "scan:ScanSetting")),
                ("no namespace", "<ScanSettings><InputSource>Platen</InputSource></ScanSettings>"),
                ("bad number", good.replace(">90<", ">ninety<", 1)),
                ("negative region", scan_settings(dpi=90, region=(0, 0, -5, 100))),
                ("huge number", good.replace(">90<", ">" + "9" * 40 + "<", 1)),
                ("bad UTF-8", good.replace("Platen", "Plat\xe9n").encode("latin-1")),
                ("entity bomb", bomb + good.replace(">Platen<", ">&d;<")),
                ("internal entity", '<!DOCTYPE s [<!ENTITY p "Platen">]>' +
                 good.replace(">Platen<", ">&p;<")),
                ("external entity", '<!DOCTYPE s [<!ENTITY p SYSTEM "file:///etc/passwd">]>' +
                 good.replace(">Platen<", ">&p;<")),
                ("DTD only", '<!DOCTYPE s SYSTEM "http://127.0.0.1:1/x.dtd">' + good),
                ("deep", head + "<scan:x>" * 2000 + "</scan:x>" * 2000 + "</scan:ScanSettings>"),
                ("many elements", good.replace("</scan:ScanSettings>",
                                               "<scan:Junk/>" * 3000 + "</scan:ScanSettings>"))):
            with self.subTest(name=name):
                r = self.post(server, body)
                self.assertIn(r.status, (400, 409, 413, 415), r)
                self.assertNotIn("location", r.headers)
                self.assertNotIn(b"aaaaaaaa", r.body)
                self.assertNotIn(b"root:", r.body)
                self.assertEqual(server.escl.state(), "Idle")
                self.assertEqual(server.escl.jobs(), [])
        self.still_serves(server)

    def test_any_prefix_and_a_missing_element_are_taken(self):
        # Namespaces by URI, not by prefix; what is missing takes a default.
        server = Server(self)
        for name, body in (("other prefixes", scan_settings(dpi=90, prefixes=("p", "s"))),
                           ("nothing but the version",
                            scan_settings(source=None, mode=None, fmt=None, dpi=None))):
            with self.subTest(name=name):
                r, job = server.escl.post_job(body)
                self.assertEqual(r.status, 201, r)
                self.assertTrue(job.startswith("/eSCL/ScanJobs/"), job)
                page = server.escl.get(job + "/NextDocument", timeout=60)
                self.assertEqual(page.status, 200, page)
                self.assertEqual(server.escl.call("DELETE", job).status, 200)
                server.escl.wait_idle()

    def test_a_value_not_offered_is_409_and_starts_nothing(self):
        server = Server(self)
        for name, body in (("resolution", scan_settings(dpi=77)),
                           ("colour mode", scan_settings(dpi=90, mode="RGB48")),
                           ("format", scan_settings(dpi=90, fmt="image/gif")),
                           ("source", scan_settings(dpi=90, source="Camera")),
                           ("region beyond the glass", scan_settings(dpi=90,
                                                                     region=(0, 0, 9000, 3508)))):
            with self.subTest(name=name):
                r = self.post(server, body)
                self.assertEqual(r.status, 409, r)
                self.assertEqual(server.escl.jobs(), [])
        self.still_serves(server)

    def test_a_body_over_64_kib_is_413(self):
        server = Server(self)
        good = scan_settings(dpi=90)
        pad = "<!--" + "x" * (65 * 1024) + "-->"
        r = self.post(server, good.replace("</scan:ScanSettings>", pad + "</scan:ScanSettings>"))
        self.assertEqual(r.status, 413, r)
        # Announced too big: refused without the body being sent.
        s = escl_client.connect(server.host, server.port)
        try:
            s.sendall(("POST /eSCL/ScanJobs HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\n"
                       "Content-Length: %d\r\n\r\n" % (10 << 20)).encode())
            r = escl_client.read_response(s)
        finally:
            s.close()
        self.assertTrue(r is None or r.status == 413, r)
        # A header beyond 8 KiB.
        r = server.escl.call("GET", "/eSCL/ScannerStatus", headers={"X-Long": "y" * 9000})
        self.assertTrue(r is None or r.status in (400, 413, 431), r)
        self.assertEqual(server.escl.jobs(), [])
        self.still_serves(server)


class JobOwnerTest(RequestTestCase):
    def test_only_the_address_that_made_a_job_may_use_it(self):
        server = Server(self, ["--sim-pages", "2"])
        escl = server.escl
        r, job = escl.post_job(scan_settings(source="Feeder", dpi=90, duplex=False))
        self.assertEqual(r.status, 201, r)
        for method, path in (("GET", job + "/NextDocument"), ("DELETE", job)):
            with self.subTest(method=method, path=path):
                self.assertEqual(escl.call(method, path, source=OTHER).status, 403)
        # Capabilities and status: anyone, also during the job.
        self.assertEqual(escl.get("/eSCL/ScannerStatus", source=OTHER).status, 200)
        self.assertEqual(escl.get("/eSCL/ScannerCapabilities", source=OTHER).status, 200)
        # A second job while this one runs: 503, from either address.
        for source in (None, OTHER):
            r, _ = escl.post_job(scan_settings(dpi=90), source=source)
            self.assertEqual(r.status, 503, r)
        # The job is unharmed: both pages, then the end.
        for n in (1, 2):
            page = escl.get(job + "/NextDocument", timeout=60)
            self.assertEqual(page.status, 200, page)
        self.assertEqual(escl.get(job + "/NextDocument", timeout=60).status, 404)
        self.assertEqual(escl.call("DELETE", job).status, 200)
        uuids = [u for u, _, _ in escl.jobs()]
        self.assertIn(job.rsplit("/", 1)[1], uuids)
        self.still_serves(server)


class ConnectionTest(RequestTestCase):
    def test_idle_connections_and_a_slow_sender_do_not_stop_the_others(self):
        server = Server(self)
        idle = []
        try:
            for _ in range(200):
                try:
                    idle.append(escl_client.connect(server.host, server.port, source=OTHER))
                except OSError:
                    break  # refused past the limit: that is fine too
            slow = escl_client.connect(server.host, server.port, source=OTHER)
            idle.append(slow)
            request = b"GET /eSCL/ScannerStatus HTTP/1.1\r\nHost: x\r\n"
            for i in range(5):
                try:
                    slow.sendall(request[i:i + 1])
                except OSError:
                    break
                # The others are answered meanwhile.
                r = server.escl.get("/eSCL/ScannerStatus", timeout=5)
                self.assertEqual(r.status, 200, r)
                time.sleep(0.2)
            self.assertEqual(server.escl.get("/eSCL/ScannerCapabilities").status, 200)
        finally:
            for s in idle:
                s.close()
        self.still_serves(server)

    def test_a_peer_outside_the_access_list_gets_no_answer(self):
        server = Server(self, ["--allow", "127.0.0.1/32"])
        for request in (b"GET /eSCL/ScannerStatus HTTP/1.1\r\nHost: x\r\n\r\n",
                        escl_client.encode("POST", "/eSCL/ScanJobs", server.host, server.port,
                                           {"Content-Type": "text/xml"}, scan_settings(dpi=90))):
            with self.subTest(request=request[:20]):
                s = escl_client.connect(server.host, server.port, source=OTHER, timeout=5)
                try:
                    try:
                        s.sendall(request)
                        got = s.recv(4096)
                    except (ConnectionResetError, BrokenPipeError):
                        got = b""
                    except socket.timeout:
                        self.fail("the connection from %s stays open" % OTHER)
                finally:
                    s.close()
                self.assertEqual(got, b"", "a peer outside --allow got an answer")
        self.assertEqual(server.escl.jobs(), [])
        self.assertNotIn(OTHER, [a for a, _, _, _ in server.access.entries()])
        self.still_serves(server)


if __name__ == "__main__":
    sys.exit(main(sys.modules[__name__], sys.argv))

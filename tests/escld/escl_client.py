"""A raw HTTP client of our own for the eSCL server's tests: every request on
a new connection (as the real client does), written byte for byte as the
test gives it, from a source address of the test's choosing, plain or TLS.
Nothing is normalised on the way: a path with `..`, `%2e%2e` or `//`, an
absolute URI or a bad method reach the server exactly as written.

  Response(status, reason, headers, body)   headers: lower-case name -> value

request() reads the answer to its end (Content-Length, chunked or the end of
the connection); None as the status means that the server closed the
connection without a byte of an answer.
"""

import socket
import ssl
import time
import xml.etree.ElementTree as ET

PWG = "http://www.pwg.org/schemas/2010/12/sm"
SCAN = "http://schemas.hp.com/imaging/escl/2011/05/03"
NS = {"pwg": PWG, "scan": SCAN}


class Response:
    def __init__(self, status, reason, headers, body):
        self.status = status
        self.reason = reason
        self.headers = headers
        self.body = body

    def xml(self):
        return ET.fromstring(self.body)

    def __repr__(self):
        return "<%s %s %r %r>" % (self.status, self.reason, self.headers, self.body[:300])


def connect(host, port, source=None, tls=False, timeout=10):
    """A connected socket (wrapped in TLS without checking the certificate,
    as the real client does), bound to `source` when given."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(timeout)
    if source:
        s.bind((source, 0))
    s.connect((host, port))
    if tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        s = ctx.wrap_socket(s)
    return s


def encode(method, target, host, port, headers=None, body=b""):
    """The request's bytes: the request line, Host, the headers given (a
    list of pairs, or a dict), Content-Length when there is a body, and
    Connection: close."""
    if isinstance(body, str):
        body = body.encode()
    hostport = "[%s]:%d" % (host, port) if ":" in host else "%s:%d" % (host, port)
    lines = ["%s %s HTTP/1.1" % (method, target), "Host: " + hostport]
    pairs = list(headers.items()) if isinstance(headers, dict) else list(headers or [])
    names = {k.lower() for k, _ in pairs}
    lines += ["%s: %s" % kv for kv in pairs]
    if body and "content-length" not in names and "transfer-encoding" not in names:
        lines.append("Content-Length: %d" % len(body))
    if "connection" not in names:
        lines.append("Connection: close")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def read_response(s, head_only=False):
    """Reads one answer from socket s; None when it closes before any byte."""
    data = b""
    while b"\r\n\r\n" not in data:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            if not data:
                return None
            raise ConnectionError("the answer ends inside its head: %r" % data)
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.decode("iso-8859-1").split("\r\n")
    parts = lines[0].split(" ", 2)
    status = int(parts[1])
    reason = parts[2] if len(parts) > 2 else ""
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    if head_only or status in (204, 304) or 100 <= status < 200:
        return Response(status, reason, headers, rest)
    if headers.get("transfer-encoding", "").lower() == "chunked":
        body = _read_chunked(s, rest)
    elif "content-length" in headers:
        n = int(headers["content-length"])
        while len(rest) < n:
            chunk = s.recv(min(1 << 20, n - len(rest)))
            if not chunk:
                raise ConnectionError("the body ends after %d of %d bytes" % (len(rest), n))
            rest += chunk
        body = rest[:n]
    else:
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            rest += chunk
        body = rest
    return Response(status, reason, headers, body)


def _read_chunked(s, buf):
    body = bytearray()

    def need(n):
        nonlocal buf
        while len(buf) < n:
            chunk = s.recv(1 << 20)
            if not chunk:
                raise ConnectionError("the chunked body ends early")
            buf += chunk

    while True:
        while b"\r\n" not in buf:
            need(len(buf) + 1)
        line, buf = buf.split(b"\r\n", 1)
        size = int(line.split(b";")[0], 16)
        if size == 0:
            # Trailers, if any, up to the empty line.
            while not buf.startswith(b"\r\n") and b"\r\n\r\n" not in buf:
                need(len(buf) + 1)
            return bytes(body)
        need(size + 2)
        body += buf[:size]
        buf = buf[size + 2:]


def request(host, port, method, target, headers=None, body=b"", source=None, tls=False,
            timeout=10, raw=None):
    """One request on a connection of its own. raw: the exact bytes to send
    instead of an encoded request."""
    s = connect(host, port, source, tls, timeout)
    try:
        s.sendall(raw if raw is not None else encode(method, target, host, port, headers, body))
        return read_response(s, head_only=(method == "HEAD"))
    finally:
        s.close()


def scan_settings(source="Platen", mode="RGB24", fmt="image/png", dpi=300, region=None,
                  duplex=None, intent=None, prefixes=("pwg", "scan")):
    """A ScanSettings document as the real client writes it. region: (x, y,
    w, h) in 1/300 inch, or None for none; prefixes: the two namespace
    prefixes to write (the server resolves them by URI)."""
    p, s = prefixes
    parts = ['<%s:ScanSettings xmlns:%s="%s" xmlns:%s="%s">' % (s, p, PWG, s, SCAN),
             "<%s:Version>2.0</%s:Version>" % (p, p)]
    if region is not None:
        x, y, w, h = region
        parts.append("<{p}:ScanRegions><{p}:ScanRegion>"
                     "<{p}:ContentRegionUnits>escl:ThreeHundredthsOfInches</{p}:ContentRegionUnits>"
                     "<{p}:XOffset>{x}</{p}:XOffset><{p}:YOffset>{y}</{p}:YOffset>"
                     "<{p}:Width>{w}</{p}:Width><{p}:Height>{h}</{p}:Height>"
                     "</{p}:ScanRegion></{p}:ScanRegions>".format(p=p, x=x, y=y, w=w, h=h))
    if source:
        parts.append("<%s:InputSource>%s</%s:InputSource>" % (p, source, p))
    if intent:
        parts.append("<%s:Intent>%s</%s:Intent>" % (s, intent, s))
    if mode:
        parts.append("<%s:ColorMode>%s</%s:ColorMode>" % (s, mode, s))
    if fmt:
        parts.append("<%s:DocumentFormat>%s</%s:DocumentFormat>" % (p, fmt, p))
    if dpi:
        parts.append("<%s:XResolution>%d</%s:XResolution><%s:YResolution>%d</%s:YResolution>" %
                     (s, dpi, s, s, dpi, s))
    if duplex is not None:
        parts.append("<%s:Duplex>%s</%s:Duplex>" % (s, "true" if duplex else "false", s))
    parts.append("</%s:ScanSettings>" % s)
    return "".join(parts)


class Escl:
    """The server's endpoints at host:port (root /eSCL), for the tests."""

    def __init__(self, host, port, tls=False, source=None):
        self.host, self.port, self.tls, self.source = host, port, tls, source

    def get(self, path, **kw):
        return self.call("GET", path, **kw)

    def call(self, method, path, body=b"", headers=None, source=None, timeout=30, **kw):
        if body and headers is None:
            headers = {"Content-Type": "text/xml"}
        return request(self.host, self.port, method, path, headers, body,
                       source=source or self.source, tls=self.tls, timeout=timeout, **kw)

    def status(self):
        r = self.get("/eSCL/ScannerStatus")
        if r.status != 200:
            raise AssertionError("ScannerStatus: %r" % r)
        return r.xml()

    def state(self):
        return self.status().findtext("pwg:State", namespaces=NS)

    def adf_state(self):
        return self.status().findtext("scan:AdfState", namespaces=NS)

    def jobs(self):
        """[(uuid, JobState, [reasons])] of ScannerStatus, newest first as
        the server lists them."""
        out = []
        for info in self.status().iterfind("scan:Jobs/scan:JobInfo", NS):
            out.append((info.findtext("pwg:JobUuid", namespaces=NS),
                        info.findtext("pwg:JobState", namespaces=NS),
                        [r.text for r in info.iterfind("pwg:JobStateReasons/pwg:JobStateReason",
                                                       NS)]))
        return out

    def post_job(self, settings, **kw):
        """POST ScanJobs; (the answer, the job's path or None)."""
        r = self.call("POST", "/eSCL/ScanJobs", body=settings, **kw)
        location = r.headers.get("location")
        if location and "://" in location:
            location = "/" + location.split("://", 1)[1].split("/", 1)[1]
        return r, location

    def wait_idle(self, timeout=20):
        deadline = time.monotonic() + timeout
        while True:
            state = self.state()
            if state == "Idle":
                return
            if time.monotonic() > deadline:
                raise AssertionError("the scanner is %s, not Idle, after %d s" % (state, timeout))
            time.sleep(0.05)

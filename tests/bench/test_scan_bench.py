#!/usr/bin/env python3
"""bench/scan_bench.py's cut of a run: a small run built here, its wire and
its log as the simulator and the library write them, with the waits placed
where the threads make them; the cut must find each where it lies on the
way from the start to the exit, and nothing that lies beside it."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
import scan_bench  # noqa: E402

MS = 1000
TOOL, SCAN = 1, 2


class Run:
    """A run of the tool, built call by call on a clock of microseconds.

    The scan thread's calls take 10 us each and come 10 us after the pause
    before them (the "past" time of every pause). The monitor thread's
    cycles come every 500 ms from the end of the handshake."""

    def __init__(self):
        self.wire, self.log, self.t = [], [], 5 * MS  # the tool's start-up: 5 ms

    def call(self, what, pause=0, thread=SCAN, size=0, nbytes=0, ioctl="-", request="-",
             head="-"):
        self.t += pause + 10
        fields = [str(self.t), str(self.t + 10), str(thread), what, "1", "0", "-1", str(size),
                  str(nbytes), ioctl, request, head]
        self.wire.append(scan_bench.Exchange(fields))
        self.t += 10
        return self.t

    def timeouts(self, pause=0):
        return self.call("ioctl", pause, ioctl="8000202c")

    def request(self, code, reply, pause=0):
        self.timeouts(pause)
        return self.call("ioctl", size=255, nbytes=6, ioctl="80002024", request=code,
                         head="00000000" + reply)

    def write(self, head, nbytes):
        self.timeouts()
        return self.call("write", size=nbytes, nbytes=nbytes, head=head)

    def read(self, pause, nbytes=4096, head="-"):
        # Every try sends its time-out right before itself, after its pause.
        self.timeouts(pause)
        return self.call("read", size=4096, nbytes=nbytes, head=head)

    def say(self, t, text):
        self.log.append((t, text))

    def cycle_after(self, t):
        """The first monitor cycle at t or later."""
        n = -(-(t - self.monitor) // (500 * MS))
        return self.monitor + n * 500 * MS


def build(pages, reads, store_ms):
    """A colour job of `pages` pages of `reads` page reads each; the tool
    takes store_ms to store a page. Returns the run, its end and the times
    `at` which things happen."""
    r = Run()
    r.call("enumerate", thread=TOOL)
    r.call("enumerate")
    r.call("open")
    r.request("41", "4180")
    r.write("0000000c2181", 16)
    r.read(1500 * MS, 6, "000000028183")  # the logon's answer: its count was passed
    r.write("000000022100", 6)
    handshake_end = r.read(1530 * MS, 61, "000000392180")
    r.monitor = handshake_end
    r.say(handshake_end + MS, "=== ConnectEvent is signaled")
    r.say(handshake_end + 30 * MS, "=== DoVadUviStart() is Called. Preview request is [0]")
    r.t = handshake_end + 31 * MS
    at = {"queued": {}, "posted": {}, "requested": {}, "scan_request": r.t + 10}
    # The log's stamps are cut to the millisecond: one may come out later
    # than the wire's next call.
    r.say(at["scan_request"] + 400, "DoVadUviThread  :  ScanStartEvent is signaled")
    r.write("000000738100", 119)
    r.read(1530 * MS, 6, "000000028180")
    for page in range(1, pages + 1):
        r.request("82", "8280", 200 * MS)  # the jam test before the poll
        r.read(31 * MS)
        for _ in range(reads - 1):
            r.read(1 * MS)
        queued = at["queued"][page] = r.request("90", "9080")
        r.say(queued, f"DoVadUviThread  :  Add FileID[{page}] (NextPage). Remain[1]")
        # The hand-over: the first cycle once the page is queued and asked for
        # (a request made in answer to a page waits for the next cycle).
        ready = queued if page == 1 else max(queued, at["requested"][page] + 1)
        at["posted"][page] = r.cycle_after(ready)
        r.say(at["posted"][page], f"DoVadUviSubThread  :  FileID = [{page}]")
        at["requested"][page + 1] = at["posted"][page] + store_ms * MS
        r.say(at["requested"][page + 1], "=== DoVadUviNextPageReq() is Called")
    r.request("82", "8280", 200 * MS)
    r.read(31 * MS, 6, "000000028283")
    at["end_pages_set"] = r.t + 10
    at["job_end"] = r.request("83", "8380")
    at["end_posted"] = r.cycle_after(max(at["requested"][pages + 1] + 1, at["end_pages_set"]))
    r.say(at["end_posted"], "DoVadUviSubThread  :  This page is last page (size = 0 && EndPage)")
    disconnect_called = at["end_posted"] + 1 * MS
    r.say(disconnect_called, "=== DoVadUviDisConnect() is Called")
    if disconnect_called > at["job_end"] + 500 * MS:
        at["through"] = "tool"  # the scan thread waits for the disconnect in READY
        r.t = disconnect_called
    else:
        at["through"] = "scan"  # the disconnect waits for the 500 ms after JobEndReq
        r.t = at["job_end"] + 500 * MS
    at["disconnect_end"] = r.request("42", "4280")
    at["last_cycle"] = r.cycle_after(at["disconnect_end"])
    r.t = at["last_cycle"]
    r.call("close")
    r.call("close")
    end = r.call("close") + 3 * MS
    r.log.sort(key=lambda m: m[0])
    return r, end, at


class CutOfARun(unittest.TestCase):
    def test_waits_on_the_way_and_not_beside_it(self):
        p, q, rq = "posted", "queued", "requested"
        handshake = 1500 + 1530 + 1530  # with the scan request's answer
        cases = [
            # name, pages, reads per page, the tool's ms to store a page, the
            # way to the exit, the mandated pauses (ms) and the polling waits
            # on it: the pauses of what the scan thread does meanwhile lie
            # beside it
            ("one page; the end of the pages is the last wait", 1, 400, 50, "tool",
             handshake + 200 + 31 + 399,
             lambda a: {"first": a[p][1] - a[q][1], "end": a["end_posted"] - a[rq][2]}),
            ("one page; the disconnect waits for JobEndReq's 500 ms", 1, 500, 0, "scan",
             handshake + 200 + 31 + 499 + 200 + 31 + 500, lambda a: {}),
            ("two pages; the first page's hand-over lies beside the second page", 2, 550, 1,
             "tool", handshake + 2 * (200 + 31 + 549),
             lambda a: {"later": a[p][2] - a[q][2], "end": a["end_posted"] - a[rq][3]}),
            ("three pages the tool stores slowly: each hand-over waits for its request", 3, 100,
             400, "tool", handshake + 200 + 31 + 99,
             lambda a: {"first": a[p][1] - a[q][1],
                        "later": a[p][2] - a[rq][2] + a[p][3] - a[rq][3],
                        "end": a["end_posted"] - a[rq][4]}),
        ]
        for name, pages, reads, store, through, mandated, on_the_way in cases:
            with self.subTest(name):
                r, end, at = build(pages, reads, store)
                self.assertEqual(at["through"], through)  # the run is the case it says
                if pages > 1:
                    slow = at[rq][2] > at[q][2]
                    self.assertEqual(slow, store > 100)
                    if not slow:
                        self.assertGreater(at[p][1] - at[q][1], 100 * MS)  # a wait beside

                totals, segments = scan_bench.decompose(0, end, r.wire, r.log, pages)
                expected = {"connect": 29 * MS, "start": at["scan_request"] - 30 * MS - r.monitor,
                            "first": 0, "later": 0, "end": 0,
                            "disconnect": at["last_cycle"] + 10 - at["disconnect_end"]}
                expected.update(on_the_way(at))
                self.assertEqual(totals["wall"], end)
                self.assertEqual(totals["mandated"], mandated * MS)
                self.assertEqual({k: totals[k] for k in expected}, expected)
                self.assertEqual(totals["polling"], sum(expected.values()))
                self.assertEqual(totals["mandated"] + totals["polling"] + totals["rest"], end)
                self.assertEqual(totals["margin"], 10)  # every pause ends 10 us before its call
                self.assertEqual(segments[0][0], 0)
                self.assertEqual(segments[-1][1], end)
                self.assertTrue(all(a <= b for a, b, _, _ in segments))
                self.assertEqual(totals["handed_over"][0], at[p][1] - at[q][1])


class LogLines(unittest.TestCase):
    def test_interleaved_lines_take_the_stamp_before_them(self):
        # Two threads: a stamp, another thread's stamp, then both messages.
        text = ("2026/01/02 03:04:05:006  2026/01/02 03:04:05:007  first\r\nsecond\r\n"
                "2026/01/02 03:04:06:000  third\n\r\n")
        offset = 0
        messages = scan_bench.read_log(text, offset)
        self.assertEqual([m for _, m in messages], ["first", "second", "third"])
        self.assertEqual(messages[0][0], messages[1][0])
        self.assertEqual(messages[2][0] - messages[0][0], 993 * MS)


if __name__ == "__main__":
    unittest.main()

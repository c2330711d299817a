#!/usr/bin/python3
"""End-to-end tests of dovaduvi-scan.

Each test runs the built tool as a user would: a subprocess with plain pipes,
or on a pseudo-terminal where the progress display and the questions are
what is tested. The built-in simulator stands in for the scanner; page files
are read back with Pillow, a decoder independent of the library, and held
against the simulator's own pattern (printed by the sim-pattern helper).

  test_scan.py --list          the test ids, one a line (CTest registers each)
  test_scan.py ID [ID ...]     run those tests

Environment: DVD_SCAN (the tool), DVD_SIM_PATTERN (the helper).
"""

import concurrent.futures
import errno
import glob
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

SCAN = os.environ.get("DVD_SCAN", "")
PATTERN = os.environ.get("DVD_SIM_PATTERN", "")

# Small simulated pages keep the runs short; the size is what the files show.
W, H = 96, 40
SMALL = ["--simulate", "--sim-size", "%dx%d" % (W, H)]

EXIT_OK, EXIT_FAILED, EXIT_USAGE, EXIT_NO_SCANNER, EXIT_TIMEOUT, EXIT_REFUSED, EXIT_CANCELLED = range(7)


# ---------------------------------------------------------------- helpers


class Sandbox:
    """A folder of its own for one run: TMPDIR (where the tool's work folder
    goes) and the current folder, so that ./scans lands inside."""

    def __init__(self, test):
        self.root = tempfile.mkdtemp(prefix="dvdscan-test-")
        test.addCleanup(shutil.rmtree, self.root, True)
        self.tmp = os.path.join(self.root, "tmp")
        self.cwd = os.path.join(self.root, "cwd")
        os.mkdir(self.tmp)
        os.mkdir(self.cwd)
        self.env = dict(os.environ)
        self.env["TMPDIR"] = self.tmp
        self.env.pop("DOVADUVI_PASSWORD", None)
        self.env.pop("DOVADUVI_DEBUG_OUTPUT", None)

    def path(self, *parts):
        return os.path.join(self.cwd, *parts)

    def files(self, folder="scans"):
        d = self.path(folder)
        return sorted(os.listdir(d)) if os.path.isdir(d) else []

    def work_folders(self):
        return glob.glob(os.path.join(self.tmp, "dvdscan-*"))

    def debug_output(self):
        """Send the library's debugger output to a file; return its path."""
        p = os.path.join(self.root, "debug.txt")
        self.env["DOVADUVI_DEBUG_OUTPUT"] = p
        return p


def run(box, args, timeout=90, stdin=subprocess.DEVNULL):
    return subprocess.run([SCAN] + args, cwd=box.cwd, env=box.env, stdin=stdin,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)


def run_pty(box, args, respond=None, timeout=90):
    """Runs the tool on a pseudo-terminal. respond(output_so_far, write) is
    called whenever output arrives and may write to the terminal (answers,
    Ctrl-C). Returns (exit status, everything the terminal showed)."""
    pid, fd = pty.fork()
    if pid == 0:
        try:
            os.chdir(box.cwd)
            os.execve(SCAN, [SCAN] + args, box.env)
        finally:
            os._exit(127)
    out = b""
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], 0.1)
            if not ready:
                continue
            try:
                chunk = os.read(fd, 65536)
            except OSError as e:  # EIO once the child has gone
                if e.errno != errno.EIO:
                    raise
                break
            if not chunk:
                break
            out += chunk
            if respond:
                respond(out.decode("utf-8", "replace"), lambda b: os.write(fd, b))
        else:
            os.kill(pid, signal.SIGKILL)
            raise AssertionError("the tool did not end within %d s:\n%s" % (timeout, out.decode()))
    finally:
        _, status = os.waitpid(pid, 0)
        os.close(fd)
    return os.waitstatus_to_exitcode(status), out.decode("utf-8", "replace")


def pattern_pixels(mode, pattern, w=W, h=H):
    return subprocess.run([PATTERN, mode, str(pattern), str(w), str(h)], check=True,
                          stdout=subprocess.PIPE).stdout


def bgr_to_rgb(data):
    out = bytearray(len(data))
    out[0::3], out[1::3], out[2::3] = data[2::3], data[1::3], data[0::3]
    return bytes(out)


def open_image(path):
    from PIL import Image  # python3-pil: an independent decoder
    im = Image.open(path)
    im.load()
    return im


class ToolTest(unittest.TestCase):
    def assertPage(self, path, mode, pattern, w=W, h=H):
        """path is a bitmap file that shows page `pattern` of the simulator."""
        im = open_image(path)
        self.assertEqual(im.format, "BMP", path)
        self.assertEqual(im.size, (w, h), path)
        if mode == "color":
            self.assertEqual(im.mode, "RGB", path)
            got, want = im.tobytes(), bgr_to_rgb(pattern_pixels("color", pattern, w, h))
        else:
            self.assertIn(im.mode, ("L", "P"), path)
            got, want = im.convert("L").tobytes(), pattern_pixels("gray", pattern, w, h)
        self.assertTrue(got == want, "%s does not show pattern %d" % (path, pattern))

    def assertClean(self, box, folder="scans"):
        """No work folder left behind, nothing half-written in the output."""
        self.assertEqual(box.work_folders(), [])
        for name in box.files(folder):
            self.assertFalse(name.startswith(".") or name.endswith(".part"), name)

    def assertExit(self, proc, code):
        self.assertEqual(proc.returncode, code,
                         "stdout:\n%s\nstderr:\n%s" % (proc.stdout.decode(), proc.stderr.decode()))


# ---------------------------------------------------------------- scanning to a folder


class ScanToFolderTest(ToolTest):
    def test_three_colour_pages_from_the_feeder(self):
        box = Sandbox(self)
        p = run(box, SMALL + ["--source", "adf", "--sim-pages", "3"])
        self.assertExit(p, EXIT_OK)
        self.assertEqual(box.files(), ["page-001.bmp", "page-002.bmp", "page-003.bmp"])
        for n in (1, 2, 3):
            self.assertPage(box.path("scans", "page-%03d.bmp" % n), "color", n)
        out = p.stdout.decode()
        # Not a terminal: plain lines, no in-place updates.
        self.assertNotIn("\r", out)
        self.assertNotIn("\033[", out)
        self.assertIn("page 3: scans/page-003.bmp", out)
        size = sum(os.path.getsize(box.path("scans", f)) for f in box.files())
        self.assertRegex(out, r"3 pages, .*\(%d bytes\) in [0-9.]+ s, saved in %s"
                         % (size, re.escape(os.path.realpath(box.path("scans")))))
        self.assertEqual(p.stderr, b"")
        self.assertClean(box)

    def test_numbering_goes_on_after_the_pages_in_the_folder(self):
        box = Sandbox(self)
        os.makedirs(box.path("out"))
        with open(box.path("out", "page-007.bmp"), "wb") as f:
            f.write(b"an earlier scan")
        p = run(box, SMALL + ["--source", "flatbed", "--output", "out"])
        self.assertExit(p, EXIT_OK)
        self.assertEqual(box.files("out"), ["page-007.bmp", "page-008.bmp"])
        with open(box.path("out", "page-007.bmp"), "rb") as f:
            self.assertEqual(f.read(), b"an earlier scan")
        self.assertPage(box.path("out", "page-008.bmp"), "color", 1)
        self.assertClean(box, "out")

    def test_two_runs_at_once_into_one_folder(self):
        # Each run has a work folder of its own, and no page replaces another.
        box = Sandbox(self)
        args = SMALL + ["--source", "adf", "--sim-pages", "3"]
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            procs = list(pool.map(lambda _: run(box, args), range(2)))
        for p in procs:
            self.assertExit(p, EXIT_OK)
        names = box.files()
        self.assertEqual(names, ["page-%03d.bmp" % n for n in range(1, 7)])
        shown = []
        for name in names:
            im = open_image(box.path("scans", name))
            for n in (1, 2, 3):
                if im.tobytes() == bgr_to_rgb(pattern_pixels("color", n)):
                    shown.append(n)
        self.assertEqual(sorted(shown), [1, 1, 2, 2, 3, 3])
        self.assertClean(box)

    def test_raw_pages_get_the_extension_of_their_format(self):
        box = Sandbox(self)
        p = run(box, SMALL + ["--source", "flatbed", "--format", "jpeg"])
        self.assertExit(p, EXIT_OK)
        self.assertEqual(box.files(), ["page-001.jpg"])
        im = open_image(box.path("scans", "page-001.jpg"))
        self.assertEqual((im.format, im.size, im.mode), ("JPEG", (W, H), "RGB"))
        want = bgr_to_rgb(pattern_pixels("color", 1))
        got = im.tobytes()
        err = sum(abs(a - b) for a, b in zip(got, want)) / len(want)
        self.assertLess(err, 12, "the JPEG does not look like pattern 1")

        p = run(box, SMALL + ["--source", "flatbed", "--mode", "mono", "--output", "mono"])
        self.assertExit(p, EXIT_OK)
        self.assertEqual(box.files("mono"), ["page-001.tif"])
        self.assertEqual(open_image(box.path("mono", "page-001.tif")).format, "TIFF")
        self.assertClean(box, "mono")

    def test_progress_updates_in_place_on_a_terminal(self):
        box = Sandbox(self)
        code, out = run_pty(box, SMALL + ["--source", "adf", "--sim-pages", "3"])
        self.assertEqual(code, EXIT_OK, out)
        # One line drawn again and again with \r, cleared to its end.
        self.assertIn("\r", out)
        self.assertIn("\033[K", out)
        for n in (1, 2, 3):
            self.assertIn("page %d: scanning" % n, out)
            self.assertIn("page-%03d.bmp" % n, out)
        self.assertRegex(out, r"3 pages, [0-9.]+ [kMG]?B \(\d+ bytes\) in [0-9.]+ s, saved in ")
        self.assertEqual(len(box.files()), 3)
        self.assertClean(box)


class PreviewTest(ToolTest):
    def test_grey_preview_keeps_only_the_first_page(self):
        box = Sandbox(self)
        debug = box.debug_output()
        p = run(box, SMALL + ["--preview", "--mode", "gray", "--resolution", "600",
                              "--source", "adf", "--sim-pages", "2"])
        self.assertExit(p, EXIT_OK)
        self.assertEqual(box.files(), ["preview-001.bmp"])
        self.assertPage(box.path("scans", "preview-001.bmp"), "gray", 1)
        # A preview scans at 200 dpi whatever the settings say.
        self.assertIn(["X=200X200", "M=GRAY"], [l[2:4] for l in scan_requests(debug)])
        self.assertClean(box)


# ---------------------------------------------------------------- settings


def scan_requests(debug_path):
    """The text lines of every scan request the library traced."""
    with open(debug_path, encoding="latin-1") as f:
        text = f.read()
    return [[l for l in body.split("\n") if l] for body in re.findall(r"ScanReq = \[(.*?)\]\n", text, re.S)]


DEFAULT_LINES = ["R=A4", "S=A4", "X=200X200", "M=COLOR", "Q=TEXT+PHOTO", "D=0", "U=OFF",
                 "K=RGB", "J=M", "F=AUTO", "P=CNT", "B=SIMPLEX", "N=LEFTRIGHT", "E=OFF",
                 "A=0,0,0,0"]


def lines_with(**changes):
    out = list(DEFAULT_LINES)
    for key, value in changes.items():
        i = [l[0] for l in out].index(key)
        out[i] = "%s=%s" % (key, value)
    return out


class SettingsTest(ToolTest):
    # Options as a user types them, and the scan request lines they give.
    CASES = [
        ([], DEFAULT_LINES, "bmp"),
        (["--mode", "gray", "--resolution", "300", "--paper", "letter", "--output-paper", "A4",
          "--source", "flatbed", "--density", "-2", "--auto-density", "--image-type", "ocr",
          "--scan-mode", "step"],
         lines_with(R="LETTER", S="A4", X="300X300", M="GRAY", Q="OCR", D="-2", U="ON",
                    F="TABLE", P="STEP"), "bmp"),
        (["--duplex", "short", "--area", "10,20,300,400", "--resolution", "90",
          "--image-type", "text"],
         lines_with(X="90X90", Q="TEXT", B="DUPLEX", N="TOP", E="ON", A="10,20,300,400"), "bmp"),
        (["--duplex", "--paper", "ENVELOPE#10", "--mode", "colour", "--image-type", "photo"],
         lines_with(R="ENVELOPE#10", S="ENVELOPE#10", Q="PHOTO", B="DUPLEX"), "bmp"),
        (["--paper", "iso-b5", "--output-paper", "16k", "--resolution", "600", "--source", "adf"],
         lines_with(R="ISOB5", S="16K", X="600X600", F="DP"), "bmp"),
        (["--format", "jpeg"], lines_with(K="JPEG", J="H1"), "jpg"),
        (["--format", "tiff", "--compression", "low2", "--mode", "grey"],
         lines_with(K="TIFF", J="L2", M="GRAY"), "tif"),
        (["--compression", "high2"], lines_with(K="JPEG", J="H2"), "jpg"),
        (["--mode", "mono", "--density", "3"], lines_with(M="MONO", K="TIFF", D="3"), "tif"),
        (["--mode", "bw", "--format", "rgb", "--paper", "custom"],
         lines_with(M="MONO", K="RGB", R="CUSTOM", S="CUSTOM"), "rgb"),
    ]

    def test_options_reach_the_scan_request(self):
        def one(case):
            args, _, _ = case
            box = Sandbox(self)
            debug = box.debug_output()
            p = run(box, SMALL + ["--sim-pages", "1"] + args)
            return box, debug, p

        with concurrent.futures.ThreadPoolExecutor(len(self.CASES)) as pool:
            results = list(pool.map(one, self.CASES))
        for (args, lines, ext), (box, debug, p) in zip(self.CASES, results):
            with self.subTest(args=" ".join(args)):
                self.assertExit(p, EXIT_OK)
                self.assertEqual(scan_requests(debug), [lines])
                # One sheet: its front, and with --duplex its back.
                sides = 2 if "B=DUPLEX" in lines else 1
                self.assertEqual(box.files(), ["page-%03d.%s" % (n, ext) for n in range(1, sides + 1)])


class BadOptionTest(ToolTest):
    # A value the scanner does not take: exit 2 at once, one message naming
    # what it takes, nothing created.
    CASES = [
        (["--mode", "sepia"], "color, gray or mono"),
        (["--resolution", "250"], "90, 200, 300, 400 or 600"),
        (["--paper", "A3"], "letter"),
        (["--output-paper", "tabloid"], "a4"),
        (["--density", "4"], "-3, -2, -1, 0, 1, 2 or 3"),
        (["--density", "dark"], "-3"),
        (["--source", "tray"], "auto, adf or flatbed"),
        (["--duplex=sideways"], "long or short"),
        (["--image-type", "drawing"], "text+photo"),
        (["--format", "png"], "jpeg"),
        (["--compression", "max"], "medium"),
        (["--scan-mode", "fast"], "continuous or step"),
        (["--area", "1,2,3"], "four numbers"),
        (["--area", "100,10,50,200"], "right must be above left"),
        (["--area", "-1,0,10,10"], "four numbers"),
        (["--on-jam", "ignore"], "ask, resume or cancel"),
        (["--format", "bmp", "--mode", "mono"], "colour and grey only"),
        (["--format", "bmp", "--compression", "h1"], "not compressed"),
        (["--format", "jpeg", "--compression", "none"], "bitmap files"),
        (["--sim-pages", "0"], "1 to 10000"),
        (["--resolution"], "needs a value"),
        (["--frobnicate"], "unknown option --frobnicate"),
        (["scans"], "unexpected argument"),
    ]

    def test_values_the_scanner_does_not_take(self):
        for args, says in self.CASES:
            with self.subTest(args=" ".join(args)):
                box = Sandbox(self)
                p = run(box, ["--simulate"] + args, timeout=10)
                self.assertExit(p, EXIT_USAGE)
                err = p.stderr.decode()
                self.assertTrue(err.startswith("dovaduvi-scan: "), err)
                self.assertEqual(err.count("\n"), 1, err)
                self.assertIn(says, err)
                self.assertEqual(p.stdout, b"")
                self.assertEqual(os.listdir(box.cwd), [])
                self.assertEqual(os.listdir(box.tmp), [])

    def test_help_names_every_setting_and_exit_code(self):
        box = Sandbox(self)
        p = run(box, ["--help"], timeout=10)
        self.assertExit(p, EXIT_OK)
        text = p.stdout.decode()
        for option in ("--mode", "--resolution", "--paper", "--output-paper", "--source",
                       "--duplex", "--density", "--auto-density", "--image-type", "--format",
                       "--compression", "--area", "--preview", "--output", "--on-jam", "--list",
                       "--info", "--simulate", "--sim-pages", "--sim-jam-at",
                       "--sim-cover-open-at", "--sim-panel-cancel-at"):
            self.assertIn(option, text)
        self.assertIn("Exit status", text)


# ---------------------------------------------------------------- jams, cancels


JAM = SMALL + ["--source", "adf", "--sim-pages", "3", "--sim-clear-after", "400"]


class JamTest(ToolTest):
    def test_jam_answered_by_the_option(self):
        # (--on-jam, exit code, pages kept)
        for answer, code, pages in (("resume", EXIT_OK, 3), ("cancel", EXIT_CANCELLED, 1)):
            with self.subTest(on_jam=answer):
                box = Sandbox(self)
                p = run(box, JAM + ["--sim-jam-at", "2", "--on-jam", answer])
                self.assertExit(p, code)
                self.assertIn("Paper jam", p.stdout.decode())
                self.assertEqual(box.files(), ["page-%03d.bmp" % n for n in range(1, pages + 1)])
                for n in range(1, pages + 1):
                    self.assertPage(box.path("scans", "page-%03d.bmp" % n), "color", n)
                if code == EXIT_CANCELLED:
                    self.assertIn("cancelled", p.stderr.decode())
                self.assertClean(box)

    def test_jam_answered_on_the_terminal(self):
        for answer, code, pages in ((b"y\n", EXIT_OK, 3), (b"n\n", EXIT_CANCELLED, 1)):
            with self.subTest(answer=answer):
                box = Sandbox(self)
                asked = []

                def respond(out, write):
                    if "Resume the scan? [Y/n]" in out and not asked:
                        asked.append(True)
                        write(answer)

                code_got, out = run_pty(box, JAM + ["--sim-jam-at", "2"], respond)
                self.assertEqual(code_got, code, out)
                self.assertTrue(asked, out)
                self.assertIn("Paper jam", out)
                self.assertEqual(len(box.files()), pages, out)
                self.assertClean(box)

    def test_open_cover_resumed(self):
        box = Sandbox(self)
        p = run(box, JAM + ["--sim-cover-open-at", "3", "--on-jam", "resume"])
        self.assertExit(p, EXIT_OK)
        self.assertIn("top cover is open", p.stdout.decode())
        self.assertEqual(len(box.files()), 3)
        self.assertPage(box.path("scans", "page-003.bmp"), "color", 3)

    def test_no_one_to_ask_cancels(self):
        box = Sandbox(self)
        p = run(box, JAM + ["--sim-jam-at", "1"])
        self.assertExit(p, EXIT_CANCELLED)
        self.assertIn("--on-jam resume", p.stdout.decode())
        self.assertEqual(box.files(), [])
        self.assertClean(box)


class CancelTest(ToolTest):
    def test_ctrl_c_in_the_middle_of_a_page(self):
        box = Sandbox(self)
        debug = box.debug_output()
        sent = []

        def respond(out, write):
            # Page 2 is being scanned (the scanner takes 3 s a page).
            if "page 2: scanning" in out and not sent:
                sent.append(time.monotonic())
                write(b"\x03")

        code, out = run_pty(box, SMALL + ["--source", "adf", "--sim-pages", "3",
                                          "--sim-scan-time", "3"], respond)
        self.assertEqual(code, EXIT_CANCELLED, out)
        self.assertTrue(sent)
        self.assertIn("Cancelling the scan", out)
        # The job was cancelled on the scanner, not just left.
        with open(debug, encoding="latin-1") as f:
            self.assertIn("CDoVadUviCom::CancelReq", f.read())
        # Page 1 whole; nothing of page 2 or 3.
        self.assertEqual(box.files(), ["page-001.bmp"])
        self.assertPage(box.path("scans", "page-001.bmp"), "color", 1)
        self.assertClean(box)

    def test_cancel_on_the_scanner_panel(self):
        box = Sandbox(self)
        p = run(box, SMALL + ["--source", "adf", "--sim-pages", "3", "--sim-panel-cancel-at", "2"])
        self.assertExit(p, EXIT_CANCELLED)
        self.assertIn("cancelled on the scanner", p.stdout.decode())
        self.assertIn("panel", p.stderr.decode())
        self.assertEqual(box.files(), ["page-001.bmp"])
        self.assertClean(box)

    def test_refused_scan_request(self):
        box = Sandbox(self)
        p = run(box, SMALL + ["--sim-refuse"])
        self.assertExit(p, EXIT_REFUSED)
        self.assertIn("refused", p.stderr.decode())
        self.assertEqual(box.files(), [])
        self.assertClean(box)


# ---------------------------------------------------------------- devices


class DeviceTest(ToolTest):
    def test_no_scanner_attached(self):
        # Said at once (not after the library's 25 s), with a hint.
        for args in ([], ["--simulate", "--sim-no-device"], ["--list"], ["--info"]):
            with self.subTest(args=" ".join(args)):
                box = Sandbox(self)
                start = time.monotonic()
                p = run(box, args, timeout=20)
                self.assertLess(time.monotonic() - start, 10)
                self.assertExit(p, EXIT_NO_SCANNER)
                err = p.stderr.decode()
                self.assertIn("no scanner found", err)
                self.assertEqual(err.count("\n"), 1, err)
                if "--simulate" not in args:
                    self.assertIn("--simulate", err)
                self.assertEqual(os.listdir(box.cwd), [])
                self.assertEqual(box.work_folders(), [])

    def test_scanner_that_never_answers_times_out(self):
        # The library waits 25 s for the connection; the tool then says so
        # and disconnects, with its own exit code.
        box = Sandbox(self)
        start = time.monotonic()
        p = run(box, SMALL + ["--sim-no-answer"], timeout=90)
        self.assertGreater(time.monotonic() - start, 24)
        self.assertExit(p, EXIT_TIMEOUT)
        err = p.stderr.decode()
        self.assertIn("timed out", err)
        self.assertEqual(err.count("\n"), 1, err)
        self.assertEqual(box.files(), [])
        self.assertClean(box)

    def test_list_and_info_with_the_simulator(self):
        box = Sandbox(self)
        p = run(box, ["--simulate", "--list"], timeout=20)
        self.assertExit(p, EXIT_OK)
        self.assertRegex(p.stdout.decode(), r"usb#vid\S*  \(scanner\)\n")
        p = run(box, ["--simulate", "--info"], timeout=30)
        self.assertExit(p, EXIT_OK)
        out = p.stdout.decode()
        # The simulator's machine information: T=ON, E=300X300, G=600X600, M=64.
        self.assertRegex(out, r"both sides \(Dp\): +yes")
        self.assertRegex(out, r"JPEG resolution: +300")
        self.assertRegex(out, r"RGB resolution: +600")
        self.assertRegex(out, r"extended memory: +64")
        self.assertEqual(os.listdir(box.cwd), [])
        self.assertEqual(box.work_folders(), [])


# ---------------------------------------------------------------- runner


def all_ids():
    loader = unittest.TestLoader()
    suite = loader.loadTestsFromModule(sys.modules[__name__])
    ids = []

    def walk(s):
        for t in s:
            if isinstance(t, unittest.TestSuite):
                walk(t)
            else:
                ids.append(t.id().split(".", 1)[1])

    walk(suite)
    return ids


def main(argv):
    if argv[1:] == ["--list"]:
        print("\n".join(all_ids()))
        return 0
    if not SCAN or not PATTERN:
        print("DVD_SCAN and DVD_SIM_PATTERN must name the tool and the helper", file=sys.stderr)
        return 2
    names = argv[1:] or all_ids()
    suite = unittest.TestLoader().loadTestsFromNames(names, sys.modules[__name__])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/python3
"""End-to-end tests of dovaduvi-scan.

Each test runs the built tool as a user would: a subprocess with plain pipes,
or on a pseudo-terminal where the progress display and the questions are
what is tested. The built-in simulator stands in for the scanner; page files
are read back with Pillow, a decoder independent of the library, and held
against the simulator's own pattern (printed by the sim-pattern helper).

  test_scan.py --list          the test ids, one a line (CTest registers each)
  test_scan.py ID [ID ...]     run those tests

Environment: DVD_SCAN (the tool), DVD_SIM_PATTERN (the helper), DVD_MANPAGE (the
built manual page), DVD_BUILD_DIR (the build folder, for an install).
"""

import concurrent.futures
import errno
import glob
import os
import pty
import re
import select
import signal
import subprocess
import sys
import time
import unittest

import tool_support
from tool_support import SCAN, Sandbox, bgr_to_rgb, open_image, pattern_pixels, run

MANPAGE = os.environ.get("DVD_MANPAGE", "")
BUILD_DIR = os.environ.get("DVD_BUILD_DIR", "")
README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")

# Small simulated pages keep the runs short; the size is what the files show.
W, H = 96, 40
SMALL = ["--simulate", "--sim-size", "%dx%d" % (W, H), "--sim-pattern", "classic"]

EXIT_OK, EXIT_FAILED, EXIT_USAGE, EXIT_NO_SCANNER, EXIT_TIMEOUT, EXIT_REFUSED, EXIT_CANCELLED = range(7)


# ---------------------------------------------------------------- helpers


def run_pty(box, args, respond=None, timeout=90):
    """Runs the tool on a pseudo-terminal. respond(output_so_far, write) is
    called whenever output arrives and may write to the terminal (answers,
    Ctrl-C). Returns (exit status, everything the terminal showed)."""
    pid, fd = pty.fork()
    if pid == 0:
        try:
            os.chdir(box.cwd)
            os.execve(SCAN, [SCAN] + tool_support.classic(args), box.env)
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
                if im.tobytes() == bgr_to_rgb(pattern_pixels("color", n, W, H)):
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
        want = bgr_to_rgb(pattern_pixels("color", 1, W, H))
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

    def test_preview_takes_one_page_from_the_flatbed(self):
        # Ten sheets in the feeder: a preview still scans the glass, once.
        box = Sandbox(self)
        debug = box.debug_output()
        p = run(box, SMALL + ["--preview", "--sim-pages", "10"])
        self.assertExit(p, EXIT_OK)
        self.assertEqual(box.files(), ["preview-001.bmp"])
        self.assertPage(box.path("scans", "preview-001.bmp"), "color", 1)
        self.assertEqual([l[9] for l in scan_requests(debug)], ["F=TABLE"])
        self.assertEqual(p.stderr, b"")
        self.assertClean(box)

    def test_preview_from_the_feeder_ends_the_job_after_its_page(self):
        box = Sandbox(self)
        debug = box.debug_output()
        # A second for each sheet, as a scanner takes: the cancel, which the
        # library sends within a second of the page, meets the next sheet.
        p = run(box, SMALL + ["--preview", "--source", "adf", "--sim-pages", "10",
                              "--sim-scan-time", "1"])
        self.assertExit(p, EXIT_OK)
        self.assertEqual(box.files(), ["preview-001.bmp"])
        self.assertPage(box.path("scans", "preview-001.bmp"), "color", 1)
        self.assertEqual([l[9] for l in scan_requests(debug)], ["F=DP"])
        with open(debug, encoding="latin-1") as f:
            trace = f.read()
        # The job was ended on the scanner after the page, not fed through:
        # at most the sheet already under way follows (and is dropped).
        self.assertIn("CDoVadUviCom::CancelReq", trace)
        self.assertLessEqual(trace.count("CDoVadUviCom::PageDataOK"), 2)
        # Ending the job on purpose is no cancel to report.
        self.assertEqual(p.stderr, b"")
        self.assertNotIn("cancel", p.stdout.decode().lower())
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
        (["--duplex", "short", "--area", "10,20,200,280", "--resolution", "90",
          "--image-type", "text"],
         lines_with(X="90X90", Q="TEXT", B="DUPLEX", N="TOP", E="ON", A="10,20,200,280"), "bmp"),
        (["--duplex", "--paper", "ENVELOPE#10", "--mode", "colour", "--image-type", "photo"],
         lines_with(R="ENVELOPE#10", S="ENVELOPE#10", Q="PHOTO", B="DUPLEX"), "bmp"),
        # The unit as -A shows it.
        (["--paper", "iso-b5", "--output-paper", "16k", "--resolution", "600dpi", "--source", "adf"],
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
    # A value the scanner (or the tool) does not take, or options that
    # cannot go together: exit 2 at once, one message saying why and what
    # it takes, nothing created.
    CASES = [
        (["--mode", "sepia"], "the scanner takes color, gray or mono"),
        (["--resolution", "250"], "90, 200, 300, 400 or 600"),
        (["--paper", "A3"], "letter"),
        (["--output-paper", "tabloid"], "a4"),
        (["--density", "4"], "-3, -2, -1, 0, 1, 2 or 3"),
        (["--density", "dark"], "-3"),
        (["--source", "tray"], "auto, adf or flatbed"),
        (["--duplex=sideways"], "long or short"),
        (["--image-type", "drawing"], "text+photo"),
        (["--compression", "max"], "none, low2, low1, high1 or high2"),
        (["--scan-mode", "fast"], "continuous or step"),
        (["--area", "1,2,3"], "four numbers"),
        (["--area", "100,10,50,200"], "right edge (50) must lie right of the left edge (100)"),
        (["--area", "10,10,50,5"], "bottom edge (5) must lie below the top edge (10)"),
        (["--area", "-1,0,10,10"], "four numbers"),
        (["--format", "bmp", "--mode", "mono"], "colour and grey only"),
        (["--format", "bmp", "--compression", "h1"], "not compressed"),
        (["--format", "jpeg", "--compression", "none"], "bitmap files"),
        (["--sim-pages", "0"], "1 to 10000"),
        (["--sim-size", "0x40"], "width 1 to 20000 and height 1 to 30000"),
        (["--sim-pattern", "stripes"], "--sim-pattern stripes: expected sheets or classic"),
        (["--sim-blank", "back"], "--sim-blank back: expected all, fronts, backs, none or side"),
        (["--sim-noise", "2-1"], "--sim-noise 2-1: expected all"),
        (["--sim-rotate", "50"], "--sim-rotate 50: expected degrees from -45 to 45"),
        (["--sim-rotate", "3:"], "--sim-rotate 3:: expected all"),
        (["--resolution"], "needs a value"),
        (["--frobnicate"], "unknown option --frobnicate"),
        (["scans"], "unexpected argument"),
        # The tool's own choices are not said to be the scanner's.
        (["--on-jam", "maybe"], "--on-jam maybe: choose ask, resume or cancel"),
        (["--format", "gif"], "--format gif: choose pdf, png, tiff, pnm, bmp, jpeg or raw"),
        # What the scanner sends, held to what the output format needs.
        (["--format", "bmp", "--transfer", "jpeg"], "takes --transfer bitmap"),
        (["--format", "jpeg", "--transfer", "tiff"], "takes --transfer jpeg"),
        (["--format", "tiff", "--transfer", "rgb"], "plain pixels carry no size"),
        (["--transfer", "bitmap", "--mode", "mono", "--format", "tiff"], "colour and grey only"),
        (["--multi", "--format", "bmp"], "only --format tiff puts the pages in one file"),
        # Medium goes out as the word of no compression: never asked for.
        (["--format", "jpeg", "--compression", "medium"], "choose low1 or high1"),
        (["--mode", "gray", "--format", "tiff", "-c", "m"], "one word, M, for medium and for no"),
        (["--mode", "mono", "--compression", "Medium"], "--format bmp for uncompressed pages"),
        # Impossible together.
        (["--source", "flatbed", "--duplex"], "the flatbed scans one side"),
        (["--preview", "--duplex"], "a preview scans from the flatbed"),
        (["--list", "--info"], "--list and --info cannot go together"),
        (["--info", "--preview"], "--info and --preview cannot go together"),
        (["--sim-pages", "2", "--sim-jam-at", "5"], "the simulated job has 2 pages"),
        (["--sim-pages", "2", "--duplex", "--sim-cover-open-at", "5"],
         "the simulated job has 4 pages (--sim-pages 2, both sides)"),
        (["--source", "flatbed", "--sim-panel-cancel-at", "2"], "the flatbed scans one page"),
        (["--preview", "--source", "adf", "--sim-jam-at", "2"], "a preview scans one page"),
        # scanimage's options.
        (["-x", "0"], "-x 0: the scan area's width must be at least 1 mm"),
        (["-l", "210"], "-l 210: paper a4 (210 x 297 mm) is 210 mm wide; choose -l 209 or less"),
        (["-l", "100", "-x", "120"], "choose -x 110 or less"),
        (["-y", "a lot"], "-y a lot: expected millimetres"),
        # The units -A shows, and no others.
        (["-l", "1cm"], "-l 1cm: expected millimetres"),
        (["--resolution", "300ppi"], "--resolution 300ppi: the scanner takes 90, 200, 300"),
        (["--area", "0,0,10,10", "-t", "1"], "--area and -l/-t/-x/-y cannot go together"),
        (["-d", "usb:1-1"], "-d usb:1-1 and --simulate cannot go together"),
        (["--batch-count", "0"], "--batch-count 0: expected a number from 1 to 10000"),
        (["--batch-prompt", "--preview"], "a preview is one page"),
        (["--batch-prompt", "--password-file", "-"], "both read standard input"),
        (["-L", "-A"], "-L and -A cannot go together"),
        (["-o", "scan.xyz"], "-o scan.xyz: its name does not tell the format"),
        (["-o", "a.png", "--batch"], "-o and --batch cannot go together"),
        (["-o", "a.png", "--batch-count", "2"],
         "--batch-count 2: -o a.png holds one png page; name a file for each page with --batch"),
        (["-o", "-", "--batch-count", "3"], "standard output holds one pnm page"),
        (["--output", "d", "--batch=p%d.png"], "--output and --batch cannot go together"),
        (["--output", "d", "-o", "p.png"], "--output and -o cannot go together"),
        (["--batch=page.png"], "the pattern needs one %d"),
        (["--batch=p%d-%d.png"], "the pattern needs one %d"),
        (["--batch=p%s.png"], "the pattern needs one %d"),
        (["--batch-start", "-1"], "--batch-start -1: expected a number from 0 to 999999"),
        (["--batch-increment", "0"], "--batch-increment 0: expected a number from 1 to 1000"),
        # The password never on the command line.
        (["--password", "secret"], "use --password-file FILE"),
        (["--password=secret"], "$DOVADUVI_PASSWORD"),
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
                if len(args) == 2 and args[0] in ("--on-jam", "--format"):
                    self.assertNotIn("scanner", err)
                self.assertNotIn("secret", err)
                self.assertEqual(p.stdout, b"")
                self.assertEqual(os.listdir(box.cwd), [])
                self.assertEqual(os.listdir(box.tmp), [])

    def test_password_file_that_cannot_be_read_says_why(self):
        box = Sandbox(self)
        p = run(box, SMALL + ["--password-file", box.path("nonexistent")], timeout=10)
        self.assertExit(p, EXIT_USAGE)
        self.assertIn("cannot read the password file %s: No such file or directory"
                      % box.path("nonexistent"), p.stderr.decode())
        self.assertEqual(os.listdir(box.cwd), [])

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
        # Every value with its other spellings, the page names, --list's exit.
        for says in ("mono (bw, lineart)", "color (colour)", "adf (feeder)", "flatbed (glass)",
                     "jpeg (jpg)", "high1 (h1)", "preview-001.bmp", "mono pages are TIFF files",
                     "3  no scanner found (also for --list)"):
            self.assertIn(says, text)
        self.assertNotIn("medium", text)


def help_options(box):
    text = run(box, ["--help"], timeout=10).stdout.decode()
    return set(re.findall(r"^  (?:-\w, |    )(--[\w-]+)", text, re.M))


class DocumentationTest(ToolTest):
    def test_manual_page_lists_what_help_lists(self):
        box = Sandbox(self)
        with open(MANPAGE, encoding="utf-8") as f:
            man = f.read()
        self.assertTrue(man.startswith(".TH DOVADUVI\\-SCAN 1 "), man[:80])
        in_man = set(o.replace("\\-", "-") for o in re.findall(r"\\fB((?:\\-){2}[\w\\-]+)\\fR", man))
        options = help_options(box)
        self.assertGreater(len(options), 30)
        self.assertEqual(in_man, options)
        for section in (".SH OPTIONS", ".SH VALUES", ".SH FILES", ".SH EXIT STATUS"):
            self.assertIn(section, man)

    def test_manual_page_is_installed(self):
        box = Sandbox(self)
        prefix = os.path.join(box.root, "prefix")
        p = subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", prefix],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
        self.assertEqual(p.returncode, 0, p.stdout.decode())
        with open(os.path.join(prefix, "share", "man", "man1", "dovaduvi-scan.1"), "rb") as f:
            with open(MANPAGE, "rb") as built:
                self.assertEqual(f.read(), built.read())

    def test_readme_names_every_simulator_option(self):
        box = Sandbox(self)
        with open(README, encoding="utf-8") as f:
            text = f.read()
        section = text[text.index("## dovaduvi-scan"):text.index("## Building and installing")]
        for option in sorted(o for o in help_options(box) if o.startswith("--sim-")):
            self.assertIn("`" + option, section)
        for says in ("--mode mono", "preview-001", "`.tif`"):
            self.assertIn(says, section)
        # The options as scanimage names them, and the short ones given up.
        for option in ("-d DEV", "-L", "-A", "-l -t -x -y MM", "-p", "-o FILE",
                       "--batch[=PATTERN]", "--batch-start N", "--batch-increment N",
                       "--batch-count N", "--batch-prompt"):
            self.assertIn("`" + option + "`", section)
        self.assertIn("Short options follow scanimage where they clashed", section)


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
    def test_ctrl_c_in_the_middle_of_a_page_ends_the_job_at_once(self):
        # Page 2 is a 36 MB bitmap, about 9 s of data at the library's pace:
        # Ctrl-C once a tenth of it is here. The scanner is told, the tool
        # does not wait for the rest of the page, and what of it arrived is
        # no page; page 1, which was whole, is kept.
        box = Sandbox(self)
        debug = box.debug_output()
        w, h = 3000, 4000
        sent = []

        def respond(out, write):
            # The progress line, drawn again and again, calls here often.
            if sent or "page 1: scans/page-001.bmp" not in out:
                return
            # Page 2's file in the tool's work folder, where the library
            # writes it (page 1's has left it).
            got = [os.path.getsize(f) for f in glob.glob(os.path.join(box.tmp, "dvdscan-*", "*"))]
            if got and w * h * 3 // 10 <= max(got) < w * h * 3 // 2:
                write(b"\x03")
                sent.append(time.monotonic())

        code, out = run_pty(box, ["--simulate", "--sim-size", "%dx%d" % (w, h), "--source", "adf",
                                  "--sim-pages", "3"], respond)
        took = time.monotonic() - sent[0]
        self.assertEqual(code, EXIT_CANCELLED, out)
        # The rest of the page would take several seconds more.
        self.assertLess(took, 4, out)
        self.assertIn("Ctrl-C: cancelling the scan (Ctrl-C again stops at once)", out)
        self.assertIn("scan cancelled (Ctrl-C); 1 page kept in %s; the page under way is not kept"
                      % os.path.realpath(box.path("scans")), out)
        self.assertEqual(box.files(), ["page-001.bmp"])
        self.assertPage(box.path("scans", "page-001.bmp"), "color", 1, w, h)
        with open(debug, encoding="latin-1") as f:
            self.assertIn("CDoVadUviCom::CancelReq", f.read())
        self.assertClean(box)

    def test_ctrl_c_while_a_jam_waits_ends_the_job_at_once(self):
        # The jam would be cleared only after a minute: Ctrl-C does not wait
        # for that, nor asks whether to resume.
        box = Sandbox(self)
        debug = box.debug_output()
        sent = []

        def respond(out, write):
            if "Paper jam" in out and not sent:
                time.sleep(0.5)
                write(b"\x03")
                sent.append(time.monotonic())

        code, out = run_pty(box, SMALL + ["--source", "adf", "--sim-pages", "3", "--sim-jam-at", "2",
                                          "--sim-clear-after", "60000"], respond)
        took = time.monotonic() - sent[0]
        self.assertEqual(code, EXIT_CANCELLED, out)
        self.assertLess(took, 10, out)
        self.assertIn("scan cancelled (Ctrl-C); 1 page kept", out)
        self.assertNotIn("Resume the scan?", out)
        self.assertEqual(out.lower().count("cancelling"), 1, out)
        self.assertEqual(box.files(), ["page-001.bmp"])
        with open(debug, encoding="latin-1") as f:
            trace = f.read()
        # The scanner was told, and the connection ended as it should.
        self.assertIn("CDoVadUviCom::CancelReq", trace)
        self.assertIn("CDoVadUviCom::DisconnectReq", trace)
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
        # No page, so no output folder either.
        self.assertEqual(os.listdir(box.cwd), [])
        self.assertClean(box)


class ConnectCancelTest(ToolTest):
    """Ctrl-C while DoVadUviConnect waits (up to 25 s) for a scanner that
    does not answer."""

    def ctrl_c_while_connecting(self, presses):
        box = Sandbox(self)
        times = []

        def respond(out, write):
            if "connecting to the scanner" in out and not times:
                time.sleep(0.5)  # well inside the connection wait
                for i in range(presses):
                    if i:
                        # Soon after the first: a disconnect during the
                        # connection attempt may end it within tens of ms.
                        time.sleep(0.01)
                    write(b"\x03")
                times.append(time.monotonic())

        code, out = run_pty(box, SMALL + ["--sim-no-answer"], respond, timeout=40)
        took = time.monotonic() - times[0]
        self.assertEqual(code, EXIT_CANCELLED, out)
        self.assertLess(took, 1.5, out)
        self.assertIn("Ctrl-C: cancelling the connection (Ctrl-C again stops at once)", out)
        self.assertIn("cancelled while connecting to the scanner", out)
        self.assertNotIn("timed out", out)
        self.assertEqual(os.listdir(box.cwd), [])
        self.assertEqual(box.work_folders(), [])
        return out

    def test_ctrl_c_ends_the_connection_attempt(self):
        self.ctrl_c_while_connecting(1)

    def test_second_ctrl_c_stops_at_once(self):
        out = self.ctrl_c_while_connecting(2)
        self.assertIn("(stopped at once)", out)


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
        # What the scanner is, from its device path, and the path itself.
        self.assertRegex(p.stdout.decode(),
                         r"^scanner 1: USB device 5a5a:0d0d, serial sim0001 \(the built-in "
                         r"simulator\), the one a scan uses\n    \\\\\?\\usb#vid_5a5a\S*\n$")
        p = run(box, ["--simulate", "--info"], timeout=30)
        self.assertExit(p, EXIT_OK)
        out = p.stdout.decode()
        # The simulator's machine information, with units: T=ON, E=300X300,
        # G=600X600, M=64, C=210,297, F=0,0,210,297.
        self.assertRegex(out, r"both sides \(Dp\): +yes\n")
        self.assertRegex(out, r"JPEG resolution: +up to 300 dpi\n")
        self.assertRegex(out, r"RGB resolution: +up to 600 dpi\n")
        self.assertRegex(out, r"extended memory: +64 MB\n")
        self.assertRegex(out, r"custom size: +210 x 297 mm\n")
        self.assertRegex(out, r"scan area: +0,0,210,297 mm \(left, top, right, bottom\)\n")
        self.assertEqual(os.listdir(box.cwd), [])
        self.assertEqual(box.work_folders(), [])


# ---------------------------------------------------------------- the scanner's limits


class MachineLimitTest(ToolTest):
    # Settings beyond the machine information (the simulator reports JPEG up
    # to 300 dpi, RGB up to 600 dpi, the scan area 0,0,210,297): refused after
    # connecting, before any scan request, with what the scanner allows.
    REFUSED = [
        (["--format", "jpeg", "-r", "600"], "the scanner takes JPEG data at up to 300 dpi"),
        (["--compression", "low1", "-r", "400"], "choose --resolution 300 or less"),
        (["--area", "0,0,300,400"], "the scanner's scan area is 0,0,210,297"),
        (["--area", "10,10,200,298"], "choose an area inside it"),
    ]
    TAKEN = [
        ["--format", "jpeg", "-r", "300"],
        ["--preview", "--format", "jpeg", "-r", "600"],  # a preview scans at 200 dpi
        ["--area", "0,0,210,297"],
    ]

    def test_settings_beyond_the_machine_information(self):
        def one(args):
            box = Sandbox(self)
            debug = box.debug_output()
            return box, debug, run(box, SMALL + ["--source", "flatbed"] + args)

        cases = [a for a, _ in self.REFUSED] + self.TAKEN
        with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
            results = list(pool.map(one, cases))
        for (args, says), (box, debug, p) in zip(self.REFUSED, results):
            with self.subTest(args=" ".join(args)):
                self.assertExit(p, EXIT_USAGE)
                err = p.stderr.decode()
                self.assertIn(says, err)
                self.assertEqual(err.count("\n"), 1, err)
                self.assertEqual(scan_requests(debug), [])
                self.assertEqual(os.listdir(box.cwd), [])
                self.assertClean(box)
        for args, (box, debug, p) in zip(self.TAKEN, results[len(self.REFUSED):]):
            with self.subTest(args=" ".join(args)):
                self.assertExit(p, EXIT_OK)
                self.assertEqual(len(box.files()), 1)


# ---------------------------------------------------------------- the story a run tells


STORY = [
    r"connecting to the scanner",
    r"connected to the simulator",
    r"starting the scan",
    r"page 1: scanning",
    r"page 1: scans/page-001\.bmp \(11\.6 kB\)",
    r"page 2: scanning",
    r"page 2: scans/page-002\.bmp \(11\.6 kB\)",
    r"page 3: scanning",
    r"page 3: scans/page-003\.bmp \(11\.6 kB\)",
    r"3 pages, 34\.7 kB \(34722 bytes\) in [0-9.]+ s, saved in /\S+/scans",
]


class ProgressTest(ToolTest):
    def test_one_story_without_a_terminal(self):
        # The same lines in every run: no page after the last, no passing
        # state ("finishing", "waiting") that comes in some runs only.
        def one(_):
            box = Sandbox(self)
            return box, run(box, SMALL + ["--source", "adf", "--sim-pages", "3"])

        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            results = list(pool.map(one, range(4)))
        for box, p in results:
            self.assertExit(p, EXIT_OK)
            lines = p.stdout.decode().splitlines()
            self.assertEqual(len(lines), len(STORY), lines)
            for line, pattern in zip(lines, STORY):
                self.assertRegex(line, "^" + pattern + "$")

    def test_pages_in_order_on_a_terminal(self):
        box = Sandbox(self)
        code, out = run_pty(box, SMALL + ["--source", "adf", "--sim-pages", "3",
                                          "--sim-scan-time", "1"])
        self.assertEqual(code, EXIT_OK, out)
        # Each page is said to be scanning only once the one before it is
        # stored, and never a page the scanner does not have.
        for n in (2, 3):
            self.assertGreater(out.index("page %d: scanning" % n),
                               out.index("page %d: scans/page-%03d.bmp" % (n - 1, n - 1)), out)
        self.assertNotIn("page 4", out)
        self.assertIn("waiting for the scanner", out)

    def test_sigterm_cancels_without_a_word_of_ctrl_c(self):
        box = Sandbox(self)
        proc = subprocess.Popen([SCAN] + SMALL + ["--source", "adf", "--sim-pages", "3",
                                                  "--sim-scan-time", "2"],
                                cwd=box.cwd, env=box.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out = b""
        while b"page 1: scans/" not in out:
            line = proc.stdout.readline()
            self.assertTrue(line, out)
            out += line
        proc.send_signal(signal.SIGTERM)
        rest, err = proc.communicate(timeout=90)
        out = (out + rest).decode()
        self.assertEqual(proc.returncode, EXIT_CANCELLED, out + err.decode())
        self.assertIn("SIGTERM: cancelling the scan\n", out)
        self.assertEqual(out.lower().count("cancelling"), 1, out)
        self.assertNotIn("Ctrl-C", out + err.decode())
        self.assertIn("scan cancelled (SIGTERM); 1 page kept", err.decode())
        self.assertClean(box)


# ---------------------------------------------------------------- scanimage's options


SIM_LINE = "device `sim' is a dovaduvi simulator virtual device\n"


class DeviceOptionTest(ToolTest):
    def test_list_devices_by_the_names_d_takes(self):
        # (arguments, exit, stdout, said on stderr)
        cases = [
            # No USB scanner here: the simulator is always a device.
            (["-L"], EXIT_OK, SIM_LINE, "no USB scanner found; -d sim scans from the built-in"),
            (["-d", "sim", "-L"], EXIT_OK, SIM_LINE, ""),
            (["--simulate", "--list-devices"], EXIT_OK, SIM_LINE, ""),
            (["--simulate", "--sim-no-device", "-L"], EXIT_NO_SCANNER, "", "no scanner found"),
        ]
        for args, code, out, err in cases:
            with self.subTest(args=" ".join(args)):
                box = Sandbox(self)
                p = run(box, args, timeout=20)
                self.assertExit(p, code)
                self.assertEqual(p.stdout.decode(), out)
                if err:
                    self.assertIn(err, p.stderr.decode())
                else:
                    self.assertEqual(p.stderr, b"")
                self.assertEqual(os.listdir(box.cwd), [])

    def test_device_chooses_the_scanner(self):
        # (arguments, exit, pages, said on stderr)
        cases = [
            (["-d", "sim"], EXIT_OK, 1, None),
            (["--device-name=sim"], EXIT_OK, 1, None),
            (["-d", "usb:9-9"], EXIT_NO_SCANNER, 0,
             "no device usb:9-9 is attached (-L lists the devices)"),
        ]
        for args, code, pages, err in cases:
            with self.subTest(args=" ".join(args)):
                box = Sandbox(self)
                p = run(box, ["--sim-size", "%dx%d" % (W, H), "--sim-pattern", "classic",
                              "--source", "flatbed"] + args)
                self.assertExit(p, code)
                self.assertEqual(len(box.files()), pages)
                if pages:
                    self.assertPage(box.path("scans", "page-001.bmp"), "color", 1)
                if err:
                    self.assertIn(err, p.stderr.decode())
                self.assertClean(box)

    def test_all_options_from_the_machine_information(self):
        box = Sandbox(self)
        p = run(box, ["-d", "sim", "-A", "--format", "jpeg", "-l", "10", "-x", "50"], timeout=30)
        self.assertExit(p, EXIT_OK)
        out = p.stdout.decode()
        # The simulator reports both sides, JPEG up to 300 dpi, RGB up to 600,
        # a custom size and the scan area 0,0,210,297; the command line's
        # values are in brackets.
        self.assertIn("All options specific to device `sim':\n", out)
        for line in ("--resolution 90|200|300dpi [200]", "--duplex[=long|short] [no]",
                     "-l 0..210mm [10]", "-t 0..297mm [0]", "-x 1..210mm [50]",
                     "-y 1..297mm [297]", "--format pdf|png|tiff|pnm|bmp|jpeg|raw [jpeg]", "--transfer bitmap|jpeg|tiff|rgb [jpeg]"):
            self.assertIn("\n    " + line + "\n", out)
        self.assertIn("The scanner's custom size is 210 x 297 mm.", out)
        self.assertEqual(p.stderr, b"")
        self.assertEqual(os.listdir(box.cwd), [])
        self.assertEqual(box.work_folders(), [])


class GeometryTest(ToolTest):
    # -l -t -x -y in millimetres at 90 dpi on A4 (210 x 297 mm): the page
    # the scanner sends, and the area of its scan request.
    CASES = [
        (["-l", "10", "-t", "20", "-x", "100", "-y", "50"], (354, 177), "10,20,110,70"),
        (["-x", "50"], (177, 1052), "0,0,50,297"),
        (["-l", "200", "-t", "287"], (35, 35), "200,287,210,297"),
        (["--paper", "letter", "-x", "200", "-y", "25.4"], (708, 88), "0,0,200,25"),
        # The unit as -A shows it.
        (["-l", "5mm", "-t", "0mm", "-x", "12.5mm", "--height=20MM"], (46, 70), "5,0,18,20"),
    ]

    def test_millimetres_give_the_page_size(self):
        def one(case):
            box = Sandbox(self)
            debug = box.debug_output()
            return box, debug, run(box, ["-d", "sim", "--source", "flatbed", "-r", "90"] + case[0])

        with concurrent.futures.ThreadPoolExecutor(len(self.CASES)) as pool:
            results = list(pool.map(one, self.CASES))
        for (args, size, area), (box, debug, p) in zip(self.CASES, results):
            with self.subTest(args=" ".join(args)):
                self.assertExit(p, EXIT_OK)
                im = open_image(box.path("scans", "page-001.bmp"))
                self.assertEqual(im.size, size)
                lines = scan_requests(debug)[0]
                self.assertIn("E=ON", lines)
                self.assertIn("A=" + area, lines)

    def test_area_beyond_the_scanner_is_refused_after_connecting(self):
        # The automatic size is the scanner's scan area, known once it told.
        box = Sandbox(self)
        debug = box.debug_output()
        p = run(box, ["-d", "sim", "--paper", "auto", "-t", "10", "-y", "290"], timeout=30)
        self.assertExit(p, EXIT_USAGE)
        self.assertIn("-y 290: from -t 10 the area would end at 300 mm, beyond the length of the "
                      "scanner's scan area (210 x 297 mm, --paper auto); choose -y 287 or less",
                      p.stderr.decode())
        self.assertEqual(scan_requests(debug), [])
        self.assertClean(box)


class BatchNamingTest(ToolTest):
    # (options, the files of a three-sheet feeder run, in page order)
    CASES = [
        (["--batch"], ["out1.bmp", "out2.bmp", "out3.bmp"]),
        (["-b", "--batch-start", "0"], ["out0.bmp", "out1.bmp", "out2.bmp"]),
        (["--batch=scan-%d.png", "--batch-start", "7", "--batch-increment", "3"],
         ["scan-7.png", "scan-10.png", "scan-13.png"]),
        (["--batch=folder/p%03d.png", "--batch-double"],
         ["folder/p001.png", "folder/p003.png", "folder/p005.png"]),
        # --batch-start alone implies --batch, as in scanimage.
        (["--batch-start", "5", "--format", "png"], ["out5.png", "out6.png", "out7.png"]),
        (["--batch=100%%-%d.bmp"], ["100%-1.bmp", "100%-2.bmp", "100%-3.bmp"]),
    ]

    def test_pattern_names_each_page(self):
        def one(case):
            box = Sandbox(self)
            return box, run(box, SMALL + ["--source", "adf", "--sim-pages", "3"] + case[0])

        with concurrent.futures.ThreadPoolExecutor(len(self.CASES)) as pool:
            results = list(pool.map(one, self.CASES))
        for (args, names), (box, p) in zip(self.CASES, results):
            with self.subTest(args=" ".join(args)):
                self.assertExit(p, EXIT_OK)
                found = sorted(os.path.relpath(os.path.join(d, f), box.cwd)
                               for d, _, fs in os.walk(box.cwd) for f in fs)
                self.assertEqual(found, sorted(names))
                for n, name in enumerate(names, 1):
                    im = open_image(box.path(name))
                    self.assertEqual(im.convert("RGB").tobytes(),
                                     bgr_to_rgb(pattern_pixels("color", n, W, H)), name)
                    self.assertIn("page %d: %s" % (n, name), p.stdout.decode())
                self.assertEqual(box.work_folders(), [])

    def test_output_file_takes_the_format_of_its_name(self):
        # (options, the file, what its first bytes are)
        cases = [
            (["-o", "all.pdf"], "all.pdf", b"%PDF-"),
            (["--output-file=page.PNG", "--source", "flatbed"], "page.PNG", b"\x89PNG"),
            (["-o", "scan.tif", "--multi"], "scan.tif", b"II*\x00"),
            (["-o", "scan.pgm", "--source", "flatbed", "--mode", "gray"], "scan.pgm", b"P5\n"),
            (["-o", "scan.out", "--format", "pdf"], "scan.out", b"%PDF-"),
        ]
        def one(case):
            box = Sandbox(self)
            return box, run(box, SMALL + ["--source", "adf", "--sim-pages", "2"] + case[0])

        with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
            results = list(pool.map(one, cases))
        for (args, name, head), (box, p) in zip(cases, results):
            with self.subTest(args=" ".join(args)):
                self.assertExit(p, EXIT_OK)
                self.assertEqual(os.listdir(box.cwd), [name])
                with open(box.path(name), "rb") as f:
                    self.assertEqual(f.read(len(head)), head)

    def test_existing_file_is_replaced_only_when_told_to(self):
        box = Sandbox(self)
        p = run(box, SMALL + ["--source", "flatbed", "-o", "one.tif"])
        self.assertExit(p, EXIT_OK)
        with open(box.path("one.tif"), "rb") as f:
            one = f.read()
        feeder = SMALL + ["--source", "adf", "--sim-pages", "3", "-o", "one.tif", "--multi"]
        # Refused before connecting, with what to do instead.
        debug = box.debug_output()
        p = run(box, feeder)
        self.assertExit(p, EXIT_FAILED)
        self.assertEqual(p.stderr.decode(), "dovaduvi-scan: the output file one.tif exists "
                         "already: --overwrite replaces it, or choose another name\n")
        self.assertEqual(p.stdout, b"")
        self.assertFalse(os.path.exists(debug))
        with open(box.path("one.tif"), "rb") as f:
            self.assertEqual(f.read(), one)
        p = run(box, feeder + ["--overwrite"])
        self.assertExit(p, EXIT_OK)
        self.assertEqual(open_image(box.path("one.tif")).n_frames, 3)
        self.assertEqual(os.listdir(box.cwd), ["one.tif"])

    def test_missing_folders_are_refused_before_connecting(self):
        # Only the last folder of a path is made (as ./scans is): a path that
        # misses more is taken for a mistake.
        box = Sandbox(self)
        debug = box.debug_output()
        missing = box.path("missing")
        for args in (["-o", os.path.join(missing, "dir", "x.pdf")],
                     ["--output", os.path.join(missing, "dir")],
                     ["--batch=" + os.path.join(missing, "dir", "p%d.png")]):
            with self.subTest(args=" ".join(args)):
                p = run(box, SMALL + args, timeout=20)
                self.assertExit(p, EXIT_FAILED)
                self.assertEqual(p.stderr.decode(),
                                 "dovaduvi-scan: the output folder %s cannot be made: %s does not "
                                 "exist either; name a folder that exists, or a new one inside a "
                                 "folder that exists\n" % (os.path.join(missing, "dir"), missing))
                self.assertEqual(p.stdout, b"")
                self.assertEqual(os.listdir(box.cwd), [])
                self.assertFalse(os.path.exists(debug))
                self.assertEqual(box.work_folders(), [])

    def test_output_file_dash_is_pnm_on_standard_output(self):
        box = Sandbox(self)
        p = run(box, SMALL + ["--source", "flatbed", "-o", "-"])
        self.assertEqual(p.returncode, EXIT_OK, p.stderr.decode())
        self.assertTrue(p.stdout.startswith(b"P6\n%d %d\n255\n" % (W, H)), p.stdout[:20])
        self.assertEqual(p.stdout[-W * H * 3:], bgr_to_rgb(pattern_pixels("color", 1, W, H)))
        self.assertEqual(os.listdir(box.cwd), [])


class BatchTest(ToolTest):
    def test_batch_count_ends_the_job_and_leaves_the_scanner_ready(self):
        box = Sandbox(self)
        debug = box.debug_output()
        # A second for each sheet, as a scanner takes: the end of the job
        # meets the sheets still in the feeder.
        p = run(box, SMALL + ["--source", "adf", "--sim-pages", "5", "--batch-count", "2",
                              "--sim-scan-time", "1"])
        self.assertExit(p, EXIT_OK)
        self.assertEqual(box.files(), ["page-001.bmp", "page-002.bmp"])
        for n in (1, 2):
            self.assertPage(box.path("scans", "page-%03d.bmp" % n), "color", n)
        out = p.stdout.decode()
        self.assertNotIn("page 3", out)
        self.assertNotIn("cancel", out.lower())
        self.assertEqual(p.stderr, b"")
        with open(debug, encoding="latin-1") as f:
            trace = f.read()
        # The job was ended on the scanner, not fed through to its end.
        self.assertIn("CDoVadUviCom::CancelReq", trace)
        self.assertLessEqual(trace.count("CDoVadUviCom::PageDataOK"), 3)
        self.assertClean(box)

    def test_file_of_one_page_takes_the_first_sheet(self):
        # scanimage's -o: a file that holds one page in its format takes the
        # first of the feeder's three sheets, and the job ends there as with
        # --batch-count 1; the run has done what was asked.
        # (options, the file or None for standard output, its mode)
        cases = [
            (["-o", "grey.png", "--mode", "gray"], "grey.png", "gray"),
            (["-o", "all.tif"], "all.tif", "color"),
            (["-o", "-", "--mode", "gray"], None, "gray"),
        ]

        def one(case):
            box = Sandbox(self)
            debug = box.debug_output()
            # A second for each sheet, as a scanner takes: the end of the job
            # meets the sheets still in the feeder.
            return box, debug, run(box, SMALL + ["--source", "adf", "--sim-pages", "3",
                                                 "--sim-scan-time", "1"] + case[0])

        with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
            results = list(pool.map(one, cases))
        for (args, name, mode), (box, debug, p) in zip(cases, results):
            with self.subTest(args=" ".join(args)):
                # Standard output may hold the image: what the tool says is on stderr.
                self.assertEqual(p.returncode, EXIT_OK, p.stderr.decode())
                self.assertNotIn("dovaduvi-scan:", p.stderr.decode())
                if name is None:
                    self.assertEqual(p.stdout, b"P5\n%d %d\n255\n" % (W, H)
                                     + pattern_pixels("gray", 1, W, H))
                    self.assertEqual(os.listdir(box.cwd), [])
                else:
                    self.assertEqual(os.listdir(box.cwd), [name])
                    im = open_image(box.path(name))
                    self.assertEqual(getattr(im, "n_frames", 1), 1)
                    want = pattern_pixels(mode, 1, W, H)
                    self.assertEqual(im.tobytes(), bgr_to_rgb(want) if mode == "color" else want)
                    self.assertNotIn("page 2", p.stdout.decode())
                with open(debug, encoding="latin-1") as f:
                    trace = f.read()
                # The job was ended on the scanner after the first sheet: at
                # most the sheet already under way followed (and was dropped).
                self.assertIn("CDoVadUviCom::CancelReq", trace)
                self.assertLessEqual(trace.count("CDoVadUviCom::PageDataOK"), 2)
                self.assertEqual(box.work_folders(), [])

    def test_prompt_scans_one_sheet_per_enter(self):
        # From a feeder of five sheets, each Enter is a job of its own that
        # ends after its sheet; the next job then works. Ctrl-D ends.
        box = Sandbox(self)
        debug = box.debug_output()
        answered = []

        def respond(out, write):
            n = out.count("Press Ctrl + D to terminate.")
            if n > len(answered):
                answered.append(n)
                write(b"\n" if n <= 3 else b"\x04")

        code, out = run_pty(box, SMALL + ["--source", "adf", "--sim-pages", "5", "--batch-prompt"],
                            respond)
        self.assertEqual(code, EXIT_OK, out)
        self.assertIn("Place document no. 4 on the scanner.", out)
        self.assertNotIn("Place document no. 5", out)
        self.assertEqual(box.files(), ["page-%03d.bmp" % n for n in (1, 2, 3)])
        for n in (1, 2, 3):
            # Each job begins with the feeder's first sheet.
            self.assertPage(box.path("scans", "page-%03d.bmp" % n), "color", 1)
        self.assertEqual(len(scan_requests(debug)), 3)
        with open(debug, encoding="latin-1") as f:
            trace = f.read()
        # Every job was ended after its sheet, and the next one still came.
        self.assertEqual(trace.count("CDoVadUviCom::CancelReq"), 3, trace)
        self.assertClean(box)

    def test_prompt_stops_at_the_batch_count(self):
        # Three answers ready, a count of two from the flatbed: two jobs.
        box = Sandbox(self)
        p = subprocess.run([SCAN] + SMALL + ["--source", "flatbed", "--batch-prompt",
                                             "--batch-count", "2"],
                           cwd=box.cwd, env=box.env, input=b"\n\n\n", stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=90)
        self.assertExit(p, EXIT_OK)
        err = p.stderr.decode()
        self.assertIn("Place document no. 2 on the scanner.\nPress <RETURN> to continue.\n"
                      "Press Ctrl + D to terminate.\n", err)
        self.assertNotIn("document no. 3", err)
        self.assertEqual(box.files(), ["page-001.bmp", "page-002.bmp"])
        self.assertClean(box)


class PercentTest(ToolTest):
    def test_progress_in_percent_on_stderr(self):
        box = Sandbox(self)
        p = run(box, ["-d", "sim", "--source", "adf", "--sim-pages", "2", "-r", "90", "-x", "60",
                      "-y", "80", "-p"])
        self.assertExit(p, EXIT_OK)
        lines = p.stderr.decode().splitlines()
        values = []
        for line in lines:
            m = re.match(r"^Progress: (\d{1,3}\.\d)%$", line)
            self.assertTrue(m, line)
            values.append(float(m.group(1)))
        # Each page climbs to 100%, which it reaches once it is stored.
        self.assertEqual(values[-1], 100.0, values)
        self.assertEqual(values.count(100.0), 2, values)
        for page in " ".join(map(str, values)).split("100.0"):
            climb = [float(v) for v in page.split()]
            self.assertEqual(climb, sorted(climb), values)
        self.assertNotIn("Progress", p.stdout.decode())

    def test_progress_in_place_on_a_terminal(self):
        box = Sandbox(self)
        code, out = run_pty(box, SMALL + ["--source", "flatbed", "-p"])
        self.assertEqual(code, EXIT_OK, out)
        self.assertIn("\rProgress: 100.0%\033[K", out)
        self.assertIn("page 1: scans/page-001.bmp", out)
        # The page line is not glued to the percentage.
        self.assertNotIn("%page", out)


# ---------------------------------------------------------------- runner


# ---------------------------------------------------------------- capture and replay


class CaptureReplayTest(ToolTest):
    def test_a_captured_run_replays_to_the_same_pages(self):
        box = Sandbox(self)
        capture = box.path("link.pcapng")
        p = run(box, SMALL + ["--source", "adf", "--sim-pages", "2", "--capture", capture])
        self.assertExit(p, EXIT_OK)
        with open(capture, "rb") as f:
            self.assertEqual(f.read(4), b"\x0a\x0d\x0d\x0a")
        # No simulator now: the capture answers.
        p = run(box, ["--source", "adf", "--replay", capture, "--output", "again"])
        self.assertExit(p, EXIT_OK)
        self.assertEqual(box.files(), ["page-001.bmp", "page-002.bmp"])
        self.assertEqual(box.files("again"), box.files())
        for name in box.files():
            with open(box.path("scans", name), "rb") as a, open(box.path("again", name), "rb") as b:
                self.assertTrue(a.read() == b.read(), name)
        self.assertEqual(p.stderr, b"")

    def test_a_request_that_differs_from_the_capture_is_named(self):
        box = Sandbox(self)
        capture = box.path("link.pcapng")
        self.assertExit(run(box, SMALL + ["--source", "flatbed", "--capture", capture]), EXIT_OK)
        # Another resolution: the scan request differs at its X line.
        p = run(box, ["--source", "flatbed", "-r", "300", "--replay", capture])
        self.assertNotEqual(p.returncode, EXIT_OK)
        err = p.stderr.decode()
        self.assertRegex(err, r"does not match the capture at packets \d+-\d+")
        self.assertIn("library: CDoVadUviCom::ScanReq, write", err)
        self.assertIn("capture: CDoVadUviCom::ScanReq, write", err)

    def test_a_capture_that_cannot_be_read_is_told(self):
        box = Sandbox(self)
        p = run(box, ["--replay", box.path("missing.pcapng")])
        self.assertNotEqual(p.returncode, EXIT_OK)
        self.assertIn("--replay %s: cannot open" % box.path("missing.pcapng"), p.stderr.decode())


if __name__ == "__main__":
    sys.exit(tool_support.main(sys.modules[__name__], sys.argv))

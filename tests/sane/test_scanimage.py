#!/usr/bin/python3
"""Debian's scanimage against the dovaduvi backend and its simulated scanner.

Each run has a sandbox of its own: SANE_CONFIG_DIR holds only dll.d/dovaduvi
and dovaduvi.conf (never /etc/sane.d), LD_LIBRARY_PATH names the folder of
the test build of the backend, TMPDIR a folder that must be empty again when
scanimage has ended. Pages are decoded with Pillow, a decoder independent of
the backend, and held against the simulator's own pattern (the sim-pattern
helper prints it).

  test_scanimage.py --list          the test ids, one a line (CTest registers each)
  test_scanimage.py ID [ID ...]     run those tests

Environment: DVD_SANE_LIBDIR (the backend's folder), DVD_SIM_PATTERN (the
helper), DVD_SANE_CLOCK_SCALE (the test clock speed-up of the library).
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from test_processing import ruler_angle  # noqa: E402
from test_sim_pages import read_code  # noqa: E402

LIBDIR = os.environ.get("DVD_SANE_LIBDIR", "")
PATTERN = os.environ.get("DVD_SIM_PATTERN", "")
MONO_PATTERN = os.environ.get("DVD_MONO_PATTERN", "")
SCALE = os.environ.get("DVD_SANE_CLOCK_SCALE", "20")
SCANIMAGE = shutil.which("scanimage") or "/usr/bin/scanimage"

W, H = 96, 40
SANE_STATUS_CANCELLED, SANE_STATUS_JAMMED = 2, 6


class Sandbox:
    def __init__(self, test, conf):
        self.root = tempfile.mkdtemp(prefix="dvd-scanimage-")
        test.addCleanup(shutil.rmtree, self.root, True)
        self.conf = os.path.join(self.root, "conf")
        self.tmp = os.path.join(self.root, "tmp")
        self.out = os.path.join(self.root, "out")
        for d in (self.conf, os.path.join(self.conf, "dll.d"), self.tmp, self.out):
            os.mkdir(d)
        with open(os.path.join(self.conf, "dll.d", "dovaduvi"), "w") as f:
            f.write("dovaduvi\n")
        with open(os.path.join(self.conf, "dovaduvi.conf"), "w") as f:
            f.write("usb off\nsimulate\nsim-pattern classic\nsim-size %dx%d\n%s" % (W, H, conf))
        self.env = dict(os.environ)
        self.env.update({"SANE_CONFIG_DIR": self.conf, "LD_LIBRARY_PATH": LIBDIR,
                         "TMPDIR": self.tmp, "DOVADUVI_TEST_CLOCK_SCALE": SCALE})
        for k in ("SANE_DEBUG_DLL", "SANE_DEBUG_DOVADUVI", "SANE_NET_HOSTS"):
            self.env.pop(k, None)

    def path(self, name):
        return os.path.join(self.out, name)

    def files(self):
        return sorted(os.listdir(self.out))

    def run(self, args, timeout=60):
        return subprocess.run([SCANIMAGE] + args, cwd=self.out, env=self.env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=timeout)

    def popen(self, args):
        return subprocess.Popen([SCANIMAGE] + args, cwd=self.out, env=self.env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)


def pattern(mode, n, w=W, h=H):
    """The simulator's page n as Pillow gives it: RGB, grey or 1-bit rows
    (Pillow's 1 bits are white)."""
    if mode == "Lineart":
        data = subprocess.run([MONO_PATTERN, str(n), str(w), str(h)], check=True,
                              stdout=subprocess.PIPE).stdout
        return bytes(b ^ 0xFF for b in data)
    data = subprocess.run([PATTERN, "color" if mode == "Color" else "gray", str(n), str(w), str(h),
                           "--sim-pattern", "classic"], check=True, stdout=subprocess.PIPE).stdout
    if mode != "Color":
        return data
    out = bytearray(len(data))
    out[0::3], out[1::3], out[2::3] = data[2::3], data[1::3], data[0::3]
    return bytes(out)


def decode(path):
    from PIL import Image  # python3-pil: an independent decoder
    im = Image.open(path)
    im.load()
    return im


class ScanimageTest(unittest.TestCase):
    def assertRun(self, proc, code=0):
        self.assertEqual(proc.returncode, code, "stdout:\n%s\nstderr:\n%s" % (
            proc.stdout[:2000].decode("utf-8", "replace"), proc.stderr.decode("utf-8", "replace")))

    def assertPage(self, path, mode, n, fmt, w=W, h=H):
        im = decode(path)
        self.assertEqual((im.format, im.size), (fmt, (w, h)), path)
        self.assertEqual(im.mode, {"Color": "RGB", "Gray": "L", "Lineart": "1"}[mode], path)
        self.assertTrue(im.tobytes() == pattern(mode, n, w, h), "%s does not show page %d" % (path, n))

    def assertClean(self, box):
        self.assertEqual(os.listdir(box.tmp), [], "the backend left files in TMPDIR")

    def test_list_shows_the_simulated_scanner(self):
        box = Sandbox(self, "")
        p = box.run(["-L"])
        self.assertRun(p)
        self.assertRegex(p.stdout.decode(),
                         r"device `dovaduvi:sim' is a dovaduvi simulated scanner, duplex, up to "
                         r"600 dpi multi-function peripheral")
        self.assertClean(box)

    def test_all_options_with_their_constraints(self):
        box = Sandbox(self, "")
        p = box.run(["-d", "dovaduvi:sim", "-A"])
        self.assertRun(p)
        out = p.stdout.decode()
        for line in ("--mode Color|Gray|Lineart [Color]",
                     "--resolution 90|200|300|400|600dpi [200]",
                     "--source Auto|Flatbed|ADF|ADF Duplex [Auto]",
                     "--preview[=(yes|no)] [no]",
                     "-l 0..210mm [0]", "-t 0..297mm [0]", "-x 0..210mm [210]", "-y 0..297mm [297]",
                     "--brightness -3..3 (in steps of 1) [0]",
                     "--duplex-edge Long edge|Short edge [inactive]",
                     "--compression None|Lowest|Low|High|Highest [None] [advanced]"):
            self.assertIn(line, out)
        self.assertRegex(out, r"Advanced:\n\s+--paper-size A4\|Letter\|.*\[A4\] \[advanced\]")
        self.assertClean(box)

    def test_colour_grey_and_lineart_pages_decode_pixel_exact(self):
        box = Sandbox(self, "")
        for mode in ("Color", "Gray", "Lineart"):
            for fmt, ext in (("png", "PNG"), ("tiff", "TIFF")):
                with self.subTest(mode=mode, format=fmt):
                    name = "%s.%s" % (mode.lower(), fmt)
                    p = box.run(["-d", "dovaduvi:sim", "--source", "Flatbed", "--mode", mode,
                                 "--format=" + fmt, "-o", name])
                    self.assertRun(p)
                    self.assertPage(box.path(name), mode, 1, ext)
        self.assertClean(box)

    def test_a_paper_sized_page_at_the_resolution(self):
        # No page size of its own: A6 at 90 dpi, exactly as promised.
        box = Sandbox(self, "")
        with open(os.path.join(box.conf, "dovaduvi.conf"), "w") as f:
            f.write("usb off\nsimulate\nsim-pattern classic\n")
        p = box.run(["-d", "dovaduvi:sim", "--source", "Flatbed", "--paper-size", "A6",
                     "--resolution", "90", "--format=png", "-o", "a6.png"])
        self.assertRun(p)
        self.assertPage(box.path("a6.png"), "Color", 1, "PNG", 1050 * 90 // 254, 1480 * 90 // 254)
        self.assertClean(box)

    def test_numbers_outside_their_range_are_taken_as_the_nearest_allowed(self):
        # scanimage's way of asking for the whole area: -x 999 -y 999; and a
        # resolution the scanner does not take: the nearest one it takes.
        box = Sandbox(self, "")
        with open(os.path.join(box.conf, "dovaduvi.conf"), "w") as f:
            f.write("usb off\nsimulate\nsim-pattern classic\n")
        p = box.run(["-d", "dovaduvi:sim", "--source", "Flatbed", "--paper-size", "A6",
                     "-l", "10", "-t", "20", "-x", "999", "-y", "999", "--resolution", "100",
                     "--brightness", "9", "--format=png", "-o", "near.png"])
        self.assertRun(p)
        # 10..105 by 20..148 mm of the A6 sheet at 90 dpi.
        self.assertPage(box.path("near.png"), "Color", 1, "PNG", 950 * 90 // 254, 1280 * 90 // 254)
        self.assertClean(box)

    def test_feeder_batch_gives_three_files_then_the_end_of_the_documents(self):
        box = Sandbox(self, "sim-pages 3\n")
        p = box.run(["-d", "dovaduvi:sim", "--source", "ADF", "--batch=page-%d.png",
                     "--format=png"])
        self.assertRun(p)
        self.assertEqual(box.files(), ["page-1.png", "page-2.png", "page-3.png"])
        for n in (1, 2, 3):
            self.assertPage(box.path("page-%d.png" % n), "Color", n, "PNG")
        err = p.stderr.decode()
        self.assertIn("Document feeder out of documents", err)
        self.assertIn("Batch terminated, 3 pages scanned", err)
        self.assertClean(box)

    def test_a_bad_option_value_is_refused(self):
        box = Sandbox(self, "")
        for args, option in ((["--mode", "Infrared"], "--mode"),
                             (["--source", "Drawer"], "--source"),
                             (["--paper-size", "A3"], "--paper-size")):
            with self.subTest(args=args):
                p = box.run(["-d", "dovaduvi:sim"] + args + ["--format=png", "-o", "bad.png"])
                self.assertNotEqual(p.returncode, 0)
                self.assertIn("setting of option %s failed (Invalid argument)" % option,
                              p.stderr.decode())
        self.assertClean(box)

    def test_a_jam_is_reported_as_a_jam(self):
        box = Sandbox(self, "sim-pages 3\nsim-jam-at 2\n")
        p = box.run(["-d", "dovaduvi:sim", "--source", "ADF", "--batch=page-%d.png",
                     "--format=png"])
        self.assertRun(p, SANE_STATUS_JAMMED)
        self.assertIn("sane_start: Document feeder jammed", p.stderr.decode())
        self.assertEqual(box.files(), ["page-1.png"])
        self.assertPage(box.path("page-1.png"), "Color", 1, "PNG")
        self.assertClean(box)

    def test_a_cancel_in_the_middle_of_a_page_then_a_full_scan(self):
        box = Sandbox(self, "sim-pages 3\nsim-size 1000x1000\n")
        proc = box.popen(["-d", "dovaduvi:sim", "--source", "ADF", "--format=pnm"])
        got = b""
        while len(got) < 200000:  # of 3 000 000 bytes of pixels
            chunk = proc.stdout.read1(65536)
            self.assertTrue(chunk, "scanimage ended before the page was half read")
            got += chunk
        proc.send_signal(signal.SIGINT)
        rest = proc.stdout.read()
        err = proc.stderr.read().decode()
        proc.wait(30)
        self.assertEqual(proc.returncode, SANE_STATUS_CANCELLED, err)
        self.assertIn("sane_read: Operation was canceled", err)
        self.assertLess(len(got) + len(rest), 3000000)
        self.assertClean(box)
        p = box.run(["-d", "dovaduvi:sim", "--source", "ADF", "--format=png", "-o", "full.png"])
        self.assertRun(p)
        self.assertPage(box.path("full.png"), "Color", 1, "PNG", 1000, 1000)
        self.assertClean(box)

    # The page processing options (advanced): skip-blank leaves a blank page
    # out (no frame: sane_start gives the next page, or the end of the
    # documents), deskew straightens a page before its first row comes.
    def sheets(self, conf):
        box = Sandbox(self, "")
        with open(os.path.join(box.conf, "dovaduvi.conf"), "w") as f:
            f.write("usb off\nsimulate\nsim-pattern sheets\n" + conf)
        p = box.run(["-d", "dovaduvi:sim", "-A"])
        self.assertRun(p)
        if "--skip-blank 0..10% [0] [advanced]" not in p.stdout.decode():
            self.skipTest("the backend was built without the page processing")
        return box

    def test_skip_blank_leaves_the_blank_backs_out_of_a_duplex_batch(self):
        box = self.sheets("sim-pages 3\nsim-blank backs\nsim-noise all\n")
        p = box.run(["-d", "dovaduvi:sim", "--source", "ADF Duplex", "--resolution", "90",
                     "--skip-blank", "0.1", "--batch=page-%d.png", "--format=png"])
        self.assertRun(p)
        self.assertIn("Batch terminated, 3 pages scanned", p.stderr.decode())
        self.assertEqual(box.files(), ["page-1.png", "page-2.png", "page-3.png"])
        self.assertEqual([read_code(decode(box.path(n)), 90, 0, 0) for n in box.files()],
                         [(1, "front"), (2, "front"), (3, "front")])
        self.assertClean(box)

    def test_a_blank_flatbed_page_is_no_frame(self):
        box = self.sheets("sim-blank all\n")
        p = box.run(["-d", "dovaduvi:sim", "--source", "Flatbed", "--resolution", "90",
                     "--skip-blank", "0.1", "--format=png", "-o", "blank.png"])
        self.assertNotEqual(p.returncode, 0)
        self.assertIn("sane_start: Document feeder out of documents", p.stderr.decode())
        self.assertEqual(os.path.getsize(box.path("blank.png")) if os.path.exists(
            box.path("blank.png")) else 0, 0)
        self.assertClean(box)

    def test_deskew_gives_a_level_page_of_the_promised_size(self):
        box = self.sheets("sim-rotate 3\n")
        p = box.run(["-d", "dovaduvi:sim", "--source", "Flatbed", "--resolution", "200",
                     "--deskew=yes", "--format=png", "-o", "level.png"])
        self.assertRun(p)
        im = decode(box.path("level.png"))
        self.assertEqual(im.size, (2100 * 200 // 254, 2970 * 200 // 254))
        self.assertAlmostEqual(ruler_angle(im, 200), 0, delta=0.2)
        self.assertClean(box)


def all_ids():
    return [t.id().split(".", 1)[1] for t in
            unittest.TestLoader().loadTestsFromTestCase(ScanimageTest)]


if __name__ == "__main__":
    if sys.argv[1:] == ["--list"]:
        print("\n".join(all_ids()))
        sys.exit(0)
    if not LIBDIR or not PATTERN:
        print("DVD_SANE_LIBDIR and DVD_SIM_PATTERN must be set", file=sys.stderr)
        sys.exit(2)
    names = sys.argv[1:] or all_ids()
    suite = unittest.TestLoader().loadTestsFromNames(names, sys.modules[__name__])
    sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)

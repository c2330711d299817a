#!/usr/bin/python3
"""End-to-end tests of dovaduvi-scan's page processing: --skip-blank (with
--keep-blank-in), --deskew and --ocr, against the simulator, every output
decoded by tools independent of the scanner tool (Pillow, poppler-utils).

  test_processing.py --list          the test ids, one a line (CTest registers each)
  test_processing.py ID [ID ...]     run those tests

Environment: DVD_SCAN (the tool), DVD_SIM_PATTERN (the helper).
"""

import glob
import math
import os
import re
import subprocess
import sys
import unittest

import tool_support
from test_sim_pages import px, read_code
from tool_support import Sandbox, bgr_to_rgb, open_image, pattern_pixels, run

W, H = 96, 40
SMALL = ["--simulate", "--sim-pattern", "classic", "--sim-size", "%dx%d" % (W, H)]
# The simulator's readable sheets: a ruler along the top (its baseline 12 mm
# from the paper's top edge), the sheet and side in words and as boxes, and a
# line of printed words.
SHEETS = ["--simulate", "--sim-pattern", "sheets"]
# The label first (OCR may read its "s" as a capital), then the words.
LABEL_AND_WORDS = r"(?i:sheet %d front)\b.*The quick brown fox jumps over the lazy dog"
EXIT_OK, EXIT_FAILED, EXIT_USAGE = 0, 1, 2


class ProcessingTest(unittest.TestCase):
    def assertExit(self, p, code):
        self.assertEqual(p.returncode, code, p.stderr.decode() + p.stdout.decode())

    def assertNoWorkLeft(self, box):
        # The tool's work folder and the processor's are gone.
        self.assertEqual(os.listdir(box.tmp), [])


class RefusedTest(ProcessingTest):
    # What cannot go together is refused before the scanner is asked for
    # anything, with what to do instead.
    CASES = [
        (["--ocr", "eng"], "choose --format pdf"),
        (["--ocr", "eng", "--format", "png"], "--format png keeps the image alone"),
        (["--ocr", "e n"], "Tesseract's name of a language"),
        (["--keep-blank-in", "blank"], "add --skip-blank"),
        (["--skip-blank=abc"], "0 to 100"),
        (["--skip-blank=101"], "0 to 100"),
        (["--skip-blank=-1"], "0 to 100"),
        (["--deskew", "--format", "raw", "--transfer", "rgb"], "--transfer bitmap, tiff or jpeg"),
        (["--deskew", "--preview"], "--preview"),
    ]

    def test_options_that_cannot_go_together(self):
        for args, text in self.CASES:
            with self.subTest(args=args):
                box = Sandbox(self)
                p = run(box, SMALL + args)
                self.assertExit(p, EXIT_USAGE)
                self.assertIn(text, p.stderr.decode())
                self.assertNotIn("connect", p.stdout.decode())

    def test_a_language_without_its_data_is_said_before_connecting(self):
        box = Sandbox(self)
        p = run(box, SMALL + ["--ocr", "xyz", "--format", "pdf"])
        self.assertExit(p, EXIT_FAILED)
        self.assertIn("no data for the language 'xyz'", p.stderr.decode())
        self.assertIn("tesseract-ocr-xyz", p.stderr.decode())
        self.assertNotIn("connected", p.stdout.decode())
        self.assertNoWorkLeft(box)


class BlankTest(ProcessingTest):
    def test_every_page_under_the_threshold_is_named_and_kept_where_asked(self):
        # The simulator's pattern covers far less than the whole page with
        # ink: at 100 % every page is blank.
        box = Sandbox(self)
        p = run(box, SMALL + ["--source", "adf", "--sim-pages", "3", "--duplex",
                              "--skip-blank=100", "--keep-blank-in", "blank", "--quiet"])
        out, err = p.stdout.decode(), p.stderr.decode()
        self.assertExit(p, EXIT_FAILED)
        for n in range(1, 7):
            self.assertRegex(out, r"scanned page %d: blank \(ink [\d.]+%% of the page\), dropped; "
                             r"kept in blank/blank-%03d.png" % (n, n))
        self.assertIn("6 blank pages dropped (scanned pages 1, 2, 3, 4, 5, 6), kept in blank", out)
        self.assertIn("every page scanned was blank", err)
        self.assertEqual(box.files(), [])
        # Each kept page is the page as scanned, pixel for pixel.
        kept = sorted(glob.glob(box.path("blank", "*.png")))
        self.assertEqual([os.path.basename(k) for k in kept],
                         ["blank-%03d.png" % n for n in range(1, 7)])
        for n, path in enumerate(kept, 1):
            im = open_image(path)
            self.assertEqual((im.size, im.mode), ((W, H), "RGB"))
            self.assertTrue(im.tobytes() == bgr_to_rgb(pattern_pixels("color", n, W, H)),
                            "page %d" % n)
        self.assertNoWorkLeft(box)

    def test_printed_pages_are_kept_at_the_default(self):
        box = Sandbox(self)
        p = run(box, SMALL + ["--source", "adf", "--sim-pages", "2", "--skip-blank",
                              "--format", "png"])
        self.assertExit(p, EXIT_OK)
        self.assertNotIn("blank", p.stdout.decode())
        self.assertEqual(box.files(), ["page-001.png", "page-002.png"])
        for n, name in enumerate(box.files(), 1):
            im = open_image(box.path("scans", name))
            self.assertTrue(im.tobytes() == bgr_to_rgb(pattern_pixels("color", n, W, H)))
        self.assertNoWorkLeft(box)


class OcrTest(ProcessingTest):
    def test_the_pdf_keeps_each_page_image_untouched(self):
        box = Sandbox(self)
        p = run(box, SMALL + ["--source", "adf", "--sim-pages", "3", "--ocr", "eng",
                              "--format", "pdf", "-o", "text.pdf"])
        self.assertExit(p, EXIT_OK)
        info = subprocess.run(["pdfinfo", box.path("text.pdf")], check=True,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertRegex(info.stdout.decode(), r"Pages:\s+3\n")
        self.assertEqual(info.stderr.decode(), "")
        prefix = box.path("img")
        subprocess.run(["pdfimages", "-png", box.path("text.pdf"), prefix], check=True)
        images = sorted(glob.glob(prefix + "-*"))
        self.assertEqual(len(images), 3)
        for n, path in enumerate(images, 1):
            self.assertTrue(open_image(path).tobytes() ==
                            bgr_to_rgb(pattern_pixels("color", n, W, H)), "page %d" % n)
        self.assertNoWorkLeft(box)


def ruler_angle(im, dpi):
    """The angle in degrees (counterclockwise) of the bottom edge of the
    top ruler's baseline, from the pixels: the lowest dark pixel of each
    column in a band along the top, clear of the arrow and the words, with a
    straight line fitted through them."""
    g = im.convert("L")
    pix = g.load()
    points = []
    for x in range(px(20, dpi), px(190, dpi)):
        for y in range(px(18, dpi), -1, -1):
            if pix[x, y] < 128:
                points.append((x, y))
                break
    n = len(points)
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    slope = sum((x - mx) * (y - my) for x, y in points) / sum((x - mx) ** 2 for x, _ in points)
    return -math.degrees(math.atan(slope))


class SheetTest(ProcessingTest):
    def test_duplex_run_with_blank_backs_keeps_the_fronts_and_names_the_backs(self):
        box = Sandbox(self)
        p = run(box, SHEETS + ["--source", "adf", "--duplex", "--sim-pages", "3", "-r", "90",
                               "--sim-blank", "backs", "--sim-noise", "all", "--skip-blank",
                               "--keep-blank-in", "backs", "--format", "png"], timeout=180)
        self.assertExit(p, EXIT_OK)
        out = p.stdout.decode()
        for n in (2, 4, 6):
            self.assertIn("scanned page %d: blank" % n, out)
        self.assertIn("3 blank pages dropped (scanned pages 2, 4, 6), kept in backs", out)
        names = box.files()
        self.assertEqual(names, ["page-001.png", "page-002.png", "page-003.png"])
        self.assertEqual([read_code(open_image(box.path("scans", n)), 90, 0, 0) for n in names],
                         [(1, "front"), (2, "front"), (3, "front")])
        self.assertEqual(box.files("backs"), ["blank-002.png", "blank-004.png", "blank-006.png"])
        self.assertNoWorkLeft(box)

    def test_rotated_side_comes_out_level_and_a_straight_one_as_it_was(self):
        # Sheet 1's back is fed 3 degrees askew; its front is straight.
        box = Sandbox(self)
        common = SHEETS + ["--source", "adf", "--duplex", "--sim-pages", "1", "-r", "90",
                           "--sim-rotate", "3:2", "--format", "png"]
        p = run(box, common + ["--deskew"], timeout=180)
        self.assertExit(p, EXIT_OK)
        out = p.stdout.decode()
        self.assertNotIn("page 1: straightened", out)
        self.assertRegex(out, r"page 2: straightened, turned [23]\.\d\d degrees clockwise")
        plain = run(box, common + ["--output", "plain"], timeout=180)
        self.assertExit(plain, EXIT_OK)
        self.assertEqual(box.files(), ["page-001.png", "page-002.png"])
        front, back = [open_image(box.path("scans", n)) for n in box.files()]
        self.assertTrue(front.tobytes() == open_image(box.path("plain", "page-001.png")).tobytes())
        askew = open_image(box.path("plain", "page-002.png"))
        self.assertAlmostEqual(ruler_angle(askew, 90), 3, delta=0.2)
        # The page keeps its size and resolution.
        self.assertEqual(back.size, askew.size)
        self.assertEqual([round(v) for v in back.info.get("dpi")], [90, 90])
        self.assertAlmostEqual(ruler_angle(back, 90), 0, delta=0.2)
        self.assertAlmostEqual(ruler_angle(front, 90), 0, delta=0.2)

    def test_ocr_pdf_text_holds_each_sheets_words_in_reading_order(self):
        box = Sandbox(self)
        p = run(box, SHEETS + ["--source", "adf", "--sim-pages", "2", "-r", "200", "--ocr", "eng",
                               "--format", "pdf", "-o", "text.pdf"], timeout=180)
        self.assertExit(p, EXIT_OK)
        for n in (1, 2):
            text = subprocess.run(["pdftotext", "-f", str(n), "-l", str(n), box.path("text.pdf"),
                                   "-"], check=True, stdout=subprocess.PIPE).stdout.decode()
            words = " ".join(text.split())
            self.assertRegex(words, LABEL_AND_WORDS % n)


if __name__ == "__main__":
    sys.exit(tool_support.main(sys.modules[__name__], sys.argv))

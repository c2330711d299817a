#!/usr/bin/python3
"""End-to-end tests of dovaduvi-scan's page processing: --skip-blank (with
--keep-blank-in), --deskew and --ocr, against the simulator, every output
decoded by tools independent of the scanner tool (Pillow, poppler-utils).

  test_processing.py --list          the test ids, one a line (CTest registers each)
  test_processing.py ID [ID ...]     run those tests

Environment: DVD_SCAN (the tool), DVD_SIM_PATTERN (the helper).
"""

import glob
import os
import re
import subprocess
import sys
import unittest

import tool_support
from tool_support import Sandbox, bgr_to_rgb, open_image, pattern_pixels, run

W, H = 96, 40
SMALL = ["--simulate", "--sim-size", "%dx%d" % (W, H)]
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


if __name__ == "__main__":
    sys.exit(tool_support.main(sys.modules[__name__], sys.argv))

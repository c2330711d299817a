#!/usr/bin/python3
"""End-to-end tests of the pages dovaduvi-scan gets from its simulator.

The simulated page follows the scan request as a scanner's would: its size
comes from the paper, the output paper, the scan area and the resolution; a
duplex sheet from the feeder gives its front and its back; compressed pages
get smaller with more compression and carry their resolution. Each test
runs the built tool with plain pipes and reads the page files back with
Pillow; pixels are held against the simulator's own pattern (printed by the
sim-pattern helper).

  test_sim_pages.py --list          the test ids, one a line (CTest registers each)
  test_sim_pages.py ID [ID ...]     run those tests

Environment: DVD_SCAN (the tool), DVD_SIM_PATTERN (the helper).
"""

import concurrent.futures
import os
import sys
import unittest

import tool_support
from tool_support import Sandbox, bgr_to_rgb, open_image, pattern_pixels

EXIT_OK, EXIT_USAGE, EXIT_REFUSED = 0, 2, 5


class Box(Sandbox):
    """A sandbox whose runs scan from the simulator into ./scans."""

    def run(self, args, timeout=120):
        return tool_support.run(self, ["--simulate", "--output", self.path("scans")] + args,
                                timeout=timeout)

    def image(self, name):
        im = open_image(self.path("scans", name))
        return im, dict(im.info), im.format


def parallel(cases, one):
    with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
        return list(pool.map(one, cases))


class PageSizeTest(unittest.TestCase):
    # Options, and the page size in pixels they give: paper, output paper and
    # scan area in millimetres (cut to the paper), at the resolution asked.
    CASES = [
        (["-r", "90"], (744, 1052)),
        (["-r", "90", "--output-paper", "a5"], (524, 744)),
        (["-r", "90", "--paper", "a5", "--output-paper", "a4"], (744, 1052)),
        (["-r", "90", "--area", "10,20,110,220"], (354, 708)),
        (["-r", "90", "--paper", "a5", "--area", "10,20,200,280"], (488, 673)),
        (["-r", "300", "--paper", "a6"], (1240, 1748)),
    ]

    def test_page_follows_paper_output_paper_area_and_resolution(self):
        def one(case):
            box = Box(self)
            return box, box.run(["--sim-pages", "1", "--mode", "gray"] + case[0])

        for (args, size), (box, p) in zip(self.CASES, parallel(self.CASES, one)):
            with self.subTest(args=" ".join(args)):
                self.assertEqual(p.returncode, EXIT_OK, p.stderr.decode())
                self.assertEqual(box.files(), ["page-001.bmp"])
                im, _, _ = box.image("page-001.bmp")
                self.assertEqual((im.mode, im.size), ("L", size))
                # The simulator's pattern at that size, pixel for pixel.
                self.assertEqual(im.tobytes(), pattern_pixels("gray", 1, *size))

    def test_area_outside_the_paper_gives_no_page(self):
        box = Box(self)
        p = box.run(["--sim-pages", "1", "--area", "300,10,400,20"])
        self.assertIn(p.returncode, (EXIT_USAGE, EXIT_REFUSED), p.stderr.decode())
        self.assertEqual(box.files(), [])


class DuplexTest(unittest.TestCase):
    def test_duplex_sheets_give_front_and_back(self):
        box = Box(self)
        w, h = 96, 40
        p = box.run(["--sim-size", "%dx%d" % (w, h), "--source", "adf", "--duplex",
                     "--sim-pages", "5"])
        self.assertEqual(p.returncode, EXIT_OK, p.stderr.decode())
        names = box.files()
        self.assertEqual(names, ["page-%03d.bmp" % n for n in range(1, 11)])
        # Fronts and backs in order: pattern n is page n.
        for n, name in enumerate(names, 1):
            im, _, _ = box.image(name)
            self.assertEqual(im.tobytes(), bgr_to_rgb(pattern_pixels("color", n, w, h)), name)


class CompressionTest(unittest.TestCase):
    RATES = ["low2", "low1", "high1", "high2"]

    def test_more_compression_gives_smaller_files_with_their_resolution(self):
        def one(rate):
            box = Box(self)
            return box, box.run(["--sim-pages", "1", "-r", "200", "--format", "jpeg",
                                 "--compression", rate])

        sizes = []
        for rate, (box, p) in zip(self.RATES, parallel(self.RATES, one)):
            self.assertEqual(p.returncode, EXIT_OK, rate + ": " + p.stderr.decode())
            self.assertEqual(box.files(), ["page-001.jpg"], rate)
            im, info, fmt = box.image("page-001.jpg")
            self.assertEqual((fmt, im.size), ("JPEG", (1653, 2338)), rate)
            self.assertEqual(info.get("jfif_unit"), 1, rate)
            self.assertEqual(info.get("jfif_density"), (200, 200), rate)
            sizes.append(os.path.getsize(box.path("scans", "page-001.jpg")))
        self.assertEqual(sizes, sorted(sizes, reverse=True), dict(zip(self.RATES, sizes)))
        self.assertEqual(len(set(sizes)), len(sizes), dict(zip(self.RATES, sizes)))

    def test_tiff_carries_its_resolution(self):
        box = Box(self)
        p = box.run(["--sim-pages", "1", "-r", "90", "--format", "tiff", "--compression", "low1",
                     "--mode", "gray"])
        self.assertEqual(p.returncode, EXIT_OK, p.stderr.decode())
        im, info, fmt = box.image(box.files()[0])
        self.assertEqual((fmt, im.size), ("TIFF", (744, 1052)))
        self.assertEqual(tuple(float(v) for v in info.get("dpi")), (90.0, 90.0))


# ---------------------------------------------------------------- runner


if __name__ == "__main__":
    sys.exit(tool_support.main(sys.modules[__name__], sys.argv))

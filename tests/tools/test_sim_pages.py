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
import math
import os
import shutil
import subprocess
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


# ------------------------------------------------------ the readable sheets
#
# The sheet's layout in millimetres of the paper (the simulator's own
# description): ruler baselines 0.3 mm thick at 12 mm from the top and the
# left edge, a tick 0.2 mm wide at every millimetre starting at the pixel
# that holds the mark, 1.5 mm long, 3 mm at every 5 mm, up to the paper's
# edge at every 10 mm; 17 boxes of 3 x 3 mm at x 45 + 4i, y 38..41 (the
# sheet number's bits, highest first, then one for a back); the background
# (246, 243, 234), noise at most 6 levels either way and rare specks.

SHEETS = ["--sim-pattern", "sheets"]
BACKGROUND = (246, 243, 234)


def px(mm, dpi):
    """The pixel that holds the point `mm` millimetres from the paper's edge."""
    return int(round(mm * 10)) * dpi // 254


def dark_runs(row):
    """Where the runs of dark pixels of a grey row begin."""
    return [x for x, v in enumerate(row) if v < 128 and (x == 0 or row[x - 1] >= 128)]


def grey_rows(im):
    g = im.convert("L")
    w, h = g.size
    data = g.tobytes()
    return [data[y * w:(y + 1) * w] for y in range(h)]


class CropTest(unittest.TestCase):
    def test_crop_from_10_mm_starts_at_the_rulers_10_mm_marks(self):
        dpis = [200, 300]

        def one(dpi):
            whole, crop = Box(self), Box(self)
            common = SHEETS + ["--source", "flatbed", "-r", str(dpi)]
            return (whole, whole.run(common + ["-l", "0", "-t", "0", "-x", "60", "-y", "40"]),
                    crop, crop.run(common + ["-l", "10", "-t", "10", "-x", "50", "-y", "30"]))

        for dpi, (whole, pw, crop, pc) in zip(dpis, parallel(dpis, one)):
            with self.subTest(dpi=dpi):
                self.assertEqual(pw.returncode, EXIT_OK, pw.stderr.decode())
                self.assertEqual(pc.returncode, EXIT_OK, pc.stderr.decode())
                full, _, _ = whole.image("page-001.bmp")
                im, _, _ = crop.image("page-001.bmp")
                off = px(10, dpi)
                w, h = im.size
                self.assertEqual((w, h), (px(50, dpi), px(30, dpi)))
                # The crop is that part of the whole sheet, and the
                # simulator's own page of that area.
                self.assertEqual(im.tobytes(), full.crop((off, off, off + w, off + h)).tobytes())
                want = pattern_pixels("color", 1, w, h,
                                      SHEETS + ["--dpi", str(dpi), "--area", "10,10"])
                self.assertEqual(im.tobytes(), bgr_to_rgb(want))

                rows = grey_rows(im)
                # Column 0 is the top ruler's 10 mm tick, from the crop's top
                # edge down to the baseline at 12 mm.
                self.assertTrue(all(rows[y][0] < 128 for y in range(px(12, dpi) - off)))
                self.assertGreaterEqual(rows[0][0], 0)
                # Row 0 is the left ruler's 10 mm tick, from the crop's left
                # edge to its baseline at 12 mm.
                self.assertTrue(all(rows[0][x] < 128 for x in range(px(12, dpi) - off)))
                # A little below the crop's top edge (paper y ~10.3 mm) only
                # the long ticks of every 5 mm reach, and the left ruler's
                # baseline crosses: nothing else is dark.
                tick = max(1, px(0.2, dpi))
                y = 2 * tick
                want = [0, px(12, dpi) - off] + [px(m, dpi) - off for m in range(15, 50, 5)]
                got = [x for x in dark_runs(rows[y]) if x < px(48, dpi) - off]
                self.assertEqual(got, want, "row %d" % y)


def read_code(im, dpi, left, top):
    """The sheet number and side of a sheet's boxes, in a page whose top left
    corner is at (left, top) millimetres of the paper."""
    g = im.convert("L")
    y = px(39.5, dpi) - px(top, dpi)
    bits = [g.getpixel((px(45 + 4 * i + 1.5, dpi) - px(left, dpi), y)) < 128 for i in range(17)]
    sheet = sum(1 << (15 - i) for i in range(16) if bits[i])
    return sheet, "back" if bits[16] else "front"


class DuplexOrderTest(unittest.TestCase):
    def test_duplex_pages_read_sheet_1_front_sheet_1_back_and_on(self):
        box = Box(self)
        # The part of each side with its label and boxes.
        p = box.run(SHEETS + ["--source", "adf", "--duplex", "--sim-pages", "3", "-r", "300",
                              "-l", "40", "-t", "20", "-x", "120", "-y", "25"])
        self.assertEqual(p.returncode, EXIT_OK, p.stderr.decode())
        names = box.files()
        self.assertEqual(names, ["page-%03d.bmp" % n for n in range(1, 7)])
        want = [(s, side) for s in (1, 2, 3) for side in ("front", "back")]
        self.assertEqual([read_code(box.image(n)[0], 300, 40, 20) for n in names], want)
        if not shutil.which("tesseract"):
            self.skipTest("no tesseract: the words are not read")
        for name, (sheet, side) in zip(names, want):
            text = subprocess.run(["tesseract", box.path("scans", name), "-", "--psm", "6"],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  check=True).stdout.decode()
            self.assertIn("sheet %d %s" % (sheet, side), " ".join(text.lower().split()), name)


class BlankSideTest(unittest.TestCase):
    # --sim-blank SIDES, and the sides of two duplex sheets that are blank.
    CASES = [("backs", {2, 4}), ("3", {3}), ("1,4", {1, 4}), ("all", {1, 2, 3, 4})]

    def test_blank_sides_are_background_within_the_noise(self):
        def one(case):
            box = Box(self)
            return box, box.run(SHEETS + ["--source", "adf", "--duplex", "--sim-pages", "2",
                                          "-r", "90", "--sim-blank", case[0], "--sim-noise",
                                          "all"])

        for (sides, blank), (box, p) in zip(self.CASES, parallel(self.CASES, one)):
            with self.subTest(sides=sides):
                self.assertEqual(p.returncode, EXIT_OK, p.stderr.decode())
                names = box.files()
                self.assertEqual(len(names), 4)
                for n, name in enumerate(names, 1):
                    im, _, _ = box.image(name)
                    self.assertEqual(im.size, (744, 1052))
                    pixels = im.width * im.height
                    far = 0  # channels beyond the noise
                    for channel, bg in zip(im.split(), BACKGROUND):
                        hist = channel.histogram()
                        far += sum(hist[:bg - 6]) + sum(hist[bg + 7:])
                    if n in blank:
                        # Noise, not a flat page, and only rare specks beyond it.
                        self.assertGreater(len(set(im.convert("L").getdata())), 5, name)
                        self.assertLess(far, 3 * pixels // 2000, name)
                    else:
                        self.assertGreater(far, 3 * pixels // 100, name)


class RotatedSideTest(unittest.TestCase):
    # (options, the angles of the pages' top ruler in degrees, counterclockwise)
    CASES = [
        (["--source", "flatbed"], [0.0]),
        (["--source", "flatbed", "--sim-rotate", "3"], [3.0]),
        (["--source", "flatbed", "--sim-rotate", "-2"], [-2.0]),
        (["--source", "adf", "--duplex", "--sim-pages", "1", "--sim-rotate", "3:2"], [0.0, 3.0]),
    ]

    @staticmethod
    def angle(im):
        """The slope of the bottom edge of the top ruler's baseline, fitted
        over every column: the lowest dark pixel of each."""
        rows = grey_rows(im)
        points = []
        for x in range(im.width):
            for y in range(im.height - 1, -1, -1):
                if rows[y][x] < 128:
                    points.append((x, y))
                    break
        n = len(points)
        mx = sum(x for x, _ in points) / n
        my = sum(y for _, y in points) / n
        slope = (sum((x - mx) * (y - my) for x, y in points) /
                 sum((x - mx) ** 2 for x, _ in points))
        return -math.degrees(math.atan(slope)), n

    def test_rotated_side_has_its_ruler_at_the_angle(self):
        def one(case):
            box = Box(self)
            # A band along the top ruler, clear of the arrow and the words.
            return box, box.run(SHEETS + case[0] + ["-r", "200", "-l", "20", "-t", "0",
                                                    "-x", "170", "-y", "18"])

        for (args, angles), (box, p) in zip(self.CASES, parallel(self.CASES, one)):
            with self.subTest(args=" ".join(args)):
                self.assertEqual(p.returncode, EXIT_OK, p.stderr.decode())
                names = box.files()
                self.assertEqual(len(names), len(angles))
                for name, want in zip(names, angles):
                    im, _, _ = box.image(name)
                    got, columns = self.angle(im)
                    self.assertEqual(columns, im.width, name)
                    self.assertAlmostEqual(got, want, delta=0.1, msg=name)


# ---------------------------------------------------------------- runner


if __name__ == "__main__":
    sys.exit(tool_support.main(sys.modules[__name__], sys.argv))

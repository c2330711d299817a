#!/usr/bin/python3
"""End-to-end tests of dovaduvi-scan's output formats.

Each test runs the built tool against its simulator and decodes what it
wrote with a tool independent of it from Debian: pdfinfo, pdfimages and
pdftoppm (poppler-utils) for PDF, tiffinfo (libtiff-tools) and Pillow for
the images; pixels are held against the simulator's own pattern (printed by
the sim-pattern helper).

  test_formats.py --list          the test ids, one a line (CTest registers each)
  test_formats.py ID [ID ...]     run those tests

Environment: DVD_SCAN (the tool), DVD_SIM_PATTERN (the helper).
"""

import concurrent.futures
import glob
import io
import os
import re
import subprocess
import sys
import unittest

import tool_support
from tool_support import Sandbox, bgr_to_rgb, open_image, pattern_pixels, run

W, H = 96, 40
SMALL = ["--simulate", "--sim-size", "%dx%d" % (W, H), "--sim-pattern", "classic"]
EXIT_OK, EXIT_CANCELLED = 0, 6


def tool(*args):
    return subprocess.run(list(args), check=True, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE).stdout.decode()


def rgb_pattern(n, w=W, h=H):
    return bgr_to_rgb(pattern_pixels("color", n, w, h))


def pdf_pages(path):
    """pdfinfo's page count and each page's size in millimetres."""
    info = tool("pdfinfo", "-f", "1", "-l", "1000", path)
    pages = int(re.search(r"^Pages:\s+(\d+)", info, re.M).group(1))
    sizes = [(float(a) * 25.4 / 72, float(b) * 25.4 / 72)
             for a, b in re.findall(r"^Page\s+\d+ size:\s+([\d.]+) x ([\d.]+) pts", info, re.M)]
    return pages, sizes


def pdf_images(box, path, how="-png"):
    """The page images as they are stored (pdfimages), in page order."""
    prefix = box.path("img")
    subprocess.run(["pdfimages", how, path, prefix], check=True)
    return sorted(glob.glob(prefix + "-*"))


def mean_difference(a, b):
    from PIL import ImageChops, ImageStat
    return sum(ImageStat.Stat(ImageChops.difference(a, b)).mean) / 3


class ToolTest(unittest.TestCase):
    def assertExit(self, proc, code):
        self.assertEqual(proc.returncode, code,
                         "stdout:\n%r\nstderr:\n%s" % (proc.stdout[:200], proc.stderr.decode()))

    def assertNothingHalfWritten(self, box, folder="scans"):
        self.assertEqual(box.work_folders(), [])
        for name in box.files(folder):
            self.assertFalse(name.startswith(".") or name.endswith(".part"), name)


class PdfTest(ToolTest):
    def test_three_feeder_pages_in_one_a4_pdf(self):
        # A4 at 300 dpi: the simulator's 2480 x 3507 pixels are 210 x 297 mm.
        from PIL import Image
        box = Sandbox(self)
        p = run(box, ["--simulate", "--source", "adf", "--sim-pages", "3", "-r", "300",
                      "--format", "pdf"], timeout=180)
        self.assertExit(p, EXIT_OK)
        self.assertEqual(box.files(), ["page-001.pdf"])
        path = box.path("scans", "page-001.pdf")
        self.assertIn("page 3: scans/page-001.pdf", p.stdout.decode())
        pages, sizes = pdf_pages(path)
        self.assertEqual(pages, 3)
        for w_mm, h_mm in sizes:
            self.assertAlmostEqual(w_mm, 210, delta=0.5)
            self.assertAlmostEqual(h_mm, 297, delta=0.5)
        # Stored losslessly: each page's image is the pattern, pixel for pixel.
        images = pdf_images(box, path)
        self.assertEqual(len(images), 3)
        for n, name in enumerate(images, 1):
            im = Image.open(name)
            self.assertEqual((im.size, im.mode), ((2480, 3507), "RGB"))
            self.assertTrue(im.tobytes() == rgb_pattern(n, 2480, 3507), "page %d" % n)
        # And rendered as a reader shows it: the right pattern on each page.
        subprocess.run(["pdftoppm", "-r", "300", path, box.path("page")], check=True)
        rendered = sorted(glob.glob(box.path("page-*.ppm")))
        self.assertEqual(len(rendered), 3)
        for n, name in enumerate(rendered, 1):
            im = Image.open(name)
            # 841.68 points at 300 dpi: the renderer rounds up to a whole row.
            self.assertIn(im.size, [(2480, 3507), (2480, 3508)])
            im = im.crop((0, 0, 2480, 3507))
            want = [Image.frombytes("RGB", (2480, 3507), rgb_pattern(k, 2480, 3507))
                    for k in (1, 2, 3)]
            diffs = [mean_difference(im, w) for w in want]
            # The renderer resamples the image a little (edges blur by a pixel):
            # near its own page's pattern, far from the others'.
            self.assertLess(diffs[n - 1], 15, "page %d: %s" % (n, diffs))
            self.assertEqual(min(range(3), key=lambda k: diffs[k]), n - 1, diffs)
        self.assertNothingHalfWritten(box)

    def test_jpeg_pages_are_embedded_byte_for_byte(self):
        # The simulator sends the same JPEG data for the same request: the
        # PDF's images are the files --format jpeg keeps.
        def one(fmt):
            box = Sandbox(self)
            return box, run(box, SMALL + ["--source", "adf", "--sim-pages", "2",
                                          "--compression", "high1", "--format", fmt])
        (pbox, pdf), (jbox, jpeg) = concurrent.futures.ThreadPoolExecutor(2).map(
            one, ["pdf", "jpeg"])
        self.assertExit(pdf, EXIT_OK)
        self.assertExit(jpeg, EXIT_OK)
        listing = tool("pdfimages", "-list", pbox.path("scans", "page-001.pdf"))
        self.assertEqual(re.findall(r"^\s+\d+\s+\d+\s+image\s+\d+\s+\d+\s+\w+\s+\d+\s+\d+\s+(\w+)",
                                    listing, re.M), ["jpeg", "jpeg"], listing)
        embedded = pdf_images(pbox, pbox.path("scans", "page-001.pdf"), "-j")
        kept = [jbox.path("scans", n) for n in jbox.files()]
        self.assertEqual(len(embedded), 2)
        for a, b in zip(embedded, kept):
            with open(a, "rb") as fa, open(b, "rb") as fb:
                self.assertTrue(fa.read() == fb.read(), "%s is not %s" % (a, b))

    def test_failure_at_page_two_leaves_a_pdf_of_page_one(self):
        box = Sandbox(self)
        p = run(box, SMALL + ["--source", "adf", "--sim-pages", "3", "--sim-jam-at", "2",
                              "--on-jam", "cancel", "--format", "pdf"])
        self.assertExit(p, EXIT_CANCELLED)
        self.assertIn("1 page kept in", p.stderr.decode())
        self.assertEqual(box.files(), ["page-001.pdf"])
        path = box.path("scans", "page-001.pdf")
        self.assertEqual(pdf_pages(path)[0], 1)
        images = pdf_images(box, path)
        self.assertEqual(len(images), 1)
        self.assertTrue(open_image(images[0]).tobytes() == rgb_pattern(1))
        self.assertNothingHalfWritten(box)


class ImageFormatTest(ToolTest):
    # Colour and grey pages, each format: what Pillow reads, and the
    # resolution the file carries.
    CASES = [
        ("png", "color", "PNG", "RGB"),
        ("png", "gray", "PNG", "L"),
        ("pnm", "color", "PPM", "RGB"),
        ("pnm", "gray", "PPM", "L"),
        ("tiff", "color", "TIFF", "RGB"),
        ("tiff", "gray", "TIFF", "L"),
    ]

    def test_pages_are_pixel_exact_with_their_resolution(self):
        def one(case):
            fmt, mode = case[0], case[1]
            box = Sandbox(self)
            args = ["--source", "flatbed", "--mode", mode, "--format", fmt]
            if fmt == "tiff":  # from the library's bitmap page, not the scanner's TIFF
                args += ["--transfer", "bitmap"]
            return box, run(box, SMALL + args)

        with concurrent.futures.ThreadPoolExecutor(len(self.CASES)) as pool:
            results = list(pool.map(one, self.CASES))
        for (fmt, mode, kind, pil_mode), (box, p) in zip(self.CASES, results):
            with self.subTest(format=fmt, mode=mode):
                self.assertExit(p, EXIT_OK)
                ext = {"tiff": "tif"}.get(fmt, fmt)
                self.assertEqual(box.files(), ["page-001." + ext])
                im = open_image(box.path("scans", "page-001." + ext))
                self.assertEqual((im.format, im.mode, im.size), (kind, pil_mode, (W, H)))
                want = rgb_pattern(1) if mode == "color" else pattern_pixels("gray", 1, W, H)
                self.assertTrue(im.tobytes() == want)
                if fmt != "pnm":  # PNM has no place for it
                    self.assertEqual([round(v) for v in im.info["dpi"]], [200, 200])
                self.assertNothingHalfWritten(box)

    # Pages from the scanner's own data (not the library's bitmap files):
    # each format shows what Pillow reads from that data, kept as it is by
    # --format raw. Black and white as 1 bit.
    FROM_SCANNER = [
        (["--mode", "mono", "--transfer", "tiff"], "1"),
        (["--mode", "gray", "--transfer", "tiff"], "L"),
        (["--compression", "high1", "--transfer", "jpeg"], "RGB"),  # JPEG data, decoded
    ]

    def test_pages_from_the_scanners_data_show_that_data(self):
        fmts = ["raw", "png", "tiff", "pnm", "pdf"]
        cases = [(args, mode, fmt) for args, mode in self.FROM_SCANNER for fmt in fmts]

        def one(case):
            args, _, fmt = case
            box = Sandbox(self)
            return box, run(box, SMALL + ["--source", "flatbed", "--format", fmt] + args)

        with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
            results = dict(zip([(" ".join(c[0]), c[2]) for c in cases], pool.map(one, cases)))
        for args, mode in self.FROM_SCANNER:
            key = " ".join(args)
            box, p = results[(key, "raw")]
            self.assertExit(p, EXIT_OK)
            scanner = open_image(glob.glob(box.path("scans", "*"))[0])
            self.assertEqual(scanner.mode, mode)
            want = scanner.tobytes()
            for fmt in fmts[1:]:
                with self.subTest(args=key, format=fmt):
                    box, p = results[(key, fmt)]
                    self.assertExit(p, EXIT_OK)
                    path = glob.glob(box.path("scans", "*"))[0]
                    if fmt == "pdf":
                        listing = tool("pdfimages", "-list", path)
                        enc = "jpeg" if "--compression" in args else "image"
                        self.assertRegex(listing, r"\s%s\s" % enc)
                        if mode == "1":
                            self.assertIn(" gray    1   1 ", listing)
                        if enc == "jpeg":
                            continue  # the data as it is: test_jpeg_pages_are_embedded_...
                        path = pdf_images(box, path)[0]
                    im = open_image(path)
                    self.assertEqual((im.mode, im.size), (mode, (W, H)))
                    self.assertTrue(im.tobytes() == want)

    def test_multi_page_tiff(self):
        box = Sandbox(self)
        p = run(box, SMALL + ["--source", "adf", "--sim-pages", "3", "--format", "tiff",
                              "--transfer", "bitmap", "--multi"])
        self.assertExit(p, EXIT_OK)
        self.assertEqual(box.files(), ["page-001.tif"])
        path = box.path("scans", "page-001.tif")
        info = tool("tiffinfo", path)
        self.assertEqual(info.count("TIFF Directory at offset"), 3, info)
        self.assertEqual(info.count("Resolution: 200, 200 pixels/inch"), 3, info)
        im = open_image(path)
        for n in (1, 2, 3):
            im.seek(n - 1)
            self.assertEqual((im.mode, im.size), ("RGB", (W, H)))
            self.assertTrue(im.tobytes() == rgb_pattern(n), "page %d" % n)
        self.assertNothingHalfWritten(box)


class StandardOutputTest(ToolTest):
    # The image alone on standard output, whatever the tool says goes to
    # stderr: a pipe, as `dovaduvi-scan -o - > page.pnm` gives.
    CASES = [
        ([], "PPM", "P6\n%d %d\n255\n" % (W, H)),
        (["--mode", "gray"], "PPM", "P5\n%d %d\n255\n" % (W, H)),
        (["--format", "png"], "PNG", "\x89PNG"),
        (["--format", "tiff"], "TIFF", "II*\0"),
        (["--format", "pdf"], None, "%PDF-1.4"),
    ]

    def test_image_alone_on_standard_output(self):
        def one(case):
            box = Sandbox(self)
            return box, run(box, SMALL + ["--source", "flatbed", "--output", "-"] + case[0])

        with concurrent.futures.ThreadPoolExecutor(len(self.CASES)) as pool:
            results = list(pool.map(one, self.CASES))
        for (args, kind, head), (box, p) in zip(self.CASES, results):
            with self.subTest(args=" ".join(args)):
                self.assertExit(p, EXIT_OK)
                out = p.stdout
                self.assertTrue(out.startswith(head.encode("latin-1")), out[:20])
                self.assertIn("page 1: - (", p.stderr.decode())
                self.assertEqual(box.files(), [])
                self.assertEqual(box.work_folders(), [])
                if kind is None:
                    path = box.path("out.pdf")
                    with open(path, "wb") as f:
                        f.write(out)
                    self.assertEqual(pdf_pages(path)[0], 1)
                    continue
                from PIL import Image
                im = Image.open(io.BytesIO(out))
                im.load()
                self.assertEqual((im.format, im.size), (kind, (W, H)))
                gray = "--mode" in args
                want = pattern_pixels("gray", 1, W, H) if gray else rgb_pattern(1)
                self.assertTrue(im.tobytes() == want)
                if kind == "PPM":  # nothing but the image
                    self.assertEqual(len(out), len(head) + len(want))


    def test_reader_that_goes_away_fails_the_scan_cleanly(self):
        # `dovaduvi-scan -o - | head -c 0`: the write fails, the tool says so
        # and ends the job, rather than dying of SIGPIPE in the middle of it.
        box = Sandbox(self)
        child = subprocess.Popen([tool_support.SCAN] + SMALL + ["--source", "flatbed", "--output",
                                                                "-"],
                                 cwd=box.cwd, env=box.env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        child.stdout.close()
        err = child.stderr.read().decode()
        self.assertEqual(child.wait(timeout=90), 1, err)
        self.assertIn("cannot write to standard output", err)
        self.assertEqual(box.work_folders(), [])


if __name__ == "__main__":
    sys.exit(tool_support.main(sys.modules[__name__], sys.argv))

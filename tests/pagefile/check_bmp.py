#!/usr/bin/python3
"""Decode every page bitmap that the page-file tests exported with Pillow and
compare its pixels with the ones the test sent.

Each case is NAME.bmp beside NAME.expect: a text line "width rows channels"
and then rows x width pixels of `channels` bytes in file order (blue, green,
red for colour; one grey level per pixel for grey).

Exit 0 when every case decodes to its pixels, 1 on a mismatch or when there
is nothing to check, 77 (skipped) when Pillow is not installed.
"""
import glob
import os
import sys

try:
    from PIL import Image
except ImportError:
    print("SKIP: Pillow is not installed (apt-get install python3-pil); "
          "the bitmap decoder check did not run")
    sys.exit(77)


def check(bmp_path, expect_path):
    with open(expect_path, "rb") as f:
        width, rows, channels = (int(x) for x in f.readline().split())
        pixels = f.read()
    if len(pixels) != width * rows * channels:
        return "expectation has %d bytes, not %d" % (len(pixels), width * rows * channels)
    with Image.open(bmp_path) as img:
        img.load()
        if img.size != (width, rows):
            return "decoded size %s, sent %dx%d" % (img.size, width, rows)
        if channels == 3:
            if img.mode != "RGB":
                return "decoded mode %s, not RGB" % img.mode
            sent = bytearray(pixels)
            sent[0::3], sent[2::3] = pixels[2::3], pixels[0::3]  # file order is B, G, R
            decoded = img.tobytes()
        else:
            if img.mode == "P":
                palette = img.getpalette()[: 3 * 256]
                if palette != [v for i in range(256) for v in (i, i, i)]:
                    return "palette is not the 256 grey levels"
            elif img.mode != "L":
                return "decoded mode %s, not grey" % img.mode
            sent = pixels
            decoded = img.convert("L").tobytes() if img.mode == "P" else img.tobytes()
        if decoded != bytes(sent):
            first = next(i for i in range(len(sent)) if decoded[i] != sent[i])
            return "pixels differ from byte %d (row %d)" % (first, first // (width * channels))
    return None


def main():
    if len(sys.argv) != 2:
        print("usage: check_bmp.py FOLDER")
        return 2
    cases = sorted(glob.glob(os.path.join(sys.argv[1], "*.expect")))
    if not cases:
        print("FAIL: no exported bitmaps in %s" % sys.argv[1])
        return 1
    failures = 0
    for expect in cases:
        bmp = expect[: -len(".expect")] + ".bmp"
        try:
            problem = check(bmp, expect)
        except Exception as error:  # a file Pillow refuses is a failure too
            problem = "%s: %s" % (type(error).__name__, error)
        if problem:
            failures += 1
            print("FAIL %s: %s" % (os.path.basename(bmp), problem))
    print("%d bitmaps decoded, %d failed" % (len(cases), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

"""What the end-to-end tests of dovaduvi-scan share: a sandbox for each run,
the run itself with plain pipes, the simulator's pattern (printed by the
sim-pattern helper), the page files read back with Pillow, and the runner
that CTest calls (--list, or the ids of the tests to run).

Environment: DVD_SCAN (the tool), DVD_SIM_PATTERN (the helper).
"""

import glob
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SCAN = os.environ.get("DVD_SCAN", "")
PATTERN = os.environ.get("DVD_SIM_PATTERN", "")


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
        # Under ThreadSanitizer a process sleeps a second at its exit unless
        # told otherwise; the times measured here are the tool's own.
        self.env["TSAN_OPTIONS"] = (self.env.get("TSAN_OPTIONS", "") + " atexit_sleep_ms=0").strip()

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


def classic(args):
    """The tool's arguments; a simulated scan draws the classic pattern
    unless they choose the pages (--sim-pattern): the tests of the tool's
    own work want pages that differ in every pixel."""
    if "--simulate" in args and not any(a.startswith("--sim-pattern") for a in args):
        return ["--sim-pattern", "classic"] + args
    return args


def run(box, args, timeout=90, stdin=subprocess.DEVNULL):
    return subprocess.run([SCAN] + classic(args), cwd=box.cwd, env=box.env, stdin=stdin,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)


def pattern_pixels(mode, pattern, w, h, options=("--sim-pattern", "classic")):
    """The simulator's page `pattern` in w x h pixels: BGR or grey rows (or
    packed mono rows). `options`: the scan and the simulator as sim-pattern
    takes them (the classic pattern by default)."""
    return subprocess.run([PATTERN, mode, str(pattern), str(w), str(h)] + list(options),
                          check=True, stdout=subprocess.PIPE).stdout


def bgr_to_rgb(data):
    out = bytearray(len(data))
    out[0::3], out[1::3], out[2::3] = data[2::3], data[1::3], data[0::3]
    return bytes(out)


def open_image(path):
    from PIL import Image  # python3-pil: an independent decoder
    im = Image.open(path)
    im.load()
    return im


def all_ids(module):
    ids = []

    def walk(s):
        for t in s:
            if isinstance(t, unittest.TestSuite):
                walk(t)
            else:
                ids.append(t.id().split(".", 1)[1])

    walk(unittest.TestLoader().loadTestsFromModule(module))
    return ids


def main(module, argv):
    """--list: the test ids of the module, one a line; else run those named
    (all without a name)."""
    if argv[1:] == ["--list"]:
        print("\n".join(all_ids(module)))
        return 0
    if not SCAN or not PATTERN:
        print("DVD_SCAN and DVD_SIM_PATTERN must name the tool and the helper", file=sys.stderr)
        return 2
    names = argv[1:] or all_ids(module)
    suite = unittest.TestLoader().loadTestsFromNames(names, module)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1

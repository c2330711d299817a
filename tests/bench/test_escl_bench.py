#!/usr/bin/env python3
"""bench/escl_bench.py's arithmetic on numbers made here: the peak read from
a process's status, the per-page times without the job's start, and the
table's ratio against the goal."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
import escl_bench  # noqa: E402

STATUS = """Name:\tdovaduvi-escld
VmPeak:\t  812344 kB
VmSize:\t  812340 kB
VmHWM:\t   23112 kB
VmRSS:\t   20400 kB
"""


class ArithmeticTest(unittest.TestCase):
    def test_the_peak_is_the_high_water_mark_not_the_virtual_peak(self):
        self.assertEqual(escl_bench.vm_hwm_kib(STATUS), 23112)
        with self.assertRaises(ValueError):
            escl_bench.vm_hwm_kib("VmRSS:\t 1 kB\n")

    def test_per_page_times_leave_the_jobs_start_out(self):
        for times, want in (([5.0, 1.0, 2.0, 3.0], 2.0), ([4.0], 4.0)):
            with self.subTest(times=times):
                self.assertAlmostEqual(escl_bench.later_pages(times), want)
        # 10 s for 5 pages, 6 s for 1: the 4 pages after the first took 1 s each.
        self.assertAlmostEqual(escl_bench.marginal(10.0, 6.0, 5), 1.0)

    def test_the_table_holds_each_job_against_the_goal(self):
        results = {"jobs": [(1, 10.4, 10.0), (10, 22.0, 20.0)], "first_byte": 1.234,
                   "formats": [("image/png through eSCL", 0.5)], "memory": [(5, 20480), (50, 21504)],
                   "status": (250.0, 20.2, 20.0), "connect": 3.5, "dpi": 300}
        text = "\n".join(escl_bench.table(results))
        self.assertIn("| 1 page | 10.40 s | 10.00 s | 1.040 | yes | 13.90 s (1.390) |", text)
        self.assertIn("| 10 pages | 22.00 s | 20.00 s | 1.100 | no | 25.50 s (1.275) |", text)
        self.assertIn("| server peak RSS, 50-page job | 21.0 MiB |", text)
        self.assertIn("20.20 s / 20.00 s (+1.0 %)", text)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""scripts/skipped_tests.py over JUnit files made here: a test that CTest
skipped, cases that a suite skipped inside a test that ran, a test that ran
whole, and a build tree without a file."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "skipped_tests.py")

JUNIT = """<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="Linux-g++" tests="3" failures="0" disabled="0" skipped="1">
  <testcase name="power_cut" classname="power_cut" status="notrun">
    <skipped message="SKIP_RETURN_CODE=77"/>
    <system-out>looking for a loop device
loop mounts are refused here
</system-out>
  </testcase>
  <testcase name="end_to_end" classname="end_to_end" status="run">
    <system-out>test_a (__main__.A.test_a) ... ok
test_b (__main__.A.test_b) ... skipped 'Windows programs only'
test_c (__main__.B.test_c) (row='x') ... skipped 'needs a pseudo-terminal'
</system-out>
  </testcase>
  <testcase name="whole" classname="whole" status="run"><system-out>fine
</system-out></testcase>
</testsuite>
"""


class SkippedListTest(unittest.TestCase):
    def test_every_skip_is_listed_with_its_reason(self):
        with tempfile.TemporaryDirectory() as scratch:
            os.makedirs(os.path.join(scratch, "release", "Testing"))
            with open(os.path.join(scratch, "release", "Testing", "junit.xml"), "w") as junit:
                junit.write(JUNIT)
            result = subprocess.run([sys.executable, SCRIPT, "release", "sanitize"], cwd=scratch,
                                    capture_output=True, text=True, check=True)
            self.assertEqual(result.stdout.splitlines(), [
                "=== skipped: 3",
                "release: power_cut: loop mounts are refused here",
                "release: end_to_end: __main__.A.test_b: Windows programs only",
                "release: end_to_end: __main__.B.test_c: needs a pseudo-terminal",
            ])
            os.remove(os.path.join(scratch, "release", "Testing", "junit.xml"))
            result = subprocess.run([sys.executable, SCRIPT, "release"], cwd=scratch, capture_output=True, text=True,
                                    check=True)
            self.assertEqual(result.stdout, "=== skipped: none\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)

# SPDX-License-Identifier: MIT
"""Runs a test script again inside a private mount namespace, where it may
mount what nobody else sees, with a scratch directory of its own."""

import os
import subprocess
import sys
import tempfile

# CTest's code for a test that skipped.
SKIPPED = 77


def run_inside(script, arguments, prefix, reached, timeout):
    """Starts script with arguments and --inside SCRATCH in a private mount
    namespace, and gives its status. reached(scratch) tells whether the run
    got inside at all: where it did not, the test skips, saying why."""
    with tempfile.TemporaryDirectory(prefix=prefix) as scratch:
        command = ["unshare", "-m", "--propagation", "private", sys.executable, os.path.abspath(script), *arguments,
                   "--inside", scratch]
        try:
            result = subprocess.run(command, timeout=timeout)
        except FileNotFoundError:
            print("skipped: no unshare here")
            return SKIPPED
        if result.returncode not in (0, SKIPPED) and not reached(scratch):
            print("skipped: cannot make a private mount namespace here")
            return SKIPPED
        return result.returncode

# SPDX-License-Identifier: MIT
"""Runs a test script again inside a private mount namespace (unshare -m),
where it may mount what nobody else sees."""

import argparse
import os
import subprocess
import sys
import tempfile

from programs import SKIPPED

UNSHARE = ["unshare", "-m", "--propagation", "private"]


def refusal():
    """Why no private mount namespace can be made here (what unshare said), or
    None where one can."""
    try:
        probe = subprocess.run([*UNSHARE, "true"], capture_output=True, text=True)
    except FileNotFoundError:
        return "no unshare"
    return probe.stderr.strip() if probe.returncode else None


def again_inside(script, arguments, replace=False, timeout=None):
    """Runs script again with these arguments in a private mount namespace,
    and gives its status; where replace is set, the run takes the place of
    this process, whose status is then the run's."""
    command = [*UNSHARE, sys.executable, os.path.abspath(script), *arguments]
    sys.stdout.flush()
    if replace:
        os.execvp(command[0], command)
    return subprocess.run(command, timeout=timeout).returncode


def add_inside(parser):
    """The option by which run_inside hands the script run again its scratch
    directory, and tells it that it runs inside."""
    parser.add_argument("--inside", help=argparse.SUPPRESS)


def run_inside(script, arguments, prefix, reached, timeout):
    """Starts script with arguments and --inside SCRATCH in a private mount
    namespace, with a scratch directory of its own, and gives its status.
    reached(scratch) tells whether the run got inside at all: where it did
    not, the test skips, saying why."""
    with tempfile.TemporaryDirectory(prefix=prefix) as scratch:
        try:
            status = again_inside(script, [*arguments, "--inside", scratch], timeout=timeout)
        except FileNotFoundError:
            print("skipped: no unshare here")
            return SKIPPED
        if status not in (0, SKIPPED) and not reached(scratch):
            print("skipped: cannot make a private mount namespace here")
            return SKIPPED
        return status

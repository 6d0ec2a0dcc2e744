# SPDX-License-Identifier: MIT
"""The programs under test, as a suite's command line names them: built for
this system, or Windows programs run under a Wine loader."""

import argparse
import atexit
import functools
import os
import subprocess

# The programs by name, as the command line gives them.
TOOLS = {}
# A command that the programs run under (Wine, for the Windows programs).
RUNNER = []
# Set when the programs are Windows programs: cases that only a POSIX system
# can show are skipped, each saying why.
WINDOWS = {"on": False}


def posix_only(reason):
    def decorate(test):
        @functools.wraps(test)
        def run(self, *args, **kwargs):
            if WINDOWS["on"]:
                self.skipTest(f"not on Windows: {reason}")
            return test(self, *args, **kwargs)
        return run
    return decorate


def parse_programs(add_arguments=None):
    """Reads --cellnudge, --cellnudge8 and the Wine options (and any the
    suite adds) into TOOLS, RUNNER and WINDOWS; gives the parsed options and
    the arguments left for unittest."""
    tools, runner, windows = TOOLS, RUNNER, WINDOWS
    parser = argparse.ArgumentParser()
    parser.add_argument("--cellnudge", required=True)
    parser.add_argument("--cellnudge8", required=True)
    parser.add_argument("--wine", metavar="WINE", help="run the programs, Windows programs, under this Wine loader")
    parser.add_argument("--wineserver", help="keep this Wine server up while the tests run")
    parser.add_argument("--windows", action="store_true", help="the programs are Windows programs, run as they are")
    if add_arguments is not None:
        add_arguments(parser)
    options, rest = parser.parse_known_args()
    tools["cellnudge"] = os.path.abspath(options.cellnudge)
    tools["cellnudge8"] = os.path.abspath(options.cellnudge8)
    if options.wine:
        runner.append(options.wine)
    if options.wineserver:
        # One server for all the runs, so that each program starts at once. It
        # must not hold our output pipes, or a test would wait for it to end.
        quiet = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
        subprocess.run([options.wineserver, "-p"], check=True, **quiet)
        atexit.register(subprocess.run, [options.wineserver, "-k"], **quiet)
        # The first program started also starts Wine's background services,
        # which keep whatever output it had: let that be nothing.
        subprocess.run([*runner, tools["cellnudge"], "--version"], check=True, timeout=300, **quiet)
    windows["on"] = bool(options.wine) or options.windows
    return options, rest

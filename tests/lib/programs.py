# SPDX-License-Identifier: MIT
"""The programs under test, as a suite's command line names them: built for
this system, or Windows programs run under a Wine loader; and what they
print when a run fails."""

import argparse
import atexit
import functools
import os
import shutil
import subprocess

PROGRAMS = ("cellnudge", "cellnudge8")
# What either program prints on standard output when a run fails.
FAILURE = b"File open error.\r\n"
# CTest's code for a test that skipped.
SKIPPED = 77

# The programs by name, as the command line gives them.
TOOLS = {}
# A command that the programs run under (Wine, for the Windows programs).
RUNNER = []
# Set when the programs are Windows programs: cases that only a POSIX system
# can show are skipped, each saying why.
WINDOWS = {"on": False}


def replaces_existing_output():
    """Whether a run puts a new file in an existing OUTPUT's place, so that
    another link to OUTPUT keeps the old map. Not under Wine: there a file's
    mode is what its security says, and no new file can be given the old
    one's group bits, so an existing OUTPUT is written itself."""
    return not (WINDOWS["on"] and RUNNER)


def posix_only(reason):
    def decorate(test):
        @functools.wraps(test)
        def run(self, *args, **kwargs):
            if WINDOWS["on"]:
                self.skipTest(f"not on Windows: {reason}")
            return test(self, *args, **kwargs)
        return run
    return decorate


# The system's calls beyond POSIX that a POSIX build of the programs uses, as
# its configure found them (the build hands them on in CELLNUDGE_EXTRAS). A
# suite run by hand, without it, takes the programs to have them all.
EXTRAS_VARIABLE = "CELLNUDGE_EXTRAS"


def has_extras(*names):
    """Whether the programs were built with every one of the extras named
    (NAMELESS_FILES, FALLOCATE, COPY_FILE_RANGE, ...). A Windows build has
    its own and answers yes."""
    found = os.environ.get(EXTRAS_VARIABLE)
    if found is None or WINDOWS["on"]:
        return True
    return set(names) <= set(found.split())


def needs_extras(*names, reason):
    """Skips a test, saying why, where the programs lack an extra it needs."""
    def decorate(test):
        @functools.wraps(test)
        def run(self, *args, **kwargs):
            if not has_extras(*names):
                missing = sorted(set(names) - set(os.environ.get(EXTRAS_VARIABLE, "").split()))
                self.skipTest(f"the programs are built without {', '.join(missing)}: {reason}")
            return test(self, *args, **kwargs)
        return run
    return decorate


def under_wine(loader):
    """The command that starts a Windows program under the Wine loader: with
    the address space laid out as the loader was linked for (setarch -R,
    ADDR_NO_RANDOMIZE). This Wine runs without its preloader, so the kernel
    puts the loader's heap anywhere in the gigabyte after it, which takes in
    the page Wine maps its shared user data at (0x7ffe0000); where it does,
    Wine exits 1 before the program starts, its message hidden by
    WINEDEBUG=-all."""
    setarch = shutil.which("setarch")
    if setarch is None:
        raise SystemExit("setarch (util-linux) is needed to run the Windows programs under Wine")
    return [setarch, "-R", loader]


def parse_programs(add_arguments=None, programs=PROGRAMS, wine=False, strict=False, **parser_options):
    """Reads --cellnudge and --cellnudge8 (those of programs, each required),
    the Wine options where wine is set, and any that the suite adds, into
    TOOLS, RUNNER and WINDOWS; gives the parsed options and the arguments left
    for unittest. Where strict, no argument may be left over."""
    tools, runner, windows = TOOLS, RUNNER, WINDOWS
    parser = argparse.ArgumentParser(**parser_options)
    for name in programs:
        parser.add_argument(f"--{name}", required=True)
    if wine:
        parser.add_argument("--wine", metavar="WINE", help="run the programs, Windows programs, under this Wine loader")
        parser.add_argument("--wineserver", help="keep this Wine server up while the tests run")
        parser.add_argument("--windows", action="store_true", help="the programs are Windows programs, run as they are")
    if add_arguments is not None:
        add_arguments(parser)
    if strict:
        options, rest = parser.parse_args(), []
    else:
        options, rest = parser.parse_known_args()
    for name in programs:
        tools[name] = os.path.abspath(getattr(options, name))
    if not wine:
        return options, rest
    if options.wine:
        runner.extend(under_wine(options.wine))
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


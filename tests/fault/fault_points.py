#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Every failure point of a run, in turn.

For each scenario and each fault point, the Nth call of that point is made to
fail, for N = 1, 2, ... until a run in which the fault never fired; that run
must succeed. The number of calls is never written down here: it is whatever
the tools make. Every faulted run must prove that its fault fired (the preload
logs it), and must end in one of the two whole outcomes:

- status 1, "File open error." and nothing else on standard output, INPUT
  byte-identical, OUTPUT exactly as it was (or still absent), and no file in
  the directory that was not there before;
- status 0, nothing on standard output, OUTPUT the new map, and no stray file.

A failed flush (fdatasync, fsync, or bytes handed to the disk while the file
is written) always fails the run. The flush of the
directory comes after the rename, so when it fails OUTPUT may already be the
new map, whole.

Every run has one worker (CELLNUDGE_WORKERS=1), so that the Nth call of a
point is the same call in every run; then some scenarios are run again with
several workers, for the points their threads reach, where which worker's
call fails is left to chance but the outcome must be whole all the same.
"""

import errno as errno_module
import os
import re
import sys
import tempfile

from cells import passed, with_header16
from files import clear, read, write
from outcome import report
from programs import FAILURE, TOOLS, has_extras, parse_programs
from runner import run

FIU_PRELOAD = "/usr/lib/fiu/fiu_posix_preload.so"
EPERM = 1
EINTR = 4
EIO = 5
ENOMEM = 12
EACCES = 13
EXDEV = 18
ENOLCK = 37
EINVAL = 22
EMFILE = 24
EFBIG = 27
ENOSPC = 28
EOPNOTSUPP = 95
# Workers: one for the deterministic runs, several for the runs that fail
# the calls the workers make.
ONE_WORKER = "1"
SEVERAL_WORKERS = "4"
WORKER_POINTS = [("posix/io/rw/pread", EIO), ("posix/io/rw/read", EIO), ("posix/mm/mmap", ENOMEM),
                 ("libc/mm/malloc", ENOMEM), ("extra/lseek", EIO), ("extra/fstat", EIO), ("posix/io/rw/pwrite", EIO)]
WORKER_SCENARIOS = {"new OUTPUT, -iw", "INPUT is OUTPUT, -iw", "8-bit existing OUTPUT, -mw",
                    "INPUT is OUTPUT, in place, -iw", "OUTPUT /dev/stdout, -iw",
                    "8-bit existing OUTPUT written directly, -iw"}
# The most calls of one point that a run may make before this test gives up on it.
MOST_CALLS = 10000

# (point, errno): libfiu's names, and "extra/<call>" for the calls that the
# preload wraps itself because libfiu does not.
POINTS = [
    ("posix/io/oc/open", EIO),
    ("posix/io/rw/read", EIO),
    ("posix/io/rw/read/reduce", EIO),
    ("posix/io/rw/pread", EIO),
    ("posix/io/rw/write", EIO),
    ("posix/io/rw/write/reduce", EIO),
    ("posix/io/rw/pwrite", EIO),
    ("posix/io/rw/pwrite/reduce", EIO),
    ("posix/io/rw/ftruncate", EIO),
    ("posix/io/oc/close", EIO),
    ("posix/io/dir/rename", EIO),
    ("posix/mm/mmap", ENOMEM),
    ("libc/mm/malloc", ENOMEM),
    ("libc/mm/calloc", ENOMEM),
    ("libc/mm/realloc", ENOMEM),
    ("extra/openat", EIO),
    ("extra/open_directory", EIO),
    ("extra/open_tmpfile", EIO),
    ("extra/open_tmpfile", ENOSPC),
    ("extra/open_tmpfile", EMFILE),
    ("extra/open_create", EIO),
    ("extra/open_create", ENOSPC),
    ("extra/linkat", EIO),
    ("extra/linkat", ENOSPC),
    ("extra/renameat", EIO),
    ("extra/fallocate", ENOSPC),
    ("extra/fallocate", EFBIG),
    ("extra/flock", EIO),
    ("extra/faccessat", EIO),
    ("extra/lseek", EIO),
    ("extra/ioctl", EIO),
    ("extra/ioctl", EOPNOTSUPP),
    ("extra/access", EIO),
    ("extra/fgetxattr", EIO),
    ("extra/flistxattr", EIO),
    ("extra/fsetxattr", EIO),
    ("extra/fsetxattr", EPERM),
    ("extra/acl", EIO),
    ("extra/getrlimit", EIO),
    ("extra/statx", EIO),
    ("extra/fstatat", EIO),
    ("extra/fstatfs", EIO),
    ("extra/realpath", EIO),
    ("extra/getrandom", EIO),
    ("extra/mkostemp", EIO),
    ("extra/fchmod", EIO),
    ("extra/chmod", EIO),
    ("extra/fchown", EIO),
    ("extra/chown", EIO),
    ("extra/stat", EIO),
    ("extra/lstat", EIO),
    ("extra/fstat", EIO),
    ("extra/readlink", EIO),
    ("extra/copy_file_range", EIO),
    ("extra/sendfile", EIO),
    ("extra/splice", EIO),
]
# Flushes: a failure fails the run, whatever the errno, for every file; a
# pipe that cannot be flushed (EINVAL) is no failure.
# Bytes handed to the disk while the file is still written (on ext4 and
# XFS) fail the same way.
FLUSH_POINTS = [("posix/io/sync/fdatasync", EIO), ("posix/io/sync/fdatasync", ENOSPC),
                ("posix/io/sync/fdatasync", EINVAL), ("posix/io/sync/fsync", EIO),
                ("extra/sync_file_range", EIO), ("extra/sync_file_range", ENOSPC)]
FLUSH_OF_THE_DIRECTORY = "posix/io/sync/fsync"
# unlinkat is called only to clean up after another failure, so it is tried
# while that other call always fails: the run must still fail whole, and a
# temporary file that could not be removed must be the only trace.
# Calls whose refusal asks the tool to go another way, which must succeed: an
# interrupted read or write is tried again, a file system without nameless
# files gets a named one, one that cannot reserve space is written without.
# A rename over OUTPUT that the directory refuses (EPERM, EACCES) is got
# round by copying the new file into OUTPUT itself.
RETRIED_POINTS = [("posix/io/rw/read", EINTR), ("posix/io/rw/write", EINTR), ("posix/io/rw/pwrite", EINTR),
                  ("extra/open_tmpfile", EOPNOTSUPP), ("extra/fallocate", EOPNOTSUPP),
                  ("extra/copy_file_range", EXDEV), ("extra/renameat", EPERM), ("extra/renameat", EACCES),
                  ("extra/flock", ENOLCK)]
# The removal refused after a refused rename too: the run still succeeds,
# with the new file's name the only trace.
CLEANUP_POINTS = [("posix/io/dir/unlink", EIO, "extra/renameat"), ("extra/unlinkat", EIO, "extra/renameat"),
                  ("extra/unlinkat", EIO, "posix/io/sync/fdatasync"),
                  ("extra/unlinkat", EPERM, f"extra/renameat:{EPERM}")]
# A file written directly has its room reserved before any byte changes: a
# failure there leaves it exactly as it was.
BEFORE_ANY_BYTE = {"extra/fallocate", "extra/getrlimit", "extra/flock"}

# What each kind of run must reach, so that a preload that wraps nothing cannot
# pass for a tool that never fails. Each entry is a set of alternatives (a
# file may be opened by open or openat, a copy may use copy_file_range).
OPENS = frozenset({"posix/io/oc/open", "extra/openat"})
READS = frozenset({"posix/io/rw/read", "posix/io/rw/pread"})
MOVES = frozenset({"posix/io/rw/read", "posix/io/rw/pread", "extra/copy_file_range", "extra/sendfile", "extra/splice"})
LOOKS = frozenset({"extra/stat", "extra/lstat", "extra/fstat", "extra/statx", "extra/fstatat"})
WRITES = frozenset({"posix/io/rw/write", "posix/io/rw/pwrite"})
RENAMES = frozenset({"posix/io/dir/rename", "extra/renameat"})
REACHED_BY_EVERY_RUN = [OPENS, READS, {"posix/io/oc/close"}, LOOKS, {"posix/io/sync/fdatasync"}]
# OUTPUT's directory, opened and asked whether it takes a new file.
LOOKS_AT_THE_DIRECTORY = [{"extra/open_directory"}, {"extra/faccessat"}]
# A new file without a name, named at the end and renamed over OUTPUT; the directory flushed.
COMMITS = [{"extra/open_tmpfile"}, {"extra/linkat"}, RENAMES, {"extra/getrandom"}, {"posix/io/sync/fsync"}]
REACHED_BY_REPLACE = REACHED_BY_EVERY_RUN + LOOKS_AT_THE_DIRECTORY + [WRITES] + COMMITS
# Where no nameless file can be made: a named one, made under a random name.
REACHED_BY_NAMED = REACHED_BY_EVERY_RUN + LOOKS_AT_THE_DIRECTORY + [WRITES, {"extra/open_create"}, RENAMES,
                                                                    {"extra/getrandom"}, {"posix/io/sync/fsync"}]
# What the replacement of an existing file carries over: its ACL, its attributes.
CARRIES = [{"extra/acl"}, {"extra/flistxattr"}]
# A file written itself (the directory refuses a new file, so faccessat
# always fails): its room reserved within the file-size limit.
REACHED_BY_DIRECT = REACHED_BY_EVERY_RUN + [{"extra/open_directory"}, WRITES, {"extra/getrlimit"},
                                            {"extra/fallocate"}]
REACHED_BY_STREAM = REACHED_BY_EVERY_RUN + [{"posix/io/rw/write"}]
# The new map written first to a nameless file, then copied into OUTPUT.
STAGES = [{"extra/open_tmpfile"}, {"extra/copy_file_range"}, {"extra/fstatfs"}, {"extra/flock"}]
# After a refused rename: the new file opened again by its name, its
# identity checked, copied into OUTPUT within its room, and its name removed.
COPIES_IN = [{"extra/openat"}, {"extra/fstat"}, {"extra/fallocate"}, {"extra/getrlimit"},
             {"extra/copy_file_range"}, {"extra/unlinkat"}]
REACHED_BY_COPY = [OPENS, MOVES, {"posix/io/oc/close"}, {"posix/io/sync/fdatasync"}] + COMMITS

# The calls of the system's extras, which a build without that extra never
# makes (it takes the POSIX path instead).
EXTRA_OF_CALL = {
    "extra/open_tmpfile": "NAMELESS_FILES", "extra/linkat": "NAMELESS_FILES", "extra/getrandom": "GETRANDOM",
    "extra/acl": "LIBACL", "extra/flistxattr": "LIBATTR", "extra/fgetxattr": "LIBATTR",
    "extra/fsetxattr": "LIBATTR", "extra/fallocate": "FALLOCATE", "extra/copy_file_range": "COPY_FILE_RANGE",
    "extra/fstatfs": "FILE_SYSTEM_MAGIC", "extra/statx": "STATX_MOUNT_ROOT",
    "extra/sync_file_range": "SYNC_FILE_RANGE", "extra/flock": "FLOCK",
}


def for_this_build(must):
    """What a run must reach, less the calls of the extras this build lacks."""
    kept = []
    for alternatives in must:
        made = {point for point in alternatives if point not in EXTRA_OF_CALL or has_extras(EXTRA_OF_CALL[point])}
        if made:
            kept.append(made)
    return kept


BLOCK = 1 << 20


def map_bytes(length, seed):
    pattern = bytes((index * 7 + seed) & 0xFF for index in range(4093))
    return (pattern * (length // len(pattern) + 1))[:length]


class Scenario:
    """One kind of run: its files before, and what a success gives."""

    def __init__(self, name, tool, width, option, params, data, output, old_output=None, link=False, direct=False,
                 named=False, owner=None, unstaged=False, refused=False):
        self.name, self.tool, self.option, self.params = name, tool, option, params
        self.data, self.output, self.old_output, self.link = data, output, old_output, link
        self.direct, self.named, self.owner, self.unstaged = direct, named, owner, unstaged
        self.refused = refused
        # A directory that takes no new file: OUTPUT is written directly, or
        # in place; where no nameless file can be made either, as the map is
        # read. A file system without nameless files: a named temporary file.
        # A directory that refuses the rename over OUTPUT without having said
        # so: the named file is copied into OUTPUT itself.
        self.always = (f"extra/faccessat:{EACCES}" + (f",extra/open_tmpfile:{EACCES}" if unstaged else "")
                       if direct else f"extra/open_tmpfile:{EOPNOTSUPP}" if named else None)
        if refused:
            self.always += f",extra/renameat:{EPERM}"
        match = int(params[1]) if len(params) > 1 else 0
        self.new_map = passed(data, width, option, int(params[0]), match)
        self.same_file = output == "in"
        self.to_stdout = output == "/dev/stdout"

    def prepare(self, directory):
        clear(directory)
        write(os.path.join(directory, "in"), self.data)
        if self.link:
            os.mkdir(os.path.join(directory, "real"))
            write(os.path.join(directory, "real", "target"), self.old_output)
            os.symlink("real/target", os.path.join(directory, "out"))
        elif self.old_output is not None:
            write(os.path.join(directory, "out"), self.old_output)
        if self.owner is not None:
            os.chown(self.target(directory), self.owner, self.owner)

    def target(self, directory):
        if self.link:
            return os.path.join(directory, "real", "target")
        return os.path.join(directory, "in" if self.same_file else "out")

    def arguments(self):
        return [self.option, "in", self.output, *self.params]


def errno_name(number):
    return errno_module.errorcode.get(number, str(number))


def common_prefix(first, second):
    """The length of the longest run of bytes that both start with."""
    length = 0
    step = 1 << 16
    while step:
        while first[length:length + step] == second[length:length + step] and length < min(len(first), len(second)):
            length += min(step, len(first) - length, len(second) - length)
        step //= 2
    return length


def tree(directory):
    names = []
    for root, dirs, files in os.walk(directory):
        for name in dirs + files:
            names.append(os.path.relpath(os.path.join(root, name), directory))
    return sorted(names)


class FaultRunner:
    def __init__(self, tools, preload, directory):
        self.tools, self.preload, self.dir = tools, preload, directory
        self.log = os.path.join(os.path.dirname(directory), "fault.log")
        self.points = 0
        self.failed_runs = 0
        self.survived_runs = 0
        self.problems = []
        self.workers = ONE_WORKER

    def run(self, scenario, point, errno, nth, always=None):
        if os.path.exists(self.log):
            os.remove(self.log)
        environment = dict(os.environ, FAULT_NAME=point, FAULT_N=str(nth), FAULT_ERRNO=str(errno),
                           FAULT_LOG=self.log, LD_PRELOAD=f"{self.preload} {FIU_PRELOAD}",
                           CELLNUDGE_WORKERS=self.workers)
        if always:
            environment["FAULT_ALWAYS"] = always
        result = run([self.tools[scenario.tool], *scenario.arguments()], cwd=self.dir, env=environment, timeout=60)
        log = read(self.log).decode().split() if os.path.exists(self.log) else []
        fired = "fired" in log
        calls = int(log[log.index("calls") + 1]) if "calls" in log else None
        return result, fired, calls

    def problem(self, scenario, point, nth, text):
        self.problems.append(f"{scenario.name}: {point} call {nth}: {text}")

    def check(self, scenario, point, nth, result, before, leftover_allowed=False, new_on_failure=False):
        """Checks one run's outcome; gives whether it succeeded. new_on_failure:
        a failed run may have put the new map, whole, in place already."""
        say = lambda text: self.problem(scenario, point, nth, f"{text} (status {result.returncode}, "
                                                                 f"stdout {result.stdout[-60:]!r})")
        if result.returncode < 0 or result.returncode not in (0, 1):
            say("the run did not end with status 0 or 1")
            return False
        succeeded = result.returncode == 0
        if scenario.to_stdout:
            expected_stdout = scenario.new_map if succeeded else None
            # Standard output is OUTPUT: a failed run writes no message into
            # it, only what of the map it had written.
            if not succeeded and not scenario.new_map.startswith(result.stdout):
                say("standard output is not part of the new map alone")
            if succeeded and result.stdout != expected_stdout:
                say("standard output is not the new map")
        elif result.stdout != (b"" if succeeded else FAILURE):
            say("wrong standard output")
        if result.stderr:
            say(f"something on standard error: {result.stderr[:200]!r}")

        input_now = read(os.path.join(self.dir, "in"))
        if scenario.same_file and scenario.direct and point in BEFORE_ANY_BYTE and not succeeded:
            if input_now != scenario.data:
                say("the map file changed though its room could not be reserved")
        elif scenario.same_file and scenario.direct:
            # Rewritten in place, block by block: a failure part-way leaves the
            # blocks before it new and the rest old, but never a shorter file.
            written = common_prefix(scenario.new_map, input_now)
            if len(input_now) != len(scenario.data) or (
                    input_now[written:] != scenario.data[written:] if not succeeded else written != len(input_now)):
                say("the map rewritten in place is not the new map up to a point and the old one after it")
        elif scenario.same_file:
            if new_on_failure and not succeeded and input_now == scenario.new_map:
                pass
            elif input_now != (scenario.new_map if succeeded else scenario.data):
                say("the map file is neither the old map" if not succeeded else "the map file is not the new map")
        elif input_now != scenario.data:
            say("INPUT changed")
        if not scenario.to_stdout and not scenario.same_file:
            target = scenario.target(self.dir)
            if succeeded:
                if not os.path.exists(target) or read(target) != scenario.new_map:
                    say("OUTPUT is not the new map")
            elif scenario.direct and point in BEFORE_ANY_BYTE:
                if read(target) != scenario.old_output:
                    say("OUTPUT written directly changed though its room could not be reserved")
            elif scenario.direct or scenario.refused and scenario.old_output is not None:
                # Written directly, which is not atomic: the old file, the new
                # map up to the failure and the old file after it, or the new
                # map whole. A refused rename copies the new file in so.
                now = read(target)
                written = common_prefix(scenario.new_map, now)
                if now != scenario.new_map and now[written:] != scenario.old_output[written:]:
                    say("OUTPUT written directly is neither the old file nor the new map up to a point")
            elif new_on_failure and os.path.exists(target) and read(target) == scenario.new_map:
                pass
            elif scenario.old_output is None:
                if os.path.lexists(target):
                    say("a new OUTPUT was left behind by a failed run")
            elif read(target) != scenario.old_output:
                say("OUTPUT is not the old one")
            if scenario.link and not os.path.islink(os.path.join(self.dir, "out")):
                say("the symbolic link was replaced")
        after = tree(self.dir)
        expected = set(before)
        if (succeeded or new_on_failure and os.path.exists(os.path.join(self.dir, "out"))) and \
                not scenario.to_stdout and not scenario.same_file:
            expected.add("out")
        extra = sorted(set(after) - expected)
        missing = sorted(expected - set(after))
        if leftover_allowed:
            pattern = re.compile(r"(real/)?\.(out|in|target)\.cellnudge8?-[A-Za-z0-9]{6}$")
            extra = [name for name in extra if not pattern.match(name)]
        if extra or missing:
            say(f"the directory changed: extra {extra}, missing {missing}")
        return succeeded

    def try_point(self, scenario, point, errno, cleanup_after=None, must_succeed=False, must_fail=False):
        """Fails each call of point in turn; gives the calls made by the clean run."""
        always = ",".join(name for name in (scenario.always, cleanup_after) if name)
        for nth in range(1, MOST_CALLS + 1):
            scenario.prepare(self.dir)
            before = tree(self.dir)
            result, fired, calls = self.run(scenario, point, errno, nth, always)
            succeeded = self.check(scenario, point, nth, result, before, leftover_allowed=cleanup_after is not None,
                                   new_on_failure=point == FLUSH_OF_THE_DIRECTORY)
            if not fired:
                if cleanup_after is None and not succeeded:
                    self.problem(scenario, point, nth, "a run with no fault left did not succeed")
                return nth - 1, calls
            self.points += 1
            if must_succeed and not succeeded:
                self.problem(scenario, point, nth, f"the run failed on errno {errno}, which asks for another way")
            if must_fail and succeeded:
                self.problem(scenario, point, nth, f"the run succeeded though a flush failed (errno {errno})")
            if succeeded:
                self.survived_runs += 1
            else:
                self.failed_runs += 1
        self.problem(scenario, point, MOST_CALLS, "the fault kept firing")
        return MOST_CALLS, None


def scenarios():
    # Maps of several blocks, so that reads and writes come many times per run.
    several = 2 * BLOCK + 123457
    data16 = map_bytes(several, 1)
    headered = with_header16(1000, 1100, map_bytes(several, 2))
    data8 = map_bytes(several, 3)
    old = b"old output, shorter than the map"
    return [
        Scenario("new OUTPUT, -iw", "cellnudge", 2, "-iw", ["1"], data16, "out"),
        Scenario("existing OUTPUT, -m", "cellnudge", 2, "-m", ["5", "7"], headered, "out", old),
        Scenario("INPUT is OUTPUT, -iw", "cellnudge", 2, "-iw", ["257"], data16, "in"),
        Scenario("symlinked OUTPUT, -mw", "cellnudge", 2, "-mw", ["3", "1799"], data16, "out", old, link=True),
        Scenario("OUTPUT /dev/stdout, -iw", "cellnudge", 2, "-iw", ["1"], data16, "/dev/stdout"),
        Scenario("8-bit new OUTPUT, -i", "cellnudge8", 1, "-i", ["9"], data8, "out"),
        Scenario("8-bit existing OUTPUT, -mw", "cellnudge8", 1, "-mw", ["1", "3"], data8, "out", old),
        Scenario("8-bit INPUT is OUTPUT, -iw", "cellnudge8", 1, "-iw", ["255"], data8, "in"),
        Scenario("8-bit OUTPUT /dev/stdout, -m", "cellnudge8", 1, "-m", ["1", "3"], data8, "/dev/stdout"),
        Scenario("copy to existing OUTPUT, -x", "cellnudge", 2, "-x", ["1"], headered, "out", old),
        Scenario("INPUT is OUTPUT, in place, -iw", "cellnudge", 2, "-iw", ["1"], data16, "in", direct=True),
        Scenario("8-bit INPUT is OUTPUT, in place, -m", "cellnudge8", 1, "-m", ["1", "17"], data8, "in", direct=True),
        # Longer than the map, so that the file written directly is cut to its length.
        Scenario("existing OUTPUT written directly, -i", "cellnudge", 2, "-i", ["1"], headered, "out",
                 map_bytes(len(headered) + 5000, 9), direct=True),
        Scenario("8-bit existing OUTPUT written directly, -iw", "cellnudge8", 1, "-iw", ["2"], data8, "out", old,
                 direct=True),
        # No file without a name can be made: OUTPUT is written as the map is read.
        Scenario("existing OUTPUT written as the map is read, -mw", "cellnudge", 2, "-mw", ["1", "3"], data16, "out",
                 map_bytes(len(data16) + 5000, 4), direct=True, unstaged=True),
        Scenario("one block, new OUTPUT, -iw", "cellnudge", 2, "-iw", ["1"], data16[:1000], "out"),
        Scenario("named temporary file, existing OUTPUT, -iw", "cellnudge", 2, "-iw", ["1"], data16, "out", old,
                 named=True),
        Scenario("8-bit named temporary file, new OUTPUT, -mw", "cellnudge8", 1, "-mw", ["1", "3"], data8, "out",
                 named=True),
        Scenario("named temporary file, INPUT is OUTPUT, -iw", "cellnudge", 2, "-iw", ["3"], data16, "in",
                 named=True),
        # Longer than the map, so that the file copied into is cut to its length.
        Scenario("rename refused, existing OUTPUT, -iw", "cellnudge", 2, "-iw", ["1"], data16, "out",
                 map_bytes(len(data16) + 5000, 8), named=True, refused=True),
        Scenario("8-bit rename refused, new OUTPUT, -mw", "cellnudge8", 1, "-mw", ["1", "3"], data8, "out",
                 named=True, refused=True),
    ] + ([
        # The replacement is given the old file's owner and group.
        Scenario("existing OUTPUT of another owner, -iw", "cellnudge", 2, "-iw", ["1"], data16, "out", old,
                 owner=65534),
    ] if os.geteuid() == 0 else [])


def points_to_reach(scenario):
    """What a run of the scenario must reach, as this build makes it."""
    return for_this_build(points_to_reach_with_every_extra(scenario))


def points_to_reach_with_every_extra(scenario):
    """What a run of the scenario must reach where the system has every extra."""
    if scenario.to_stdout:
        return REACHED_BY_STREAM
    if scenario.option not in ("-i", "-m", "-iw", "-mw"):
        return REACHED_BY_COPY
    if scenario.direct:
        longer = scenario.old_output is not None and len(scenario.old_output) > len(scenario.new_map)
        # An old file longer than the map is cut to its length. INPUT written
        # in place by a job that leaves zero cells as they are keeps its holes:
        # nothing is reserved, since reserving would fill them.
        must = REACHED_BY_DIRECT
        # Nothing is reserved for a file that holds blocks for the whole new
        # length already (INPUT itself, an old OUTPUT at least as long).
        holds_its_length = scenario.same_file or (scenario.old_output is not None and
                                                  len(scenario.old_output) >= len(scenario.new_map))
        if holds_its_length:
            must = [points for points in must if points != {"extra/fallocate"}]
        # An existing OUTPUT gets the new map from a nameless file, by the
        # kernel's copy, where one can be made.
        if not scenario.same_file and not scenario.unstaged:
            must = must + STAGES
        return must + ([{"posix/io/rw/ftruncate"}] if longer else [])
    # Without nameless files every replacement is a named one.
    must = REACHED_BY_NAMED if scenario.named or not has_extras("NAMELESS_FILES") else REACHED_BY_REPLACE
    if scenario.refused:
        # Every rename refused: the new file opened again and copied in, its
        # name removed; an existing OUTPUT cut to length, a new one's name
        # flushed.
        must = [points for points in must if points not in (RENAMES, {"posix/io/sync/fsync"})] + COPIES_IN
        must = must + [{"posix/io/rw/ftruncate"} if scenario.old_output is not None else {"posix/io/sync/fsync"}]
    if scenario.old_output is not None or scenario.same_file:
        must = must + CARRIES
    if scenario.owner is not None:
        must = must + [{"extra/fchown"}]
    return must


def main():
    options, _ = parse_programs(lambda parser: parser.add_argument("--preload", required=True), strict=True)
    with tempfile.TemporaryDirectory(prefix="cellnudge-fault-") as scratch:
        directory = os.path.join(scratch, "run")
        os.mkdir(directory)
        runner = FaultRunner(TOOLS, os.path.abspath(options.preload), directory)
        for scenario in scenarios():
            reached = set()
            summary = []
            for point, errno in POINTS:
                tried, calls = runner.try_point(scenario, point, errno)
                if tried:
                    reached.add(point)
                    summary.append(f"{point.split('/', 1)[1] if point.startswith('extra/') else point}"
                                   f"{'' if errno == EIO else f' ({errno_name(errno)})'}={tried}")
            for point, errno in FLUSH_POINTS:
                # A pipe that cannot be flushed is no failure; any file is.
                tolerated = errno == EINVAL and scenario.to_stdout
                tried, _ = runner.try_point(scenario, point, errno, must_succeed=tolerated, must_fail=not tolerated)
                if tried:
                    reached.add(point)
                    summary.append(f"{point} ({errno_name(errno)})={tried}")
            for point, errno in RETRIED_POINTS:
                tried, _ = runner.try_point(scenario, point, errno, must_succeed=True)
                if tried:
                    summary.append(f"{point.split('/', 1)[1] if point.startswith('extra/') else point} "
                                   f"({errno_name(errno)})={tried}")
            for point, errno, always in CLEANUP_POINTS if not scenario.direct else []:
                tried, _ = runner.try_point(scenario, point, errno, always)
                if tried:
                    reached.add(point)
                    summary.append(f"{point} (after {always})={tried}")
            must = points_to_reach(scenario)
            unreached = [sorted(alternatives) for alternatives in must if not alternatives & reached]
            if unreached:
                runner.problems.append(f"{scenario.name}: never reached any of {unreached}")
            print(f"{scenario.name}: {sum(int(item.rsplit('=', 1)[1]) for item in summary)} points: "
                  f"{', '.join(summary)}", flush=True)
        # Several workers: a worker's failure must reach the one catch, and
        # the run must still end whole.
        runner.workers = SEVERAL_WORKERS
        for scenario in scenarios():
            if scenario.name not in WORKER_SCENARIOS:
                continue
            summary = []
            for point, errno in WORKER_POINTS:
                tried, _ = runner.try_point(scenario, point, errno)
                summary.append(f"{point}={tried}")
            print(f"{scenario.name}, {SEVERAL_WORKERS} workers: {', '.join(summary)}", flush=True)
    print(f"fault points tried: {runner.points} ({runner.failed_runs} runs failed whole, "
          f"{runner.survived_runs} succeeded despite the fault)")
    status = report(runner.problems, most=50)
    if runner.problems:
        print(f"{len(runner.problems)} problems")
    return status


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""End-to-end tests of how OUTPUT is written: replaced, written directly, or
refused, as the user who runs the tool may write it; and every fallback.

Root passes every permission check, so under a root suite each run drops to
an unprivileged user (uid 65534, in a group made for the test) with fixtures
made and given away as root beforehand; a second owner is uid 1 (daemon).
Under an ordinary user the runs are that user's, and only the rows that need
another user are skipped. Rows that mount run in a private mount namespace:
the script starts itself again under unshare, and skips them where mounting
is refused.

Every row checks the status, standard output, OUTPUT's bytes, owner, group,
mode, ACL and extended attributes, its inode (a replacement is a new file, a
direct write the same one) and that nothing is left beside it.
"""

import argparse
import collections
import errno
import fcntl
import grp
import os
import pwd
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from cells import WIDTHS, passed
from namespace import again_inside, refusal
from programs import FAILURE, PROGRAMS, SKIPPED, TOOLS, has_extras, needs_extras, parse_programs
from runner import NOBODY, User, run, scratch_parent
from scratch import MountCase

TEST_GROUP = "cellnudge-test"
# Who runs the tool and who owns "another user's" files; filled in by main().
IDS = {}
# Whether this process is in a private mount namespace, and why not.
MOUNTS = {"private": False, "why": ""}
PATH_MAX = os.pathconf("/", "PC_PATH_MAX")

# An odd length, so that cellnudge carries a trailing partial cell.
MAP = bytes(range(256)) * 16 + b"\x05"
# Longer than MAP, so that a direct write that does not cut OUTPUT to the new
# length at its end shows.
OLD_OUTPUT = b"the old output\n" * 400


def nudged(tool, data):
    """What -iw 1 makes of data."""
    return passed(data, WIDTHS[tool], "-iw", 1)


ACL_TAGS = {0x01: "user", 0x02: "user", 0x04: "group", 0x08: "group", 0x10: "mask", 0x20: "other"}


def acl_text(raw):
    """The entries of a system.posix_acl_* attribute, as getfacl -cn shows them,
    so that a difference reads as one."""
    entries = []
    for offset in range(4, len(raw), 8):
        tag, perm, ident = struct.unpack_from("<HHI", raw, offset)
        qualifier = str(ident) if tag in (0x02, 0x08) else ""
        bits = "".join(letter if perm & bit else "-" for letter, bit in (("r", 4), ("w", 2), ("x", 1)))
        entries.append(f"{ACL_TAGS.get(tag, hex(tag))}:{qualifier}:{bits}")
    return ",".join(entries)


def describe(descriptor):
    """Owner, group, mode and every extended attribute (the ACL among them) of
    an open file."""
    info = os.fstat(descriptor)
    attributes = {}
    for name in sorted(os.listxattr(descriptor)):
        value = os.getxattr(descriptor, name)
        attributes[name] = acl_text(value) if name.startswith("system.posix_acl_") else value
    return {"owner": info.st_uid, "group": info.st_gid, "mode": oct(info.st_mode), "attributes": attributes,
            "flags": inode_flags(descriptor)}


# FS_IOC_GETFLAGS, and the inode flags (chattr) that an owner may set and a
# replacement must carry: s u c S d A t C m.
GET_FLAGS = 0x80086601
CARRIED_FLAGS = 0x1 | 0x2 | 0x4 | 0x8 | 0x40 | 0x80 | 0x8000 | 0x800000 | 0x4000


def inode_flags(descriptor):
    """The carried inode flags of an open file, or None where its file system has none."""
    try:
        value = fcntl.ioctl(descriptor, GET_FLAGS, struct.pack("i", 0))
    except OSError:
        return None
    return struct.unpack("i", value)[0] & CARRIED_FLAGS


def snapshot(path, dir_fd=None):
    """Everything about a file that a row checks, or None where it is missing."""
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=dir_fd)
    except FileNotFoundError:
        return None
    try:
        info = os.fstat(descriptor)
        chunks = []
        while chunk := os.read(descriptor, 1 << 20):
            chunks.append(chunk)
        return {"bytes": b"".join(chunks), "inode": info.st_ino, "mtime": info.st_mtime_ns,
                "kept": describe(descriptor)}
    finally:
        os.close(descriptor)


USERS = {"runner": ("uid", "gid"), "other": ("other_uid", "other_gid")}


def owner(owned_by):
    """(uid, gid) for "runner", "other" or "root", each with its own group, or
    "USER:GROUP" with GROUP "group" (the test's group, the runner's too) or
    "other" (the other user's, not the runner's)."""
    user, _, group = owned_by.partition(":")
    uid, gid = (0, 0) if user == "root" else (IDS[USERS[user][0]], IDS[USERS[user][1]])
    return uid, {"": gid, "group": IDS["test_gid"], "other": IDS["other_gid"]}[group]


class PolicyCase(MountCase):
    PREFIX = "cellnudge-policy-"
    BYTES_NAME = "OUTPUT"
    DUMP_LIMIT = 128

    def setUp(self):
        # The unprivileged runner must reach the fixtures. A row that finds out
        # only when it runs would leave its mounts and fillers to the next.
        if IDS["drop"]:
            self.PARENT = scratch_parent(self.dropped())
            if self.PARENT is None:
                self.skipTest(f"uid {IDS['uid']} cannot reach {' or '.join(sorted({tempfile.gettempdir(), '/tmp'}))}")
        super().setUp()
        os.chmod(self.dir, 0o755)
        self.immutable = []

    def tearDown(self):
        for path in self.immutable:
            subprocess.run(["chattr", "-i", path], check=True)
        super().tearDown()

    @staticmethod
    def dropped():
        """The runner of a root suite: uid 65534, in the test's group."""
        return User(IDS["uid"], IDS["gid"], (IDS["test_gid"],))

    def needs_another_user(self):
        if not IDS["drop"]:
            self.skipTest(f"needs a second user and root to make its files; the suite runs as uid {IDS['uid']}")

    def needs_mounts(self):
        if not MOUNTS["private"]:
            self.skipTest(MOUNTS["why"])

    def mount(self, target, *args):
        self.needs_mounts()
        self.mount_or_skip(f"mounting is refused here: mount {' '.join(args)}", *args, target)

    def make_dir(self, name, owned_by, mode):
        path = self.path(name)
        os.mkdir(path)
        os.chown(path, *owner(owned_by))
        os.chmod(path, mode)
        return path

    def make_file(self, path, data, owned_by="runner", mode=0o644):
        with open(path, "wb") as handle:
            handle.write(data)
        # The owner first: a change of owner clears the set-id bits.
        os.chown(path, *owner(owned_by))
        os.chmod(path, mode)
        return path

    def spawn(self, command, who="runner", stdout=subprocess.PIPE, limit_file_size=None, umask=None, close=None,
              env=None):
        """Runs a command as the runner (uid 65534 under a root suite) or as
        root, with a file-size limit, a umask, one descriptor closed, or an
        environment of its own."""
        user = self.dropped() if who == "runner" and IDS["drop"] else None
        return run(command, stdin=subprocess.DEVNULL, stdout=stdout, cwd=self.dir, env=env, user=user,
                   limits={"file_size": limit_file_size}, umask=umask, close=() if close is None else (close,))

    def run_tool(self, tool, *args, **how):
        return self.spawn([TOOLS[tool], *args], **how)

    def assertRun(self, result, status, stdout=b""):
        self.assertEqual((result.returncode, result.stdout), (status, stdout), f"stderr: {result.stderr!r}")

    def assertOutcome(self, outcome, before, after, new_bytes):
        """Checks OUTPUT after a run against what it was before: its bytes, and
        whether it is the same file, for a run that left it (UNTOUCHED), wrote
        it directly (DIRECT) or replaced it (REPLACED). All three keep
        everything the file had."""
        self.assertIsNotNone(after, "OUTPUT is gone")
        self.assertEqual(after["kept"], before["kept"], "owner, group, mode or attributes changed")
        if outcome == UNTOUCHED:
            self.assertBytes(after["bytes"], before["bytes"])
            self.assertEqual(after["mtime"], before["mtime"], "OUTPUT was written")
        else:
            self.assertBytes(after["bytes"], new_bytes)
        if outcome == REPLACED:
            self.assertNotEqual(after["inode"], before["inode"], "written directly, not replaced")
        else:
            self.assertEqual(after["inode"], before["inode"], "replaced by a new file")


UNTOUCHED, DIRECT, REPLACED, ABSENT = "untouched", "direct", "replaced", "absent"

# directory: "own" (the runner's, 0755); "group" (root:testgroup, 0775, the
# runner in that group); "sticky" (root, 1777); "closed" (one the runner may
# not write: root's 0755, or the runner's own 0555 when the suite is not root).
# owner and mode: OUTPUT's, None for a new OUTPUT; extra: "acl" adds a named
# user entry, "attribute" a user attribute, "flags" the no-dump and no-atime
# inode flags, "immutable" the immutable flag,
# "hard link" a second name (which keeps the old content), "default ACL" one on
# the directory; same_file: INPUT is OUTPUT;
# who: "runner" or "root".
Row = collections.namedtuple("Row", "name directory owner mode extra same_file args who outcome")
PERMISSION_ROWS = [
    Row("read-only file of the runner's own", "own", "runner", 0o444, None, False, ["-iw", "1"], "runner",
        UNTOUCHED),
    Row("read-only file of another user, group directory", "group", "other", 0o444, None, False, ["-iw", "1"],
        "runner", UNTOUCHED),
    Row("non-writable file of another user, group directory", "group", "other", 0o644, None, False, ["-iw", "1"],
        "runner", UNTOUCHED),
    Row("group-writable file of another user", "group", "other:group", 0o664, None, False, ["-iw", "1"], "runner",
        DIRECT),
    Row("writable file of another user, sticky directory", "sticky", "other", 0o666, None, False, ["-iw", "1"],
        "runner", DIRECT),
    Row("runner's file, directory the runner may not write", "closed", "runner", 0o644, None, False, ["-iw", "1"],
        "runner", DIRECT),
    Row("runner's file as INPUT and OUTPUT, directory the runner may not write", "closed", "runner", 0o644, None,
        True, ["-iw", "1"], "runner", DIRECT),
    Row("new OUTPUT, directory the runner may not write", "closed", None, None, None, False, ["-iw", "1"], "runner",
        ABSENT),
    Row("runner's file of another group of the runner's", "own", "runner:group", 0o640, None, False, ["-iw", "1"],
        "runner", REPLACED),
    Row("runner's file of a group the runner is not in", "own", "runner:other", 0o664, None, False, ["-iw", "1"],
        "runner", DIRECT),
    Row("ACL with a mask", "own", "runner", 0o640, "acl", False, ["-iw", "1"], "runner", REPLACED),
    Row("no ACL, in a directory with a default ACL", "own", "runner", 0o640, "default ACL", False, ["-iw", "1"],
        "runner", REPLACED),
    Row("hard-linked file", "own", "runner", 0o644, "hard link", False, ["-iw", "1"], "runner", REPLACED),
    Row("user attribute", "own", "runner", 0o644, "attribute", False, ["-iw", "1"], "runner", REPLACED),
    Row("no-dump and no-atime inode flags", "own", "runner", 0o644, "flags", False, ["-iw", "1"], "runner",
        REPLACED),
    Row("read-only INPUT as OUTPUT", "own", "runner", 0o444, None, True, ["-iw", "1"], "runner", UNTOUCHED),
    Row("read-only INPUT as OUTPUT, amount 0", "own", "runner", 0o444, None, True, ["-iw", "0"], "runner",
        UNTOUCHED),
    Row("read-only INPUT as OUTPUT, option -x", "own", "runner", 0o444, None, True, ["-x", "1"], "runner",
        UNTOUCHED),
    Row("root, read-only file of another user", "own", "other", 0o444, None, False, ["-iw", "1"], "root", REPLACED),
    Row("root, immutable file", "own", "root", 0o644, "immutable", False, ["-iw", "1"], "root", UNTOUCHED),
    Row("root, set-id file of another user", "own", "other", 0o6755, None, False, ["-iw", "1"], "root", REPLACED),
]
DIRECTORIES = {"own": ("runner", 0o755), "group": ("root:group", 0o775), "sticky": ("root", 0o1777),
               "closed": ("root", 0o755)}


class PermissionTest(PolicyCase):
    def test_runs_are_made_as_the_unprivileged_user(self):
        # Otherwise every row below would run as root and prove nothing.
        result = self.spawn(["sh", "-c", "id -u; id -ru; id -g; id -rg; id -G"])
        self.assertEqual(result.returncode, 0, result.stderr)
        ids = [int(number) for number in result.stdout.split()]
        self.assertEqual(ids[:4], [IDS["uid"]] * 2 + [IDS["gid"]] * 2)
        if IDS["drop"]:
            self.assertEqual(sorted(ids[4:]), sorted({IDS["gid"], IDS["test_gid"]}))

    def prepare(self, row, tool):
        """Makes the row's directory and OUTPUT; gives OUTPUT's and INPUT's paths."""
        owned_by, mode = DIRECTORIES[row.directory]
        if row.directory == "closed" and not IDS["drop"]:
            owned_by, mode = "runner", 0o555
        directory = self.path(f"{tool}-{len(os.listdir(self.dir))}")
        os.mkdir(directory)
        output = os.path.join(directory, "out")
        if row.owner is not None:
            self.make_file(output, MAP if row.same_file else OLD_OUTPUT, row.owner, row.mode)
        if row.extra == "acl":
            # A named user entry: the group bits of the mode become the mask.
            subprocess.run(["setfacl", "-m", "u:1:rw", output], check=True)
        elif row.extra == "attribute":
            os.setxattr(output, "user.origin", b"survey of 1998")
        elif row.extra == "flags":
            subprocess.run(["chattr", "+dA", output], check=True)
        elif row.extra == "immutable":
            subprocess.run(["chattr", "+i", output], check=True)
            self.immutable.append(output)
        elif row.extra == "hard link":
            os.link(output, os.path.join(directory, "other name"))
        elif row.extra == "default ACL":
            # What a new file in the directory would get, and OUTPUT has not.
            subprocess.run(["setfacl", "-d", "-m", "u::rw,g::rw,o::rw,u:1:rwx", directory], check=True)
        os.chown(directory, *owner(owned_by))
        os.chmod(directory, mode)
        return output, (output if row.same_file else self.path("in"))

    # What a replacement carries only with the system's calls beyond POSIX:
    # a build without them carries owner and mode alone.
    EXTRAS_OF_ROW = {"acl": "LIBACL", "default ACL": "LIBACL", "attribute": "LIBATTR", "flags": "INODE_FLAGS"}

    def test_rows(self):
        self.make_file(self.path("in"), MAP, "runner", 0o644)
        for row in PERMISSION_ROWS:
            for tool in PROGRAMS:
                with self.subTest(row.name, tool=tool):
                    extra = self.EXTRAS_OF_ROW.get(row.extra)
                    if extra is not None and not has_extras(extra):
                        self.skipTest(f"the programs are built without {extra}: owner and mode alone are carried")
                    needs_other = row.who == "root" or row.directory in ("group", "sticky") or (
                        "other" in (row.owner or "") or row.owner == "runner:group")
                    if needs_other:
                        self.needs_another_user()
                    output, source = self.prepare(row, tool)
                    directory = os.path.dirname(output)
                    listing = sorted(os.listdir(directory))
                    before = snapshot(output)
                    result = self.run_tool(tool, row.args[0], source, output, *row.args[1:], who=row.who)
                    if row.outcome in (UNTOUCHED, ABSENT):
                        self.assertRun(result, 1, FAILURE)
                    else:
                        self.assertRun(result, 0)
                    self.assertEqual(sorted(os.listdir(directory)), listing, "something was left or removed")
                    self.assertBytes(snapshot(self.path("in"))["bytes"], MAP, "INPUT")
                    if row.extra == "hard link":
                        self.assertBytes(snapshot(os.path.join(directory, "other name"))["bytes"], OLD_OUTPUT,
                                         "the other name")
                    if row.outcome == ABSENT:
                        self.assertIsNone(snapshot(output))
                    else:
                        self.assertOutcome(row.outcome, before, snapshot(output), nudged(tool, MAP))


BIG = MAP * 16  # 64 KiB and a bit
# (name, INPUT is OUTPUT, the file-size limit, outcome): a direct write under a
# limit below the new length fails before any byte of OUTPUT changes; one
# exactly at the new length succeeds.
LIMIT_ROWS = [
    ("direct write, limit far below", False, 16 << 10, UNTOUCHED),
    ("direct write, limit one byte below", False, len(BIG) - 1, UNTOUCHED),
    ("direct write, limit at the new length", False, len(BIG), DIRECT),
    ("in place, limit far below", True, 16 << 10, UNTOUCHED),
    ("in place, limit one byte below", True, len(BIG) - 1, UNTOUCHED),
    ("in place, limit at the length", True, len(BIG), DIRECT),
]


class FileSizeLimitTest(PolicyCase):
    def test_direct_write_under_a_limit(self):
        self.make_file(self.path("in"), BIG, "runner", 0o644)
        for tool in PROGRAMS:
            for name, same_file, limit, outcome in LIMIT_ROWS:
                with self.subTest(name, tool=tool):
                    directory = self.path(f"{tool}-{len(os.listdir(self.dir))}")
                    os.mkdir(directory)
                    output = self.make_file(os.path.join(directory, "out"), BIG if same_file else OLD_OUTPUT)
                    # A directory the runner may not write, so OUTPUT is written directly.
                    os.chmod(directory, 0o755 if IDS["drop"] else 0o555)
                    before = snapshot(output)
                    result = self.run_tool(tool, "-iw", output if same_file else self.path("in"), output, "1",
                                           limit_file_size=limit)
                    if outcome == UNTOUCHED:
                        self.assertRun(result, 1, FAILURE)
                    else:
                        self.assertRun(result, 0)
                    self.assertEqual(os.listdir(directory), ["out"])
                    self.assertOutcome(outcome, before, snapshot(output), nudged(tool, BIG))
                    if not same_file:
                        self.assertBytes(snapshot(self.path("in"))["bytes"], BIG, "INPUT")

    def test_no_change_copy_up_to_the_limit(self):
        # The kernel's copy ends exactly at the end of INPUT, where the limit is.
        self.make_file(self.path("in"), MAP, "runner", 0o644)
        for tool, amount in (("cellnudge", "65536"), ("cellnudge8", "256")):
            with self.subTest(tool=tool):
                output = self.path(f"out-{tool}")
                self.assertRun(self.run_tool(tool, "-iw", "in", output, amount, limit_file_size=len(MAP),
                                             who="root"), 0)
                self.assertBytes(snapshot(output)["bytes"], MAP)
        self.assertEqual(sorted(os.listdir(self.dir)), ["in", "out-cellnudge", "out-cellnudge8"])


class LongPathTest(PolicyCase):
    def nested(self, length):
        """Makes directories for a relative OUTPUT path of exactly length
        bytes, ending in a 200-byte name; gives the path and a descriptor of
        its directory (the path is too long for most calls from here)."""
        final = "o" * 200
        parts = []
        # Each directory takes its name and a slash.
        room = length - len(final)
        while room:
            part = min(room - 1, 250)
            if room - (part + 1) == 1:  # a slash alone is no directory
                part -= 1
            parts.append("d" * part)
            room -= part + 1
        descriptor = os.open(self.dir, os.O_RDONLY | os.O_DIRECTORY)
        for part in parts:
            os.mkdir(part, dir_fd=descriptor)
            inner = os.open(part, os.O_RDONLY | os.O_DIRECTORY, dir_fd=descriptor)
            os.close(descriptor)
            descriptor = inner
        self.addCleanup(os.close, descriptor)
        path = "/".join([*parts, final])
        self.assertEqual(len(path.encode()), length)
        return path, final, descriptor

    def test_output_paths_near_path_max_are_replaced(self):
        self.make_file(self.path("in"), MAP)
        for tool in PROGRAMS:
            for length, existing in ((PATH_MAX - 18, True), (PATH_MAX - 1, True), (PATH_MAX - 1, False)):
                with self.subTest(tool=tool, length=length, existing=existing):
                    for entry in os.listdir(self.dir):
                        if entry != "in":
                            shutil.rmtree(self.path(entry))
                    path, final, directory = self.nested(length)
                    if existing:
                        descriptor = os.open(final, os.O_WRONLY | os.O_CREAT, 0o640, dir_fd=directory)
                        os.write(descriptor, OLD_OUTPUT)
                        # Extended attributes are carried only where the
                        # programs are built with a library for them.
                        if has_extras("LIBATTR"):
                            os.setxattr(descriptor, "user.origin", b"deep")
                        os.close(descriptor)
                    before = snapshot(final, dir_fd=directory)
                    self.assertRun(self.run_tool(tool, "-iw", "in", path, "1", who="root"), 0)
                    self.assertEqual(os.listdir(directory), [final])
                    after = snapshot(final, dir_fd=directory)
                    if existing:
                        self.assertOutcome(REPLACED, before, after, nudged(tool, MAP))
                    else:
                        self.assertBytes(after["bytes"], nudged(tool, MAP))


class DescriptorTest(PolicyCase):
    def test_dev_stdout_onto_a_file_set_up_by_the_caller(self):
        # (name, how the caller opens the log, where it starts writing)
        setups = [("appending", "ab", None), ("at a position", "r+b", 4)]
        self.make_file(self.path("in"), MAP)
        old = b"what the log held before\n" * 200  # longer than the map, so a cut would show
        # Under a root suite the log is root's, in root's directory: the runner
        # could neither open it nor replace it, only write through the
        # descriptor it was handed (as in: sudo -u nobody cellnudge8 ... >> log).
        log_owner, runners = ("root", ("root", "runner")) if IDS["drop"] else ("runner", ("runner",))
        for tool in PROGRAMS:
            for name, mode, position in setups:
                for who in runners:
                    with self.subTest(name, tool=tool, who=who):
                        log = self.make_file(self.path("log"), old, log_owner)
                        before = snapshot(log)
                        with open(log, mode) as handle:
                            if position is not None:
                                handle.seek(position)
                            result = self.run_tool(tool, "-iw", "in", "/dev/stdout", "1", stdout=handle, who=who)
                        self.assertRun(result, 0, None)
                        new = nudged(tool, MAP)
                        if position is None:
                            expected = old + new
                        else:
                            expected = old[:position] + new + old[position + len(new):]
                        self.assertOutcome(DIRECT, before, snapshot(log), expected)
                        self.assertEqual(sorted(os.listdir(self.dir)), ["in", "log"])

    def test_closed_standard_descriptor_named_as_output(self):
        # (OUTPUT, the descriptor closed when the run starts); descriptors from
        # 3 up are closed for every run.
        cases = [("/dev/stdout", 1), ("/dev/stderr", 2), ("/dev/stdin", 0), ("/dev/fd/3", None),
                 ("/proc/self/fd/1", 1)]
        self.make_file(self.path("in"), MAP)
        before = snapshot(self.path("in"))
        for tool in PROGRAMS:
            for output, closed in cases:
                with self.subTest(output=output, closed=closed, tool=tool):
                    result = self.run_tool(tool, "-iw", "in", output, "1", close=closed)
                    self.assertEqual(result.returncode, 1, f"stdout: {result.stdout!r} stderr: {result.stderr!r}")
                    if closed != 1:
                        self.assertEqual(result.stdout, FAILURE)
                    self.assertOutcome(UNTOUCHED, before, snapshot(self.path("in")), None)
                    self.assertEqual(os.listdir(self.dir), ["in"])
            with self.subTest("--help and --version onto a closed standard output", tool=tool):
                for option in ("--help", "--version"):
                    self.assertEqual(self.run_tool(tool, option, close=1).returncode, 1, option)


class DefaultAclTest(PolicyCase):
    def test_new_output_gets_what_creating_it_gives(self):
        # Default ACLs: base entries only (the file gets mode bits from them,
        # the umask ignored); and with a named user, so that the file gets an
        # ACL of its own with a mask.
        defaults = ["u::rw,g::rw,o::r", "u::rw,g::r,o::-,u:1:rw,m::rw"]
        self.make_file(self.path("in"), MAP)
        for who in ("runner", "root"):
            for default in defaults:
                for tool in PROGRAMS:
                    with self.subTest(who=who, default=default, tool=tool):
                        if who == "root":
                            self.needs_another_user()
                        directory = self.make_dir(f"{who}-{tool}-{len(os.listdir(self.dir))}", who, 0o755)
                        subprocess.run(["setfacl", "-d", "-m", default, directory], check=True)
                        reference = os.path.join(directory, "touched")
                        self.assertRun(self.spawn(["touch", reference], who=who, umask=0o077), 0)
                        output = os.path.join(directory, "out")
                        self.assertRun(self.run_tool(tool, "-iw", "in", output, "1", who=who, umask=0o077), 0)
                        made = snapshot(output)
                        self.assertIsNotNone(made, "no OUTPUT")
                        self.assertBytes(made["bytes"], nudged(tool, MAP))
                        self.assertEqual(made["kept"], snapshot(reference)["kept"])
                        self.assertEqual(sorted(os.listdir(directory)), ["out", "touched"])


class MountTest(PolicyCase):
    def tmpfs(self, name, options, mode="1777"):
        path = self.path(name)
        os.mkdir(path)
        self.mount(path, "-t", "tmpfs", "-o", f"{options},mode={mode}", "tmpfs")
        return path

    def test_full_tmpfs(self):
        self.needs_mounts()
        # (name, who runs it, the tmpfs root's mode, OUTPUT's owner): root
        # replaces; the runner in a directory it may not write writes directly.
        cases = [("replaced", "root", "755", "root"), ("written directly", "runner", "755", "runner")]
        big = MAP * 64  # 256 KiB: more than the tmpfs holds
        self.make_file(self.path("in"), big)
        for tool in PROGRAMS:
            for name, who, mode, owned_by in cases:
                with self.subTest(name, tool=tool):
                    if who == "runner":
                        self.needs_another_user()
                    full = self.tmpfs(f"full-{tool}-{who}", "size=64k", mode)
                    output = self.make_file(os.path.join(full, "out"), OLD_OUTPUT, owned_by)
                    before = snapshot(output)
                    self.assertRun(self.run_tool(tool, "-iw", self.path("in"), output, "1", who=who), 1, FAILURE)
                    self.assertEqual(os.listdir(full), ["out"])
                    self.assertOutcome(UNTOUCHED, before, snapshot(output), None)

    def test_full_tmpfs_says_what_the_map_needs_and_what_is_free(self):
        self.needs_mounts()
        big = MAP * 64  # 256 KiB: more than the tmpfs holds
        self.make_file(self.path("in"), big)
        for tool in PROGRAMS:
            for who in ("root", "runner"):
                with self.subTest(tool=tool, who=who):
                    if who == "runner":
                        self.needs_another_user()
                    full = self.tmpfs(f"figures-{tool}-{who}", "size=64k", "755")
                    output = self.make_file(os.path.join(full, "out"), OLD_OUTPUT, who)
                    result = self.run_tool(tool, "-iw", self.path("in"), output, "1", who=who,
                                           env={**os.environ, "CELLNUDGE_NOTES": "1"})
                    self.assertRun(result, 1, FAILURE)
                    # Free once the run is over: the new file it began is gone.
                    system = os.statvfs(full)
                    free = (system.f_bfree if who == "root" else system.f_bavail) * system.f_frsize
                    self.assertLess(free, len(big))
                    notes = result.stderr.decode().splitlines()
                    self.assertEqual(len(notes), 2, notes)
                    self.assertIn(": No space left on device", notes[0])
                    # KiB, rounded to the nearest tenth.
                    def kib(count):
                        tenths = (count * 10 + 512) // 1024
                        return f"{tenths // 10}.{tenths % 10} KiB"
                    self.assertEqual(notes[1], f"{tool}: '{output}': the new map needs {len(big):,} bytes (256.1 KiB); its "
                                     f"file system has {free:,} bytes ({kib(free)}) free")

    def test_a_full_device_tells_no_room_of_the_file_system_its_name_is_on(self):
        # A node of the device that is always full (char 1:7, as /dev/full)
        # on a tmpfs with less room than the map: the write fails for want
        # of room (ENOSPC), but the room of the tmpfs that holds the name is
        # none of the device's.
        self.needs_mounts()
        big = MAP * 64
        self.make_file(self.path("in"), big)
        small = self.tmpfs("device", "size=64k", "755")
        device = os.path.join(small, "full")
        os.mknod(device, 0o666 | stat.S_IFCHR, os.makedev(1, 7))
        system = os.statvfs(small)
        self.assertLess(system.f_bfree * system.f_frsize, len(big))
        for tool in PROGRAMS:
            with self.subTest(tool=tool):
                result = self.run_tool(tool, "-iw", self.path("in"), device, "1", who="root",
                                       env={**os.environ, "CELLNUDGE_NOTES": "1"})
                self.assertRun(result, 1, FAILURE)
                self.assertEqual(result.stderr.decode().splitlines(),
                                 [f"{tool}: cannot write '{device}': No space left on device"])

    def test_tmpfs_out_of_inodes(self):
        self.needs_mounts()
        self.make_file(self.path("in"), MAP)
        for tool in PROGRAMS:
            with self.subTest(tool=tool):
                full = self.tmpfs(f"inodes-{tool}", "size=256k,nr_inodes=8")
                output = self.make_file(os.path.join(full, "out"), OLD_OUTPUT, "root")
                # Names until no inode is left: then no temporary file can be made.
                for count in range(100):
                    try:
                        os.close(os.open(os.path.join(full, f"filler{count}"), os.O_CREAT | os.O_WRONLY, 0o644))
                    except OSError as error:
                        self.assertEqual(error.errno, errno.ENOSPC)
                        break
                else:
                    self.fail("the tmpfs never ran out of inodes")
                listing = sorted(os.listdir(full))
                before = snapshot(output)
                self.assertRun(self.run_tool(tool, "-iw", "in", output, "1", who="root"), 1, FAILURE)
                self.assertEqual(sorted(os.listdir(full)), listing)
                self.assertOutcome(UNTOUCHED, before, snapshot(output), None)

    def test_disk_that_cannot_reserve(self):
        """A file system without fallocate (ext4 without extents): a direct
        write that the free space cannot hold fails before a byte changes."""
        self.needs_mounts()
        self.needs_another_user()
        image = self.path("no-extents.img")
        with open(image, "wb") as handle:
            handle.truncate(4 << 20)
        made = subprocess.run(["mkfs.ext4", "-q", "-F", "-O", "^extent,^has_journal,^64bit", "-m", "0", image],
                              capture_output=True)
        if made.returncode:
            self.skipTest(f"mkfs.ext4 refused: {made.stderr.decode().strip()}")
        disk = self.path("disk")
        os.mkdir(disk)
        self.mount(disk, "-o", "loop", image)
        os.chmod(disk, 0o755)
        # (INPUT's size, outcome): more than the disk holds, and less.
        for size, outcome in ((5 << 20, UNTOUCHED), (2 << 20, DIRECT)):
            for tool in PROGRAMS:
                with self.subTest(size=size, tool=tool):
                    data = (MAP * (size // len(MAP) + 1))[:size]
                    self.make_file(self.path("in"), data)
                    # The runner's file in root's directory: written directly.
                    output = self.make_file(os.path.join(disk, "out"), OLD_OUTPUT * 256, "runner")
                    before = snapshot(output)
                    status, stdout = (1, FAILURE) if outcome == UNTOUCHED else (0, b"")
                    self.assertRun(self.run_tool(tool, "-iw", "in", output, "1"), status, stdout)
                    new = nudged(tool, data) if outcome == DIRECT else None
                    self.assertOutcome(outcome, before, snapshot(output), new)
                    self.assertEqual(sorted(os.listdir(disk)), ["lost+found", "out"])
                    os.remove(output)

    def image_disk(self, name, make):
        """A 300 MiB image of its own, made by the command make (the image's
        path last) and loop-mounted at name; skipped where the machine makes
        or mounts none."""
        if shutil.which(make[0]) is None:
            self.skipTest(f"{make[0]} is not installed")
        image = self.path(f"{name}.img")
        with open(image, "wb") as handle:
            handle.truncate(300 << 20)
        made = subprocess.run([*make, image], capture_output=True)
        if made.returncode:
            self.skipTest(f"{make[0]} refused: {made.stderr.decode().strip()}")
        disk = self.path(name)
        os.mkdir(disk)
        self.mount(disk, "-o", "loop", image)
        return disk

    def btrfs_disk(self, name):
        return self.image_disk(name, ["mkfs.btrfs", "-q"])

    @staticmethod
    def fill_leaving(disk, spare):
        """Fills disk with a file of its own, filler, until spare bytes are free."""
        os.sync()
        room = os.statvfs(disk).f_bavail * os.statvfs(disk).f_frsize
        subprocess.run(["fallocate", "-l", str(max(room - spare, 0)), os.path.join(disk, "filler")], check=True)
        os.sync()

    @needs_extras("FILE_SYSTEM_MAGIC", "FALLOCATE", reason="only a build that knows btrfs checks the whole room first")
    def test_copy_on_write_disk_without_room(self):
        """btrfs writes every block in new room, even over a file's own: a
        direct write, in place too, that the free space cannot hold fails
        before a byte changes, although reserving the file's blocks succeeds."""
        self.needs_mounts()
        self.needs_another_user()
        disk = self.btrfs_disk("btrfs")
        os.chmod(disk, 0o755)
        size = 20 << 20
        data = (MAP * (size // len(MAP) + 1))[:size]
        for same_file in (True, False):
            for tool in PROGRAMS:
                with self.subTest(in_place=same_file, tool=tool):
                    # The runner's files in root's directory: written directly.
                    output = self.make_file(os.path.join(disk, "out"), data if same_file else OLD_OUTPUT * 5000)
                    source = output if same_file else self.make_file(self.path("in"), data)
                    self.fill_leaving(disk, 5 << 20)
                    before = snapshot(output)
                    self.assertRun(self.run_tool(tool, "-iw", source, output, "1"), 1, FAILURE)
                    self.assertOutcome(UNTOUCHED, before, snapshot(output), None)
                    self.assertEqual(sorted(os.listdir(disk)), ["filler", "out"])
                    os.remove(os.path.join(disk, "filler"))
                    os.remove(output)

    @needs_extras("FILE_SYSTEM_MAGIC", "FIEMAP", reason="only a build that knows XFS and its shared blocks")
    def test_xfs_writes_over_its_own_blocks_without_new_room(self):
        """XFS takes new room only for blocks shared with another file: a
        direct write, in place too, over a file whose blocks are its own goes
        ahead on a nearly full disk; over a reflinked copy it fails before a
        byte changes."""
        self.needs_mounts()
        self.needs_another_user()
        disk = self.image_disk("xfs", ["mkfs.xfs", "-q", "-m", "reflink=1"])
        os.chmod(disk, 0o755)
        empty = os.statvfs(disk).f_bavail * os.statvfs(disk).f_frsize
        size = 20 << 20
        data = (MAP * (size // len(MAP) + 1))[:size]
        self.make_file(self.path("in"), data)
        for same_file, shared in ((False, False), (True, False), (False, True)):
            for tool in PROGRAMS:
                with self.subTest(in_place=same_file, shared=shared, tool=tool):
                    # The runner's file in root's directory: written directly.
                    output = self.make_file(os.path.join(disk, "out"), data)
                    if shared:
                        subprocess.run(["cp", "--reflink=always", output, os.path.join(disk, "copy")], check=True)
                    source = output if same_file else self.path("in")
                    self.fill_leaving(disk, 5 << 20)
                    before = snapshot(output)
                    result = self.run_tool(tool, "-iw", source, output, "1")
                    if shared:
                        self.assertRun(result, 1, FAILURE)
                        self.assertOutcome(UNTOUCHED, before, snapshot(output), None)
                    else:
                        self.assertRun(result, 0)
                        self.assertOutcome(DIRECT, before, snapshot(output), nudged(tool, data))
                    for name in os.listdir(disk):
                        os.remove(os.path.join(disk, name))
                    # XFS frees a removed file's blocks in the background:
                    # the next row starts on an empty disk.
                    deadline = time.monotonic() + 30
                    while os.statvfs(disk).f_bavail * os.statvfs(disk).f_frsize < empty - (1 << 20):
                        self.assertLess(time.monotonic(), deadline, "XFS did not free the removed files")
                        os.sync()
                        time.sleep(0.1)

    def test_a_direct_write_stages_the_map_where_there_is_room(self):
        """A direct write writes the new map first to a file without a name
        (here in the temporary directory, the runner may not write OUTPUT's)
        where there is room for it, and copies it in once whole; where there
        is none, it writes OUTPUT as the map is read, and says so."""
        self.needs_mounts()
        self.needs_another_user()
        big = MAP * 64  # 256 KiB
        self.make_file(self.path("in"), big)
        disk = self.tmpfs("stage-output", "size=1m", "755")
        # (the temporary directory, what the note says): one with room, one
        # too small, one that is not there.
        rows = (("roomy", "size=1m", "directly once the new map is whole"),
                ("small", "size=64k", "as the map is read, not through a temporary file (its directory takes no new "
                                      "file; there is no room to write it first)"),
                ("missing", None, "as the map is read, not through a temporary file (its directory takes no new "
                                  "file; no file without a name could be made for it first)"))
        for name, options, said in rows:
            for tool in PROGRAMS:
                with self.subTest(name, tool=tool):
                    scratch = self.path(f"tmp-{name}-{tool}")
                    if options:
                        self.tmpfs(f"tmp-{name}-{tool}", options)
                    output = self.make_file(os.path.join(disk, "out"), OLD_OUTPUT, "runner")
                    before = snapshot(output)
                    result = self.run_tool(tool, "-iw", "in", output, "1",
                                           env={**os.environ, "CELLNUDGE_NOTES": "1", "TMPDIR": scratch})
                    self.assertRun(result, 0)
                    self.assertIn(f"{tool}: writing '{output}' directly {said}".encode()
                                  if said.startswith("as") else said.encode(), result.stderr)
                    self.assertOutcome(DIRECT, before, snapshot(output), nudged(tool, big))
                    self.assertEqual(os.listdir(disk), ["out"])
                    if options:
                        self.assertEqual(os.listdir(scratch), [])
                        # The stage is gone with the run: all its room is free again.
                        system = os.statvfs(scratch)
                        self.assertEqual(system.f_bfree, system.f_blocks)

    def test_in_place_stages_the_map_where_there_is_room(self):
        """INPUT written back in place is written first like any direct
        write, on a file system that shares no blocks too: where the
        temporary directory has room, INPUT changes only once the new map is
        whole; where it has none, INPUT is written as the map is read, and
        the note says so before the map is read."""
        self.needs_mounts()
        self.needs_another_user()
        big = MAP * 64  # 256 KiB
        disk = self.tmpfs("stage-in-place", "size=1m", "755")
        rows = (("roomy", "size=1m", "directly once the new map is whole"),
                ("small", "size=64k", "directly as the map is read, not through a temporary file (its directory takes "
                                      "no new file; there is no room to write it first)"))
        for name, options, said in rows:
            for tool in PROGRAMS:
                with self.subTest(name, tool=tool):
                    scratch = self.path(f"tmp-in-place-{name}-{tool}")
                    self.tmpfs(f"tmp-in-place-{name}-{tool}", options)
                    path = self.make_file(os.path.join(disk, "map"), big, "runner", 0o666)
                    before = snapshot(path)
                    result = self.run_tool(tool, "-iw", path, path, "1",
                                           env={**os.environ, "CELLNUDGE_NOTES": "1", "TMPDIR": scratch})
                    self.assertRun(result, 0)
                    note = f"{tool}: writing '{path}' {said}".encode()
                    self.assertIn(note, result.stderr)
                    # Told before the map is read: before the cells' note.
                    self.assertLess(result.stderr.index(note), result.stderr.index(b"cells changed"))
                    self.assertOutcome(DIRECT, before, snapshot(path), nudged(tool, big))
                    self.assertEqual(os.listdir(disk), ["map"])
                    self.assertEqual(os.listdir(scratch), [])

    @needs_extras("FILE_SYSTEM_MAGIC", reason="only a build that knows btrfs writes the new map first beside it")
    def test_copy_on_write_in_place_writes_the_map_first_beside_it(self):
        """On btrfs a map written back in place is written first to a file
        without a name beside it, whose blocks it then takes, so that no room
        can run out part way; where no such file can be made there (an
        immutable directory), it is written as the map is read, and the note
        says so."""
        self.needs_mounts()
        self.needs_another_user()
        disk = self.btrfs_disk("btrfs-in-place")
        data = (MAP * ((4 << 20) // len(MAP) + 1))[:4 << 20]
        scratch = os.path.join(disk, "scratch")
        os.mkdir(scratch)
        os.chmod(scratch, 0o1777)
        # (the directory, its mode, its flag, the temporary directory, what
        # the note says): a sticky directory where root's map may be written
        # but not replaced; an immutable one, with the temporary directory
        # on another file system and on the map's own.
        rows = (("sticky", 0o1777, None, None, "directly once the new map is whole"),
                ("immutable", 0o755, "+i", None, "directly as the map is read, not through a temporary file (its "
                                                 "directory takes no new file; no file without a name could be made "
                                                 "for it first)"),
                ("immutable, TMPDIR on btrfs", 0o755, "+i", scratch, "directly once the new map is whole"))
        for name, mode, flag, tmpdir, said in rows:
            for tool in PROGRAMS:
                with self.subTest(name, tool=tool):
                    directory = os.path.join(disk, f"{name.replace(' ', '-').replace(',', '')}-{tool}")
                    os.mkdir(directory)
                    os.chmod(directory, mode)
                    path = self.make_file(os.path.join(directory, "m.map"), data, "root", 0o666)
                    if flag:
                        subprocess.run(["chattr", flag, directory], check=True)
                    try:
                        before = snapshot(path)
                        environment = {**os.environ, "CELLNUDGE_NOTES": "1"}
                        if tmpdir:
                            environment["TMPDIR"] = tmpdir
                        result = self.run_tool(tool, "-iw", path, path, "1", env=environment)
                        self.assertRun(result, 0)
                        self.assertIn(f"{tool}: writing '{path}' {said}".encode(), result.stderr)
                        self.assertOutcome(DIRECT, before, snapshot(path), nudged(tool, data))
                        self.assertEqual(os.listdir(directory), ["m.map"])
                        self.assertEqual(os.listdir(scratch), [])
                    finally:
                        if flag:
                            subprocess.run(["chattr", flag.replace("+", "-"), directory], check=True)

    def test_bind_mounted_output_is_written_directly(self):
        self.needs_mounts()
        self.make_file(self.path("in"), MAP)
        for tool in PROGRAMS:
            for same_file in (False, True):
                with self.subTest(tool=tool, in_place=same_file):
                    directory = self.make_dir(f"bind-{tool}-{same_file}", "root", 0o755)
                    # Shorter than the map: the direct write makes it grow.
                    source = self.make_file(os.path.join(directory, "src.map"), MAP if same_file else b"short",
                                            "root")
                    target = self.make_file(os.path.join(directory, "t"), b"", "root")
                    self.mount(target, "--bind", source)
                    before = snapshot(source)
                    self.assertRun(self.run_tool(tool, "-iw", target if same_file else "in", target, "1",
                                                 who="root"), 0)
                    self.assertOutcome(DIRECT, before, snapshot(source), nudged(tool, MAP))
                    self.assertEqual(os.stat(target).st_ino, os.stat(source).st_ino, "the bind mount is gone")
                    self.assertEqual(sorted(os.listdir(directory)), ["src.map", "t"])


class SameFileTest(PolicyCase):
    """OUTPUT is INPUT reached another way, under another device number: an
    overlay's merged and upper views, a bindfs view. The run over the same
    file succeeds whole, adding the amount once."""

    def layers(self, name, parts, lies):
        """A directory of root's holding parts, with MAP in lies."""
        root = self.make_dir(name, "root", 0o755)
        for part in parts:
            os.mkdir(os.path.join(root, part))
            os.chmod(os.path.join(root, part), 0o755)
        self.make_file(os.path.join(root, lies), MAP, "root", 0o666)
        return root

    def overlay(self, name, lies):
        self.needs_mounts()
        root = self.layers(name, ("lower", "upper", "work", "m"), lies)
        self.mount(os.path.join(root, "m"), "-t", "overlay", "-o",
                   f"lowerdir={root}/lower,upperdir={root}/upper,workdir={root}/work", "overlay")
        return root

    def bindfs(self, name, lies):
        if not os.path.exists("/dev/fuse"):
            self.skipTest("this machine offers no /dev/fuse")
        if shutil.which("bindfs") is None:
            self.skipTest("bindfs is not installed")
        self.needs_mounts()
        root = self.layers(name, ("src", "mnt"), lies)
        done = subprocess.run(["bindfs", "-o", "allow_other", f"{root}/src", f"{root}/mnt"], capture_output=True)
        if done.returncode != 0:
            self.skipTest(f"bindfs is refused here: {done.stderr!r}")
        self.mounts.append(f"{root}/mnt")
        return root

    @needs_extras("FILE_SYSTEM_MAGIC", reason="only the kind of file system tells an overlay or FUSE view")
    def test_the_same_file_through_another_mount(self):
        # (name, the mount, where INPUT's file lies, INPUT, OUTPUT, who runs
        # it): paths are below the mount's root. A directory that the runner
        # may not write makes the write direct.
        rows = [
            ("overlay, a lower file in place", self.overlay, "lower/m.map", "m/m.map", "m/m.map", "root"),
            ("overlay, a lower file in place, the runner", self.overlay, "lower/m.map", "m/m.map", "m/m.map",
             "runner"),
            ("overlay, merged INPUT, upper OUTPUT", self.overlay, "upper/m.map", "m/m.map", "upper/m.map", "runner"),
            ("overlay, upper INPUT, merged OUTPUT", self.overlay, "upper/m.map", "upper/m.map", "m/m.map", "runner"),
            ("bindfs, OUTPUT through the view", self.bindfs, "src/m.map", "src/m.map", "mnt/m.map", "runner"),
            ("bindfs, INPUT through the view", self.bindfs, "src/m.map", "mnt/m.map", "src/m.map", "runner"),
        ]
        for index, (name, mount, lies, source, output, who) in enumerate(rows):
            for tool in PROGRAMS:
                with self.subTest(name, tool=tool):
                    if who == "runner":
                        self.needs_another_user()
                    root = mount(f"same-{index}-{tool}", lies)
                    result = self.run_tool(tool, "-iw", os.path.join(root, source), os.path.join(root, output), "1",
                                           who=who)
                    self.assertRun(result, 0)
                    with open(os.path.join(root, output), "rb") as handle:
                        self.assertBytes(handle.read(), nudged(tool, MAP))
                    with open(os.path.join(root, source), "rb") as handle:
                        self.assertBytes(handle.read(), nudged(tool, MAP))
                    if lies.startswith("lower/"):
                        with open(os.path.join(root, lies), "rb") as handle:
                            self.assertBytes(handle.read(), MAP)


def enter_private_mount_namespace(options):
    """Starts this script again in a private mount namespace, where the tests
    may mount what nobody else sees; says why not where it cannot."""
    if os.geteuid() != 0:
        MOUNTS["why"] = f"mounting needs root; the suite runs as uid {os.geteuid()}"
        return
    if options.in_namespace:
        MOUNTS["private"] = True
        return
    why = refusal()
    if why is not None:
        MOUNTS["why"] = f"cannot make a private mount namespace here: {why}"
        return
    again_inside(__file__, [*sys.argv[1:], "--in-namespace"], replace=True)


def main():
    options, rest = parse_programs(
        lambda parser: parser.add_argument("--in-namespace", action="store_true", help=argparse.SUPPRESS))
    if not os.path.isdir("/proc/self/fd"):
        print("skipped: these rows need a Linux system")
        return SKIPPED
    enter_private_mount_namespace(options)
    if os.geteuid() == 0:
        subprocess.run(["groupadd", "-f", TEST_GROUP], check=True)
        other = pwd.getpwnam("daemon")
        IDS.update(drop=True, uid=NOBODY, gid=NOBODY, test_gid=grp.getgrnam(TEST_GROUP).gr_gid,
                   other_uid=other.pw_uid, other_gid=other.pw_gid)
    else:
        IDS.update(drop=False, uid=os.getuid(), gid=os.getgid(), test_gid=None, other_uid=None, other_gid=None)
    program = unittest.main(argv=[sys.argv[0], *rest], verbosity=2, exit=False)
    result = program.result
    if not result.wasSuccessful():
        return 1
    whole_skips = [test for test, _ in result.skipped if type(test).__name__ != "_SubTest"]
    if result.testsRun and len(whole_skips) == result.testsRun:
        return SKIPPED
    return 0


if __name__ == "__main__":
    sys.exit(main())

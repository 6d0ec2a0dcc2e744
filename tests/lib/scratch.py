# SPDX-License-Identifier: MIT
"""A test case that works in a new scratch directory of its own, removed
after each test; names are taken relative to it. Seeded cases pick their
random moments from a seed that can be replayed; mounting ones unmount what
they mounted."""

import os
import random
import tempfile
import unittest

from files import hexdump, mount, unmount


class ScratchCase(unittest.TestCase):
    PREFIX = "cellnudge-"
    # self.dir as bytes, for tests whose names need not be text.
    BYTES_PATHS = False
    # Where the scratch directory is made, when not in the default place.
    PARENT = None
    # What assertBytes calls the bytes it compares, and how many of them a
    # failure shows.
    BYTES_NAME = "output"
    DUMP_LIMIT = 256

    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(prefix=self.PREFIX, dir=self.PARENT)
        self.dir = self.scratch.name.encode() if self.BYTES_PATHS else self.scratch.name

    def tearDown(self):
        self.scratch.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data, mode=None):
        path = self.path(name)
        with open(path, "wb") as handle:
            handle.write(data)
        if mode is not None:
            os.chmod(path, mode)
        return path

    def read(self, name):
        with open(self.path(name), "rb") as handle:
            return handle.read()

    def listing(self, name=None):
        """The names in the scratch directory, or in its subdirectory name, sorted."""
        return sorted(os.listdir(self.dir if name is None else self.path(name)))

    def assertBytes(self, actual, expected, what=None):
        if actual != expected:
            self.fail(f"{what or self.BYTES_NAME} differs\nexpected:\n{hexdump(expected, self.DUMP_LIMIT)}\n"
                      f"actual:\n{hexdump(actual, self.DUMP_LIMIT)}")


def replayable_seed():
    """CELLNUDGE_SEED where it is set, to replay the random moments of an
    earlier run; else a new seed."""
    return int(os.environ.get("CELLNUDGE_SEED", "0")) or random.randrange(1, 1 << 31)


class SeededCase(ScratchCase):
    """A scratch case whose tests pick random moments from self.random, with
    the seed printed, so that CELLNUDGE_SEED=N replays them."""

    def setUp(self):
        super().setUp()
        seed = replayable_seed()
        print(f"\n{self.id()}: CELLNUDGE_SEED={seed}", flush=True)
        self.random = random.Random(seed)


class MountCase(ScratchCase):
    """A scratch case that mounts, in a private mount namespace, and unmounts
    after each test, before its scratch directory goes (it holds the mount
    points)."""

    def setUp(self):
        super().setUp()
        self.mounts = []

    def tearDown(self):
        for target in reversed(self.mounts):
            if not unmount(target):
                unmount("-l", target)
        super().tearDown()

    def mount_or_skip(self, refused, *args):
        """Mounts as mount(8) with these arguments, the mount point last, until
        the test ends; where that is refused, skips the test, saying refused
        and what mount said."""
        done, why = mount(*args)
        if not done:
            self.skipTest(f"{refused}: {why}")
        self.mounts.append(args[-1])

# SPDX-License-Identifier: MIT
"""A test case that works in a new scratch directory of its own, removed
after each test; names are taken relative to it."""

import os
import tempfile
import unittest


class ScratchCase(unittest.TestCase):
    PREFIX = "cellnudge-"
    # self.dir as bytes, for tests whose names need not be text.
    BYTES_PATHS = False

    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(prefix=self.PREFIX)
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

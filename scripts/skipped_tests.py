#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Lists every test that CTest skipped, and every case that a suite skipped
inside a test that ran, each with its reason, from the JUnit file that the
test presets write in each build tree named (Testing/junit.xml). A tree
without one is passed over: its workflow did not run."""

import os
import re
import sys
import xml.etree.ElementTree as ElementTree

# unittest at verbosity 2: "test_name (module.Class.test_name) ... skipped 'why'".
UNITTEST_SKIP = re.compile(r"^(\w+) \(([\w.]+)\)(?: \(.*\))? \.\.\. skipped '(.*)'$")


def skips(junit):
    """(test, reason) for each skip that the JUnit file at path junit records."""
    found = []
    for case in ElementTree.parse(junit).getroot().iter("testcase"):
        name = case.get("name")
        output = (case.findtext("system-out") or "").splitlines()
        if case.get("status") == "notrun":
            lines = [line.strip() for line in output if line.strip()]
            found.append((name, lines[-1] if lines else case.find("skipped").get("message", "")))
            continue
        for line in output:
            match = UNITTEST_SKIP.match(line.strip())
            if match:
                found.append((f"{name}: {match.group(2)}", match.group(3)))
    return found


def main(trees):
    listed = []
    for tree in trees:
        junit = os.path.join(tree, "Testing", "junit.xml")
        if os.path.exists(junit):
            listed += [f"{tree}: {test}: {reason}" for test, reason in skips(junit)]
    print(f"=== skipped: {len(listed)}" if listed else "=== skipped: none")
    for line in listed:
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

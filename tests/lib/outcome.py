# SPDX-License-Identifier: MIT
"""How a check that is no unittest suite ends: what it found, and its status."""

import sys


def report(problems, most=None):
    """Prints each problem (the first most of them, where given) and gives the
    status of a check that found them: 1, or 0 where there are none."""
    for problem in problems[:most]:
        print("FAIL:", problem)
    return 1 if problems else 0


def conclude(failures, summary, separator="\n"):
    """Prints the failures on standard error and gives 1; or, where there are
    none, prints the summary and gives 0."""
    if failures:
        print(separator.join(failures), file=sys.stderr)
        return 1
    print(summary)
    return 0

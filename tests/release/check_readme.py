#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs every command block of the README's usage section as written, each in
a fresh scratch copy of examples/, with the programs under test first on PATH.

  ```sh blocks   every line must succeed; and every run of one of the four
                 options must change OUTPUT, so that an example that only
                 copies its map (the 16-bit program on an 8-bit map, say)
                 fails here instead of misleading its reader
  ``` blocks     transcripts: each "$ COMMAND" line is run and what it prints
                 must be the lines that follow it, exactly
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import readme  # noqa: E402
from outcome import conclude  # noqa: E402
from programs import PROGRAMS, TOOLS, parse_programs  # noqa: E402

# Stands in for a program: runs it, and fails a run of one of the four
# options that exits 0 with OUTPUT byte for byte what INPUT was.
SHIM = """#!/usr/bin/env bash
real={real}
before=""
if [ $# -ge 4 ] && [[ $1 =~ ^-(i|m|iw|mw)$ ]] && [ -f "$2" ]; then
  before=$(mktemp)
  cp -- "$2" "$before"
fi
status=0
"$real" "$@" || status=$?
if [ -n "$before" ]; then
  if [ $status -eq 0 ] && cmp -s -- "$before" "$3"; then
    echo "this run changed no cell: $(basename "$real") $*" >&2
    status=99
  fi
  rm -f "$before"
fi
exit $status
"""


def main():
    options, _ = parse_programs(lambda parser: parser.add_argument("readme"), strict=True, description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    examples = os.path.join(os.path.dirname(os.path.abspath(options.readme)), "examples")
    with open(options.readme) as handle:
        usage = readme.section(handle.read(), "Usage")
    scripts, transcripts = readme.blocks(usage, "sh"), readme.blocks(usage, "")
    transcripts = [block for block in transcripts if block and block[0].startswith("$ ")]
    if not scripts or not transcripts:
        sys.exit("the README's usage section has no ```sh block or no transcript")

    failures = []
    with tempfile.TemporaryDirectory(prefix="cellnudge-readme-") as scratch:
        bin_dir = os.path.join(scratch, "bin")
        os.makedirs(bin_dir)
        for name in PROGRAMS:
            path = os.path.join(bin_dir, name)
            with open(path, "w") as handle:
                handle.write(SHIM.format(real=TOOLS[name]))
            os.chmod(path, 0o755)
        # The example script draws with Pillow, which this interpreter has.
        path = os.pathsep.join([bin_dir, os.path.dirname(sys.executable), os.environ.get("PATH", "")])
        environment = dict(os.environ, PATH=path)

        def fresh_copy(number):
            directory = os.path.join(scratch, f"block-{number}")
            shutil.copytree(examples, directory)
            return directory

        def run(command, directory):
            return subprocess.run(["bash", "-euo", "pipefail", "-c", command], cwd=directory, env=environment,
                                  capture_output=True, text=True, errors="replace")

        number = 0
        for block in scripts:
            number += 1
            result = run("\n".join(block), fresh_copy(number))
            if result.returncode != 0:
                failures.append(f"```sh block {number} failed with status {result.returncode}:\n"
                                + "\n".join(block) + f"\n--- it said:\n{result.stdout}{result.stderr}")
        for block in transcripts:
            number += 1
            directory = fresh_copy(number)
            commands = []
            for line in block:
                if line.startswith("$ "):
                    commands.append((line[2:], []))
                else:
                    commands[-1][1].append(line)
            for command, expected in commands:
                result = run(command, directory)
                wanted = "".join(line + "\n" for line in expected)
                if result.returncode != 0 or result.stdout != wanted:
                    failures.append(f"transcript line '$ {command}' (status {result.returncode}) printed:\n"
                                    f"{result.stdout}{result.stderr}--- where the README shows:\n{wanted}")
    return conclude(failures, f"{len(scripts)} command blocks and {len(transcripts)} transcripts of the README's "
                              "usage section ran as written", "\n\n")


if __name__ == "__main__":
    sys.exit(main())

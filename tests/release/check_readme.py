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

and the transcripts of the section on progress and notes, run with the
programs themselves (their runs may change no cell), the notes asked for and
standard error after standard output.

With --manual PAGE, the examples of the manual page's EXAMPLES section are
run as the ```sh blocks are.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

import readme
from outcome import conclude
from programs import PROGRAMS, TOOLS, parse_programs

# Stands in for a program: runs it, and fails a run of one of the four
# options that exits 0 with OUTPUT byte for byte what INPUT was.
SHIM = """#!/usr/bin/env bash
real={real}
before=""
# (OUTPUT a stream, such as /dev/stdout, cannot be read back.)
if [ $# -ge 4 ] && [[ $1 =~ ^-(i|m|iw|mw)$ ]] && [ -f "$2" ] && ( [ ! -e "$3" ] || [ -f "$3" ] ); then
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
    options, _ = parse_programs(lambda parser: (parser.add_argument("readme"),
                                                parser.add_argument("--manual", help="the manual page source whose examples are run too")),
                                strict=True, description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    examples = os.path.join(os.path.dirname(os.path.abspath(options.readme)), "examples")
    with open(options.readme) as handle:
        text = handle.read()
    usage = readme.section(text, "Usage")
    scripts, transcripts = readme.blocks(usage, "sh"), readme.blocks(usage, "")
    transcripts = [block for block in transcripts if block and block[0].startswith("$ ")]
    noted = [block for block in readme.blocks(readme.section(text, "Progress and notes"), "")
             if block and block[0].startswith("$ ")]
    if not scripts or not transcripts or not noted:
        sys.exit("the README's usage section has no ```sh block or no transcript, or its notes no transcript")
    if options.manual:
        with open(options.manual) as handle:
            manual = readme.manual_examples(handle.read())
        if not manual:
            sys.exit(f"{options.manual} has no example")
        scripts += manual

    failures = []
    with tempfile.TemporaryDirectory(prefix="cellnudge-readme-") as scratch:
        bin_dir = os.path.join(scratch, "bin")
        os.makedirs(bin_dir)
        for name in PROGRAMS:
            path = os.path.join(bin_dir, name)
            with open(path, "w") as handle:
                handle.write(SHIM.format(real=TOOLS[name]))
            os.chmod(path, 0o755)
        # The programs themselves, for the transcripts of the notes.
        real_dir = os.path.join(scratch, "real")
        os.makedirs(real_dir)
        for name in ("cellnudge", "cellnudge8"):
            os.symlink(os.path.abspath(getattr(options, name)), os.path.join(real_dir, name))
        # The example script draws with Pillow, which this interpreter has.
        path = os.pathsep.join([bin_dir, os.path.dirname(sys.executable), os.environ.get("PATH", "")])
        environment = dict(os.environ, PATH=path)
        environment.pop("CELLNUDGE_NOTES", None)
        noted_environment = dict(environment, CELLNUDGE_NOTES="1",
                                 PATH=os.pathsep.join([real_dir, environment["PATH"]]))

        def fresh_copy(number):
            directory = os.path.join(scratch, f"block-{number}")
            shutil.copytree(examples, directory)
            return directory

        def run(command, directory, notes=False):
            if notes:
                return subprocess.run(["bash", "-c", command + " 2>&1"], cwd=directory, env=noted_environment,
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
            return subprocess.run(["bash", "-euo", "pipefail", "-c", command], cwd=directory, env=environment,
                                  capture_output=True, text=True, errors="replace")

        number = 0
        for block in scripts:
            number += 1
            result = run("\n".join(block), fresh_copy(number))
            if result.returncode != 0:
                failures.append(f"```sh block {number} failed with status {result.returncode}:\n"
                                + "\n".join(block) + f"\n--- it said:\n{result.stdout}{result.stderr}")
        for block in transcripts + noted:
            notes = block in noted
            number += 1
            directory = fresh_copy(number)
            commands = []
            for line in block:
                if line.startswith("$ "):
                    commands.append((line[2:], []))
                else:
                    commands[-1][1].append(line)
            for command, expected in commands:
                result = run(command, directory, notes)
                wanted = "".join(line + "\n" for line in expected)
                # A failure shown in the notes' transcript is meant.
                failed = result.returncode != 0 and not (notes and wanted.startswith("File open error."))
                if failed or result.stdout != wanted:
                    failures.append(f"transcript line '$ {command}' (status {result.returncode}) printed:\n"
                                    f"{result.stdout}{result.stderr or ''}--- where the README shows:\n{wanted}")
    return conclude(failures, f"{len(scripts)} command blocks and {len(transcripts) + len(noted)} transcripts ran as "
                              "written", "\n\n")


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Makes the source release with CPack, checks that it holds the files git
tracks and nothing else, unpacks it into an empty directory and builds and
tests it there with the README's commands: the quick start (which builds the
two programs alone, with no test or benchmark) and the release build with its
quick tests (the unit and end-to-end tests; the rest of the release suite
runs in the tree the release came from).

Usage: check_source_release.py BUILD_DIR SCRATCH_DIR
"""

import argparse
import os
import shutil
import subprocess
import sys
import tarfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import readme  # noqa: E402


def run(command, cwd, log):
    print(f"$ {command}", flush=True)
    with open(log, "a") as handle:
        handle.write(f"$ {command}\n")
        handle.flush()
        status = subprocess.run(["bash", "-euo", "pipefail", "-c", command], cwd=cwd,
                                stdout=handle, stderr=subprocess.STDOUT).returncode
    if status != 0:
        # A failing test may have printed bytes that are no text.
        with open(log, errors="replace") as handle:
            sys.stderr.write(handle.read()[-6000:])
        sys.exit(f"failed with status {status} in {cwd}: {command}")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("build")
    parser.add_argument("scratch")
    options = parser.parse_args()
    scratch = os.path.abspath(options.scratch)
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    log = os.path.join(scratch, "log.txt")

    config = os.path.join(options.build, "CPackSourceConfig.cmake")
    run(f"cpack --config '{config}' -B '{scratch}/packages'", scratch, log)
    tarballs = [name for name in os.listdir(f"{scratch}/packages") if name.endswith(".tar.gz")]
    if len(tarballs) != 1:
        sys.exit(f"cpack made {tarballs or 'no .tar.gz'}")
    tarball = os.path.join(scratch, "packages", tarballs[0])
    top = tarballs[0][:-len(".tar.gz")]
    print(f"source release: {tarballs[0]}, {os.path.getsize(tarball)} bytes")

    with tarfile.open(tarball) as archive:
        members = archive.getmembers()
        outside = [m.name for m in members if not (m.name == top or m.name.startswith(top + "/"))]
        if outside:
            sys.exit(f"{tarballs[0]} has files outside {top}/: {outside[:5]}")
        packed = sorted(m.name[len(top) + 1:] for m in members if not m.isdir())
        source = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        listed = subprocess.run(["git", "-C", source, "ls-files"], capture_output=True, text=True)
        if listed.returncode == 0:
            tracked = sorted(name for name in listed.stdout.splitlines() if os.path.lexists(os.path.join(source, name)))
            if packed != tracked:
                extra = sorted(set(packed) - set(tracked))
                missing = sorted(set(tracked) - set(packed))
                sys.exit(f"{tarballs[0]} differs from git ls-files: not tracked {extra[:10]}, left out {missing[:10]}")
            print(f"it holds the {len(packed)} files that git tracks, and nothing else")
        else:
            print("not a git work tree: the file list is not compared")
        unpacked = os.path.join(scratch, "unpacked")
        os.makedirs(unpacked)
        archive.extractall(unpacked)
    tree = os.path.join(unpacked, top)

    with open(os.path.join(tree, "README.md")) as handle:
        text = handle.read()
    quick_start = readme.blocks(readme.section(text, "Quick start"), "sh")
    if not quick_start:
        sys.exit("the README's quick start has no command")
    for line in quick_start[0]:
        run(line, tree, log)

    # The quick start builds the programs and nothing that needs the test or
    # benchmark libraries, or Python.
    cache_path = os.path.join(tree, "build", "tools", "CMakeCache.txt")
    with open(cache_path) as handle:
        cache = handle.read()
    needless = [name for name in ("GTest_DIR", "benchmark_DIR", "Python3_EXECUTABLE") if f"\n{name}:" in cache]
    built = [name for name in ("tests/unit_tests", "bench/passes_bench")
             if os.path.exists(os.path.join(tree, "build", "tools", name))]
    if needless or built:
        sys.exit(f"the quick start's build looked for {needless} and built {built}")
    print("the quick start built the two programs alone")

    for block in readme.blocks(readme.section(text, "Tests"), "sh"):
        if "ctest --preset release -L quick" in " ".join(block):
            break
    else:
        sys.exit("the README's Tests section shows no quick test command (ctest --preset release -L quick)")
    for command in block:
        run(command, tree, log)
    print(f"the unpacked release builds and passes its quick tests; log in {log}")
    shutil.rmtree(unpacked)
    return 0


if __name__ == "__main__":
    sys.exit(main())

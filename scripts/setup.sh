#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what building and testing need, where it is missing (Debian).
# The packages are listed in scripts/packages.d/*.txt, one a line; with list
# names (scripts/setup.sh run), only those lists: run.txt is what building
# and running the two programs needs, the others are for the tests.
# Usage: setup.sh [LIST...]
set -euo pipefail
cd "$(dirname "$0")"

lists=()
for name in "$@"; do
  [ -f "packages.d/$name.txt" ] || {
    echo "no package list packages.d/$name.txt; the lists are: $(cd packages.d && ls *.txt | sed 's/\.txt$//' | tr '\n' ' ')" >&2
    exit 2
  }
  lists+=("packages.d/$name.txt")
done
((${#lists[@]})) || lists=(packages.d/*.txt)

mapfile -t packages < <(cat "${lists[@]}" | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

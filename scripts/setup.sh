#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what building and testing need, where it is missing (Debian).
# The packages are listed in scripts/packages.d/*.txt, one a line.
set -euo pipefail
cd "$(dirname "$0")"

mapfile -t packages < <(cat packages.d/*.txt | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)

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

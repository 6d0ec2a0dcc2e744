#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes build/sysroot/ARCH (a Debian architecture: i386, s390x): the target's
# libacl and libattr headers and static archives, for the cross-builds of the
# i386 and s390x presets. The packages are fetched with apt-get download into
# an apt state of this script's own, so the system's package lists and its
# architectures stay as they are, and unpacked with dpkg -x; nothing is
# installed. The shared objects are removed so that the link takes the
# archives.
# Usage: cross-sysroot.sh ARCH...
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(libacl1-dev libattr1-dev)

for arch in "$@"; do
  sysroot="build/sysroot/$arch"
  stamp="$sysroot/.complete"
  if [ -f "$stamp" ]; then
    continue
  fi
  work="build/sysroot/.apt-$arch"
  rm -rf "$sysroot" "$work"
  mkdir -p "$sysroot" "$work/lists/partial" "$work/cache/archives/partial" "$work/debs"
  apt_options=(
    -o "APT::Architecture=$arch" -o "APT::Architectures::=$arch"
    -o "Dir::State::Lists=$PWD/$work/lists" -o "Dir::Cache=$PWD/$work/cache"
    -o "Dir::State::status=/dev/null" -o "APT::Sandbox::User=root"
  )
  apt-get "${apt_options[@]}" -q update >/dev/null
  (cd "$work/debs" && apt-get "${apt_options[@]}" -q download "${packages[@]}")
  for deb in "$work"/debs/*.deb; do
    dpkg -x "$deb" "$sysroot"
  done
  find "$sysroot" -name 'lib*.so*' -delete
  rm -rf "$work"
  touch "$stamp"
  echo "sysroot for $arch: $sysroot ($(cd "$sysroot" && find . -name '*.a' | sort | tr '\n' ' '))"
done

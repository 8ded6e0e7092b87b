#!/usr/bin/env bash
# Installs what Vellumix needs to build and test on Debian, when missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config bc
  zlib1g-dev libexpat1-dev libbz2-dev libdeflate-dev libdeflate-tools liblzma-dev libzstd-dev liblz4-dev libzopfli-dev
  libgtest-dev libcli11-dev
  libfltk1.3-dev gettext imagemagick
  xvfb xauth xdotool
  clang libclang-rt-14-dev clang-tidy clang-format
  pigz
  libfuse3-dev fuse3 genisoimage
  dpkg-dev file lintian man-db zsh
  desktop-file-utils appstream shared-mime-info libglib2.0-bin
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" > /dev/null
fi

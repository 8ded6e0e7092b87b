#!/usr/bin/env bash
# Sets everything up, builds, and runs vellumix on the images given; with
# none, converts a small sample image that it builds first.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
bash tools/build.sh build
if [ $# -eq 0 ]; then
  mkdir -p build/sample
  build/bench/mkimage bin build/sample/sample.bin 600
  echo "run: converting the sample image build/sample/sample.bin"
  # The sample's ISO of an earlier run is ours to replace.
  set -- --force build/sample/sample.bin
fi
exec build/vellumix "$@"

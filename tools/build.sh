#!/usr/bin/env bash
# build.sh DIR [cmake options...]: configures and builds into DIR, the tests
# with the programs (VELLUMIX_TESTS is off in a plain configure).
set -euo pipefail
dir=$1
shift
jobs=$(nproc)
cmake -S "$(dirname "$0")/.." -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLUMIX_TESTS=ON "$@" > /dev/null
cmake --build "$dir" -j "$jobs" > "$dir/build.log" 2>&1 || { tail -50 "$dir/build.log"; exit 1; }

#!/usr/bin/env bash
# tidy.sh [DIR]: runs clang-tidy with the checks of .clang-tidy over every
# file of DIR's compile database (default: build; configured first when it
# has none, which needs no build). Prints each finding and fails on any.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
if [ ! -f "$dir/compile_commands.json" ]; then
  mkdir -p "$dir"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLUMIX_TESTS=ON > /dev/null
fi
log="$dir/tidy.log"
status=0
run-clang-tidy -p "$dir" -j "$(nproc)" -quiet "$PWD/(src|tests|fuzz|bench)/" > "$log" 2>&1 || status=$?
# run-clang-tidy echoes each command line; keep the findings and their notes.
sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -E '^[^ ]+:[0-9]+:[0-9]+: (warning|error|note):' | sort -u || true
if [ "$status" -ne 0 ]; then
  echo "tidy.sh: clang-tidy found something (whole output in $log)" >&2
  exit 1
fi
echo "tidy.sh: clean"

#!/usr/bin/env bash
# Sets everything up, checks the folder dependencies (tools/deps.sh), then
# builds and runs every test twice: a plain build (which is then linted with
# clang-tidy, installed and packaged, see tidy.sh and check_install.sh), and
# one under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
jobs=$(nproc)

echo "== Folder dependencies: no cycle and no arrow up the layers"
bash tools/deps.sh

echo "== plain build"
bash tools/build.sh build
(cd build && ctest -j "$jobs" --output-on-failure --timeout 600)

echo "== clang-tidy: the bugprone and performance checks of .clang-tidy"
bash tools/tidy.sh build

echo "== Installed into a DESTDIR, run from there; the .deb and lintian"
bash tools/check_install.sh build

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
bash tools/build.sh build-asan -DVELLUMIX_SANITIZE=ON
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest -j "$jobs" --output-on-failure --timeout 900)

echo "== ThreadSanitizer build: the parallel block paths, the background writer and the CHD reader"
bash tools/build.sh build-tsan -DVELLUMIX_TSAN=ON -DVELLUMIX_GUI=OFF
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest -j "$jobs" --output-on-failure --timeout 900 -R 'Thread|Parallel|WriteByReference|SectorCopy|GiReader|Chd|BoundsAndHoles')

echo "== Fuzzing each reader briefly over its seed corpus"
bash tools/fuzz.sh "${FUZZ_SECONDS:-20}"

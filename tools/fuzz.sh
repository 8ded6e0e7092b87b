#!/usr/bin/env bash
# fuzz.sh [SECONDS] [FORMAT...]: builds the libFuzzer harnesses with clang
# (AddressSanitizer and UndefinedBehaviorSanitizer on) and runs each one for
# SECONDS (default 20) over its committed seed corpus, all in parallel. By
# default: the convert harness of each format in fuzz/formats.txt (the
# format table's fuzz names), then the harnesses of their own below:
# "codec" is the deflate codec held against zlib alone, "lzfse" the LZFSE
# decoder, "ecm" the ECM decoder; "descriptor" (a table name) reads cue, TOC,
# CloneCD and MDS descriptors with their data file.
# New inputs go to fuzz/work/FORMAT/corpus/; a crash, leak or timeout fails
# the run and leaves its input in fuzz/work/FORMAT/found/. Prints one line per format.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
shift || true
formats=("$@")
own_harnesses=(codec lzfse ecm)
if [ ${#formats[@]} -eq 0 ]; then
  mapfile -t formats < <(grep -E '^[a-z0-9_]+$' fuzz/formats.txt)
  formats+=("${own_harnesses[@]}")
fi

CC=clang CXX=clang++ bash tools/build.sh build-fuzz -DVELLUMIX_FUZZ=ON -DVELLUMIX_SANITIZE=ON \
  -DVELLUMIX_GUI=OFF -DVELLUMIX_TESTS=OFF

# Each harness works in /dev/shm/vellumix-fuzz-PID; clear what runs that
# were cut short left behind.
clear_work() {
  for d in /dev/shm/vellumix-fuzz-*; do
    [ -e "$d" ] || continue
    kill -0 "${d##*-}" 2> /dev/null || rm -rf "$d"
  done
}
clear_work

status=0
pids=()
for f in "${formats[@]}"; do
  [ -x "build-fuzz/fuzz/fuzz_$f" ] || { echo "fuzz: no harness for $f"; status=1; continue; }
  mkdir -p "fuzz/work/$f/corpus" "fuzz/work/$f/found" "fuzz/corpus/$f"
  dict=()
  [ -f "fuzz/$f.dict" ] && dict=(-dict="$PWD/fuzz/$f.dict")  # the words of a text format
  ( ASAN_OPTIONS=detect_leaks=1 "build-fuzz/fuzz/fuzz_$f" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=1048576 -print_final_stats=1 -artifact_prefix="$PWD/fuzz/work/$f/found/" "${dict[@]}" \
      "$PWD/fuzz/work/$f/corpus" "$PWD/fuzz/corpus/$f" > "fuzz/work/$f.log" 2>&1 ) &
  pids+=("$!:$f")
done
printf '%-8s %8s %12s %8s %s\n' format seconds executions corpus result
for entry in "${pids[@]}"; do
  pid=${entry%%:*}
  f=${entry#*:}
  if wait "$pid"; then result=ok; else result="FAILED (see fuzz/work/$f.log)"; status=1; fi
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "fuzz/work/$f.log" | grep -o '[0-9]*$' || echo 0)
  corpus=$(( $(ls "fuzz/work/$f/corpus" | wc -l) + $(ls "fuzz/corpus/$f" | wc -l) ))
  printf '%-8s %8s %12s %8s %s\n' "$f" "$seconds" "${runs:-0}" "$corpus" "$result"
done
clear_work
exit $status

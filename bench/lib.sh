# Shared helpers for the benchmark scripts. Source it; it expects BUILD (the
# build folder holding vellumix and the generators) and WORK (a scratch
# folder on the disk under test).
set -euo pipefail

: "${BUILD:=build}"
: "${WORK:=bench/work}"
mkdir -p "$WORK"

# Drops the page cache when allowed, so runs start alike; harmless otherwise.
bench_settle() { sync; (echo 3 > /proc/sys/vm/drop_caches) 2>/dev/null || true; }

# bench_time CMD...: runs CMD, prints its wall time in seconds (to stdout).
bench_time() {
  local start end
  start=$(date +%s.%N)
  "$@" > /dev/null
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

# bench_best CLEANUP CMD...: the best of BENCH_RUNS (default 3) runs of
# CMD, each after evaluating CLEANUP (e.g. removing the previous output, so
# no run pays for truncating the last one's file).
bench_best() {
  local cleanup=$1 best="" t i
  shift
  for ((i = 0; i < ${BENCH_RUNS:-3}; i++)); do
    eval "$cleanup"
    sync
    t=$(bench_time "$@")
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
  done
  echo "$best"
}

# bench_pair LABEL BYTES OURS_SECONDS REF_LABEL REF_SECONDS: one report line
# with both throughputs (MB/s of BYTES) and ours / reference.
bench_pair() {
  local label=$1 bytes=$2 ours=$3 reflabel=$4 ref=$5
  awk -v l="$label" -v b="$bytes" -v o="$ours" -v rl="$reflabel" -v r="$ref" 'BEGIN {
    ot = b / o / 1e6; rt = b / r / 1e6;
    printf "%-34s %8.1f MB/s (%6.2f s) | %-16s %8.1f MB/s (%6.2f s) | ratio %.2f\n", l, ot, o, rl, rt, r, ot / rt }'
}

bench_size() { stat -c %s "$1"; }

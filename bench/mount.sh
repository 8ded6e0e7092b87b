#!/usr/bin/env bash
# vellumix mount of a CSO, next to converting it: how soon after `mount`
# returns the first byte of a 4 GiB CSO's ISO can be read (target 50 ms);
# `cat NAME.iso > /dev/null` of a level-9 CSO of the mixed ISO against
# converting that CSO on every core (target: at least 0.8 x the
# conversion's bytes per second); random 64 KiB reads per second, on one
# thread and on every core; and the daemon's peak memory against --cache
# plus the CSO's index. Every mount is fresh, so nothing is served from
# the page cache of an earlier one. Needs FUSE (/dev/fuse).
#   BUILD=build WORK=bench/work bash bench/mount.sh
source "$(dirname "$0")/lib.sh"

: "${MOUNT_MIB:=512}"
: "${REPEAT:=3}"
V=$BUILD/vellumix
cores=$(nproc)
if ! "$V" mount --help > /dev/null 2>&1 || [ ! -e /dev/fuse ]; then
  echo "mount: no FUSE here; skipped"
  exit 0
fi
mnt=$WORK/mnt
mkdir -p "$mnt"
trap '"$V" umount "$mnt" 2> /dev/null || true' EXIT

# mount_fresh IMAGE [FLAGS...]: mounts IMAGE on $mnt in the background.
mount_fresh() {
  "$V" umount "$mnt" 2> /dev/null || true
  while mountpoint -q "$mnt"; do sleep 0.01; done
  bench_settle
  "$V" mount "$@" "$mnt" > /dev/null
}
now_ms() { echo "$(date +%s%N) / 1000000" | bc -l; }

# The first byte of a 4 GiB CSO: mostly zeros, so it is quick to make.
big=$WORK/big.iso
"$BUILD/bench/cso_read_gen" "$big" 64
truncate -s 4G "$big"
"$V" -q --force --cso --level 1 "$big"
rm -f "$big"
first=""
open_best=""
for _ in $(seq "$REPEAT"); do
  "$V" umount "$mnt" 2> /dev/null || true
  while mountpoint -q "$mnt"; do sleep 0.01; done
  bench_settle
  t0=$(now_ms)
  "$V" mount "$WORK/big.cso" "$mnt" > /dev/null
  t1=$(now_ms)
  head -c 1 "$mnt/big.iso" > /dev/null
  t2=$(now_ms)
  o=$(echo "$t1 - $t0" | bc -l)
  f=$(echo "$t2 - $t1" | bc -l)
  if [ -z "$first" ] || [ "$(echo "$f < $first" | bc -l)" = 1 ]; then first=$f; fi
  if [ -z "$open_best" ] || [ "$(echo "$o < $open_best" | bc -l)" = 1 ]; then open_best=$o; fi
done
"$V" umount "$mnt"
rm -f "$WORK/big.cso"

# Sequential and random reads of a level-9 CSO of the mixed ISO.
iso=$WORK/mixed.iso
"$BUILD/bench/cso_read_gen" "$iso" "$MOUNT_MIB"
bytes=$(bench_size "$iso")
"$V" -q --force --cso --level 9 "$iso"
cso=$WORK/mixed.cso
mv "$iso" "$WORK/reference.iso"
t_convert=$(bench_best 'rm -f "$WORK/mixed.iso"; bench_settle' "$V" -q --force "$cso")
cmp "$WORK/mixed.iso" "$WORK/reference.iso"
rm -f "$WORK/mixed.iso"
t_cat=""
for _ in $(seq "$REPEAT"); do
  mount_fresh "$cso"
  t=$(bench_time sh -c "cat '$mnt/mixed.iso' > /dev/null")
  if [ -z "$t_cat" ] || [ "$(echo "$t < $t_cat" | bc -l)" = 1 ]; then t_cat=$t; fi
done
cmp "$mnt/mixed.iso" "$WORK/reference.iso"
mount_fresh "$cso"
random_one=$("$BUILD/bench/mount_random" "$mnt/mixed.iso" 2000 65536 1)
mount_fresh "$cso"
random_all=$("$BUILD/bench/mount_random" "$mnt/mixed.iso" 4000 65536 "$cores")

# Peak memory of the foreground daemon over a whole read, at two caches.
"$V" umount "$mnt" 2> /dev/null || true
while mountpoint -q "$mnt"; do sleep 0.01; done
blocks=$(( (bytes + 2047) / 2048 ))
index_kib=$(( (blocks + 1) * 4 / 1024 ))
memory=()
for cache in 64M 16M; do
  "$V" mount -f --cache "$cache" "$cso" "$mnt" > /dev/null 2>&1 &
  daemon=$!
  while ! mountpoint -q "$mnt"; do sleep 0.01; done
  cat "$mnt/mixed.iso" > /dev/null
  "$BUILD/bench/mount_random" "$mnt/mixed.iso" 2000 65536 "$cores" > /dev/null
  hwm=$(awk '/VmHWM/ {print $2}' "/proc/$daemon/status")
  kill -TERM "$daemon"
  wait "$daemon" || true
  memory+=("--cache $cache: peak RSS $((hwm / 1024)) MiB")
done
rm -f "$cso" "$WORK/reference.iso"

echo "mount of a 4 GiB CSO returns in $(printf %.1f "$open_best") ms; its first byte is read $(printf %.1f "$first") ms later (target <= 50 ms): $(awk -v f="$first" 'BEGIN { print (f <= 50) ? "met" : "NOT met" }')"
bench_pair "cat of the mounted ISO" "$bytes" "$t_cat" "CSO -> ISO, $cores thr" "$t_convert"
awk -v c="$t_cat" -v o="$t_convert" 'BEGIN {
  printf "cat bytes/s / conversion bytes/s: %.2f (target >= 0.80): %s\n", o / c, (o / c >= 0.8) ? "met" : "NOT met" }'
echo "random 64 KiB reads: $random_one per second on 1 thread, $random_all per second on $cores threads"
echo "daemon memory (the CSO's index: $index_kib KiB on disk): ${memory[*]}"

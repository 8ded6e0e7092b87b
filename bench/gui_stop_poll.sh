#!/usr/bin/env bash
# The desktop window's stop poll: the cost of one CheckStop call, and the
# throughput of a conversion through the window against a no-op shell. What
# is measured is the window's CPU overhead, so the files go to memory
# (/dev/shm, or GUI_BENCH_DIR) where disk write-back cannot drown it.
# Runs on a virtual display when xvfb-run is there.
source "$(dirname "$0")/lib.sh"
program="$BUILD/gui_stop_poll_bench"
[ -x "$program" ] || { echo "gui_stop_poll: $program not built (needs -DVELLUMIX_GUI=ON)"; exit 0; }
dir="${GUI_BENCH_DIR:-/dev/shm}"
[ -d "$dir" ] || dir="$WORK"
if command -v xvfb-run > /dev/null; then
  xvfb-run -a -s "-screen 0 1024x768x24" "$program" "$dir" "${MEBIBYTES:-1024}"
else
  "$program" "$dir" "${MEBIBYTES:-1024}"
fi

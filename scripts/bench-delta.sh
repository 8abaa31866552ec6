#!/usr/bin/env bash
# Deltas and resumed downloads on real releases: builds lxupdater, lxu-host, lxu-server and
# lxu-publish (RelWithDebInfo) in build/delta, and for each data set of ../shared/delta-data
# (fetched by its fetch.sh outside the repository, never in CI) publishes old and new with and
# without deltas, runs one real update cycle of each kind against nginx at a fixed rate, samples
# lxupdater's memory, cuts the largest package download at 30/60/90 % and resumes it
# (bench/delta/driver.py), and writes the figures between "<!-- begin delta -->" and
# "<!-- end delta -->" in bench/RESULTS.md, leaving the rest of the file alone.
#
# Goals: bytes on the wire <= 2.75 MB (libreoffice), <= 4.35 MB (openjdk), <= 65.4 MB (firefox);
# applying any file <= 64 MiB of private memory; the delta cycle no slower than the package
# cycle; <= 64 KiB fetched twice after a cut (what the updater reads again).
#
# Usage: scripts/bench-delta.sh [--quick] [--n3] [--sets a,b] [--bsdiff-max-mb N] [--pairs N] [--republish] [--report-only]
#   --quick      libreoffice and openjdk only, no cuts
#   --n3         also publish a chain of four versions with --deltas 3 (two made in between)
#   --sets       the data sets (default libreoffice,openjdk,firefox)
#   --bsdiff-max-mb N  passed to lxu-publish (default: its own); publications kept apart
#   --pairs N    package and delta cycles per set, alternating (default 1)
#   --republish  publish again even when an earlier run's publications (same lxu-publish) exist
#   --report-only  rewrite the block from the figures the runs of each set kept in LXU_DELTA_WORK
# Data: LXU_DELTA_DATA (default /var/tmp/lxu-delta-data); publications and runs: LXU_DELTA_WORK
# (default /var/tmp/lxu-delta-bench, several GB); rate: LXU_DELTA_RATE bytes/s (default 20000000).
# Exits 0 whether the goals are met or not (RESULTS.md says which); non-zero when something cannot
# run or an updated installation differs from the new release.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${LXU_DELTA_BUILD_DIR:-$root/build/delta}"
data="${LXU_DELTA_DATA:-/var/tmp/lxu-delta-data}"
work="${LXU_DELTA_WORK:-/var/tmp/lxu-delta-bench}"
jobs="${LXU_BUILD_JOBS:-2}"
extra=()
sets="libreoffice,openjdk,firefox"
command_line="scripts/bench-delta.sh"
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) sets="libreoffice,openjdk"; extra+=(--no-cuts) ;;
    --n3) extra+=(--n3) ;;
    --pairs) shift; extra+=(--pairs "$1"); command_line="$command_line --pairs"; ;;
    --republish) extra+=(--republish) ;;
    --report-only) extra+=(--report-only) ;;
    --sets) shift; sets="$1"; command_line="$command_line --sets"; ;;
    --bsdiff-max-mb) shift; extra+=(--bsdiff-max-mb "$1"); command_line="$command_line --bsdiff-max-mb"; ;;
    *) echo "usage: scripts/bench-delta.sh [--quick] [--n3] [--sets a,b] [--bsdiff-max-mb N] [--pairs N] [--republish] [--report-only]" >&2; exit 2 ;;
  esac
  command_line="$command_line $1"
  shift
done

for tool in nginx python3 bsdiff; do
  command -v "$tool" >/dev/null || { echo "bench-delta: $tool missing (scripts/install-deps.sh)" >&2; exit 2; }
done

nice -n 19 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLXU_BUILD_TESTS=OFF \
  -DLXU_TEST_HOOKS=OFF >/dev/null
nice -n 19 cmake --build "$build" -j "$jobs" --target lxupdater lxu-host lxu-server lxu-publish

driver_pid=""
cleanup() {
  # The driver stops what it started; this is for a driver that is itself interrupted.
  if [ -n "$driver_pid" ] && kill -0 "$driver_pid" 2>/dev/null; then
    kill -TERM "$driver_pid" 2>/dev/null || true
    wait "$driver_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

nice -n 19 python3 "$root/bench/delta/driver.py" --build "$build" --data-sets "$data" --work "$work" \
  --results "$root/bench/RESULTS.md" --command "$command_line" --sets "$sets" \
  --rate "${LXU_DELTA_RATE:-20000000}" --nginx-template "$root/tools/nginx/lxu-update.conf.in" \
  "${extra[@]}" &
driver_pid=$!
status=0
wait "$driver_pid" || status=$?
driver_pid=""
exit "$status"
